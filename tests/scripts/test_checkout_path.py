"""A checkout at any path that a user can make: a copy of the checkout under a
folder whose name holds spaces, an apostrophe, $, &, parentheses, a comma and
non-ASCII letters builds the Windows (x64, x86, ARM64) and Linux presets with
their tests and passes the quick groups there, through `scripts/test --quick`.
A path holding a character that a tool cannot take is refused by
scripts/run and scripts/test at once, in one line that names it, before they
install or build anything."""

import os
import shutil
import signal
import subprocess
import sys
import tempfile
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "release"))
from checkout import SOURCE, copy_checkout  # noqa: E402  (the release group's helper)

SYSTEM_PATH = "/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin"
ODD_FOLDER = "a home folder's project x$y&z(1),jos\u00e9"
# Four builds and the quick groups, two jobs at a time; under the test's
# TIMEOUT, so that the run is ended here, with its output.
QUICK_TIMEOUT = 1500
REFUSAL_TIMEOUT = 60

# Character, its name in the refusal, the tool named there.
REFUSED = [
    ('"', 'a double quote (")', "CMake"),
    ("\\", "a backslash (\\)", "CMake"),
    ("\n", "a newline", "Ninja"),
    (";", "a semicolon (;)", "CMake"),
    ("#", "a number sign (#)", "CMake's custom commands"),
]

temp = ""


def setUpModule():
    global temp
    if not SOURCE or os.geteuid() != 0:
        raise AssertionError("the checkout path test needs FQ_SOURCE_DIR and root")
    temp = tempfile.mkdtemp(prefix="fq-checkout-path-")
    unittest.addModuleCleanup(shutil.rmtree, temp, ignore_errors=True)


def run_ended_with_us(command, cwd, timeout):
    """command in a session of its own, killed outright if this test ends
    first. scripts/test makes namespaces of its own, whose processes end with
    it, unless this runs in a test run's already (FQ_TEST_NAMESPACES)."""
    home = tempfile.mkdtemp(dir=temp, prefix="home-")
    env = {"PATH": SYSTEM_PATH, "LANG": "C.UTF-8", "HOME": home, "TMPDIR": temp}
    if os.environ.get("FQ_TEST_NAMESPACES"):
        env["FQ_TEST_NAMESPACES"] = os.environ["FQ_TEST_NAMESPACES"]
    with subprocess.Popen(["setpriv", "--pdeathsig", "KILL", *command], cwd=cwd, env=env,
                          stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                          stderr=subprocess.STDOUT, text=True, errors="replace",
                          start_new_session=True) as process:
        try:
            output, _ = process.communicate(timeout=timeout)
        except subprocess.TimeoutExpired:
            os.killpg(process.pid, signal.SIGKILL)
            output, _ = process.communicate()
            raise AssertionError(f"{command} took over {timeout} s:\n{output[-20000:]}")
        finally:
            if process.poll() is None:
                os.killpg(process.pid, signal.SIGKILL)
        return process.returncode, output


class OddPathTest(unittest.TestCase):
    def test_every_windows_preset_and_native_build_and_pass_the_quick_groups(self):
        checkout = os.path.join(temp, ODD_FOLDER, "co")
        os.makedirs(os.path.dirname(checkout))
        copy_checkout(checkout)
        status, output = run_ended_with_us([os.path.join(checkout, "scripts", "test"),
                                            "-j", "2", "--quick"], checkout, QUICK_TIMEOUT)
        self.assertEqual(status, 0, output[-20000:])
        for program in ("windows/FennelQuarryDsnSetup.exe", "windows-x86/FennelQuarryDsnSetup.exe",
                        "windows-arm64/FennelQuarryDsnSetup.exe", "native/fennelquarry-dsn-setup"):
            self.assertTrue(os.path.isfile(os.path.join(checkout, "build", program)), program)
        self.assertIn("100% tests passed", output)


class RefusedPathTest(unittest.TestCase):
    def test_a_path_that_a_tool_cannot_take_is_refused_in_one_line_before_anything(self):
        for index, (character, name, tool) in enumerate(REFUSED):
            # The scripts alone: a refusal comes before anything else is read,
            # and an install-packages that leaves a mark shows if it was not.
            checkout = os.path.join(temp, f"refused-{index}", f"x{character}y", "co")
            shutil.copytree(os.path.join(SOURCE, "scripts"), os.path.join(checkout, "scripts"))
            stand_in = os.path.join(checkout, "scripts", "install-packages")
            mark = stand_in + ".ran"
            with open(stand_in, "w") as file:
                file.write('#!/bin/sh\n: >"$0.ran"\nexit 1\n')
            for script in ("run", "test"):
                with self.subTest(character=name, script=script):
                    run = subprocess.run([os.path.join(checkout, "scripts", script)],
                                         cwd=temp, env={"PATH": SYSTEM_PATH, "LANG": "C.UTF-8"},
                                         stdin=subprocess.DEVNULL, capture_output=True,
                                         text=True, timeout=REFUSAL_TIMEOUT)
                    self.assertNotEqual(run.returncode, 0, run.stdout + run.stderr)
                    self.assertEqual(run.stderr.splitlines(),
                                     [f"{script}: the checkout's path holds {name}, which "
                                      f"{tool} cannot take: clone it elsewhere"])
                    self.assertEqual(run.stdout, "")
                    self.assertFalse(os.path.exists(mark))
                    self.assertFalse(os.path.exists(os.path.join(checkout, "build")))


if __name__ == "__main__":
    unittest.main()
