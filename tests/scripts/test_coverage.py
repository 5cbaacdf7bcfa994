"""scripts/coverage leaves the machine's devices alone: run with a /dev of
its own, whose null device is the machine's bound there, that node is the
same character device afterwards, and the script prints each build's
summary."""

import os
import re
import subprocess
import unittest

SOURCE = os.environ.get("FQ_SOURCE_DIR", "")
TIMEOUT = 1800

# A tmpfs on /dev, in a mount namespace of the run's own, with the nodes that
# the builds, Wine, the X servers and the tests open bound into it from the
# machine's (in a user namespace none can be made): a tool that removes or
# replaces one is refused, and changes nothing of the machine's. It says what
# the null device is before and after the command, and ends with the
# command's status.
PRIVATE_DEV = r"""
set -eu
dev=$(mktemp -d)
mount -t tmpfs -o mode=0755,nosuid dev "$dev"
for name in null zero full random urandom tty; do
    touch "$dev/$name"
    mount --bind "/dev/$name" "$dev/$name"
done
# -n: /run/mount, where mount notes what it did, is the machine's.
mount -n --move "$dev" /dev
rmdir "$dev"
mkdir /dev/shm /dev/pts
mount -t tmpfs -o mode=1777,nosuid,nodev shm /dev/shm
mount -t devpts -o newinstance,ptmxmode=0666,mode=0620 devpts /dev/pts
ln -s pts/ptmx /dev/ptmx
ln -s /proc/self/fd /dev/fd
number=0
for name in stdin stdout stderr; do
    ln -s "fd/$number" "/dev/$name"
    number=$((number + 1))
done
node() { stat -c '%F %t:%T %i' "/dev/$1"; }
echo "null before: $(node null)"
status=0
"$@" || status=$?
echo "null after: $(node null)"
exit "$status"
"""

# One build's line of the summary, as gcovr's --print-summary gives it.
SUMMARY = (r"lines: \d+\.\d+% \(\d+ out of \d+\) functions: \d+\.\d+% \(\d+ out of \d+\) "
           r"branches: \d+\.\d+% \(\d+ out of \d+\)")


class CoverageTest(unittest.TestCase):
    def test_the_null_device_is_the_same_node_after_a_coverage_run(self):
        if not SOURCE or os.geteuid() != 0:
            raise AssertionError("the coverage run's test needs FQ_SOURCE_DIR and root")
        # A PID namespace too, so that nothing the run starts outlives it.
        run = subprocess.run(["unshare", "--mount", "--propagation", "private", "--pid",
                              "--fork", "--kill-child", "--mount-proc",
                              "bash", "-c", PRIVATE_DEV, "bash",
                              os.path.join(SOURCE, "scripts", "coverage")],
                             stdin=subprocess.DEVNULL, capture_output=True, text=True,
                             timeout=TIMEOUT)
        said = run.stdout + run.stderr
        self.assertEqual(run.returncode, 0, said)
        before = re.search(r"^null before: (.*)$", run.stdout, re.MULTILINE)
        after = re.search(r"^null after: (.*)$", run.stdout, re.MULTILINE)
        self.assertIsNotNone(before, said)
        self.assertTrue(before.group(1).startswith("character special file 1:3 "), said)
        self.assertIsNotNone(after, said)
        self.assertEqual(after.group(1), before.group(1), said)
        for build in ("native", "windows"):
            self.assertRegex(run.stdout, rf"(?m)^{build}: {SUMMARY}$")


if __name__ == "__main__":
    unittest.main()
