"""scripts/test --debian13 on a machine where no Debian 13 root can be made:
it says so in one line and fails, and its timing table shows the step that
failed; it never passes by leaving the Debian 13 part out. Killed outright
while it makes its root, it leaves no process and no mount, and the next run
sweeps the folders it left."""

import glob
import os
import shutil
import signal
import subprocess
import tempfile
import time
import unittest

SOURCE = os.environ.get("FQ_SOURCE_DIR", "")
SYSTEM_PATH = "/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin"
# An address where nothing answers: apt cannot reach the archive through it.
NO_ARCHIVE = "http://127.0.0.1:9/"
# Each step three times what the slowest machine measured has taken.
TIMEOUT = 600
# Where each run as root has its /tmp (scripts/test).
RUNS = "/var/cache/fennelquarry-dsn-setup/runs"

temp = ""


def setUpModule():
    global temp
    if not SOURCE or os.geteuid() != 0:
        raise AssertionError("the Debian 13 run's test needs FQ_SOURCE_DIR and root")
    temp = tempfile.mkdtemp(prefix="fq-debian13-run-")
    unittest.addModuleCleanup(shutil.rmtree, temp, ignore_errors=True)


def scripts_checkout(name):
    """A copy of the scripts alone: the runs here stop before they need the
    rest of the checkout, and this checkout's build/ is left alone."""
    checkout = os.path.join(temp, name)
    shutil.copytree(os.path.join(SOURCE, "scripts"), os.path.join(checkout, "scripts"))
    return checkout


def read_bytes(path):
    try:
        with open(path, "rb") as file:
            return file.read()
    except OSError:
        return b""


def processes_naming(text):
    """The processes whose command line names text."""
    return {int(pid) for pid in os.listdir("/proc")
            if pid.isdigit() and text.encode() in read_bytes(f"/proc/{pid}/cmdline")}


def descendants(pid):
    """The processes that pid started, and theirs, each as (pid, start time)."""
    parents = {}
    for entry in os.listdir("/proc"):
        stat = read_bytes(f"/proc/{entry}/stat").decode()
        if entry.isdigit() and stat:
            fields = stat.rsplit(")", 1)[1].split()
            parents[int(entry)] = (int(fields[1]), fields[19])
    found, todo = set(), [pid]
    while todo:
        parent = todo.pop()
        for child, (its_parent, started) in parents.items():
            if its_parent == parent:
                found.add((child, started))
                todo.append(child)
    return found


def alive(processes):
    return {(pid, started) for pid, started in processes
            if read_bytes(f"/proc/{pid}/stat").decode().rsplit(")", 1)[-1].split()[19:20]
            == [started]}


def mounts_under(pid, folder):
    return [line for line in read_bytes(f"/proc/{pid}/mountinfo").decode().splitlines()
            if f" {folder}/" in line]


class NoRootTest(unittest.TestCase):
    def test_a_root_that_cannot_be_made_is_said_in_one_line_and_fails_the_run(self):
        checkout = scripts_checkout("checkout")
        cache = os.path.join(temp, "empty-cache")
        os.mkdir(cache)
        run = subprocess.run([os.path.join(checkout, "scripts", "test"), "--debian13"],
                             env={"PATH": SYSTEM_PATH, "USERLAND_CACHE": cache,
                                  "http_proxy": NO_ARCHIVE, "https_proxy": NO_ARCHIVE},
                             stdin=subprocess.DEVNULL, capture_output=True, text=True,
                             timeout=TIMEOUT)
        self.assertNotEqual(run.returncode, 0, run.stdout + run.stderr)
        said = [line for line in run.stderr.splitlines() if line.startswith("test: ")]
        self.assertEqual(said, ["test: no Debian 13 (trixie) root could be made with "
                                "scripts/userland: the Debian 13 run cannot take place"],
                         run.stderr)
        with open(os.path.join(checkout, "build", "timings.txt")) as timings:
            table = timings.read()
        self.assertIn("trixie: root made", table)
        self.assertNotIn("ctest", table)
        self.assertFalse(os.path.exists(os.path.join(checkout, "build", "debian13", "root",
                                                     "bin")))


class KilledRunTest(unittest.TestCase):
    def test_a_run_killed_while_its_root_is_made_leaves_nothing_and_the_next_sweeps(self):
        checkout = scripts_checkout("killed")
        # In the checkout: the run sees its own /tmp, where only the checkout
        # is at the same path as here.
        cache = os.path.join(checkout, "cache")
        os.mkdir(cache)
        runs_before = set(glob.glob(os.path.join(RUNS, "tmp.*")))
        with open(os.path.join(temp, "killed.log"), "w") as log:
            run = subprocess.Popen([os.path.join(checkout, "scripts", "test"), "--debian13"],
                                   env={"PATH": SYSTEM_PATH, "USERLAND_CACHE": cache},
                                   stdin=subprocess.DEVNULL, stdout=log, stderr=log,
                                   start_new_session=True)
        self.addCleanup(lambda: run.poll() is not None or os.killpg(run.pid, signal.SIGKILL))
        # Killed once mmdebstrap has mounted the root's /proc and /dev in its
        # own namespace.
        deadline = time.monotonic() + TIMEOUT
        while not any(mounts_under(pid, cache) for pid in processes_naming(cache)):
            self.assertIsNone(run.poll(), read_bytes(os.path.join(temp, "killed.log")))
            self.assertLess(time.monotonic(), deadline, "mmdebstrap never mounted anything")
            time.sleep(0.5)
        started = descendants(run.pid)
        self.assertGreater(len(started), 3)
        os.kill(run.pid, signal.SIGKILL)
        run.wait(timeout=TIMEOUT)
        deadline = time.monotonic() + 30
        while alive(started) and time.monotonic() < deadline:
            time.sleep(0.2)
        self.assertEqual(alive(started), set())
        self.assertEqual(processes_naming(cache), set())
        self.assertEqual(mounts_under("self", cache), [])
        left = set(glob.glob(os.path.join(RUNS, "tmp.*"))) - runs_before
        partials = glob.glob(os.path.join(cache, "partial-*"))
        self.assertTrue(left and partials, (left, partials))
        # The killed run's last processes (those it started after the list
        # above, in namespaces that end one after the other) hold its lock
        # until they have ended: the next run sweeps once they have.
        for lock in (path for path in left if path.endswith(".lock")):
            subprocess.run(["flock", "--wait", str(TIMEOUT), lock, "true"], check=True,
                           timeout=TIMEOUT + 10)
        # The next run (which stops at once here: no archive) sweeps them.
        subprocess.run([os.path.join(checkout, "scripts", "test"), "--debian13"],
                       env={"PATH": SYSTEM_PATH, "USERLAND_CACHE": cache,
                            "http_proxy": NO_ARCHIVE, "https_proxy": NO_ARCHIVE},
                       stdin=subprocess.DEVNULL, capture_output=True, timeout=TIMEOUT)
        self.assertEqual(glob.glob(os.path.join(cache, "partial-*")), [])
        self.assertEqual(left & set(glob.glob(os.path.join(RUNS, "tmp.*"))), set())


if __name__ == "__main__":
    unittest.main()
