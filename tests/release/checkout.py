"""Copies of the checkout for scripts/release to run in, and the names of the
files that a release writes."""

import os
import re
import shutil
import subprocess

GIT = "/usr/bin/git"
SOURCE = os.environ.get("FQ_SOURCE_DIR", "")

PROGRAM = "FennelQuarryDsnSetup.exe"
SUMS = "SHA256SUMS"
PACKAGE_NAME = "fennelquarry-dsn-setup"


def copy_checkout(folder):
    """A clone of the checkout's commit, which dates the packages, with the
    tracked files as the working tree has them, so that changes not yet
    committed are released too."""
    subprocess.run([GIT, "clone", "--quiet", "--no-hardlinks", SOURCE, folder],
                   capture_output=True, check=True)
    listed = subprocess.run(
        [GIT, "-C", SOURCE, "ls-files", "-z"], capture_output=True, check=True
    ).stdout
    for name in filter(None, listed.split(b"\0")):
        source = os.path.join(SOURCE, os.fsdecode(name))
        target = os.path.join(folder, os.fsdecode(name))
        if not os.path.lexists(source):
            if os.path.lexists(target):
                os.remove(target)  # deleted in the working tree
            continue
        os.makedirs(os.path.dirname(target), exist_ok=True)
        shutil.copy2(source, target, follow_symlinks=False)
    # The release builds the files that git lists: those added but not yet
    # committed too.
    subprocess.run([GIT, "-C", folder, "add", "--all"], capture_output=True, check=True)
    return folder


def commit_time():
    return int(subprocess.run([GIT, "-C", SOURCE, "log", "-1", "--format=%ct"],
                              capture_output=True, text=True, check=True).stdout)


def project_version():
    """The version, set once, in the top CMakeLists.txt."""
    with open(os.path.join(SOURCE, "CMakeLists.txt")) as file:
        return re.search(r"^project\(\S+ VERSION (\S+)", file.read(), re.M).group(1)


def debian_package():
    return f"{PACKAGE_NAME}_{project_version()}_amd64.deb"


def rpm_package():
    return f"{PACKAGE_NAME}-{project_version()}-1.x86_64.rpm"
