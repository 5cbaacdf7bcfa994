"""The run holds no privilege over this machine: scripts/test has it go on as
root of a user namespace of its own whose ids are none of the machine's
root's, and in it what only the machine's root may do is refused. Planted
faults (a file written to /etc or /root, a node under /dev removed or made,
the machine's disk mounted, a kernel setting changed) each fail with
permission denied and leave the machine as it was."""

import os
import subprocess
import tempfile
import unittest

SYSTEM_PATH = "/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin"
TIMEOUT = 60
REFUSED = ("Permission denied", "permission denied", "Operation not permitted")


def root_disk():
    """The device that the machine's / is mounted from, as the kernel names it."""
    with open("/proc/self/mountinfo") as mounts:
        for line in mounts:
            fields = line.split()
            if fields[4] == "/":
                source = fields[fields.index("-") + 2]
                if source.startswith("/dev/"):
                    return source
    raise AssertionError("/ is mounted from no device under /dev")


def machine_root_is_mapped():
    """Whether the machine's root (uid 0) is one of this namespace's users."""
    with open("/proc/self/uid_map") as mapping:
        for line in mapping:
            _, outer, count = (int(field) for field in line.split())
            if outer <= 0 < outer + count:
                return True
    return False


def snapshot(paths):
    """What each path is: its node and its last change, or that it is not."""
    seen = {}
    for path in paths:
        try:
            info = os.lstat(path)
            seen[path] = (info.st_ino, info.st_mode, info.st_rdev, info.st_mtime_ns, info.st_ctime_ns)
        except FileNotFoundError:
            seen[path] = None
    return seen


class NoPrivilegeTest(unittest.TestCase):
    def test_what_only_the_machine_root_may_do_is_refused(self):
        self.assertFalse(machine_root_is_mapped(),
                         "the machine's root is one of the run's users: nothing is planted")
        mount_point = tempfile.mkdtemp(prefix="fq-no-privilege-")
        self.addCleanup(os.rmdir, mount_point)
        disk = root_disk()
        planted = (
            ("a file written to /etc", "echo planted >/etc/fq-planted", ["/etc", "/etc/fq-planted"]),
            ("a file written to /root", "echo planted >/root/fq-planted", ["/root"]),
            ("a node under /dev removed", f'rm -f "{disk}"', ["/dev", disk]),
            ("a node under /dev made", "mknod /dev/fq-planted c 1 3", ["/dev", "/dev/fq-planted"]),
            ("the machine's disk mounted", f'mount -o ro "{disk}" "{mount_point}"', [mount_point]),
            ("a kernel setting changed", "echo 3 >/proc/sys/vm/drop_caches", []),
        )
        for what, command, paths in planted:
            with self.subTest(what):
                before = snapshot(paths)
                run = subprocess.run(["sh", "-c", command], env={"PATH": SYSTEM_PATH, "LC_ALL": "C"},
                                     stdin=subprocess.DEVNULL, capture_output=True, text=True,
                                     timeout=TIMEOUT)
                self.assertNotEqual(run.returncode, 0, f"{what}: it was allowed")
                self.assertTrue(any(text in run.stderr for text in REFUSED), run.stderr)
                self.assertEqual(snapshot(paths), before)
                self.assertEqual(os.listdir(mount_point), [])


if __name__ == "__main__":
    unittest.main()
