"""scripts/release, run in copies of the checkout with throwaway signing
material: the program and the Windows Installer package it writes, its sums
and build information, the signatures and how they relate to the unsigned
files, the Debian package installed and used, how a release fails, and
scripts/verify-release on releases made in another copy."""

import configparser
import ctypes
import gzip
import hashlib
import io
import os
import pwd
import re
import shutil
import socket
import subprocess
import sys
import tarfile
import tempfile
import time
import unittest

import pefile

import checkout
from authority import PASSWORD, SIGNER_DAYS, WRONG_PASSWORD, Authority, TimestampServer

TESTS = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..")
sys.path[:0] = [os.path.join(TESTS, "unixodbc"), os.path.join(TESTS, "desktop")]
import odbc_config  # noqa: E402  (the unixODBC group's configuration writer)
import xserver  # noqa: E402

SOURCE = os.environ.get("FQ_SOURCE_DIR", "")
WINE_FIXTURES = os.environ.get("WINE_FIXTURES", "")
ARTIFACTS = os.environ.get("FQ_RELEASE_ARTIFACTS", "")

PROGRAM = "FennelQuarryDsnSetup.exe"
SIGNATURE = PROGRAM + ".sig"
SUMS = "SHA256SUMS"
BUILDINFO = "BUILDINFO"
DESCRIPTION = "FennelQuarry DSN Setup"
PACKAGE_NAME = "fennelquarry-dsn-setup"
DESKTOP_ENTRY = f"/usr/share/applications/{PACKAGE_NAME}.desktop"

GIT = "/usr/bin/git"
OSSLSIGNCODE = "/usr/bin/osslsigncode"
OPENSSL = "/usr/bin/openssl"
SHA256SUM = "/usr/bin/sha256sum"
FAKETIME = "/usr/bin/faketime"
PYTHON = "/usr/bin/python3"
DPKG_DEB = "/usr/bin/dpkg-deb"
DPKG_QUERY = "/usr/bin/dpkg-query"
LINTIAN = "/usr/bin/lintian"
DESKTOP_FILE_VALIDATE = "/usr/bin/desktop-file-validate"
GIO = "/usr/bin/gio"
XDOTOOL = "/usr/bin/xdotool"
SYSTEM_PATH = "/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin"

RELEASE_TIMEOUT = 600
TOOL_TIMEOUT = 120
WINE_TIMEOUT = 600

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
    needed = [GIT, OSSLSIGNCODE, OPENSSL, SHA256SUM, FAKETIME, PYTHON, DPKG_DEB, LINTIAN,
              DESKTOP_FILE_VALIDATE, GIO, XDOTOOL]
    missing = [path for path in needed if not os.path.isfile(path)]
    if missing or not SOURCE or not WINE_FIXTURES or not ARTIFACTS:
        raise AssertionError(f"missing for the release tests: {missing or 'the environment'}")
    temp = tempfile.mkdtemp(prefix="fq-release-")
    unittest.addModuleCleanup(shutil.rmtree, temp, ignore_errors=True)
    # Another user builds one of the releases in here.
    os.chmod(temp, 0o755)
    folder = os.path.join(temp, "authority")
    os.mkdir(folder, 0o700)
    authority = Authority(folder)
    timestamps = TimestampServer(authority)
    unittest.addModuleCleanup(timestamps.stop)


def copy_checkout(folder):
    return checkout.copy_checkout(SOURCE, folder)


def project_version():
    return checkout.project_version(SOURCE)


def package_file():
    return f"{PACKAGE_NAME}_{project_version()}_amd64.deb"


def installer_file():
    return f"FennelQuarryDsnSetup-{project_version()}-x64.msi"


def run_release(checkout, signing=None, path=SYSTEM_PATH, wrapper=(), **options):
    """options: umask, user and group for the process; zone and locale."""
    env = {
        "PATH": path,
        "HOME": options.pop("home", temp),
        "TZ": options.pop("zone", "UTC"),
        "LC_ALL": options.pop("locale", "C.UTF-8"),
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
    """Every file in folder with its bytes, or None when there is no folder."""
    if not os.path.exists(folder):
        return None
    return {name: read(os.path.join(folder, name)) for name in listing(folder)}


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


def chown_tree(folder, user):
    entry = pwd.getpwnam(user)
    for root, folders, files in os.walk(folder):
        for name in [root] + [os.path.join(root, n) for n in folders + files]:
            os.lchown(name, entry.pw_uid, entry.pw_gid)


def in_system(overlay, command, env, log=None):
    """Runs command in a mount namespace of its own, where /usr, /var and /etc
    are this machine's with the changes kept in overlay over them: a package
    installed there is installed for real, and this machine's own system is
    left as it was (needs root). Its output is kept, or goes to the file log
    when it leaves something running that would hold a pipe open."""
    script = ('for folder in usr var etc; do mount -t overlay overlay -o '
              '"lowerdir=/$folder,upperdir=$1/$folder/upper,workdir=$1/$folder/work" '
              '"/$folder" || exit 125; done; shift; exec "$@"')
    output = {"capture_output": True} if log is None else {"stdout": log, "stderr": log}
    return subprocess.run(["unshare", "-m", "sh", "-c", script, "sh", overlay, *command],
                          env=env, stdin=subprocess.DEVNULL, text=True, timeout=TOOL_TIMEOUT,
                          **output)


def new_overlay(folder):
    for name in ("usr", "var", "etc"):
        for part in ("upper", "work"):
            os.makedirs(os.path.join(folder, name, part))
    return folder


def become_subreaper():
    """Orphans among this process's descendants become its children, so that
    it can wait for a program that a launcher started and left."""
    if ctypes.CDLL(None, use_errno=True).prctl(36, 1, 0, 0, 0) != 0:  # PR_SET_CHILD_SUBREAPER
        raise OSError(ctypes.get_errno(), "prctl(PR_SET_CHILD_SUBREAPER)")


class ReleaseTest(unittest.TestCase):
    """Two unsigned releases made far apart in every way a build may leak,
    then two signed ones in the first checkout: one time-stamped, with the
    older PKCS#12 ciphers, one not."""

    @classmethod
    def setUpClass(cls):
        first = copy_checkout(os.path.join(temp, "a", "checkout"))
        second_root = os.path.join(temp, "b")
        second = copy_checkout(os.path.join(second_root, "a folder with a longer name", "checkout"))
        home = os.path.join(second_root, "home")
        os.mkdir(home)
        chown_tree(second_root, "nobody")

        must_release(first)
        cls.unsigned = keep(first, "unsigned")
        must_release(
            second, user="nobody", group="nogroup", extra_groups=[], umask=0o077,
            zone="Pacific/Chatham", locale="POSIX", home=home,
            wrapper=[FAKETIME, "-f", "+400d"],
        )
        cls.independent = keep(second, "independent")

        # Left in the earlier dist/: a release must replace it whole.
        with open(os.path.join(first, "dist", "left-from-before"), "w") as file:
            file.write("stale\n")
        shims, log = os.path.join(temp, "shims"), os.path.join(temp, "command-lines")
        os.mkdir(shims)
        for name in ("openssl", "osslsigncode"):
            with open(os.path.join(shims, name), "w") as file:
                file.write(SHIM.format(log=log, tool="/usr/bin/" + name))
            os.chmod(os.path.join(shims, name), 0o755)
        cls.runs = [
            must_release(
                first,
                signing_with(authority.legacy_signer_p12, authority.password_file, timestamps.url),
                path=shims + ":" + SYSTEM_PATH,
            )
        ]
        cls.timestamped = keep(first, "timestamped")
        with open(log) as lines:
            cls.command_lines = lines.read().splitlines()
        cls.runs.append(
            must_release(first, signing_with(authority.signer_p12, authority.password_file))
        )
        cls.untimestamped = keep(first, "untimestamped")
        cls.first = first
        cls.second = second
        # Where scripts/verify-release checks the releases.
        cls.verifier = copy_checkout(os.path.join(temp, "c", "checkout"))

    def test_the_unsigned_release_is_the_same_from_any_folder_user_umask_zone_locale_and_time(self):
        for dist in (self.unsigned, self.independent):
            self.assertEqual(listing(dist),
                             sorted([PROGRAM, installer_file(), package_file(), SUMS, BUILDINFO]))
        # The program, the packages, the sums and the build information.
        hashes = [{name: sha256(os.path.join(dist, name)) for name in listing(dist)}
                  for dist in (self.unsigned, self.independent)]
        self.assertEqual(hashes[0], hashes[1])

    def test_the_sums_check_every_file_of_each_release(self):
        for dist in (self.unsigned, self.independent, self.timestamped, self.untimestamped):
            with self.subTest(os.path.basename(dist)):
                # sha256sum reads the names relative to where it runs.
                tool(SHA256SUM, "--check", "--strict", SUMS, cwd=dist)
                lines = read(os.path.join(dist, SUMS)).decode().splitlines()
                listed = [line.split("  ", 1)[1] for line in lines]
                self.assertEqual(sorted(listed),
                                 [n for n in listing(dist) if n not in (SUMS, BUILDINFO)])

    def test_a_release_replaces_an_earlier_dist_whole_and_leaves_no_staging_behind(self):
        self.assertEqual(listing(self.timestamped),
                         sorted([PROGRAM, SIGNATURE, installer_file(), installer_file() + ".sig",
                                 package_file(), SUMS, BUILDINFO]))
        self.assertEqual(staging_left(self.first), [])

    def test_signed_releases_verify_and_only_the_timestamped_one_outlives_the_certificate(self):
        after_expiry = int(time.time()) + (SIGNER_DAYS + 5) * 86400
        cases = [(dist, name, timestamped)
                 for dist, timestamped in ((self.timestamped, True), (self.untimestamped, False))
                 for name in (PROGRAM, installer_file())]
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
                    self.second, os.path.join(dist, PROGRAM), project_version(),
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
        commit = tool(GIT, "-C", SOURCE, "rev-parse", "HEAD").stdout.strip()
        with open("/etc/debian_version") as file:
            release = file.read().strip()
        self.assertEqual(fields["Version"], project_version())
        self.assertEqual(fields["Commit"].split()[0], commit)
        self.assertEqual(fields["Source-Date-Epoch"], str(checkout.commit_time(SOURCE)))
        self.assertTrue(fields["Build-Release"].startswith(release + " "), fields)
        tools = ["g++-mingw-w64-x86-64-win32", "binutils-mingw-w64-x86-64", "mingw-w64-x86-64-dev",
                 "cmake", "wixl", "msitools", "osslsigncode"]
        installed = tool(DPKG_QUERY, "-W", "-f", "${Package} ${Version}\n", *tools).stdout
        for line in installed.splitlines():
            package, version = line.split()
            self.assertEqual(packages.get(package), version, package)

    def test_verify_release_finds_a_signed_release_the_same_in_another_clone(self):
        result = run_verify(self.verifier, self.timestamped)
        self.assertEqual(result.returncode, 0, result.stdout + result.stderr)
        lines = result.stdout.splitlines()
        # That release was made through the logging stand-in for osslsigncode.
        tools = [line for line in lines if line.startswith("BUILDINFO: ")]
        self.assertEqual(len(tools), 1, lines)
        self.assertRegex(tools[0], "^BUILDINFO: osslsigncode not from a package: "
                         + re.escape(os.path.join(temp, "shims", "osslsigncode"))
                         + r" in the release, \S+ here$")
        listed = [n for n in listing(self.timestamped) if n != BUILDINFO]
        self.assertEqual(lines[1:], [f"{name}: same" for name in sorted(
            listed, key=lambda n: (n == SUMS, n))])
        self.assertFalse(os.path.exists(os.path.join(self.verifier, "dist")))

    def test_verify_release_names_a_changed_file_and_a_different_tool(self):
        changed = shutil.copytree(self.unsigned, os.path.join(temp, "changed"))
        program = os.path.join(changed, PROGRAM)
        image = bytearray(read(program))
        image[len(image) // 2] ^= 0x01
        with open(program, "wb") as file:
            file.write(image)
        buildinfo = os.path.join(changed, BUILDINFO)
        text = read(buildinfo).decode()
        wixl = re.search(r"^ wixl \(= (\S+)\)", text, re.M).group(1)
        with open(buildinfo, "w") as file:
            file.write(text.replace(f" wixl (= {wixl})", " wixl (= 0.1-test)"))

        result = run_verify(self.verifier, changed)
        self.assertEqual(result.returncode, 1, result.stdout + result.stderr)
        self.assertEqual(result.stdout.splitlines(), [
            f"BUILDINFO: wixl 0.1-test in the release, {wixl} here",
            f"{installer_file()}: same",
            f"{PROGRAM}: different",
            f"{package_file()}: same",
            f"{SUMS}: same",
        ])

    def test_verify_release_stops_at_a_listed_signature_that_is_missing(self):
        incomplete = shutil.copytree(self.timestamped, os.path.join(temp, "incomplete"))
        os.remove(os.path.join(incomplete, installer_file() + ".sig"))
        result = run_verify(self.first, incomplete)
        self.assertEqual((result.returncode, result.stdout), (2, ""))
        self.assertEqual(result.stderr.splitlines(), [
            f"verify-release: {installer_file()}.sig is listed in SHA256SUMS but missing from "
            + incomplete])

    def test_the_password_stays_in_its_file(self):
        # The shims saw both tools, so their command lines are all here.
        tools = {os.path.basename(line.split(" ", 1)[0]) for line in self.command_lines}
        self.assertEqual(tools, {"openssl", "osslsigncode"})
        for line in self.command_lines:
            self.assertNotIn(PASSWORD, line)
        for run in self.runs:
            self.assertNotIn(PASSWORD, run.stdout + run.stderr)
        for dist in (self.timestamped, self.untimestamped):
            for name, content in snapshot(dist).items():
                self.assertNotIn(PASSWORD.encode(), content, name)

    def run_unittest(self, folder, name, **env):
        """Runs another group's cases on the signed program."""
        result = subprocess.run(
            [PYTHON, "-m", "unittest", "-v", name],
            cwd=os.path.join(SOURCE, "tests", folder),
            env={
                "PATH": SYSTEM_PATH,
                "PYTHONDONTWRITEBYTECODE": "1",
                "WINDOWS_PROGRAM": os.path.join(self.timestamped, PROGRAM),
                **env,
            },
            stdin=subprocess.DEVNULL,
            capture_output=True,
            text=True,
            timeout=WINE_TIMEOUT,
        )
        self.assertEqual(result.returncode, 0, result.stderr)
        self.assertRegex(result.stderr, r"\nRan [1-9][0-9]* tests? in [^\n]*\n\nOK\n$")

    def test_the_signed_program_passes_the_pe_checks(self):
        self.run_unittest("pe", "test_executable")

    def test_the_signed_program_under_wine_gives_the_unregistered_driver_notice_and_status_1(self):
        self.run_unittest(
            "wine",
            "test_wine.WineTest."
            "test_1_wine_installer_without_the_driver_shows_its_error_and_exits_1",
            WINE_FIXTURES=WINE_FIXTURES,
            WINE_ARTIFACTS=os.path.join(ARTIFACTS, "wine"),
        )


    # The Debian package of the Linux program.

    def package(self):
        return os.path.join(self.unsigned, package_file())

    def package_files(self):
        """The package's files, as dpkg-deb gives them: {path: tar member}."""
        archive = subprocess.run([DPKG_DEB, "--fsys-tarfile", self.package()],
                                 capture_output=True, check=True, timeout=TOOL_TIMEOUT).stdout
        with tarfile.open(fileobj=io.BytesIO(archive)) as tar:
            return {member.name: member for member in tar.getmembers()}

    def test_lintian_finds_no_error_in_the_package(self):
        result = tool(LINTIAN, "--fail-on", "error", self.package(), check=False)
        self.assertEqual(result.returncode, 0, result.stdout + result.stderr)
        self.assertNotRegex(result.stdout, r"(?m)^E: ")

    def test_the_package_holds_the_program_its_menu_entry_and_documents(self):
        files = self.package_files()
        doc = f"./usr/share/doc/{PACKAGE_NAME}/"
        expected = {
            f"./usr/bin/{PACKAGE_NAME}": 0o755,
            f".{DESKTOP_ENTRY}": 0o644,
            f"./usr/share/man/man1/{PACKAGE_NAME}.1.gz": 0o644,
            doc + "copyright": 0o644,
            doc + "changelog.gz": 0o644,
        }
        self.assertEqual({name: member.mode for name, member in files.items()
                          if not member.isdir()}, expected)
        commit_time = int(tool(GIT, "-C", SOURCE, "log", "-1", "--format=%ct").stdout)
        for name, member in files.items():
            with self.subTest(name):
                self.assertEqual((member.uid, member.gid, member.uname, member.gname),
                                 (0, 0, "root", "root"))
                self.assertEqual(member.mtime, commit_time)
                if member.isdir():
                    self.assertEqual(member.mode, 0o755)

    def test_the_package_needs_the_installer_and_only_recommends_the_toolkit(self):
        def field(name):
            return tool(DPKG_DEB, "--field", self.package(), name).stdout.strip()

        self.assertEqual(
            (field("Package"), field("Version"), field("Architecture")),
            (PACKAGE_NAME, project_version(), "amd64"))
        depends = sorted(relation.split()[0] for relation in field("Depends").split(", "))
        self.assertEqual(depends, ["libc6", "libodbcinst2"])
        self.assertEqual(field("Recommends"), "libgtk-3-0")
        # The changelog names the version that the package carries.
        with tempfile.TemporaryDirectory(dir=temp) as unpacked:
            tool(DPKG_DEB, "--extract", self.package(), unpacked)
            path = os.path.join(unpacked, f"usr/share/doc/{PACKAGE_NAME}/changelog.gz")
            with gzip.open(path, "rt", encoding="utf-8") as file:
                changelog = file.read()
        self.assertTrue(changelog.startswith(f"{PACKAGE_NAME} ({project_version()}) "), changelog)

    def test_the_desktop_entry_is_valid(self):
        with tempfile.TemporaryDirectory(dir=temp) as unpacked:
            tool(DPKG_DEB, "--extract", self.package(), unpacked)
            entry = unpacked + DESKTOP_ENTRY
            result = tool(DESKTOP_FILE_VALIDATE, entry, check=False)
            self.assertEqual((result.returncode, result.stdout), (0, ""), result.stderr)
            parser = configparser.ConfigParser(interpolation=None)
            parser.optionxform = str
            parser.read(entry, encoding="utf-8")
        fields = parser["Desktop Entry"]
        self.assertEqual(
            (fields["Type"], fields["Name"], fields["Exec"], fields["Terminal"]),
            ("Application", "FennelQuarry DSN Setup", PACKAGE_NAME, "false"))
        self.assertIn("Settings", fields["Categories"].split(";"))
        self.assertEqual(fields["Icon"], "preferences-system")

    def test_the_installed_package_runs_without_a_display_and_from_its_menu_entry(self):
        """Installed with dpkg into an overlay of this system: run by name
        with no display, it writes the not-registered notice on standard
        error; started from its desktop entry on an X display, it is the
        installed program and shows its dialog."""
        self.assertEqual(os.geteuid(), 0, "installing into an overlay needs root (unshare -m)")
        self.assertFalse(os.path.lexists(f"/usr/bin/{PACKAGE_NAME}"),
                         "the package is installed on this machine: the test cannot tell")
        work = tempfile.mkdtemp(dir=temp, prefix="installed-")
        overlay = new_overlay(os.path.join(work, "overlay"))
        env = {"PATH": SYSTEM_PATH, "LC_ALL": "C.UTF-8"}
        installed = in_system(overlay, ["dpkg", "--install", self.package()], env)
        self.assertEqual(installed.returncode, 0, installed.stdout + installed.stderr)
        status = in_system(overlay, ["dpkg-query", "--show", "--showformat=${Status}",
                                     PACKAGE_NAME], env)
        self.assertEqual(status.stdout, "install ok installed")
        self.assertFalse(os.path.lexists(f"/usr/bin/{PACKAGE_NAME}"), "the machine was changed")

        odbc = os.path.join(work, "odbc")
        os.mkdir(odbc)
        env.update(odbc_config.write_config(odbc), NO_AT_BRIDGE="1")
        run = in_system(overlay, [PACKAGE_NAME], env)
        self.assertEqual(
            (run.returncode, run.stdout, run.stderr),
            (1, "", "FennelQuarry DSN Setup\nCould not open FennelQuarry DSN setup.\n\n"
                    "General installer error\n"))

        xvfb, display = xserver.start_xvfb(os.path.join(work, "xvfb.log"), TOOL_TIMEOUT)
        self.addCleanup(xserver.stop, xvfb, TOOL_TIMEOUT)
        env["DISPLAY"] = display
        runtime = os.path.join(work, "runtime")
        os.mkdir(runtime, 0o700)
        env["XDG_RUNTIME_DIR"] = runtime
        become_subreaper()
        # As a desktop starts an entry; the launcher leaves the program
        # running, and it becomes this process's child.
        with open(os.path.join(work, "launched.log"), "w") as log:
            launched = in_system(overlay, [GIO, "launch", DESKTOP_ENTRY], env, log)
        self.assertEqual(launched.returncode, 0, read(log.name))
        def x(*arguments):
            return subprocess.run([XDOTOOL, *arguments], env={"DISPLAY": display},
                                  capture_output=True, text=True, timeout=TOOL_TIMEOUT)

        deadline = time.monotonic() + TOOL_TIMEOUT
        while not (found := x("search", "--onlyvisible", "--name",
                               "^FennelQuarry DSN Setup$").stdout.split()):
            self.assertLess(time.monotonic(), deadline, "the entry showed no dialog")
            time.sleep(0.1)
        (window,) = found
        pid = int(x("getwindowpid", window).stdout)
        self.addCleanup(lambda: subprocess.run(["kill", "-9", str(pid)], capture_output=True))
        self.assertEqual(os.readlink(f"/proc/{pid}/exe"), f"/usr/bin/{PACKAGE_NAME}")
        x("windowfocus", "--sync", window)
        x("key", "Return")
        _, wait_status = os.waitpid(pid, 0)
        self.assertEqual(os.waitstatus_to_exitcode(wait_status), 1)

class FailedReleaseTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.checkout = copy_checkout(os.path.join(temp, "failures", "checkout"))
        # Bound but not listening: a connection to it is refused at once.
        cls.closed = socket.socket()
        cls.addClassCleanup(cls.closed.close)
        cls.closed.bind(("127.0.0.1", 0))

    def test_each_failure_says_why_in_one_line_and_leaves_dist_as_it_was(self):
        refused = "http://127.0.0.1:%d/" % self.closed.getsockname()[1]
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
             r"certificate in \S+server\.p12 is not for code signing"),
            ("unreachable time-stamping authority", signing_with(signer, password, refused),
             "no timestamp from " + re.escape(refused) + ": the time-stamping authority is"),
        ]
        dist = os.path.join(self.checkout, "dist")
        earlier = {PROGRAM: b"an earlier release\n", SUMS: b"its sums\n"}
        for name, signing, message in cases:
            for before in (None, earlier):
                with self.subTest(name, earlier_dist=before is not None):
                    shutil.rmtree(dist, ignore_errors=True)
                    if before:
                        os.mkdir(dist)
                        for file_name, content in before.items():
                            with open(os.path.join(dist, file_name), "wb") as file:
                                file.write(content)
                    result = run_release(self.checkout, signing)
                    self.assertNotEqual(result.returncode, 0)
                    self.assertEqual(len(result.stderr.splitlines()), 1, result.stderr)
                    self.assertRegex(result.stderr, "^release: .*" + message)
                    for secret in (PASSWORD, WRONG_PASSWORD):
                        self.assertNotIn(secret, result.stdout + result.stderr)
                    self.assertEqual(snapshot(dist), before)
                    self.assertEqual(staging_left(self.checkout), [])


if __name__ == "__main__":
    unittest.main()
