"""The Linux program as the desktop tests run it: where it and the test's
helpers are (ctest passes their paths in environment variables), the texts
of its notices, and a test case that runs it over a private unixODBC
configuration, with or without a private X server."""

import atexit
import os
import re
import shutil
import subprocess
import sys
import tempfile
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "unixodbc"))
import dialog_probe  # noqa: E402
import odbc_config  # noqa: E402  (the unixODBC group's configuration writer)
import xserver  # noqa: E402

FAILURE_TITLE = "FennelQuarry DSN Setup"
FAILURE_PREFIX = "Could not open FennelQuarry DSN setup.\n\n"
FALLBACK_TEXT = "ODBC installer did not provide an error message."
INSTALLER_TITLE = "ODBC Installer Error"
MISSING_LIBRARY_TEXT = (
    "The ODBC installer library (libodbcinst.so.2) is not installed on this system.")
MISSING_ENTRY_TEXT = ("The program {program}, or one of its DLLs attempted to call the function "
                      "{entry} which is not supported in the loaded ODBC installer DLL "
                      "({library}). Press OK to proceed.")
# What the markup stand-in installer gives as its error text.
MARKUP_TEXT = '<b>bold</b> <span foreground="red">red</span> &amp; <i>open & shut'
# Installer texts that would not fit on the screen unwrapped or unscrolled, as
# the markup stand-in gives them when FQ_INSTALLER_TEXT is set: (name, text).
# 1,024 characters is as much as the program reads.
LONG_TEXTS = [
    ("one-word", ("HKEY_LOCAL_MACHINE\\SOFTWARE\\ODBC\\ODBCINST.INI\\" * 30)[:1024]),
    ("many-lines", "first" + "\n" * 900 + "last"),
    ("many-words", ("The setup routine of the driver could not be started because a required "
                    "component is not registered on this computer; ask your administrator. "
                    * 10)[:1024]),
]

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
HIDDEN_ENTRY_SHIM = required("FQ_HIDDEN_ENTRY_SHIM")
SCREENSHOTS = required("FQ_SCREENSHOTS")
UNIT_TESTS = required("FQ_UNIT_TESTS")
INSTALLER_REFUSAL = required("FQ_INSTALLER_REFUSAL")

# The libraries that make up the toolkit as the program opens it.
TOOLKIT_LIBRARIES = ("libgtk-3.so.0", "libgdk-3.so.0")
# The toolkit's one optional entry: Pango has it from 1.44 on.
HYPHENS_ENTRY = "pango_attr_insert_hyphens_new"
INSTALLER_LIBRARY = "libodbcinst.so.2"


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


def preloadable(path):
    """path as LD_PRELOAD can name it: the loader splits that list at spaces
    and colons, which a checkout's folder may hold, so such a path is named
    through a link in a folder of the tests' own."""
    if not re.search(r"[ :]", path):
        return path
    folder = tempfile.mkdtemp(prefix="fq-preload-")
    atexit.register(shutil.rmtree, folder, True)
    link = os.path.join(folder, os.path.basename(path))
    os.symlink(path, link)
    return link


def without_entry(name):
    """The environment that hides one toolkit entry from the program's
    lookups, as an older toolkit lacks it: the shim (hidden_entry.cpp),
    preloaded. The sanitized program's ASan runtime goes first, as it
    demands, and so the C library's functions that it looks up with
    RTLD_NEXT through the shim's dlsym are the C library's, not its own."""
    preload = [preloadable(HIDDEN_ENTRY_SHIM)]
    if os.environ.get("FQ_SANITIZED"):
        listing = subprocess.run(["ldd", PROGRAM], capture_output=True, text=True, check=True,
                                 timeout=PATIENCE).stdout
        runtime = re.findall(r"^\s*libasan\.so\.\d+ => (\S+)", listing, re.M)
        if not runtime:
            raise AssertionError(f"the sanitized program needs no ASan runtime:\n{listing}")
        preload.insert(0, runtime[0])
    return {"LD_PRELOAD": ":".join(preload), "FQ_HIDDEN_ENTRY": name}


def library_path(soname):
    """The file behind a name that the program loads, links resolved."""
    listing = subprocess.run(["/sbin/ldconfig", "-p"], capture_output=True, text=True,
                             check=True, timeout=PATIENCE).stdout
    match = re.search(rf"^\s*{re.escape(soname)} \(libc6,x86-64\) => (\S+)$", listing, re.M)
    if match is None:
        raise AssertionError(f"the loader knows no {soname}: is its package installed?")
    return os.path.realpath(match.group(1))


def clean_environment():
    """This process's environment without what would point a program at
    another unixODBC configuration, display, toolkit or library."""
    return {name: value for name, value in os.environ.items()
            if not name.startswith("ODBC") and name not in (
                "DISPLAY", "WAYLAND_DISPLAY", "LD_LIBRARY_PATH", "GTK_MODULES", "GDK_BACKEND",
                "XAUTHORITY", "DBUS_SESSION_BUS_ADDRESS", "LD_PRELOAD")}


class ProgramTest(unittest.TestCase):
    def setUp(self):
        work = tempfile.TemporaryDirectory(prefix="fq-desktop-")
        self.addCleanup(work.cleanup)
        self.work = work.name
        self.runs = 0
        os.makedirs(SCREENSHOTS, exist_ok=True)
        self.display = None

    # The private X server.

    def start_xvfb(self, size=(1024, 768)):
        xvfb, self.display = xserver.start_xvfb(os.path.join(self.work, "xvfb.log"), PATIENCE,
                                                size)
        self.addCleanup(stop, xvfb)

    def x(self, *command, check=True):
        return xserver.run(self.display, *command, patience=PATIENCE, check=check)

    def windows(self):
        """The mapped top-level windows that have a name: {id: name}."""
        return xserver.named_windows(self.display, PATIENCE)

    def screenshot(self, window, name):
        xserver.screenshot(self.display, window, os.path.join(SCREENSHOTS, name), PATIENCE)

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
        env = clean_environment()
        env.update({
            "LC_ALL": "C.UTF-8",
            # A private runtime folder holds no desktop session's sockets.
            "XDG_RUNTIME_DIR": runtime,
            # No accessibility bus to start and leave behind.
            "NO_AT_BRIDGE": "1",
            **dialog_probe.environment(PROBE_MODULE, os.path.join(run, "dialogs.jsonl")),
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
        return dialog_probe.read(self.probe)

    def dialog_layouts(self):
        """Where things are in each dialog mapped so far."""
        return dialog_probe.layouts(self.probe)

    def assertInside(self, inner, outer, what):
        """inner, a non-empty [x, y, width, height], lies within outer."""
        x, y, width, height = inner
        left, top, outer_width, outer_height = outer
        self.assertTrue(width > 0 and height > 0, f"no {what} to be seen: {inner}")
        self.assertTrue(left <= x and x + width <= left + outer_width and
                        top <= y and y + height <= top + outer_height,
                        f"{what} {inner} reaches out of {outer}")

    def unixodbc_refusal_text(self, config):
        """unixODBC's own text for the program's request in this
        configuration: its first error record, read by installer_refusal.cpp
        making the same request, never from the program's output."""
        result = subprocess.run([INSTALLER_REFUSAL, odbc_config.DRIVER_NAME],
                                env=dict(clean_environment(), LC_ALL="C.UTF-8", **config),
                                stdin=subprocess.DEVNULL, capture_output=True,
                                timeout=PATIENCE)
        self.assertEqual(result.returncode, 0, result.stderr.decode("utf-8", "replace"))
        text = result.stdout.decode("utf-16-le")
        self.assertTrue(text, "unixODBC gave no text")
        return text
