"""A private X server for tests that show windows: Xvfb on a display number
that it picks itself, in a session of its own."""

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


def start_xvfb(log_path, patience):
    """Starts Xvfb, logging to log_path; returns the process and its display
    name (":N"). The caller stops the process with stop()."""
    read_end, write_end = os.pipe()
    with open(log_path, "wb") as log:
        xvfb = subprocess.Popen(
            ["Xvfb", "-displayfd", str(write_end), "-screen", "0", "1024x768x24",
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
