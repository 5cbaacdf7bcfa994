#!/usr/bin/env python3
"""Runs a command as root of a user namespace of its own, whose users and
groups 0 to COUNT-1 are this machine's FIRST to FIRST+COUNT-1:

    scripts/lib/user-namespace.py FIRST COUNT COMMAND [ARG...]

The command holds no privilege over anything that is not theirs: root's
files, the machine's devices, mounts and kernel settings. Run by root, which
alone may map ids that are not its own (newuidmap maps a user's ranges in
/etc/subuid, and root has none there). The command takes this process's
place: a signal sent to it reaches the command."""

import ctypes
import os
import sys

CLONE_NEWUSER = 0x10000000


def fail(message):
    print(f"user-namespace: {message}", file=sys.stderr)
    sys.exit(1)


def main():
    if len(sys.argv) < 4 or not sys.argv[1].isdigit() or not sys.argv[2].isdigit():
        fail("usage: user-namespace.py FIRST COUNT COMMAND [ARG...]")
    first, count, command = int(sys.argv[1]), int(sys.argv[2]), sys.argv[3:]
    # Only a process outside the new namespace may write its maps: a child,
    # which ends once it has.
    unshared, go = os.pipe()
    done, mapped = os.pipe()
    parent = os.getpid()
    child = os.fork()
    if child == 0:
        os.close(go)
        os.close(done)
        if os.read(unshared, 1) != b"u":
            os._exit(1)
        try:
            for name in ("uid_map", "gid_map"):
                with open(f"/proc/{parent}/{name}", "w") as file:
                    file.write(f"0 {first} {count}\n")
        except OSError as error:
            print(f"user-namespace: cannot map the namespace's users to {first}-{first + count - 1}: {error}",
                  file=sys.stderr)
            os._exit(1)
        os.write(mapped, b"m")
        os._exit(0)
    os.close(unshared)
    os.close(mapped)
    libc = ctypes.CDLL(None, use_errno=True)
    if libc.unshare(CLONE_NEWUSER) != 0:
        fail(f"no user namespace: {os.strerror(ctypes.get_errno())}")
    os.write(go, b"u")
    ready = os.read(done, 1) == b"m"
    os.waitpid(child, 0)
    if not ready:
        sys.exit(1)
    os.close(go)
    os.close(done)
    # Root of the namespace: the machine's FIRST, with no group of root's.
    os.setgroups([])
    os.setresgid(0, 0, 0)
    os.setresuid(0, 0, 0)
    try:
        os.execvp(command[0], command)
    except OSError as error:
        fail(f"cannot run {command[0]}: {error}")


if __name__ == "__main__":
    main()
