"""The Linux program's notices over Wayland: a weston compositor in a window
on a private Xvfb server, and the program given only its Wayland display.

Run through ctest: the paths of the program and of the helpers come in
environment variables.
"""

import os
import subprocess
import time
import unittest

import compositor
from dialog_probe import notice
from program import (FAILURE_PREFIX, FAILURE_TITLE, LONG_TEXTS, MARKUP_INSTALLER_DIR, PATIENCE,
                     SCREENSHOTS, WATCH, ProgramTest, stop)


def drawn_box(picture):
    """The box around what is not black in a picture: (left, top, right,
    bottom), right and bottom past the last pixel drawn; None when all of
    it is black."""
    box = subprocess.run(["/usr/bin/convert", picture, "-format", "%@", "info:"],
                         capture_output=True, text=True, timeout=PATIENCE, check=True).stdout
    width, height, left, top = map(int, box.replace("x", "+").split("+"))
    if width == 0 or height == 0:
        return None
    return left, top, left + width, top + height


class WaylandTest(ProgramTest):
    def start_weston(self):
        """A weston compositor on the private X server; returns the path of
        its Wayland socket and its window."""
        weston, socket_path, window = compositor.start_weston(self.display, self.work, PATIENCE)
        self.addCleanup(stop, weston)
        return socket_path, window

    def wait_for_dialog(self, process):
        """Waits until the program has mapped its dialog and checks that it
        waits in it."""
        deadline = time.monotonic() + PATIENCE
        while not self.dialogs_shown():
            self.assertIsNone(process.poll(), "the program ended before showing its dialog")
            self.assertLess(time.monotonic(), deadline, "no dialog appeared")
            time.sleep(0.05)
        time.sleep(WATCH)
        self.assertIsNone(process.poll(), "the program did not wait in its dialog")

    def press_enter(self, process, weston_window):
        """Presses Enter in the dialog until the program ends."""
        # Weston does not always hand the keyboard to a window that maps while
        # it is busy starting up, so the dialog is clicked first, as a user
        # would: kiosk-shell centres it, and the click lands on its text.
        deadline = time.monotonic() + PATIENCE
        while process.poll() is None:
            self.assertLess(time.monotonic(), deadline, "Enter did not close the dialog")
            self.x("xdotool", "windowfocus", "--sync", weston_window)
            self.x("xdotool", "mousemove", "--window", weston_window, str(compositor.WIDTH // 2),
                   str(compositor.HEIGHT // 2), "click", "1")
            self.x("xdotool", "key", "Return")
            try:
                process.wait(timeout=1)
            except subprocess.TimeoutExpired:
                pass

    def photograph(self, weston_window, picture):
        """Photographs the compositor's window once something is drawn in it
        and stays as it is for a moment, the pointer in its middle; returns
        the box around what is drawn. A dialog that maps while weston is
        starting up is drawn a little later, and at first in its size before
        the compositor's answer."""
        self.x("xdotool", "mousemove", "--window", weston_window, str(compositor.WIDTH // 2),
               str(compositor.HEIGHT // 2))
        path = os.path.join(SCREENSHOTS, picture)
        deadline = time.monotonic() + PATIENCE
        last = None
        while True:
            self.screenshot(weston_window, picture)
            with open(path, "rb") as file:
                pixels = file.read()
            box = drawn_box(path)
            if box is not None and pixels == last:
                return box
            self.assertLess(time.monotonic(), deadline, "weston's picture did not settle")
            last = pixels
            time.sleep(0.2)

    def test_wayland(self):
        """Over a Wayland compositor, with no X display named, the failure
        dialog is drawn through GDK's Wayland backend; the program waits in
        it, and Enter closes it and ends the program with status 1."""
        self.start_xvfb()
        socket_path, weston_window = self.start_weston()
        config = self.odbc_config()
        text = self.unixodbc_refusal_text(config)
        process = self.start_program(dict(config, WAYLAND_DISPLAY=socket_path), display=False)
        self.wait_for_dialog(process)
        self.assertEqual(self.dialogs_shown(), [
            notice(FAILURE_TITLE, FAILURE_PREFIX + text, "error", display="GdkWaylandDisplay")])
        self.screenshot(weston_window, "wayland-failure-notice.png")

        self.press_enter(process, weston_window)
        self.assertEqual(process.returncode, 1)
        self.assertEqual(len(self.dialogs_shown()), 1)
        self.assertEqual(self.output(self.stdout_path), "")
        self.assertEqual(self.output(self.stderr_path), "", "the dialog came with output")

    def test_wayland_long_texts(self):
        """Texts longer than the output is wide or tall: the dialog fits the
        output's work area, with its icon, the start of its text and its OK
        button inside it, and is drawn clear of the output's edges; Enter
        ends it and the program with status 1."""
        self.start_xvfb()
        socket_path, weston_window = self.start_weston()
        output = [0, 0, compositor.WIDTH, compositor.HEIGHT]
        for name, text in LONG_TEXTS:
            with self.subTest(name):
                process = self.start_program(
                    dict(self.odbc_config(), FQ_INSTALLER_TEXT=text, WAYLAND_DISPLAY=socket_path,
                         LD_LIBRARY_PATH=MARKUP_INSTALLER_DIR), display=False)
                try:
                    self.wait_for_dialog(process)
                    self.assertEqual(self.dialogs_shown(), [
                        notice(FAILURE_TITLE, FAILURE_PREFIX + text, "error",
                               display="GdkWaylandDisplay")])
                    layout, = self.dialog_layouts()
                    self.assertEqual(layout["workarea"], output)
                    window = [0, 0, *layout["window"]]
                    self.assertInside(window, output, "the dialog's window")
                    for part in ("icon", "text", "ok"):
                        self.assertInside(layout[part], window, part)
                    # What kiosk-shell drew: everything that is not its black
                    # background (the pointer kept over the dialog), at least
                    # a pixel away from each edge.
                    left, top, right, bottom = self.photograph(
                        weston_window, f"wayland-long-text-{name}.png")
                    self.assertTrue(0 < left and right < output[2] and
                                    0 < top and bottom < output[3],
                                    f"the dialog touches the edge: {(left, top, right, bottom)}")
                    self.press_enter(process, weston_window)
                    self.assertEqual(process.returncode, 1)
                    self.assertEqual(self.output(self.stderr_path), "",
                                     "the dialog came with output")
                finally:
                    stop(process)


if __name__ == "__main__":
    unittest.main()
