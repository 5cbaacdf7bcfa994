"""A private Wine prefix on a private X server, and the box reader that reads
the message boxes shown there, for the tests of the Windows program.

Wine's desktop integration is off: it writes no menu entries or file
associations on the host, and asks for no Mono or Gecko, whose installers
would wait on the screen.
"""

import atexit
import ctypes
import json
import os
import select
import shutil
import signal
import subprocess
import tempfile
import time

# Wine's 64-bit loader. With 32-bit Wine installed beside it, /usr/bin/wine
# is the 32-bit one: it cannot make a new prefix, and its tools (reg,
# msiexec) are 32-bit ones, which see the 32-bit registry view. The 64-bit
# loader hands a 32-bit program to the 32-bit one itself.
WINE = "/usr/lib/wine/wine64"
WINESERVER = "/usr/bin/wineserver"
XVFB = "/usr/bin/Xvfb"
XWD = "/usr/bin/xwd"
CONVERT = "/usr/bin/convert"

DLL_OVERRIDES = "winemenubuilder.exe=d;mscoree,mshtml="

# An unpacked Debian userland of another architecture (arm64) whose Wine runs
# the programs, under qemu-user-static, when set; this system's Wine when not.
# Every Wine command then runs in it through scripts/userland, with the X
# server's socket folder bound in; host paths under the userland given to
# Wine are turned into its own.
USERLAND = os.environ.get("WINE_USERLAND", "")
USERLAND_SCRIPT = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..",
                               "scripts", "userland")
X_SOCKETS = "/tmp/.X11-unix"


def inside(path):
    """A path of this system as Wine sees it: under the userland, its own."""
    if USERLAND and path.startswith(USERLAND.rstrip("/") + "/"):
        return path[len(USERLAND.rstrip("/")):]
    return path


def outside(path):
    """Where a path that Wine sees lies on this system."""
    return os.path.join(USERLAND, path.lstrip("/")) if USERLAND else path


def wine_process(command, env, cwd=None):
    """The arguments for subprocess that run command (a Wine command) with
    env in cwd, here or in the userland."""
    if not USERLAND:
        return {"args": command, "env": env, "cwd": cwd}
    settings = [f"{name}={inside(value)}" for name, value in env.items() if name != "PATH"]
    return {
        "args": [USERLAND_SCRIPT, "run", "--bind", X_SOCKETS, USERLAND, "/usr/bin/env",
                 *settings, "/bin/sh", "-c", 'cd "$0" && exec "$@"', inside(cwd or "/"),
                 *map(inside, command)],
        "env": {"PATH": "/usr/sbin:/usr/bin:/sbin:/bin"},
        "cwd": None,
    }

STEP_TIMEOUT = 30
SETUP_TIMEOUT = 300

# Where each awaited event's wait is written down, when set: seconds waited,
# the deadline, and what was awaited, so that the slowest can be found.
WAIT_LOG = os.environ.get("FQ_WAIT_LOG", "")


def record_wait(what, started, timeout):
    if WAIT_LOG:
        with open(WAIT_LOG, "a") as log:
            log.write(f"{time.monotonic() - started:.2f} {timeout} {what}\n")


def processes_of_prefix(prefix):
    """The processes that run in a Wine prefix now, as "PID NAME" lines, found
    by the WINEPREFIX in their environment."""
    found = []
    marker = b"\0WINEPREFIX=" + os.fsencode(prefix) + b"\0"
    for entry in os.listdir("/proc"):
        if not entry.isdigit():
            continue
        try:
            with open(f"/proc/{entry}/environ", "rb") as environ:
                if marker not in b"\0" + environ.read():
                    continue
            with open(f"/proc/{entry}/cmdline", "rb") as cmdline:
                command = cmdline.read().replace(b"\0", b" ").decode(errors="replace").strip()
            with open(f"/proc/{entry}/stat") as stat:
                state = stat.read().rsplit(")", 1)[1].split()[0]
        except OSError:
            continue
        found.append(f"{entry} [{state}] {command or '(no command line)'}")
    return found


def die_with_parent():
    # A test run killed from outside must not leave its X server or Wine behind.
    ctypes.CDLL(None, use_errno=True).prctl(1, signal.SIGTERM)  # PR_SET_PDEATHSIG


class LineReader:
    """Lines from a child's output, each awaited with a time limit."""

    def __init__(self, stream):
        self.fd = stream.fileno()
        self.buffer = b""

    def line(self, timeout):
        deadline = time.monotonic() + timeout
        while b"\n" not in self.buffer:
            left = deadline - time.monotonic()
            if left <= 0 or not select.select([self.fd], [], [], left)[0]:
                return None
            chunk = os.read(self.fd, 65536)
            if not chunk:
                return None
            self.buffer += chunk
        line, self.buffer = self.buffer.split(b"\n", 1)
        return line.decode()

    def ready(self):
        return b"\n" in self.buffer or bool(select.select([self.fd], [], [], 0)[0])


def start_x_server():
    """Starts Xvfb on a display that it picks; returns the display name and a
    function that stops the server."""
    read_end, write_end = os.pipe()
    server = subprocess.Popen(
        [XVFB, "-displayfd", str(write_end), "-nolisten", "tcp", "-screen", "0", "1024x768x24"],
        pass_fds=[write_end],
        stdout=subprocess.DEVNULL,
        stderr=subprocess.DEVNULL,
        preexec_fn=die_with_parent,
    )
    os.close(write_end)

    def stop():
        server.terminate()
        try:
            server.wait(10)
        except subprocess.TimeoutExpired:
            server.kill()
            server.wait(10)

    with os.fdopen(read_end, "rb") as pipe:
        number = LineReader(pipe).line(STEP_TIMEOUT)
    if not number:
        stop()
        raise AssertionError("Xvfb did not report a display")
    return ":" + number.strip(), stop


def screenshot(display, path):
    """The whole screen, trimmed to what is on it, as a PNG file."""
    picture = subprocess.run(
        [XWD, "-root", "-silent", "-display", display],
        stdout=subprocess.PIPE,
        stderr=subprocess.DEVNULL,
        timeout=STEP_TIMEOUT,
        check=True,
    ).stdout
    subprocess.run(
        [CONVERT, "xwd:-", "-trim", "+repage", "png:" + path],
        input=picture,
        stdout=subprocess.DEVNULL,
        stderr=subprocess.DEVNULL,
        timeout=STEP_TIMEOUT,
        check=True,
    )


def prefix_environment(prefix, home, display):
    """What Wine runs with in prefix, for a user whose home is home."""
    return {"PATH": "/usr/bin:/bin", "HOME": inside(home), "LC_ALL": "C.UTF-8",
            "DISPLAY": display, "WINEPREFIX": inside(prefix), "WINEDEBUG": "-all",
            "WINEDLLOVERRIDES": DLL_OVERRIDES}


# The prefix that wineboot made for this process's first WinePrefix, with
# the home it was made for: every later one is a copy. wineboot takes 10 s
# here and a minute or more under emulation, and its result depends only on
# the Wine that runs it.
booted = {}


def copy_booted_prefix(path, home, display):
    """Makes path (which must not exist yet) a new prefix for the user whose
    home is home: a copy of the one booted first, whose links into its own
    home now lead into home."""
    if not booted:
        scratch = tempfile.mkdtemp(prefix="fq-booted-", dir=outside("/tmp") if USERLAND else None)
        atexit.register(shutil.rmtree, scratch, ignore_errors=True)
        first = os.path.join(scratch, "prefix")
        env = prefix_environment(first, scratch, display)
        for command in ([WINE, "wineboot", "-i"], [WINESERVER, "-w"]):
            # Without a server that lingers: its end writes the registry out.
            subprocess.run(**wine_process(command, env), stdin=subprocess.DEVNULL,
                           stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL,
                           timeout=SETUP_TIMEOUT, check=True)
        booted.update(prefix=first, home=inside(scratch))
    shutil.copytree(booted["prefix"], path, symlinks=True)
    # The user's folders (Desktop, Documents...) are links to the home.
    for top, folders, files in os.walk(path):
        for name in folders + files:
            link = os.path.join(top, name)
            target = os.readlink(link) if os.path.islink(link) else ""
            if target == booted["home"] or target.startswith(booted["home"] + "/"):
                os.remove(link)
                os.symlink(inside(home) + target[len(booted["home"]):], link)


class WinePrefix:
    """A new prefix in folder/prefix, for one user whose home is folder, its
    desktop kept open by fixtures/desktop_keeper.exe until stop()."""

    def __init__(self, folder, display, fixtures):
        self.path = os.path.join(folder, "prefix")
        os.makedirs(folder, exist_ok=True)
        self.display = display
        self.env = prefix_environment(self.path, folder, display)
        # Where programs built with --coverage write their counts, as Wine
        # sees the host (scripts/coverage).
        for name in ("GCOV_PREFIX", "GCOV_PREFIX_STRIP"):
            if "WINE_" + name in os.environ:
                self.env[name] = os.environ["WINE_" + name]
        copy_booted_prefix(self.path, folder, display)
        # A server that outlives single runs keeps them quick; it ends by
        # itself shortly after the last one, should stop() never come.
        self.run([WINESERVER, "-p30"])
        # Wine closes the desktop a few seconds after the last program on it
        # ends, and one that starts meanwhile waits 10 s or more for a new
        # one: every step would race that. Windows keeps it open; so do we.
        self.keeper = subprocess.Popen(
            **wine_process([WINE, os.path.join(fixtures, "desktop_keeper.exe")], self.env),
            stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=subprocess.DEVNULL,
            preexec_fn=die_with_parent)
        started = time.monotonic()
        said = LineReader(self.keeper.stdout).line(SETUP_TIMEOUT)
        record_wait("the desktop keeper's start", started, SETUP_TIMEOUT)
        # A Windows console program ends its lines with CR LF.
        if said is None or said.rstrip("\r") != "ready":
            failure = (f"the desktop keeper did not start in {SETUP_TIMEOUT} s (it said {said!r}, "
                       f"status {self.keeper.poll()}); running in the prefix: {self.running()}")
            self.stop()
            raise AssertionError(failure)

    def stop(self):
        """Lets the desktop go, then ends everything in the prefix."""
        self.keeper.stdin.close()
        try:
            self.keeper.wait(STEP_TIMEOUT)
        except subprocess.TimeoutExpired:
            self.keeper.kill()
            self.keeper.wait(STEP_TIMEOUT)
        self.keeper.stdout.close()
        self.run([WINESERVER, "-k"], check=False)

    def running(self):
        """What runs in the prefix now, for a message about a wait that
        failed."""
        return "; ".join(processes_of_prefix(self.env["WINEPREFIX"])) or "nothing"

    def environment(self, **env):
        """The prefix's environment with env over it; overrides of DLLs are
        added to those that keep the desktop integration off."""
        merged = {**self.env, **env}
        if "WINEDLLOVERRIDES" in env:
            merged["WINEDLLOVERRIDES"] = env["WINEDLLOVERRIDES"] + ";" + DLL_OVERRIDES
        return merged

    def run(self, command, timeout=STEP_TIMEOUT, check=True, output=False, **env):
        """Runs a command in the prefix; with output, its standard output is
        kept, as text. Wine's tools write a console's code page, not UTF-8: a
        path with a letter outside ASCII (an install source in a checkout
        named so) comes out as a character that stands for any."""
        return subprocess.run(
            **wine_process(command, self.environment(**env)),
            stdin=subprocess.DEVNULL,
            stdout=subprocess.PIPE if output else subprocess.DEVNULL,
            stderr=subprocess.DEVNULL,
            timeout=timeout,
            check=check,
            encoding="utf-8" if output else None,
            errors="replace" if output else None,
        )

    def unix_path(self, windows_path):
        drive, rest = windows_path.split(":\\", 1)
        assert drive == "C"
        return os.path.join(self.path, "drive_c", *filter(None, rest.split("\\")))


class BoxReader:
    """boxreader.exe (a fixture of ours) watching the prefix's screen: each
    message box that appears there is read (its title, text, owner, process
    and buttons) and left open until press() closes it."""

    def __init__(self, prefix, executable, lifetime):
        # What Wine says, kept to be shown should the reader not start.
        self.errors = tempfile.TemporaryFile()
        self.process = subprocess.Popen(
            **wine_process([WINE, executable, str(lifetime)], prefix.env),
            stdin=subprocess.PIPE,
            stdout=subprocess.PIPE,
            stderr=self.errors,
            preexec_fn=die_with_parent,
        )
        self.prefix = prefix
        self.lines = LineReader(self.process.stdout)
        try:
            if self.event(STEP_TIMEOUT, "the box reader's start") != {"event": "ready"}:
                raise AssertionError("the box reader did not start")
        except BaseException:
            self.close()
            raise

    def event(self, timeout, what="the box reader's next word"):
        started = time.monotonic()
        line = self.lines.line(timeout)
        record_wait(what, started, timeout)
        if line is None:
            self.errors.seek(0)
            said = self.errors.read()[-2000:].decode(errors="replace")
            raise AssertionError(
                f"waited {timeout} s for {what} in vain (box reader status "
                f"{self.process.poll()}); running in the prefix: {self.prefix.running()}; "
                f"Wine said: {said}")
        return json.loads(line)

    def ready(self):
        """Whether it has something to say now."""
        return self.lines.ready()

    def box(self, timeout=STEP_TIMEOUT):
        """The next box that appears."""
        event = self.event(timeout, "a message box")
        if event["event"] != "box":
            raise AssertionError(f"expected a message box, the box reader said {event}")
        return event

    def press(self):
        """Presses OK in the box last read, and waits until it has closed."""
        self.process.stdin.write(b"press\n")
        self.process.stdin.flush()
        if self.event(STEP_TIMEOUT, "the box to close") != {"event": "closed"}:
            raise AssertionError("the box did not close")

    def close(self):
        if self.process.poll() is None:
            self.process.kill()
        self.process.wait(STEP_TIMEOUT)
        self.process.stdin.close()
        self.process.stdout.close()
        self.errors.close()
