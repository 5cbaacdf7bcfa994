"""The Linux program's notices as GTK dialogs, on a private Xvfb server, over a
private unixODBC configuration.

Each dialog is found by its title with xdotool, photographed, and closed from
outside (Enter, Escape, a click on OK, or the close request of a window
manager). Over Wayland, a weston compositor runs on the private X server, so
that its seat takes the keys that xdotool types. A GTK module of the tests, loaded into the program through
GTK_MODULES, writes down what each dialog shows, as its text is drawn.

Run through ctest: the paths of the program and of the helpers come in
environment variables.
"""

import json
import os
import re
import select
import socket
import subprocess
import sys
import tempfile
import threading
import time
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "unixodbc"))
import odbc_config  # noqa: E402  (the unixODBC group's configuration writer)
import xserver  # noqa: E402

FAILURE_TITLE = "FennelQuarry DSN Setup"
FAILURE_PREFIX = "Could not open FennelQuarry DSN setup.\n\n"
FALLBACK_TEXT = "ODBC installer did not provide an error message."
INSTALLER_TITLE = "ODBC Installer Error"
MISSING_LIBRARY_TEXT = "The ODBC installer DLL (ODBCCP32.DLL) is not installed on this system."
MISSING_ENTRY_TEXT = ("The program {program}, or one of its DLLs attempted to call the function "
                      "{entry} which is not supported in the loaded ODBC installer DLL "
                      "({library}). Press OK to proceed.")
# What the markup stand-in installer gives as its error text.
MARKUP_TEXT = '<b>bold</b> <span foreground="red">red</span> &amp; <i>open & shut'

# Seconds that anything may take to appear, to go or to end.
PATIENCE = 20
# How long a dialog is watched to see that the program waits in it.
WATCH = 0.5


def required(name):
    value = os.environ.get(name)
    if not value:
        raise AssertionError(f"{name} is not set: run this through ctest")
    return value


PROGRAM = required("FQ_PROGRAM")
SETUP_LIBRARY = required("FQ_SETUP_LIBRARY")
CLOSE_WINDOW = required("FQ_CLOSE_WINDOW")
PROBE_MODULE = required("FQ_DIALOG_PROBE_MODULE")
MARKUP_INSTALLER_DIR = required("FQ_MARKUP_INSTALLER_DIR")
BUSY_INSTALLER_DIR = required("FQ_BUSY_INSTALLER_DIR")
INCOMPLETE_TOOLKIT_DIR = required("FQ_INCOMPLETE_TOOLKIT_DIR")
SCREENSHOTS = required("FQ_SCREENSHOTS")
UNIT_TESTS = required("FQ_UNIT_TESTS")


# The libraries that make up the toolkit as the program opens it.
TOOLKIT_LIBRARIES = ("libgtk-3.so.0", "libgdk-3.so.0")
INSTALLER_LIBRARY = "libodbcinst.so.2"
# What a program may need at load time: the C and C++ runtimes.
RUNTIME_LIBRARIES = {"libc.so.6", "libm.so.6", "ld-linux-x86-64.so.2", "libstdc++.so.6",
                     "libgcc_s.so.1"}


def notice(title, text, icon, display="GdkX11Display"):
    """What the probe reports for one of the program's notices."""
    return {
        "title": title,
        "modal": True,
        "type": icon,
        "icon": {"error": "dialog-error", "info": "dialog-information"}[icon],
        "labels": [{"text": text, "markup": False}],
        "buttons": ["_OK"],
        "display": display,
    }


def stderr_notice(title, text):
    return f"{title}\n{text}\n"


def stop(process):
    xserver.stop(process, PATIENCE)


def hidden(*sonames):
    """A command prefix that runs the program in a mount namespace of its own
    where each named library reads as an empty file (needs root)."""
    paths = [library_path(soname) for soname in sonames]
    mounts = "".join(f'mount --bind /dev/null "${{{number}}}" && '
                     for number in range(1, len(paths) + 1))
    return ["unshare", "-m", "sh", "-c", f'{mounts}exec "${{{len(paths) + 1}}}"', "sh", *paths]


def library_path(soname):
    """The file behind a name that the program loads, links resolved."""
    listing = subprocess.run(["/sbin/ldconfig", "-p"], capture_output=True, text=True,
                             check=True, timeout=PATIENCE).stdout
    match = re.search(rf"^\s*{re.escape(soname)} \(libc6,x86-64\) => (\S+)$", listing, re.M)
    if match is None:
        raise AssertionError(f"the loader knows no {soname}: is its package installed?")
    return os.path.realpath(match.group(1))


class ConnectionTrap:
    """Listens where a display would be and counts who comes: an X display on
    TCP and a Wayland display on a socket file. Each caller is hung up on at
    once, so a program that tries finds no display instead of waiting."""

    def __init__(self, directory):
        self.connections = 0
        self.lock = threading.Lock()
        self.sockets = []
        tcp = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        for number in range(100, 1000):
            try:
                tcp.bind(("127.0.0.1", 6000 + number))
                break
            except OSError:
                continue
        else:
            raise AssertionError("no free X display port on 127.0.0.1")
        self.display = f"127.0.0.1:{number}"
        self.wayland_display = os.path.join(directory, "wayland-trap")
        wayland = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
        wayland.bind(self.wayland_display)
        for listener in (tcp, wayland):
            listener.listen(8)
            self.sockets.append(listener)
        self.wake_read, self.wake_write = os.pipe()
        self.thread = threading.Thread(target=self._serve, daemon=True)
        self.thread.start()

    def _serve(self):
        while True:
            ready, _, _ = select.select(self.sockets + [self.wake_read], [], [])
            if self.wake_read in ready:
                return
            for listener in ready:
                with self.lock:
                    connection, _ = listener.accept()
                    self.connections += 1
                connection.close()

    def seen(self):
        """The connections so far, those not yet taken up included."""
        with self.lock:
            waiting, _, _ = select.select(self.sockets, [], [], 0)
            return self.connections + len(waiting)

    def close(self):
        os.write(self.wake_write, b"x")
        self.thread.join(timeout=PATIENCE)
        for listener in self.sockets:
            listener.close()
        os.close(self.wake_read)
        os.close(self.wake_write)


class DesktopTest(unittest.TestCase):
    def setUp(self):
        work = tempfile.TemporaryDirectory(prefix="fq-desktop-")
        self.addCleanup(work.cleanup)
        self.work = work.name
        self.runs = 0
        os.makedirs(SCREENSHOTS, exist_ok=True)
        self.display = None

    # The private X server.

    def start_xvfb(self):
        xvfb, self.display = xserver.start_xvfb(os.path.join(self.work, "xvfb.log"), PATIENCE)
        self.addCleanup(stop, xvfb)

    def x(self, *command, check=True):
        return subprocess.run(command, env=dict(os.environ, DISPLAY=self.display),
                              capture_output=True, text=True, timeout=PATIENCE, check=check)

    def windows(self):
        """The mapped top-level windows that have a name: {id: name}."""
        found = self.x("xdotool", "search", "--onlyvisible", "--maxdepth", "1", "--name", ".",
                       check=False)
        windows = {}
        for window in found.stdout.split():
            name = self.x("xdotool", "getwindowname", window, check=False)
            if name.returncode == 0:
                windows[window] = name.stdout.rstrip("\n")
        return windows

    # The program.

    def odbc_config(self, setup_library=None):
        """A private unixODBC configuration; the driver is registered with
        the given setup library, or not at all."""
        return odbc_config.write_config(tempfile.mkdtemp(prefix="odbc-", dir=self.work),
                                        setup_library)

    def start_program(self, environment, display=True, wrapper=()):
        """Starts the program; display=True gives it the private X server."""
        self.runs += 1
        run = os.path.join(self.work, f"run-{self.runs}")
        os.makedirs(run)
        runtime = os.path.join(run, "runtime")
        os.mkdir(runtime, 0o700)
        env = {name: value for name, value in os.environ.items()
               if not name.startswith("ODBC") and name not in (
                   "DISPLAY", "WAYLAND_DISPLAY", "LD_LIBRARY_PATH", "GTK_MODULES", "GDK_BACKEND",
                   "XAUTHORITY", "DBUS_SESSION_BUS_ADDRESS")}
        env.update({
            "LC_ALL": "C.UTF-8",
            # A private runtime folder holds no desktop session's sockets.
            "XDG_RUNTIME_DIR": runtime,
            # No accessibility bus to start and leave behind.
            "NO_AT_BRIDGE": "1",
            "GTK_MODULES": PROBE_MODULE,
            "FQ_DIALOG_PROBE": os.path.join(run, "dialogs.jsonl"),
        })
        if display:
            env["DISPLAY"] = self.display
        env.update(environment)
        self.probe = env["FQ_DIALOG_PROBE"]
        self.stdout_path = os.path.join(run, "stdout")
        self.stderr_path = os.path.join(run, "stderr")
        with open(self.stdout_path, "wb") as out, open(self.stderr_path, "wb") as err:
            process = subprocess.Popen([*wrapper, PROGRAM], env=env, stdin=subprocess.DEVNULL,
                                       stdout=out, stderr=err, start_new_session=True)
        self.addCleanup(stop, process)
        return process

    def run_program(self, environment, display=True, wrapper=()):
        """Runs the program to its end: (exit status, stdout, stderr)."""
        process = self.start_program(environment, display, wrapper)
        status = process.wait(timeout=PATIENCE)
        return status, self.output(self.stdout_path), self.output(self.stderr_path)

    @staticmethod
    def output(path):
        with open(path, encoding="utf-8") as file:
            return file.read()

    def dialogs_shown(self):
        """What the probe saw, one entry per dialog mapped so far."""
        if not os.path.exists(self.probe):
            return []
        with open(self.probe, encoding="utf-8") as file:
            return [json.loads(line) for line in file]

    # The dialogs.

    def wait_for_dialog(self, process, title, seen_before):
        """Waits for the next dialog, checks that it is the only window and
        that the program waits in it; returns its window id."""
        deadline = time.monotonic() + PATIENCE
        windows = self.windows()
        while not windows:
            self.assertIsNone(process.poll(), f"the program ended before showing {title!r}")
            self.assertLess(time.monotonic(), deadline, f"no dialog {title!r} appeared")
            time.sleep(0.05)
            windows = self.windows()
        matches = self.x("xdotool", "search", "--onlyvisible", "--name", f"^{re.escape(title)}$",
                         check=False).stdout.split()
        self.assertEqual(list(windows.values()), [title])
        self.assertEqual(matches, list(windows))
        time.sleep(WATCH)
        self.assertIsNone(process.poll(), f"the program did not wait in {title!r}")
        self.assertEqual(self.windows(), windows, "another window appeared beside the dialog")
        self.assertEqual(len(self.dialogs_shown()), seen_before + 1,
                         "a dialog was mapped that is not on the screen")
        return matches[0]

    def screenshot(self, window, name):
        path = os.path.join(SCREENSHOTS, name)
        capture = subprocess.run(["xwd", "-silent", "-id", window],
                                 env=dict(os.environ, DISPLAY=self.display),
                                 capture_output=True, timeout=PATIENCE, check=True)
        subprocess.run(["/usr/bin/convert", "xwd:-", f"png:{path}"], input=capture.stdout,
                       capture_output=True, timeout=PATIENCE, check=True)
        with open(path, "rb") as png:
            self.assertEqual(png.read(8), b"\x89PNG\r\n\x1a\n", f"{path} is not a PNG")

    def dismiss(self, window, how):
        if how in ("Return", "Escape"):
            self.x("xdotool", "windowfocus", "--sync", window)
            self.x("xdotool", "key", how)
        elif how == "click OK":
            # The dialog's only button spans its foot.
            geometry = dict(line.split("=", 1) for line in
                            self.x("xdotool", "getwindowgeometry", "--shell", window)
                            .stdout.split())
            self.x("xdotool", "mousemove", "--window", window,
                   str(int(geometry["WIDTH"]) // 2), str(int(geometry["HEIGHT"]) - 12),
                   "click", "1")
        elif how == "close":
            self.x(CLOSE_WINDOW, window)
        else:
            raise ValueError(how)

    def walk_dialogs(self, process, steps, seen_before=0):
        """Meets each expected dialog in turn, (title, how to close it,
        screenshot name or None), and returns the program's exit status."""
        for seen, (title, how, picture) in enumerate(steps, seen_before):
            window = self.wait_for_dialog(process, title, seen)
            if picture is not None:
                self.screenshot(window, picture)
            self.dismiss(window, how)
            deadline = time.monotonic() + PATIENCE
            while window in self.windows():
                self.assertLess(time.monotonic(), deadline, f"{title!r} did not close by {how}")
                time.sleep(0.05)
        status = process.wait(timeout=PATIENCE)
        self.assertEqual(self.windows(), {}, "a window is left after the program ended")
        self.assertEqual(len(self.dialogs_shown()), seen_before + len(steps))
        self.assertEqual(self.output(self.stdout_path), "")
        self.assertEqual(self.output(self.stderr_path), "", "the dialogs came with output")
        return status

    # The cases.

    def unixodbc_refusal_text(self, config):
        """unixODBC's own text for this configuration, read from the notice
        that the program writes when it has no display."""
        status, out, err = self.run_program(config, display=False)
        self.assertEqual((status, out), (1, ""))
        head = f"{FAILURE_TITLE}\n{FAILURE_PREFIX}"
        self.assertTrue(err.startswith(head) and err.endswith("\n"), repr(err))
        text = err[len(head):-1]
        self.assertTrue(text, "unixODBC gave no text")
        return text

    def test_not_registered(self):
        """One error dialog with unixODBC's text; the program waits in it and
        ends with status 1 whichever way it is closed."""
        self.start_xvfb()
        config = self.odbc_config()
        text = self.unixodbc_refusal_text(config)
        for how in ("Return", "Escape", "click OK", "close"):
            with self.subTest(closed_by=how):
                process = self.start_program(config)
                picture = "failure-notice.png" if how == "Return" else None
                self.assertEqual(self.walk_dialogs(process, [(FAILURE_TITLE, how, picture)]), 1)
                self.assertEqual(self.dialogs_shown(),
                                 [notice(FAILURE_TITLE, FAILURE_PREFIX + text, "error")])

    def test_installer_missing(self):
        """With the installer library unloadable: two information dialogs,
        each only after the one before is closed, then the error dialog with
        the fallback text; status 1."""
        self.assertEqual(os.geteuid(), 0, "hiding the installer library needs root (unshare -m)")
        self.start_xvfb()
        # Registered and ready: only the missing library stands in the way.
        process = self.start_program(self.odbc_config(SETUP_LIBRARY), wrapper=hidden(INSTALLER_LIBRARY))
        status = self.walk_dialogs(process, [
            (INSTALLER_TITLE, "Escape", "missing-library-notice.png"),
            (INSTALLER_TITLE, "close", None),
            (FAILURE_TITLE, "Return", "fallback-notice.png"),
        ])
        self.assertEqual(status, 1)
        self.assertEqual(self.dialogs_shown(), [
            notice(INSTALLER_TITLE, MISSING_LIBRARY_TEXT, "info"),
            notice(INSTALLER_TITLE, MISSING_LIBRARY_TEXT, "info"),
            notice(FAILURE_TITLE, FAILURE_PREFIX + FALLBACK_TEXT, "error"),
        ])

    def test_entry_missing(self):
        """The missing-entry dialog names the program, the entry and the
        installer library; once dismissed it is gone from the screen at
        once, while the program goes on working (here: in an installer that
        takes seconds over the error text)."""
        self.start_xvfb()
        marker = os.path.join(self.work, "busy")
        process = self.start_program(dict(self.odbc_config(), LD_LIBRARY_PATH=BUSY_INSTALLER_DIR,
                                          FQ_BUSY_MARKER=marker))
        window = self.wait_for_dialog(process, INSTALLER_TITLE, 0)
        self.screenshot(window, "missing-entry-notice.png")
        self.dismiss(window, "Return")
        deadline = time.monotonic() + PATIENCE
        while window in self.windows():
            self.assertLess(time.monotonic(), deadline, "the dialog did not close")
            time.sleep(0.05)
        self.assertFalse(os.path.exists(marker + ".done"),
                         "the dismissed dialog stayed on the screen while the program worked on")
        status = self.walk_dialogs(process, [(FAILURE_TITLE, "Return", None)], seen_before=1)
        self.assertEqual(status, 1)
        self.assertTrue(os.path.exists(marker + ".done"), "the busy installer was not reached")
        library = os.path.join(BUSY_INSTALLER_DIR, "libodbcinst.so.2")
        self.assertEqual(self.dialogs_shown(), [
            notice(INSTALLER_TITLE, MISSING_ENTRY_TEXT.format(
                program=os.path.realpath(PROGRAM), entry="SQLConfigDataSourceW",
                library=library), "info"),
            notice(FAILURE_TITLE, FAILURE_PREFIX + MARKUP_TEXT, "error"),
        ])

    def test_success_run(self):
        """A run that succeeds shows no window and never connects to a
        display; the same trap does see a failing run come."""
        self.start_xvfb()
        record = os.path.join(self.work, "setup-record")
        config = dict(self.odbc_config(SETUP_LIBRARY), FQ_SETUP_RECORD=record)

        status, out, err = self.run_program(config)
        self.assertEqual((status, out, err), (0, "", ""))
        self.assertEqual(self.windows(), {})
        self.assertEqual(self.dialogs_shown(), [])
        self.assertEqual(len(odbc_config.read_setup_record(record)), 1,
                         "the driver's setup was not called once")

        trap = ConnectionTrap(self.work)
        self.addCleanup(trap.close)
        trapped = {"DISPLAY": trap.display, "WAYLAND_DISPLAY": trap.wayland_display}
        status, out, err = self.run_program(dict(config, **trapped), display=False)
        self.assertEqual((status, out, err), (0, "", ""))
        self.assertEqual(trap.seen(), 0, "a run that succeeded connected to a display")

        # The trap works: a refused setup goes looking for a display, finds
        # none and falls back to standard error.
        status, out, err = self.run_program(dict(config, FQ_SETUP_RESULT="refuse", **trapped),
                                            display=False)
        self.assertEqual((status, out), (1, ""))
        self.assertGreaterEqual(trap.seen(), 1, "the failing run did not reach the trap")
        self.assertTrue(err.startswith(f"{FAILURE_TITLE}\n{FAILURE_PREFIX}"), repr(err))

    def test_no_display(self):
        """Without a display each notice goes to standard error, byte for
        byte: title, newline, text, newline."""
        markup = {"LD_LIBRARY_PATH": MARKUP_INSTALLER_DIR}
        cases = [
            ("neither variable set", markup),
            ("both set but empty", dict(markup, DISPLAY="", WAYLAND_DISPLAY="")),
            # No server behind these names: the private runtime folder and the
            # X socket folder hold none.
            ("an X display that names no server", dict(markup, DISPLAY=":5999")),
            ("a Wayland display that names no server",
             dict(markup, WAYLAND_DISPLAY="fq-no-such-compositor")),
        ]
        for name, environment in cases:
            with self.subTest(name):
                status, out, err = self.run_program(dict(self.odbc_config(), **environment),
                                                    display=False)
                self.assertEqual((status, out), (1, ""))
                self.assertEqual(err, stderr_notice(FAILURE_TITLE, FAILURE_PREFIX + MARKUP_TEXT))
                self.assertEqual(self.dialogs_shown(), [])

        # A display that is named but cannot be opened, by either variable.
        trap = ConnectionTrap(self.work)
        self.addCleanup(trap.close)
        for names in (["DISPLAY"], ["WAYLAND_DISPLAY"], ["DISPLAY", "WAYLAND_DISPLAY"]):
            with self.subTest(unusable=names):
                before = trap.seen()
                trapped = {name: {"DISPLAY": trap.display,
                                  "WAYLAND_DISPLAY": trap.wayland_display}[name]
                           for name in names}
                status, out, err = self.run_program(
                    dict(self.odbc_config(), **trapped, **markup), display=False)
                self.assertEqual((status, out), (1, ""))
                self.assertGreaterEqual(trap.seen() - before, len(names),
                                        "the program did not try the display")
                self.assertEqual(err, stderr_notice(FAILURE_TITLE, FAILURE_PREFIX + MARKUP_TEXT))

        if os.geteuid() != 0:
            self.fail("the installer-missing form needs root (unshare -m)")
        with self.subTest("installer missing"):
            status, out, err = self.run_program(self.odbc_config(SETUP_LIBRARY), display=False,
                                                wrapper=hidden(INSTALLER_LIBRARY))
            self.assertEqual((status, out), (1, ""))
            self.assertEqual(err, stderr_notice(INSTALLER_TITLE, MISSING_LIBRARY_TEXT) * 2 +
                             stderr_notice(FAILURE_TITLE, FAILURE_PREFIX + FALLBACK_TEXT))

    def test_program_links(self):
        """The program needs the C and C++ runtimes at load time and nothing
        else: neither the toolkit nor the installer library is linked, and the
        program's own installer entries are not exported, where they could
        stand in for the installer's."""
        def needed(path):
            dynamic = subprocess.run(["readelf", "-d", path], capture_output=True, text=True,
                                     check=True, timeout=PATIENCE).stdout
            return re.findall(r"\(NEEDED\)\s+Shared library: \[(.+)\]", dynamic)

        self.assertLessEqual(set(needed(PROGRAM)), RUNTIME_LIBRARIES)
        self.assertEqual([name for name in needed(UNIT_TESTS) if "gtk" in name or "gdk" in name],
                         [])
        exported = subprocess.run(["nm", "-D", "--defined-only", PROGRAM], capture_output=True,
                                  text=True, check=True, timeout=PATIENCE).stdout
        self.assertEqual([line for line in exported.splitlines() if " SQL" in line], [])

    def test_plain_text(self):
        """An installer text that looks like markup is shown as it is."""
        self.start_xvfb()
        process = self.start_program(dict(self.odbc_config(),
                                          LD_LIBRARY_PATH=MARKUP_INSTALLER_DIR))
        status = self.walk_dialogs(process, [(FAILURE_TITLE, "Return", "markup-notice.png")])
        self.assertEqual(status, 1)
        self.assertEqual(self.dialogs_shown(),
                         [notice(FAILURE_TITLE, FAILURE_PREFIX + MARKUP_TEXT, "error")])


    def test_toolkit_missing(self):
        """On a machine without GTK, with a live display all the same, the
        program starts and every notice goes to standard error, as it does
        without a display; the exit statuses are as ever."""
        self.assertEqual(os.geteuid(), 0, "hiding the toolkit needs root (unshare -m)")
        self.start_xvfb()
        config = self.odbc_config()
        text = self.unixodbc_refusal_text(config)
        no_toolkit = hidden(*TOOLKIT_LIBRARIES)

        status, out, err = self.run_program(config, wrapper=no_toolkit)
        self.assertEqual((status, out), (1, ""))
        self.assertEqual(err, stderr_notice(FAILURE_TITLE, FAILURE_PREFIX + text))

        status, out, err = self.run_program(self.odbc_config(SETUP_LIBRARY),
                                            wrapper=hidden(INSTALLER_LIBRARY, *TOOLKIT_LIBRARIES))
        self.assertEqual((status, out), (1, ""))
        self.assertEqual(err, stderr_notice(INSTALLER_TITLE, MISSING_LIBRARY_TEXT) * 2 +
                         stderr_notice(FAILURE_TITLE, FAILURE_PREFIX + FALLBACK_TEXT))

        record = os.path.join(self.work, "setup-record")
        status, out, err = self.run_program(
            dict(self.odbc_config(SETUP_LIBRARY), FQ_SETUP_RECORD=record), wrapper=no_toolkit)
        self.assertEqual((status, out, err), (0, "", ""))
        self.assertEqual(len(odbc_config.read_setup_record(record)), 1,
                         "the driver's setup was not called once")
        self.assertEqual(self.windows(), {})
        self.assertEqual(self.dialogs_shown(), [])

    def test_toolkit_incomplete(self):
        """A libgtk-3.so.0 that lacks entries the program needs is not used:
        the notice goes to standard error, and the program neither crashes
        nor shows anything."""
        self.start_xvfb()
        config = self.odbc_config()
        text = self.unixodbc_refusal_text(config)
        status, out, err = self.run_program(dict(config, LD_LIBRARY_PATH=INCOMPLETE_TOOLKIT_DIR))
        self.assertEqual((status, out), (1, ""))
        self.assertEqual(err, stderr_notice(FAILURE_TITLE, FAILURE_PREFIX + text))
        self.assertEqual(self.windows(), {})

    def start_weston(self):
        """A weston compositor in an 800x600 window on the private X server,
        with the kiosk shell, which shows each window centred; returns the
        path of its Wayland socket and its window."""
        runtime = os.path.join(self.work, "weston-runtime")
        os.mkdir(runtime, 0o700)
        with open(os.path.join(self.work, "weston.log"), "wb") as log:
            weston = subprocess.Popen(
                ["weston", "--backend=x11-backend.so", "--use-pixman", "--width=800",
                 "--height=600", "--socket=wayland-fq", "--no-config", "--idle-time=0",
                 "--shell=kiosk-shell.so"],
                env=dict(os.environ, DISPLAY=self.display, XDG_RUNTIME_DIR=runtime),
                stdin=subprocess.DEVNULL, stdout=log, stderr=log, start_new_session=True)
        self.addCleanup(stop, weston)
        socket_path = os.path.join(runtime, "wayland-fq")
        deadline = time.monotonic() + PATIENCE
        while True:
            # Its window's name is not one that xdotool matches; its class is.
            windows = self.x("xdotool", "search", "--onlyvisible", "--class", "^Weston Compositor$",
                             check=False).stdout.split()
            if os.path.exists(socket_path) and windows:
                break
            self.assertIsNone(weston.poll(), "weston ended at start")
            self.assertLess(time.monotonic(), deadline, "weston did not start")
            time.sleep(0.05)
        self.assertEqual(len(windows), 1, "weston has more than one window")
        return socket_path, windows[0]

    def test_wayland(self):
        """Over a Wayland compositor, with no X display named, the failure
        dialog is drawn through GDK's Wayland backend; the program waits in
        it, and Enter closes it and ends the program with status 1."""
        self.start_xvfb()
        socket_path, compositor = self.start_weston()
        config = self.odbc_config()
        text = self.unixodbc_refusal_text(config)
        process = self.start_program(dict(config, WAYLAND_DISPLAY=socket_path), display=False)
        deadline = time.monotonic() + PATIENCE
        while not self.dialogs_shown():
            self.assertIsNone(process.poll(), "the program ended before showing its dialog")
            self.assertLess(time.monotonic(), deadline, "no dialog appeared")
            time.sleep(0.05)
        self.assertEqual(self.dialogs_shown(), [
            notice(FAILURE_TITLE, FAILURE_PREFIX + text, "error", display="GdkWaylandDisplay")])
        time.sleep(WATCH)
        self.assertIsNone(process.poll(), "the program did not wait in its dialog")
        self.screenshot(compositor, "wayland-failure-notice.png")

        # Weston does not always hand the keyboard to a window that maps while
        # it is busy starting up, so the dialog is clicked first, as a user
        # would: kiosk-shell centres it, and the click lands on its text.
        deadline = time.monotonic() + PATIENCE
        while process.poll() is None:
            self.assertLess(time.monotonic(), deadline, "Enter did not close the dialog")
            self.x("xdotool", "windowfocus", "--sync", compositor)
            self.x("xdotool", "mousemove", "--window", compositor, "400", "300", "click", "1")
            self.x("xdotool", "key", "Return")
            try:
                process.wait(timeout=1)
            except subprocess.TimeoutExpired:
                pass
        self.assertEqual(process.returncode, 1)
        self.assertEqual(len(self.dialogs_shown()), 1)
        self.assertEqual(self.output(self.stdout_path), "")
        self.assertEqual(self.output(self.stderr_path), "", "the dialog came with output")


if __name__ == "__main__":
    unittest.main()
