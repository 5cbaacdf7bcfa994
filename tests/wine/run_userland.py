"""The Windows programs of other architectures, and their packages, under
the Wine of a Debian userland made for them:

    run_userland.py arm64   the ARM64 program and package under Debian 12's
                            arm64 Wine 8, emulated
    run_userland.py x86     the x86 program and package under Debian 13's
                            32-bit Wine 10 (wine32:i386 beside wine64), in a
                            64-bit prefix; on a kernel that runs no 32-bit
                            programs, emulated

One userland (scripts/userland: a cached tar; a foreign architecture's
programs run under qemu-user-static through binfmt_misc) serves every case of
an architecture: its program, fixtures and package are copied into it, and
the cases below run there, with WINE_USERLAND naming it (see
wine_prefix.py). Only the cases that tell whether the program works on that
architecture run here; the x64 group covers the rest of the behaviour, which
comes from the same sources.

Environment: WINDOWS_<ARCH>_PROGRAM and WINE_<ARCH>_FIXTURES (the preset's
build), WINE_ARTIFACTS, FQ_SHARED_RELEASE, FQ_SOURCE_DIR; for x86 also
WINDOWS_X64_PROGRAM and WINE_X64_FIXTURES, for the registry views side by side.
"""

import os
import shutil
import sys
import tempfile
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "release"))
import userland  # noqa: E402

CREATE_TIMEOUT = 900

# The fixtures that the cases use, built by each architecture's preset.
FIXTURE_FILES = [
    "boxreader.exe",
    "desktop_keeper.exe",
    "FennelQuarrySetup.dll",
    "odbccp32-no-config.dll",
    "odbccp32-no-error.dll",
    "odbccp32-standin.dll",
]

# The program's own cases, the same on every architecture.
PROGRAM_CASES = [
    "test_wine.WineTest.test_1_wine_installer_without_the_driver_shows_its_error_and_exits_1",
    "test_wine.WineTest.test_2_wine_installer_with_the_driver_runs_its_setup_silently",
    "test_wine.WineTest.test_3_without_an_installer_two_notices_then_the_fallback",
    "test_wine.WineTest.test_4_an_installer_without_one_entry_names_it_and_the_other_still_works",
    "test_wine.WineTest.test_6_an_installer_beside_the_program_or_in_the_current_folder_is_never_loaded",
]

# Each architecture: the Debian release and architectures of its userland,
# the packages of its Wine, and the cases beyond the program's own.
ARCHITECTURES = {
    "arm64": ("bookworm", "arm64", ["wine64", "wine", "libwine"], ["test_msi_arm64"]),
    # qemu-user: where the kernel runs no 32-bit programs, scripts/userland
    # has them run by Debian 13's qemu, which 32-bit Wine needs (see there).
    "x86": ("trixie", "amd64,i386",
            ["wine", "wine32:i386", "wine64", "xvfb", "xauth", "x11-utils", "qemu-user"],
            ["test_wine.RegistryViewsTest", "test_msi_x86"]),
}


def main(architecture):
    suite, architectures, packages, more_cases = ARCHITECTURES[architecture]
    program = os.environ.get(f"WINDOWS_{architecture.upper()}_PROGRAM", "")
    fixtures = os.environ.get(f"WINE_{architecture.upper()}_FIXTURES", "")
    missing = [path for path in [program] + [os.path.join(fixtures, f) for f in FIXTURE_FILES]
               if not os.path.isfile(path)]
    if missing:
        sys.exit(f"missing for the {architecture} Wine tests: {missing}")
    temp = tempfile.mkdtemp(prefix=f"fq-{architecture}-")
    try:
        root = userland.create(suite, os.path.join(temp, architecture), *packages,
                               timeout=CREATE_TIMEOUT, architecture=architectures)
        ours = userland.outside(root, "/opt/fq")
        os.makedirs(os.path.join(ours, "fixtures"))
        shutil.copy(program, os.path.join(ours, "FennelQuarryDsnSetup.exe"))
        for name in FIXTURE_FILES:
            shutil.copy(os.path.join(fixtures, name), os.path.join(ours, "fixtures", name))
        os.environ.update(WINE_USERLAND=root,
                          WINDOWS_PROGRAM=os.path.join(ours, "FennelQuarryDsnSetup.exe"),
                          WINDOWS_PROGRAM_ARCHITECTURE=architecture,
                          WINE_FIXTURES=os.path.join(ours, "fixtures"))
        cases = unittest.defaultTestLoader.loadTestsFromNames(PROGRAM_CASES + more_cases)
        result = unittest.TextTestRunner(verbosity=2).run(cases)
        return 0 if result.wasSuccessful() else 1
    finally:
        shutil.rmtree(temp, ignore_errors=True)


if __name__ == "__main__":
    if len(sys.argv) != 2 or sys.argv[1] not in ARCHITECTURES:
        sys.exit(f"usage: run_userland.py {'|'.join(ARCHITECTURES)}")
    sys.exit(main(sys.argv[1]))
