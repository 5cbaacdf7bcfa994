"""The ARM64 Windows Installer package of the run's shared signed release,
installed silently by an arm64 Wine's msiexec, its program started from its
Start-menu shortcut, and removed. Runs in the arm64 userland that
run_userland.py makes (WINE_USERLAND); the x64 package's group covers upgrades,
downgrades and chosen folders, which the same tables drive here.
"""

import os
import re
import shutil
import subprocess
import sys
import tempfile
import unittest

from wine_prefix import STEP_TIMEOUT, WINE, BoxReader, WinePrefix, inside, outside, screenshot
from wine_prefix import start_x_server
import shortcut
from test_msi import FAILURE_NOTICE, NAME, PROGRAM, children, long_name, properties
from test_msi import sha256, summary, table

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "release"))
import checkout  # noqa: E402
import shared_release  # noqa: E402
from subreaper import become_subreaper, wait_for_child  # noqa: E402

SOURCE = os.environ.get("FQ_SOURCE_DIR", "")
SHARED_RELEASE = os.environ.get("FQ_SHARED_RELEASE", "")
FIXTURES = os.environ.get("WINE_FIXTURES", "")
ARTIFACTS = os.environ.get("WINE_ARTIFACTS", "")

ARM64_NAME = NAME + " (ARM64)"
FOLDER = "C:\\Program Files\\" + ARM64_NAME
INSTALL_TIMEOUT = 300
# Wine 8's installer sets VersionNT64 and ProgramFiles64Folder on x64 systems
# only, and ignores them on its command line; Windows on ARM64 sets both. The
# copy that Wine installs has them in its Property table, as Windows would set
# them, so that the package's own launch condition and folders are what runs.
AS_WINDOWS_ON_ARM64 = {"VersionNT64": "601", "ProgramFiles64Folder": "C:\\Program Files\\"}
MSIBUILD = "/usr/bin/msibuild"


def adopted_program():
    """The child of this process that runs the program. Under qemu a
    process's command line is the emulator's, which names the program among
    its arguments, not first."""
    return next((pid for pid, arguments in children()
                 if any(a.endswith("\\" + PROGRAM) for a in arguments)), None)


class Arm64InstallerTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        if not (SOURCE and SHARED_RELEASE and FIXTURES and ARTIFACTS and outside("/")):
            raise AssertionError("missing for the ARM64 package's tests: the environment")
        os.makedirs(ARTIFACTS, exist_ok=True)
        dist = shared_release.dist_of(SHARED_RELEASE)
        version = checkout.project_version(SOURCE)
        cls.program = os.path.join(dist, "FennelQuarryDsnSetup-arm64.exe")
        cls.x64_package = os.path.join(dist, f"FennelQuarryDsnSetup-{version}-x64.msi")
        released = os.path.join(dist, f"FennelQuarryDsnSetup-{version}-arm64.msi")
        # Wine reads it from inside the userland.
        cls.temp = tempfile.mkdtemp(prefix="fq-msi-", dir=outside("/tmp"))
        cls.addClassCleanup(shutil.rmtree, cls.temp, ignore_errors=True)
        cls.released = released
        cls.package = os.path.join(cls.temp, os.path.basename(released))
        shutil.copy(released, cls.package)
        for name, value in AS_WINDOWS_ON_ARM64.items():
            subprocess.run([MSIBUILD, cls.package, "-q", "INSERT INTO Property (Property, Value) "
                            f"VALUES ('{name}', '{value}')"], check=True, timeout=STEP_TIMEOUT)
        cls.display, stop_x_server = start_x_server()
        cls.addClassCleanup(stop_x_server)
        cls.prefix = WinePrefix(os.path.join(cls.temp, "wine"), cls.display, FIXTURES)
        cls.addClassCleanup(cls.prefix.stop)
        become_subreaper()

    @staticmethod
    def windows_path(path):
        return "Z:" + inside(path).replace("/", "\\")

    def msiexec(self, name, *arguments):
        log = os.path.join(self.temp, name + ".log")
        status = self.prefix.run([WINE, "msiexec", *arguments, "/l*v", self.windows_path(log)],
                                 timeout=INSTALL_TIMEOUT, check=False).returncode
        with open(log, encoding="cp1252", errors="replace") as file:
            text = file.read()
        shutil.copy(log, os.path.join(ARTIFACTS, "arm64-" + name + ".log"))
        return status, text

    def drive_c(self):
        root = self.prefix.unix_path("C:\\")
        return {os.path.relpath(os.path.join(folder, name), root)
                for folder, folders, files in os.walk(root) for name in folders + files}

    def test_1_an_arm64_package_for_windows_installer_5_beside_the_x64_one(self):
        info = summary(self.released)
        self.assertEqual((info["Template"], info["Version"].split()[0]), ("Arm64;1033", "500"))
        ours, x64 = properties(self.released), properties(self.x64_package)
        self.assertEqual((ours["ProductName"], ours["ALLUSERS"], ours["ProductVersion"]),
                         (ARM64_NAME, "1", x64["ProductVersion"]))
        # A product of its own: no code, folder or key shared with the x64 one.
        self.assertNotEqual(ours["UpgradeCode"], x64["UpgradeCode"])
        self.assertNotEqual(ours["ProductCode"], x64["ProductCode"])
        components = table(self.released, "Component")
        x64_components = table(self.x64_package, "Component")
        self.assertEqual({row["ComponentId"] for row in components}
                         & {row["ComponentId"] for row in x64_components}, set())
        for component in components:
            with self.subTest(component["Component"]):
                self.assertEqual(int(component["Attributes"]) & 256, 256)  # 64-bit
        folders = {row["Directory"]: row for row in table(self.released, "Directory")}
        self.assertEqual((folders["INSTALLDIR"]["Directory_Parent"],
                          long_name(folders["INSTALLDIR"]["DefaultDir"])),
                         ("ProgramFiles64Folder", ARM64_NAME))
        (shortcut,) = table(self.released, "Shortcut")
        self.assertEqual(long_name(shortcut["Name"]), ARM64_NAME)
        self.assertEqual({row["Key"] for row in table(self.released, "Registry")},
                         {"Software\\" + ARM64_NAME})

    def test_2_installed_silently_started_from_its_shortcut_and_removed(self):
        untouched = self.drive_c()
        code = properties(self.package)["ProductCode"]
        self.addCleanup(self.prefix.run, [WINE, "msiexec", "/x", code, "/qn"],
                        timeout=INSTALL_TIMEOUT, check=False)
        status, log = self.msiexec("install", "/i", self.windows_path(self.package), "/qn")
        self.assertEqual(status, 0, log[-2000:])
        installed = self.prefix.unix_path(FOLDER + "\\" + PROGRAM)
        self.assertEqual(sha256(installed), sha256(self.program))
        menu = re.search(r"^Property\(S\): ProgramMenuFolder = (.+?)\r?$", log, re.M).group(1)
        link = menu + ARM64_NAME + ".lnk"
        self.assertEqual(shortcut.target(self.prefix.unix_path(link)),
                         (FOLDER + "\\" + PROGRAM, FOLDER + "\\"))

        # As a user starts it: no driver is registered, so the notice, and 1.
        reader = BoxReader(self.prefix, os.path.join(FIXTURES, "boxreader.exe"), INSTALL_TIMEOUT)
        self.addCleanup(reader.close)
        self.assertEqual(self.prefix.run([WINE, "start", link], check=False).returncode, 0)
        box = reader.box(timeout=INSTALL_TIMEOUT)
        program_path = FOLDER + "\\" + PROGRAM
        self.assertEqual((box["process"], box["title"], box["text"]),
                         (program_path, NAME, FAILURE_NOTICE))
        screenshot(self.display, os.path.join(ARTIFACTS, "arm64-failure-notice-from-shortcut.png"))
        pid = adopted_program()
        self.assertIsNotNone(pid, "the program is not among this process's children")
        reader.press()
        self.assertEqual(wait_for_child(pid, STEP_TIMEOUT, "the program, its box closed"), 1)

        status, log = self.msiexec("remove", "/x", self.windows_path(self.package), "/qn")
        self.assertEqual(status, 0, log[-2000:])
        left = self.drive_c() - untouched
        left.discard(os.path.join("windows", "Installer"))
        self.assertEqual(left, set())


if __name__ == "__main__":
    unittest.main()
