"""The paths of a test run that depend on the kernel, under Debian 12's and
Debian 13's own stock kernels from the archive (tests/kernels/stock-kernel),
booted with qemu-system (KVM where it boots them, TCG otherwise) with a
bookworm userland as the initramfs and tests/kernels/guest-init as its
PID 1: binfmt_misc loaded and mounted, where scripts/userland registers its
emulators (binfmt_place), a userland entered with bubblewrap, a static arm64
program started through scripts/userland outside a test run's namespaces
and in those that scripts/test gives one, and afterwards no binfmt_misc
entry, record or emulator left.
On 6.1 the emulator goes into the machine's binfmt_misc under the command's
own name while it runs; on 6.12 into a binfmt_misc of the command's user
namespace, and the machine's is never touched; forced to the user
namespace's on 6.1, the arm64 program cannot start. Nothing of it reaches
this system: the guest's binfmt_misc is the guest's, and qemu ends with the
test however it ends."""

import base64
import glob
import os
import re
import shutil
import signal
import subprocess
import sys
import tempfile
import threading
import time
import unittest

SOURCE = os.environ.get("FQ_SOURCE_DIR", "")
HERE = os.path.dirname(os.path.abspath(__file__))
SYSTEM_PATH = "/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin"
EMULATORS = "/var/cache/fennelquarry-dsn-setup/emulators"
# Under TCG on a machine three times slower than ours, with room to spare.
TIMEOUT = 900
# A kernel that KVM cannot run (a PVM host's) hangs or stops early: boots
# that do not reach the init in this long are taken as not booting.
KVM_BOOT_TIMEOUT = 120
# What the guest needs besides the Essential packages: bubblewrap for
# scripts/userland run, insmod for the module, mount, awk for
# scripts/userland, Python for the user namespace of scripts/test's run.
GUEST_PACKAGES = ("bubblewrap", "kmod", "mount", "mawk", "python3")
# One processor, emulated by one thread: with more, QEMU 7.2's multi-threaded
# TCG once let a 6.12 guest's processor run an int3 that the kernel had
# already patched back to a nop, and the kernel panicked at boot.
CPUS = "1"

# Kernel suite, FQ_BINFMT forced in the guest (or None), where the emulator
# is expected to be registered, and whether the arm64 program starts. The
# root of scripts/test's run is the first id of the run's own range
# (scripts/lib/unprivileged.sh) on every kernel.
ROWS = (
    ("bookworm", None, "machine", True),
    ("trixie", None, "namespace", True),
    ("bookworm", "namespace", "namespace", False),
)
RUN_ROOT = 1879048192

RESULT = re.compile(r"FQ-RESULT (\S+) (\d+) (\S*)")
# The run's own entry, held while it runs (scripts/userland hold-emulators).
MACHINE_ENTRY = re.compile(r"^fqrun-[A-Za-z0-9]{6}-arm64$")

temp = ""
kernels = {}
initramfs = ""


def run(command, **settings):
    return subprocess.run(command, stdin=subprocess.DEVNULL, capture_output=True, text=True,
                          env={"PATH": SYSTEM_PATH, **settings.pop("env", {})},
                          timeout=TIMEOUT, **settings)


def checked(command, what, **settings):
    done = run(command, **settings)
    if done.returncode != 0:
        raise AssertionError(f"{what}: {done.stderr}")
    return done.stdout


def kvm_boots_stock_kernels():
    """Whether /dev/kvm is hardware virtualisation: PVM (kvm_pvm) runs
    only kernels built for it, and Debian's are not."""
    if not os.path.exists("/dev/kvm") or os.path.isdir("/sys/module/kvm_pvm"):
        return False
    with open("/proc/cpuinfo") as file:
        return re.search(r"^flags\s*:.*\b(vmx|svm)\b", file.read(), re.M) is not None


def make_guest_root(root):
    """A bookworm userland (the cached tar) with the guest's packages, the
    checkout's scripts, the two userlands of its own, the emulator in
    scripts/userland's cache and each kernel's binfmt_misc module."""
    checked([os.path.join(SOURCE, "scripts", "userland"), "create", "bookworm", root, *GUEST_PACKAGES],
            "no bookworm userland")
    # What the guest never reads: less to load into its memory.
    for path in ("var/lib/apt/lists", "usr/share/doc", "usr/share/man", "usr/share/locale"):
        shutil.rmtree(os.path.join(root, path), ignore_errors=True)
    for path in ("etc/resolv.conf", "etc/apt/sources.list"):
        if os.path.lexists(os.path.join(root, path)):
            os.remove(os.path.join(root, path))
    # The guest's own userlands share the root's files (hard links): files
    # written after this are one userland's only.
    userlands = {}
    for name in ("amd64", "arm64"):
        userlands[name] = os.path.join(temp, name)
        checked(["cp", "-al", root, userlands[name]], f"no {name} userland")
        with open(os.path.join(userlands[name], "inner"), "w") as file:
            file.write(f"the {name} userland\n")
    # A file of its own, not the one that it shares with the others.
    architectures = os.path.join(userlands["arm64"], "var/lib/dpkg/arch")
    if os.path.lexists(architectures):
        os.remove(architectures)
    with open(architectures, "w") as file:
        file.write("arm64\n")
    source = os.path.join(temp, "hello.c")
    with open(source, "w") as file:
        file.write('#include <stdio.h>\nint main(void) { puts("arm64 ran"); return 0; }\n')
    checked(["aarch64-linux-gnu-gcc", "-static", "-o", os.path.join(userlands["arm64"], "hello"), source],
            "no arm64 program")
    # The guest has no network: scripts/userland fetches the emulator here
    # (in a user namespace's binfmt_misc, never this system's), and the
    # guest gets the cache with this system's sources, which name its lists.
    run([os.path.join(SOURCE, "scripts", "userland"), "run", userlands["arm64"], "/bin/true"],
        env={"FQ_BINFMT": "namespace"})
    emulators = glob.glob(os.path.join(EMULATORS, "qemu-user-static_*"))
    if not emulators or not os.path.exists(os.path.join(EMULATORS, "updated")):
        raise AssertionError(f"scripts/userland kept no emulator in {EMULATORS}")
    guest_emulators = os.path.join(root, EMULATORS.lstrip("/"))
    os.makedirs(guest_emulators)
    for path in ("lists", *[os.path.basename(folder) for folder in emulators]):
        shutil.copytree(os.path.join(EMULATORS, path), os.path.join(guest_emulators, path), symlinks=True)
    # As fresh as the lists that scripts/userland just read.
    with open(os.path.join(guest_emulators, "updated"), "w"):
        pass
    shutil.copy("/etc/apt/sources.list.d/debian.sources", os.path.join(root, "etc/apt/sources.list.d"))
    for name, folder in userlands.items():
        os.rename(folder, os.path.join(root, "srv", name))
    with open(os.path.join(root, "etc/resolv.conf"), "w"):
        pass
    shutil.copytree(os.path.join(SOURCE, "scripts"), os.path.join(root, "checkout", "scripts"), symlinks=True)
    shutil.copy(os.path.join(HERE, "guest-init"), os.path.join(root, "init"))
    for folder in kernels.values():
        with open(os.path.join(folder, "package")) as file:
            release = file.read().split()[0].removeprefix("linux-image-")
        modules = os.path.join(root, "usr/lib/modules", release)
        os.makedirs(modules, exist_ok=True)
        shutil.copy(os.path.join(folder, "binfmt_misc.ko"), modules)


def setUpModule():
    global temp, initramfs
    if not SOURCE or os.geteuid() != 0:
        raise AssertionError("the kernels test needs FQ_SOURCE_DIR and root")
    temp = tempfile.mkdtemp(prefix="fq-kernels-")
    unittest.addModuleCleanup(shutil.rmtree, temp, ignore_errors=True)
    for suite in sorted({row[0] for row in ROWS}):
        kernels[suite] = checked([os.path.join(HERE, "stock-kernel"), suite],
                                 f"no {suite} kernel").strip()
    root = os.path.join(temp, "root")
    started = time.monotonic()
    make_guest_root(root)
    initramfs = os.path.join(temp, "initramfs.cpio")
    with open(initramfs, "wb") as image:
        subprocess.run("find . -print0 | cpio --null --quiet -o -H newc", shell=True, cwd=root,
                       stdout=image, check=True, timeout=TIMEOUT)
    print(f"guest initramfs: {os.path.getsize(initramfs) >> 20} MiB, made in "
          f"{time.monotonic() - started:.1f} s", file=sys.stderr)


class Boot:
    """One boot of KERNEL (a stock-kernel folder) with the guest initramfs:
    its console lines, the marked results and whether the init started."""

    def __init__(self, test, kernel, accel, forced):
        append = "console=ttyS0 loglevel=1 panic=-1 rdinit=/init"
        if forced:
            append += f" fq_binfmt={forced}"
        self.lines, self.results, self.booted, self.done = [], {}, None, False
        # qemu is killed with this process, however it ends (setpriv), and
        # in the cleanup, whatever the test saw.
        self.qemu = subprocess.Popen(
            ["setpriv", "--pdeathsig", "KILL", "qemu-system-x86_64", *accel, "-smp", CPUS, "-m", "2G",
             "-nodefaults", "-display", "none", "-serial", "stdio", "-no-reboot",
             "-kernel", os.path.join(kernel, "vmlinuz"), "-initrd", initramfs, "-append", append],
            stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, stderr=subprocess.STDOUT,
            start_new_session=True)
        test.addCleanup(self.end)
        started = time.monotonic()
        watchdog = threading.Timer(TIMEOUT, self.kill)
        watchdog.start()
        # Under KVM, only until the init says it started.
        boot_watchdog = threading.Timer(KVM_BOOT_TIMEOUT, self.kill) if "kvm" in accel else None
        if boot_watchdog:
            boot_watchdog.start()
        try:
            for raw in self.qemu.stdout:
                line = raw.decode(errors="replace").replace("\r", "").rstrip("\n")
                self.lines.append(line)
                if "FQ-BOOTED" in line and self.booted is None:
                    self.booted = time.monotonic() - started
                    if boot_watchdog:
                        boot_watchdog.cancel()
                found = RESULT.search(line)
                if found:
                    self.results[found.group(1)] = (int(found.group(2)),
                                                    base64.b64decode(found.group(3)).decode(errors="replace"))
                if line.endswith("FQ-DONE"):
                    self.done = True
            self.qemu.wait()
        finally:
            watchdog.cancel()
            if boot_watchdog:
                boot_watchdog.cancel()
        self.seconds = time.monotonic() - started

    def kill(self):
        if self.qemu.poll() is None:
            os.killpg(self.qemu.pid, signal.SIGKILL)

    def end(self):
        self.kill()
        self.qemu.wait()
        self.qemu.stdout.close()

    def console(self):
        return "\n".join(self.lines[-80:])


class StockKernelTest(unittest.TestCase):
    def boot(self, suite, forced):
        accels = [["-accel", "tcg,thread=single", "-cpu", "max"]]
        if kvm_boots_stock_kernels():
            accels.insert(0, ["-accel", "kvm", "-cpu", "host"])
        for accel in accels:
            boot = Boot(self, kernels[suite], accel, forced)
            if boot.booted is not None:
                break
            print(f"{suite}: no boot with {' '.join(accel)}", file=sys.stderr)
        self.assertTrue(boot.done, f"the {suite} guest did not finish:\n{boot.console()}")
        print(f"{suite} kernel ({os.path.basename(kernels[suite])}), FQ_BINFMT={forced or ''}, "
              f"{' '.join(accel[:2])}: init after {boot.booted:.1f} s, powered off after {boot.seconds:.1f} s",
              file=sys.stderr)
        return boot

    def result(self, boot, name):
        self.assertIn(name, boot.results, boot.console())
        return boot.results[name]

    def test_kernel_dependent_paths(self):
        for suite, forced, place, starts in ROWS:
            with self.subTest(kernel=suite, forced=forced):
                boot = self.boot(suite, forced)
                status, output = self.result(boot, "binfmt_misc")
                self.assertEqual((status, output.strip()), (0, "enabled"), output)
                self.assertEqual(self.result(boot, "place"), (0, place + "\n"))

                status, output = self.result(boot, "bwrap")
                self.assertEqual(status, 0, output)
                lines = output.splitlines()
                self.assertIn("the amd64 userland", lines)
                # A /dev of its own: the harmless nodes, not the machine's.
                self.assertIn("null", lines)
                self.assertNotIn("ttyS0", lines)

                # Outside a test run's namespaces, then in them.
                for name, first in (("arm64_direct", []), ("arm64", ["pid 1", f"root is {RUN_ROOT}"])):
                    status, output = self.result(boot, name)
                    if starts:
                        self.assertEqual(status, 0, output)
                        self.assertEqual(output.splitlines()[:len(first) + 1], [*first, "arm64 ran"], output)
                    else:
                        self.assertNotEqual(status, 0, output)
                        self.assertNotIn("arm64 ran", output)
                        # Said why: the kernel gives the user namespace no
                        # binfmt_misc of its own.
                        self.assertIn("userland: cannot mount a binfmt_misc of the user namespace's own", output)
                        self.assertIn("ermission denied", output)
                _, after = self.result(boot, "after_direct")
                self.assertEqual(set(after.split()), {"register", "status"}, after)
                _, during = self.result(boot, "during")
                entries = set(during.split()) - {"register", "status"}
                if place == "machine":
                    self.assertEqual(len(entries), 1, during)
                    self.assertRegex(entries.pop(), MACHINE_ENTRY)
                else:
                    self.assertEqual(entries, set(), "the machine's binfmt_misc was written to")

                # Afterwards: the machine's binfmt_misc as it was, no record
                # of a registration, no emulator running.
                _, after = self.result(boot, "after")
                lines = after.splitlines()
                self.assertEqual({line for line in lines if not line.startswith(("records:", "process:"))},
                                 {"register", "status"}, after)
                records = [line.split()[1:] for line in lines if line.startswith("records:")]
                self.assertEqual(len(records), 1, after)
                self.assertEqual([name for name in records[0] if name.startswith(("fq-", "fqrun-"))], [], after)
                self.assertEqual([line for line in lines if line.startswith("process:")], [], after)


if __name__ == "__main__":
    unittest.main()
