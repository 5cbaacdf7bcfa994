"""scripts/userland's kept tars, in a cache of the test's own: each named for
the state of the archive it came from, checked against its sum before it is
unpacked and made again when it differs, the newest one taken when the
archive cannot be read, an earlier state's removed once a newer one is made,
and what a killed run left swept; commands run in a userland; and emulators
registered in this system's binfmt_misc where the kernel gives a user
namespace none of its own."""

import glob
import hashlib
import os
import re
import shutil
import signal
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
DEV = "/dev"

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


def made_userland(name):
    """A userland of SUITE in temp/name, its tar in the tests' own cache."""
    root = os.path.join(temp, name)
    made = create(os.path.join(temp, "cache"), root)
    if made.returncode != 0:
        raise AssertionError(f"no {SUITE} userland: {made.stderr}")
    return root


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

    def test_a_changed_tar_is_made_again_before_anything_is_unpacked_and_earlier_states_go(self):
        """One new tar for both: a changed one is made again, and once it
        is, a tar of the kind from an earlier state of the archive goes."""
        tar = self.tars[0]
        earlier = re.sub(r"-\d{8}T\d{6}Z\.tar$", "-20000101T000000Z.tar", tar)
        os.link(tar, earlier)
        os.link(tar + ".sha256", earlier + ".sha256")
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
        self.assertEqual(sorted(glob.glob(os.path.join(self.cache, "*.tar*"))),
                         [tar, tar + ".lock", tar + ".sha256"])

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

    def test_a_found_tar_clears_its_suites_earlier_states_whatever_their_packages(self):
        """Tars that only name a kind (never unpacked here): those of the same
        suite and architectures from an earlier state go, other packages'
        included; the same state's and another kind's stay."""
        tar = self.tars[0]
        state = re.search(r"-(\d{8}T\d{6}Z)\.tar$", tar).group(1)
        planted = {
            f"{SUITE}-0123456789abcdef-20000101T000000Z.tar": False,
            f"{SUITE}-0123456789abcdef-{state}.tar": True,
            f"{SUITE}-arm64-0123456789abcdef-20000101T000000Z.tar": True,
            f"{SUITE}-backup-20000101T000000Z.tar": True,
        }
        for name in planted:
            for suffix in ("", ".sha256"):
                path = os.path.join(self.cache, name + suffix)
                open(path, "w").close()
                self.addCleanup(lambda path=path: os.path.exists(path) and os.remove(path))
        found = create(self.cache, self.root("found"))
        self.assertEqual((found.returncode, found.stderr), (0, ""))
        kept = {name: os.path.exists(os.path.join(self.cache, name)) for name in planted}
        self.assertEqual(kept, planted)
        self.assertTrue(os.path.isfile(tar))
        self.assertFalse(os.path.exists(os.path.join(self.cache, next(iter(planted)) + ".sha256")))

    def test_only_the_partial_folders_of_runs_that_are_gone_are_swept(self):
        gone = os.path.join(self.cache, "partial-1.gone00")
        alive = os.path.join(self.cache, "partial-2.alive0")
        for folder in (gone, alive):
            os.makedirs(os.path.join(folder, "mmdebstrap.half-made"))
            open(os.path.join(folder, "alive.lock"), "w").close()
        # A run in another PID namespace holds its lock. Its sleep goes with
        # it: left behind, it would hold ctest's output pipe, and so the
        # test, open for ten minutes.
        holder = subprocess.Popen(["flock", os.path.join(alive, "alive.lock"), "sleep", "600"],
                                  stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                                  stderr=subprocess.DEVNULL, start_new_session=True)
        self.addCleanup(holder.wait)
        self.addCleanup(os.killpg, holder.pid, signal.SIGKILL)
        for _ in range(100):
            if subprocess.run(["flock", "--nonblock", os.path.join(alive, "alive.lock"),
                               "true"]).returncode != 0:
                break
            time.sleep(0.05)
        made = create(self.cache, self.root("swept"))
        self.assertEqual(made.returncode, 0, made.stderr)
        self.assertFalse(os.path.exists(gone))
        self.assertTrue(os.path.isdir(os.path.join(alive, "mmdebstrap.half-made")))


class RunTest(unittest.TestCase):
    """Commands in a userland: its /dev holds this system's nodes where
    nothing can remove them, and a command ends with the run that entered it."""

    @classmethod
    def setUpClass(cls):
        cls.root = made_userland("entered")

    def run_in(self, script):
        return subprocess.run([SCRIPT, "run", self.root, "/bin/sh", "-c", script],
                              env={"PATH": SYSTEM_PATH}, stdin=subprocess.DEVNULL,
                              capture_output=True, text=True, timeout=TIMEOUT)

    def test_the_devices_are_this_systems_and_cannot_be_removed_or_replaced(self):
        # The null device is what the command tries to remove: named here
        # through DEV, as no tool is ever handed it.
        null = os.path.join(DEV, "null")
        before = os.stat(null)
        ran = self.run_in(f"rm -f {null}; mv {DEV}/zero {null}; [ -c {null} ] &&"
                          f" for node in {DEV}/*; do [ -L \"$node\" ] || [ ! -c \"$node\" ] ||"
                          " echo \"$node\"; done")
        self.assertEqual(ran.returncode, 0, ran.stderr)
        self.assertEqual(ran.stdout.split(), [f"{DEV}/{name}" for name in
                                              ("full", "null", "random", "tty", "urandom",
                                               "zero")])
        self.assertIn("Device or resource busy", ran.stderr)
        after = os.stat(null)
        self.assertEqual((after.st_ino, after.st_rdev), (before.st_ino, before.st_rdev))

    def test_a_command_ends_when_the_run_that_entered_it_is_killed(self):
        mark = "1234.5678"

        def running():
            return subprocess.run(["pgrep", "-f", f"^sleep {mark}$"], capture_output=True,
                                  text=True).stdout.split()

        entered = subprocess.Popen([SCRIPT, "run", self.root, "sleep", mark],
                                   env={"PATH": SYSTEM_PATH}, stdin=subprocess.DEVNULL)
        self.addCleanup(entered.wait)
        deadline = time.monotonic() + 60
        while not running() and time.monotonic() < deadline:
            time.sleep(0.1)
        self.assertNotEqual(running(), [])
        entered.kill()
        deadline = time.monotonic() + 10
        while running() and time.monotonic() < deadline:
            time.sleep(0.1)
        self.assertEqual(running(), [])


BINFMT = "/proc/sys/fs/binfmt_misc"
RECORDS = "/var/cache/fennelquarry-dsn-setup/binfmt"
# An amd64 program's first bytes and an arm64 one's, executable and
# position-independent, as binfmt_misc entries match them.
ARM64_MAGIC = "7f454c460201010000000000000000000200b700"
QEMU_ARM64_MASK = "ffffffffffffff00fffffffffffffffffeffffff"
# This system's binfmt_misc in a mount namespace's view: mounted there, or
# the machine's own mount (systemd's), which the kernel will not mount again.
MOUNT_BINFMT = (f"mount -t binfmt_misc binfmt_misc {BINFMT} 2>/dev/null || "
                f"[ \"$(stat -f -c %T {BINFMT})\" = binfmt_misc ]")


def on_machine_binfmt(script, *args):
    """Runs the shell script where this system's binfmt_misc is mounted, in a
    mount namespace of its own (this system's mounts stay as they were)."""
    return subprocess.run(["unshare", "--mount", "--propagation", "private", "sh", "-ec",
                           f"{MOUNT_BINFMT}; cd {BINFMT}; {script}",
                           "binfmt", *args],
                          capture_output=True, text=True, check=True).stdout


def machine_entries():
    return set(on_machine_binfmt("ls").split()) - {"register", "status"}


class HandlerTest(unittest.TestCase):
    """Which entry of a binfmt_misc runs arm64 programs already, read from
    entries as the kernel prints them: only one of this system's that runs
    them all, enabled."""

    def handler(self, entries):
        folder = tempfile.mkdtemp(dir=temp)
        for name, text in {"register": "", "status": "enabled\n", **entries}.items():
            with open(os.path.join(folder, name), "w") as file:
                file.write(text)
        return subprocess.run(
            ["bash", "-c", '. "$1"; shift; read -ra headers < <(elf_headers arm64); '
             'handler_of "$1" "${headers[@]}"', "handler",
             os.path.join(SOURCE, "scripts", "lib", "binfmt.sh"), folder],
            capture_output=True, text=True).stdout.strip()

    def test_an_entry_runs_arm64_programs_only_if_enabled_and_matching_them_all(self):
        def entry(magic, mask=QEMU_ARM64_MASK, state="enabled", offset=0):
            return (f"{state}\ninterpreter /usr/libexec/qemu-binfmt/aarch64-binfmt-P\n"
                    f"flags: POCF\noffset {offset}\nmagic {magic}\n"
                    + (f"mask {mask}\n" if mask else ""))
        cases = [
            ("binfmt-support's", {"qemu-aarch64": entry(ARM64_MAGIC)}, "qemu-aarch64"),
            ("disabled", {"qemu-aarch64": entry(ARM64_MAGIC, state="disabled")}, ""),
            ("another command's", {"fq-Ab12Cd-arm64": entry(ARM64_MAGIC)}, ""),
            ("executables alone, no mask", {"exec-only": entry(ARM64_MAGIC, mask="")}, ""),
            ("32-bit ARM", {"qemu-arm": entry("7f454c4601010100000000000000000002002800",
                                              "ffffffffffffff00fffffffffffffffffeffffff")}, ""),
            ("by the machine field alone", {"any-aarch64": entry("b700", "ffff", offset=18)},
             "any-aarch64"),
            ("by extension", {"wine": "enabled\ninterpreter /usr/bin/wine\nflags: \n"
                                       "extension .exe\n"}, ""),
        ]
        for what, entries, expected in cases:
            with self.subTest(what):
                self.assertEqual(self.handler(entries), expected)


class MachineBinfmtTest(unittest.TestCase):
    """An arm64 program in a userland with the emulator in this system's
    binfmt_misc (FQ_BINFMT=machine, as a kernel before 6.7 has it): under
    the command's own name, with the F flag and not the C flag, while it
    runs; gone when it ends, and after it is killed, at the next command;
    another entry for arm64, disabled, left as it was. The kernel drops the
    entries of a binfmt_misc mounted nowhere: a mount held for the test keeps
    them, as a machine that has binfmt_misc mounted (systemd's automount)
    does."""

    @classmethod
    def setUpClass(cls):
        cls.root = made_userland("machine")
        # An amd64 userland that arm64 programs may run in.
        with open(os.path.join(cls.root, "var/lib/dpkg/arch"), "w") as file:
            file.write("arm64\n")
        source = os.path.join(temp, "hello.c")
        with open(source, "w") as file:
            file.write('#include <stdio.h>\nint main(void) { puts("arm64 ran"); return 0; }\n')
        subprocess.run(["aarch64-linux-gnu-gcc", "-static", "-o",
                        os.path.join(cls.root, "hello"), source], check=True)
        cls.holder = subprocess.Popen(
            ["unshare", "--mount", "--propagation", "private", "sh", "-ec",
             f"{MOUNT_BINFMT}; echo mounted; read _"],
            stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True, start_new_session=True)
        cls.addClassCleanup(cls.holder.wait)
        cls.addClassCleanup(cls.holder.stdin.close)
        if cls.holder.stdout.readline() != "mounted\n":
            raise AssertionError("binfmt_misc could not be mounted")

    def start(self, script):
        command = subprocess.Popen([SCRIPT, "run", self.root, "/bin/sh", "-c", script],
                                   env={"PATH": SYSTEM_PATH, "FQ_BINFMT": "machine"},
                                   stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                                   stderr=subprocess.PIPE, text=True, start_new_session=True)
        def end():
            if command.poll() is None:
                os.killpg(command.pid, signal.SIGKILL)
            command.wait()
            for pipe in (command.stdin, command.stdout, command.stderr):
                pipe.close()
        self.addCleanup(end)
        return command

    def running(self):
        """A command whose arm64 program ran, waiting for its input to end,
        and its entry in this system's binfmt_misc."""
        before = machine_entries()
        command = self.start("/hello && read _")
        self.assertEqual(command.stdout.readline(), "arm64 ran\n")
        added = machine_entries() - before
        self.assertEqual(len(added), 1, added)
        return command, added.pop()

    def record(self, name):
        return os.path.join(RECORDS, name.rsplit("-", 1)[0] + ".lock")

    def test_the_entry_is_the_commands_own_while_it_runs(self):
        command, name = self.running()
        self.assertRegex(name, r"^fq-[A-Za-z0-9]{6}-arm64$")
        lines = on_machine_binfmt('cat "$1"', name).splitlines()
        self.assertEqual(lines[0], "enabled")
        self.assertIn("flags: PF", lines)
        self.assertTrue(os.path.isfile(self.record(name)))
        out, err = command.communicate("go\n", timeout=TIMEOUT)
        self.assertEqual((command.returncode, out), (0, ""), err)
        self.assertNotIn(name, machine_entries())
        self.assertFalse(os.path.exists(self.record(name)))

    def test_what_a_killed_command_left_goes_at_the_next(self):
        killed, name = self.running()
        killed.kill()
        killed.wait(timeout=TIMEOUT)
        # What it started ends with it, and lets go of its record.
        subprocess.run(["flock", "--timeout", "60", self.record(name), "true"], check=True)
        self.assertIn(name, machine_entries())
        after = self.start("/hello")
        out, err = after.communicate(timeout=TIMEOUT)
        self.assertEqual((after.returncode, out), (0, "arm64 ran\n"), err)
        self.assertNotIn(name, machine_entries())
        self.assertFalse(os.path.exists(self.record(name)))

    def test_another_entry_for_arm64_is_left_as_it_was(self):
        planted = f"planted-arm64-{os.getpid()}"
        def escaped(hex):
            return "".join(f"\\x{hex[i:i + 2]}" for i in range(0, len(hex), 2))
        rule = f":{planted}:M::{escaped(ARM64_MAGIC)}:{escaped(QEMU_ARM64_MASK)}:/bin/true:"
        on_machine_binfmt('printf "%s" "$1" >register; echo 0 >"$2"', rule, planted)
        self.addCleanup(on_machine_binfmt, '[ ! -e "$1" ] || echo -1 >"$1"', planted)
        before = on_machine_binfmt('cat "$1"', planted)
        self.assertTrue(before.startswith("disabled\n"), before)
        command, _ = self.running()
        out, err = command.communicate("go\n", timeout=TIMEOUT)
        self.assertEqual((command.returncode, out), (0, ""), err)
        self.assertEqual(on_machine_binfmt('cat "$1"', planted), before)


class ForeignUserlandTest(unittest.TestCase):
    """An arm64 userland made afresh, no tar cached, on each path its
    emulator can take: the one that this kernel gives (a user namespace's
    own binfmt_misc from Linux 6.7) and this system's binfmt_misc; mmdebstrap
    finds the emulator there, and the userland's own programs run."""

    def test_an_arm64_userland_is_made_and_runs_on_each_emulator_path(self):
        for name, settings in (("the kernel's choice", {}), ("this system's binfmt_misc",
                                                            {"FQ_BINFMT": "machine"})):
            with self.subTest(name):
                root = os.path.join(tempfile.mkdtemp(dir=temp, prefix="arm64-"), "root")
                made = subprocess.run(
                    [SCRIPT, "create", "--arch", "arm64", SUITE, root],
                    env={"PATH": SYSTEM_PATH, "USERLAND_CACHE": "", **settings},
                    stdin=subprocess.DEVNULL, capture_output=True, text=True, timeout=TIMEOUT)
                self.assertEqual(made.returncode, 0, made.stderr)
                ran = subprocess.run([SCRIPT, "run", root, "dpkg", "--print-architecture"],
                                     env={"PATH": SYSTEM_PATH, **settings},
                                     stdin=subprocess.DEVNULL, capture_output=True, text=True,
                                     timeout=TIMEOUT)
                self.assertEqual((ran.returncode, ran.stdout), (0, "arm64\n"), ran.stderr)


if __name__ == "__main__":
    unittest.main()
