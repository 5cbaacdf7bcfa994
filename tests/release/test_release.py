"""scripts/release, run in copies of the checkout with throwaway signing
material: what it writes, the same from two checkouts that differ in every way
a build may leak, its sums and build information, the signatures (made by its
signing functions on an unsigned release's files, and the shared release's)
and how they relate to the unsigned files, and how a release fails.
scripts/verify-release rebuilds releases in the shared_release and pkcs11
groups; here it only stops early. The Linux packages have
test_packages."""

import hashlib
import json
import os
import pwd
import re
import shutil
import signal
import socket
import subprocess
import tempfile
import time
import unittest

import pefile

import checkout
import shared_release
import userland
from authority import PASSWORD, SIGNER_DAYS, WRONG_PASSWORD, Authority, TimestampServer
from checkout import PROGRAM, SOURCE, SUMS, copy_checkout, debian_package, earlier_release
from checkout import lay_dist, linux_packages

WINE_FIXTURES = os.environ.get("WINE_FIXTURES", "")
SHARED_RELEASE = os.environ.get("FQ_SHARED_RELEASE", "")

SIGNATURE = PROGRAM + ".sig"
OLDER_PACKAGE = "FennelQuarryDsnSetup-0.9.0-x64.msi"
REPOSITORY_INDEX = "apt/dists/stable/main/binary-amd64/Packages"
BUILDINFO = "BUILDINFO"
DESCRIPTION = "FennelQuarry DSN Setup"
# Each Debian release's clang major version, and the source packages that the
# ARM64 Windows toolchain is made from there.
ARM64_TOOLCHAINS = {
    "bookworm": (14, "mingw-w64 (= 10.0.0-3), llvm-toolchain-14 (= 1:14.0.6-12)"),
    "trixie": (19, "mingw-w64 (= 12.0.0-5), llvm-toolchain-19 (= 1:19.1.7-3)"),
}

OSSLSIGNCODE = "/usr/bin/osslsigncode"
OPENSSL = "/usr/bin/openssl"
SHA256SUM = "/usr/bin/sha256sum"
FAKETIME = "/usr/bin/faketime"
PYTHON = "/usr/bin/python3"
DPKG_QUERY = "/usr/bin/dpkg-query"
SYSTEM_PATH = "/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin"
ARM64_TOOLCHAIN_SCRIPT = os.path.join(SOURCE, "scripts", "windows-arm64-toolchain")

RELEASE_TIMEOUT = 600
TOOL_TIMEOUT = 120

# What a caller may have set for building other things: each would change the
# programs or stop the build if the release took it.
HOSTILE_SETTINGS = {
    "CC": "/bin/false", "CXX": "/bin/false", "CFLAGS": "-O0 -DINJECTED",
    "CXXFLAGS": "-O0 -DINJECTED", "CPPFLAGS": "-DINJECTED", "LDFLAGS": "-Wl,--build-id",
    "MAKEFLAGS": "-k CXX_FLAGS=-O0", "RCFLAGS": "-DINJECTED", "CPATH": "/nonexistent",
    "CMAKE_BUILD_TYPE": "Debug", "CMAKE_CXX_COMPILER_LAUNCHER": "/bin/false",
    "CMAKE_TOOLCHAIN_FILE": "/nonexistent.cmake", "PKG_CONFIG_PATH": "/nonexistent",
    "XZ_OPT": "-0",
}

# Logs each command line, then runs the tool it stands in for.
SHIM = """#!/bin/sh
printf '%s\\n' "$0 $*" >> '{log}'
exec '{tool}' "$@"
"""

# Set up once for the module: a folder, the signing material and the
# time-stamping authority.
temp = ""
authority = None
timestamps = None


def setUpModule():
    global temp, authority, timestamps
    needed = [OSSLSIGNCODE, OPENSSL, SHA256SUM, FAKETIME, PYTHON]
    missing = [path for path in needed if not os.path.isfile(path)]
    if missing or not SOURCE or not WINE_FIXTURES:
        raise AssertionError(f"missing for the release tests: {missing or 'the environment'}")
    temp = tempfile.mkdtemp(prefix="fq-release-")
    unittest.addModuleCleanup(shutil.rmtree, temp, ignore_errors=True)
    folder = os.path.join(temp, "authority")
    os.mkdir(folder, 0o700)
    authority = Authority(folder)
    timestamps = TimestampServer(authority)
    unittest.addModuleCleanup(timestamps.stop)


def installer_file(arch="x64"):
    return f"FennelQuarryDsnSetup-{checkout.project_version()}-{arch}.msi"


ARM64_PROGRAM = "FennelQuarryDsnSetup-arm64.exe"
X86_PROGRAM = "FennelQuarryDsnSetup-x86.exe"


def bill_of_materials():
    return f"{checkout.PACKAGE_NAME}-{checkout.project_version()}.spdx.json"


def run_release(checkout, signing=None, path=SYSTEM_PATH, wrapper=(), **options):
    """options: umask and group for the process (a release needs root); the
    login name, home, zone and locale of its environment, and more of it
    (settings)."""
    login = options.pop("login", "root")
    env = {
        **options.pop("settings", {}),
        "PATH": path,
        "HOME": options.pop("home", temp),
        "USER": login,
        "LOGNAME": login,
        "TZ": options.pop("zone", "UTC"),
        "LC_ALL": options.pop("locale", "C.UTF-8"),
        **userland.cache_setting(),
        **(signing or {}),
    }
    return subprocess.run(
        [*wrapper, os.path.join(checkout, "scripts", "release")],
        cwd=temp,
        env=env,
        stdin=subprocess.DEVNULL,
        capture_output=True,
        text=True,
        timeout=RELEASE_TIMEOUT,
        **options,
    )


def run_verify(checkout, release):
    """scripts/verify-release in checkout, on the release folder release."""
    return subprocess.run(
        [os.path.join(checkout, "scripts", "verify-release"), release],
        cwd=temp, env={"PATH": SYSTEM_PATH, "HOME": temp, "LC_ALL": "C.UTF-8"},
        stdin=subprocess.DEVNULL, capture_output=True, text=True, timeout=RELEASE_TIMEOUT)


def must_release(checkout, signing=None, **options):
    result = run_release(checkout, signing, **options)
    if result.returncode != 0:
        raise AssertionError(f"release in {checkout} failed: {result.stderr}")
    return result


def keep(checkout, name):
    """A copy of the checkout's dist/ as it is now."""
    return shutil.copytree(os.path.join(checkout, "dist"), os.path.join(temp, "kept", name))


def listing(folder):
    return sorted(os.listdir(folder))


def read(path):
    with open(path, "rb") as file:
        return file.read()


def sha256(path):
    return hashlib.sha256(read(path)).hexdigest()


def snapshot(folder):
    """Every file in folder and its subfolders, by its path there, with its
    bytes, or None when there is no folder."""
    if not os.path.exists(folder):
        return None
    return {os.path.relpath(os.path.join(top, name), folder): read(os.path.join(top, name))
            for top, _, names in os.walk(folder) for name in names}


def staging_left(checkout):
    build = os.path.join(checkout, "build")
    if not os.path.isdir(build):
        return []
    return [name for name in os.listdir(build) if name.startswith("release.")]


def tool(*command, check=True, cwd=None):
    result = subprocess.run(
        command, cwd=cwd, stdin=subprocess.DEVNULL, capture_output=True, text=True,
        timeout=TOOL_TIMEOUT,
    )
    if check and result.returncode != 0:
        raise AssertionError(f"{' '.join(command)} failed: {result.stdout}{result.stderr}")
    return result


def verify(program, *options):
    return tool(
        OSSLSIGNCODE, "verify", "-CAfile", authority.ca, "-TSA-CAfile", authority.ca, *options,
        "-in", program, check=False,
    )


def signing_with(p12, password_file, timestamp_url=None):
    signing = {"SIGN_PKCS12": p12, "SIGN_PASSWORD_FILE": password_file}
    if timestamp_url:
        signing["SIGN_TIMESTAMP_URL"] = timestamp_url
    return signing


# What scripts/release does with signing material, on a release's unsigned
# files: the program signed and checked as the release signs each one, then
# its package built around the signed program and signed. The release's own
# functions, so that the signatures are those a signed release would carry.
SIGN_FILES = """
fail() { echo "release: $*" >&2; exit 1; }
DESCRIPTION="FennelQuarry DSN Setup"
unsigned=$1 work=$2 stage=$3 version=$4
. scripts/lib/authenticode.sh
. scripts/lib/windows-installer.sh
check_signing_material
[ "$signing" = yes ] || fail "no signing material"
while read -r arch program; do
    release_signed_program "$unsigned/$program" "$program" "the $arch program"
    name=$(windows_installer_name "$version" "$arch")
    build_windows_installer "$stage/$program" "$version" "$work/$name" "$work/installer-$arch" \
        "$arch" || exit 1
    release_signed_package "$work/$name" "$name" "the $arch package"
done <<'EOF'
x64 FennelQuarryDsnSetup.exe
arm64 FennelQuarryDsnSetup-arm64.exe
x86 FennelQuarryDsnSetup-x86.exe
EOF
"""

def windows_files():
    """The six Windows files of a release: three programs, three packages."""
    return [PROGRAM, installer_file(), ARM64_PROGRAM, installer_file("arm64"), X86_PROGRAM,
            installer_file("x86")]


def sign_release_files(clone, unsigned, name, signing, path=SYSTEM_PATH):
    """The Windows files of the release in unsigned, signed in clone with
    signing (as the environment gives it to scripts/release), into a folder
    of their own, with their detached signatures; the finished process, the
    folder and the work folder that the functions used."""
    stage = os.path.join(temp, "kept", name)
    work = os.path.join(temp, "signing", name)
    os.makedirs(stage)
    os.makedirs(work)
    result = subprocess.run(
        ["bash", "-euo", "pipefail", "-c", SIGN_FILES, "bash", unsigned, work, stage,
         checkout.project_version()],
        cwd=clone, env={"PATH": path, "LC_ALL": "C", "HOME": temp,
                        "SOURCE_DATE_EPOCH": str(checkout.commit_time(clone)), **signing},
        stdin=subprocess.DEVNULL, capture_output=True, text=True, timeout=RELEASE_TIMEOUT)
    if result.returncode != 0:
        raise AssertionError(f"signing the files of {unsigned} failed: {result.stderr}")
    return result, stage, work


class ReleaseTest(unittest.TestCase):
    """Two unsigned releases made far apart in every way a build may leak,
    the first over an earlier release's dist/; then the first one's Windows
    files signed by the release's signing functions twice: time-stamped, with
    the older PKCS#12 ciphers, through stand-ins that log each command line,
    and not time-stamped, with a password file written on Windows."""

    @classmethod
    def setUpClass(cls):
        first = copy_checkout(os.path.join(temp, "a", "checkout"))
        second_root = os.path.join(temp, "b")
        second = copy_checkout(os.path.join(second_root, "a folder with a longer name", "checkout"))
        home = os.path.join(second_root, "home")
        os.mkdir(home)
        nobody = pwd.getpwnam("nobody")
        # Both the checkout and the home are another user's, as when root
        # releases a checkout that a developer made.
        for folder in (home, second):
            for path in [folder] + [os.path.join(top, name) for top, dirs, files in os.walk(folder)
                                    for name in dirs + files]:
                os.lchown(path, nobody.pw_uid, nobody.pw_gid)

        # An earlier version's package in an earlier dist/, listed in its
        # sums: the release must replace it whole.
        lay_dist(os.path.join(first, "dist"), earlier_release({
            PROGRAM: b"an earlier release\n", OLDER_PACKAGE: b"an older version\n"}))
        cls.clean_run = must_release(first)
        cls.unsigned = keep(first, "unsigned")
        # Root too, since the Linux program is built in a userland, but in
        # another group and under another login name and home.
        # And with every compiler, make and CMake setting that would change
        # the programs or stop the build if it were taken.
        cls.independent_run = must_release(
            second, group="nogroup", extra_groups=[], umask=0o077, login="nobody",
            zone="Pacific/Chatham", locale="POSIX", home=home,
            wrapper=[FAKETIME, "-f", "+400d"], settings=HOSTILE_SETTINGS,
        )
        cls.independent = keep(second, "independent")

        shims, log = os.path.join(temp, "shims"), os.path.join(temp, "command-lines")
        os.mkdir(shims)
        for name in ("openssl", "osslsigncode"):
            with open(os.path.join(shims, name), "w") as file:
                file.write(SHIM.format(log=log, tool="/usr/bin/" + name))
            os.chmod(os.path.join(shims, name), 0o755)
        run, cls.timestamped, timestamped_work = sign_release_files(
            first, cls.unsigned, "timestamped",
            signing_with(authority.legacy_signer_p12, authority.password_file, timestamps.url),
            path=shims + ":" + SYSTEM_PATH)
        cls.runs = [run]
        with open(log) as lines:
            cls.command_lines = lines.read().splitlines()
        # A password file written on Windows.
        windows_password = authority.write("windows-password", PASSWORD + "\r\n")
        run, cls.untimestamped, untimestamped_work = sign_release_files(
            first, cls.unsigned, "untimestamped",
            signing_with(authority.signer_p12, windows_password))
        cls.runs.append(run)
        cls.signing_work = [timestamped_work, untimestamped_work]
        cls.first = first
        cls.second = second

    def test_the_unsigned_release_is_the_same_from_any_folder_group_login_umask_zone_locale_time_and_compiler_settings(
            self):
        for dist in (self.unsigned, self.independent):
            self.assertEqual(listing(dist),
                             sorted([*windows_files(), *linux_packages(),
                                     bill_of_materials(), SUMS, BUILDINFO]))
        # The program, the packages, the sums and the build information.
        hashes = [{name: sha256(os.path.join(dist, name)) for name in listing(dist)}
                  for dist in (self.unsigned, self.independent)]
        self.assertEqual(hashes[0], hashes[1])
        # The settings it left aside are named; a clean environment has none.
        notice = "Not taken from the environment, as a release builds with its own settings: "
        named = [line[len(notice):].rstrip(".").split(", ")
                 for line in self.independent_run.stdout.splitlines() if line.startswith(notice)]
        self.assertEqual([sorted(names) for names in named], [sorted(HOSTILE_SETTINGS)])
        self.assertNotIn(notice, self.clean_run.stdout)

    def test_the_sums_check_every_file_of_each_release(self):
        for dist in (self.unsigned, self.independent):
            with self.subTest(os.path.basename(dist)):
                # sha256sum reads the names relative to where it runs.
                tool(SHA256SUM, "--check", "--strict", SUMS, cwd=dist)
                lines = read(os.path.join(dist, SUMS)).decode().splitlines()
                listed = [line.split("  ", 1)[1] for line in lines]
                self.assertEqual(sorted(listed),
                                 [n for n in listing(dist) if n not in (SUMS, BUILDINFO)])

    def test_without_an_openpgp_key_or_an_address_it_says_so_and_makes_neither_kind_of_file(self):
        for run in (self.clean_run, self.independent_run):
            lines = run.stdout.splitlines()
            self.assertIn("No OpenPGP key: no apt or dnf/zypper repository was made.", lines)
            self.assertIn("No RELEASE_BASE_URL: no .sources or .repo file and no winget manifests "
                          "were made.", lines)
        # The listings above hold no apt/, rpm/ or winget/ folder.

    def test_a_release_replaces_an_earlier_dist_whole_and_leaves_no_staging_behind(self):
        # The listing is the release's alone (the case above): the earlier
        # version's package is gone with the rest of the earlier release.
        self.assertNotIn(OLDER_PACKAGE, listing(self.unsigned))
        self.assertNotIn(OLDER_PACKAGE, read(os.path.join(self.unsigned, SUMS)).decode())
        self.assertEqual(sha256(os.path.join(self.unsigned, PROGRAM)),
                         sha256(os.path.join(self.independent, PROGRAM)))
        for clone in (self.first, self.second):
            self.assertEqual(staging_left(clone), [])

    def test_signed_files_verify_and_only_the_timestamped_ones_outlive_the_certificate(self):
        after_expiry = int(time.time()) + (SIGNER_DAYS + 5) * 86400
        cases = [(dist, name, timestamped)
                 for dist, timestamped in ((self.timestamped, True), (self.untimestamped, False))
                 for name in windows_files()]
        for dist, name, timestamped in cases:
            with self.subTest(os.path.basename(dist), file=name):
                program = os.path.join(dist, name)
                now = verify(program)
                self.assertEqual(now.returncode, 0, now.stdout + now.stderr)
                self.assertIn("Signature verification: ok", now.stdout)
                self.assertIn("Subject: /CN=Throwaway Code Signer", now.stdout)
                self.assertIn("Text description: " + DESCRIPTION, now.stdout)
                self.assertRegex(now.stdout, r"Message digest algorithm *: SHA256")
                # verify says 0 even when a timestamp fails its check.
                self.assertEqual(
                    "Timestamp Server Signature verification: ok" in now.stdout, timestamped
                )
                later = verify(program, "-time", str(after_expiry))
                self.assertEqual(later.returncode == 0, timestamped, later.stdout + later.stderr)
        # Each with its detached signature, and nothing else.
        for dist in (self.timestamped, self.untimestamped):
            self.assertEqual(listing(dist), sorted(windows_files() +
                                                   [name + ".sig" for name in windows_files()]))

    def test_a_flipped_byte_in_the_signed_image_or_package_fails_verification(self):
        image = bytearray(read(os.path.join(self.timestamped, PROGRAM)))
        sections = pefile.PE(data=bytes(image)).sections
        text = next(s for s in sections if s.Name.rstrip(b"\0") == b".text")
        image[text.PointerToRawData + text.SizeOfRawData // 2] ^= 0x01
        # In the package: a letter of the summary's comments, which the
        # signature covers as it covers every stream but its own.
        package = bytearray(read(os.path.join(self.timestamped, installer_file())))
        comments = b"This installer database contains"
        self.assertEqual(package.count(comments), 1)
        package[package.index(comments) + 5] ^= 0x01
        cases = [("flipped.exe", image, "message digest"), ("flipped.msi", package, "DigitalSignature")]
        for name, content, calculated in cases:
            with self.subTest(name):
                flipped = os.path.join(temp, name)
                with open(flipped, "wb") as file:
                    file.write(content)
                result = verify(flipped)
                self.assertNotEqual(result.returncode, 0, result.stdout)
                self.assertRegex(result.stdout, f"Calculated {calculated} *: [0-9A-F]+ +MISMATCH")

    def test_the_signature_comes_off_and_goes_onto_an_independent_build_byte_for_byte(self):
        for dist in (self.timestamped, self.untimestamped):
            name = os.path.basename(dist)
            with self.subTest(name):
                removed = os.path.join(temp, name + "-removed.exe")
                signed = os.path.join(dist, PROGRAM)
                tool(OSSLSIGNCODE, "remove-signature", "-in", signed, "-out", removed)
                self.assertEqual(sha256(removed), sha256(os.path.join(self.unsigned, PROGRAM)))
                attached = os.path.join(temp, name + "-attached.exe")
                tool(
                    OSSLSIGNCODE, "attach-signature", "-sigin", os.path.join(dist, SIGNATURE),
                    "-CAfile", authority.ca, "-TSA-CAfile", authority.ca,
                    "-in", os.path.join(self.independent, PROGRAM), "-out", attached,
                )
                self.assertEqual(sha256(attached), sha256(signed))

    def test_the_package_signature_goes_onto_an_independent_build_byte_for_byte(self):
        """Signing a package does not give its unsigned bytes back; a package
        built elsewhere around the signed program, with the signature added,
        is the signed package."""
        for dist in (self.timestamped, self.untimestamped):
            name = os.path.basename(dist)
            with self.subTest(name):
                built = checkout.build_windows_installer(
                    self.second, os.path.join(dist, PROGRAM), checkout.project_version(),
                    os.path.join(temp, name + "-independent.msi"), checkout.commit_time(SOURCE))
                attached = os.path.join(temp, name + "-attached.msi")
                tool(
                    OSSLSIGNCODE, "attach-signature",
                    "-sigin", os.path.join(dist, installer_file() + ".sig"),
                    "-CAfile", authority.ca, "-TSA-CAfile", authority.ca,
                    "-in", built, "-out", attached,
                )
                self.assertEqual(sha256(attached), sha256(os.path.join(dist, installer_file())))

    def test_the_build_information_names_the_system_the_commit_and_the_tools(self):
        fields, packages = {}, {}
        for line in read(os.path.join(self.unsigned, BUILDINFO)).decode().splitlines():
            if line.startswith(" "):
                package, version = re.fullmatch(r" (\S+) \(= (\S+)\),?", line).groups()
                packages[package] = version
            else:
                key, value = line.split(":", 1)
                fields[key] = value.strip()
        commit = tool(checkout.GIT, "-C", SOURCE, "rev-parse", "HEAD").stdout.strip()
        with open("/etc/debian_version") as file:
            release = file.read().strip()
        self.assertEqual(fields["Version"], checkout.project_version())
        self.assertEqual(fields["Commit"].split()[0], commit)
        self.assertEqual(fields["Source-Date-Epoch"], str(checkout.commit_time(SOURCE)))
        self.assertTrue(fields["Build-Release"].startswith(release + " "), fields)
        # The ARM64 program's toolchain: built here with this Debian
        # release's clang, from these source packages.
        codename = re.search(r"^VERSION_CODENAME=(\w+)$", open("/etc/os-release").read(), re.M)[1]
        llvm, sources = ARM64_TOOLCHAINS[codename]
        tools = ["g++-mingw-w64-x86-64-win32", "binutils-mingw-w64-x86-64", "mingw-w64-x86-64-dev",
                 "g++-mingw-w64-i686-win32", "binutils-mingw-w64-i686", "mingw-w64-i686-dev",
                 "cmake", "wixl", "msitools", "osslsigncode", f"clang-{llvm}", f"lld-{llvm}", f"llvm-{llvm}"]
        self.assertEqual(fields["Windows-ARM64-Toolchain-Sources"], sources)
        # The toolchain's key names the folder that the release took it from,
        # and the sums are those of the tarballs kept beside it.
        folder = tool(ARM64_TOOLCHAIN_SCRIPT, "--check").stdout.strip()
        self.assertEqual(fields["Windows-ARM64-Toolchain-Key"], folder.rsplit("-", 1)[1])
        sums = dict(entry.split(" ") for entry in
                    fields["Windows-ARM64-Toolchain-Source-Sums"].split(", "))
        self.assertEqual(sorted(name.split("_")[0] for name in sums),
                         sorted(re.findall(r"([\w-]+) \(=", sources)))
        for name, digest in sums.items():
            self.assertEqual(sha256(os.path.join(os.path.dirname(folder), "sources", name)), digest)
        installed = tool(DPKG_QUERY, "-W", "-f", "${Package} ${Version}\n", *tools).stdout
        for line in installed.splitlines():
            package, version = line.split()
            self.assertEqual(packages.get(package), version, package)
        # The Linux program's compiler, linker, C library and packagers are
        # those of the userland it was built in.
        self.assertRegex(fields["Linux-Build-Release"], r"^11\.\d+ \(bullseye\)$")
        # With every other package of that userland: what the program is
        # compiled against (GTK's headers, pkg-config) among them.
        for package in ("g++-10", "binutils-x86-64-linux-gnu", "libc6-dev", "cmake", "rpm",
                        "dpkg-dev", "g++-10-aarch64-linux-gnu", "binutils-aarch64-linux-gnu",
                        "libc6-dev-arm64-cross", "libgtk-3-dev", "libglib2.0-dev", "pkg-config",
                        "libc6", "base-files"):
            self.assertRegex(packages.get(package + ":bullseye", ""), r"^[0-9]", package)

    def test_the_password_stays_in_its_file(self):
        # The shims saw both tools, so their command lines are all here.
        tools = {os.path.basename(line.split(" ", 1)[0]) for line in self.command_lines}
        self.assertEqual(tools, {"openssl", "osslsigncode"})
        for line in self.command_lines:
            self.assertNotIn(PASSWORD, line)
        # Each tool that needs it reads it from a descriptor, not a file.
        given = [re.search(r" -(?:passin|readpass) (\S+)", line) for line in self.command_lines
                 if " -passin " in line or " -readpass " in line]
        self.assertGreater(len(given), 1)
        self.assertEqual({match.group(1) for match in given}, {"fd:3", "/dev/fd/3"})
        for run in self.runs:
            self.assertNotIn(PASSWORD, run.stdout + run.stderr)
        # Nor in any file that the signing wrote, kept or not.
        for folder in (self.timestamped, self.untimestamped, *self.signing_work):
            for name, content in snapshot(folder).items():
                self.assertNotIn(PASSWORD.encode(), content, name)

    def test_the_signed_programs_pass_the_pe_checks(self):
        """The pe group's cases on each signed program. That a signed
        program runs, says the driver is not registered and ends with
        status 1 is the msi group's, on the shared release's."""
        result = subprocess.run(
            [PYTHON, "-m", "unittest", "-v", "test_executable"],
            cwd=os.path.join(SOURCE, "tests", "pe"),
            env={
                "PATH": SYSTEM_PATH,
                "PYTHONDONTWRITEBYTECODE": "1",
                "WINDOWS_PROGRAM": os.path.join(self.timestamped, PROGRAM),
                "WINDOWS_ARM64_PROGRAM": os.path.join(self.timestamped, ARM64_PROGRAM),
                "WINDOWS_X86_PROGRAM": os.path.join(self.timestamped, X86_PROGRAM),
            },
            stdin=subprocess.DEVNULL,
            capture_output=True,
            text=True,
            timeout=TOOL_TIMEOUT,
        )
        self.assertEqual(result.returncode, 0, result.stderr)
        self.assertRegex(result.stderr, r"\nRan [1-9][0-9]* tests? in [^\n]*\n\nOK\n$")


class SignedReleaseTest(unittest.TestCase):
    """The run's shared release, which scripts/release signed and
    time-stamped from start to end: what a signed release holds, each
    package made around the signed program, and scripts/verify-release on it
    with a signature gone. Its signatures are checked in shared_release_checks;
    the signatures themselves, time-stamped or not, in ReleaseTest."""

    @classmethod
    def setUpClass(cls):
        if not SHARED_RELEASE:
            raise AssertionError("FQ_SHARED_RELEASE names no shared release")
        cls.dist = shared_release.dist_of(SHARED_RELEASE)
        cls.ca = os.path.join(SHARED_RELEASE, "authority", "ca.pem")

    def test_each_windows_file_has_its_signature_and_the_sums_list_every_file(self):
        windows = [name for name in listing(self.dist) if name.endswith((".exe", ".msi", ".sig"))]
        self.assertEqual(windows, sorted(windows_files() +
                                         [name + ".sig" for name in windows_files()]))
        tool(SHA256SUM, "--check", "--strict", SUMS, cwd=self.dist)
        listed = [line.split("  ", 1)[1]
                  for line in read(os.path.join(self.dist, SUMS)).decode().splitlines()]
        # The sums' own signature and the key that checks it are made after them.
        unlisted = {SUMS, BUILDINFO, "SHA256SUMS.asc", "RELEASE-KEY.asc"}
        self.assertEqual(sorted(listed), sorted(name for name in snapshot(self.dist)
                                                if name not in unlisted))

    def test_each_package_installs_the_signed_program(self):
        """Signing a package does not give its unsigned bytes back; a package
        built elsewhere around the signed program, with the signature added,
        is the signed package."""
        epoch = checkout.commit_time(shared_release.checkout_of(SHARED_RELEASE))
        for arch, program in (("x64", PROGRAM), ("arm64", ARM64_PROGRAM), ("x86", X86_PROGRAM)):
            with self.subTest(arch):
                built = checkout.build_windows_installer(
                    SOURCE, os.path.join(self.dist, program), checkout.project_version(),
                    os.path.join(temp, f"shared-{arch}.msi"), epoch, arch)
                attached = os.path.join(temp, f"shared-{arch}-attached.msi")
                tool(OSSLSIGNCODE, "attach-signature",
                     "-sigin", os.path.join(self.dist, installer_file(arch) + ".sig"),
                     "-CAfile", self.ca, "-TSA-CAfile", self.ca, "-in", built, "-out", attached)
                self.assertEqual(sha256(attached), sha256(os.path.join(self.dist,
                                                                       installer_file(arch))))

    def test_verify_release_stops_at_a_listed_signature_that_is_missing(self):
        incomplete = shutil.copytree(self.dist, os.path.join(temp, "incomplete"))
        os.remove(os.path.join(incomplete, installer_file() + ".sig"))
        result = run_verify(SOURCE, incomplete)
        self.assertEqual((result.returncode, result.stdout), (2, ""))
        self.assertEqual(result.stderr.splitlines(), [
            f"verify-release: {installer_file()}.sig is listed in SHA256SUMS but missing from "
            + incomplete])


class FailedReleaseTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.checkout = copy_checkout(os.path.join(temp, "failures", "checkout"))
        # A cmake that logs each command line: which failures came before
        # the build.
        cls.shims = os.path.join(temp, "failures", "shims")
        cls.cmake_log = os.path.join(temp, "failures", "cmake-command-lines")
        os.mkdir(cls.shims)
        with open(os.path.join(cls.shims, "cmake"), "w") as file:
            file.write(SHIM.format(log=cls.cmake_log, tool="/usr/bin/cmake"))
        os.chmod(os.path.join(cls.shims, "cmake"), 0o755)
        # Bound but not listening: a connection to it is refused at once.
        cls.closed = socket.socket()
        cls.addClassCleanup(cls.closed.close)
        cls.closed.bind(("127.0.0.1", 0))

    def test_each_failure_says_why_in_one_line_and_leaves_dist_as_it_was(self):
        refused = "http://127.0.0.1:%d/" % self.closed.getsockname()[1]
        today = time.strftime("%Y-%m-%d", time.gmtime())
        in_30_days = time.strftime("%Y-%m-%d", time.gmtime(time.time() + 30 * 86400))
        signer, password = authority.signer_p12, authority.password_file
        cases = [
            ("wrong password", signing_with(signer, authority.wrong_password_file),
             r"wrong password for \S+signer\.p12"),
            ("missing PKCS#12 file", signing_with(authority.path("absent.p12"), password),
             r"the PKCS#12 file \S+absent\.p12 is missing"),
            ("missing password file", signing_with(signer, authority.path("absent")),
             r"the password file \S+absent is missing"),
            ("damaged PKCS#12 file", signing_with(authority.damaged_p12, password),
             r"\S+damaged\.p12 is damaged"),
            ("not a code-signing certificate", signing_with(authority.server_p12, password),
             r"certificate in \S+server\.p12 is not for code signing \(no codeSigning extended "
             rf"key usage; valid from {today} \S+ UTC to \S+ \S+ UTC\)$"),
            ("an expired certificate", signing_with(authority.expired_p12, password),
             r"the certificate in \S+expired\.p12 has expired: it was valid from 2019-01-01 "
             r"00:00:\d\d UTC to 2020-01-02 00:00:\d\d UTC$"),
            ("a certificate not valid yet", signing_with(authority.future_p12, password),
             rf"the certificate in \S+future\.p12 is not valid yet: it is valid from "
             rf"{in_30_days} \S+ UTC to \S+ \S+ UTC$"),
            ("an address on plain HTTP", {"RELEASE_BASE_URL": "http://downloads.example.com/"},
             r"RELEASE_BASE_URL must be an https:// address, not http://downloads\.example\.com/ "
             r"\(http:// is for tests: --allow-http-base-url\)$"),
            ("unreachable time-stamping authority", signing_with(signer, password, refused),
             "no timestamp from " + re.escape(refused) + ": the time-stamping authority is"),
        ]
        dist = os.path.join(self.checkout, "dist")
        earlier = earlier_release({PROGRAM: b"an earlier release\n"})
        # Only the time-stamping authority is first asked once the program
        # is built, to sign it; each other failure comes before the build.
        built = "unreachable time-stamping authority"
        for name, signing, message in cases:
            for before in (None, earlier):
                with self.subTest(name, earlier_dist=before is not None):
                    lay_dist(dist, before)
                    if os.path.exists(self.cmake_log):
                        os.remove(self.cmake_log)
                    result = run_release(self.checkout, signing,
                                         path=self.shims + ":" + SYSTEM_PATH)
                    self.assertEqual(os.path.exists(self.cmake_log), name == built, result.stderr)
                    self.assertNotEqual(result.returncode, 0)
                    self.assertEqual(len(result.stderr.splitlines()), 1, result.stderr)
                    self.assertRegex(result.stderr, "^release: .*" + message)
                    for secret in (PASSWORD, WRONG_PASSWORD):
                        self.assertNotIn(secret, result.stdout + result.stderr)
                    self.assertEqual(snapshot(dist), before)
                    self.assertEqual(staging_left(self.checkout), [])


# What a release's BUILDINFO says, in short: the bill of materials takes each
# toolchain package's version from it.
SBOM_BUILDINFO = """\
Format: 1.0
Source: FennelQuarryDsnSetup
Version: 1.2.3
Commit: 0123456789abcdef0123456789abcdef01234567
Source-Date-Epoch: 1700000000
Build-Origin: Debian
Build-Release: 12.11 (bookworm)
Build-Architecture: amd64
Linux-Build-Release: 11.11 (bullseye)
Windows-ARM64-Toolchain-Sources: mingw-w64 (= 10.0.0-3), llvm-toolchain-14 (= 1:14.0.6-12)
Installed-Build-Depends:
 clang-14 (= 1:14.0.6-12),
 g++-10-aarch64-linux-gnu:bullseye (= 10.2.1-6cross1),
 g++-10:bullseye (= 10.2.1-6),
 g++-mingw-w64-x86-64-win32 (= 12.2.0-14+25.2),
 libc6-dev-arm64-cross:bullseye (= 2.31-9cross4),
 libc6-dev:bullseye (= 2.31-13+deb11u11),
 mingw-w64-x86-64-dev (= 10.0.0-3)
"""


class BillOfMaterialsTest(unittest.TestCase):
    """scripts/lib/spdx.py on a small stage (programs of a few bytes, Debian
    packages made here) and the BUILDINFO above: the values it writes, which
    the repositories group checks again on the shared release."""

    @classmethod
    def setUpClass(cls):
        cls.folder = tempfile.mkdtemp(dir=temp, prefix="sbom-")
        cls.stage = os.path.join(cls.folder, "stage")
        os.mkdir(cls.stage)
        for name in (PROGRAM, ARM64_PROGRAM, "FennelQuarryDsnSetup-1.2.3-x64.msi",
                     "FennelQuarryDsnSetup-1.2.3-arm64.msi"):
            with open(os.path.join(cls.stage, name), "wb") as file:
                file.write(name.encode())
        for architecture in ("amd64", "arm64"):
            tree = os.path.join(cls.folder, architecture)
            os.makedirs(os.path.join(tree, "DEBIAN"))
            os.makedirs(os.path.join(tree, "usr", "bin"))
            with open(os.path.join(tree, "DEBIAN", "control"), "w") as file:
                file.write(f"Package: {checkout.PACKAGE_NAME}\nVersion: 1.2.3\n"
                           f"Architecture: {architecture}\nMaintainer: A <a@example.invalid>\n"
                           "Description: test\n")
            with open(os.path.join(tree, "usr", "bin", checkout.PACKAGE_NAME), "w") as file:
                file.write(f"the {architecture} program\n")
            tool("dpkg-deb", "--root-owner-group", "--build", tree, os.path.join(
                cls.stage, f"{checkout.PACKAGE_NAME}_1.2.3_{architecture}.deb"))
        cls.document = cls.make(SBOM_BUILDINFO)

    @classmethod
    def make(cls, buildinfo):
        with open(os.path.join(cls.folder, BUILDINFO), "w") as file:
            file.write(buildinfo)
        output = os.path.join(cls.folder, "sbom.json")
        if os.path.exists(output):
            os.remove(output)
        made = subprocess.run(
            [PYTHON, os.path.join(SOURCE, "scripts", "lib", "spdx.py"), cls.stage,
             os.path.join(cls.folder, BUILDINFO), os.path.join(SOURCE, "packaging", "copyright"),
             output], stdin=subprocess.DEVNULL, capture_output=True, text=True,
            timeout=TOOL_TIMEOUT)
        if made.returncode != 0:
            return made
        with open(output) as file:
            return json.load(file)

    def related(self, program, kind):
        """The names and versions of what the program (by file name) has
        kind of relation with, either way round."""
        packages = {entry["SPDXID"]: entry for entry in self.document["packages"]}
        (ident,) = [i for i, entry in packages.items()
                    if entry.get("primaryPackagePurpose") == "APPLICATION"
                    and (entry.get("packageFileName") == program or entry.get("comment") == program)]
        ids = [r["relatedSpdxElement"] for r in self.document["relationships"]
               if r["spdxElementId"] == ident and r["relationshipType"] == kind]
        ids += [r["spdxElementId"] for r in self.document["relationships"]
                if r["relatedSpdxElement"] == ident and r["relationshipType"] == kind]
        return sorted((packages[i]["name"], packages[i].get("versionInfo")) for i in ids)

    def test_each_program_is_linked_to_its_toolchain_packages_at_their_buildinfo_versions(self):
        cases = [
            (PROGRAM, "BUILD_TOOL_OF", [("g++-mingw-w64-x86-64-win32", "12.2.0-14+25.2")]),
            (PROGRAM, "STATIC_LINK", [
                ("GCC runtime (libgcc, libstdc++) for mingw-w64", "12.2.0-14+25.2"),
                ("mingw-w64-x86-64-dev", "10.0.0-3")]),
            (ARM64_PROGRAM, "BUILD_TOOL_OF", [("clang-14", "1:14.0.6-12")]),
            (ARM64_PROGRAM, "STATIC_LINK", [
                ("LLVM runtimes for ARM64 (compiler-rt builtins, libunwind, libc++abi, libc++)",
                 "1:14.0.6-12"),
                ("mingw-w64 C runtime for ARM64", "10.0.0-3")]),
            ("amd64", "BUILD_TOOL_OF", [("g++-10:bullseye", "10.2.1-6")]),
            ("amd64", "DYNAMIC_LINK", [("libc6-dev:bullseye", "2.31-13+deb11u11")]),
            ("arm64", "BUILD_TOOL_OF", [("g++-10-aarch64-linux-gnu:bullseye", "10.2.1-6cross1")]),
            ("arm64", "DYNAMIC_LINK", [("libc6-dev-arm64-cross:bullseye", "2.31-9cross4")]),
            ("arm64", "STATIC_LINK", [("GCC runtime (libstdc++, libgcc) for arm64",
                                       "10.2.1-6cross1")]),
        ]
        for program, kind, expected in cases:
            with self.subTest(program, kind=kind):
                self.assertEqual(self.related(program, kind), expected)
        # Every package said to come from BUILDINFO has its version there.
        for entry in self.document["packages"]:
            if "BUILDINFO" in entry.get("comment", ""):
                self.assertRegex(entry.get("versionInfo", ""), r"^[0-9]", entry["name"])

    def test_our_sources_and_programs_carry_the_licence_of_packaging_copyright(self):
        ours = [entry for entry in self.document["packages"]
                if entry.get("supplier") == "Organization: FennelQuarry"]
        self.assertEqual(len(ours), 5)  # the sources, two Windows programs, two Linux ones
        for entry in ours:
            self.assertEqual((entry["licenseDeclared"], entry["licenseConcluded"],
                              entry["copyrightText"]),
                             ("LicenseRef-proprietary", "LicenseRef-proprietary",
                              "Copyright 2026 FennelQuarry"), entry["SPDXID"])
        (extracted,) = self.document["hasExtractedLicensingInfos"]
        self.assertEqual((extracted["licenseId"], extracted["name"]),
                         ("LicenseRef-proprietary", "proprietary"))
        self.assertTrue(extracted["extractedText"].startswith("All rights reserved. This package"))
        self.assertNotIn("NOASSERTION", [entry.get("licenseDeclared") for entry in ours])

    def test_the_namespace_names_the_commit_and_changes_with_it(self):
        namespace = self.document["documentNamespace"]
        self.assertRegex(namespace, r"^https://spdx\.org/spdxdocs/fennelquarry-dsn-setup-1\.2\.3-"
                         r"0123456789abcdef0123456789abcdef01234567-[0-9a-f-]{36}$")
        other = self.make(SBOM_BUILDINFO.replace("Commit: 0123", "Commit: 9123"))
        self.assertNotEqual(other["documentNamespace"], namespace)
        modified = self.make(SBOM_BUILDINFO.replace(
            "01234567\n", "01234567 with changes not committed\n", 1))
        self.assertIn("01234567-modified-", modified["documentNamespace"])

    def test_a_buildinfo_without_the_arm64_toolchain_sources_fails_it(self):
        sources = "Windows-ARM64-Toolchain-Sources: mingw-w64 (= 10.0.0-3), llvm-toolchain-14 (= 1:14.0.6-12)\n"
        cases = [("no field", ""),
                 ("no LLVM source", "Windows-ARM64-Toolchain-Sources: mingw-w64 (= 10.0.0-3)\n"),
                 ("not a list of sources", "Windows-ARM64-Toolchain-Sources: mingw-w64 10.0.0\n")]
        for name, field in cases:
            with self.subTest(name):
                made = self.make(SBOM_BUILDINFO.replace(sources, field))
                self.assertIsInstance(made, subprocess.CompletedProcess)
                self.assertNotEqual(made.returncode, 0)
                self.assertRegex(made.stderr, r"^spdx: BUILDINFO")


# scripts/lib/publish.sh as scripts/release uses it: the same traps (its
# release_cleanup calls publish_recover with further signals ignored).
PUBLISH = """
fail() { echo "release: $*" >&2; exit 1; }
dist=$1 stage=$2
. scripts/lib/publish.sh
trap 'trap "" HUP INT TERM; publish_recover || true' EXIT
trap 'exit 1' HUP INT TERM
check_dist
publish
echo published
"""


class PublishTest(unittest.TestCase):
    """The swap of a new release for the earlier one, stopped at each of its
    steps by SIGINT (to the process group, as Ctrl-C sends it) or SIGTERM (to
    the release alone): dist/ then holds the earlier release or the new one,
    whole, and nothing of the swap is left beside it."""

    new = earlier_release({PROGRAM: b"the new release\n", "apt/dists/stable/InRelease": b"new\n"})
    earlier = earlier_release({PROGRAM: b"an earlier release\n", REPOSITORY_INDEX: b"index\n"})

    def prepare(self, earlier, stage_top=None):
        top = tempfile.mkdtemp(dir=temp, prefix="publish-")
        dist = os.path.join(top, "dist")
        lay_dist(dist, earlier)
        stage = os.path.join(tempfile.mkdtemp(dir=stage_top or top, prefix="work-"), "dist")
        lay_dist(stage, self.new)
        return top, dist, stage

    def start(self, dist, stage, pause=None):
        env = {"PATH": SYSTEM_PATH, "LC_ALL": "C.UTF-8"}
        if pause:
            env["RELEASE_TEST_PAUSE_AT"] = pause
        return subprocess.Popen(["bash", "-euo", "pipefail", "-c", PUBLISH, "bash", dist, stage],
                                cwd=SOURCE, env=env, stdin=subprocess.PIPE,
                                stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True,
                                start_new_session=True)

    def left_beside(self, dist):
        return [name for name in os.listdir(os.path.dirname(dist)) if name.startswith(".dist.")]

    def test_a_signal_at_each_step_of_the_swap_leaves_the_earlier_or_the_new_release(self):
        cases = [(step, before, sent, self.new if step == "swapped" else before)
                 for before in (self.earlier, None)
                 for step in ("staged", "aside", "swapped") if before or step != "aside"
                 for sent in (signal.SIGINT, signal.SIGTERM)]
        for step, before, sent, expected in cases:
            with self.subTest(step, earlier=before is not None, signal=sent.name):
                top, dist, stage = self.prepare(before)
                inode = os.stat(dist).st_ino if before else None
                process = self.start(dist, stage, pause=step)
                self.addCleanup(process.kill)
                self.assertEqual(process.stderr.readline(), f"release: paused at {step}\n")
                (held,) = self.left_beside(dist)
                if step == "aside":
                    # Renamed, not copied: the earlier release's own folder.
                    self.assertFalse(os.path.exists(dist))
                    self.assertEqual(os.stat(os.path.join(top, held, "previous")).st_ino, inode)
                if step == "staged":
                    self.assertEqual(snapshot(os.path.join(top, held, "new")), self.new)
                if sent == signal.SIGINT:
                    os.killpg(process.pid, sent)
                else:
                    process.send_signal(sent)
                out, err = process.communicate(timeout=TOOL_TIMEOUT)
                self.assertEqual((process.returncode, out, err), (1, "", ""))
                self.assertEqual(snapshot(dist), expected)
                self.assertEqual(self.left_beside(dist), [])

    def test_without_a_signal_the_new_release_takes_the_place_of_the_earlier_one(self):
        # The stage on another filesystem (/dev/shm, a tmpfs) too: it is
        # copied beside dist first, while dist is untouched.
        for stage_top in (None, "/dev/shm"):
            for before in (self.earlier, None):
                with self.subTest(stage_top, earlier=before is not None):
                    top, dist, stage = self.prepare(before, stage_top)
                    process = self.start(dist, stage)
                    out, err = process.communicate(timeout=TOOL_TIMEOUT)
                    self.assertEqual((process.returncode, out, err), (0, "published\n", ""))
                    self.assertEqual(snapshot(dist), self.new)
                    self.assertEqual(self.left_beside(dist), [])
                    self.assertFalse(os.path.exists(stage))
                    if stage_top:
                        shutil.rmtree(os.path.dirname(stage))

    def test_the_earlier_releases_apt_indexes_by_hash_are_kept_one_release_back(self):
        """A client that read the earlier InRelease just before the swap
        asks for that release's indexes by their sums: they are still there,
        unlisted, in the new release; not in the one after it."""
        folder = "apt/dists/stable/main/binary-amd64/by-hash/SHA256/"

        def release_with_index(text):
            index = text.encode()
            return earlier_release({PROGRAM: text.encode() + b" program\n", REPOSITORY_INDEX: index,
                                    folder + hashlib.sha256(index).hexdigest(): index})

        generations = [release_with_index(f"index {n}\n") for n in range(3)]
        top, dist, stage = self.prepare(generations[0])
        for number, release in enumerate(generations[1:], 1):
            with self.subTest(number):
                lay_dist(stage, release)
                process = self.start(dist, stage)
                out, err = process.communicate(timeout=TOOL_TIMEOUT)
                self.assertEqual((process.returncode, out, err), (0, "published\n", ""))
                kept = {name: content for name, content in generations[number - 1].items()
                        if name.startswith(folder)}
                self.assertEqual(snapshot(dist), {**release, **kept})
        # One whose name is not its sum is no release's.
        wrong = os.path.join(dist, folder, "0" * 64)
        with open(wrong, "wb") as file:
            file.write(b"index 2\n")
        lay_dist(stage, generations[0])
        process = self.start(dist, stage)
        out, err = process.communicate(timeout=TOOL_TIMEOUT)
        self.assertEqual(process.returncode, 1)
        self.assertRegex(err, f"^release: {re.escape(dist)} holds {folder}0{{64}}, which no "
                         "release wrote")

    def test_what_a_killed_swap_left_beside_dist_stops_the_next_release(self):
        cases = [("no dist, the earlier release aside", None, "the earlier release is in"),
                 ("dist whole", self.earlier, "is whole: remove")]
        for name, before, message in cases:
            with self.subTest(name):
                top, dist, stage = self.prepare(before)
                held = os.path.join(top, ".dist.release-abcdef")
                os.mkdir(held)
                lay_dist(os.path.join(held, "previous"), self.earlier)
                process = self.start(dist, stage)
                out, err = process.communicate(timeout=TOOL_TIMEOUT)
                self.assertEqual((process.returncode, out), (1, ""))
                self.assertRegex(err, f"^release: a release was interrupted while it replaced "
                                 f"{re.escape(dist)}.*{message}.*nothing was changed\n$")
                self.assertEqual(snapshot(dist), before)
                self.assertEqual(snapshot(os.path.join(held, "previous")), self.earlier)


class DistTest(unittest.TestCase):
    """--dist names a folder that the release replaces whole: one that holds
    anything but an earlier release is refused before anything is built."""

    @classmethod
    def setUpClass(cls):
        cls.checkout = copy_checkout(os.path.join(temp, "dist", "checkout"))

    def release_into(self, dist, **settings):
        return subprocess.run(
            [os.path.join(self.checkout, "scripts", "release"), "--dist", dist],
            cwd=temp, env={"PATH": SYSTEM_PATH, "HOME": temp, "LC_ALL": "C.UTF-8", **settings},
            stdin=subprocess.DEVNULL, capture_output=True, text=True, timeout=TOOL_TIMEOUT)

    def assert_accepted(self, dist, release):
        """The release goes on past the check to its first step after it,
        which stops at once here: a time-stamping address with no signing
        material."""
        # The release makes its build folder after the check.
        self.addCleanup(shutil.rmtree, os.path.join(self.checkout, "build"), ignore_errors=True)
        result = self.release_into(dist, SIGN_TIMESTAMP_URL="http://127.0.0.1:1/")
        self.assertEqual(result.stderr, "release: SIGN_TIMESTAMP_URL is set, but SIGN_PKCS12 and "
                         "SIGN_PASSWORD_FILE are not\n")
        self.assertEqual(snapshot(dist), release)

    def test_a_folder_with_anything_but_an_earlier_release_is_refused_and_left_alone(self):
        release = earlier_release({PROGRAM: b"an earlier release\n",
                                   debian_package(): b"its package\n",
                                   REPOSITORY_INDEX: b"its repository's index\n"})
        changed = {**release, PROGRAM: b"edited by hand\n"}
        asc = {"SHA256SUMS.asc": b"not a signature\n"}
        cases = [
            ("a user's file", {"thesis.txt": b"three years of work\n"}, "thesis.txt"),
            ("a release and a user's file", {**release, "notes.txt": b"mine\n"}, "notes.txt"),
            ("a release and a folder", release, "a folder"),
            ("a hidden file", {**release, ".keep": b""}, r"\.keep"),
            ("a file changed since its release", changed, PROGRAM + ", changed since"),
            ("a signature's name on other bytes", {**release, **asc}, r"SHA256SUMS\.asc"),
            ("sums that a release did not write", {SUMS: b"hello\n"}, "a SHA256SUMS that"),
            ("a BUILDINFO that a release did not write", {**release, BUILDINFO: b"mine\n"},
             BUILDINFO),
            ("a user's file in a repository's folder",
             {**release, "apt/dists/notes.txt": b"mine\n"}, "apt/dists/notes.txt"),
            ("a user's folder beside the repository", {**release, "apt/mine/a.txt": b"mine\n"},
             r"apt/mine(,|\b)"),
            ("a repository's file changed", {**release, REPOSITORY_INDEX: b"edited\n"},
             REPOSITORY_INDEX + ", changed since"),
            ("sums that name a file above the folder",
             {SUMS: hashlib.sha256(b"x").hexdigest().encode() + b"  apt/../../x\n"},
             "a SHA256SUMS that"),
        ]
        for name, files, named in cases:
            with self.subTest(name):
                dist = os.path.join(temp, "dist", "given")
                lay_dist(dist, files)
                folder = os.path.join(dist, "a folder")
                if named == "a folder":
                    os.mkdir(folder)
                result = self.release_into(dist)
                self.assertEqual(result.returncode, 1)
                self.assertEqual(result.stdout, "")
                self.assertRegex(result.stderr, f"^release: {re.escape(dist)} holds .*{named}.*"
                                 "nothing was changed")
                self.assertEqual(len(result.stderr.splitlines()), 1, result.stderr)
                if named == "a folder":
                    os.rmdir(folder)
                self.assertEqual(snapshot(dist), files)
                # Refused before the build: it made no build tree.
                self.assertFalse(os.path.exists(os.path.join(self.checkout, "build")))

    def test_an_earlier_release_is_accepted_before_the_build(self):
        """An earlier release, signed, with its repositories, passes the
        check."""
        release = earlier_release({PROGRAM: b"an earlier release\n", SIGNATURE: b"its signature\n",
                                   REPOSITORY_INDEX: b"its repository's index\n"})
        release.update({"SHA256SUMS.asc": b"-----BEGIN PGP SIGNATURE-----\n",
                        "RELEASE-KEY.asc": b"-----BEGIN PGP PUBLIC KEY BLOCK-----\n"})
        dist = os.path.join(temp, "dist", "earlier")
        lay_dist(dist, release)
        self.assert_accepted(dist, release)

    def test_an_earlier_release_that_lists_many_files_is_accepted(self):
        """Its first listed file is found at once, however long the list: the
        sums' 120 kB outlast any pipe's buffer, once wrongly read as a file
        that no release wrote."""
        release = earlier_release({PROGRAM: b"an earlier release\n"})
        gone = "".join(f"{hashlib.sha256(str(n).encode()).hexdigest()}  part-{n:024d}.bin\n"
                       for n in range(1200))
        release[SUMS] += gone.encode()
        dist = os.path.join(temp, "dist", "many")
        lay_dist(dist, release)
        self.assert_accepted(dist, release)

    def test_the_checkout_a_home_folder_or_a_file_as_dist_is_refused(self):
        def state(path):
            return read(path) if os.path.isfile(path) else sorted(os.listdir(path))

        for dist, named in ((self.checkout, "holds"), (temp, "holds"),
                            (os.path.join(self.checkout, "README.md"), "is not a folder")):
            with self.subTest(dist):
                before = state(dist)
                result = self.release_into(dist)
                self.assertEqual(result.returncode, 1)
                self.assertRegex(result.stderr, f"^release: {re.escape(dist)} {named}")
                self.assertEqual(state(dist), before)
                self.assertFalse(os.path.exists(os.path.join(self.checkout, "build")))

    def test_a_dist_in_a_folder_that_does_not_exist_is_refused_before_the_build(self):
        dist = os.path.join(temp, "dist", "absent", "dist")
        result = self.release_into(dist)
        self.assertEqual((result.returncode, result.stderr), (1, (
            f"release: there is no folder {os.path.dirname(dist)} to make {dist} in; "
            "nothing was changed\n")))
        self.assertFalse(os.path.lexists(os.path.dirname(dist)))
        self.assertFalse(os.path.exists(os.path.join(self.checkout, "build")))


class PasswordTest(unittest.TestCase):
    """The early check and the signing read the password file the same way:
    each file either signs or is refused before the build, never passed by
    the check and then refused by osslsigncode."""

    def sign_with(self, password_file):
        work = tempfile.mkdtemp(dir=temp, prefix="password-")
        script = """
            fail() { echo "release: $*" >&2; exit 1; }
            DESCRIPTION="FennelQuarry DSN Setup"
            work=$1
            . scripts/lib/authenticode.sh
            check_signing_material
            echo checked
            sign_file "$2" "$work/signed.exe" "the program"
        """
        result = subprocess.run(
            ["bash", "-c", script, "bash", work, os.path.join(WINE_FIXTURES, "boxreader.exe")],
            cwd=SOURCE, env={"PATH": SYSTEM_PATH, "SIGN_PKCS12": authority.signer_p12,
                             "SIGN_PASSWORD_FILE": password_file},
            stdin=subprocess.DEVNULL, capture_output=True, text=True, timeout=TOOL_TIMEOUT)
        return result, os.path.join(work, "signed.exe")

    def test_each_password_file_signs_or_is_refused_before_signing(self):
        cases = [
            ("LF", PASSWORD + "\n", None),
            ("CRLF", PASSWORD + "\r\n", None),
            ("no final newline", PASSWORD, None),
            ("a second line", PASSWORD + "\nsecond\n", "holds more than one line"),
            ("an empty second line", PASSWORD + "\n\n", "holds more than one line"),
            ("an empty file", "", "holds no password"),
            ("a carriage return inside", PASSWORD + "\r\r\n", "holds a carriage return"),
            ("a wrong password", WRONG_PASSWORD + "\n", "wrong password for"),
        ]
        for name, content, refusal in cases:
            with self.subTest(name):
                password_file = authority.write("case-password", content)
                result, signed = self.sign_with(password_file)
                # The tools had it from a pipe: no file of the release's
                # holds it, should the release be killed while signing.
                for name, content in snapshot(os.path.dirname(signed)).items():
                    self.assertNotIn(PASSWORD.encode(), content, name)
                if refusal is None:
                    self.assertEqual(result.returncode, 0, result.stderr)
                    self.assertIn("Signature verification: ok", verify(signed).stdout)
                else:
                    self.assertEqual((result.returncode, result.stdout), (1, ""))
                    self.assertRegex(result.stderr, "^release: .*" + refusal)
                    self.assertEqual(len(result.stderr.splitlines()), 1, result.stderr)
                self.assertNotIn(PASSWORD, result.stdout + result.stderr)


class ListedNamesTest(unittest.TestCase):
    def test_sums_that_name_anything_outside_the_folder_are_refused_before_building(self):
        folder = tempfile.mkdtemp(dir=temp, prefix="verify-names-")
        for name in ("../outside", "apt/../../outside", "/etc/hostname", "apt//Packages", "./x"):
            with self.subTest(name):
                release = os.path.join(folder, "release")
                shutil.rmtree(release, ignore_errors=True)
                os.mkdir(release)
                with open(os.path.join(release, SUMS), "w") as file:
                    file.write("0" * 64 + "  " + name + "\n")
                result = subprocess.run(
                    [os.path.join(SOURCE, "scripts", "verify-release"), release], cwd=folder,
                    env={"PATH": SYSTEM_PATH, "HOME": folder, "LC_ALL": "C.UTF-8"},
                    stdin=subprocess.DEVNULL, capture_output=True, text=True, timeout=60)
                self.assertEqual((result.returncode, result.stdout, result.stderr), (
                    2, "", f"verify-release: SHA256SUMS names {name}, which is not a file of the "
                    "release folder\n"))


class BuildinfoTest(unittest.TestCase):
    """BUILDINFO is written whole or the release fails: each step that cannot
    say what it should is a failure, never a line left out. The userland's
    part runs on this system here."""

    def write_buildinfo(self, cwd=SOURCE, path=SYSTEM_PATH, extra_tool=""):
        work = tempfile.mkdtemp(dir=temp, prefix="buildinfo-")
        os.makedirs(os.path.join(work, "bullseye", "etc"))
        os.mkdir(os.path.join(work, "stage"))
        with open(os.path.join(work, "bullseye", "etc", "debian_version"), "w") as file:
            file.write("11.11\n")
        script = """
            fail() { echo "release: $*" >&2; exit 1; }
            work=$1 stage=$1/stage SOURCE_DATE_EPOCH=1700000000
            . "$2/scripts/lib/linux-packages.sh"
            . "$2/scripts/lib/buildinfo.sh"
            in_userland() { "$@"; }
            project_version() { echo 1.2.3; }
            [ -z "$3" ] || BUILDINFO_LINUX_TOOLS+=("$3")
            write_buildinfo
        """
        result = subprocess.run(["bash", "-c", script, "bash", work, SOURCE, extra_tool],
                                cwd=cwd, env={"PATH": path, "LC_ALL": "C.UTF-8"},
                                stdin=subprocess.DEVNULL, capture_output=True, text=True,
                                timeout=TOOL_TIMEOUT)
        return result, os.path.join(work, "stage", BUILDINFO)

    def test_it_names_the_commit_the_system_and_each_tool_with_its_package_or_path(self):
        # osslsigncode through a stand-in that no package holds, first on
        # PATH: named with its path; the other tools with their packages.
        shims = tempfile.mkdtemp(dir=temp, prefix="shims-")
        shim = os.path.join(shims, "osslsigncode")
        with open(shim, "w") as file:
            file.write(SHIM.format(log=os.path.join(shims, "log"), tool=OSSLSIGNCODE))
        os.chmod(shim, 0o755)
        result, buildinfo = self.write_buildinfo(path=shims + ":" + SYSTEM_PATH)
        self.assertEqual(result.returncode, 0, result.stderr)
        text = read(buildinfo).decode()
        self.assertIn(f"\n osslsigncode (= not from a package: {shim})", text)
        commit = tool(checkout.GIT, "-C", SOURCE, "rev-parse", "HEAD").stdout.strip()
        self.assertRegex(text, f"\nCommit: {commit}( with changes not committed)?\n")
        self.assertIn("\nLinux-Build-Release: 11.11 (bullseye)\n", text)
        for package in ("cmake", "wixl", "libc6-dev:bullseye", "cmake:bullseye"):
            self.assertRegex(text, f"\n {re.escape(package)} \\(= \\S+\\),?\n")

    def test_every_package_of_the_userland_is_listed_with_its_version(self):
        result, buildinfo = self.write_buildinfo()
        self.assertEqual(result.returncode, 0, result.stderr)
        installed = tool(DPKG_QUERY, "-W", "-f", "${db:Status-Abbrev} ${Package} ${Version}\n")
        expected = {f"{package}:bullseye": version for status, package, version in
                    (line.split() for line in installed.stdout.splitlines()) if status == "ii"}
        listed = dict(re.findall(r"^ (\S+:bullseye) \(= (\S+)\),?$", read(buildinfo).decode(), re.M))
        self.assertEqual(listed, expected)

    def test_each_step_that_fails_fails_it_and_writes_nothing(self):
        shims = os.path.join(temp, "buildinfo-shims")
        os.makedirs(shims, exist_ok=True)
        with open(os.path.join(shims, "dpkg-query"), "w") as file:
            file.write('#!/bin/sh\n[ "$1" != -W ] || exit 2\nexec /usr/bin/dpkg-query "$@"\n')
        os.chmod(os.path.join(shims, "dpkg-query"), 0o755)
        not_a_checkout = tempfile.mkdtemp(dir=temp)
        cases = [
            ("versions not listed", {"path": shims + ":" + SYSTEM_PATH}, "dpkg-query cannot list"),
            ("a userland tool missing", {"extra_tool": "no-such-tool"},
             "cannot list the tools of the bullseye userland"),
            ("no commit", {"cwd": not_a_checkout}, "git cannot name the checkout's commit"),
        ]
        for name, options, message in cases:
            with self.subTest(name):
                result, buildinfo = self.write_buildinfo(**options)
                self.assertEqual(result.returncode, 1)
                self.assertRegex(result.stderr.splitlines()[-1],
                                 "^release: BUILDINFO: " + re.escape(message))
                self.assertFalse(os.path.exists(buildinfo))


if __name__ == "__main__":
    unittest.main()
