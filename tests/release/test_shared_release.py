"""The run's shared release, checked on the system whose tools made it:
every file that it sums is as summed; each Windows program and installer
package carries an Authenticode signature and a time stamp that osslsigncode
accepts against the throwaway authority; the sums' OpenPGP signature and each
RPM package verify with the published key alone; and scripts/verify-release,
in another copy of the checkout, rebuilds every file byte for byte. The
release scripts' own logic (refusals, signals, the publish swap) is the
release and openpgp groups'."""

import glob
import os
import shutil
import subprocess
import tempfile
import unittest

import shared_release
from checkout import SOURCE, SUMS, copy_checkout

SHARED_RELEASE = os.environ.get("FQ_SHARED_RELEASE", "")
SYSTEM_PATH = "/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin"
RELEASE_KEY = "RELEASE-KEY.asc"
TOOL_TIMEOUT = 120
VERIFY_TIMEOUT = 1200

temp = ""


def setUpModule():
    global temp
    if not SOURCE or not SHARED_RELEASE or os.geteuid() != 0:
        raise AssertionError("needs root, FQ_SOURCE_DIR and FQ_SHARED_RELEASE")
    # Short: GnuPG's sockets go in its home.
    temp = tempfile.mkdtemp(prefix="fq-shared-")
    unittest.addModuleCleanup(shutil.rmtree, temp, ignore_errors=True)


def tool(*command, cwd=None, timeout=TOOL_TIMEOUT):
    return subprocess.run(command, cwd=cwd, env={"PATH": SYSTEM_PATH, "HOME": temp,
                                                 "GNUPGHOME": os.path.join(temp, "gnupg"),
                                                 "LC_ALL": "C.UTF-8"},
                          stdin=subprocess.DEVNULL, capture_output=True, text=True,
                          timeout=timeout)


class SharedReleaseTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.dist = shared_release.dist_of(SHARED_RELEASE)
        cls.key = os.path.join(cls.dist, RELEASE_KEY)
        os.mkdir(os.path.join(temp, "gnupg"), 0o700)
        shown = tool("gpg", "--batch", "--with-colons", "--show-keys", cls.key)
        cls.fingerprint = next(line.split(":")[9] for line in shown.stdout.splitlines()
                               if line.startswith("fpr:"))
        with open(os.path.join(cls.dist, SUMS)) as file:
            cls.summed = sorted(line.split("  ", 1)[1] for line in file.read().splitlines())

    def test_every_summed_file_is_as_summed(self):
        checked = tool("sha256sum", "--check", "--strict", SUMS, cwd=self.dist)
        self.assertEqual(checked.returncode, 0, checked.stdout + checked.stderr)
        self.assertEqual(len(checked.stdout.splitlines()), len(self.summed))

    def test_each_windows_file_is_signed_and_time_stamped_by_the_authority(self):
        ca = os.path.join(SHARED_RELEASE, "authority", "ca.pem")
        files = sorted(glob.glob(os.path.join(self.dist, "*.exe"))
                       + glob.glob(os.path.join(self.dist, "*.msi")))
        self.assertEqual(len(files), 6, files)
        for path in files:
            with self.subTest(os.path.basename(path)):
                verified = tool("osslsigncode", "verify", "-CAfile", ca, "-TSA-CAfile", ca,
                                "-in", path)
                self.assertEqual(verified.returncode, 0, verified.stdout + verified.stderr)
                self.assertIn("Signature verification: ok", verified.stdout)
                self.assertIn("Timestamp Server Signature verification: ok", verified.stdout)

    def test_the_sums_and_each_rpm_package_verify_with_the_published_key_alone(self):
        keyring = os.path.join(temp, "release-key.gpg")
        dearmored = tool("gpg", "--batch", "--dearmor", "--output", keyring, self.key)
        self.assertEqual(dearmored.returncode, 0, dearmored.stderr)
        good = tool("gpgv", "--keyring", keyring, os.path.join(self.dist, SUMS + ".asc"),
                    os.path.join(self.dist, SUMS))
        self.assertEqual(good.returncode, 0, good.stderr)
        database = os.path.join(temp, "rpmdb")
        os.mkdir(database)
        imported = tool("rpm", "--dbpath", database, "--import", self.key)
        self.assertEqual(imported.returncode, 0, imported.stderr)
        packages = [name for name in self.summed
                    if name.endswith(".rpm") and not name.endswith(".src.rpm")]
        self.assertTrue(packages)
        for name in packages:
            with self.subTest(name):
                package = os.path.join(self.dist, name)
                checked = tool("rpm", "--dbpath", database, "-K", package)
                self.assertEqual((checked.returncode, checked.stdout),
                                 (0, f"{package}: digests signatures OK\n"), checked.stderr)

    def test_a_rebuild_in_another_copy_of_the_checkout_is_the_same_byte_for_byte(self):
        verifier = copy_checkout(os.path.join(temp, "verifier"))
        result = tool(os.path.join(verifier, "scripts", "verify-release"), "--key", self.key,
                      self.dist, cwd=temp, timeout=VERIFY_TIMEOUT)
        self.assertEqual(result.returncode, 0, result.stdout + result.stderr)
        self.assertEqual(result.stdout.splitlines(),
                         [f"{SUMS}.asc: good signature by {self.fingerprint}"]
                         + [f"{name}: same" for name in self.summed] + [f"{SUMS}: same"])


if __name__ == "__main__":
    unittest.main()
