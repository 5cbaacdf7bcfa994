"""A private Wayland compositor for tests: weston, drawn in a window on a
private X server, so that xdotool can type into it and xwd photograph it."""

import os
import subprocess
import time

import xserver

# The size of weston's window, and so of its one output.
WIDTH, HEIGHT = 800, 600


def start_weston(display, directory, patience):
    """Starts weston with the kiosk shell, which shows each window centred,
    in a WIDTHxHEIGHT window on the X display; its runtime folder and log go
    into directory. Returns the process, the path of its Wayland socket and
    its window's id. The caller stops the process with xserver.stop()."""
    runtime = os.path.join(directory, "weston-runtime")
    os.mkdir(runtime, 0o700)
    with open(os.path.join(directory, "weston.log"), "wb") as log:
        weston = subprocess.Popen(
            ["weston", "--backend=x11-backend.so", "--use-pixman", f"--width={WIDTH}",
             f"--height={HEIGHT}", "--socket=wayland-fq", "--no-config", "--idle-time=0",
             "--shell=kiosk-shell.so"],
            env=dict(os.environ, DISPLAY=display, XDG_RUNTIME_DIR=runtime),
            stdin=subprocess.DEVNULL, stdout=log, stderr=log, start_new_session=True)
    try:
        socket_path = os.path.join(runtime, "wayland-fq")
        deadline = time.monotonic() + patience
        while True:
            # Its window's name is not one that xdotool matches; its class is.
            windows = xserver.run(display, "xdotool", "search", "--onlyvisible", "--class",
                                  "^Weston Compositor$", patience=patience,
                                  check=False).stdout.split()
            if os.path.exists(socket_path) and windows:
                break
            if weston.poll() is not None:
                raise AssertionError("weston ended at start")
            if time.monotonic() > deadline:
                raise AssertionError("weston did not start")
            time.sleep(0.05)
        if len(windows) != 1:
            raise AssertionError("weston has more than one window")
    except BaseException:
        xserver.stop(weston, patience)
        raise
    return weston, socket_path, windows[0]
