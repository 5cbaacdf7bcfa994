"""A private Wayland compositor for tests: weston, each of its outputs drawn
in a window of its own on a private X server, so that xdotool can type into
them and xwd photograph them."""

import os
import subprocess
import time

import xserver

# The size of weston's window, and so of its one output, unless told.
WIDTH, HEIGHT = 800, 600


def start_weston(display, directory, patience, outputs=((WIDTH, HEIGHT),), socket="wayland-fq"):
    """Starts weston with the kiosk shell, which shows each window centred,
    with one output of each (width, height) in outputs, side by side from
    the left in that order, both in weston and on the X display (whose
    screen must be wide enough for them all: an output under another
    photographs as that one), listening on socket in its runtime folder.
    Its runtime folder, configuration and log go
    into directory. Returns the process, the path of its Wayland socket and
    the outputs' windows' ids, in order. The caller stops the process with
    xserver.stop()."""
    runtime = os.path.join(directory, "weston-runtime")
    os.mkdir(runtime, 0o700)
    # The X11 backend sizes the outputs it is told of by name, each "X"
    # and a number, from the configuration.
    config = os.path.join(directory, "weston.ini")
    with open(config, "w", encoding="utf-8") as file:
        for number, (width, height) in enumerate(outputs, 1):
            file.write(f"[output]\nname=X{number}\nmode={width}x{height}\n\n")
    with open(os.path.join(directory, "weston.log"), "wb") as log:
        weston = subprocess.Popen(
            ["weston", "--backend=x11-backend.so", "--use-pixman",
             f"--output-count={len(outputs)}", f"--config={config}", f"--socket={socket}",
             "--idle-time=0", "--shell=kiosk-shell.so"],
            env=dict(os.environ, DISPLAY=display, XDG_RUNTIME_DIR=runtime),
            stdin=subprocess.DEVNULL, stdout=log, stderr=log, start_new_session=True)
    try:
        socket_path = os.path.join(runtime, socket)
        names = [f"Weston Compositor - X{number}" for number in range(1, len(outputs) + 1)]
        deadline = time.monotonic() + patience
        while True:
            # Its windows' names are not ones that xdotool matches; their
            # class is.
            found = xserver.run(display, "xdotool", "search", "--onlyvisible", "--class",
                                "^Weston Compositor$", patience=patience,
                                check=False).stdout.split()
            windows = {xserver.run(display, "xdotool", "getwindowname", window,
                                   patience=patience, check=False).stdout.strip(): window
                       for window in found}
            if os.path.exists(socket_path) and all(name in windows for name in names):
                break
            if weston.poll() is not None:
                raise AssertionError("weston ended at start")
            if time.monotonic() > deadline:
                raise AssertionError(f"weston did not start: its socket is "
                                     f"{'' if os.path.exists(socket_path) else 'not '}there, "
                                     f"its windows are {sorted(windows)}, not {names}")
            time.sleep(0.05)
        if len(found) != len(outputs):
            raise AssertionError(f"weston has {len(found)} windows for {len(outputs)} outputs")
        left = 0
        for name, (width, _) in zip(names, outputs):
            xserver.run(display, "xdotool", "windowmove", windows[name], str(left), "0",
                        patience=patience)
            while xserver.geometry(display, windows[name], patience)["X"] != left:
                if time.monotonic() > deadline:
                    raise AssertionError(f"weston's window for {name} did not move to x={left}")
                time.sleep(0.05)
            left += width
    except BaseException:
        xserver.stop(weston, patience)
        raise
    return weston, socket_path, [windows[name] for name in names]
