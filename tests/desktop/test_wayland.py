"""The Linux program's notices over Wayland: a weston compositor in a window
on a private Xvfb server, and the program given only its Wayland display.

Run through ctest: the paths of the program and of the helpers come in
environment variables.
"""

import subprocess
import time
import unittest

import compositor
from dialog_probe import notice
from program import FAILURE_PREFIX, FAILURE_TITLE, PATIENCE, WATCH, ProgramTest, stop


class WaylandTest(ProgramTest):
    def start_weston(self):
        """A weston compositor on the private X server; returns the path of
        its Wayland socket and its window."""
        weston, socket_path, window = compositor.start_weston(self.display, self.work, PATIENCE)
        self.addCleanup(stop, weston)
        return socket_path, window

    def test_wayland(self):
        """Over a Wayland compositor, with no X display named, the failure
        dialog is drawn through GDK's Wayland backend; the program waits in
        it, and Enter closes it and ends the program with status 1."""
        self.start_xvfb()
        socket_path, compositor = self.start_weston()
        config = self.odbc_config()
        text = self.unixodbc_refusal_text(config)
        process = self.start_program(dict(config, WAYLAND_DISPLAY=socket_path), display=False)
        deadline = time.monotonic() + PATIENCE
        while not self.dialogs_shown():
            self.assertIsNone(process.poll(), "the program ended before showing its dialog")
            self.assertLess(time.monotonic(), deadline, "no dialog appeared")
            time.sleep(0.05)
        self.assertEqual(self.dialogs_shown(), [
            notice(FAILURE_TITLE, FAILURE_PREFIX + text, "error", display="GdkWaylandDisplay")])
        time.sleep(WATCH)
        self.assertIsNone(process.poll(), "the program did not wait in its dialog")
        self.screenshot(compositor, "wayland-failure-notice.png")

        # Weston does not always hand the keyboard to a window that maps while
        # it is busy starting up, so the dialog is clicked first, as a user
        # would: kiosk-shell centres it, and the click lands on its text.
        deadline = time.monotonic() + PATIENCE
        while process.poll() is None:
            self.assertLess(time.monotonic(), deadline, "Enter did not close the dialog")
            self.x("xdotool", "windowfocus", "--sync", compositor)
            self.x("xdotool", "mousemove", "--window", compositor, "400", "300", "click", "1")
            self.x("xdotool", "key", "Return")
            try:
                process.wait(timeout=1)
            except subprocess.TimeoutExpired:
                pass
        self.assertEqual(process.returncode, 1)
        self.assertEqual(len(self.dialogs_shown()), 1)
        self.assertEqual(self.output(self.stdout_path), "")
        self.assertEqual(self.output(self.stderr_path), "", "the dialog came with output")


if __name__ == "__main__":
    unittest.main()
