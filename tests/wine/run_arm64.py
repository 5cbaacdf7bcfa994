"""The ARM64 program and its package under Debian 12's arm64 Wine.

One arm64 userland with Wine (scripts/userland: a cached tar, run under
qemu-user-static through binfmt_misc) serves every case: the ARM64 program,
the ARM64 fixtures and the release's ARM64 package are copied into it, and the
main cases of test_wine and the cases of test_msi_arm64 run there, with
WINE_USERLAND naming it (see wine_prefix.py). Emulation is slow, so only the
cases that tell whether the program works on ARM64 run here; the x64 group
covers the rest of the behaviour, which comes from the same sources.

    run_arm64.py   (environment: WINDOWS_ARM64_PROGRAM, WINE_ARM64_FIXTURES,
                    WINE_ARTIFACTS, FQ_SHARED_RELEASE, FQ_SOURCE_DIR)
"""

import os
import shutil
import sys
import tempfile
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "release"))
import userland  # noqa: E402

WINE_PACKAGES = ["wine64", "wine", "libwine"]
CREATE_TIMEOUT = 900

# The fixtures that the cases below use, built by the windows-arm64 preset.
FIXTURE_FILES = [
    "boxreader.exe",
    "desktop_keeper.exe",
    "FennelQuarrySetup.dll",
    "odbccp32-no-config.dll",
    "odbccp32-no-error.dll",
    "odbccp32-standin.dll",
]

CASES = [
    "test_wine.WineTest.test_1_wine_installer_without_the_driver_shows_its_error_and_exits_1",
    "test_wine.WineTest.test_2_wine_installer_with_the_driver_runs_its_setup_silently",
    "test_wine.WineTest.test_3_without_an_installer_two_notices_then_the_fallback",
    "test_wine.WineTest.test_4_an_installer_without_one_entry_names_it_and_the_other_still_works",
    "test_wine.WineTest.test_6_an_installer_beside_the_program_or_in_the_current_folder_is_never_loaded",
    "test_msi_arm64",
]


def main():
    program = os.environ.get("WINDOWS_ARM64_PROGRAM", "")
    fixtures = os.environ.get("WINE_ARM64_FIXTURES", "")
    missing = [path for path in [program] + [os.path.join(fixtures, f) for f in FIXTURE_FILES]
               if not os.path.isfile(path)]
    if missing:
        sys.exit(f"missing for the arm64 Wine tests: {missing}")
    temp = tempfile.mkdtemp(prefix="fq-arm64-")
    try:
        root = userland.create("bookworm", os.path.join(temp, "arm64"), *WINE_PACKAGES,
                               timeout=CREATE_TIMEOUT, architecture="arm64")
        ours = userland.outside(root, "/opt/fq")
        os.makedirs(os.path.join(ours, "fixtures"))
        shutil.copy(program, os.path.join(ours, "FennelQuarryDsnSetup.exe"))
        for name in FIXTURE_FILES:
            shutil.copy(os.path.join(fixtures, name), os.path.join(ours, "fixtures", name))
        os.environ.update(WINE_USERLAND=root,
                          WINDOWS_PROGRAM=os.path.join(ours, "FennelQuarryDsnSetup.exe"),
                          WINE_FIXTURES=os.path.join(ours, "fixtures"))
        suite = unittest.defaultTestLoader.loadTestsFromNames(CASES)
        result = unittest.TextTestRunner(verbosity=2).run(suite)
        return 0 if result.wasSuccessful() else 1
    finally:
        shutil.rmtree(temp, ignore_errors=True)


if __name__ == "__main__":
    sys.exit(main())
