"""The x86 Windows Installer package of the run's shared signed release
under Debian 13's Wine 10, in a 64-bit prefix of the userland that
run_userland.py makes (WINE_USERLAND): its tables, and beside the x64
package a silent install into Program Files (x86), its shortcut and its own
Apps & features entry, an upgrade from an older version, a refused
downgrade, and removal that leaves the x64 package as it was.

A 64-bit Windows keeps a 32-bit package's registry values in its 32-bit
view (WOW6432Node), so both views are read, each named: with 32-bit Wine
installed, a bare "wine reg" reads the 32-bit view only.
"""

import os
import re
import shutil
import sys
import tempfile
import unittest

from wine_prefix import STEP_TIMEOUT, WINE, BoxReader, WinePrefix, inside, outside, screenshot
from wine_prefix import start_x_server
import shortcut
from test_msi import DEFAULT_FOLDER, ERROR_INSTALL_FAILURE, FAILURE_NOTICE
from test_msi import NAME, OLDER_VERSION, PROGRAM, PUBLISHER, UNINSTALL_KEY
from test_msi import assert_validation_rules, long_name, packed, properties, sha256, summary
from test_msi import table
from test_msi_arm64 import adopted_program

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "release"))
import checkout  # noqa: E402
import shared_release  # noqa: E402
from subreaper import become_subreaper, wait_for_child  # noqa: E402

SOURCE = os.environ.get("FQ_SOURCE_DIR", "")
SHARED_RELEASE = os.environ.get("FQ_SHARED_RELEASE", "")
# The x86 program as the windows-x86 preset built it: the older version's.
OLDER_PROGRAM = os.environ.get("WINDOWS_PROGRAM", "")
FIXTURES = os.environ.get("WINE_FIXTURES", "")
ARTIFACTS = os.environ.get("WINE_ARTIFACTS", "")

X86_NAME = NAME + " (x86)"
FOLDER = "C:\\Program Files (x86)\\" + X86_NAME
VIEWS = ("/reg:64", "/reg:32")
INSTALL_TIMEOUT = 600
# msidbComponentAttributes64bit
COMPONENT_64_BIT = 256


class X86InstallerTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        if not (SOURCE and SHARED_RELEASE and OLDER_PROGRAM and FIXTURES and ARTIFACTS
                and outside("/")):
            raise AssertionError("missing for the x86 package's tests: the environment")
        os.makedirs(ARTIFACTS, exist_ok=True)
        dist = shared_release.dist_of(SHARED_RELEASE)
        cls.version = checkout.project_version(SOURCE)
        cls.program = os.path.join(dist, "FennelQuarryDsnSetup-x86.exe")
        cls.x64_program = os.path.join(dist, PROGRAM)
        cls.released = {architecture: os.path.join(
            dist, f"FennelQuarryDsnSetup-{cls.version}-{architecture}.msi")
            for architecture in ("x86", "x64", "arm64")}
        # Wine reads them from inside the userland.
        cls.temp = tempfile.mkdtemp(prefix="fq-msi-", dir=outside("/tmp"))
        cls.addClassCleanup(shutil.rmtree, cls.temp, ignore_errors=True)
        cls.package = shutil.copy(cls.released["x86"], cls.temp)
        cls.x64_package = shutil.copy(cls.released["x64"], cls.temp)
        clone = shared_release.checkout_of(SHARED_RELEASE)
        cls.older = checkout.build_windows_installer(
            clone, OLDER_PROGRAM, OLDER_VERSION, os.path.join(cls.temp, "older-x86.msi"),
            checkout.commit_time(clone), "x86")
        codes = [properties(p)["ProductCode"] for p in (cls.package, cls.older)]
        codes.append(properties(cls.package)["UpgradeCode"])
        components = [row["ComponentId"] for row in table(cls.package, "Component")]
        # What the registry holds of the x86 package while it is installed.
        cls.markers = {X86_NAME, *codes, *map(packed, codes + components)}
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
        shutil.copy(log, os.path.join(ARTIFACTS, "x86-" + name + ".log"))
        return status, text

    def remove_when_done(self, package):
        code = properties(package)["ProductCode"]
        self.addCleanup(self.prefix.run, [WINE, "msiexec", "/x", code, "/qn"],
                        timeout=INSTALL_TIMEOUT, check=False)

    def drive_c(self):
        root = self.prefix.unix_path("C:\\")
        return {os.path.relpath(os.path.join(folder, name), root)
                for folder, folders, files in os.walk(root) for name in folders + files}

    def uninstall_entries(self):
        """The entries of Apps & features that name one of the programs, in
        either view: {(view, key): values}, but for the date."""
        entries = {}
        for view in VIEWS:
            listed = self.prefix.run([WINE, "reg", "query", UNINSTALL_KEY, view],
                                     output=True).stdout
            for key in re.findall(r"^HKEY_LOCAL_MACHINE\\.*\\Uninstall\\(.+?)\r?$", listed, re.M):
                values = self.prefix.run([WINE, "reg", "query", UNINSTALL_KEY + "\\" + key, view],
                                         output=True).stdout
                found = dict(re.findall(r"^    (\S+)    REG_\w+    (.*?)\r?$", values, re.M))
                if found.get("DisplayName", "").startswith(NAME):
                    found.pop("InstallDate", None)
                    entries[(view, key)] = found
        return entries

    def registry_markers(self):
        """Which of the x86 package's names and codes the registry holds, in
        either view."""
        held = set()
        for hive in ("HKLM", "HKCU"):
            for view in VIEWS:
                exported = os.path.join(self.temp, hive + view[5:] + ".reg")
                self.prefix.run([WINE, "reg", "export", hive, self.windows_path(exported), "/y",
                                 view], timeout=INSTALL_TIMEOUT)
                with open(exported, "rb") as file:
                    text = file.read().decode("utf-16").upper()
                held |= {marker for marker in self.markers if marker.upper() in text}
        return held

    def shortcut(self, log):
        folder = re.search(r"^Property\(S\): ProgramMenuFolder = (.+?)\r?$", log, re.M).group(1)
        return folder + X86_NAME + ".lnk"

    def shortcut_target(self, link):
        return shortcut.target(self.prefix.unix_path(link))

    # --- the cases ------------------------------------------------------------

    def test_1_a_32_bit_package_of_its_own_keeping_the_validation_rules(self):
        info = summary(self.package)
        self.assertEqual((info["Template"], info["Version"].split()[0]), ("Intel;1033", "400"))
        ours = properties(self.package)
        self.assertEqual((ours["ProductName"], ours["Manufacturer"], ours["ALLUSERS"],
                          ours["ProductVersion"]), (X86_NAME, PUBLISHER, "1", self.version))
        # No code or component shared with the x64 or the ARM64 package.
        others = [self.released["x64"], self.released["arm64"]]
        for code in ("UpgradeCode", "ProductCode"):
            self.assertEqual(len({properties(p)[code] for p in [self.package] + others}), 3, code)
        components = table(self.package, "Component")
        for other in others:
            self.assertEqual({row["ComponentId"] for row in components}
                             & {row["ComponentId"] for row in table(other, "Component")}, set())
        for component in components:
            with self.subTest(component["Component"]):
                self.assertEqual(int(component["Attributes"]) & COMPONENT_64_BIT, 0)
        folders = {row["Directory"]: row for row in table(self.package, "Directory")}
        self.assertEqual((folders["INSTALLDIR"]["Directory_Parent"],
                          long_name(folders["INSTALLDIR"]["DefaultDir"])),
                         ("ProgramFilesFolder", X86_NAME))
        (shortcut,) = table(self.package, "Shortcut")
        self.assertEqual(long_name(shortcut["Name"]), X86_NAME)
        self.assertEqual({row["Key"] for row in table(self.package, "Registry")},
                         {"Software\\" + X86_NAME})
        # It installs on 32-bit Windows too.
        conditions = {row["Condition"] for row in table(self.package, "LaunchCondition")}
        self.assertNotIn("Installed OR VersionNT64", conditions)
        self.assertIn("Installed OR VersionNT >= 600", conditions)
        assert_validation_rules(self, self.package)

    def test_2_beside_the_x64_package_upgraded_started_downgrade_refused_and_removed(self):
        self.remove_when_done(self.x64_package)
        status, log = self.msiexec("x64-install", "/i", self.windows_path(self.x64_package), "/qn")
        self.assertEqual(status, 0, log[-2000:])
        x64_link = re.search(r"^Property\(S\): ProgramMenuFolder = (.+?)\r?$", log,
                             re.M).group(1) + NAME + ".lnk"
        x64_entries = self.uninstall_entries()
        self.assertEqual([e["DisplayName"] for e in x64_entries.values()], [NAME])
        before_x86 = self.drive_c()

        # The older version, then the released one over it.
        self.remove_when_done(self.package)
        self.remove_when_done(self.older)
        status, log = self.msiexec("x86-older", "/i", self.windows_path(self.older), "/qn")
        self.assertEqual(status, 0, log[-2000:])
        installed = self.prefix.unix_path(FOLDER + "\\" + PROGRAM)
        self.assertEqual(sha256(installed), sha256(OLDER_PROGRAM))
        status, log = self.msiexec("x86-upgrade", "/i", self.windows_path(self.package), "/qn")
        self.assertEqual(status, 0, log[-2000:])
        self.assertEqual(sha256(installed), sha256(self.program))
        link = self.shortcut(log)
        self.assertEqual(self.shortcut_target(link),
                         (FOLDER + "\\" + PROGRAM, FOLDER + "\\"))
        # Both stay, each with its own entry; the x86 one only once, upgraded.
        entries = self.uninstall_entries()
        x86_entries = {key: e for key, e in entries.items() if key not in x64_entries}
        self.assertEqual({key: entries[key] for key in x64_entries}, x64_entries)
        ((key, entry),) = x86_entries.items()
        self.assertEqual(key[1], properties(self.package)["ProductCode"])
        self.assertEqual(
            {name: entry.get(name) for name in ("DisplayName", "Publisher", "DisplayVersion",
                                                "NoModify", "NoRepair")},
            {"DisplayName": X86_NAME, "Publisher": PUBLISHER, "DisplayVersion": self.version,
             "NoModify": "0x1", "NoRepair": "0x1"})
        self.assertEqual(sha256(self.prefix.unix_path(DEFAULT_FOLDER + "\\" + PROGRAM)),
                         sha256(self.x64_program))

        # As a user starts it: no driver is registered, so the notice, and 1.
        reader = BoxReader(self.prefix, os.path.join(FIXTURES, "boxreader.exe"), INSTALL_TIMEOUT)
        self.addCleanup(reader.close)
        self.assertEqual(self.prefix.run([WINE, "start", link], check=False).returncode, 0)
        box = reader.box(timeout=INSTALL_TIMEOUT)
        self.assertEqual((box["process"], box["title"], box["text"]),
                         (FOLDER + "\\" + PROGRAM, NAME, FAILURE_NOTICE))
        screenshot(self.display, os.path.join(ARTIFACTS, "x86-failure-notice-from-shortcut.png"))
        pid = adopted_program()
        self.assertIsNotNone(pid, "the program is not among this process's children")
        reader.press()
        self.assertEqual(wait_for_child(pid, STEP_TIMEOUT, "the program, its box closed"), 1)

        # The older version again is refused, and changes nothing. Silent,
        # Wine logs no text for the refusal (the x64 group reads its box),
        # only the newer product found.
        before = os.stat(installed)
        status, log = self.msiexec("x86-downgrade", "/i", self.windows_path(self.older), "/qn")
        self.assertEqual(status, ERROR_INSTALL_FAILURE, log[-2000:])
        self.assertRegex(log, r"(?m)^Property\(S\): WIX_DOWNGRADE_DETECTED = "
                         + re.escape(properties(self.package)["ProductCode"]) + r"\r?$")
        after = os.stat(installed)
        self.assertEqual((after.st_ino, after.st_mtime_ns), (before.st_ino, before.st_mtime_ns))
        self.assertEqual(self.uninstall_entries(), entries)

        # Its removal leaves the x64 package as it was, and nothing of its own.
        status, log = self.msiexec("x86-remove", "/x", properties(self.package)["ProductCode"],
                                   "/qn")
        self.assertEqual(status, 0, log[-2000:])
        self.assertEqual(self.uninstall_entries(), x64_entries)
        self.assertEqual(self.registry_markers(), set())
        left = self.drive_c() - before_x86
        left.discard(os.path.join("windows", "Installer"))
        self.assertEqual(left, set())
        self.assertFalse(os.path.lexists(self.prefix.unix_path(link)))
        self.assertTrue(os.path.lexists(self.prefix.unix_path(x64_link)))
        self.assertEqual(sha256(self.prefix.unix_path(DEFAULT_FOLDER + "\\" + PROGRAM)),
                         sha256(self.x64_program))

        status, log = self.msiexec("x64-remove", "/x", self.windows_path(self.x64_package), "/qn")
        self.assertEqual(status, 0, log[-2000:])
        self.assertEqual(self.uninstall_entries(), {})


if __name__ == "__main__":
    unittest.main()
