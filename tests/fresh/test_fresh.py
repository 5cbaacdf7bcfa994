"""The README's first command as a new user meets it: a clean clone of the
checkout in fresh Debian 12 and Debian 13 userlands, and scripts/run there.
In the same userlands, every package that a script installs is looked up in
that release's archive, and, once scripts/run is done, the release's own
packages are installed and the packages that its BUILDINFO asks dpkg-query
about are found, so a renamed package is caught without running the whole
suite there, and so is each source tarball that the ARM64 Windows
toolchain pins for that release, with its sum: when the archive has moved on,
this says what to pin."""

import concurrent.futures
import os
import re
import shutil
import subprocess
import sys
import tempfile
import time
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "release"))
import userland  # noqa: E402  (the release group's userland helper)

SOURCE = os.environ.get("FQ_SOURCE_DIR", "")
SUITES = ("bookworm", "trixie")
CLONE = "/root/fennelquarry-dsn-setup"
GIT = "/usr/bin/git"

RUN_TIMEOUT = 1500
APT_TIMEOUT = 600

# An install-packages call and the package names after it (and its one
# option), once the script's continued lines are joined.
INSTALL_CALL = re.compile(
    r'install-packages"?(?:[ \t]+--no-install-recommends)?((?:[ \t]+[a-z0-9][a-z0-9+.-]*)+)[ \t]*$',
    re.M)

# Scripts that say their packages when asked: the ARM64 Windows toolchain is
# made with each release's own clang, lld and llvm; scripts/test keeps its
# list in one place, as the Debian 13 root is made with it too, and so does
# scripts/release, which installs it before a user's namespace too.
ASKED = {"windows-arm64-toolchain": "--packages", "test": "--packages", "release": "--packages"}

temp = ""
userlands = {}
# Userlands that something other than scripts/run has installed into: no
# longer fresh machines.
changed = set()

# The host's part of BUILDINFO, as scripts/release finds it after installing
# what it needs.
BUILDINFO = """set -euo pipefail
fail() { echo "$*" >&2; exit 1; }
. scripts/lib/buildinfo.sh
buildinfo_host_packages
"""


def setUpModule():
    global temp
    if not SOURCE or os.geteuid() != 0:
        raise AssertionError("the fresh-machine tests need FQ_SOURCE_DIR and root")
    temp = tempfile.mkdtemp(prefix="fq-fresh-")
    for suite in SUITES:
        root = os.path.join(temp, suite)
        userland.create(suite, root, timeout=APT_TIMEOUT)
        subprocess.run([GIT, "clone", "--quiet", "--no-hardlinks", SOURCE, root + CLONE],
                       check=True, timeout=120)
        userlands[suite] = root


def tearDownModule():
    # Every mount of a run is gone with its namespace, so nothing is bound in.
    shutil.rmtree(temp, ignore_errors=True)


def packages_named_by_scripts():
    """{script: [package, ...]} for every script that installs packages."""
    named = {}
    folder = os.path.join(SOURCE, "scripts")
    # The scripts and the files they source (scripts/lib/).
    names = sorted(os.path.relpath(os.path.join(root, file), folder)
                   for root, _, files in os.walk(folder) for file in files)
    # install-packages itself names none: it installs what it is given.
    for name in (n for n in names if n != "install-packages" and n not in ASKED):
        with open(os.path.join(folder, name), encoding="utf-8") as script:
            text = script.read().replace("\\\n", " ")
        calls = [line for line in text.splitlines()
                 if "install-packages" in line and not line.lstrip().startswith("#")]
        packages = [p for match in INSTALL_CALL.finditer(text) for p in match.group(1).split()]
        if calls:
            # A call written in a way this reader does not follow must not
            # pass unseen.
            assert packages and len(INSTALL_CALL.findall(text)) == len(calls), \
                f"scripts/{name}: cannot read its install-packages calls"
            named[name] = packages
    return named


class ReadmeFirstCommand(unittest.TestCase):
    def test_run_builds_both_programs_and_runs_the_linux_one(self):
        self.assertEqual(changed, set(), "scripts/run would not meet a fresh machine there")

        def run_in(suite):
            started = time.monotonic()
            done = userland.run(userlands[suite], "/bin/sh", "-c", f"cd {CLONE} && scripts/run",
                                timeout=RUN_TIMEOUT)
            return done, time.monotonic() - started

        # Side by side: each mostly waits for the archive.
        with concurrent.futures.ThreadPoolExecutor(len(SUITES)) as pool:
            runs = dict(zip(SUITES, pool.map(run_in, SUITES)))
        for suite in SUITES:
            with self.subTest(suite=suite):
                root = userlands[suite]
                run, took = runs[suite]
                print(f"\n{suite}: scripts/run took {took:.0f} s", flush=True)
                # No driver of that name is registered in a fresh unixODBC.
                self.assertEqual(run.returncode, 1, run.stdout[-3000:] + run.stderr[-3000:])
                self.assertTrue(run.stderr.endswith(
                    "FennelQuarry DSN Setup\n"
                    "Could not open FennelQuarry DSN setup.\n\n"
                    "General installer error\n"), run.stderr[-3000:])
                for program in ("build/windows/FennelQuarryDsnSetup.exe",
                                "build/native/fennelquarry-dsn-setup"):
                    self.assertTrue(os.path.isfile(os.path.join(root + CLONE, program)), program)
                # Only what the programs need: no test was configured.
                with open(os.path.join(root + CLONE, "build/native/CMakeCache.txt")) as cache:
                    self.assertIn("BUILD_TESTING:BOOL=OFF", cache.read())


class PackagesNamedByScripts(unittest.TestCase):
    def test_every_package_exists_and_installs_together(self):
        named = packages_named_by_scripts()
        self.assertIn("run", named)
        # The names of those that the archive has, so a failure names the
        # missing ones; then all installed together in a dry run so
        # conflicts between them show too.
        check = ('apt-get update -qq\n'
                 'apt-cache show --no-all-versions "$@" 2>/dev/null | sed -n "s/^Package: //p"\n'
                 'apt-get install --simulate -qq "$@" >/dev/null')
        for suite in SUITES:
            with self.subTest(suite=suite):
                asked = {}
                for script, option in ASKED.items():
                    said = userland.run(userlands[suite], f"{CLONE}/scripts/{script}", option,
                                        timeout=60)
                    self.assertEqual(said.returncode, 0, f"scripts/{script} {option}: {said.stderr}")
                    asked[script] = said.stdout.split()
                    self.assertTrue(asked[script], f"scripts/{script} {option} names nothing")
                everything = sorted({p for packages in {**named, **asked}.values() for p in packages})
                looked_up = userland.run(userlands[suite], "/bin/sh", "-c", check, "check",
                                         *everything, timeout=APT_TIMEOUT)
                missing = sorted(set(everything) - set(looked_up.stdout.split()))
                self.assertEqual(missing, [], f"not in {suite}: {missing}, named by " + ", ".join(
                    f"scripts/{s}" for s, ps in {**named, **asked}.items() if set(ps) & set(missing)))
                self.assertEqual(looked_up.returncode, 0, looked_up.stderr[-2000:])


class ReleaseBuildinfo(unittest.TestCase):
    """After ReadmeFirstCommand (test classes run in the order of their
    names): it installs what a release installs."""

    def test_the_release_finds_the_package_of_each_tool_it_lists(self):
        release = subprocess.run([os.path.join(SOURCE, "scripts", "release"), "--packages"],
                                 capture_output=True, text=True, check=True, timeout=60).stdout.split()
        self.assertIn("osslsigncode", release)

        def list_in(suite):
            changed.add(suite)
            installed = userland.run(userlands[suite], f"{CLONE}/scripts/install-packages",
                                     *release, timeout=APT_TIMEOUT)
            if installed.returncode != 0:
                return installed
            return userland.run(userlands[suite], "/bin/bash", "-c", f"cd {CLONE} && {BUILDINFO}",
                                timeout=120)

        # Side by side, as scripts/run is.
        with concurrent.futures.ThreadPoolExecutor(len(SUITES)) as pool:
            listed = dict(zip(SUITES, pool.map(list_in, SUITES)))
        for suite in SUITES:
            with self.subTest(suite=suite):
                self.assertEqual(listed[suite].returncode, 0, listed[suite].stderr[-2000:])
                lines = listed[suite].stdout.splitlines()
                # Every one from a package of this release, libmsi's among them.
                self.assertTrue(lines)
                for line in lines:
                    self.assertRegex(line, r"^[a-z0-9][a-z0-9+.-]* \(= [^ ]+\)$")
                self.assertTrue(any(line.startswith("libmsi") for line in lines), lines)


class PinnedToolchainSources(unittest.TestCase):
    def test_the_archive_serves_each_pinned_tarball_with_its_pinned_sum(self):
        for suite in SUITES:
            with self.subTest(suite=suite):
                checked = userland.run(userlands[suite],
                                       f"{CLONE}/scripts/windows-arm64-toolchain", "--check-sources",
                                       timeout=APT_TIMEOUT)
                self.assertEqual(checked.returncode, 0, checked.stderr[-2000:])
                lines = checked.stdout.splitlines()
                self.assertEqual(len(lines), 2, checked.stdout)
                for line in lines:
                    self.assertRegex(line, r"^\S+\.orig\.tar\.\w+ \(\S+ \S+\): served with the "
                                     "pinned SHA-256$")


if __name__ == "__main__":
    unittest.main()
