"""The Linux program run as a user runs it, over unixODBC's installer library,
over stand-ins for it that lack an entry, and with no installer library at all.

Notices go to standard error when there is no display, so every run goes
without DISPLAY and WAYLAND_DISPLAY, and standard error is compared whole."""

import os
import platform
import re
import shutil
import subprocess
import tempfile
import unittest

import odbc_config

# Seconds: the program answers at once, so anything longer is a hang.
RUN_TIMEOUT = 20

# FQ_CASES=REGEX runs only the cases whose names it finds (re.search), to
# rerun one row of a table after a change; the others are skipped, by name.
CASE_SELECTION = os.environ.get("FQ_CASES")
selected_cases = []


def tearDownModule():
    # A misspelt selection would otherwise pass, having run nothing.
    if CASE_SELECTION is not None and not selected_cases:
        raise AssertionError(f"FQ_CASES={CASE_SELECTION!r} matches no case's name")

INSTALLER_TITLE = "ODBC Installer Error"
MISSING_LIBRARY_NOTICE = (
    f"{INSTALLER_TITLE}\n"
    "The ODBC installer library (libodbcinst.so.2) is not installed on this system.\n"
)
FALLBACK_TEXT = "ODBC installer did not provide an error message."
# What unixODBC 2.3 reports for a driver that is not registered, that has no
# Setup line, or whose setup library cannot be loaded.
UNIXODBC_GENERAL_ERROR_TEXT = "General installer error"
# What it reports for a Setup line with no library named.
UNIXODBC_NO_SETUP_TEXT = (
    "Could not find Setup property for (FennelQuarry Salesforce ODBC Driver Commercial) in "
    "system information"
)
# What the stand-in installer's SQLInstallerErrorW gives.
STAND_IN_ERROR_TEXT = "Stand-in error: Pr\u00fcfung \u6d4b\u8bd5 \U0001f600"

# Where an ELF file says which machine it is for, and two such machines.
ELF_MACHINE = 18
EM_X86_64 = 62
EM_AARCH64 = 183

PROGRAM_NAME = "fennelquarry-dsn-setup"
LIBRARY_NAME = "libodbcinst.so.2"
NON_ASCII_FOLDER = "Pr\u00fcfung-\u6d4b\u8bd5-\U0001f600"


def failure_notice(text):
    return f"FennelQuarry DSN Setup\nCould not open FennelQuarry DSN setup.\n\n{text}\n"


def missing_entry_notice(program, entry, library):
    return (
        f"{INSTALLER_TITLE}\nThe program {program}, or one of its DLLs attempted to call the "
        f"function {entry} which is not supported in the loaded ODBC installer DLL ({library}). "
        "Press OK to proceed.\n"
    )


def utf16_units(text):
    return len(text.encode("utf-16-le")) // 2


def cut_to_units(text, units):
    """The first units UTF-16 units of text; a surrogate pair cut in half leaves its
    first half, which the program writes out as U+FFFD."""
    return text.encode("utf-16-le")[: units * 2].decode("utf-16-le", errors="replace")


def required_environment(name):
    value = os.environ.get(name)
    if not value:
        raise AssertionError(f"{name} is not set: run this through ctest")
    return value


# The sanitizers' options, when ctest runs the asan preset's program.
SANITIZER_OPTIONS = {
    name: value for name, value in os.environ.items() if name.endswith("SAN_OPTIONS")
}


def run_program(program, variables, cwd, command_prefix=()):
    """Runs the program with only PATH, the sanitizers' options and the given
    variables in its environment."""
    environment = {"PATH": "/usr/bin:/bin", **SANITIZER_OPTIONS, **variables}
    return subprocess.run(
        [*command_prefix, program],
        env=environment,
        cwd=cwd,
        stdin=subprocess.DEVNULL,
        stdout=subprocess.PIPE,
        stderr=subprocess.PIPE,
        timeout=RUN_TIMEOUT,
    )


class ProgramTestCase(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.program = required_environment("FQ_PROGRAM")

    def setUp(self):
        self.directory = tempfile.mkdtemp(prefix="fq-unixodbc-")
        self.addCleanup(shutil.rmtree, self.directory)

    def skip_unless_selected(self, name):
        """Skips the case called name, or the current subtest, when FQ_CASES
        leaves it out."""
        if CASE_SELECTION is not None and not re.search(CASE_SELECTION, name):
            self.skipTest(f"not selected by FQ_CASES: {name}")
        selected_cases.append(name)

    def assertRun(self, result, status, notices):
        self.assertEqual(result.stderr.decode("utf-8"), notices)
        self.assertEqual(result.returncode, status)
        self.assertEqual(result.stdout, b"")


class UnixOdbcInstallerTest(ProgramTestCase):
    """unixODBC's own installer library, with the driver registered or not, and
    registered with each kind of entry that it refuses."""

    def for_another_machine(self, library):
        """A copy of library that says it is for another machine: AArch64, or
        x86-64 on an AArch64 system. The loader refuses it as it refuses a
        32-bit driver's library in a 64-bit program."""
        with open(library, "rb") as file:
            image = bytearray(file.read())
        self.assertEqual(image[:4], b"\x7fELF")
        machine = EM_X86_64 if platform.machine() == "aarch64" else EM_AARCH64
        image[ELF_MACHINE:ELF_MACHINE + 2] = machine.to_bytes(2, "little")
        copy = os.path.join(self.directory, "foreign", os.path.basename(library))
        os.makedirs(os.path.dirname(copy))
        with open(copy, "wb") as file:
            file.write(image)
        return copy

    def test_add_request_reaches_the_setup_library(self):
        setup_library = required_environment("FQ_SETUP_LIBRARY")
        needs_runtime = required_environment("FQ_SETUP_NEEDS_RUNTIME")
        runtime_folder = required_environment("FQ_SETUP_RUNTIME_DIR")
        absent = os.path.join(self.directory, "absent", "libfqsetup.so")
        foreign = self.for_another_machine(setup_library)
        one_add_request = [
            {"owner": "null", "request": "1", "driver": odbc_config.DRIVER_NAME, "attribute": "0"}
        ]
        general = failure_notice(UNIXODBC_GENERAL_ERROR_TEXT)
        cases = [
            # name, the driver's entry (None: not registered), variables, status,
            # notices, calls of ConfigDSNW
            ("driver not registered", None, {}, 1, general, []),
            ("setup succeeds", f"Setup={setup_library}\n", {}, 0, "", one_add_request),
            # unixODBC keeps no error record when the setup refuses: SQL_NO_DATA.
            (
                "setup refuses",
                f"Setup={setup_library}\n",
                {"FQ_SETUP_RESULT": "refuse"},
                1,
                failure_notice(FALLBACK_TEXT),
                one_add_request,
            ),
            # The driver library is never asked to set up, though it could.
            ("no Setup line", f"Driver={setup_library}\n", {}, 1, general, []),
            ("empty Setup line", "Setup=\n", {}, 1, failure_notice(UNIXODBC_NO_SETUP_TEXT), []),
            ("Setup library not there", f"Setup={absent}\n", {}, 1, general, []),
            ("Setup library's runtime missing", f"Setup={needs_runtime}\n", {}, 1, general, []),
            # The same library, its runtime found: nothing else kept it from loading.
            (
                "Setup library's runtime found",
                f"Setup={needs_runtime}\n",
                {"LD_LIBRARY_PATH": runtime_folder},
                0,
                "",
                one_add_request,
            ),
            ("Setup library for another machine", f"Setup={foreign}\n", {}, 1, general, []),
            # A 64-bit unixODBC takes Setup64 before Setup.
            (
                "Setup64 library not there",
                f"Setup={setup_library}\nSetup64={absent}\n",
                {},
                1,
                general,
                [],
            ),
        ]
        for name, entry, extra, status, notices, calls in cases:
            with self.subTest(name):
                self.skip_unless_selected(name)
                directory = tempfile.mkdtemp(dir=self.directory)
                record = os.path.join(directory, "setup-calls")
                variables = odbc_config.write_config(directory, entry=entry)
                variables.update(FQ_SETUP_RECORD=record, **extra)
                result = run_program(self.program, variables, directory)
                self.assertRun(result, status, notices)
                self.assertEqual(odbc_config.read_setup_record(record), calls)


class StandInInstallerTest(ProgramTestCase):
    """A libodbcinst.so.2 of the tests' own, found first through LD_LIBRARY_PATH,
    that lacks one of the two entries; the program and the library are copied to
    folders whose paths show how paths reach the notice."""

    def padded_folder(self, base, units, filler):
        """A new folder under base whose path is units UTF-16 units long, made of
        short components of filler characters."""
        path = base
        needed = units - utf16_units(path)
        self.assertGreaterEqual(needed, 2)
        while needed > 0:
            length = 100 if needed > 103 else needed - 1
            path = os.path.join(path, filler * length)
            needed -= length + 1
        self.assertEqual(utf16_units(path), units)
        os.makedirs(path)
        return path

    def program_of_length(self, base, units, filler):
        folder = self.padded_folder(base, units - utf16_units("/" + PROGRAM_NAME), filler)
        return os.path.join(folder, PROGRAM_NAME)

    def library_cut_inside_a_surrogate_pair(self, base):
        """A library folder whose path has the first half of a surrogate pair as
        unit 260, the last one that the notice keeps."""
        folder = os.path.join(self.padded_folder(base, 258, "l"), "\U0001f600" * 20)
        os.makedirs(folder)
        self.assertTrue(cut_to_units(folder, 260).endswith("l/\ufffd"))
        return folder

    def test_missing_entry_is_reported_and_the_other_entry_still_used(self):
        config_entry_missing = (
            "SQLConfigDataSourceW",
            failure_notice(STAND_IN_ERROR_TEXT),
            ["SQLInstallerErrorW record=1 capacity=1024"],
        )
        error_entry_missing = (
            "SQLInstallerErrorW",
            failure_notice(FALLBACK_TEXT),
            ["SQLConfigDataSourceW owner=null request=1 driver_units=46 attribute=0"],
        )

        def in_folder(name):
            return lambda base: os.path.join(base, name)

        def program_of_length(units, filler):
            return lambda base: self.program_of_length(base, units, filler)

        cases = [
            # name, stand-in, program path, library folder
            ("no SQLConfigDataSourceW", config_entry_missing, None, None),
            ("no SQLInstallerErrorW", error_entry_missing, None, None),
            (
                "non-ASCII folders",
                config_entry_missing,
                in_folder(NON_ASCII_FOLDER),
                in_folder(NON_ASCII_FOLDER + "-library"),
            ),
            ("program path of 260 units", error_entry_missing, program_of_length(260, "p"), None),
            ("program path of 261 units", config_entry_missing, program_of_length(261, "p"), None),
            ("program path of 400 units", error_entry_missing, program_of_length(400, "p"), None),
            # Two bytes a character: well over 260 bytes, yet not cut.
            (
                "program path of 250 two-byte units",
                config_entry_missing,
                program_of_length(250, "\u00fc"),
                None,
            ),
            (
                "program path of 300 two-byte units",
                error_entry_missing,
                program_of_length(300, "\u00fc"),
                None,
            ),
            (
                "library path cut inside a surrogate pair",
                config_entry_missing,
                None,
                self.library_cut_inside_a_surrogate_pair,
            ),
        ]
        for name, (entry, failure, calls), make_program, make_library_folder in cases:
            with self.subTest(name):
                self.skip_unless_selected(name)
                base = tempfile.mkdtemp(dir=self.directory)
                if make_program is None:
                    program = os.path.join(base, "program", PROGRAM_NAME)
                else:
                    program = make_program(base)
                library_folder = (make_library_folder or in_folder("library"))(base)
                library = os.path.join(library_folder, LIBRARY_NAME)
                os.makedirs(os.path.dirname(program), exist_ok=True)
                os.makedirs(library_folder, exist_ok=True)
                stand_in = required_environment("FQ_STAND_IN_WITHOUT_" + entry)
                shutil.copy2(self.program, program)
                shutil.copy2(os.path.join(stand_in, LIBRARY_NAME), library)
                record = os.path.join(base, "stand-in-calls")
                variables = odbc_config.write_config(base)
                variables.update(LD_LIBRARY_PATH=library_folder, FQ_STAND_IN_RECORD=record)

                result = run_program(program, variables, base)

                notice = missing_entry_notice(
                    cut_to_units(program, 260), entry, cut_to_units(library, 260)
                )
                self.assertRun(result, 1, notice + failure)
                with open(record, encoding="utf-8") as file:
                    self.assertEqual(file.read().splitlines(), calls)


class MissingInstallerTest(ProgramTestCase):
    """No installer library at all: the real file hidden under the null device in a mount
    namespace of the run's own, which needs root."""

    def installer_library_file(self):
        """The file that the loader opens for libodbcinst.so.2, symbolic links resolved."""
        script = (
            "import ctypes\n"
            f"ctypes.CDLL('{LIBRARY_NAME}')\n"
            "for line in open('/proc/self/maps'):\n"
            "    if 'libodbcinst' in line:\n"
            "        print(line.split(None, 5)[5].strip())\n"
            "        break\n"
        )
        result = subprocess.run(
            ["/usr/bin/python3", "-c", script],
            env={"PATH": "/usr/bin:/bin"},
            stdin=subprocess.DEVNULL,
            capture_output=True,
            text=True,
            timeout=RUN_TIMEOUT,
        )
        self.assertEqual(result.returncode, 0, result.stderr)
        self.assertTrue(result.stdout.strip(), "the loader found no libodbcinst.so.2")
        return os.path.realpath(result.stdout.strip())

    def test_missing_library_is_reported_at_each_call(self):
        self.skip_unless_selected("no installer library")
        self.assertEqual(os.geteuid(), 0, "hiding the installer library needs root")
        library = self.installer_library_file()
        # Exits 97 when the mount fails, so that cannot pass for the program's answer.
        hide_library = [
            "/usr/bin/unshare",
            "--mount",
            "--propagation",
            "private",
            "/bin/sh",
            "-c",
            'mount --bind /dev/null "$0" || exit 97; exec "$1"',
            library,
        ]
        variables = odbc_config.write_config(self.directory)
        result = run_program(self.program, variables, self.directory, hide_library)
        self.assertNotEqual(result.returncode, 97, result.stderr.decode("utf-8", "replace"))
        self.assertRun(
            result,
            1,
            MISSING_LIBRARY_NOTICE + MISSING_LIBRARY_NOTICE + failure_notice(FALLBACK_TEXT),
        )
        # The mount stayed inside the run's own namespace.
        self.assertGreater(os.path.getsize(library), 0)


if __name__ == "__main__":
    unittest.main()
