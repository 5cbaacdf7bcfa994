"""The Linux program's notices as GTK dialogs, on a private Xvfb server, over
a private unixODBC configuration.

Each dialog is found by its title with xdotool, photographed, and closed from
outside (Enter, Escape, a click on OK, or the close request of a window
manager). The dialog probe, loaded into the program, writes down what each
dialog shows, as its text is drawn.

Run through ctest: the paths of the program and of the helpers come in
environment variables.
"""

import os
import re
import time
import unittest

import xserver
from dialog_probe import notice
from program import (BUSY_INSTALLER_DIR, CLOSE_WINDOW, FAILURE_PREFIX, FAILURE_TITLE,
                     FALLBACK_TEXT, HYPHENS_ENTRY, INSTALLER_LIBRARY, INSTALLER_TITLE, LONG_TEXTS,
                     MARKUP_INSTALLER_DIR, MARKUP_TEXT, MISSING_ENTRY_TEXT, MISSING_LIBRARY_TEXT,
                     PATIENCE, PROGRAM, SETUP_LIBRARY, WATCH, ProgramTest, hidden, stop,
                     without_entry)


class DialogTest(ProgramTest):
    def wait_for_dialog(self, process, title, seen_before):
        """Waits for the next dialog, checks that it is the only window and
        that the program waits in it; returns its window id."""
        deadline = time.monotonic() + PATIENCE
        windows = self.windows()
        while not windows:
            self.assertIsNone(process.poll(), f"the program ended before showing {title!r}")
            self.assertLess(time.monotonic(), deadline, f"no dialog {title!r} appeared")
            time.sleep(0.05)
            windows = self.windows()
        matches = self.x("xdotool", "search", "--onlyvisible", "--name", f"^{re.escape(title)}$",
                         check=False).stdout.split()
        self.assertEqual(list(windows.values()), [title])
        self.assertEqual(matches, list(windows))
        time.sleep(WATCH)
        self.assertIsNone(process.poll(), f"the program did not wait in {title!r}")
        self.assertEqual(self.windows(), windows, "another window appeared beside the dialog")
        self.assertEqual(len(self.dialogs_shown()), seen_before + 1,
                         "a dialog was mapped that is not on the screen")
        return matches[0]

    def dismiss(self, window, how):
        if how in ("Return", "Escape"):
            self.x("xdotool", "windowfocus", "--sync", window)
            self.x("xdotool", "key", how)
        elif how == "click OK":
            # The dialog's only button spans its foot.
            geometry = xserver.geometry(self.display, window, PATIENCE)
            self.x("xdotool", "mousemove", "--window", window,
                   str(geometry["WIDTH"] // 2), str(geometry["HEIGHT"] - 12), "click", "1")
        elif how == "close":
            self.x(CLOSE_WINDOW, window)
        else:
            raise ValueError(how)

    def walk_dialogs(self, process, steps, seen_before=0, check=None):
        """Meets each expected dialog in turn, (title, how to close it,
        screenshot name or None), and returns the program's exit status;
        check, if given, is called with each dialog's window before it is
        closed."""
        for seen, (title, how, picture) in enumerate(steps, seen_before):
            window = self.wait_for_dialog(process, title, seen)
            if check is not None:
                check(window)
            if picture is not None:
                self.screenshot(window, picture)
            self.dismiss(window, how)
            deadline = time.monotonic() + PATIENCE
            while window in self.windows():
                self.assertLess(time.monotonic(), deadline, f"{title!r} did not close by {how}")
                time.sleep(0.05)
        status = process.wait(timeout=PATIENCE)
        self.assertEqual(self.windows(), {}, "a window is left after the program ended")
        self.assertEqual(len(self.dialogs_shown()), seen_before + len(steps))
        self.assertEqual(self.output(self.stdout_path), "")
        self.assertEqual(self.output(self.stderr_path), "", "the dialogs came with output")
        return status

    def end_program(self, process):
        """Ends the program if it still runs and waits until its windows are
        gone."""
        stop(process)
        deadline = time.monotonic() + PATIENCE
        while self.windows():
            self.assertLess(time.monotonic(), deadline, "the program's windows stayed")
            time.sleep(0.05)

    def test_not_registered(self):
        """One error dialog with unixODBC's text; the program waits in it and
        ends with status 1 whichever way it is closed."""
        self.start_xvfb()
        config = self.odbc_config()
        text = self.unixodbc_refusal_text(config)
        for how in ("Return", "Escape", "click OK", "close"):
            with self.subTest(closed_by=how):
                process = self.start_program(config)
                picture = "failure-notice.png" if how == "Return" else None
                self.assertEqual(self.walk_dialogs(process, [(FAILURE_TITLE, how, picture)]), 1)
                self.assertEqual(self.dialogs_shown(),
                                 [notice(FAILURE_TITLE, FAILURE_PREFIX + text, "error")])

    def test_installer_missing(self):
        """With the installer library unloadable: two information dialogs,
        each only after the one before is closed, then the error dialog with
        the fallback text; status 1."""
        self.assertEqual(os.geteuid(), 0, "hiding the installer library needs root (unshare -m)")
        self.start_xvfb()
        # Registered and ready: only the missing library stands in the way.
        process = self.start_program(self.odbc_config(SETUP_LIBRARY), wrapper=hidden(INSTALLER_LIBRARY))
        status = self.walk_dialogs(process, [
            (INSTALLER_TITLE, "Escape", "missing-library-notice.png"),
            (INSTALLER_TITLE, "close", None),
            (FAILURE_TITLE, "Return", "fallback-notice.png"),
        ])
        self.assertEqual(status, 1)
        self.assertEqual(self.dialogs_shown(), [
            notice(INSTALLER_TITLE, MISSING_LIBRARY_TEXT, "info"),
            notice(INSTALLER_TITLE, MISSING_LIBRARY_TEXT, "info"),
            notice(FAILURE_TITLE, FAILURE_PREFIX + FALLBACK_TEXT, "error"),
        ])

    def test_entry_missing(self):
        """The missing-entry dialog names the program, the entry and the
        installer library; once dismissed it is gone from the screen
        while the program goes on working (here: in an installer that works
        on the error text until the dialog has gone)."""
        self.start_xvfb()
        marker = os.path.join(self.work, "busy")
        process = self.start_program(dict(self.odbc_config(), LD_LIBRARY_PATH=BUSY_INSTALLER_DIR,
                                          FQ_BUSY_MARKER=marker))
        window = self.wait_for_dialog(process, INSTALLER_TITLE, 0)
        self.screenshot(window, "missing-entry-notice.png")
        self.dismiss(window, "Return")
        deadline = time.monotonic() + PATIENCE
        while window in self.windows():
            self.assertLess(time.monotonic(), deadline, "the dialog did not close")
            time.sleep(0.05)
        # Only now may the installer end its work: a dialog that stayed until
        # the program was done with it would never have gone.
        with open(marker + ".go", "w"):
            pass
        status = self.walk_dialogs(process, [(FAILURE_TITLE, "Return", None)], seen_before=1)
        self.assertEqual(status, 1)
        self.assertTrue(os.path.exists(marker + ".done"), "the busy installer was not reached")
        library = os.path.join(BUSY_INSTALLER_DIR, "libodbcinst.so.2")
        self.assertEqual(self.dialogs_shown(), [
            notice(INSTALLER_TITLE, MISSING_ENTRY_TEXT.format(
                program=os.path.realpath(PROGRAM), entry="SQLConfigDataSourceW",
                library=library), "info"),
            notice(FAILURE_TITLE, FAILURE_PREFIX + MARKUP_TEXT, "error"),
        ])

    def test_long_texts(self):
        """Texts longer than the screen is wide or tall: the dialog lies
        within the screen, with its icon, the start of its text and its OK
        button inside it, the whole text in its label; Enter ends it and the
        program with status 1."""
        self.start_xvfb()
        screen = [0, 0, *map(int, self.x("xdotool", "getdisplaygeometry").stdout.split())]

        def fits_the_screen(window):
            geometry = xserver.geometry(self.display, window, PATIENCE)
            place = [geometry["X"], geometry["Y"], geometry["WIDTH"], geometry["HEIGHT"]]
            self.assertInside(place, screen, "the dialog")
            layout = self.dialog_layouts()[-1]
            self.assertEqual(layout["window"], place[2:], "the probe saw another window size")
            for part in ("icon", "text", "ok"):
                self.assertInside(layout[part], [0, 0, *place[2:]], part)
            x, y, width, height = layout["ok"]
            self.assertInside([place[0] + x, place[1] + y, width, height], screen, "OK")

        for name, text in LONG_TEXTS:
            with self.subTest(name):
                process = self.start_program(dict(self.odbc_config(), FQ_INSTALLER_TEXT=text,
                                                  LD_LIBRARY_PATH=MARKUP_INSTALLER_DIR))
                try:
                    steps = [(FAILURE_TITLE, "Return", f"long-text-{name}.png")]
                    self.assertEqual(self.walk_dialogs(process, steps, check=fits_the_screen), 1)
                    self.assertEqual(self.dialogs_shown(),
                                     [notice(FAILURE_TITLE, FAILURE_PREFIX + text, "error")])
                finally:
                    # A case that failed leaves no dialog for the next one.
                    self.end_program(process)

    def test_hyphen_entry_hidden(self):
        """Where the toolkit lacks the entry that keeps hyphens out of
        broken words (Pango before 1.44, which puts none in), the dialog
        shows all the same, its text whole, and a text too large for the
        screen still fits it; the label has no hyphen attribute, so the
        entry was indeed not found."""
        self.start_xvfb()
        config = self.odbc_config()
        refusal = self.unixodbc_refusal_text(config)
        many_words = dict(LONG_TEXTS)["many-words"]
        cases = [
            ("refusal", config, refusal),
            ("many-words", dict(self.odbc_config(), FQ_INSTALLER_TEXT=many_words,
                                LD_LIBRARY_PATH=MARKUP_INSTALLER_DIR), many_words),
        ]
        for name, environment, text in cases:
            with self.subTest(name):
                process = self.start_program(dict(environment, **without_entry(HYPHENS_ENTRY)))
                try:
                    steps = [(FAILURE_TITLE, "Return", f"hyphen-entry-hidden-{name}.png")]
                    self.assertEqual(self.walk_dialogs(process, steps), 1)
                    self.assertEqual(self.dialogs_shown(), [
                        notice(FAILURE_TITLE, FAILURE_PREFIX + text, "error",
                               insert_hyphens=None)])
                    layout, = self.dialog_layouts()
                    window = [0, 0, *layout["window"]]
                    for part in ("icon", "text", "ok"):
                        self.assertInside(layout[part], window, part)
                finally:
                    self.end_program(process)

    def test_plain_text(self):
        """An installer text that looks like markup is shown as it is."""
        self.start_xvfb()
        process = self.start_program(dict(self.odbc_config(),
                                          LD_LIBRARY_PATH=MARKUP_INSTALLER_DIR))
        status = self.walk_dialogs(process, [(FAILURE_TITLE, "Return", "markup-notice.png")])
        self.assertEqual(status, 1)
        self.assertEqual(self.dialogs_shown(),
                         [notice(FAILURE_TITLE, FAILURE_PREFIX + MARKUP_TEXT, "error")])


if __name__ == "__main__":
    unittest.main()
