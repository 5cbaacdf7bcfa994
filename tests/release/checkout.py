"""Copies of the checkout for scripts/release to run in, and the names of the
files that a release writes."""

import hashlib
import os
import re
import shutil
import subprocess

GIT = "/usr/bin/git"
SOURCE = os.environ.get("FQ_SOURCE_DIR", "")

PROGRAM = "FennelQuarryDsnSetup.exe"
SUMS = "SHA256SUMS"
PACKAGE_NAME = "fennelquarry-dsn-setup"


def copy_checkout(folder, source=SOURCE):
    """A clone of source's commit, which dates the packages, with the tracked
    files as the working tree has them, so that changes not yet committed are
    released too."""
    subprocess.run([GIT, "clone", "--quiet", "--no-hardlinks", source, folder],
                   capture_output=True, check=True)
    listed = subprocess.run(
        [GIT, "-C", source, "ls-files", "-z"], capture_output=True, check=True
    ).stdout
    for name in filter(None, listed.split(b"\0")):
        original = os.path.join(source, os.fsdecode(name))
        target = os.path.join(folder, os.fsdecode(name))
        if not os.path.lexists(original):
            if os.path.lexists(target):
                os.remove(target)  # deleted in the working tree
            continue
        os.makedirs(os.path.dirname(target), exist_ok=True)
        shutil.copy2(original, target, follow_symlinks=False)
    # The release builds the files that git lists: those added but not yet
    # committed too.
    subprocess.run([GIT, "-C", folder, "add", "--all"], capture_output=True, check=True)
    return folder


def commit_time(source=SOURCE):
    """The time of source's commit, which a release dates its packages by."""
    return int(subprocess.run([GIT, "-C", source, "log", "-1", "--format=%ct"],
                              capture_output=True, text=True, check=True).stdout)


def project_version(source=SOURCE):
    """The version, set once, in the top CMakeLists.txt."""
    with open(os.path.join(source, "CMakeLists.txt")) as file:
        return re.search(r"^project\(\S+ VERSION (\S+)", file.read(), re.M).group(1)


def debian_package(architecture="amd64"):
    return f"{PACKAGE_NAME}_{project_version()}_{architecture}.deb"


def rpm_package(architecture="x86_64"):
    return f"{PACKAGE_NAME}-{project_version()}-1.{architecture}.rpm"


def build_windows_installer(clone, program, version, output, epoch, architecture="x64"):
    """The Windows Installer package of program as version, for architecture
    (x64, arm64 or x86), made in clone by the release's own code, dated
    epoch; the file output."""
    script = '. scripts/lib/windows-installer.sh && build_windows_installer "$@"'
    made = subprocess.run(
        ["bash", "-c", script, "bash", program, version, output, output + ".scratch",
         architecture],
        cwd=clone, env={"PATH": "/usr/bin:/bin", "LC_ALL": "C.UTF-8",
                        "SOURCE_DATE_EPOCH": str(epoch)},
        stdin=subprocess.DEVNULL, capture_output=True, text=True, timeout=120)
    if made.returncode != 0:
        raise AssertionError(f"the package of version {version} failed: {made.stderr}")
    return output


def earlier_release(files):
    """The files of an earlier release ({name: bytes}) with their SHA256SUMS
    and a BUILDINFO, as a release leaves them."""
    sums = "".join(f"{hashlib.sha256(content).hexdigest()}  {name}\n"
                   for name, content in sorted(files.items()))
    buildinfo = b"Format: 1.0\nSource: FennelQuarryDsnSetup\nVersion: 0.9.0\n"
    return {**files, SUMS: sums.encode(), "BUILDINFO": buildinfo}


def lay_dist(dist, files):
    """dist as a release finds it: none when files is None, or holding files
    ({path: bytes}, a path in a subfolder of dist too)."""
    shutil.rmtree(dist, ignore_errors=True)
    if files is not None:
        os.mkdir(dist)
        for name, content in files.items():
            os.makedirs(os.path.dirname(os.path.join(dist, name)), exist_ok=True)
            with open(os.path.join(dist, name), "wb") as file:
                file.write(content)


def linux_packages():
    """The Debian and RPM packages of each architecture that a release makes."""
    return [debian_package("amd64"), debian_package("arm64"),
            rpm_package("x86_64"), rpm_package("aarch64")]


def for_rpm(path, folder):
    """path as rpm may be given it: rpm expands each file name that it is
    given as a glob, quotes and backslashes included, so a package in a
    checkout whose path holds an apostrophe is not found. A link of a plain
    name in folder (made there once) stands for it."""
    name = hashlib.sha256(os.fsencode(path)).hexdigest()[:16]
    link = os.path.join(folder, f"rpm-{name}.rpm")
    if not os.path.lexists(link):
        os.symlink(path, link)
    return link
