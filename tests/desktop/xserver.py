"""A private X server for tests that show windows: Xvfb on a display number
that it picks itself, in a session of its own; and what its clients see of
the windows on it."""

import os
import select
import signal
import subprocess
import time


def stop(process, patience):
    """Ends a process group that a test started, however it is doing."""
    if process.poll() is None:
        try:
            os.killpg(process.pid, signal.SIGKILL)
        except ProcessLookupError:
            pass
    process.wait(timeout=patience)


def start_xvfb(log_path, patience, size=(1024, 768)):
    """Starts Xvfb with a screen of size (width, height), logging to
    log_path; returns the process and its display name (":N"). The caller
    stops the process with stop()."""
    read_end, write_end = os.pipe()
    with open(log_path, "wb") as log:
        xvfb = subprocess.Popen(
            ["Xvfb", "-displayfd", str(write_end), "-screen", "0", "{}x{}x24".format(*size),
             "-nolisten", "tcp", "-noreset"],
            pass_fds=(write_end,), stdin=subprocess.DEVNULL, stdout=log, stderr=log,
            start_new_session=True)
    os.close(write_end)
    number = b""
    deadline = time.monotonic() + patience
    try:
        while not number.endswith(b"\n"):
            ready, _, _ = select.select([read_end], [], [], max(deadline - time.monotonic(), 0))
            if not ready:
                raise AssertionError("Xvfb gave no display number in time")
            chunk = os.read(read_end, 32)
            if not chunk:
                raise AssertionError("Xvfb ended before it gave a display number")
            number += chunk
    except BaseException:
        stop(xvfb, patience)
        raise
    finally:
        os.close(read_end)
    return xvfb, ":" + number.decode().strip()


def run(display, *command, patience, check=True):
    """Runs an X client (xdotool, xwd, ...) against the display; returns the
    finished process, its output as text."""
    return subprocess.run(command, env=dict(os.environ, DISPLAY=display), capture_output=True,
                          text=True, timeout=patience, check=check)


def named_windows(display, patience):
    """The mapped top-level windows that have a name: {id: name}."""
    found = run(display, "xdotool", "search", "--onlyvisible", "--maxdepth", "1", "--name", ".",
                patience=patience, check=False)
    windows = {}
    for window in found.stdout.split():
        name = run(display, "xdotool", "getwindowname", window, patience=patience, check=False)
        if name.returncode == 0:
            windows[window] = name.stdout.rstrip("\n")
    return windows


def geometry(display, window, patience):
    """A window's place and size as xdotool gives them: X, Y, WIDTH, HEIGHT
    (and SCREEN, WINDOW), as numbers."""
    shell = run(display, "xdotool", "getwindowgeometry", "--shell", window,
                patience=patience).stdout
    return {name: int(value) for name, value in (line.split("=", 1) for line in shell.split())}


def screenshot(display, window, path, patience):
    """Writes what the window shows on the screen to path, as a PNG."""
    capture = subprocess.run(["xwd", "-silent", "-id", window],
                             env=dict(os.environ, DISPLAY=display),
                             capture_output=True, timeout=patience, check=True)
    subprocess.run(["/usr/bin/convert", "xwd:-", f"png:{path}"], input=capture.stdout,
                   capture_output=True, timeout=patience, check=True)
    with open(path, "rb") as png:
        if png.read(8) != b"\x89PNG\r\n\x1a\n":
            raise AssertionError(f"{path} is not a PNG")
