"""scripts/verify-release, in another copy of the checkout, on the run's
shared release (Authenticode-signed and time-stamped, OpenPGP-signed, with
its repositories, winget manifests and bill of materials) with one byte of
the program and one of apt's Packages index changed, and BUILDINFO naming
another version of a tool and of the ARM64 toolchain's LLVM sources: the
rebuild takes the release's signatures where they sign what it rebuilt, so
every other file, the repositories' signatures included, is the same; the two
are different, and the tool and the sources are named. One rebuild stands for
all of it: that an unchanged signed release is the same throughout is the
openpgp group's."""

import os
import re
import shutil
import subprocess
import tempfile
import unittest

import shared_release
from checkout import PROGRAM, SOURCE, SUMS, copy_checkout

SHARED_RELEASE = os.environ.get("FQ_SHARED_RELEASE", "")
SYSTEM_PATH = "/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin"
VERIFY_TIMEOUT = 1200
INDEX = "apt/dists/stable/main/binary-amd64/Packages"


def flip_middle_byte(path):
    with open(path, "r+b") as file:
        content = bytearray(file.read())
        content[len(content) // 2] ^= 0x01
        file.seek(0)
        file.write(content)


class VerifyTest(unittest.TestCase):
    def test_changed_files_are_different_a_different_tool_is_named_and_the_rest_the_same(self):
        if not SOURCE or not SHARED_RELEASE or os.geteuid() != 0:
            raise AssertionError("needs root, FQ_SOURCE_DIR and FQ_SHARED_RELEASE")
        temp = tempfile.mkdtemp(prefix="fq-verify-repositories-")
        self.addCleanup(shutil.rmtree, temp, ignore_errors=True)
        changed = shutil.copytree(shared_release.dist_of(SHARED_RELEASE),
                                  os.path.join(temp, "release"))
        for name in (PROGRAM, INDEX):
            flip_middle_byte(os.path.join(changed, name))
        buildinfo = os.path.join(changed, "BUILDINFO")
        with open(buildinfo) as file:
            text = file.read()
        wixl = re.search(r"^ wixl \(= (\S+)\)", text, re.M).group(1)
        # The second source named, as a rebuild with other toolchain sources
        # would record it.
        sources = re.search(r"^Windows-ARM64-Toolchain-Sources: (.+)$", text, re.M).group(1)
        other_sources = re.sub(r"(llvm-toolchain-\S+ \(= )[^)]+", r"\g<1>1:0.0-test", sources)
        self.assertNotEqual(other_sources, sources)
        with open(buildinfo, "w") as file:
            file.write(text.replace(f" wixl (= {wixl})", " wixl (= 0.1-test)").replace(
                sources, other_sources))
        verifier = copy_checkout(os.path.join(temp, "checkout"))
        key = os.path.join(changed, "RELEASE-KEY.asc")
        result = subprocess.run(
            [os.path.join(verifier, "scripts", "verify-release"), "--key", key, changed],
            cwd=temp, env={"PATH": SYSTEM_PATH, "HOME": temp, "LC_ALL": "C.UTF-8", "TMPDIR": temp},
            stdin=subprocess.DEVNULL, capture_output=True, text=True, timeout=VERIFY_TIMEOUT)
        keep = os.environ.get("FQ_REPOSITORY_OUTPUTS")
        if keep:
            os.makedirs(keep, exist_ok=True)
            with open(os.path.join(keep, "verify-release.txt"), "w") as file:
                file.write(f"exit {result.returncode}\n{result.stdout}{result.stderr}")
        self.assertEqual(result.returncode, 1, result.stdout + result.stderr)
        with open(os.path.join(changed, SUMS)) as file:
            listed = [line.split("  ", 1)[1] for line in file.read().splitlines()]
        self.assertIn("apt/dists/stable/InRelease", listed)
        self.assertIn("rpm/repodata/repomd.xml.asc", listed)
        self.assertIn(PROGRAM + ".sig", listed)
        # Where diffoscope is installed, each different file's report is
        # named after its verdict (the pkcs11 group reads such reports).
        explained = shutil.which("diffoscope", path=SYSTEM_PATH) is not None
        lines = [re.sub(r"(: diffoscope's report is in ).*", r"\1REPORT", line)
                 for line in result.stdout.splitlines()]
        # Made on this machine in this run, the release differs from the
        # rebuild in that one tool only.
        self.assertEqual(lines, [
            "SHA256SUMS.asc: good signature by " + fingerprint(key, temp),
            f"BUILDINFO: wixl 0.1-test in the release, {wixl} here",
            f"BUILDINFO: Windows-ARM64-Toolchain-Sources {other_sources} in the release, "
            f"{sources} here",
            *[line for name in listed for line in (
                [f"{name}: different"] + [f"{name}: diffoscope's report is in REPORT"] * explained
                if name in (PROGRAM, INDEX) else [f"{name}: same"])],
            f"{SUMS}: same"])
        # The rebuild went into a folder of its own, never the checkout's.
        self.assertFalse(os.path.exists(os.path.join(verifier, "dist")))


class ListedNamesTest(unittest.TestCase):
    def test_sums_that_name_anything_outside_the_folder_are_refused_before_building(self):
        temp = tempfile.mkdtemp(prefix="fq-verify-names-")
        self.addCleanup(shutil.rmtree, temp, ignore_errors=True)
        for name in ("../outside", "apt/../../outside", "/etc/hostname", "apt//Packages", "./x"):
            with self.subTest(name):
                release = os.path.join(temp, "release")
                shutil.rmtree(release, ignore_errors=True)
                os.mkdir(release)
                with open(os.path.join(release, SUMS), "w") as file:
                    file.write("0" * 64 + "  " + name + "\n")
                result = subprocess.run(
                    [os.path.join(SOURCE, "scripts", "verify-release"), release], cwd=temp,
                    env={"PATH": SYSTEM_PATH, "HOME": temp, "LC_ALL": "C.UTF-8"},
                    stdin=subprocess.DEVNULL, capture_output=True, text=True, timeout=60)
                self.assertEqual((result.returncode, result.stdout, result.stderr), (
                    2, "", f"verify-release: SHA256SUMS names {name}, which is not a file of the "
                    "release folder\n"))


def fingerprint(key, temp):
    home = os.path.join(temp, "gnupg")
    os.mkdir(home, 0o700)
    shown = subprocess.run(["gpg", "--homedir", home, "--batch", "--with-colons", "--show-keys",
                            key], capture_output=True, text=True, check=True).stdout
    return next(line.split(":")[9] for line in shown.splitlines() if line.startswith("fpr:"))


if __name__ == "__main__":
    unittest.main()
