"""The release's Debian package made on two file systems: the release's own
steps (scripts/lib/linux-packages.sh) build the x86-64 program once in the
Debian 11 userland, then CPack packages it into a folder on tmpfs and into
one on ext4 (the disk's own, where the test's temporary folder is: a user
namespace can have no loop device for an image of its own; ext4 lists a
folder in the order of its names' hashes, tmpfs in the order they were
made), and the two packages must be the same bytes, with Installed-Size and
md5sums as dpkg-gencontrol would make them."""

import hashlib
import io
import math
import os
import shutil
import subprocess
import tarfile
import tempfile
import unittest

from checkout import SOURCE

BASH = "/usr/bin/bash"
UNSHARE = "/usr/bin/unshare"

BUILD_TIMEOUT = 1200

# In a mount namespace of its own, so the mounts go with it however it ends.
DRIVER = r"""set -euo pipefail
work=$1
cd "$FQ_SOURCE_DIR"
fail() { echo "$*" >&2; exit 1; }
export GIT_CONFIG_COUNT=1 GIT_CONFIG_KEY_0=safe.directory GIT_CONFIG_VALUE_0="$(pwd -P)"
SOURCE_DATE_EPOCH=$(git log -1 --format=%ct)
export SOURCE_DATE_EPOCH
stage=$work/stage
mkdir "$stage"
. scripts/lib/linux-packages.sh
LINUX_ARCHITECTURES=(amd64)
release_linux_program
out=$userland/root/DEB-amd64
for kind in tmpfs ext4; do
    mkdir "$out"
    [ "$kind" != tmpfs ] || mount -t tmpfs tmpfs "$out"
    echo "$kind: $(stat -f -c %T "$out")"
    package_linux_program DEB deb amd64 || fail "no package on $kind"
    mv "$stage"/*.deb "$work/$kind.deb"
    [ "$kind" != tmpfs ] || umount "$out"
    rm -rf "$out"
done
"""


def ar_members(data):
    """{name: bytes} of an ar archive."""
    members, offset = {}, 8
    while offset < len(data):
        header = data[offset:offset + 60]
        size = int(header[48:58])
        members[header[:16].decode().rstrip(" /")] = data[offset + 60:offset + 60 + size]
        offset += 60 + size + size % 2
    return members


def tar_members(data):
    with tarfile.open(fileobj=io.BytesIO(data), mode="r:*") as archive:
        return [(member, archive.extractfile(member).read() if member.isreg() else None)
                for member in archive]


class DebianPackageTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        missing = [path for path in (BASH, UNSHARE) if not os.path.isfile(path)]
        if missing or not SOURCE or os.geteuid() != 0:
            raise AssertionError(f"missing for the file-system test: {missing or 'root'}")
        cls.work = tempfile.mkdtemp(prefix="fq-deb-filesystems-")
        cls.addClassCleanup(shutil.rmtree, cls.work, ignore_errors=True)
        kind = subprocess.run(["stat", "-f", "-c", "%T", cls.work], capture_output=True, text=True).stdout.strip()
        if kind != "ext2/ext3":
            raise AssertionError(f"the file-system test needs its temporary folder on ext4, and {cls.work} is on {kind}")
        made = subprocess.run(
            [UNSHARE, "--mount", "--propagation", "private", BASH, "-c", DRIVER, "driver",
             cls.work], env={**os.environ, "FQ_SOURCE_DIR": SOURCE},
            stdin=subprocess.DEVNULL, capture_output=True, text=True, timeout=BUILD_TIMEOUT)
        if made.returncode != 0:
            raise AssertionError(made.stdout[-3000:] + made.stderr[-3000:])
        cls.said = made.stdout.splitlines()
        cls.packages = {}
        for kind in ("tmpfs", "ext4"):
            with open(os.path.join(cls.work, kind + ".deb"), "rb") as file:
                cls.packages[kind] = file.read()

    def test_the_same_bytes_on_tmpfs_and_on_ext4(self):
        self.assertIn("tmpfs: tmpfs", self.said)
        self.assertIn("ext4: ext2/ext3", self.said)
        self.assertEqual(hashlib.sha256(self.packages["tmpfs"]).hexdigest(),
                         hashlib.sha256(self.packages["ext4"]).hexdigest())

    def test_installed_size_and_md5sums_as_dpkg_gencontrol_makes_them(self):
        members = ar_members(self.packages["ext4"])
        data_name = next(name for name in members if name.startswith("data.tar"))
        control_name = next(name for name in members if name.startswith("control.tar"))
        data = tar_members(members[data_name])
        control = {member.name.removeprefix("./"): body
                   for member, body in tar_members(members[control_name])}
        # Each file and link rounded up to whole KiB, 1 for each folder.
        size = sum(math.ceil(member.size / 1024) if member.isreg()
                   else math.ceil(len(member.linkname) / 1024) if member.issym() else 1
                   for member, _ in data if not member.islnk())
        self.assertIn(f"\nInstalled-Size: {size}\n", control["control"].decode())
        sums = control["md5sums"].decode().splitlines()
        files = {member.name.removeprefix("./"): body for member, body in data if member.isreg()}
        self.assertEqual([line.split("  ", 1)[1] for line in sums], sorted(files))
        for line in sums:
            digest, name = line.split("  ", 1)
            self.assertEqual(digest, hashlib.md5(files[name]).hexdigest(), name)


if __name__ == "__main__":
    unittest.main()
