"""OpenPGP signatures of a release, with throwaway keys: scripts/release in
a copy of the checkout signs SHA256SUMS and gives the public key; the
functions of scripts/lib/openpgp.sh sign a small RPM package made here and
check signatures and packages as a rebuilt release will; a key whose secret
is in a SoftHSM2 token made for the run, given as its stub alone, signs
through gnupg-pkcs11-scd; and each way the key, its passphrase or its token
is refused before anything is built."""

import hashlib
import os
import re
import secrets
import shutil
import signal
import stat
import subprocess
import tempfile
import time
import unittest

from openpgp_keys import DAEMON, PASSPHRASE, WRONG_PASSPHRASE, Keys, TokenKey, daemons_naming
from authority import Authority
from checkout import copy_checkout, earlier_release, lay_dist
from exec_trace import holding, programs, starts, traced
from process_sampler import Sampler
from rpmlint import rpmlint
from softhsm_token import MODULE, PIN, WRONG_PIN, Token
from test_release import SYSTEM_PATH, listing, read, snapshot, staging_left

SOURCE = os.environ.get("FQ_SOURCE_DIR", "")
LIBRARY = os.path.join(SOURCE, "scripts", "lib", "openpgp.sh")

SUMS = "SHA256SUMS"
SUMS_SIGNATURE = "SHA256SUMS.asc"
RELEASE_KEY = "RELEASE-KEY.asc"

BASH = "/bin/bash"
GPG = "/usr/bin/gpg"
GPGCONF = "/usr/bin/gpgconf"
RPM = "/usr/bin/rpm"
RPMBUILD = "/usr/bin/rpmbuild"
SHA256SUM = "/usr/bin/sha256sum"
SETPRIV = "/usr/bin/setpriv"
STRACE = "/usr/bin/strace"

RELEASE_TIMEOUT = 900
TOOL_TIMEOUT = 120

# The token, its tools, the engine that signs its certificate's request, and
# the daemon that serves its keys to gpg-agent.
TOKEN_PACKAGES = ["softhsm2", "opensc", "libengine-pkcs11-openssl", "gnupg-pkcs11-scd"]

# Logs each command line, then runs the tool it stands in for.
SHIM = """#!/bin/sh
printf '%s\\n' "$0 $*" >> '{log}'
exec '{tool}' "$@"
"""

# What rpmbuild makes the package from.
TINY_PACKAGE = """\
Name: throwaway-tiny
Version: 1
Release: 1
Summary: One file, for signing
License: MIT
BuildArch: noarch

%description
One file, for signing.

%install
mkdir -p %{{buildroot}}/usr/share/throwaway-tiny
echo '{text}' > %{{buildroot}}/usr/share/throwaway-tiny/file

%files
/usr/share/throwaway-tiny/file
"""

# Set up once for the module.
temp = ""
keys = None
caller = {}


def setUpModule():
    global temp, keys
    needed = [BASH, GPG, GPGCONF, RPM, RPMBUILD, SHA256SUM, SETPRIV, STRACE, LIBRARY]
    missing = [path for path in needed if not os.path.isfile(path)]
    if missing or not SOURCE:
        raise AssertionError(f"missing for the OpenPGP tests: {missing or 'FQ_SOURCE_DIR'}")
    temp = tempfile.mkdtemp(prefix="fq-openpgp-")
    unittest.addModuleCleanup(shutil.rmtree, temp, ignore_errors=True)
    # A folder whose path holds a space and passes the 107 bytes of a
    # socket's path, as a checkout's may: the keys' agent starts all the same.
    folder = os.path.join(temp, "keys kept in a folder whose name is long enough to pass "
                          "the length of a socket's path")
    os.mkdir(folder, 0o700)
    keys = Keys(folder)
    unittest.addModuleCleanup(keys.stop)
    # The caller's own GnuPG homes, each with a key in it: ~/.gnupg and the
    # one GNUPGHOME names.
    home = os.path.join(temp, "home")
    caller.update(HOME=home, GNUPGHOME=os.path.join(temp, "caller-gnupg"),
                  TMPDIR=os.path.join(temp, "tmp"))
    for gnupg in (os.path.join(home, ".gnupg"), caller["GNUPGHOME"]):
        os.makedirs(gnupg, 0o700)
        tool(GPG, "--homedir", gnupg, "--batch", "--quiet", "--import", keys.unprotected_public)
        tool(GPGCONF, "--homedir", gnupg, "--kill", "all")
    os.mkdir(caller["TMPDIR"])


def tool(*command, check=True, cwd=None, env=None):
    result = subprocess.run(command, cwd=cwd, env=env, stdin=subprocess.DEVNULL,
                            capture_output=True, text=True, timeout=TOOL_TIMEOUT)
    if check and result.returncode != 0:
        raise AssertionError(f"{' '.join(command)} failed: {result.stdout}{result.stderr}")
    return result


def environment(signing=None, path=SYSTEM_PATH):
    return {"PATH": path, "LC_ALL": "C.UTF-8", **caller, **(signing or {})}


def signing_with(key, passphrase_file=None):
    signing = {"SIGN_OPENPGP_KEY": key}
    if passphrase_file:
        signing["SIGN_OPENPGP_PASSPHRASE_FILE"] = passphrase_file
    return signing


def tree_hashes(folder):
    """Every file and folder under folder, with its mode and a hash of its
    bytes (sockets and folders hash as empty)."""
    hashes = {}
    for root, folders, files in os.walk(folder):
        for name in folders + files:
            path = os.path.join(root, name)
            mode = os.lstat(path).st_mode
            content = read(path) if name in files and stat.S_ISREG(mode) else b""
            hashes[os.path.relpath(path, folder)] = (mode, hashlib.sha256(content).hexdigest())
    return hashes


def callers_keyrings():
    return {name: tree_hashes(folder) for name, folder in
            (("~/.gnupg", os.path.join(caller["HOME"], ".gnupg")),
             ("GNUPGHOME", caller["GNUPGHOME"]))}


def command_lines():
    """Every process's command line now, by process id."""
    lines = {}
    for pid in filter(str.isdigit, os.listdir("/proc")):
        try:
            with open(f"/proc/{pid}/cmdline", "rb") as file:
                lines[pid] = file.read()
        except OSError:
            pass  # ended meanwhile
    return lines


def agents_of_this_run():
    """GnuPG daemons (a token's too) started for a home in the caller's
    folders, the temporary one included (each is given the home's path)."""
    folders = [caller[name].encode() for name in ("HOME", "GNUPGHOME", "TMPDIR")]
    return [line for line in command_lines().values()
            if any(folder in line for folder in folders) and DAEMON.search(line)]


def left_in_tmpdir():
    return listing(caller["TMPDIR"])


def make_shims(folder, log, names):
    os.mkdir(folder)
    for name in names:
        with open(os.path.join(folder, name), "w") as file:
            file.write(SHIM.format(log=log, tool="/usr/bin/" + name))
        os.chmod(os.path.join(folder, name), 0o755)
    return folder


def run_functions(script, *arguments, signing=None, path=SYSTEM_PATH, record=None):
    """Runs script in bash with scripts/lib/openpgp.sh sourced, as the
    release scripts do; given record, under exec_trace's record of every
    program started."""
    command = [BASH, "-c", 'set -euo pipefail; . "$0"; trap remove_openpgp_home EXIT; ' + script,
               LIBRARY, *arguments]
    return subprocess.run(
        traced(command, record) if record else command,
        env=environment(signing, path), cwd=temp, stdin=subprocess.DEVNULL,
        capture_output=True, text=True, timeout=TOOL_TIMEOUT)


def build_tiny_rpm(folder, text):
    """A noarch package with one file holding text, from a private topdir."""
    top = os.path.join(folder, "top")
    os.makedirs(top)
    recipe = os.path.join(folder, "tiny-package")
    with open(recipe, "w") as file:
        file.write(TINY_PACKAGE.format(text=text))
    tool(RPMBUILD, "--define", "_topdir " + top, "--define", "_tmppath " + folder,
         "-bb", recipe, env=environment())
    return os.path.join(top, "RPMS", "noarch", "throwaway-tiny-1-1.noarch.rpm")


def rpm_check(package, key=None):
    """rpm -K, then rpm -Kv, on package, in an RPM database of its own that
    has imported key, or no key at all."""
    database = tempfile.mkdtemp(dir=temp, prefix="rpmdb-")
    if key:
        tool(RPM, "--dbpath", database, "--import", key)
    return [tool(RPM, "--dbpath", database, option, package, check=False)
            for option in ("-K", "-Kv")]


class RpmChecks:
    """rpm -K with and without the key, for any signed package."""

    def assert_signed_for_the_key_alone(self, package, key, algorithm):
        short, verbose = rpm_check(package, key)
        self.assertEqual((short.returncode, short.stdout),
                         (0, f"{package}: digests signatures OK\n"), short.stderr)
        self.assertRegex(verbose.stdout,
                         rf"Header V4 {algorithm}/SHA256 Signature, key ID [0-9a-f]{{8}}: OK")
        short, verbose = rpm_check(package)
        self.assertEqual((short.returncode, short.stdout),
                         (1, f"{package}: digests SIGNATURES NOT OK\n"), short.stderr)
        self.assertRegex(verbose.stdout, r"Signature, key ID [0-9a-f]{8}: NOKEY")


def copy_to(folder, path):
    os.makedirs(folder, exist_ok=True)
    return shutil.copy(path, folder)


def flip_byte(path, offset, target):
    content = bytearray(read(path))
    content[offset] ^= 0x01
    with open(target, "wb") as file:
        file.write(content)
    return target


class FunctionsTest(RpmChecks, unittest.TestCase):
    """The functions of scripts/lib/openpgp.sh on a small RPM package made
    here: the release gives them whatever RPM packages it builds."""

    @classmethod
    def setUpClass(cls):
        folder = os.path.join(temp, "packages")
        cls.package = build_tiny_rpm(os.path.join(folder, "one"), "one file")
        cls.changed = build_tiny_rpm(os.path.join(folder, "changed"), "one changed file")

    def test_each_usable_key_signs_a_package_that_rpm_accepts_with_that_key_alone(self):
        # Spaces and a % in the paths: rpm splits and expands what it is given.
        odd = os.path.join(temp, "a folder, 100% odd")
        passphrase_file = copy_to(os.path.join(odd, "pass phrase"), keys.passphrase_file)
        cases = [
            ("with a passphrase", signing_with(keys.signer, passphrase_file), "signer", "RSA",
             keys.unprotected_public),
            ("without a passphrase, binary", signing_with(keys.unprotected), "unprotected",
             "EdDSA", keys.public),
            ("only the signing subkey", signing_with(keys.subkey_only), "offline-primary",
             "EdDSA", keys.public),
        ]
        for name, signing, key_name, algorithm, other_key in cases:
            with self.subTest(name):
                work = tempfile.mkdtemp(dir=temp, prefix="signed-")
                package = copy_to(os.path.join(work, "signed 100%"), self.package)
                public_key = os.path.join(work, "key.asc")
                log = os.path.join(work, "command-lines")
                shims = make_shims(os.path.join(work, "shims"), log, ["gpg", "gpgconf", "rpmsign"])
                signed = run_functions(
                    'check_openpgp_material; sign_rpm_package "$1"; export_release_key "$2"; '
                    'echo "$openpgp_fingerprint"', package, public_key,
                    signing=signing, path=shims + ":" + SYSTEM_PATH)
                self.assertEqual(signed.returncode, 0, signed.stderr)
                self.assertEqual(signed.stdout, keys.fingerprints[key_name] + "\n")

                self.assert_signed_for_the_key_alone(package, public_key, algorithm)
                short, _ = rpm_check(package, other_key)
                self.assertEqual(short.stdout, f"{package}: digests SIGNATURES NOT OK\n")
                same = run_functions('same_rpm_content "$1" "$2"', self.package, package)
                self.assertEqual(same.returncode, 0, same.stderr)

                # rpmsign ran gpg through its command, with the passphrase
                # from its file.
                lines = read(log).decode().splitlines()
                signers = [line for line in lines if " -sbo " in line]
                self.assertEqual(len(signers), 1, lines)
                self.assertTrue(any(line.startswith(shims + "/rpmsign --addsign")
                                    for line in lines))
                if "SIGN_OPENPGP_PASSPHRASE_FILE" in signing:
                    self.assertIn(f"--passphrase-file {passphrase_file}", signers[0])
                for line in lines:
                    self.assertNotIn(PASSPHRASE, line)
                self.assertEqual(left_in_tmpdir(), [])
                self.assertEqual(agents_of_this_run(), [])

    def test_same_rpm_content_tells_a_signature_from_a_change(self):
        work = tempfile.mkdtemp(dir=temp, prefix="compared-")
        signed = copy_to(os.path.join(work, "signed"), self.package)
        result = run_functions('check_openpgp_material; sign_rpm_package "$1"', signed,
                               signing=signing_with(keys.unprotected))
        self.assertEqual(result.returncode, 0, result.stderr)
        # The end of the file is compressed payload.
        damaged = flip_byte(signed, os.path.getsize(signed) - 100, os.path.join(work, "damaged"))
        cases = [
            ("the same file", self.package, self.package, 0, ""),
            ("the package and the package signed", self.package, signed, 0, ""),
            ("another file in the package", self.package, self.changed, 1, ""),
            ("a changed byte in the payload", self.package, damaged, 1,
             f"{damaged}: its digests do not match its content\n"),
        ]
        for name, first, second, status, message in cases:
            with self.subTest(name):
                compared = run_functions('same_rpm_content "$1" "$2"', first, second)
                self.assertEqual((compared.returncode, compared.stdout, compared.stderr),
                                 (status, "", message))
        self.assertEqual(left_in_tmpdir(), [])


def files_holding(folder, secret):
    """Every file under folder whose bytes hold secret."""
    return sorted(os.path.join(top, name) for top, _, names in os.walk(folder) for name in names
                  if os.path.isfile(os.path.join(top, name))
                  and secret in read(os.path.join(top, name)))


class TokenKeyTest(RpmChecks, unittest.TestCase):
    """A key whose secret is an RSA key generated in a SoftHSM2 token made
    here, never extractable: the file that the release is given holds only
    its stub, and SIGN_OPENPGP_PKCS11_MODULE has the release's agent reach
    the token through gnupg-pkcs11-scd, the PIN coming from the passphrase
    file."""

    @classmethod
    def setUpClass(cls):
        subprocess.run([os.path.join(SOURCE, "scripts", "install-packages"), *TOKEN_PACKAGES],
                       stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, check=True,
                       timeout=600)
        cls.folder = folder = os.path.join(temp, "token")
        os.makedirs(os.path.join(folder, "authority"), 0o700)
        authority = Authority(os.path.join(folder, "authority"))
        # gnupg-pkcs11-scd serves a key only beside a certificate of the
        # same id.
        cls.token = Token(os.path.join(folder, "token"))
        cls.other_token = Token(os.path.join(folder, "other-token"))
        for token, name in ((cls.token, "openpgp"), (cls.other_token, "other-openpgp")):
            token.generate_key("openpgp", "0a")
            token.store_certificate(token.issue(authority, "openpgp", "Throwaway " + name, name),
                                    "openpgp", "0a")
        cls.pin_file = authority.write("pin", PIN + "\n")
        cls.wrong_pin_file = authority.write("wrong-pin", WRONG_PIN + "\n")
        cls.key = TokenKey(os.path.join(folder, "maker"), folder, MODULE, cls.token.environment,
                           cls.pin_file)
        cls.addClassCleanup(cls.key.stop)
        cls.key.stop()

    def signing(self, **changes):
        signing = {"SIGN_OPENPGP_KEY": self.key.stub,
                   "SIGN_OPENPGP_PASSPHRASE_FILE": self.pin_file,
                   "SIGN_OPENPGP_PKCS11_MODULE": MODULE, "SOFTHSM2_CONF": self.token.config}
        signing.update(changes)
        return {name: value for name, value in signing.items() if value is not None}

    def test_the_stub_alone_signs_sums_and_a_package_in_the_token_the_pin_in_no_process(self):
        key = re.search(r"Private Key Object; RSA.*?\n(?:  .*\n)*", self.token.objects()).group(0)
        self.assertIn("Access:     sensitive, always sensitive, never extractable, local", key)
        # The file holds the public key and a pointer to the card; no secret.
        self.assertEqual(self.key.packets.count(":secret key packet:"), 1, self.key.packets)
        self.assertIn("gnu-divert-to-card", self.key.packets)
        self.assertNotIn("skey[", self.key.packets)

        work = tempfile.mkdtemp(dir=temp, prefix="token-signed-")
        sums = os.path.join(work, SUMS)
        with open(sums, "w") as file:
            file.write(hashlib.sha256(b"a release").hexdigest() + "  a-release.exe\n")
        package = copy_to(os.path.join(work, "package"), build_tiny_rpm(
            os.path.join(work, "built"), "signed in a token"))
        exported = os.path.join(work, "exported.asc")
        record = os.path.join(work, "execs")
        sampler = Sampler(PIN)
        try:
            signed = run_functions(
                'check_openpgp_material; sign_sums "$1"; sign_rpm_package "$2"; '
                'export_release_key "$3"; echo "$openpgp_fingerprint"', sums, package, exported,
                signing=self.signing(), record=record)
        finally:
            sampler.stop()
        self.assertEqual((signed.returncode, signed.stdout), (0, self.key.fingerprint + "\n"),
                         signed.stderr)

        # Checked with the public key as the key's maker exported it, and as
        # the release did.
        for public in (self.key.public, exported):
            with self.subTest(public=os.path.basename(public)):
                verified = run_functions('verify_sums_signature "$1" "$2" "$3"', public, sums,
                                         sums + ".asc")
                self.assertEqual((verified.returncode, verified.stdout),
                                 (0, self.key.fingerprint + "\n"), verified.stderr)
                self.assert_signed_for_the_key_alone(package, public, "RSA")

        # Every program that the signing started, the token's daemon among
        # them, as it started; and what the watch of every process saw.
        self.assertIn("gnupg-pkcs11-scd", programs(record))
        self.assertEqual(holding(record, PIN), [])
        self.assertEqual(sampler.found, [])
        self.assertNotIn(PIN, signed.stdout + signed.stderr)
        self.assertEqual(files_holding(temp, PIN.encode()), [self.pin_file])
        self.assertEqual(left_in_tmpdir(), [])
        self.assertEqual(agents_of_this_run(), [])
        self.assertEqual(daemons_naming(temp), [])

    def test_each_refusal_of_a_token_key_says_why_in_one_line_before_building(self):
        checkout = copy_checkout(os.path.join(self.folder, "checkout"))
        absent = os.path.join(self.folder, "absent", "libabsent.so")
        stub = re.escape(self.key.stub)
        module = re.escape(MODULE)
        cases = [
            ("wrong PIN", self.signing(SIGN_OPENPGP_PASSPHRASE_FILE=self.wrong_pin_file),
             rf"wrong PIN in \S+/wrong-pin for the token that holds the OpenPGP key in {stub}"),
            ("no PIN file", self.signing(SIGN_OPENPGP_PASSPHRASE_FILE=None),
             rf"the token that holds the OpenPGP key in {stub} needs its PIN, "
             "but SIGN_OPENPGP_PASSPHRASE_FILE is not set"),
            ("a missing module", self.signing(SIGN_OPENPGP_PKCS11_MODULE=absent),
             rf"the PKCS#11 module {re.escape(absent)} is missing"),
            ("a token without that key", self.signing(SOFTHSM2_CONF=self.other_token.config),
             rf"no token of the PKCS#11 module {module} holds the OpenPGP key in {stub}"),
            ("the token's configuration missing",
             self.signing(SOFTHSM2_CONF=os.path.join(self.folder, "absent.conf")),
             rf"gnupg-pkcs11-scd could not read a token through the PKCS#11 module {module} "
             r"\(is it a PKCS#11 module, with its configuration in place\?\): .+"),
            ("the stub without the module", self.signing(SIGN_OPENPGP_PKCS11_MODULE=None),
             rf"the file {stub} holds no OpenPGP secret key"),
            ("a module without a key", {"SIGN_OPENPGP_PKCS11_MODULE": MODULE},
             "SIGN_OPENPGP_PKCS11_MODULE is set, but SIGN_OPENPGP_KEY is not"),
        ]
        dist = os.path.join(checkout, "dist")
        for name, signing, message in cases:
            with self.subTest(name):
                result = subprocess.run(
                    [os.path.join(checkout, "scripts", "release")], env=environment(signing),
                    cwd=temp, stdin=subprocess.DEVNULL, capture_output=True, text=True,
                    timeout=TOOL_TIMEOUT)
                self.assertNotEqual(result.returncode, 0)
                self.assertEqual(len(result.stderr.splitlines()), 1, result.stderr)
                self.assertRegex(result.stderr, f"^release: {message}$")
                # Refused before the build, whose tools would have spoken.
                self.assertEqual(result.stdout, "")
                for secret in (PIN, WRONG_PIN):
                    self.assertNotIn(secret, result.stderr)
                self.assertFalse(os.path.exists(dist))
                self.assertEqual(staging_left(checkout), [])
                self.assertEqual(left_in_tmpdir(), [])
                self.assertEqual(agents_of_this_run(), [])


class SignedReleaseTest(RpmChecks, unittest.TestCase):
    """One release signed with the key that has a passphrase, with every
    program that it starts traced, arguments and all; the caller has GnuPG
    homes of their own. That verify-release rebuilds such a release byte for
    byte, its RPM packages' and repositories' signatures taken, is shown on
    the shared release, signed as this one is (test_shared_release)."""

    @classmethod
    def setUpClass(cls):
        checkout = copy_checkout(os.path.join(temp, "release", "checkout"))
        cls.keyrings_before = callers_keyrings()
        cls.log = os.path.join(temp, "release", "command-lines")
        cls.shims = shims = make_shims(os.path.join(temp, "release", "shims"), cls.log,
                                       ["gpg", "gpgv", "gpgconf", "rpmsign"])
        # Each program that the release and everything it starts runs,
        # however briefly; strace ends when the last of them has.
        cls.trace = os.path.join(temp, "release", "started")
        cls.result = subprocess.run(
            traced([os.path.join(checkout, "scripts", "release")], cls.trace),
            env=environment(signing_with(keys.signer, keys.passphrase_file),
                            shims + ":" + SYSTEM_PATH),
            cwd=temp, stdin=subprocess.DEVNULL, capture_output=True, text=True,
            timeout=RELEASE_TIMEOUT)
        cls.agents_after = agents_of_this_run()
        cls.tmpdir_after = left_in_tmpdir()
        cls.keyrings_after = callers_keyrings()
        if cls.result.returncode != 0:
            raise AssertionError(f"the signed release failed: {cls.result.stderr}")
        cls.checkout = checkout
        cls.dist = os.path.join(checkout, "dist")

    def path(self, name):
        return os.path.join(self.dist, name)

    def changed_sums(self):
        """SHA256SUMS with one byte of its first sum changed."""
        return flip_byte(self.path(SUMS), 0, os.path.join(temp, "changed-" + SUMS))

    def test_gpg_verify_passes_with_the_published_key_alone_and_fails_on_a_changed_byte(self):
        home = tempfile.mkdtemp(dir=temp, prefix="user-")
        self.addCleanup(tool, GPGCONF, "--homedir", home, "--kill", "all")
        gpg = [GPG, "--homedir", home, "--batch"]
        tool(*gpg, "--import", self.path(RELEASE_KEY))
        verified = tool(*gpg, "--verify", self.path(SUMS_SIGNATURE), self.path(SUMS), check=False)
        self.assertEqual(verified.returncode, 0, verified.stderr)
        self.assertIn('Good signature from "Throwaway signer <signer@example.invalid>"',
                      verified.stderr)
        self.assertIn(f"using RSA key {keys.fingerprints['signer']}", verified.stderr)
        tool(SHA256SUM, "--check", "--strict", SUMS, cwd=self.dist)

        changed = tool(*gpg, "--verify", self.path(SUMS_SIGNATURE), self.changed_sums(),
                       check=False)
        self.assertNotEqual(changed.returncode, 0)
        self.assertIn("BAD signature", changed.stderr)

    def test_the_sums_check_for_a_rebuilt_release_wants_this_key_and_these_sums(self):
        cases = [
            ("the release", self.path(RELEASE_KEY), self.path(SUMS), 0,
             keys.fingerprints["signer"] + "\n"),
            ("a changed byte", self.path(RELEASE_KEY), self.changed_sums(), 1, ""),
            ("another key", keys.unprotected_public, self.path(SUMS), 1, ""),
        ]
        for name, key, sums, status, output in cases:
            with self.subTest(name):
                checked = run_functions('verify_sums_signature "$1" "$2" "$3"', key, sums,
                                        self.path(SUMS_SIGNATURE))
                self.assertEqual((checked.returncode, checked.stdout), (status, output),
                                 checked.stderr)
                if status:
                    self.assertRegex(checked.stderr, "BAD signature|No public key")
                self.assertEqual(left_in_tmpdir(), [])

    def test_the_public_key_and_signature_are_beside_the_sums_and_the_fingerprint_is_shown(self):
        names = listing(self.dist)
        self.assertIn(SUMS_SIGNATURE, names)
        self.assertIn(RELEASE_KEY, names)
        # The sums cover what was built, the repositories' files too; the key
        # and signature check them.
        summed = [line.split("  ", 1)[1] for line in read(self.path(SUMS)).decode().splitlines()]
        files = sorted(os.path.relpath(os.path.join(top, name), self.dist)
                       for top, _, found in os.walk(self.dist) for name in found)
        self.assertEqual(sorted(summed), [n for n in files if n not in (
            SUMS, SUMS_SIGNATURE, RELEASE_KEY, "BUILDINFO")])
        self.assertIn("apt/dists/stable/InRelease", summed)
        self.assertIn("rpm/repodata/repomd.xml.asc", summed)
        # No RELEASE_BASE_URL: nothing that names the address.
        self.assertEqual([n for n in files if n.endswith((".sources", ".repo"))
                          or n.startswith("winget/")], [])
        self.assertIn("\nNo RELEASE_BASE_URL: no .sources or .repo file and no winget manifests "
                      "were made.\n", self.result.stdout)
        home = tempfile.mkdtemp(dir=temp, prefix="shown-")
        shown = tool(GPG, "--homedir", home, "--batch", "--with-colons", "--show-keys",
                     self.path(RELEASE_KEY)).stdout.splitlines()
        records = [line.split(":") for line in shown]
        self.assertEqual([r[0] for r in records if r[0] in ("pub", "sec", "sub", "ssb")], ["pub"])
        self.assertEqual(next(r[9] for r in records if r[0] == "fpr"), keys.fingerprints["signer"])
        self.assertIn("\nSigned with the OpenPGP key " + keys.fingerprint_line("signer") + "\n",
                      self.result.stdout)

    def test_every_rpm_package_of_the_release_passes_rpm_k_with_the_key_alone(self):
        packages = [name for name in listing(self.dist) if name.endswith(".rpm")]
        if not packages:
            self.skipTest("this release makes no RPM package")
        for name in packages:
            with self.subTest(name):
                self.assert_signed_for_the_key_alone(self.path(name), self.path(RELEASE_KEY), "RSA")

    def test_rpmlint_reports_no_error_on_the_signed_rpm_package_with_the_key_imported(self):
        home = tempfile.mkdtemp(dir=temp, prefix="rpmlint-")
        database = os.path.join(home, "rpmdb")
        tool(RPM, "--dbpath", database, "--import", self.path(RELEASE_KEY))
        with open(os.path.join(home, ".rpmmacros"), "w") as macros:
            macros.write(f"%_dbpath {database}\n")
        for name in (n for n in listing(self.dist) if n.endswith(".rpm")):
            with self.subTest(name):
                result = rpmlint(self.path(name), {"PATH": SYSTEM_PATH, "HOME": home})
                self.assertEqual(result.returncode, 0, result.stdout + result.stderr)
                # A filter that matches nothing is an error too.
                self.assertRegex(result.stdout, r"\b0 errors, ")

    def verify(self, checkout, key):
        return subprocess.run(
            [os.path.join(checkout, "scripts", "verify-release"), "--key", key, self.dist],
            env=environment(), cwd=temp, stdin=subprocess.DEVNULL, capture_output=True,
            text=True, timeout=RELEASE_TIMEOUT)

    def test_verify_release_with_another_key_says_so_and_builds_nothing(self):
        result = self.verify(self.checkout, keys.unprotected_public)
        self.assertEqual((result.returncode, result.stdout), (
            1, f"{SUMS_SIGNATURE}: not signed by the key in {keys.unprotected_public}\n"))
        self.assertNotIn("Building", result.stderr)

    def test_the_passphrase_shows_in_no_command_line_output_or_file(self):
        lines = read(self.log).decode().splitlines()
        signing = [line for line in lines if line.startswith(self.shims + "/gpg ")
                   and ("--detach-sign" in line or "--clearsign" in line)]
        # The trial signature, the sums' and the repositories' three (InRelease,
        # Release.gpg, repomd.xml.asc); all from the file.
        self.assertEqual(len(signing), 5, lines)
        for line in signing:
            self.assertIn(f"--passphrase-file {keys.passphrase_file}", line)
        for line in lines:
            self.assertNotIn(PASSPHRASE, line)
        # The trace followed the release into the agent that it started.
        agent = re.compile(r'execve\("[^"]*/gpg-agent", \["[^"]*gpg-agent", "--homedir", "'
                           + re.escape(caller["TMPDIR"]) + "/")
        started = read(self.trace).decode(errors="replace").splitlines()
        self.assertTrue(any(agent.search(line) for line in started), started[-20:])
        self.assertEqual(holding(self.trace, PASSPHRASE), [])
        self.assertNotIn(PASSPHRASE, self.result.stdout + self.result.stderr)
        for name, content in snapshot(self.dist).items():
            self.assertNotIn(PASSPHRASE.encode(), content, name)

    def test_the_callers_keyrings_are_untouched_and_nothing_is_left_running_or_behind(self):
        for name, files in self.keyrings_before.items():
            self.assertIn("pubring.kbx", files, name)
        self.assertEqual(self.keyrings_after, self.keyrings_before)
        self.assertEqual(self.agents_after, [])
        self.assertEqual(self.tmpdir_after, [])
        self.assertEqual(staging_left(self.checkout), [])


class FailedReleaseTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.checkout = copy_checkout(os.path.join(temp, "failures", "checkout"))
        cls.unreadable = copy_to(os.path.join(temp, "failures", "unreadable"), keys.signer)
        os.chmod(cls.unreadable, 0)

    def test_each_failure_says_why_in_one_line_before_building_and_leaves_dist_as_it_was(self):
        # Root reads any file: the release runs without that power instead.
        as_a_user = [SETPRIV, "--bounding-set", "-dac_override,-dac_read_search", "--"] \
            if os.geteuid() == 0 else []
        absent = os.path.join(temp, "keys", "absent")
        cases = [
            ("missing key file", signing_with(absent), [],
             r"the OpenPGP key file .+/absent is missing or unreadable"),
            ("unreadable key file", signing_with(self.unreadable), as_a_user,
             r"the OpenPGP key file .+/unreadable/signer\.asc is missing or unreadable"),
            ("passphrase file without a key",
             {"SIGN_OPENPGP_PASSPHRASE_FILE": keys.passphrase_file}, [],
             "SIGN_OPENPGP_PASSPHRASE_FILE is set, but SIGN_OPENPGP_KEY is not"),
            ("missing passphrase file", signing_with(keys.signer, absent), [],
             r"the passphrase file .+/absent is missing or unreadable"),
            ("not a key", signing_with(keys.not_a_key), [],
             r"the file .+/not-a-key\.asc holds no OpenPGP secret key"),
            ("public key alone", signing_with(keys.public), [],
             r"the file .+/signer-public\.asc holds no OpenPGP secret key"),
            ("a stub without its secret", signing_with(keys.stub_only), [],
             r"the file .+/stub-only\.asc holds no OpenPGP secret key"),
            ("two secret keys", signing_with(keys.two_keys), [],
             r"the file .+/two-keys\.asc holds 2 OpenPGP secret keys"),
            ("wrong passphrase", signing_with(keys.signer, keys.wrong_passphrase_file), [],
             r"wrong passphrase in .+/wrong-passphrase for the OpenPGP key in .+/signer\.asc"),
            ("passphrase needed", signing_with(keys.signer), [],
             r"the OpenPGP key in .+/signer\.asc has a passphrase, "
             "but SIGN_OPENPGP_PASSPHRASE_FILE is not set"),
            ("expired key", signing_with(keys.expired), [],
             r"the OpenPGP key in .+/expired\.asc has expired"),
            ("revoked key", signing_with(keys.revoked), [],
             r"the OpenPGP key in .+/revoked\.asc has been revoked"),
            ("key that cannot sign", signing_with(keys.certify_only), [],
             r"the OpenPGP key in .+/certify-only\.asc cannot sign"),
        ]
        dist = os.path.join(self.checkout, "dist")
        earlier = earlier_release({"FennelQuarryDsnSetup.exe": b"an earlier release\n"})
        for name, signing, wrapper, message in cases:
            for before in (None, earlier):
                with self.subTest(name, earlier_dist=before is not None):
                    lay_dist(dist, before)
                    result = subprocess.run(
                        [*wrapper, os.path.join(self.checkout, "scripts", "release")],
                        env=environment(signing), cwd=temp, stdin=subprocess.DEVNULL,
                        capture_output=True, text=True, timeout=TOOL_TIMEOUT)
                    self.assertNotEqual(result.returncode, 0)
                    self.assertEqual(len(result.stderr.splitlines()), 1, result.stderr)
                    self.assertRegex(result.stderr, "^release: " + message)
                    # Refused before the build, whose tools would have spoken.
                    self.assertEqual(result.stdout, "")
                    for secret in (PASSPHRASE, WRONG_PASSPHRASE):
                        self.assertNotIn(secret, result.stdout + result.stderr)
                    self.assertEqual(snapshot(dist), before)
                    self.assertEqual(staging_left(self.checkout), [])
                    self.assertEqual(left_in_tmpdir(), [])
                    self.assertEqual(agents_of_this_run(), [])

    def test_a_signal_once_the_agent_runs_ends_the_release_and_its_agent_first(self):
        """SIGINT to the release's process group, as Ctrl-C sends it, or
        SIGTERM to the release alone, as soon as its GnuPG agent has
        started: when the release has ended, so has the agent."""
        dist = os.path.join(self.checkout, "dist")
        earlier = earlier_release({"FennelQuarryDsnSetup.exe": b"an earlier release\n"})
        for sent in (signal.SIGINT, signal.SIGTERM):
            with self.subTest(sent.name):
                lay_dist(dist, earlier)
                release = subprocess.Popen(
                    [os.path.join(self.checkout, "scripts", "release")],
                    env=environment(signing_with(keys.signer, keys.passphrase_file)), cwd=temp,
                    stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE,
                    text=True, start_new_session=True)
                self.addCleanup(release.kill)
                deadline = time.monotonic() + TOOL_TIMEOUT
                while not agents_of_this_run() and release.poll() is None:
                    self.assertLess(time.monotonic(), deadline, "no agent started")
                    time.sleep(0.02)
                self.assertIsNone(release.poll(), "the release ended before its agent started")
                if sent == signal.SIGINT:
                    os.killpg(release.pid, sent)
                else:
                    release.send_signal(sent)
                _, err = release.communicate(timeout=RELEASE_TIMEOUT)
                self.assertNotEqual(release.returncode, 0, err)
                self.assertEqual(agents_of_this_run(), [])
                self.assertEqual(left_in_tmpdir(), [])
                self.assertEqual(snapshot(dist), earlier)
                self.assertEqual(staging_left(self.checkout), [])


class ExecTraceTest(unittest.TestCase):
    """The record that the secret checks read: a child that carries the
    secret and ends at once is in it, whichever way it carries it."""

    def test_a_moments_child_with_the_secret_is_recorded(self):
        cases = [
            ("in its arguments", '/bin/true "$0"'),
            ("in its environment", 'SECRET="$0" /bin/true'),
            ("started through env, detached", 'setsid env "X=$0" /bin/true & wait'),
            ("in a grandchild of a subshell", '( /bin/sh -c ": $0" ) & wait'),
        ]
        # A secret of its own, gone with its records: the other tests look
        # for the PIN in every file.
        secret = "secret-" + secrets.token_hex(8)
        for name, script in cases:
            with self.subTest(name), tempfile.TemporaryDirectory(dir=temp) as folder:
                record = os.path.join(folder, "execs")
                subprocess.run(traced([BASH, "-c", script + "; exit 0", secret], record),
                               env=environment(), check=True, timeout=TOOL_TIMEOUT)
                # Beside the bash that was handed the secret, the child that
                # carried it on.
                first = starts(record)[0][0]
                children = [line for line in holding(record, secret)
                            if int(line.split()[0]) != first]
                self.assertNotEqual(children, [], read(record).decode(errors="replace"))


if __name__ == "__main__":
    unittest.main()
