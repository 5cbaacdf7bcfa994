"""Debian userlands for tests, made and entered with scripts/userland (root):
a new one is unpacked from the cached tar in seconds, and every command runs
in a mount namespace of its own, so nothing stays mounted in it."""

import os
import subprocess

SCRIPT = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "scripts", "userland")


def cache_setting():
    """USERLAND_CACHE, where scripts/userland keeps its tars, for a release
    run in an environment of its own: as the tests were given it, if at all."""
    return {name: value for name, value in os.environ.items() if name == "USERLAND_CACHE"}


def create(suite, root, *packages, architecture=None, timeout):
    """Unpacks a new userland of suite (bullseye, bookworm, trixie) with
    packages into root, which must not exist yet; of this system's
    architecture, or of the Debian architecture given (arm64 runs under
    qemu-user-static), or of several, comma-separated (amd64,i386)."""
    chosen = ["--arch", architecture] if architecture else []
    made = subprocess.run([SCRIPT, "create", *chosen, suite, root, *packages],
                          stdin=subprocess.DEVNULL,
                          capture_output=True, text=True, timeout=timeout)
    if made.returncode != 0:
        raise AssertionError(f"no {suite} userland: {made.stderr}")
    return root


def run(root, *command, env=None, timeout):
    """Runs command as root in the userland, with the environment of a new
    root login there and env on top; returns the finished process, its output
    as text."""
    settings = [f"{name}={value}" for name, value in (env or {}).items()]
    return subprocess.run([SCRIPT, "run", root, "/usr/bin/env", *settings, *command],
                          stdin=subprocess.DEVNULL, capture_output=True, text=True,
                          timeout=timeout)


def outside(root, path):
    """Where a path in the userland is seen from this system."""
    return os.path.join(root, path.lstrip("/"))
