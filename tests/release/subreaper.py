"""Waiting for programs that a launcher starts and leaves: a desktop entry's
launcher, or Wine starting a program from a shortcut."""

import ctypes
import os
import select

PR_SET_CHILD_SUBREAPER = 36


def become_subreaper():
    """Orphans among this process's descendants become its children, so that
    it can wait for them and learn their exit status."""
    if ctypes.CDLL(None, use_errno=True).prctl(PR_SET_CHILD_SUBREAPER, 1, 0, 0, 0) != 0:
        raise OSError(ctypes.get_errno(), "prctl(PR_SET_CHILD_SUBREAPER)")


def wait_for_child(pid, timeout, what):
    """The exit status of pid, a child of this process (adopted or not),
    awaited until it ends or timeout seconds have passed."""
    watch = os.pidfd_open(pid)
    try:
        if not select.select([watch], [], [], timeout)[0]:
            raise AssertionError(f"{what} (process {pid}) did not end within {timeout} s")
    finally:
        os.close(watch)
    _, status = os.waitpid(pid, 0)
    return os.waitstatus_to_exitcode(status)
