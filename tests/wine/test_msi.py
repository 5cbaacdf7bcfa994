"""The Windows Installer package of the run's shared signed release (made by
tests/release/shared_release.py before this group), installed, upgraded and
removed by Wine's msiexec in a private prefix, as an administrator would do it
from a command line: silently, into the default folder or a chosen one.

Wine 8 puts a per-machine package's shortcut into the installing user's Start
menu, so the package's own tables show what it asks of Windows.
"""

import hashlib
import os
import re
import shutil
import subprocess
import sys
import tempfile
import time
import unittest

from wine_prefix import STEP_TIMEOUT, WINE, WINESERVER, XVFB, XWD, CONVERT
from wine_prefix import BoxReader, WinePrefix, screenshot, start_x_server
import shortcut

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "release"))
import checkout  # noqa: E402
from subreaper import become_subreaper, wait_for_child  # noqa: E402
import shared_release  # noqa: E402

SOURCE = os.environ.get("FQ_SOURCE_DIR", "")
SHARED_RELEASE = os.environ.get("FQ_SHARED_RELEASE", "")
# The program as the windows preset built it: unsigned, so not the bytes of
# the release's program; the older version carries it.
OLDER_PROGRAM = os.environ.get("WINDOWS_PROGRAM", "")
FIXTURES = os.environ.get("WINE_FIXTURES", "")
ARTIFACTS = os.environ.get("WINE_ARTIFACTS", "")

MSIINFO = "/usr/bin/msiinfo"
PYTHON = "/usr/bin/python3"

PROGRAM = "FennelQuarryDsnSetup.exe"
NAME = "FennelQuarry DSN Setup"
PUBLISHER = "FennelQuarry"
OLDER_VERSION = "0.9.0"
DEFAULT_FOLDER = "C:\\Program Files\\FennelQuarry DSN Setup"
# An administrator's own folder, with something of theirs in it.
TOOLS_FOLDER = "C:\\Werkzeuge für Ärzte"
CHOSEN_FOLDER = TOOLS_FOLDER + "\\FQ Setup"
UNINSTALL_KEY = "HKLM\\Software\\Microsoft\\Windows\\CurrentVersion\\Uninstall"
DOWNGRADE_TEXT = "A newer version of FennelQuarry DSN Setup is already installed."
FAILURE_NOTICE = "Could not open FennelQuarry DSN setup.\n\nComponent not found"

# Wine passes on the low byte of a Windows exit code.
ERROR_INSTALL_FAILURE = 1603 % 256

INSTALL_TIMEOUT = 120


def read(path):
    with open(path, "rb") as file:
        return file.read()


def sha256(path):
    return hashlib.sha256(read(path)).hexdigest()


def table(package, name):
    """A table of the package as msiinfo exports it: one dict per row."""
    lines = subprocess.run([MSIINFO, "export", package, name], capture_output=True, text=True,
                           check=True, timeout=STEP_TIMEOUT).stdout.splitlines()
    columns = lines[0].split("\t")
    return [dict(zip(columns, line.split("\t"))) for line in lines[3:]]


def properties(package):
    return {row["Property"]: row["Value"] for row in table(package, "Property")}


def summary(package):
    lines = subprocess.run([MSIINFO, "suminfo", package], capture_output=True, text=True,
                           check=True, timeout=STEP_TIMEOUT).stdout.splitlines()
    return dict(line.split(": ", 1) for line in lines)


def long_name(name):
    """The long name of a short|long pair, or the name."""
    return name.split("|")[-1]


# An 8.3 name: what Windows uses where long names are switched off.
SHORT_NAME = re.compile(r"^[A-Z0-9_^$~!#%&{}@`'()-]{1,8}(\.[A-Z0-9_^$~!#%&{}@`'()-]{1,3})?$")

# Folders under a user's profile, as the validators name them.
PROFILE_FOLDERS = {"AppDataFolder", "DesktopFolder", "FavoritesFolder", "LocalAppDataFolder",
                   "PersonalFolder", "ProgramMenuFolder", "SendToFolder", "StartMenuFolder",
                   "StartupFolder", "TemplateFolder", "MyPicturesFolder", "NetHoodFolder",
                   "PrintHoodFolder", "RecentFolder"}

# Registry roots: -1 follows ALLUSERS, 1 is HKEY_CURRENT_USER.
HKCU = "1"


def packed(guid):
    """A code as Windows Installer keys its registry entries by it."""
    digits = guid.strip("{}").replace("-", "").upper()
    pairs = [digits[i:i + 2][::-1] for i in range(16, 32, 2)]
    return digits[7::-1] + digits[11:7:-1] + digits[15:11:-1] + "".join(pairs)


def children():
    """(pid, arguments) of each child of this process."""
    for entry in os.listdir("/proc"):
        if not entry.isdigit():
            continue
        try:
            with open(f"/proc/{entry}/stat") as stat:
                parent = int(stat.read().rsplit(")", 1)[1].split()[1])
            with open(f"/proc/{entry}/cmdline", "rb") as cmdline:
                arguments = cmdline.read().decode(errors="replace").split("\0")
        except (OSError, IndexError, ValueError):
            continue
        if parent == os.getpid():
            yield int(entry), arguments


def adopted(command_line):
    """The child of this process whose command line begins with
    command_line, as Wine writes a Windows program's."""
    return next((pid for pid, arguments in children() if arguments[0] == command_line), None)


def assert_validation_rules(case, package):
    """The rules of Windows Installer's validation (ICE) that package's
    tables fall under, read as the validators read them; case reports."""
    tables = {name: table(package, name)
              for name in ("Component", "Directory", "File", "Shortcut", "Registry",
                           "CustomAction", "FeatureComponents")}
    components = {row["Component"]: row for row in tables["Component"]}
    registry = {row["Registry"]: row for row in tables["Registry"]}
    feature_of = {row["Component_"]: row["Feature_"] for row in tables["FeatureComponents"]}
    parent = {row["Directory"]: row["Directory_Parent"] for row in tables["Directory"]}

    def in_profile(folder):
        while folder:
            if folder in PROFILE_FOLDERS:
                return True
            folder = parent.get(folder)
        return False

    # ICE03: a name that is not 8.3 comes with an 8.3 one, short|long.
    names = [row["FileName"] for row in tables["File"]] + [
        row["Name"] for row in tables["Shortcut"]] + [
        part for row in tables["Directory"] for part in row["DefaultDir"].split(":")
        if part not in (".", "SourceDir")]
    for name in names:
        with case.subTest("ICE03", name=name):
            case.assertRegex(name.split("|")[0], SHORT_NAME)
    # ICE43 and ICE38: a shortcut that is not advertised, and anything in
    # a user's profile, is in a component keyed by a value under HKCU.
    keyed = [row["Component_"] for row in tables["Shortcut"]] + [
        name for name, row in components.items() if in_profile(row["Directory_"])]
    for name in keyed:
        with case.subTest("ICE43", component=name):
            key = components[name]["KeyPath"]
            case.assertEqual(int(components[name]["Attributes"]) & 4, 4)  # a registry key path
            case.assertEqual(registry[key]["Root"], HKCU)
    # ICE57: no component holds both what is one user's and what is the
    # machine's.
    for name, row in components.items():
        user = {r["Root"] == HKCU for r in tables["Registry"] if r["Component_"] == name}
        user |= {in_profile(r["Directory_"]) for r in tables["Shortcut"]
                 if r["Component_"] == name}
        user |= {in_profile(row["Directory_"]) for r in tables["File"]
                 if r["Component_"] == name}
        with case.subTest("ICE57", component=name):
            case.assertEqual(len(user), 1, user)
    # ICE68: an action that sets a property (type 51) has no other bits.
    for row in tables["CustomAction"]:
        with case.subTest("ICE68", action=row["Action"]):
            case.assertEqual(row["Type"], "51")
    # ICE69: a shortcut that names another component's file is in that
    # component's feature.
    files = {row["File"]: row["Component_"] for row in tables["File"]}
    for row in tables["Shortcut"]:
        for file in re.findall(r"\[#([^\]]+)\]", row["Target"]):
            with case.subTest("ICE69", shortcut=row["Shortcut"]):
                case.assertEqual(feature_of[files[file]], feature_of[row["Component_"]])


class InstallerTest(unittest.TestCase):
    """One signed release, and the same program's older version packaged
    the same way from the unsigned build, in one prefix; each case leaves
    the prefix as it found it."""

    @classmethod
    def setUpClass(cls):
        needed = [WINE, WINESERVER, XVFB, XWD, CONVERT, MSIINFO, PYTHON, OLDER_PROGRAM,
                  os.path.join(FIXTURES, "boxreader.exe"),
                  os.path.join(FIXTURES, "desktop_keeper.exe")]
        missing = [path for path in needed if not path or not os.path.isfile(path)]
        if missing or not SOURCE or not ARTIFACTS or not SHARED_RELEASE:
            raise AssertionError(f"missing for the installer tests: {missing or 'the environment'}")
        shutil.rmtree(ARTIFACTS, ignore_errors=True)
        os.makedirs(ARTIFACTS)
        cls.temp = tempfile.mkdtemp(prefix="fq-msi-")
        cls.addClassCleanup(shutil.rmtree, cls.temp, ignore_errors=True)
        # msiexec's logs stay with the screenshots.
        cls.logs = ARTIFACTS

        cls.release()
        cls.display, stop_x_server = start_x_server()
        cls.addClassCleanup(stop_x_server)
        cls.prefix = WinePrefix(os.path.join(cls.temp, "wine"), cls.display, FIXTURES)
        cls.addClassCleanup(cls.prefix.stop)
        cls.untouched = cls.prefix_files()
        become_subreaper()

    @classmethod
    def release(cls):
        """The run's shared signed release, read and never changed."""
        clone = shared_release.checkout_of(SHARED_RELEASE)
        dist = shared_release.dist_of(SHARED_RELEASE)
        cls.version = checkout.project_version(SOURCE)
        cls.program = os.path.join(dist, PROGRAM)
        cls.package = os.path.join(dist, f"FennelQuarryDsnSetup-{cls.version}-x64.msi")
        # The older version, and the same version of another build, packaged
        # by the release's own code.
        cls.older = cls.build_package(clone, OLDER_PROGRAM, OLDER_VERSION)
        cls.rebuilt = cls.build_package(clone, OLDER_PROGRAM, cls.version)
        # What the registry holds of the package while it is installed.
        codes = [properties(package)["ProductCode"] for package in (cls.package, cls.older)]
        codes.append(properties(cls.package)["UpgradeCode"])
        components = [row["ComponentId"] for row in table(cls.package, "Component")]
        cls.markers = {NAME, *codes, *map(packed, codes + components)}

    @classmethod
    def build_package(cls, clone, program, version):
        output = os.path.join(cls.temp, f"{version}-{len(os.listdir(cls.temp))}.msi")
        return checkout.build_windows_installer(clone, program, version, output,
                                                checkout.commit_time(clone))

    # --- the prefix -----------------------------------------------------------

    @classmethod
    def prefix_files(cls):
        """Every file and folder of drive C:, relative to it."""
        root = cls.prefix.unix_path("C:\\")
        found = set()
        for folder, folders, files in os.walk(root):
            for name in folders + files:
                found.add(os.path.relpath(os.path.join(folder, name), root))
        return found

    def registry_markers(self):
        """Which of the package's names and codes the registry holds, in any
        case, in either view."""
        held = set()
        for hive in ("HKLM", "HKCU"):
            exported = os.path.join(self.temp, hive + ".reg")
            self.prefix.run([WINE, "reg", "export", hive, self.windows_path(exported), "/y"],
                            timeout=INSTALL_TIMEOUT)
            text = read(exported).decode("utf-16").upper()
            held |= {marker for marker in self.markers if marker.upper() in text}
        return held

    def assert_nothing_left(self, kept=()):
        """No file, folder, shortcut or registry entry of the package."""
        left = self.prefix_files() - self.untouched - set(kept)
        # Windows Installer's own cache folder, which every Windows has.
        left.discard(os.path.join("windows", "Installer"))
        self.assertEqual(left, set())
        self.assertEqual(self.registry_markers(), set())

    @staticmethod
    def windows_path(unix_path):
        return "Z:" + unix_path.replace("/", "\\")

    def remove_when_done(self, package):
        """Should the case stop half way, the next one starts from a clean
        prefix all the same."""
        code = properties(package)["ProductCode"]
        self.addCleanup(self.prefix.run, [WINE, "msiexec", "/x", code, "/qn"],
                        timeout=INSTALL_TIMEOUT, check=False)

    def msiexec(self, name, *arguments, **properties):
        """Runs msiexec with a verbose log, and PROPERTY="VALUE" for each of
        properties; returns its exit status and the log's text."""
        log = os.path.join(self.logs, name + ".log")
        # Windows Installer reads a value with spaces quoted on its own:
        # INSTALLDIR="C:\Tools\FQ Setup". Wine makes a Windows command line
        # of our arguments by quoting each whole argument that has a space
        # ("INSTALLDIR=C:\Tools\FQ Setup"), which Wine 8's msiexec took but
        # Wine 10's, reading its command line as Windows Installer does,
        # refuses (1639, invalid command line), whatever the package. So the
        # properties go through cmd, which puts each into the command line
        # from the environment as it stands.
        settings = {f"FQ_PROPERTY_{i}": f'{key}="{value}"'
                    for i, (key, value) in enumerate(properties.items())}
        command = [WINE, "cmd", "/c", "msiexec"] if settings else [WINE, "msiexec"]
        status = self.prefix.run(
            command + [*arguments, *(f"%{setting}%" for setting in settings),
                       "/l*v", self.windows_path(log)],
            timeout=INSTALL_TIMEOUT, check=False, **settings).returncode
        # Windows-1252, as Wine writes it.
        with open(log, encoding="cp1252", errors="replace") as file:
            return status, file.read()

    def installed_program(self, folder):
        return self.prefix.unix_path(folder + "\\" + PROGRAM)

    def uninstall_entries(self):
        """The entries of Apps & features that name this program: {key: values},
        but for the date, which Wine's msiexec writes again on a repeated
        install."""
        listed = self.prefix.run([WINE, "reg", "query", UNINSTALL_KEY], output=True).stdout
        entries = {}
        for key in re.findall(r"^HKEY_LOCAL_MACHINE\\.*\\Uninstall\\(.+?)\r?$", listed, re.M):
            values = self.prefix.run([WINE, "reg", "query", UNINSTALL_KEY + "\\" + key],
                                     output=True).stdout
            found = dict(re.findall(r"^    (\S+)    REG_\w+    (.*?)\r?$", values, re.M))
            if found.get("DisplayName") == NAME:
                found.pop("InstallDate", None)
                entries[key] = found
        return entries

    @staticmethod
    def shortcut(log):
        """The shortcut, in the Start-menu folder that the install used."""
        folder = re.search(r"^Property\(S\): ProgramMenuFolder = (.+?)\r?$", log, re.M).group(1)
        return folder + NAME + ".lnk"

    def shortcut_target(self, link):
        """Where the shortcut points, and the folder it starts the program in."""
        return shortcut.target(self.prefix.unix_path(link))

    # --- the cases ------------------------------------------------------------

    def test_1_the_package_asks_for_a_per_machine_x64_install_with_its_shortcut_in_the_menu(self):
        info = summary(self.package)
        # The page count is the least Windows Installer that the package
        # needs: 4.0, which Windows 6.0 ships.
        self.assertEqual((info["Template"], info["Version"].split()[0]), ("x64;1033", "400"))
        found = properties(self.package)
        self.assertEqual(
            {key: found[key] for key in ("ALLUSERS", "ARPNOMODIFY", "ARPNOREPAIR", "ProductName",
                                         "Manufacturer", "ProductVersion")},
            {"ALLUSERS": "1", "ARPNOMODIFY": "1", "ARPNOREPAIR": "1", "ProductName": NAME,
             "Manufacturer": PUBLISHER, "ProductVersion": self.version})
        (shortcut,) = table(self.package, "Shortcut")
        self.assertEqual((shortcut["Directory_"], long_name(shortcut["Name"]), shortcut["Target"],
                          shortcut["WkDir"]),
                         ("ProgramMenuFolder", NAME, "[#Program]", "INSTALLDIR"))
        folders = {row["Directory"]: row for row in table(self.package, "Directory")}
        self.assertEqual((folders["INSTALLDIR"]["Directory_Parent"],
                          long_name(folders["INSTALLDIR"]["DefaultDir"])),
                         ("ProgramFiles64Folder", NAME))
        for component in table(self.package, "Component"):
            with self.subTest(component["Component"]):
                # msidbComponentAttributes64bit
                self.assertEqual(int(component["Attributes"]) & 256, 256)
        # Wine is 64-bit Windows 6.1, so these are read here, not tried.
        conditions = {row["Condition"]: row["Description"]
                      for row in table(self.package, "LaunchCondition")}
        self.assertEqual(conditions.get("Installed OR VersionNT64"),
                         "[ProductName] needs 64-bit Windows.")
        self.assertEqual(conditions.get("Installed OR VersionNT >= 600"),
                         "[ProductName] needs Windows Vista or later.")

    def test_1_the_tables_keep_the_validation_rules_that_apply_to_them(self):
        assert_validation_rules(self, self.package)

    def test_2_one_upgrade_code_a_product_code_per_version_and_a_package_code_per_build(self):
        codes = {}
        for package in (self.package, self.rebuilt, self.older):
            found = properties(package)
            codes[package] = (found["UpgradeCode"], found["ProductCode"],
                              summary(package)["Revision number (UUID)"])
        for package, (upgrade, product, build) in codes.items():
            with self.subTest(os.path.basename(package)):
                for code in (upgrade, product, build):
                    self.assertRegex(code, r"^\{[0-9A-F]{8}(-[0-9A-F]{4}){3}-[0-9A-F]{12}\}$")
                self.assertEqual(upgrade, codes[self.package][0])
        # The same version built around other bytes: the same product, another package.
        self.assertEqual(codes[self.rebuilt][1], codes[self.package][1])
        self.assertNotEqual(codes[self.rebuilt][2], codes[self.package][2])
        self.assertNotEqual(codes[self.older][1], codes[self.package][1])
        self.assertEqual(len({build for _, _, build in codes.values()}), 3)

    def test_3_a_silent_install_for_all_users_its_shortcut_a_repeat_and_removal_by_file(self):
        self.remove_when_done(self.package)
        status, log = self.msiexec("install", "/i", self.windows_path(self.package), "/qn")
        # 0, not 3010 or 1641: no restart is needed.
        self.assertEqual(status, 0, log[-2000:])
        installed = self.installed_program(DEFAULT_FOLDER)
        self.assertEqual(sha256(installed), sha256(self.program))

        link = self.shortcut(log)
        self.assertEqual(self.shortcut_target(link),
                         (DEFAULT_FOLDER + "\\" + PROGRAM, DEFAULT_FOLDER + "\\"))
        (entry,) = self.uninstall_entries().values()
        self.assertEqual(
            {key: entry.get(key) for key in ("DisplayName", "Publisher", "DisplayVersion",
                                              "NoModify", "NoRepair")},
            {"DisplayName": NAME, "Publisher": PUBLISHER, "DisplayVersion": self.version,
             "NoModify": "0x1", "NoRepair": "0x1"})
        self.assertTrue({NAME, packed(properties(self.package)["ProductCode"])}
                        <= self.registry_markers())

        self.start_from_shortcut(link)

        # The same package again finds itself installed and changes nothing.
        before = os.stat(installed)
        entries = self.uninstall_entries()
        status, log = self.msiexec("repeat", "/i", self.windows_path(self.package), "/qn")
        self.assertEqual(status, 0, log[-2000:])
        after = os.stat(installed)
        self.assertEqual((after.st_ino, after.st_mtime_ns), (before.st_ino, before.st_mtime_ns))
        self.assertEqual(self.uninstall_entries(), entries)

        status, log = self.msiexec("remove-by-file", "/x", self.windows_path(self.package), "/qn")
        self.assertEqual(status, 0, log[-2000:])
        self.assertFalse(os.path.lexists(self.prefix.unix_path(link)))
        self.assert_nothing_left()

    def start_from_shortcut(self, link):
        """As a user starts it from the Start menu: the program finds no driver
        registered, says so and ends with status 1."""
        reader = BoxReader(self.prefix, os.path.join(FIXTURES, "boxreader.exe"), INSTALL_TIMEOUT)
        self.addCleanup(reader.close)
        started = self.prefix.run([WINE, "start", link], check=False)
        self.assertEqual(started.returncode, 0)
        box = reader.box()
        program_path = DEFAULT_FOLDER + "\\" + PROGRAM
        self.assertEqual((box["process"], box["title"], box["text"]),
                         (program_path, NAME, FAILURE_NOTICE))
        screenshot(self.display, os.path.join(ARTIFACTS, "failure-notice-from-shortcut.png"))
        pid = adopted(program_path)
        self.assertIsNotNone(pid, "the program is not among this process's children")
        reader.press()
        self.assertEqual(wait_for_child(pid, STEP_TIMEOUT, "the program, its box closed"), 1)

    def test_4_an_upgrade_in_a_chosen_folder_a_refused_downgrade_and_removal_by_product_code(self):
        tools = self.prefix.unix_path(TOOLS_FOLDER)
        os.mkdir(tools)
        self.addCleanup(shutil.rmtree, tools, ignore_errors=True)
        with open(os.path.join(tools, "notes.txt"), "w") as notes:
            notes.write("the administrator's own\n")
        self.remove_when_done(self.package)
        self.remove_when_done(self.older)

        status, log = self.msiexec("older", "/i", self.windows_path(self.older), "/qn",
                                   INSTALLDIR=CHOSEN_FOLDER)
        self.assertEqual(status, 0, log[-2000:])
        installed = self.installed_program(CHOSEN_FOLDER)
        self.assertEqual(sha256(installed), sha256(OLDER_PROGRAM))
        self.assertEqual(self.shortcut_target(self.shortcut(log)),
                         (CHOSEN_FOLDER + "\\" + PROGRAM, CHOSEN_FOLDER + "\\"))
        self.assertEqual([e["DisplayVersion"] for e in self.uninstall_entries().values()],
                         [OLDER_VERSION])

        # No folder given: the newer version replaces the older where it is.
        status, log = self.msiexec("upgrade", "/i", self.windows_path(self.package), "/qn")
        self.assertEqual(status, 0, log[-2000:])
        self.assertEqual(sha256(installed), sha256(self.program))
        self.assertFalse(os.path.exists(self.prefix.unix_path(DEFAULT_FOLDER)))
        self.assertEqual(self.shortcut_target(self.shortcut(log)),
                         (CHOSEN_FOLDER + "\\" + PROGRAM, CHOSEN_FOLDER + "\\"))
        entries = self.uninstall_entries()
        product_code = properties(self.package)["ProductCode"]
        self.assertEqual([(key, e["DisplayVersion"]) for key, e in entries.items()],
                         [(product_code, self.version)])

        # The older version over the newer, with the basic interface: the
        # refusal in a box of its own, and nothing changed.
        before = os.stat(installed)
        reader = BoxReader(self.prefix, os.path.join(FIXTURES, "boxreader.exe"),
                           2 * INSTALL_TIMEOUT)
        self.addCleanup(reader.close)
        log_path = os.path.join(self.logs, "downgrade.log")
        downgrade = subprocess.Popen(
            [WINE, "msiexec", "/i", self.windows_path(self.older), "/qb",
             "/l*v", self.windows_path(log_path)],
            env=self.prefix.env, stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
            stderr=subprocess.DEVNULL)
        self.addCleanup(lambda: downgrade.poll() is None and downgrade.kill())
        deadline = time.monotonic() + INSTALL_TIMEOUT
        while not reader.ready():
            if downgrade.poll() is not None or time.monotonic() > deadline:
                with open(log_path, encoding="cp1252", errors="replace") as log:
                    self.fail(f"no box from msiexec (status {downgrade.poll()}): "
                              + log.read()[-3000:])
            time.sleep(0.1)
        box = reader.box()
        self.assertEqual((box["process"], box["text"]),
                         ("C:\\windows\\system32\\msiexec.exe", DOWNGRADE_TEXT))
        screenshot(self.display, os.path.join(ARTIFACTS, "downgrade-refused.png"))
        reader.press()
        self.assertEqual(downgrade.wait(INSTALL_TIMEOUT), ERROR_INSTALL_FAILURE)
        after = os.stat(installed)
        self.assertEqual((after.st_ino, after.st_mtime_ns), (before.st_ino, before.st_mtime_ns))
        self.assertEqual(self.uninstall_entries(), entries)

        status, log = self.msiexec("remove-by-code", "/x", product_code, "/qn")
        self.assertEqual(status, 0, log[-2000:])
        self.assert_nothing_left(kept=["Werkzeuge für Ärzte",
                                       os.path.join("Werkzeuge für Ärzte", "notes.txt")])


if __name__ == "__main__":
    unittest.main()
