"""scripts/windows-arm64-toolchain on the toolchain that the windows-arm64
preset made: its files checked against the sums written when it was made, a
copy that is not as made refused or made again, a run stopped by a signal
that leaves nothing half-made, kept tarballs taken by their pinned sums with
the archive out of reach, and a pin that the archive does not serve."""

import errno
import os
import re
import shutil
import signal
import subprocess
import tempfile
import time
import unittest

SOURCE = os.environ.get("FQ_SOURCE_DIR", "")
SCRIPT = os.path.join(SOURCE, "scripts", "windows-arm64-toolchain")
SYSTEM_PATH = "/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin"
WRAPPER = "bin/aarch64-w64-mingw32-clang"
# An address where nothing answers: apt cannot reach the archive through it.
NO_ARCHIVE = "http://127.0.0.1:9/"

TIMEOUT = 120

temp = ""


def setUpModule():
    global temp
    if not SOURCE or os.geteuid() != 0:
        raise AssertionError("the toolchain tests need FQ_SOURCE_DIR and root")
    temp = tempfile.mkdtemp(prefix="fq-toolchain-")
    unittest.addModuleCleanup(shutil.rmtree, temp, ignore_errors=True)


def run(*arguments, script=SCRIPT, prefix=(), **settings):
    return subprocess.run([*prefix, script, *arguments], env={"PATH": SYSTEM_PATH, **settings},
                          stdin=subprocess.DEVNULL, capture_output=True, text=True,
                          timeout=TIMEOUT)


def made_toolchain():
    """The folder of the toolchain that the build used, as the script checks
    it."""
    checked = run("--check")
    if checked.returncode != 0:
        raise AssertionError(f"no toolchain made: {checked.stderr}")
    return checked.stdout.strip()


def link_or_copy(source, target):
    try:
        os.link(source, target)
    except OSError as error:
        # The cache and the temporary folder on different filesystems or
        # mounts (/tmp on tmpfs, a folder bound in).
        if error.errno != errno.EXDEV:
            raise
        shutil.copy2(source, target)


def linked_copy(folder, target):
    """A copy of folder whose files are links to its own where they can be
    (copies where not): a file of the copy is changed by putting another in
    its place, never by writing to it."""
    shutil.copytree(folder, target, copy_function=link_or_copy, symlinks=True)
    return target


def replace(path, content):
    """Puts a new file in path's place (removing a link, if it is one)."""
    if os.path.lexists(path):
        os.remove(path)
    with open(path, "wb") as file:
        file.write(content)


def text_of(path):
    with open(path) as file:
        return file.read()


def partials(cache):
    return sorted(name for name in os.listdir(cache) if name.startswith("partial-"))


class CachedToolchainTest(unittest.TestCase):
    """A private cache holding a linked copy of the made toolchain, under the
    same name, and the source tarballs it was made from."""

    def setUp(self):
        self.made = made_toolchain()
        self.cache = tempfile.mkdtemp(dir=temp)
        self.folder = linked_copy(self.made, os.path.join(self.cache, os.path.basename(self.made)))
        linked_copy(os.path.join(os.path.dirname(self.made), "sources"),
                    os.path.join(self.cache, "sources"))

    def test_a_copy_as_made_is_taken_whatever_the_callers_compiler_settings(self):
        settings = {"CC": "/bin/false", "CFLAGS": "-O0", "MAKEFLAGS": "-j64", "CMAKE_GENERATOR": "x",
                    "CPATH": "/nonexistent"}
        checked = run("--check", TOOLCHAIN_CACHE=self.cache, **settings)
        self.assertEqual((checked.returncode, checked.stdout, checked.stderr),
                         (0, self.folder + "\n", ""))

    def test_a_changed_wrapper_or_library_or_an_added_file_is_named_and_refused(self):
        library = next(os.path.relpath(os.path.join(top, name), self.folder)
                       for top, _, names in os.walk(self.folder) for name in sorted(names)
                       if name.endswith(".a"))
        cases = [
            ("a changed wrapper", lambda: replace(os.path.join(self.folder, WRAPPER),
                                                  b"#!/bin/sh\nexec /bin/true\n"),
             re.escape(WRAPPER) + " changed"),
            ("a removed library", lambda: os.remove(os.path.join(self.folder, library)),
             re.escape(library) + " missing"),
            ("an added file", lambda: replace(os.path.join(self.folder, "bin", "extra"), b""),
             "bin/extra added"),
            ("no sums", lambda: os.remove(os.path.join(self.folder, "SHA256SUMS")),
             "SHA256SUMS missing"),
        ]
        for name, change, named in cases:
            with self.subTest(name):
                shutil.rmtree(self.folder)
                linked_copy(self.made, self.folder)
                change()
                checked = run("--check", TOOLCHAIN_CACHE=self.cache)
                self.assertEqual((checked.returncode, checked.stdout), (1, ""))
                self.assertRegex(checked.stderr, "^windows-arm64-toolchain: the toolchain in "
                                 f"{re.escape(self.folder)} is not as it was made \\(.*{named}.*\\): "
                                 "run .* to make it again\n$")
        # The toolchain that the build used is as it was.
        self.assertEqual(made_toolchain(), self.made)

    def test_a_changed_copy_is_made_again_and_a_stopped_run_leaves_nothing_half_made(self):
        """Stopped by SIGINT (as by Ctrl-C) and by SIGTERM, each sent to the
        run's process group once the sources are taken: from the kept
        tarballs by their pinned sums alone, since the archive is out of
        reach. A scratch folder that a run killed outright left goes too."""
        replace(os.path.join(self.folder, WRAPPER), b"#!/bin/sh\nexec /bin/true\n")
        for sent in (signal.SIGINT, signal.SIGTERM):
            with self.subTest(sent.name):
                stale = os.path.join(self.cache, "partial-aarch64-w64-mingw32-999999999.AbCdEf")
                os.makedirs(os.path.join(stale, "toolchain"))
                log = os.path.join(temp, "stopped.log")
                with open(log, "w") as errors:
                    started = subprocess.Popen(
                        [SCRIPT], env={"PATH": SYSTEM_PATH, "TOOLCHAIN_CACHE": self.cache,
                                       "TOOLCHAIN_JOBS": "1", "http_proxy": NO_ARCHIVE},
                        stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, stderr=errors,
                        start_new_session=True)
                deadline = time.monotonic() + TIMEOUT
                while "sources fetched" not in text_of(log):
                    self.assertIsNone(started.poll(), text_of(log))
                    self.assertLess(time.monotonic(), deadline, text_of(log))
                    time.sleep(0.2)
                os.killpg(started.pid, sent)
                output, _ = started.communicate(timeout=TIMEOUT)
                said = text_of(log)
                self.assertNotEqual(started.returncode, 0, said)
                self.assertEqual(output, b"")
                self.assertIn(f"windows-arm64-toolchain: the toolchain in {self.folder} is not as "
                              f"it was made ({WRAPPER} changed): making it again\n", said)
                self.assertEqual(partials(self.cache), [])
                # The folder is replaced only by a toolchain made whole.
                self.assertEqual(text_of(os.path.join(self.folder, WRAPPER)),
                                 "#!/bin/sh\nexec /bin/true\n")

    def test_a_step_that_fails_stops_the_run_there(self):
        """In a kept scratch folder (TOOLCHAIN_WORK), a folder under src/
        that cannot be removed (a mount point): emptying src/ before the
        sources are unpacked fails, and the run stops with that failure,
        without marking the step done."""
        shutil.rmtree(self.folder)
        work = tempfile.mkdtemp(dir=temp)
        busy = os.path.join(work, "src", "busy")
        os.makedirs(busy)
        # Mounted in a namespace of the run's own, so that it goes with the
        # run however the test ends.
        bound = ["unshare", "--mount", "--propagation", "private", "/bin/sh", "-c",
                 'mount --bind "$1" "$2" && shift 2 && exec "$@"', "sh",
                 tempfile.mkdtemp(dir=temp), busy]
        stopped = run(prefix=bound, TOOLCHAIN_CACHE=self.cache, TOOLCHAIN_WORK=work,
                      http_proxy=NO_ARCHIVE)
        self.assertNotEqual(stopped.returncode, 0)
        self.assertEqual(stopped.stdout, "")
        self.assertIn("sources fetched", stopped.stderr)
        self.assertRegex(stopped.stderr.splitlines()[-1], f"^rm: cannot remove '{re.escape(busy)}'")
        self.assertNotIn("sources unpacked", stopped.stderr)
        self.assertFalse(os.path.exists(os.path.join(work, "unpack_sources.done")))
        self.assertEqual(partials(self.cache), [])
        self.assertFalse(os.path.exists(self.folder))


class PinnedSourcesTest(unittest.TestCase):
    """A copy of the script with its pin for this system's release moved: the
    archive does not serve the tarball it names, or serves it with another
    sum. Each says what to do."""

    def test_a_pin_that_the_archive_does_not_serve_says_what_to_pin(self):
        text = text_of(SCRIPT)
        codename = re.search(r"^VERSION_CODENAME=(\w+)$", text_of("/etc/os-release"), re.M)[1]
        block = re.search(rf"^{codename}\)\n(.*?)^    ;;", text, re.M | re.S)
        version = re.search(r"MINGW_W64_VERSION=(\S+)", block[1])[1]
        sum_line = re.search(r"MINGW_W64_SHA256=(\S+)", block[1])[1]
        upstream = version.rsplit("-", 1)[0]
        cases = [
            ("a version that is not served", f"MINGW_W64_VERSION={version}",
             "MINGW_W64_VERSION=1.0.0-1",
             r"the archive no longer serves mingw-w64_1\.0\.0\.orig\.tar\.bz2 \(mingw-w64 1\.0\.0-1, "
             r"pinned in \S+\); it serves mingw-w64 \S.*\. Pin that: set its version, and the "
             r"SHA-256 of its \.orig tarball from 'apt-get --print-uris source "
             r"mingw-w64=VERSION', in \S+\.$"),
            ("another sum", f"MINGW_W64_SHA256={sum_line}", "MINGW_W64_SHA256=" + "0" * 64,
             f"the archive's signed Sources index gives mingw-w64_{re.escape(upstream)}"
             rf"\.orig\.tar\.bz2 the SHA-256 {sum_line}, not the 0{{64}} pinned in \S+: the "
             "archive or the pin is wrong; nothing was fetched$"),
        ]
        for name, pinned, moved, message in cases:
            with self.subTest(name):
                copy = os.path.join(temp, "windows-arm64-toolchain")
                start = block.start(1)
                changed = text[:start] + text[start:block.end(1)].replace(pinned, moved) + \
                    text[block.end(1):]
                self.assertNotEqual(changed, text)
                with open(copy, "w") as file:
                    file.write(changed)
                os.chmod(copy, 0o755)
                checked = run("--check-sources", script=copy)
                self.assertEqual((checked.returncode, checked.stdout), (1, ""))
                self.assertRegex(checked.stderr.splitlines()[-1],
                                 "^windows-arm64-toolchain: " + message)


if __name__ == "__main__":
    unittest.main()
