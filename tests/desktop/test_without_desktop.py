"""The Linux program where no desktop is, or none is needed: a run that
succeeds connects to no display; without a display, or without a usable GTK,
each notice goes to standard error; the program links neither GTK nor the
installer.

Run through ctest: the paths of the program and of the helpers come in
environment variables.
"""

import os
import re
import subprocess
import unittest

# program first: it puts the unixODBC group's helpers on the path.
from program import (FAILURE_PREFIX, FAILURE_TITLE, FALLBACK_TEXT, INCOMPLETE_TOOLKIT_DIR,
                     INSTALLER_LIBRARY, INSTALLER_TITLE, MARKUP_INSTALLER_DIR, MARKUP_TEXT,
                     MISSING_LIBRARY_TEXT, PATIENCE, PROGRAM, SETUP_LIBRARY, TOOLKIT_LIBRARIES,
                     UNIT_TESTS, ProgramTest, hidden, stderr_notice)
import odbc_config  # noqa: E402
from display_trap import ConnectionTrap  # noqa: E402

# What a program may need at load time: the C and C++ runtimes.
RUNTIME_LIBRARIES = {"libc.so.6", "libm.so.6", "ld-linux-x86-64.so.2", "libstdc++.so.6",
                     "libgcc_s.so.1"}
# The asan preset's program needs ASan's and UBSan's runtimes as well.
SANITIZED = bool(os.environ.get("FQ_SANITIZED"))
SANITIZER_RUNTIME = re.compile(r"lib(asan|ubsan)\.so\.\d+")


class WithoutDesktopTest(ProgramTest):
    def test_success_run(self):
        """A run that succeeds shows no window and never connects to a
        display; the same trap does see a failing run come."""
        self.start_xvfb()
        record = os.path.join(self.work, "setup-record")
        config = dict(self.odbc_config(SETUP_LIBRARY), FQ_SETUP_RECORD=record)

        status, out, err = self.run_program(config)
        self.assertEqual((status, out, err), (0, "", ""))
        self.assertEqual(self.windows(), {})
        self.assertEqual(self.dialogs_shown(), [])
        self.assertEqual(len(odbc_config.read_setup_record(record)), 1,
                         "the driver's setup was not called once")

        trap = ConnectionTrap(self.work, PATIENCE)
        self.addCleanup(trap.close)
        trapped = {"DISPLAY": trap.display, "WAYLAND_DISPLAY": trap.wayland_display}
        status, out, err = self.run_program(dict(config, **trapped), display=False)
        self.assertEqual((status, out, err), (0, "", ""))
        self.assertEqual(trap.seen(), 0, "a run that succeeded connected to a display")

        # The trap works: a refused setup goes looking for a display, finds
        # none and falls back to standard error.
        status, out, err = self.run_program(dict(config, FQ_SETUP_RESULT="refuse", **trapped),
                                            display=False)
        self.assertEqual((status, out), (1, ""))
        self.assertGreaterEqual(trap.seen(), 1, "the failing run did not reach the trap")
        self.assertTrue(err.startswith(f"{FAILURE_TITLE}\n{FAILURE_PREFIX}"), repr(err))

    def test_no_display(self):
        """Without a display each notice goes to standard error, byte for
        byte: title, newline, text, newline."""
        markup = {"LD_LIBRARY_PATH": MARKUP_INSTALLER_DIR}
        cases = [
            ("neither variable set", markup),
            ("both set but empty", dict(markup, DISPLAY="", WAYLAND_DISPLAY="")),
            # No server behind these names: the private runtime folder and the
            # X socket folder hold none.
            ("an X display that names no server", dict(markup, DISPLAY=":5999")),
            ("a Wayland display that names no server",
             dict(markup, WAYLAND_DISPLAY="fq-no-such-compositor")),
        ]
        for name, environment in cases:
            with self.subTest(name):
                status, out, err = self.run_program(dict(self.odbc_config(), **environment),
                                                    display=False)
                self.assertEqual((status, out), (1, ""))
                self.assertEqual(err, stderr_notice(FAILURE_TITLE, FAILURE_PREFIX + MARKUP_TEXT))
                self.assertEqual(self.dialogs_shown(), [])

        # A display that is named but cannot be opened, by either variable.
        trap = ConnectionTrap(self.work, PATIENCE)
        self.addCleanup(trap.close)
        for names in (["DISPLAY"], ["WAYLAND_DISPLAY"], ["DISPLAY", "WAYLAND_DISPLAY"]):
            with self.subTest(unusable=names):
                before = trap.seen()
                trapped = {name: {"DISPLAY": trap.display,
                                  "WAYLAND_DISPLAY": trap.wayland_display}[name]
                           for name in names}
                status, out, err = self.run_program(
                    dict(self.odbc_config(), **trapped, **markup), display=False)
                self.assertEqual((status, out), (1, ""))
                self.assertGreaterEqual(trap.seen() - before, len(names),
                                        "the program did not try the display")
                self.assertEqual(err, stderr_notice(FAILURE_TITLE, FAILURE_PREFIX + MARKUP_TEXT))

        if os.geteuid() != 0:
            self.fail("the installer-missing form needs root (unshare -m)")
        with self.subTest("installer missing"):
            status, out, err = self.run_program(self.odbc_config(SETUP_LIBRARY), display=False,
                                                wrapper=hidden(INSTALLER_LIBRARY))
            self.assertEqual((status, out), (1, ""))
            self.assertEqual(err, stderr_notice(INSTALLER_TITLE, MISSING_LIBRARY_TEXT) * 2 +
                             stderr_notice(FAILURE_TITLE, FAILURE_PREFIX + FALLBACK_TEXT))

    def test_program_links(self):
        """The program needs the C and C++ runtimes at load time and nothing
        else: neither the toolkit nor the installer library is linked, and the
        program's own installer entries are not exported, where they could
        stand in for the installer's."""
        def needed(path):
            dynamic = subprocess.run(["readelf", "-d", path], capture_output=True, text=True,
                                     check=True, timeout=PATIENCE).stdout
            return re.findall(r"\(NEEDED\)\s+Shared library: \[(.+)\]", dynamic)

        program_needs = set(needed(PROGRAM))
        if SANITIZED:
            sanitizer_runtimes = {name for name in program_needs
                                  if SANITIZER_RUNTIME.fullmatch(name)}
            self.assertEqual(len(sanitizer_runtimes), 2, program_needs)
            program_needs -= sanitizer_runtimes
        self.assertLessEqual(program_needs, RUNTIME_LIBRARIES)
        self.assertEqual([name for name in needed(UNIT_TESTS) if "gtk" in name or "gdk" in name],
                         [])
        exported = subprocess.run(["nm", "-D", "--defined-only", PROGRAM], capture_output=True,
                                  text=True, check=True, timeout=PATIENCE).stdout
        self.assertEqual([line for line in exported.splitlines() if " SQL" in line], [])

    def test_toolkit_missing(self):
        """On a machine without GTK, with a live display all the same, the
        program starts and every notice goes to standard error, as it does
        without a display; the exit statuses are as ever."""
        self.assertEqual(os.geteuid(), 0, "hiding the toolkit needs root (unshare -m)")
        self.start_xvfb()
        config = self.odbc_config()
        text = self.unixodbc_refusal_text(config)
        no_toolkit = hidden(*TOOLKIT_LIBRARIES)

        status, out, err = self.run_program(config, wrapper=no_toolkit)
        self.assertEqual((status, out), (1, ""))
        self.assertEqual(err, stderr_notice(FAILURE_TITLE, FAILURE_PREFIX + text))

        status, out, err = self.run_program(self.odbc_config(SETUP_LIBRARY),
                                            wrapper=hidden(INSTALLER_LIBRARY, *TOOLKIT_LIBRARIES))
        self.assertEqual((status, out), (1, ""))
        self.assertEqual(err, stderr_notice(INSTALLER_TITLE, MISSING_LIBRARY_TEXT) * 2 +
                         stderr_notice(FAILURE_TITLE, FAILURE_PREFIX + FALLBACK_TEXT))

        record = os.path.join(self.work, "setup-record")
        status, out, err = self.run_program(
            dict(self.odbc_config(SETUP_LIBRARY), FQ_SETUP_RECORD=record), wrapper=no_toolkit)
        self.assertEqual((status, out, err), (0, "", ""))
        self.assertEqual(len(odbc_config.read_setup_record(record)), 1,
                         "the driver's setup was not called once")
        self.assertEqual(self.windows(), {})
        self.assertEqual(self.dialogs_shown(), [])

    def test_toolkit_incomplete(self):
        """A libgtk-3.so.0 that lacks entries the program needs is not used:
        the notice goes to standard error, and the program neither crashes
        nor shows anything."""
        self.start_xvfb()
        config = self.odbc_config()
        text = self.unixodbc_refusal_text(config)
        status, out, err = self.run_program(dict(config, LD_LIBRARY_PATH=INCOMPLETE_TOOLKIT_DIR))
        self.assertEqual((status, out), (1, ""))
        self.assertEqual(err, stderr_notice(FAILURE_TITLE, FAILURE_PREFIX + text))
        self.assertEqual(self.windows(), {})


if __name__ == "__main__":
    unittest.main()
