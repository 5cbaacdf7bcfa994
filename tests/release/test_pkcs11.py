"""Authenticode signing through PKCS#11, against a SoftHSM2 token made for the
run whose key was generated inside it and cannot be exported: a release
signed and time-stamped through it, its packages, sums and repositories
signed with the shared release's OpenPGP key, every program it starts
recorded with its arguments and environment and none holding the PIN; its programs' signed content
beside the shared release's, signed from a PKCS#12 file of another key;
scripts/verify-release --explain on it with a difference planted in each kind
of file and in its BUILDINFO (the one rebuild of a changed release); each refusal
of the token's material, before anything is built; and a token that is taken
away or whose PIN no longer opens it once the checks have passed."""

import hashlib
import os
import re
import shutil
import subprocess
import tempfile
import time
import unittest

import shared_release
import userland
from authority import Authority, TimestampServer
from checkout import PROGRAM, SUMS, copy_checkout, debian_package, earlier_release, lay_dist
from checkout import project_version
from checkout import SOURCE
from exec_trace import traced, programs, holding
from process_sampler import Sampler
from softhsm_token import MODULE, PIN, PKCS11_TOOL, WRONG_PIN, Token

SHARED_RELEASE = os.environ.get("FQ_SHARED_RELEASE", "")
SYSTEM_PATH = "/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin"
OSSLSIGNCODE = "/usr/bin/osslsigncode"
DPKG_DEB = "/usr/bin/dpkg-deb"
GPG = "/usr/bin/gpg"
RELEASE_TIMEOUT = 900
VERIFY_TIMEOUT = 1200
TOOL_TIMEOUT = 120

SIGNER = "Throwaway Token Signer"
# An apt index of the release, which its InRelease signs.
INDEX = "apt/dists/stable/main/binary-amd64/Packages"
# Where the token's release says its repositories are: never fetched, but
# with it the release makes them, and their signatures are rebuilt too.
BASE_URL = "https://releases.example.invalid/fennelquarry/"
# The shared release's signer, whose key is in a PKCS#12 file.
PKCS12_SIGNER = "Throwaway Code Signer"


def windows_files():
    version = project_version()
    return [PROGRAM, "FennelQuarryDsnSetup-arm64.exe", "FennelQuarryDsnSetup-x86.exe",
            *(f"FennelQuarryDsnSetup-{version}-{arch}.msi" for arch in ("x64", "arm64", "x86"))]


# Logs each command line, then runs the tool it stands in for.
SHIM = """#!/bin/sh
printf '%s\\n' "$0 $*" >> '{log}'
exec '{tool}' "$@"
"""

def cmake_shim(folder):
    """A folder to put first on PATH, whose cmake logs each command line
    into the file returned, then runs cmake."""
    shims, log = os.path.join(folder, "shims"), os.path.join(folder, "command-lines")
    os.makedirs(shims)
    with open(os.path.join(shims, "cmake"), "w") as file:
        file.write(SHIM.format(log=log, tool="/usr/bin/cmake"))
    os.chmod(os.path.join(shims, "cmake"), 0o755)
    return shims, log


temp = ""
authority = None
timestamps = None
token = None
pin_file = ""
wrong_pin_file = ""


# The token, its tools, and what the release signs through.
PACKAGES = ["softhsm2", "opensc", "gnutls-bin", "libengine-pkcs11-openssl"]


def setUpModule():
    global temp, authority, timestamps, token, pin_file, wrong_pin_file
    if not SOURCE or os.geteuid() != 0:
        raise AssertionError("the pkcs11 tests need root and FQ_SOURCE_DIR")
    subprocess.run([os.path.join(SOURCE, "scripts", "install-packages"), *PACKAGES],
                   stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, check=True, timeout=600)
    temp = tempfile.mkdtemp(prefix="fq-pkcs11-")
    unittest.addModuleCleanup(shutil.rmtree, temp, ignore_errors=True)
    os.mkdir(os.path.join(temp, "authority"), 0o700)
    authority = Authority(os.path.join(temp, "authority"))
    timestamps = TimestampServer(authority)
    unittest.addModuleCleanup(timestamps.stop)
    token = Token(os.path.join(temp, "token"))
    token.generate_key("signer", "01")
    token.store_certificate(token.issue(authority, "signer", SIGNER, "token-signer"), "signer", "01")
    # The same key's certificate, expired; a valid code-signing certificate
    # of another key (the PKCS#12 file's).
    token.store_certificate(
        token.issue(authority, "signer", "Throwaway Expired Token Signer", "token-expired",
                    issued="2019-01-01 00:00:00", days=366), "expired", "01")
    token.store_certificate(authority.path("signer.pem"), "foreign", "02")
    pin_file = authority.write("pin", PIN + "\n")
    wrong_pin_file = authority.write("wrong-pin", WRONG_PIN + "\n")


def token_signing(**changes):
    """The environment that signs through the token: the key by URI, its
    certificate by label, and the chain."""
    signing = {"SOFTHSM2_CONF": token.config, "SIGN_PKCS11_MODULE": MODULE,
               "SIGN_PKCS11_KEY": "pkcs11:token=release-token;object=signer",
               "SIGN_PKCS11_CERT": "signer", "SIGN_PKCS11_CHAIN": authority.ca,
               "SIGN_PKCS11_PIN_FILE": pin_file}
    signing.update(changes)
    return {name: value for name, value in signing.items() if value is not None}


def release_command(checkout, signing, path=SYSTEM_PATH):
    env = {"PATH": path, "HOME": temp, "LC_ALL": "C.UTF-8", **userland.cache_setting(), **signing}
    return [os.path.join(checkout, "scripts", "release")], env


def read(path):
    with open(path, "rb") as file:
        return file.read()


def tool(*command, check=True):
    result = subprocess.run(command, stdin=subprocess.DEVNULL, capture_output=True, text=True,
                            timeout=TOOL_TIMEOUT)
    if check and result.returncode != 0:
        raise AssertionError(f"{' '.join(command)} failed: {result.stdout}{result.stderr}")
    return result


def files_holding(folder, secret):
    """Every file under folder whose bytes hold secret."""
    return [os.path.join(top, name) for top, _, names in os.walk(folder) for name in names
            if os.path.isfile(os.path.join(top, name))
            and secret in read(os.path.join(top, name))]


class TokenReleaseTest(unittest.TestCase):
    """One release signed and time-stamped through the token, the PIN given
    on a descriptor that a pipe fills (SIGN_PKCS11_PIN_FILE=/dev/fd/N); its
    RPM packages and sums signed with the shared release's OpenPGP key, as
    that release's are."""

    @classmethod
    def setUpClass(cls):
        if not SHARED_RELEASE:
            raise AssertionError("needs FQ_SHARED_RELEASE")
        cls.checkout = copy_checkout(os.path.join(temp, "signed", "checkout"))
        reading, writing = os.pipe()
        os.write(writing, (PIN + "\n").encode())
        os.close(writing)
        keys = shared_release.keys_of(SHARED_RELEASE)
        command, env = release_command(cls.checkout, token_signing(
            SIGN_PKCS11_PIN_FILE=f"/dev/fd/{reading}", SIGN_TIMESTAMP_URL=timestamps.url,
            SIGN_OPENPGP_KEY=os.path.join(keys, "signer.asc"),
            SIGN_OPENPGP_PASSPHRASE_FILE=os.path.join(keys, "passphrase")))
        env["RELEASE_BASE_URL"] = BASE_URL
        cls.record = os.path.join(temp, "signed", "execs")
        cls.sampler = Sampler(PIN)
        started = time.monotonic()
        try:
            cls.result = subprocess.run(traced(command, cls.record), cwd=temp, env=env,
                                        pass_fds=(reading,), stdin=subprocess.DEVNULL,
                                        capture_output=True, text=True, timeout=RELEASE_TIMEOUT)
        finally:
            cls.sampler.stop()
            os.close(reading)
        print(f"\nthe token's release took {time.monotonic() - started:.0f} s", flush=True)
        if cls.result.returncode != 0:
            raise AssertionError(f"the release through the token failed: {cls.result.stderr}")
        cls.dist = os.path.join(cls.checkout, "dist")

    def test_each_windows_file_verifies_against_the_chain_and_the_key_never_left_the_token(self):
        # The signing key as the token holds it after the release.
        objects = token.objects()
        key = re.search(r"Private Key Object; RSA.*?\n(?:  .*\n)*", objects).group(0)
        self.assertIn("label:      signer", key)
        self.assertIn("Access:     sensitive, always sensitive, never extractable, local", key)
        for name in windows_files():
            with self.subTest(name):
                result = tool(OSSLSIGNCODE, "verify", "-CAfile", authority.ca,
                              "-TSA-CAfile", authority.ca, "-in", os.path.join(self.dist, name),
                              check=False)
                self.assertEqual(result.returncode, 0, result.stdout + result.stderr)
                self.assertIn("Signature verification: ok", result.stdout)
                self.assertIn(f"Subject: /CN={SIGNER}", result.stdout)
                self.assertIn("Text description: FennelQuarry DSN Setup", result.stdout)
                self.assertIn("Timestamp Server Signature verification: ok", result.stdout)

    def test_the_pin_shows_in_no_command_line_environment_output_or_file(self):
        # Every program the release started, as it started: the signing
        # tool among them.
        self.assertIn("osslsigncode", programs(self.record))
        self.assertEqual(holding(self.record, PIN), [])
        # And what the watch of every process saw, those that the release did
        # not start included.
        self.assertEqual(self.sampler.found, [])
        self.assertNotIn(PIN, self.result.stdout + self.result.stderr)
        # The checkout holds the release, its build/ folder whatever the
        # release left there.
        self.assertEqual(files_holding(self.checkout, PIN.encode()), [])

    def test_the_programs_signed_content_is_that_of_the_release_signed_from_a_pkcs12_file(self):
        shared = shared_release.dist_of(SHARED_RELEASE)
        for name in (n for n in windows_files() if n.endswith(".exe")):
            with self.subTest(name):
                unsigned = []
                for dist in (self.dist, shared):
                    out = os.path.join(temp, f"{len(unsigned)}-{name}")
                    tool(OSSLSIGNCODE, "remove-signature", "-in", os.path.join(dist, name),
                         "-out", out)
                    unsigned.append(read(out))
                self.assertEqual(hashlib.sha256(unsigned[0]).hexdigest(),
                                 hashlib.sha256(unsigned[1]).hexdigest())
                # Signed by two keys: the files differ in their signatures.
                self.assertNotEqual(read(os.path.join(self.dist, name)),
                                    read(os.path.join(shared, name)))
                self.assertIn(f"Subject: /CN={PKCS12_SIGNER}",
                              tool(OSSLSIGNCODE, "verify", "-in", os.path.join(shared, name),
                                   check=False).stdout)

    def test_verify_release_names_each_difference_planted_and_takes_every_signature(self):
        """One rebuild of the token's release with a difference planted in
        each kind of file: a byte of the program and of an apt Packages
        index, a line in a text file of the Debian package (diffoscope's
        report goes into its data), and BUILDINFO naming another version of
        a tool and other ARM64 toolchain sources. Those are named and those
        files are different; every other file, signed through the token or
        with the OpenPGP key, is the same byte for byte when the rebuild takes
        their signatures."""
        changed = shutil.copytree(self.dist, os.path.join(temp, "planted"))
        package = debian_package()
        member = plant_difference(os.path.join(changed, package), os.path.join(temp, "unpacked"))
        for name in (PROGRAM, INDEX):
            flip_middle_byte(os.path.join(changed, name))
        buildinfo = os.path.join(changed, "BUILDINFO")
        text = read(buildinfo).decode()
        wixl = re.search(r"^ wixl \(= (\S+)\)", text, re.M).group(1)
        sources = re.search(r"^Windows-ARM64-Toolchain-Sources: (.+)$", text, re.M).group(1)
        other_sources = re.sub(r"(llvm-toolchain-\S+ \(= )[^)]+", r"\g<1>1:0.0-test", sources)
        self.assertNotEqual(other_sources, sources)
        with open(buildinfo, "w") as file:
            file.write(text.replace(f" wixl (= {wixl})", " wixl (= 0.1-test)").replace(
                sources, other_sources))
        reports = os.path.join(temp, "reports")
        os.mkdir(reports)
        verifier = copy_checkout(os.path.join(temp, "verifier"))
        key = os.path.join(changed, "RELEASE-KEY.asc")
        result = subprocess.run(
            [os.path.join(verifier, "scripts", "verify-release"), "--explain", "--key", key,
             changed],
            cwd=temp, env={"PATH": SYSTEM_PATH, "HOME": temp, "LC_ALL": "C.UTF-8",
                           "TMPDIR": reports, **userland.cache_setting()},
            stdin=subprocess.DEVNULL, capture_output=True, text=True, timeout=VERIFY_TIMEOUT)
        self.assertEqual(result.returncode, 1, result.stdout + result.stderr)
        listed = [line.split("  ", 1)[1]
                  for line in read(os.path.join(changed, SUMS)).decode().splitlines()]
        for name in ("apt/dists/stable/InRelease", "rpm/repodata/repomd.xml.asc", PROGRAM + ".sig"):
            self.assertIn(name, listed)
        planted = (PROGRAM, INDEX, package)
        reported = {}
        lines = []
        for line in result.stdout.splitlines():
            name, _, report = line.partition(": diffoscope's report is in ")
            if report:
                reported[name] = report
                line = name + ": diffoscope's report is in REPORT"
            lines.append(line)
        # Made on this machine in this run, the release differs from the
        # rebuild in that one tool and those sources only.
        self.assertEqual(lines, [
            f"SHA256SUMS.asc: good signature by {fingerprint(key)}",
            f"BUILDINFO: wixl 0.1-test in the release, {wixl} here",
            f"BUILDINFO: Windows-ARM64-Toolchain-Sources {other_sources} in the release, "
            f"{sources} here",
            *[line for name in listed for line in (
                [f"{name}: different", f"{name}: diffoscope's report is in REPORT"]
                if name in planted else [f"{name}: same"])],
            f"{SUMS}: same"])
        for report in reported.values():
            self.assertEqual(os.path.dirname(os.path.dirname(report)), reports)
        text = read(reported[package]).decode(errors="replace")
        # diffoscope went into the package's data and named the member.
        self.assertIn("data.tar", text)
        self.assertIn("./" + member, text)
        self.assertIn("planted difference", text)
        # The rebuild went into a folder of its own, never the checkout's.
        self.assertFalse(os.path.exists(os.path.join(verifier, "dist")))


def flip_middle_byte(path):
    with open(path, "r+b") as file:
        content = bytearray(file.read())
        content[len(content) // 2] ^= 0x01
        file.seek(0)
        file.write(content)


def fingerprint(key):
    home = tempfile.mkdtemp(dir=temp, prefix="gnupg-")
    shown = tool(GPG, "--homedir", home, "--batch", "--with-colons", "--show-keys", key)
    return next(line.split(":")[9] for line in shown.stdout.splitlines()
                if line.startswith("fpr:"))


def plant_difference(package, scratch):
    """The package rebuilt with a line added to one of its text files, and
    its md5sums to match (diffoscope trusts a Debian package's md5sums): the
    member's path."""
    tool(DPKG_DEB, "--raw-extract", package, scratch)
    member = next(os.path.relpath(os.path.join(top, name), scratch)
                  for top, _, names in sorted(os.walk(scratch)) for name in sorted(names)
                  if top.startswith(os.path.join(scratch, "usr", "share"))
                  and name.endswith((".desktop", "copyright")))
    path = os.path.join(scratch, member)
    times = os.stat(path)
    with open(path, "a") as file:
        file.write("a planted difference\n")
    os.utime(path, ns=(times.st_atime_ns, times.st_mtime_ns))
    sums = os.path.join(scratch, "DEBIAN", "md5sums")
    lines = read(sums).decode().splitlines()
    digest = hashlib.md5(read(path)).hexdigest()
    with open(sums, "w") as file:
        file.write("".join((f"{digest}  {member}" if line.endswith("  " + member) else line)
                           + "\n" for line in lines))
    tool(DPKG_DEB, "--root-owner-group", "-Zxz", "--build", scratch, package)
    return member


class RefusedTokenTest(unittest.TestCase):
    """Each refusal of the token's material: one line on standard error, no
    dist/, and cmake never started (a stand-in on PATH logs each run)."""

    @classmethod
    def setUpClass(cls):
        cls.checkout = copy_checkout(os.path.join(temp, "refused", "checkout"))
        cls.shims, cls.log = cmake_shim(os.path.join(temp, "refused"))

    def test_each_refusal_says_why_in_one_line_before_anything_is_built(self):
        absent = os.path.join(temp, "absent", "libabsent.so")
        pin_uri = f"pkcs11:object=signer;pin-value={PIN}"
        cases = [
            ("wrong PIN", token_signing(SIGN_PKCS11_PIN_FILE=wrong_pin_file),
             r"wrong PIN for the token of pkcs11:token=release-token;object=signer in "
             r"\S+/wrong-pin"),
            ("no such key", token_signing(SIGN_PKCS11_KEY="absent"),
             r"no key absent in the token of \S+libsofthsm2\.so"),
            ("a certificate for another key", token_signing(SIGN_PKCS11_CERT="foreign"),
             r"the certificate foreign is not the certificate of the key "
             r"pkcs11:token=release-token;object=signer: it is for another key"),
            ("an expired certificate", token_signing(SIGN_PKCS11_CERT="expired"),
             r"the certificate expired has expired: it was valid from 2019-01-01 00:00:\d\d UTC "
             r"to 2020-01-02 00:00:\d\d UTC"),
            ("a missing module", token_signing(SIGN_PKCS11_MODULE=absent),
             rf"the PKCS#11 module {re.escape(absent)} is missing"),
            ("no token of that label", token_signing(
                SIGN_PKCS11_KEY="pkcs11:token=another-token;object=signer"),
             r"no token of the PKCS#11 module \S+ holds pkcs11:token=another-token;object=signer"),
            ("the token's configuration missing", token_signing(
                SOFTHSM2_CONF=os.path.join(temp, "absent.conf")),
             r"the PKCS#11 module \S+libsofthsm2\.so cannot be loaded: it is no PKCS#11 module, or "
             r"its configuration is missing or wrong"),
            ("no certificate of that label", token_signing(SIGN_PKCS11_CERT="absent"),
             r"no certificate absent in the token of \S+libsofthsm2\.so"),
            ("a PIN in the key's URI", token_signing(SIGN_PKCS11_KEY=pin_uri),
             r"SIGN_PKCS11_KEY names a PIN \(pin-value or pin-source\): give it in "
             r"SIGN_PKCS11_PIN_FILE alone"),
            ("a PKCS#12 file too", token_signing(SIGN_PKCS12=authority.signer_p12,
                                                 SIGN_PASSWORD_FILE=authority.password_file),
             r"both a PKCS#12 file \(SIGN_PKCS12, SIGN_PASSWORD_FILE\) and a PKCS#11 token "
             r"\(SIGN_PKCS11_\*\) are given: give one"),
            ("no PIN file", token_signing(SIGN_PKCS11_PIN_FILE=None),
             r"SIGN_PKCS11_PIN_FILE is not set: name a file or descriptor holding the token's PIN"),
        ]
        dist = os.path.join(self.checkout, "dist")
        for name, signing, message in cases:
            with self.subTest(name):
                if os.path.exists(self.log):
                    os.remove(self.log)
                command, env = release_command(self.checkout, signing,
                                               path=self.shims + ":" + SYSTEM_PATH)
                result = subprocess.run(command, cwd=temp, env=env, stdin=subprocess.DEVNULL,
                                        capture_output=True, text=True, timeout=TOOL_TIMEOUT)
                self.assertEqual(result.returncode, 1, result.stdout + result.stderr)
                self.assertEqual(len(result.stderr.splitlines()), 1, result.stderr)
                self.assertRegex(result.stderr, f"^release: {message}$")
                for secret in (PIN, WRONG_PIN):
                    self.assertNotIn(secret, result.stdout + result.stderr)
                self.assertFalse(os.path.exists(dist))
                self.assertFalse(os.path.exists(self.log), "cmake ran")



def snapshot(folder):
    """Every file in folder and its subfolders with its bytes, or None when
    there is no folder."""
    if not os.path.exists(folder):
        return None
    return {os.path.relpath(os.path.join(top, name), folder): read(os.path.join(top, name))
            for top, _, names in os.walk(folder) for name in names}


class TokenGoneTest(unittest.TestCase):
    def test_a_token_that_cannot_sign_after_the_checks_fails_and_leaves_the_earlier_release(self):
        """A token of its own for each case, changed once the build has
        started: taken away, or with a PIN that no longer opens it (as when
        a token locks its PIN; SoftHSM2 never does). The signing fails, in
        one line, and dist/ is the earlier release as it was."""
        def take_away(folder, _):
            shutil.rmtree(os.path.join(folder, "token", "tokens"))

        def change_pin(_, token):
            token.run(PKCS11_TOOL, "--module", MODULE, "--login", "--pin", PIN,
                      "--change-pin", "--new-pin", WRONG_PIN)

        for name, change in (("taken away", take_away), ("its PIN changed", change_pin)):
            with self.subTest(name):
                folder = os.path.join(temp, "gone-" + name.replace(" ", "-").replace("'", ""))
                gone = Token(os.path.join(folder, "token"))
                gone.generate_key("signer", "01")
                gone.store_certificate(
                    gone.issue(authority, "signer", SIGNER, os.path.basename(folder)),
                    "signer", "01")
                checkout = copy_checkout(os.path.join(folder, "checkout"))
                dist = os.path.join(checkout, "dist")
                earlier = earlier_release({PROGRAM: b"an earlier release\n"})
                lay_dist(dist, earlier)
                # Through the refusals' stand-in, which must see this build.
                shims, log = cmake_shim(folder)
                command, env = release_command(checkout, token_signing(
                    SOFTHSM2_CONF=gone.config, SIGN_PKCS11_KEY="signer", SIGN_PKCS11_CERT=None),
                    path=shims + ":" + SYSTEM_PATH)
                release = subprocess.Popen(command, cwd=temp, env=env, stdin=subprocess.DEVNULL,
                                           stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                                           text=True)
                try:
                    # The Windows build's tree is made once the checks have
                    # passed.
                    deadline = time.monotonic() + TOOL_TIMEOUT
                    build = os.path.join(checkout, "build")
                    while not any(os.path.isdir(os.path.join(build, entry, "windows"))
                                  for entry in (os.listdir(build) if os.path.isdir(build)
                                                else [])):
                        self.assertIsNone(release.poll(), "the release ended before its build")
                        self.assertLess(time.monotonic(), deadline, "no build started")
                        time.sleep(0.2)
                    change(folder, gone)
                    stdout, stderr = release.communicate(timeout=RELEASE_TIMEOUT)
                finally:
                    if release.poll() is None:
                        release.kill()
                        release.communicate()
                self.assertEqual(release.returncode, 1, stdout + stderr)
                self.assertRegex(stderr, r"^release: osslsigncode could not sign the program: .+\n\Z")
                for secret in (PIN, WRONG_PIN):
                    self.assertNotIn(secret, stdout + stderr)
                self.assertEqual(snapshot(dist), earlier)
                self.assertRegex(read(log).decode(), r"/cmake --preset windows ")
                self.assertEqual([entry for entry in os.listdir(build)
                                  if entry.startswith("release.")], [])


if __name__ == "__main__":
    unittest.main()
