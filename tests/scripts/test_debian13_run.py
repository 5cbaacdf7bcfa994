"""scripts/test --debian13 on a machine where no Debian 13 root can be made:
it says so in one line and fails, and its timing table shows the step that
failed; it never passes by leaving the Debian 13 part out."""

import os
import shutil
import subprocess
import tempfile
import unittest

SOURCE = os.environ.get("FQ_SOURCE_DIR", "")
SYSTEM_PATH = "/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin"
# An address where nothing answers: apt cannot reach the archive through it.
NO_ARCHIVE = "http://127.0.0.1:9/"
TIMEOUT = 300

temp = ""


def setUpModule():
    global temp
    if not SOURCE or os.geteuid() != 0:
        raise AssertionError("the Debian 13 run's test needs FQ_SOURCE_DIR and root")
    temp = tempfile.mkdtemp(prefix="fq-debian13-run-")
    unittest.addModuleCleanup(shutil.rmtree, temp, ignore_errors=True)


class NoRootTest(unittest.TestCase):
    def test_a_root_that_cannot_be_made_is_said_in_one_line_and_fails_the_run(self):
        # A copy of the scripts alone: the run stops before it needs the rest
        # of the checkout, and this checkout's build/ is left alone.
        checkout = os.path.join(temp, "checkout")
        shutil.copytree(os.path.join(SOURCE, "scripts"), os.path.join(checkout, "scripts"))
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


if __name__ == "__main__":
    unittest.main()
