"""scripts/install-packages, as it runs on a machine whose package manager
another program may be using: through sudo, which drops the environment, and
while an apt or dpkg run holds the package manager's locks."""

import fcntl
import os
import pwd
import select
import shutil
import subprocess
import sys
import tempfile
import time
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "release"))
import userland  # noqa: E402

SOURCE = os.environ.get("FQ_SOURCE_DIR", "")
SETPRIV = "/usr/bin/setpriv"
SYSTEM_PATH = "/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin"

USERLAND_TIMEOUT = 600
INSTALL_TIMEOUT = 300
# What the package manager's locks are held for, at most, in the wait.
LOCK_WAIT = 120

# Locks as apt and dpkg take them: fcntl locks on these files.
LISTS_LOCK = "/var/lib/apt/lists/lock"
FRONTEND_LOCK = "/var/lib/dpkg/lock-frontend"

# sudo with env_reset: a new environment with its own PATH.
SUDO = """#!/bin/sh
exec /usr/bin/env -i PATH='{path}' "$@"
"""
# Records what apt-get was asked, and in which frontend, and does nothing.
APT_GET = """#!/bin/sh
printf '%s %s\\n' "${{DEBIAN_FRONTEND:-unset}}" "$*" >> '{log}'
"""

temp = ""


def setUpModule():
    global temp
    if not SOURCE or os.geteuid() != 0:
        raise AssertionError("the install-packages tests need FQ_SOURCE_DIR and root")
    temp = tempfile.mkdtemp(prefix="fq-install-packages-")
    unittest.addModuleCleanup(shutil.rmtree, temp, ignore_errors=True)


def write_script(path, text):
    with open(path, "w") as file:
        file.write(text)
    os.chmod(path, 0o755)


class Stderr:
    """A running process's standard error, line by line, each awaited with a
    deadline."""

    def __init__(self, process):
        self.process = process
        self.seen = []
        self.buffer = b""

    def wait_for(self, text, timeout):
        deadline = time.monotonic() + timeout
        while True:
            for line in self.seen:
                if text in line:
                    return line
            left = deadline - time.monotonic()
            if left <= 0:
                raise AssertionError(f"no line with {text!r} in {timeout} s; "
                                     f"status {self.process.poll()}, said: {self.seen}")
            if select.select([self.process.stderr], [], [], left)[0]:
                chunk = os.read(self.process.stderr.fileno(), 65536)
                if not chunk:
                    raise AssertionError(f"it ended ({self.process.wait()}) with no line "
                                         f"with {text!r}: {self.seen}")
                self.buffer += chunk
                *lines, self.buffer = self.buffer.split(b"\n")
                self.seen += [line.decode(errors="replace") for line in lines]

    def rest(self):
        self.seen += (self.buffer + self.process.stderr.read()).decode(errors="replace").splitlines()
        return self.seen


class SudoTest(unittest.TestCase):
    def test_the_package_manager_stays_non_interactive_through_sudo(self):
        # Where the user may write.
        os.chmod(temp, 0o755)
        folder = tempfile.mkdtemp(dir=temp)
        os.chmod(folder, 0o777)
        shims, log = os.path.join(folder, "shims"), os.path.join(folder, "asked")
        os.mkdir(shims)
        write_script(os.path.join(shims, "sudo"), SUDO.format(path=shims + ":" + SYSTEM_PATH))
        write_script(os.path.join(shims, "apt-get"), APT_GET.format(log=log))
        # A copy: the checkout may be in a folder that only its owner can enter.
        script = os.path.join(folder, "install-packages")
        shutil.copy(os.path.join(SOURCE, "scripts", "install-packages"), script)
        os.chmod(script, 0o755)
        nobody = pwd.getpwnam("nobody")
        result = subprocess.run(
            [SETPRIV, f"--reuid={nobody.pw_uid}", f"--regid={nobody.pw_gid}", "--clear-groups",
             script, "fennelquarry-not-a-package"],
            env={"PATH": shims + ":" + SYSTEM_PATH, "HOME": folder, "TMPDIR": folder},
            stdin=subprocess.DEVNULL, capture_output=True, text=True, timeout=60)
        self.assertEqual(result.returncode, 0, result.stderr)
        with open(log) as file:
            asked = [line.split(" ", 1) for line in file.read().splitlines()]
        self.assertEqual([frontend for frontend, _ in asked], ["noninteractive"] * 2)
        self.assertRegex(asked[0][1], r"\bupdate\b")
        self.assertRegex(asked[1][1], r"\binstall -y -qq fennelquarry-not-a-package$")


class RecommendsTest(unittest.TestCase):
    def test_no_install_recommends_reaches_the_install_and_is_no_package(self):
        """As root, without sudo: the option goes to apt-get's install alone,
        and is neither looked up nor installed as a package."""
        folder = tempfile.mkdtemp(dir=temp)
        shims, log = os.path.join(folder, "shims"), os.path.join(folder, "asked")
        os.mkdir(shims)
        write_script(os.path.join(shims, "apt-get"), APT_GET.format(log=log))
        cases = [
            ([], "install -y -qq fennelquarry-not-a-package"),
            (["--no-install-recommends"],
             "install -y -qq --no-install-recommends fennelquarry-not-a-package"),
        ]
        for options, install in cases:
            with self.subTest(options=options):
                if os.path.exists(log):
                    os.remove(log)
                result = subprocess.run(
                    [os.path.join(SOURCE, "scripts", "install-packages"), *options,
                     "fennelquarry-not-a-package"],
                    env={"PATH": shims + ":" + SYSTEM_PATH, "HOME": folder},
                    stdin=subprocess.DEVNULL, capture_output=True, text=True, timeout=60)
                self.assertEqual(result.returncode, 0, result.stderr)
                self.assertEqual(result.stdout, "Installing: fennelquarry-not-a-package\n")
                with open(log) as file:
                    asked = [line.split(" ", 1)[1] for line in file.read().splitlines()]
                self.assertEqual(len(asked), 2, asked)
                self.assertRegex(asked[0], r"\bupdate -qq$")
                self.assertRegex(asked[1], rf"\b{install}$")


class LockTest(unittest.TestCase):
    """A Debian 12 userland whose package manager this process holds busy,
    as unattended upgrades would."""

    @classmethod
    def setUpClass(cls):
        cls.root = userland.create("bookworm", os.path.join(temp, "bookworm"),
                                   timeout=USERLAND_TIMEOUT)
        shutil.copy(os.path.join(SOURCE, "scripts", "install-packages"),
                    userland.outside(cls.root, "/usr/local/bin/install-packages"))

    def hold(self, path):
        """Takes the lock at path in the userland; returns the function that
        lets it go."""
        lock = open(userland.outside(self.root, path), "a")
        fcntl.lockf(lock, fcntl.LOCK_EX | fcntl.LOCK_NB)
        self.addCleanup(lock.close)
        return lock.close

    def install(self, package, timeout):
        process = subprocess.Popen(
            [userland.SCRIPT, "run", self.root, "/usr/bin/env", f"INSTALL_LOCK_TIMEOUT={timeout}",
             "/usr/local/bin/install-packages", package],
            stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
        self.addCleanup(lambda: process.poll() is None and process.kill())
        self.addCleanup(process.stderr.close)
        return process, Stderr(process)

    def installed(self, package):
        return userland.run(self.root, "dpkg-query", "-W", "-f=${db:Status-Status}", package,
                            timeout=60).stdout == "installed"

    def test_it_waits_for_the_locks_and_then_installs(self):
        release_lists = self.hold(LISTS_LOCK)
        process, stderr = self.install("hello", LOCK_WAIT)
        line = stderr.wait_for("Waiting up to", LOCK_WAIT)
        self.assertRegex(line, rf"package manager: {LISTS_LOCK}\. It is held by process "
                         rf"{os.getpid()}\b")
        release_lists()
        self.assertEqual(process.wait(INSTALL_TIMEOUT), 0, stderr.rest())
        self.assertTrue(self.installed("hello"))

    def test_a_lock_held_past_the_wait_stops_it_with_a_message(self):
        self.hold(FRONTEND_LOCK)
        started = time.monotonic()
        process, stderr = self.install("cowsay", 5)
        self.assertEqual(process.wait(INSTALL_TIMEOUT), 100)
        # It waited (bash counts whole seconds), where it used to stop at once.
        self.assertGreaterEqual(time.monotonic() - started, 4)
        # apt names the holder when it reads it in time, and the lock alone
        # otherwise.
        self.assertRegex(stderr.rest()[-1],
                         r"^install-packages: the package manager is still busy after 5 s: "
                         rf"{FRONTEND_LOCK}(\. It is held by process {os.getpid()} \(python3\))?"
                         r"\. Try again once that has finished\.$")
        self.assertFalse(self.installed("cowsay"))


if __name__ == "__main__":
    unittest.main()
