"""scripts/userland's kept tars, in a cache of the test's own: each named for
the state of the archive it came from, checked against its sum before it is
unpacked and made again when it differs, and the newest one taken when the
archive cannot be read."""

import glob
import hashlib
import os
import re
import shutil
import subprocess
import tempfile
import time
import unittest

SOURCE = os.environ.get("FQ_SOURCE_DIR", "")
SCRIPT = os.path.join(SOURCE, "scripts", "userland")
SYSTEM_PATH = "/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin"
SUITE = "bookworm"
# An address where nothing answers: apt cannot reach the archive through it.
NO_ARCHIVE = "http://127.0.0.1:9/"

TIMEOUT = 900

temp = ""


def setUpModule():
    global temp
    if not SOURCE or os.geteuid() != 0:
        raise AssertionError("the userland tests need FQ_SOURCE_DIR and root")
    temp = tempfile.mkdtemp(prefix="fq-userland-")
    unittest.addModuleCleanup(shutil.rmtree, temp, ignore_errors=True)


def create(cache, root, **settings):
    return subprocess.run([SCRIPT, "create", SUITE, root],
                          env={"PATH": SYSTEM_PATH, "USERLAND_CACHE": cache, **settings},
                          stdin=subprocess.DEVNULL, capture_output=True, text=True,
                          timeout=TIMEOUT)


def sha256(path):
    digest = hashlib.sha256()
    with open(path, "rb") as file:
        for block in iter(lambda: file.read(1 << 20), b""):
            digest.update(block)
    return digest.hexdigest()


def read(path):
    with open(path) as file:
        return file.read()


def newest_release_date(root):
    """The newest Date of the Release files that the userland's apt read, as
    the tar's name gives it."""
    dates = [time.strptime(match, "%a, %d %b %Y %H:%M:%S UTC")
             for path in glob.glob(os.path.join(root, "var/lib/apt/lists/*Release"))
             for match in re.findall(r"^Date: (.*)$", read(path), re.M)]
    return time.strftime("%Y%m%dT%H%M%SZ", max(dates))


class KeptTarTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.cache = os.path.join(temp, "cache")
        cls.first = os.path.join(temp, "first")
        made = create(cls.cache, cls.first)
        if made.returncode != 0:
            raise AssertionError(f"no {SUITE} userland: {made.stderr}")
        cls.tars = glob.glob(os.path.join(cls.cache, "*.tar"))

    def root(self, name):
        return os.path.join(temp, name)

    def test_the_tar_is_named_for_the_archive_state_and_kept_with_its_sum(self):
        self.assertEqual(len(self.tars), 1, self.tars)
        tar = self.tars[0]
        state = newest_release_date(self.first)
        self.assertRegex(os.path.basename(tar), rf"^{SUITE}-[0-9a-f]{{16}}-{state}\.tar$")
        self.assertEqual(read(tar + ".sha256"), sha256(tar) + "\n")
        # The next userland of the kind is unpacked from it, saying nothing.
        again = create(self.cache, self.root("again"))
        self.assertEqual((again.returncode, again.stderr), (0, ""))
        self.assertTrue(os.path.isfile(os.path.join(self.root("again"), "etc/debian_version")))

    def test_a_changed_tar_is_made_again_before_anything_is_unpacked(self):
        tar = self.tars[0]
        with open(tar, "r+b") as file:
            file.seek(1_000_000)
            byte = file.read(1)
            file.seek(1_000_000)
            file.write(bytes([byte[0] ^ 0xFF]))
        made = create(self.cache, self.root("changed"))
        self.assertEqual(made.returncode, 0, made.stderr)
        self.assertIn(f"userland: {tar} is not as it was made (its SHA-256 is not the one in "
                      f"{tar}.sha256): making it again\n", made.stderr)
        self.assertEqual(read(tar + ".sha256"), sha256(tar) + "\n")
        self.assertTrue(os.path.isfile(os.path.join(self.root("changed"), "etc/debian_version")))

    def test_with_the_archive_out_of_reach_the_newest_tar_is_taken_or_it_fails(self):
        # The archive's state is read again an hour after it was last read.
        for stamp in glob.glob(os.path.join(self.cache, "archive-*", "updated")):
            os.utime(stamp, (time.time() - 7200, time.time() - 7200))
        taken = create(self.cache, self.root("offline"), http_proxy=NO_ARCHIVE)
        self.assertEqual(taken.returncode, 0, taken.stderr)
        self.assertRegex(taken.stderr.splitlines()[-1],
                         r"^userland: cannot read the state of the archive \(deb http\S+ "
                         f"{SUITE} main; .*\\): using {re.escape(self.tars[0])}, the newest made "
                         "before$")
        self.assertTrue(os.path.isfile(os.path.join(self.root("offline"), "etc/debian_version")))
        empty = os.path.join(temp, "empty-cache")
        refused = create(empty, self.root("refused"), http_proxy=NO_ARCHIVE)
        self.assertEqual(refused.returncode, 1)
        self.assertRegex(refused.stderr.splitlines()[-1],
                         r"^userland: cannot read the state of the archive \(.*\), and no "
                         f"{SUITE} userland made before is kept in {re.escape(empty)}$")
        self.assertFalse(os.path.exists(self.root("refused")))
        self.assertEqual([name for name in os.listdir(empty) if name.startswith("partial-")], [])


if __name__ == "__main__":
    unittest.main()
