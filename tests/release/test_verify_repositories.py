"""scripts/verify-release, in another copy of the checkout, on the run's
shared release (Authenticode- and OpenPGP-signed, with its repositories,
winget manifests and bill of materials) with one byte of apt's Packages index
changed: the rebuild takes the release's signatures where they sign what it
rebuilt, so every other file, the repositories' signatures included, is the
same, and the index is different. One rebuild stands for both: that an
unchanged signed release is the same throughout is the openpgp group's."""

import os
import shutil
import subprocess
import tempfile
import unittest

import shared_release
from checkout import SOURCE, SUMS, copy_checkout

SHARED_RELEASE = os.environ.get("FQ_SHARED_RELEASE", "")
SYSTEM_PATH = "/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin"
VERIFY_TIMEOUT = 1200
INDEX = "apt/dists/stable/main/binary-amd64/Packages"


class VerifyTest(unittest.TestCase):
    def test_a_changed_packages_index_is_different_and_every_other_file_the_same(self):
        if not SOURCE or not SHARED_RELEASE or os.geteuid() != 0:
            raise AssertionError("needs root, FQ_SOURCE_DIR and FQ_SHARED_RELEASE")
        temp = tempfile.mkdtemp(prefix="fq-verify-repositories-")
        self.addCleanup(shutil.rmtree, temp, ignore_errors=True)
        changed = shutil.copytree(shared_release.dist_of(SHARED_RELEASE),
                                  os.path.join(temp, "release"))
        with open(os.path.join(changed, INDEX), "r+b") as file:
            content = bytearray(file.read())
            content[len(content) // 2] ^= 0x01
            file.seek(0)
            file.write(content)
        verifier = copy_checkout(os.path.join(temp, "checkout"))
        key = os.path.join(changed, "RELEASE-KEY.asc")
        result = subprocess.run(
            [os.path.join(verifier, "scripts", "verify-release"), "--key", key, changed],
            cwd=temp, env={"PATH": SYSTEM_PATH, "HOME": temp, "LC_ALL": "C.UTF-8"},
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
        lines = [line for line in result.stdout.splitlines() if not line.startswith("BUILDINFO: ")]
        self.assertEqual(lines[0], "SHA256SUMS.asc: good signature by " + fingerprint(key, temp))
        self.assertEqual(lines[1:], [f"{name}: {'different' if name == INDEX else 'same'}"
                                     for name in listed] + [f"{SUMS}: same"])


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
