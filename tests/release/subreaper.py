"""Waiting for programs that a launcher starts and leaves: a desktop entry's
launcher, or Wine starting a program from a shortcut."""

import ctypes

PR_SET_CHILD_SUBREAPER = 36


def become_subreaper():
    """Orphans among this process's descendants become its children, so that
    it can wait for them and learn their exit status."""
    if ctypes.CDLL(None, use_errno=True).prctl(PR_SET_CHILD_SUBREAPER, 1, 0, 0, 0) != 0:
        raise OSError(ctypes.get_errno(), "prctl(PR_SET_CHILD_SUBREAPER)")
