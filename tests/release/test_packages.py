"""The Linux program's packages of one architecture (FQ_PACKAGE_ARCHITECTURE:
amd64, the default, or arm64) from the run's shared release (made in a copy of
the checkout by shared_release.py, before this group): what each holds and
needs, what lintian and rpmlint say of it, the program's architecture,
libraries and C library versions; each package installed and used in new
Debian 11, 12 and 13 userlands of that architecture that have no GTK (arm64
ones run under qemu-user-static); the amd64 Debian package also installed
into a Debian 12 userland with GTK and started from its desktop entry."""

import configparser
import gzip
import io
import os
import platform
import re
import shutil
import subprocess
import sys
import tarfile
import tempfile
import time
import unittest

import shared_release
import userland
from checkout import (PACKAGE_NAME, SOURCE, commit_time, debian_package, for_rpm,
                      project_version, rpm_package)
from rpmlint import RPMLINT, rpmlint
from subreaper import become_subreaper, wait_for_child

TESTS = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..")
sys.path[:0] = [os.path.join(TESTS, "unixodbc"), os.path.join(TESTS, "desktop")]
import odbc_config  # noqa: E402  (the unixODBC group's configuration writer)
import xserver  # noqa: E402

SETUP_LIBRARY = os.environ.get("FQ_SETUP_LIBRARY", "")
SHARED_RELEASE = os.environ.get("FQ_SHARED_RELEASE", "")

DPKG_DEB = "/usr/bin/dpkg-deb"
LINTIAN = "/usr/bin/lintian"
RPM = "/usr/bin/rpm"
RPM2ARCHIVE = "/usr/bin/rpm2archive"
READELF = "/usr/bin/readelf"
DESKTOP_FILE_VALIDATE = "/usr/bin/desktop-file-validate"
XDOTOOL = "/usr/bin/xdotool"
SYSTEM_PATH = "/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin"

APT_TIMEOUT = 600
TOOL_TIMEOUT = 120

# Debian 11, 12 and 13. The RPM package goes into the Debian 11 one too.
SUITES = ("bullseye", "bookworm", "trixie")
# RHEL 7's C library: the newest symbol version that the program may need.
GLIBC_FLOOR = (2, 17)
# Debian 11's C library and C++ runtime, which load the setup fixture built on
# this machine.
OLDEST_GLIBC = (2, 31)
OLDEST_GLIBCXX = (3, 4, 28)

# Each architecture's names: Debian's, RPM's, the ELF machine as readelf
# names it, its folder of libraries and its dynamic loader.
ARCHITECTURES = {
    "amd64": ("x86_64", "Advanced Micro Devices X86-64", "x86_64-linux-gnu",
              "/lib64/ld-linux-x86-64.so.2"),
    "arm64": ("aarch64", "AArch64", "aarch64-linux-gnu", "/lib/ld-linux-aarch64.so.1"),
}
ARCHITECTURE = os.environ.get("FQ_PACKAGE_ARCHITECTURE", "amd64")
RPM_ARCHITECTURE, MACHINE, TRIPLET, LOADER = ARCHITECTURES[ARCHITECTURE]
# A foreign architecture's userlands run under qemu-user-static.
EMULATED = RPM_ARCHITECTURE != platform.machine()
# What the program may load at start: the C library's family, nothing else.
C_LIBRARY = {"libc.so.6", "libdl.so.2", "libpthread.so.0", "libm.so.6", os.path.basename(LOADER)}

PROGRAM = f"/usr/bin/{PACKAGE_NAME}"
DESKTOP_ENTRY = f"/usr/share/applications/{PACKAGE_NAME}.desktop"
DOCUMENTS = f"/usr/share/doc/{PACKAGE_NAME}"
# Every file that both packages hold, with its mode.
FILES = {
    PROGRAM: 0o755,
    DESKTOP_ENTRY: 0o644,
    f"/usr/share/man/man1/{PACKAGE_NAME}.1.gz": 0o644,
    f"{DOCUMENTS}/copyright": 0o644,
    f"{DOCUMENTS}/changelog.gz": 0o644,
}
NOT_REGISTERED = ("FennelQuarry DSN Setup\nCould not open FennelQuarry DSN setup.\n\n"
                  "General installer error\n")
# Without unixODBC's installer library: its notice at each of the two calls,
# then the failure with no text from the installer.
NO_INSTALLER = ("ODBC Installer Error\n"
                "The ODBC installer library (libodbcinst.so.2) is not installed on this "
                "system.\n") * 2 + (
    "FennelQuarry DSN Setup\nCould not open FennelQuarry DSN setup.\n\n"
    "ODBC installer did not provide an error message.\n")
INSTALLER_LIBRARY = f"/usr/lib/{TRIPLET}/libodbcinst.so.2"
# Where the packages and the setup fixture are put in each userland.
STAGED = "/srv/fq"

temp = ""
dist = ""
userlands = {}


def tool(*command, check=True, cwd=None):
    # rpm keeps a database in HOME and lintian its scratch files in TMPDIR:
    # both the tests' own, once the module has its folder.
    env = dict(os.environ, HOME=os.path.join(temp, "home"),
               TMPDIR=os.path.join(temp, "tmp")) if temp else None
    result = subprocess.run(command, cwd=cwd, env=env, stdin=subprocess.DEVNULL,
                            capture_output=True, text=True, timeout=TOOL_TIMEOUT)
    if check and result.returncode != 0:
        raise AssertionError(f"{' '.join(command)} failed: {result.stdout}{result.stderr}")
    return result


def versions_needed(path, prefix):
    """The symbol versions named prefix_X.Y... that a program or library of
    any architecture needs, as sorted tuples of numbers."""
    table = tool(READELF, "--version-info", "--wide", path).stdout
    return sorted({tuple(int(part) for part in version.split("."))
                   for version in re.findall(rf"Name: {prefix}_([0-9]+(?:\.[0-9]+)*)\b", table)})


def archive_members(archive):
    """{path: (tar member, bytes or None)} of a package's files."""
    with tarfile.open(fileobj=io.BytesIO(archive)) as tar:
        return {member.name[1:]: (member,
                                  tar.extractfile(member).read() if member.isfile() else None)
                for member in tar.getmembers()}


def debian_files():
    return archive_members(subprocess.run(
        [DPKG_DEB, "--fsys-tarfile", os.path.join(dist, debian_package(ARCHITECTURE))],
        capture_output=True, check=True, timeout=TOOL_TIMEOUT).stdout)


def rpm_files():
    with open(os.path.join(dist, rpm_package(RPM_ARCHITECTURE)), "rb") as package:
        return archive_members(subprocess.run(
            [RPM2ARCHIVE, "-"], stdin=package, capture_output=True, check=True,
            timeout=TOOL_TIMEOUT).stdout)


def setUpModule():
    global temp, dist
    needed = [DPKG_DEB, LINTIAN, RPM, RPM2ARCHIVE, RPMLINT, READELF, DESKTOP_FILE_VALIDATE, XDOTOOL]
    missing = [path for path in needed if not os.path.isfile(path)]
    if missing or not SOURCE or not SETUP_LIBRARY or not SHARED_RELEASE or os.geteuid() != 0:
        raise AssertionError("the package tests need root, FQ_SOURCE_DIR, FQ_SETUP_LIBRARY and "
                             f"{missing or 'their tools'}")
    # Built on this machine, it must load in the oldest userland too.
    for prefix, oldest in (("GLIBC", OLDEST_GLIBC), ("GLIBCXX", OLDEST_GLIBCXX)):
        needed = versions_needed(SETUP_LIBRARY, prefix)
        if needed and needed[-1] > oldest:
            raise AssertionError(f"{SETUP_LIBRARY} needs {prefix} {needed[-1]}, newer than Debian"
                                 " 11's: build it there for these tests")
    temp = tempfile.mkdtemp(prefix="fq-packages-")
    # Nothing is mounted in the userlands once their commands have ended.
    unittest.addModuleCleanup(shutil.rmtree, temp, ignore_errors=True)
    os.makedirs(os.path.join(temp, "home"))
    os.makedirs(os.path.join(temp, "tmp"))
    # The run's shared release, read and never changed.
    dist = shared_release.dist_of(SHARED_RELEASE)
    if not os.path.isfile(os.path.join(dist, debian_package(ARCHITECTURE))):
        raise AssertionError(f"no release in {dist}: the shared_release test makes it")
    for suite in SUITES:
        root = userland.create(suite, os.path.join(temp, suite), architecture=ARCHITECTURE,
                               timeout=APT_TIMEOUT)
        staged = userland.outside(root, STAGED)
        os.makedirs(staged)
        for path in (os.path.join(dist, debian_package(ARCHITECTURE)),
                     os.path.join(dist, rpm_package(RPM_ARCHITECTURE)), SETUP_LIBRARY):
            shutil.copy(path, staged)
        updated = userland.run(root, "apt-get", "update", "-qq", timeout=APT_TIMEOUT)
        if updated.returncode != 0:
            raise AssertionError(f"apt-get update failed in {suite}: {updated.stderr}")
        userlands[suite] = root


class DebianPackageTest(unittest.TestCase):
    def package(self):
        return os.path.join(dist, debian_package(ARCHITECTURE))

    def field(self, name):
        return tool(DPKG_DEB, "--field", self.package(), name).stdout.strip()

    def test_lintian_finds_no_error(self):
        result = tool(LINTIAN, "--fail-on", "error", self.package(), check=False)
        self.assertEqual(result.returncode, 0, result.stdout + result.stderr)
        self.assertNotRegex(result.stdout, r"(?m)^E: ")

    def test_it_holds_the_program_its_menu_entry_and_documents_dated_by_the_commit(self):
        files = debian_files()
        self.assertEqual({path: member.mode for path, (member, _) in files.items()
                          if not member.isdir()}, FILES)
        for path, (member, _) in files.items():
            with self.subTest(path):
                self.assertEqual((member.uid, member.gid, member.uname, member.gname),
                                 (0, 0, "root", "root"))
                self.assertEqual(member.mtime, commit_time())
                if member.isdir():
                    self.assertEqual(member.mode, 0o755)

    def test_it_needs_the_c_library_it_was_built_with_and_the_installer_and_recommends_gtk(self):
        self.assertEqual(
            (self.field("Package"), self.field("Version"), self.field("Architecture")),
            (PACKAGE_NAME, project_version(), ARCHITECTURE))
        depends = self.field("Depends").split(", ")
        # Debian 12 and later name the installer libodbcinst2, Debian 11 and
        # Ubuntu 20.04 and 22.04 odbcinst1debian2.
        self.assertIn("libodbcinst2 | odbcinst1debian2", depends)
        (libc,) = [relation for relation in depends if relation.startswith("libc6 ")]
        self.assertEqual(len(depends), 2, depends)
        # As dpkg-shlibdeps finds it in Debian 11: no newer than the program needs.
        minimum = re.fullmatch(r"libc6 \(>= ([0-9.]+)\)", libc).group(1)
        self.assertLessEqual(tuple(int(part) for part in minimum.split(".")), GLIBC_FLOOR)
        # Debian 13's libgtk-3-0t64 provides libgtk-3-0.
        self.assertEqual(self.field("Recommends"), "libgtk-3-0")

    def test_its_changelog_names_the_version_it_carries(self):
        content = debian_files()[f"{DOCUMENTS}/changelog.gz"][1]
        changelog = gzip.decompress(content).decode("utf-8")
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


class RpmPackageTest(unittest.TestCase):
    def package(self):
        return os.path.join(dist, rpm_package(RPM_ARCHITECTURE))

    def query(self, *options):
        return tool(RPM, "--query", "--package", *options, for_rpm(self.package(), temp)).stdout

    def test_rpmlint_reports_no_error_with_the_committed_configuration(self):
        # The shared release signs it: rpmlint checks the signature with the
        # release key, imported into an RPM database of the test's own.
        home = tempfile.mkdtemp(dir=temp, prefix="rpmlint-")
        database = os.path.join(home, "rpmdb")
        tool(RPM, "--dbpath", database, "--import", os.path.join(dist, "RELEASE-KEY.asc"))
        with open(os.path.join(home, ".rpmmacros"), "w") as macros:
            macros.write(f"%_dbpath {database}\n")
        result = rpmlint(self.package(), {"PATH": SYSTEM_PATH, "HOME": home})
        self.assertEqual(result.returncode, 0, result.stdout + result.stderr)
        # rpmlint also reports a filter that matches nothing as an error.
        self.assertRegex(result.stdout, r"\b0 errors, ")

    def test_it_needs_the_c_library_and_the_installer_and_only_recommends_gtk(self):
        requires = self.query("--requires").splitlines()
        c_library = re.compile("(" + "|".join(map(re.escape, sorted(C_LIBRARY))) + ")"
                               r"\((GLIBC_([0-9.]+))?\)\(64bit\)|rtld\(GNU_HASH\)")
        others = [entry for entry in requires
                  if not entry.startswith("rpmlib(") and not c_library.fullmatch(entry)]
        self.assertEqual(others, ["libodbcinst.so.2()(64bit)"], requires)
        self.assertIn("libc.so.6()(64bit)", requires)
        for entry in requires:
            match = c_library.fullmatch(entry)
            if match and match.group(3):
                with self.subTest(entry):
                    self.assertLessEqual(tuple(int(part) for part in match.group(3).split(".")),
                                         GLIBC_FLOOR)
        self.assertNotRegex("\n".join(requires), "(?i)gtk")
        self.assertEqual(self.query("--recommends").splitlines(), ["libgtk-3.so.0()(64bit)"])

    def test_it_lists_the_files_with_their_modes_owned_by_root(self):
        listed = {}
        for line in self.query("--list", "--verbose").splitlines():
            fields = line.split()
            listed[fields[-1]] = (fields[0], fields[2], fields[3])
        expected = {path: ("-rwxr-xr-x" if mode == 0o755 else "-rw-r--r--", "root", "root")
                    for path, mode in FILES.items()}
        # Its own documents' folder, and none that the system owns.
        expected[DOCUMENTS] = ("drwxr-xr-x", "root", "root")
        self.assertEqual(listed, expected)

    def test_it_holds_the_same_files_as_the_debian_package_dated_by_the_commit(self):
        files = rpm_files()
        deb = debian_files()
        for path, mode in FILES.items():
            with self.subTest(path):
                member, content = files[path]
                self.assertEqual((member.mode, member.uname, member.gname), (mode, "root", "root"))
                self.assertEqual(content, deb[path][1])
        self.assertEqual({member.mtime for member, _ in files.values()}, {commit_time()})
        self.assertEqual(self.query("--queryformat", "%{BUILDHOST} %{BUILDTIME}"),
                         f"reproducible {commit_time()}")

    def test_it_is_named_for_its_architecture(self):
        self.assertEqual(self.query("--queryformat", "%{NAME} %{VERSION} %{ARCH}"),
                         f"{PACKAGE_NAME} {project_version()} {RPM_ARCHITECTURE}")

    def test_its_changelog_names_the_version_and_release_it_carries(self):
        newest = self.query("--changelog").splitlines()[0]
        self.assertTrue(newest.endswith(f" - {project_version()}-1"), newest)


class ProgramTest(unittest.TestCase):
    def setUp(self):
        folder = tempfile.mkdtemp(dir=temp)
        self.program = os.path.join(folder, PACKAGE_NAME)
        with open(self.program, "wb") as file:
            file.write(debian_files()[PROGRAM][1])

    def test_it_needs_no_c_library_version_newer_than_rhel_7s(self):
        needed = versions_needed(self.program, "GLIBC")
        self.assertTrue(needed)
        self.assertLessEqual(needed[-1], GLIBC_FLOOR, needed)

    def test_it_is_a_program_of_its_architecture_that_loads_only_the_c_library(self):
        header = tool(READELF, "--file-header", self.program).stdout
        self.assertRegex(header, r"\n  Class: +ELF64\n")
        self.assertRegex(header, rf"\n  Machine: +{re.escape(MACHINE)}\n")
        self.assertIn(f"[Requesting program interpreter: {LOADER}]",
                      tool(READELF, "--program-headers", self.program).stdout)
        needed = re.findall(r"\(NEEDED\) +Shared library: \[(.+)\]",
                            tool(READELF, "--dynamic", self.program).stdout)
        self.assertIn("libc.so.6", needed)
        # The C++ runtime and GCC's are linked in; GTK and the installer are
        # opened at run time.
        self.assertLessEqual(set(needed), C_LIBRARY, needed)


class InstalledTest(unittest.TestCase):
    """Each package installed in a new userland with no GTK, run by name
    with no display, unregistered and then with a stand-in driver setup
    registered, and removed again."""

    def in_userland(self, root, *command):
        return userland.run(root, *command, env={"DEBIAN_FRONTEND": "noninteractive"},
                            timeout=APT_TIMEOUT)

    def must(self, root, *command):
        result = self.in_userland(root, *command)
        self.assertEqual(result.returncode, 0, f"{command}: {result.stdout}{result.stderr}")
        return result

    def assert_runs(self, root):
        gtk = userland.outside(root, f"/usr/lib/{TRIPLET}/libgtk-3.so.0")
        self.assertFalse(os.path.lexists(gtk), "GTK is installed")
        work = tempfile.mkdtemp(dir=userland.outside(root, "/tmp"))
        inside = "/" + os.path.relpath(work, root)
        setup = f"{STAGED}/{os.path.basename(SETUP_LIBRARY)}"
        for registered in (False, True):
            with self.subTest(registered=registered):
                folder = tempfile.mkdtemp(dir=work)
                env = {name: value.replace(work, inside) for name, value in
                       odbc_config.write_config(folder, setup if registered else None).items()}
                record = os.path.join(folder, "setup-calls")
                env["FQ_SETUP_RECORD"] = record.replace(work, inside)
                run = userland.run(root, PACKAGE_NAME, env=env, timeout=TOOL_TIMEOUT)
                if registered:
                    self.assertEqual((run.returncode, run.stdout, run.stderr), (0, "", ""))
                    self.assertEqual(odbc_config.read_setup_record(record), [
                        {"owner": "null", "request": "1", "driver": odbc_config.DRIVER_NAME,
                         "attribute": "0"}])
                else:
                    self.assertEqual((run.returncode, run.stdout, run.stderr),
                                     (1, "", NOT_REGISTERED))
                    self.assertEqual(odbc_config.read_setup_record(record), [])
        with self.subTest("no installer library"):
            # Out of the loader's way; ld.so.cache still names it, and the
            # loader finds nothing there.
            library = userland.outside(root, INSTALLER_LIBRARY)
            self.assertTrue(os.path.lexists(library), library)
            os.rename(library, library + ".hidden")
            folder = tempfile.mkdtemp(dir=work)
            try:
                env = odbc_config.write_config(folder, setup)
                run = userland.run(root, PACKAGE_NAME, env={
                    name: value.replace(work, inside) for name, value in env.items()},
                    timeout=TOOL_TIMEOUT)
            finally:
                os.rename(library + ".hidden", library)
            self.assertEqual((run.returncode, run.stdout, run.stderr), (1, "", NO_INSTALLER))

    def assert_removed(self, root):
        for path in [*FILES, DOCUMENTS]:
            self.assertFalse(os.path.lexists(userland.outside(root, path)), path)

    def test_the_debian_package_installs_runs_and_purges_on_debian_11_12_and_13(self):
        package = f"{STAGED}/{debian_package(ARCHITECTURE)}"
        for suite in SUITES:
            with self.subTest(suite):
                root = userlands[suite]
                # What apt would add with recommendations: this release's GTK.
                # Under emulation every apt run that reads a package file
                # takes half a minute; the arm64 package recommends what the
                # amd64 one does (DebianPackageTest), which the amd64 group
                # resolves in these same releases.
                if not EMULATED:
                    simulated = self.must(root, "apt-get", "install", "--simulate", package)
                    self.assertRegex(simulated.stdout, r"(?m)^Inst libgtk-3-0(t64)? ")
                self.addCleanup(self.in_userland, root, "apt-get", "purge", "-y", PACKAGE_NAME)
                self.must(root, "apt-get", "install", "-y", "--no-install-recommends", package)
                self.assert_runs(root)
                self.must(root, "apt-get", "purge", "-y", PACKAGE_NAME)
                self.assert_removed(root)

    def test_the_rpm_package_installs_and_runs_on_debian_11(self):
        root = userlands["bullseye"]
        # What the package needs by file name, as Debian 11 calls it; rpm
        # knows nothing of what dpkg installed, hence --nodeps.
        self.must(root, "apt-get", "install", "-y", "--no-install-recommends", "odbcinst1debian2")
        self.addCleanup(tool, RPM, "--root", root, "--erase", PACKAGE_NAME, check=False)
        # This system's rpm installs into the userland: the package is for
        # that userland's architecture, not for this system's.
        foreign = ["--ignorearch"] if EMULATED else []
        installed = tool(RPM, "--root", root, "--install", "--nodeps", *foreign,
                         for_rpm(os.path.join(dist, rpm_package(RPM_ARCHITECTURE)), temp),
                         check=False)
        self.assertEqual(installed.returncode, 0, installed.stderr)
        self.assert_runs(root)
        tool(RPM, "--root", root, "--erase", PACKAGE_NAME)
        self.assert_removed(root)


# A Debian 12 userland with what a desktop has: GTK, the installer library
# and gio, which starts a desktop entry as a desktop's menu does.
DESKTOP_PACKAGES = ("libgtk-3-0", "libodbcinst2", "libglib2.0-bin")


class DesktopEntryTest(unittest.TestCase):
    def test_the_installed_package_runs_without_a_display_and_from_its_menu_entry(self):
        """Installed with dpkg into a Debian 12 userland with GTK: run by name
        with no display, it writes the not-registered notice on standard
        error; started from its desktop entry on an X display, it is the
        installed program and shows its dialog."""
        root = userland.create("bookworm", os.path.join(temp, "desktop"), *DESKTOP_PACKAGES,
                               architecture="amd64", timeout=APT_TIMEOUT)
        os.makedirs(userland.outside(root, STAGED))
        shutil.copy(os.path.join(dist, debian_package()), userland.outside(root, STAGED))
        installed = userland.run(root, "dpkg", "--install", f"{STAGED}/{debian_package()}",
                                 timeout=APT_TIMEOUT)
        self.assertEqual(installed.returncode, 0, installed.stdout + installed.stderr)
        status = userland.run(root, "dpkg-query", "--show", "--showformat=${Status}", PACKAGE_NAME,
                              timeout=TOOL_TIMEOUT)
        self.assertEqual(status.stdout, "install ok installed")

        # The test's files inside the userland, named there by their paths in it.
        work = tempfile.mkdtemp(dir=userland.outside(root, "/tmp"))
        inside = "/" + os.path.relpath(work, root)
        odbc = os.path.join(work, "odbc")
        os.mkdir(odbc)
        env = {name: value.replace(work, inside) for name, value in odbc_config.write_config(odbc).items()}
        env["NO_AT_BRIDGE"] = "1"
        run = userland.run(root, PACKAGE_NAME, env=env, timeout=TOOL_TIMEOUT)
        self.assertEqual((run.returncode, run.stdout, run.stderr), (1, "", NOT_REGISTERED))

        xvfb, display = xserver.start_xvfb(os.path.join(work, "xvfb.log"), TOOL_TIMEOUT)
        self.addCleanup(xserver.stop, xvfb, TOOL_TIMEOUT)
        env["DISPLAY"] = display
        runtime = os.path.join(work, "runtime")
        os.mkdir(runtime, 0o700)
        env["XDG_RUNTIME_DIR"] = runtime.replace(work, inside)
        become_subreaper()
        # As a desktop starts an entry; the launcher leaves the program
        # running, and it becomes this process's child.
        settings = [f"{name}={value}" for name, value in env.items()]
        with open(os.path.join(work, "launched.log"), "w") as log:
            launched = subprocess.run([userland.SCRIPT, "run", "--bind", "/tmp/.X11-unix", root,
                                       "/usr/bin/env", *settings, "gio", "launch", DESKTOP_ENTRY],
                                      stdin=subprocess.DEVNULL, stdout=log, stderr=log, timeout=TOOL_TIMEOUT)
        with open(log.name) as logged:
            self.assertEqual(launched.returncode, 0, logged.read())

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
        # The same file as the program's path names in the program's own
        # mounts: the path that /proc/PID/exe reads depends on where this
        # process is, and differs in a chroot.
        self.assertTrue(os.path.samestat(os.stat(f"/proc/{pid}/exe"),
                                         os.stat(f"/proc/{pid}/root{PROGRAM}")),
                        os.readlink(f"/proc/{pid}/exe"))
        x("windowfocus", "--sync", window)
        x("key", "Return")
        self.assertEqual(wait_for_child(pid, TOOL_TIMEOUT, "the program, its dialog closed"), 1)


if __name__ == "__main__":
    unittest.main()
