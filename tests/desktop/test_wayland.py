"""The Linux program's notices over Wayland: a weston compositor, each of its
outputs in a window on a private Xvfb server, and the program given only its
Wayland display.

Run through ctest: the paths of the program and of the helpers come in
environment variables.
"""

import os
import subprocess
import time
import unittest

import compositor
from dialog_probe import notice
import xserver
from program import (FAILURE_PREFIX, FAILURE_TITLE, HYPHENS_ENTRY, LONG_TEXTS,
                     MARKUP_INSTALLER_DIR, PATIENCE, SCREENSHOTS, WATCH, ProgramTest,
                     stderr_notice, stop, without_entry)

# Two outputs of different sizes, side by side: (width, height). The larger
# comes first, so that a room measured on the first output alone would not
# fit the second.
TWO_OUTPUTS = [(1024, 768), (576, 640)]


def drawn(picture):
    """What a picture shows: the signature of its pixels (not of its file,
    which holds the time it was written) and the box around what is not
    black in it, (left, top, right, bottom), right and bottom past the last
    pixel drawn, or None when all of it is black."""
    shown = subprocess.run(["/usr/bin/convert", picture, "-format", "%# %@", "info:"],
                           capture_output=True, text=True, timeout=PATIENCE, check=True).stdout
    signature, box = shown.split()
    width, height, left, top = map(int, box.replace("x", "+").split("+"))
    if width == 0 or height == 0:
        return signature, None
    return signature, (left, top, left + width, top + height)


class WaylandTest(ProgramTest):
    def start_weston(self, outputs=((compositor.WIDTH, compositor.HEIGHT),), socket="wayland-fq"):
        """A weston compositor on the private X server with outputs of these
        sizes, listening on socket; returns the path of its Wayland socket
        and the outputs' windows."""
        weston, socket_path, windows = compositor.start_weston(self.display, self.work, PATIENCE,
                                                               outputs, socket)
        self.addCleanup(stop, weston)
        return socket_path, windows

    def middle(self, window):
        """The middle of a window, in its own coordinates, for xdotool."""
        geometry = xserver.geometry(self.display, window, PATIENCE)
        return str(geometry["WIDTH"] // 2), str(geometry["HEIGHT"] // 2)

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
            self.x("xdotool", "mousemove", "--window", weston_window, *self.middle(weston_window),
                   "click", "1")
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
        self.x("xdotool", "mousemove", "--window", weston_window, *self.middle(weston_window))
        box, = self.photograph_outputs([weston_window], [picture])
        self.assertIsNotNone(box, "weston drew nothing")
        return box

    def photograph_outputs(self, weston_windows, pictures):
        """Photographs each output's window, into the picture of the same
        place, until something is drawn in one and every picture stays as it
        is for a moment; returns the box around what is drawn in each, None
        where nothing is."""
        paths = [os.path.join(SCREENSHOTS, picture) for picture in pictures]
        deadline = time.monotonic() + PATIENCE
        last = None
        while True:
            for window, picture in zip(weston_windows, pictures):
                self.screenshot(window, picture)
            shots = [drawn(path) for path in paths]
            boxes = [box for _, box in shots]
            if any(box is not None for box in boxes) and shots == last:
                return boxes
            self.assertLess(time.monotonic(), deadline,
                            f"weston's pictures did not settle with something drawn: {boxes}")
            last = shots
            time.sleep(0.2)

    def test_wayland(self):
        """Over a Wayland compositor, with no X display named, the failure
        dialog is drawn through GDK's Wayland backend; the program waits in
        it, and Enter closes it and ends the program with status 1."""
        self.start_xvfb()
        socket_path, (weston_window,) = self.start_weston()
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
        socket_path, (weston_window,) = self.start_weston()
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

    def test_wayland_hyphen_entry_hidden(self):
        """Where the toolkit lacks the entry that keeps hyphens out of
        broken words (Pango before 1.44, which puts none in), the dialog
        shows all the same, its text whole, over Wayland too; the label has
        no hyphen attribute, so the entry was indeed not found."""
        self.start_xvfb()
        socket_path, (weston_window,) = self.start_weston()
        config = self.odbc_config()
        text = self.unixodbc_refusal_text(config)
        process = self.start_program(
            dict(config, WAYLAND_DISPLAY=socket_path, **without_entry(HYPHENS_ENTRY)),
            display=False)
        self.wait_for_dialog(process)
        self.assertEqual(self.dialogs_shown(), [
            notice(FAILURE_TITLE, FAILURE_PREFIX + text, "error", display="GdkWaylandDisplay",
                   insert_hyphens=None)])
        self.photograph(weston_window, "wayland-hyphen-entry-hidden.png")
        self.press_enter(process, weston_window)
        self.assertEqual(process.returncode, 1)
        self.assertEqual(self.output(self.stderr_path), "", "the dialog came with output")

    def test_wayland_two_outputs(self):
        """With two outputs of different sizes, a text too long for either
        gets no more than two thirds of the narrower one's work area in each
        direction, on whichever output the dialog shows; the dialog, its
        icon, text and OK button lie within that output, and nothing is
        drawn on the other."""
        widths = [width for width, _ in TWO_OUTPUTS]
        heights = [height for _, height in TWO_OUTPUTS]
        self.start_xvfb((sum(widths), max(heights)))
        socket_path, weston_windows = self.start_weston(TWO_OUTPUTS)
        room = [min(widths) * 2 // 3, min(heights) * 2 // 3]
        for on, output in enumerate(TWO_OUTPUTS):
            for name, text in LONG_TEXTS:
                with self.subTest(output=output, text=name):
                    # kiosk-shell shows a new window on the output under the
                    # pointer.
                    self.x("xdotool", "mousemove", "--window", weston_windows[on],
                           *self.middle(weston_windows[on]))
                    process = self.start_program(
                        dict(self.odbc_config(), FQ_INSTALLER_TEXT=text,
                             WAYLAND_DISPLAY=socket_path, LD_LIBRARY_PATH=MARKUP_INSTALLER_DIR),
                        display=False)
                    try:
                        self.wait_for_dialog(process)
                        self.assertEqual(self.dialogs_shown(), [
                            notice(FAILURE_TITLE, FAILURE_PREFIX + text, "error",
                                   display="GdkWaylandDisplay")])
                        boxes = self.photograph_outputs(
                            weston_windows,
                            [f"wayland-two-outputs-{name}-on-{on + 1}-output-{number + 1}.png"
                             for number in range(len(TWO_OUTPUTS))])
                        self.assertEqual([box is not None for box in boxes],
                                         [number == on for number in range(len(TWO_OUTPUTS))],
                                         f"the dialog is not on output {on + 1} alone: {boxes}")
                        # The probe's work area is GDK's guess before the
                        # compositor has placed the window: the pictures say
                        # where it is.
                        layout, = self.dialog_layouts()
                        text_width, text_height = layout["text"][2:]
                        self.assertTrue(text_width <= room[0] and text_height <= room[1],
                                        f"the text is {text_width}x{text_height}, more than two "
                                        f"thirds of the narrower output: {room[0]}x{room[1]}")
                        window = [0, 0, *layout["window"]]
                        self.assertInside(window, [0, 0, *output], "the dialog's window")
                        for part in ("icon", "text", "ok"):
                            self.assertInside(layout[part], window, part)
                        left, top, right, bottom = boxes[on]
                        self.assertTrue(0 < left and right < output[0] and
                                        0 < top and bottom < output[1],
                                        f"the dialog touches the edge of its output: "
                                        f"{(left, top, right, bottom)}")
                        self.press_enter(process, weston_windows[on])
                        self.assertEqual(process.returncode, 1)
                        self.assertEqual(self.output(self.stderr_path), "",
                                         "the dialog came with output")
                    finally:
                        stop(process)
    def test_wayland_empty_display(self):
        """A display variable that is set but empty names no display, even
        with a compositor listening where the toolkit looks when
        WAYLAND_DISPLAY names none (wayland-0 in the runtime folder): the
        notice goes to standard error, the program ends with status 1, and
        no dialog is shown."""
        self.start_xvfb()
        socket_path, _ = self.start_weston(socket="wayland-0")
        runtime = os.path.dirname(socket_path)
        config = self.odbc_config()
        text = self.unixodbc_refusal_text(config)
        cases = [
            ("DISPLAY empty, WAYLAND_DISPLAY unset", {"DISPLAY": ""}),
            ("both empty", {"DISPLAY": "", "WAYLAND_DISPLAY": ""}),
        ]
        for name, variables in cases:
            with self.subTest(name):
                process = self.start_program(dict(config, XDG_RUNTIME_DIR=runtime, **variables),
                                             display=False)
                try:
                    status = process.wait(timeout=PATIENCE)
                except subprocess.TimeoutExpired:
                    self.fail(f"the program did not end; its dialogs: {self.dialogs_shown()}")
                self.assertEqual(status, 1)
                self.assertEqual(self.dialogs_shown(), [])
                self.assertEqual(self.output(self.stdout_path), "")
                self.assertEqual(self.output(self.stderr_path),
                                 stderr_notice(FAILURE_TITLE, FAILURE_PREFIX + text))


if __name__ == "__main__":
    unittest.main()
