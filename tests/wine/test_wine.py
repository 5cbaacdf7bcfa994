"""The Windows program end to end under Wine.

Each case runs the program in a private Wine prefix on a private X server, with
a box reader of ours beside it that reads every message box from the screen
and presses its OK button. Wine's relay trace shows the program's own calls:
the library it loads, the entries it looks up, and every message box with its
owner and flags. The stand-in installers and the driver's setup library write
down what reached them.
"""

import json
import ntpath
import os
import re
import shutil
import subprocess
import tempfile
import time
import unittest

from wine_prefix import CONVERT, STEP_TIMEOUT, WINE, WINESERVER, XVFB, XWD
from wine_prefix import BoxReader, WinePrefix, die_with_parent, screenshot, start_x_server
from wine_prefix import USERLAND, outside, wine_process

PROGRAM = os.environ.get("WINDOWS_PROGRAM", "")
FIXTURES = os.environ.get("WINE_FIXTURES", "")
ARTIFACTS = os.environ.get("WINE_ARTIFACTS", "")
# The program's architecture: x64 (the default), arm64 or x86.
ARCHITECTURE = os.environ.get("WINDOWS_PROGRAM_ARCHITECTURE", "x64")
# For the registry views side by side: the x64 program and its fixtures, in
# the same 64-bit prefix as the x86 program.
X64_PROGRAM = os.environ.get("WINDOWS_X64_PROGRAM", "")
X64_FIXTURES = os.environ.get("WINE_X64_FIXTURES", "")

# Built by the windows preset from fixtures/.
FIXTURE_FILES = [
    "boxreader.exe",
    "desktop_keeper.exe",
    "FennelQuarrySetup.dll",
    "odbccp32-standin.dll",
    "odbccp32-no-config.dll",
    "odbccp32-no-error.dll",
]

DRIVER = "FennelQuarry Salesforce ODBC Driver Commercial"
DRIVER_KEY = "HKLM\\Software\\ODBC\\ODBCINST.INI\\" + DRIVER
# The registry view that a program of each architecture reads its drivers
# from: a 32-bit one reads WOW6432Node. Always named: with 32-bit Wine
# installed, a bare "wine reg" is a 32-bit tool and writes the 32-bit view.
REGISTRY_VIEW = {"x64": "/reg:64", "arm64": "/reg:64", "x86": "/reg:32"}
FAILURE_TITLE = "FennelQuarry DSN Setup"
FAILURE_PREFIX = "Could not open FennelQuarry DSN setup.\n\n"
FALLBACK = "ODBC installer did not provide an error message."
INSTALLER_TITLE = "ODBC Installer Error"
MISSING_LIBRARY = "The ODBC installer DLL (ODBCCP32.DLL) is not installed on this system."
MB_ICONERROR = 0x10
MB_ICONINFORMATION = 0x40
LOAD_WITH_ALTERED_SEARCH_PATH = 0x8

# Where things live inside the prefix, as the program sees them.
APP_DIR = "C:\\Program Files\\FennelQuarry"
PROGRAM_PATH = APP_DIR + "\\FennelQuarryDsnSetup.exe"
WORK_DIR = "C:\\work"
SETUP_PATH = "C:\\Program Files\\FennelQuarry Driver\\FennelQuarrySetup.dll"
# A setup library that needs a runtime DLL, which the system folder holds or
# not, and a setup library that the registration names but nothing put there.
NEEDS_RUNTIME_SETUP_PATH = (
    "C:\\Program Files\\FennelQuarry Driver\\FennelQuarrySetupNeedsRuntime.dll")
ABSENT_SETUP_PATH = "C:\\Program Files\\FennelQuarry Driver\\FennelQuarryAbsent.dll"
# The installer as the program asks for it and as its module path names it;
# for a 32-bit program in a 64-bit prefix, the file lies in syswow64.
INSTALLER_PATH = "C:\\windows\\system32\\odbccp32.dll"
INSTALLER_FILE = ("C:\\windows\\syswow64\\odbccp32.dll" if ARCHITECTURE == "x86"
                  else INSTALLER_PATH)
SETUP_RUNTIME_PATH = ntpath.dirname(INSTALLER_FILE) + "\\FennelQuarrySetupRuntime.dll"
LOG_PATH = "C:\\fqlog\\calls.log"
# What Wine 8's installer says for a driver that is not registered, a setup
# library that it cannot load, and a setup that refuses the request.
WINE_INSTALLER_TEXT = "Component not found"
WINE_LOAD_FAILED_TEXT = "Load Library Failed"
WINE_REQUEST_FAILED_TEXT = "Request Failed"

RELAYED = [
    "user32.MessageBoxW",
    "kernel32.LoadLibraryA",
    "kernel32.LoadLibraryW",
    "kernel32.LoadLibraryExA",
    "kernel32.LoadLibraryExW",
    "kernel32.GetProcAddress",
    "odbccp32.SQLConfigDataSourceW",
    "odbccp32.SQLInstallerErrorW",
]

RUN_TIMEOUT = 60


def missing_entry_text(entry):
    return (
        f"The program {PROGRAM_PATH}, or one of its DLLs attempted to call the function "
        f"{entry} which is not supported in the loaded ODBC installer DLL ({INSTALLER_PATH})."
        " Press OK to proceed."
    )


def failure_box(text):
    return (FAILURE_TITLE, FAILURE_PREFIX + text)


MISSING_LIBRARY_BOX = (INSTALLER_TITLE, MISSING_LIBRARY)


# --- Wine's relay trace ------------------------------------------------------

CALL = re.compile(r"^([0-9a-f]{4}):Call ([A-Za-z0-9_]+)\.([A-Za-z0-9_]+)\((.*)\) ret=[0-9a-f]+$")
RET = re.compile(r"^([0-9a-f]{4}):Ret  ([A-Za-z0-9_]+)\.([A-Za-z0-9_]+)\(\) retval=([0-9a-f]+) ")
ARGUMENT = re.compile(r'[0-9a-f]+(?: (L?)"((?:[^"\\]|\\.)*)"(\.\.\.)?)?')
ESCAPE = re.compile(r"\\(x[0-9a-f]{2}|[0-9a-f]{4}|[0-7]{3}|.)")


def unescape(text):
    """Undoes the escaping of strings in Wine's debug output."""

    def one(match):
        code = match.group(1)
        simple = {"n": "\n", "r": "\r", "t": "\t", "\\": "\\", '"': '"'}
        if code in simple:
            return simple[code]
        if code.startswith("x"):
            return chr(int(code[1:], 16))
        if len(code) == 4:
            return chr(int(code, 16))
        if len(code) == 3:
            return chr(int(code, 8))
        return code

    return ESCAPE.sub(one, text)


def parse_arguments(text):
    """Numbers stay numbers; a string argument becomes (text, cut), where cut
    says that the trace shortened it."""
    arguments = []
    for match in ARGUMENT.finditer(text):
        if match.group(2) is not None or match.group(1) is not None:
            arguments.append((unescape(match.group(2) or ""), match.group(3) is not None))
        else:
            arguments.append(int(match.group(0), 16))
    return arguments


def program_calls(trace):
    """The relayed calls that the program itself made, in order: those made
    at the top level of its thread, not from inside another relayed call."""
    depth = {}
    calls = {}
    for line in trace.splitlines():
        call = CALL.match(line)
        if call:
            thread = call.group(1)
            if depth.get(thread, 0) == 0:
                calls.setdefault(thread, []).append(
                    {
                        "function": call.group(3),
                        "arguments": parse_arguments(call.group(4)),
                        "result": None,
                    }
                )
            depth[thread] = depth.get(thread, 0) + 1
            continue
        ret = RET.match(line)
        if ret and depth.get(ret.group(1), 0) > 0:
            thread = ret.group(1)
            depth[thread] -= 1
            if depth[thread] == 0:
                calls[thread][-1]["result"] = int(ret.group(4), 16)
    ours = [
        [c for c in made if not is_wine_lookup(c)]
        for made in calls.values()
        if any(is_program_call(c) for c in made)
    ]
    if len(ours) != 1:
        raise AssertionError(f"expected the calls of one program thread, found {len(ours)}")
    return ours[0]


def is_wine_lookup(call):
    # Wine's own modules look up its debug helpers as they start.
    arguments = call["arguments"]
    return (
        call["function"] == "GetProcAddress"
        and isinstance(arguments[1], tuple)
        and arguments[1][0].startswith("__wine_")
    )


def is_program_call(call):
    if call["function"] == "MessageBoxW":
        return True
    names = [a[0].lower() for a in call["arguments"] if isinstance(a, tuple)]
    return any("odbccp32" in n or n.startswith("sql") for n in names)


def summary(calls):
    """The calls in a form that a case can state in full."""
    result = []
    for call in calls:
        function, arguments = call["function"], call["arguments"]
        if function.startswith("LoadLibrary"):
            result.append((function, arguments[0][0], *arguments[1:]))
        elif function == "GetProcAddress":
            result.append((function, arguments[1][0]))
        elif function == "MessageBoxW":
            result.append((function, arguments[0], arguments[2][0], arguments[3]))
        elif function == "SQLConfigDataSourceW":
            result.append((function, arguments[0], arguments[1], arguments[2][0], arguments[3][0]))
        elif function == "SQLInstallerErrorW":
            result.append((function, arguments[0], arguments[3]))
        else:
            result.append((function, *arguments))
    return result


LOAD = ("LoadLibraryExW", INSTALLER_PATH, 0, LOAD_WITH_ALTERED_SEARCH_PATH)
LOOKUP_CONFIG = ("GetProcAddress", "SQLConfigDataSourceW")
LOOKUP_ERROR = ("GetProcAddress", "SQLInstallerErrorW")
WINE_CONFIG = ("SQLConfigDataSourceW", 0, 1, DRIVER, "")
WINE_ERROR = ("SQLInstallerErrorW", 1, 1024)
FAILURE_NOTICE = ("MessageBoxW", 0, FAILURE_TITLE, MB_ICONERROR)
INSTALLER_NOTICE = ("MessageBoxW", 0, INSTALLER_TITLE, MB_ICONINFORMATION)

# What the program hands the installer, as the stand-ins record it.
CONFIG_RECEIVED = {
    "event": "SQLConfigDataSourceW",
    "owner": 0,
    "request": 1,
    "driver": DRIVER,
    "attributes": [0, 0],
}
ERROR_RECEIVED = {
    "event": "SQLInstallerErrorW",
    "record": 1,
    "code": 0,
    "capacity": 1024,
    "length": 0,
    "buffer_zeroed": True,
}
STANDIN_ATTACHED = {"event": "attach", "fixture": "standin", "module": INSTALLER_PATH}


class Run:
    def __init__(self, status, boxes, calls, records):
        self.status = status
        self.boxes = boxes
        self.raw_calls = calls
        self.calls = summary(calls)
        self.records = records


class WineCase(unittest.TestCase):
    """A prefix with the program and the driver's setup library in it, and
    the helpers that run the program there."""

    @classmethod
    def setUpClass(cls):
        needed = [outside(WINE), outside(WINESERVER), XVFB, XWD, CONVERT, PROGRAM]
        needed += [os.path.join(FIXTURES, name) for name in FIXTURE_FILES]
        missing = [path for path in needed if not path or not os.path.isfile(path)]
        if missing or not ARTIFACTS:
            raise AssertionError(f"missing for the Wine tests: {missing or 'WINE_ARTIFACTS'}")
        os.makedirs(ARTIFACTS, exist_ok=True)

        cls.temp = tempfile.mkdtemp(prefix="fq-wine-", dir=outside("/tmp") if USERLAND else None)
        cls.addClassCleanup(shutil.rmtree, cls.temp, ignore_errors=True)
        cls.display, stop_x_server = start_x_server()
        cls.addClassCleanup(stop_x_server)
        cls.wine_prefix = WinePrefix(cls.temp, cls.display, FIXTURES)
        cls.addClassCleanup(cls.wine_prefix.stop)
        cls.wine(
            [WINE, "reg", "add", "HKCU\\Software\\Wine\\Debug", "/v", "RelayInclude"]
            + ["/t", "REG_SZ", "/d", ";".join(RELAYED), "/f"]
        )
        for folder in (APP_DIR, WORK_DIR, ntpath.dirname(SETUP_PATH), ntpath.dirname(LOG_PATH)):
            os.makedirs(cls.unix_path(folder))
        shutil.copy(PROGRAM, cls.unix_path(PROGRAM_PATH))
        shutil.copy(os.path.join(FIXTURES, "FennelQuarrySetup.dll"), cls.unix_path(SETUP_PATH))
        cls.wine_installer = os.path.join(cls.temp, "wine-odbccp32.dll")
        shutil.copy(cls.unix_path(INSTALLER_FILE), cls.wine_installer)

    @classmethod
    def wine(cls, command, timeout=STEP_TIMEOUT, check=True, **env):
        cls.wine_prefix.run(command, timeout=timeout, check=check, **env)

    @classmethod
    def unix_path(cls, windows_path):
        return cls.wine_prefix.unix_path(windows_path)

    # --- helpers for the cases ----------------------------------------------

    def plant(self, fixture, windows_path):
        """Puts a fixture DLL in the prefix until the end of the case."""
        target = self.unix_path(windows_path)
        if windows_path == INSTALLER_FILE:
            self.addCleanup(shutil.copy, self.wine_installer, target)
        else:
            self.addCleanup(os.remove, target)
        shutil.copy(os.path.join(FIXTURES, fixture), target)

    def register_driver(self, view=REGISTRY_VIEW[ARCHITECTURE], setup=SETUP_PATH):
        """The driver, registered in the registry view given (/reg:64 or
        /reg:32) with its setup library at setup."""
        # Wine 8's installer loads the library named by Driver, not by Setup,
        # and calls its ConfigDSNW; a registration names both anyway.
        self.addCleanup(self.wine, [WINE, "reg", "delete", DRIVER_KEY, "/f", view])
        for value in ("Driver", "Setup"):
            self.wine(
                [WINE, "reg", "add", DRIVER_KEY, "/v", value, "/t", "REG_SZ", "/d", setup]
                + ["/f", view]
            )

    def run_program(self, name, screenshots=(), program_path=PROGRAM_PATH, **env):
        """Runs the program (at program_path in the prefix) until it ends,
        pressing OK in each of its boxes; takes a picture of the boxes named
        in screenshots (by position)."""
        log = self.unix_path(LOG_PATH)
        if os.path.exists(log):
            os.remove(log)
        trace_path = os.path.join(ARTIFACTS, name + ".trace")
        reader = BoxReader(
            self.wine_prefix, os.path.join(FIXTURES, "boxreader.exe"), 2 * RUN_TIMEOUT
        )
        program = None
        try:
            with open(trace_path, "wb") as trace:
                program = subprocess.Popen(
                    **wine_process(
                        [WINE, program_path],
                        self.wine_prefix.environment(WINEDEBUG="+relay", FQ_LOG=LOG_PATH, **env),
                        cwd=self.unix_path(WORK_DIR)),
                    stdin=subprocess.DEVNULL,
                    stdout=subprocess.DEVNULL,
                    stderr=trace,
                    preexec_fn=die_with_parent,
                )
                boxes = []
                deadline = time.monotonic() + RUN_TIMEOUT
                while program.poll() is None or reader.ready():
                    self.assertLess(time.monotonic(), deadline, f"{name}: the program hung")
                    if not reader.ready():
                        time.sleep(0.05)
                        continue
                    box = reader.box()
                    boxes.append(box)
                    if len(boxes) <= len(screenshots) and screenshots[len(boxes) - 1]:
                        self.screenshot(screenshots[len(boxes) - 1])
                    reader.press()
                status = program.wait(STEP_TIMEOUT)
        finally:
            if program is not None and program.poll() is None:
                program.kill()
                program.wait(STEP_TIMEOUT)
            reader.close()
        with open(trace_path, encoding="utf-8", errors="replace") as trace:
            calls = program_calls(trace.read())
        records = []
        if os.path.exists(log):
            with open(log, encoding="ascii") as lines_file:
                records = [json.loads(line) for line in lines_file]
        self.check_boxes_against_trace(name, boxes, calls, program_path)
        return Run(status, [(b["title"], b["text"]) for b in boxes], calls, records)

    def screenshot(self, name):
        screenshot(self.display, os.path.join(ARTIFACTS, name + ".png"))

    def check_boxes_against_trace(self, name, boxes, calls, program_path):
        """Each box on the screen is one MessageBoxW call of the program, with
        no owner, exactly one visible button, OK, and the same title and text
        as the call (the trace cuts long texts, so only the part it shows)."""
        shown = [c for c in calls if c["function"] == "MessageBoxW"]
        self.assertEqual(len(shown), len(boxes), name)
        for box, call in zip(boxes, shown):
            owner, (text, cut), (title, _), _ = call["arguments"]
            self.assertEqual(owner, 0, name)
            self.assertEqual(box["owner"], 0, name)
            self.assertEqual(box["process"], program_path, name)
            self.assertEqual(box["title"], title, name)
            if cut:
                self.assertTrue(box["text"].startswith(text), name)
            else:
                self.assertEqual(box["text"], text, name)
            visible = [(b["id"], b["text"]) for b in box["buttons"] if b["visible"]]
            self.assertEqual(visible, [(1, "OK")], name)


class WineTest(WineCase):
    @classmethod
    def setUpClass(cls):
        shutil.rmtree(ARTIFACTS, ignore_errors=True)
        super().setUpClass()

    def test_1_wine_installer_without_the_driver_shows_its_error_and_exits_1(self):
        run = self.run_program("1-unregistered", screenshots=["failure-notice-wine-text"])
        self.assertEqual(run.boxes, [failure_box(WINE_INSTALLER_TEXT)])
        self.assertEqual(run.status, 1)
        self.assertEqual(
            run.calls,
            [LOAD, LOOKUP_CONFIG, WINE_CONFIG, LOOKUP_ERROR, WINE_ERROR, FAILURE_NOTICE],
        )

    def test_2_wine_installer_with_the_driver_runs_its_setup_silently(self):
        self.register_driver()
        run = self.run_program("2-registered")
        self.assertEqual(run.boxes, [])
        self.assertEqual(run.status, 0)
        # No error record is asked for after a success.
        self.assertEqual(run.calls, [LOAD, LOOKUP_CONFIG, WINE_CONFIG])
        self.assertEqual(
            run.records,
            [
                {"event": "attach", "fixture": "setup", "module": SETUP_PATH},
                {
                    "event": "ConfigDSNW",
                    "owner": 0,
                    "request": 1,
                    "driver": DRIVER,
                    "attributes": [0, 0],
                },
            ],
        )

    def test_3_without_an_installer_two_notices_then_the_fallback(self):
        run = self.run_program(
            "3-no-installer",
            screenshots=["missing-library-notice", None, "failure-notice-fallback"],
            WINEDLLOVERRIDES="odbccp32=d",
        )
        self.assertEqual(
            run.boxes, [MISSING_LIBRARY_BOX, MISSING_LIBRARY_BOX, failure_box(FALLBACK)]
        )
        self.assertEqual(run.status, 1)
        # Every call tries to load it again; nothing is looked up.
        self.assertEqual(
            run.calls, [LOAD, INSTALLER_NOTICE, LOAD, INSTALLER_NOTICE, FAILURE_NOTICE]
        )
        loads = [c["result"] for c in run.raw_calls if c["function"] == "LoadLibraryExW"]
        self.assertEqual(loads, [0, 0])

    def test_4_an_installer_without_one_entry_names_it_and_the_other_still_works(self):
        cases = [
            (
                "SQLConfigDataSourceW",
                "odbccp32-no-config.dll",
                [LOAD, LOOKUP_CONFIG, INSTALLER_NOTICE, LOOKUP_ERROR, FAILURE_NOTICE],
                [STANDIN_ATTACHED, ERROR_RECEIVED],
                "Stand-in installer error record.",
            ),
            (
                "SQLInstallerErrorW",
                "odbccp32-no-error.dll",
                [LOAD, LOOKUP_CONFIG, LOOKUP_ERROR, INSTALLER_NOTICE, FAILURE_NOTICE],
                [STANDIN_ATTACHED, CONFIG_RECEIVED],
                FALLBACK,
            ),
        ]
        for entry, fixture, calls, records, error_text in cases:
            with self.subTest(entry):
                self.plant(fixture, INSTALLER_FILE)
                try:
                    run = self.run_program(
                        "4-without-" + entry,
                        screenshots=["missing-entry-notice-" + entry],
                        WINEDLLOVERRIDES="odbccp32=n",
                    )
                finally:
                    self.doCleanups()
                self.assertEqual(
                    run.boxes,
                    [(INSTALLER_TITLE, missing_entry_text(entry)), failure_box(error_text)],
                )
                self.assertEqual(run.status, 1)
                self.assertEqual(run.calls, calls)
                self.assertEqual(run.records, records)

    def test_5_error_records_of_a_stand_in_installer(self):
        long_text = "".join(f"{i:04d}|" for i in range(205))[:1023] + "$"
        cases = [
            ("with-info", {"FQ_ERROR_RESULT": "1", "FQ_ERROR_TEXT": "Noted."}, "Noted."),
            ("length-0", {"FQ_ERROR_TEXT": "Not shown.", "FQ_ERROR_LENGTH": "0"}, ""),
            ("shorter", {"FQ_ERROR_TEXT": "0123456789", "FQ_ERROR_LENGTH": "4"}, "0123"),
            ("full-1024", {"FQ_ERROR_TEXT": long_text, "FQ_ERROR_LENGTH": "1024"}, long_text),
            ("no-data", {"FQ_ERROR_RESULT": "100", "FQ_ERROR_TEXT": "Not shown."}, FALLBACK),
        ]
        self.assertEqual(len(long_text), 1024)
        self.plant("odbccp32-standin.dll", INSTALLER_FILE)
        for name, env, shown in cases:
            with self.subTest(name):
                run = self.run_program(
                    "5-" + name,
                    screenshots=["failure-notice-" + name],
                    WINEDLLOVERRIDES="odbccp32=n",
                    **env,
                )
                self.assertEqual(run.boxes, [failure_box(shown)])
                self.assertEqual(run.status, 1)
                self.assertEqual(run.calls, [LOAD, LOOKUP_CONFIG, LOOKUP_ERROR, FAILURE_NOTICE])
                self.assertEqual(run.records, [STANDIN_ATTACHED, CONFIG_RECEIVED, ERROR_RECEIVED])

    def test_6_an_installer_beside_the_program_or_in_the_current_folder_is_never_loaded(self):
        self.plant("odbccp32-standin.dll", APP_DIR + "\\odbccp32.dll")
        self.plant("odbccp32-standin.dll", WORK_DIR + "\\odbccp32.dll")
        # Native files first, so that any search finding a planted file would
        # load it; and had it been loaded, it would have reported success.
        run = self.run_program(
            "6-planted", WINEDLLOVERRIDES="odbccp32=n,b", FQ_CONFIG_RESULT="1"
        )
        self.assertEqual(run.records, [])
        self.assertEqual(run.boxes, [failure_box(WINE_INSTALLER_TEXT)])
        self.assertEqual(run.status, 1)
        self.assertEqual(
            run.calls,
            [LOAD, LOOKUP_CONFIG, WINE_CONFIG, LOOKUP_ERROR, WINE_ERROR, FAILURE_NOTICE],
        )

    def test_7_a_setup_library_that_cannot_be_loaded_or_refuses_ends_in_the_failure_notice(self):
        """The causes that users of drivers meet most, as Wine's installer
        words them: the setup library's runtime DLL missing, the library not
        there, the setup refusing (the user cancelled it, or it wants an owner
        window, which the program never gives)."""
        attached = {"event": "attach", "fixture": "setup", "module": NEEDS_RUNTIME_SETUP_PATH}
        received = {"event": "ConfigDSNW", "owner": 0, "request": 1, "driver": DRIVER,
                    "attributes": [0, 0]}
        cases = [
            # name, setup library, runtime DLL in the system folder, variables,
            # status, boxes, what the setup library recorded
            ("runtime missing", NEEDS_RUNTIME_SETUP_PATH, False, {}, 1,
             [failure_box(WINE_LOAD_FAILED_TEXT)], []),
            ("runtime installed", NEEDS_RUNTIME_SETUP_PATH, True, {}, 0, [],
             [attached, received]),
            ("not there", ABSENT_SETUP_PATH, False, {}, 1, [failure_box(WINE_LOAD_FAILED_TEXT)],
             []),
            # As when the user cancels the setup's own dialog.
            ("refuses", NEEDS_RUNTIME_SETUP_PATH, True, {"FQ_SETUP_REFUSES": "always"}, 1,
             [failure_box(WINE_REQUEST_FAILED_TEXT)], [attached, received]),
            ("refuses without an owner window", NEEDS_RUNTIME_SETUP_PATH, True,
             {"FQ_SETUP_REFUSES": "without-owner"}, 1, [failure_box(WINE_REQUEST_FAILED_TEXT)],
             [attached, received]),
        ]
        for name, setup, runtime, variables, status, boxes, records in cases:
            with self.subTest(name):
                self.plant("FennelQuarrySetupNeedsRuntime.dll", NEEDS_RUNTIME_SETUP_PATH)
                if runtime:
                    self.plant("FennelQuarrySetupRuntime.dll", SETUP_RUNTIME_PATH)
                self.register_driver(setup=setup)
                try:
                    run = self.run_program("7-setup-" + name.replace(" ", "-"),
                                           screenshots=["setup-" + name.replace(" ", "-")],
                                           **variables)
                finally:
                    self.doCleanups()
                self.assertEqual((run.status, run.boxes, run.records), (status, boxes, records))

    def test_8_the_loader_bounds_the_system_folders_length(self):
        """The loader's bounds at the lengths where they decide, which Wine's
        own system folder never reaches: loader-win32.cpp with stand-ins for
        GetSystemDirectoryW and LoadLibraryExW (fixtures/loader_bound.cpp),
        each folder's length just below, at and just above what fits, and
        nothing written past the path's buffer (the fixture's guard ends it
        with status 3)."""
        fixture = os.path.join(FIXTURES, "loader_bound.exe")
        self.assertTrue(os.path.isfile(fixture), f"{fixture} is not built")
        name = "odbccp32.dll"

        def folder(length):
            # Digits that say where they are, so a cut or a shift shows.
            return "C:\\" + "".join(str(i % 10) for i in range(length - 3))

        def loaded(length):
            return f"loaded {LOAD_WITH_ALTERED_SEARCH_PATH} {folder(length)}\\{name}"

        # 260 units hold the folder, a backslash, the name and a terminator,
        # so 246 is the longest folder that takes the name; the system call
        # itself fills the buffer up to 259 and reports longer folders by the
        # size they need.
        longest = 260 - len(name) - 2
        cases = [
            ("no folder", "", "refused"),
            ("one below the longest", folder(longest - 1), loaded(longest - 1)),
            ("the longest", folder(longest), loaded(longest)),
            ("one above the longest", folder(longest + 1), "refused"),
            ("the longest the buffer takes", folder(259), "refused"),
            ("as long as the buffer", folder(260), "refused"),
            ("longer than the buffer", folder(261), "refused"),
        ]
        result = self.wine_prefix.run([WINE, fixture, *[given for _, given, _ in cases]],
                                      check=False, output=True)
        lines = result.stdout.replace("\r\n", "\n").splitlines()
        self.assertEqual(result.returncode, 0, f"the fixture ended after these lines: {lines}")
        self.assertEqual(len(lines), len(cases), lines)
        for (case, _, expected), line in zip(cases, lines):
            with self.subTest(case):
                self.assertEqual(line, expected)


class RegistryViewsTest(WineCase):
    """The x86 program (the one under test) and the x64 program in one 64-bit
    prefix, each with its own setup library: a driver registered in one
    registry view only is opened by the program of that view and reported
    missing by the other, which gets Wine's error for an unknown driver."""

    X64_PATH = "C:\\Program Files\\FennelQuarry x64\\FennelQuarryDsnSetup.exe"
    X64_SETUP = "C:\\Program Files\\FennelQuarry Driver x64\\FennelQuarrySetup.dll"

    @classmethod
    def setUpClass(cls):
        x64_setup = os.path.join(X64_FIXTURES, "FennelQuarrySetup.dll")
        missing = [path for path in (X64_PROGRAM, x64_setup) if not os.path.isfile(path)]
        if ARCHITECTURE != "x86" or missing:
            raise AssertionError("the views need the x86 program under test and the x64 one: "
                                 f"{missing or ARCHITECTURE}")
        super().setUpClass()
        for path, source in ((cls.X64_PATH, X64_PROGRAM), (cls.X64_SETUP, x64_setup)):
            os.makedirs(cls.unix_path(ntpath.dirname(path)))
            shutil.copy(source, cls.unix_path(path))

    def test_each_program_opens_the_drivers_of_its_own_view_only(self):
        programs = {"x86": PROGRAM_PATH, "x64": self.X64_PATH}
        setups = {"/reg:32": SETUP_PATH, "/reg:64": self.X64_SETUP}
        observed = []
        for view, setup in setups.items():
            self.register_driver(view, setup)
            try:
                for architecture, path in programs.items():
                    with self.subTest(view=view, program=architecture):
                        run = self.run_program(f"views-{view[5:]}-{architecture}",
                                               program_path=path)
                        observed.append(f"driver in {view}: {architecture} program, status "
                                        f"{run.status}, boxes {run.boxes}")
                        if REGISTRY_VIEW[architecture] == view:
                            self.assertEqual((run.status, run.boxes), (0, []))
                            self.assertEqual(run.records, [
                                {"event": "attach", "fixture": "setup", "module": setup},
                                {"event": "ConfigDSNW", "owner": 0, "request": 1,
                                 "driver": DRIVER, "attributes": [0, 0]}])
                        else:
                            self.assertEqual((run.status, run.boxes),
                                             (1, [failure_box(WINE_INSTALLER_TEXT)]))
                            self.assertEqual(run.records, [])
            finally:
                self.doCleanups()
        # What was seen, for the record.
        with open(os.path.join(ARTIFACTS, "registry-views.txt"), "w") as file:
            file.write("\n".join(observed) + "\n")


if __name__ == "__main__":
    unittest.main()
