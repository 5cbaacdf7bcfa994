"""The repositories, winget manifests and bill of materials of the run's
shared release (signed with a throwaway OpenPGP key, made for
http://127.0.0.1:PORT/, where this group serves it): apt in new Debian 11,
12 and 13 userlands set up as the README says, installing the package and
upgrading it to a second release of a higher version served at the same
address; dnf and zypper, from Debian's archive, in install roots of their
own; each refusing an index changed by one byte or signed by another key.
The manifests and the bill of materials against their published schemas."""

import hashlib
import json
import os
import re
import shutil
import subprocess
import sys
import tempfile
import threading
import unittest

import jsonschema
import yaml

import shared_release
import userland
from checkout import PACKAGE_NAME, SOURCE, SUMS, copy_checkout, for_rpm, project_version
from repository_server import Server

TESTS = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..")
sys.path[:0] = [os.path.join(TESTS, "unixodbc")]
import odbc_config  # noqa: E402  (the unixODBC group's configuration writer)

SHARED_RELEASE = os.environ.get("FQ_SHARED_RELEASE", "")
PORT = int(os.environ.get("FQ_REPOSITORY_PORT", "0"))
SCHEMAS = os.environ.get("FQ_SCHEMAS", "")

GPG = "/usr/bin/gpg"
GPGCONF = "/usr/bin/gpgconf"
DNF = "/usr/bin/dnf"
ZYPPER = "/usr/bin/zypper"
RPM = "/usr/bin/rpm"
RPMBUILD = "/usr/bin/rpmbuild"
MSIINFO = "/usr/bin/msiinfo"
SYSTEM_PATH = "/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin"

# Debian's rpm keeps its database under $HOME (~/.rpmdb), in an install root
# too, and so does zypper's: the same HOME for every command in a root.
ROOT_ENV = {"PATH": SYSTEM_PATH, "LC_ALL": "C.UTF-8", "HOME": "/root"}

SUITES = ("bullseye", "bookworm", "trixie")
APT_TIMEOUT = 600
TOOL_TIMEOUT = 300

NOT_REGISTERED = ("FennelQuarry DSN Setup\nCould not open FennelQuarry DSN setup.\n\n"
                  "General installer error\n")
APT_RELEASE = "apt/dists/stable/Release"
APT_INRELEASE = "apt/dists/stable/InRelease"
APT_RELEASE_GPG = "apt/dists/stable/Release.gpg"
APT_KEYRING = f"apt/{PACKAGE_NAME}.gpg"
APT_SOURCES = f"apt/{PACKAGE_NAME}.sources"
REPOMD = "rpm/repodata/repomd.xml"
RPM_REPO_FILE = f"rpm/{PACKAGE_NAME}.repo"
RPM_PACKAGE = f"{PACKAGE_NAME}-{project_version()}-1.x86_64.rpm"
WINGET = f"winget/manifests/f/FennelQuarry/DsnSetup/{project_version()}"

temp = ""
dist = ""
server = None
served = {}
upgrade = {}


def tool(*command, check=True, cwd=None, env=None, timeout=TOOL_TIMEOUT):
    result = subprocess.run(command, cwd=cwd, env=env, stdin=subprocess.DEVNULL,
                            capture_output=True, text=True, timeout=timeout)
    if check and result.returncode != 0:
        raise AssertionError(f"{' '.join(command)} failed: {result.stdout}{result.stderr}")
    return result


def read(path):
    with open(path, "rb") as file:
        return file.read()


def write(path, content):
    with open(path, "wb") as file:
        file.write(content)


def change_one_byte(path, old, new):
    """path with the first old replaced by new, which differs in one byte."""
    content = read(path)
    if old not in content or len(old) != len(new):
        raise AssertionError(f"no {old!r} in {path}")
    write(path, content.replace(old, new, 1))


def next_version(version):
    parts = version.split(".")
    return ".".join(parts[:-1] + [str(int(parts[-1]) + 1)])


def foreign_signer(folder):
    """gpg in a home of its own with another key than the release's (the
    shared release's throwaway "unprotected" key, which signed nothing)."""
    home = os.path.join(folder, "gnupg")
    os.mkdir(home, 0o700)
    gpg = [GPG, "--homedir", home, "--batch", "--no-tty", "--quiet", "--yes",
           "--pinentry-mode", "loopback", "--passphrase", ""]
    tool(*gpg, "--import", os.path.join(shared_release.keys_of(SHARED_RELEASE), "unprotected.gpg"))
    unittest.addModuleCleanup(tool, GPGCONF, "--homedir", home, "--kill", "all", check=False)
    return gpg


def tampered_copies():
    """Copies of the release: "changed" with one byte of apt's Release (in
    InRelease too, which apt reads first) and of repomd.xml changed, and
    "foreign" with both signed by another key, the key files left as they
    are (the administrator has the release's key)."""
    changed = shutil.copytree(dist, os.path.join(temp, "served", "changed"))
    label, new_label = b"Label: FennelQuarry DSN Setup\n", b"Label: FennelQuarry DSN Setuq\n"
    change_one_byte(os.path.join(changed, APT_RELEASE), label, new_label)
    change_one_byte(os.path.join(changed, APT_INRELEASE), label, new_label)
    revision = re.search(rb"<revision>([0-9]+)</revision>", read(os.path.join(dist, REPOMD)))
    digits = revision.group(1)
    flipped = digits[:-1] + (b"1" if digits[-1:] != b"1" else b"2")
    change_one_byte(os.path.join(changed, REPOMD), b"<revision>" + digits, b"<revision>" + flipped)

    foreign = shutil.copytree(dist, os.path.join(temp, "served", "foreign"))
    gpg = foreign_signer(os.path.join(temp, "served"))
    release = os.path.join(foreign, APT_RELEASE)
    tool(*gpg, "--clearsign", "-o", os.path.join(foreign, APT_INRELEASE), release)
    tool(*gpg, "--detach-sign", "-o", os.path.join(foreign, APT_RELEASE_GPG), release)
    repomd = os.path.join(foreign, REPOMD)
    tool(*gpg, "--detach-sign", "--armor", "-o", repomd + ".asc", repomd)
    return {"a byte of the index changed": changed, "signed by another key": foreign}


def release_a_higher_version():
    """The same checkout with only the version raised, released as the shared
    release was (same keys, same address), in a thread: the apt tests wait for
    it, the others run meanwhile."""
    checkout = copy_checkout(os.path.join(temp, "upgrade", "checkout"))
    version = next_version(project_version())
    top = os.path.join(checkout, "CMakeLists.txt")
    change = re.sub(r"(?m)^(project\(\S+ VERSION )\S+", r"\g<1>" + version, read(top).decode())
    write(top, change.encode())

    def run():
        try:
            upgrade["result"] = shared_release.release(checkout, SHARED_RELEASE)
        except BaseException as error:  # reported by the test that needs it
            upgrade["error"] = error

    upgrade.update(version=version, dist=os.path.join(checkout, "dist"),
                   thread=threading.Thread(target=run, daemon=True))
    upgrade["thread"].start()


def upgraded_dist():
    upgrade["thread"].join(timeout=1200)
    if "error" in upgrade or "result" not in upgrade:
        raise AssertionError(f"the release of {upgrade['version']}: {upgrade.get('error')}")
    return upgrade["dist"]


def setUpModule():
    global temp, dist, server
    needed = [GPG, GPGCONF, DNF, ZYPPER, RPM, RPMBUILD, MSIINFO]
    missing = [path for path in needed if not os.path.isfile(path)]
    if missing or not SOURCE or not SHARED_RELEASE or not PORT or not SCHEMAS or os.geteuid():
        raise AssertionError("the repository tests need root, FQ_SOURCE_DIR, FQ_SHARED_RELEASE, "
                             f"FQ_REPOSITORY_PORT, FQ_SCHEMAS and {missing or 'their tools'}")
    temp = tempfile.mkdtemp(prefix="fq-repositories-")
    unittest.addModuleCleanup(shutil.rmtree, temp, ignore_errors=True)
    dist = shared_release.dist_of(SHARED_RELEASE)
    if not os.path.isfile(os.path.join(dist, APT_INRELEASE)):
        raise AssertionError(f"no signed release with repositories in {dist}")
    release_a_higher_version()
    served.update(tampered_copies())
    server = Server(PORT, dist)
    unittest.addModuleCleanup(server.stop)


def base_url():
    fields = dict(re.findall(r"(?m)^([A-Za-z-]+): (.+)$", read(os.path.join(dist, "BUILDINFO"))
                             .decode()))
    return fields["Release-Base-URL"]


class AddressTest(unittest.TestCase):
    def test_the_release_names_the_address_it_is_served_at(self):
        self.assertEqual(base_url(), server.url)
        self.assertIn(f"URIs: {server.url}apt/\n", read(os.path.join(dist, APT_SOURCES)).decode())
        self.assertIn(f"baseurl={server.url}rpm/\n", read(os.path.join(dist, RPM_REPO_FILE)).decode())


class AptTest(unittest.TestCase):
    def in_userland(self, root, *command):
        return userland.run(root, *command, env={"DEBIAN_FRONTEND": "noninteractive"},
                            timeout=APT_TIMEOUT)

    def installed_version(self, root):
        shown = self.in_userland(root, "dpkg-query", "--show", "--showformat=${Status} ${Version}",
                                 PACKAGE_NAME)
        return shown.stdout if shown.returncode == 0 else None

    def assert_refused(self, root, case):
        updated = self.in_userland(root, "apt-get", "update")
        self.assertNotEqual(updated.returncode, 0, updated.stdout + updated.stderr)
        self.assertRegex(updated.stderr, r"The repository 'http://127\.0\.0\.1:\d+/apt stable "
                         r"InRelease' is not signed")
        # gpgv's words up to Debian 12, sqv's in 13.
        self.assertRegex(updated.stdout + updated.stderr,
                         "BADSIG|Message has been manipulated" if "changed" in case
                         else "NO_PUBKEY|[Mm]issing key")
        install = self.in_userland(root, "apt-get", "install", "-y", "--no-install-recommends",
                                   PACKAGE_NAME)
        self.assertNotEqual(install.returncode, 0)
        self.assertIsNone(self.installed_version(root))
        return updated

    def assert_runs(self, root):
        work = tempfile.mkdtemp(dir=userland.outside(root, "/tmp"))
        inside = "/" + os.path.relpath(work, root)
        env = {name: value.replace(work, inside)
               for name, value in odbc_config.write_config(work).items()}
        run = userland.run(root, PACKAGE_NAME, env=env, timeout=TOOL_TIMEOUT)
        self.assertEqual((run.returncode, run.stdout, run.stderr), (1, "", NOT_REGISTERED))

    def test_apt_installs_and_upgrades_from_the_signed_repository_and_refuses_a_tampered_one(self):
        """As the README says: the keyring into /etc/apt/keyrings, the
        .sources file into /etc/apt/sources.list.d; no GTK, no recommends."""
        outputs = {}
        self.addCleanup(keep_outputs, "apt", outputs)
        for suite in SUITES:
            with self.subTest(suite):
                root = userland.create(suite, os.path.join(temp, "apt", suite), timeout=APT_TIMEOUT)
                os.makedirs(userland.outside(root, "/etc/apt/keyrings"), exist_ok=True)
                shutil.copy(os.path.join(dist, APT_KEYRING),
                            userland.outside(root, "/etc/apt/keyrings"))
                shutil.copy(os.path.join(dist, APT_SOURCES),
                            userland.outside(root, "/etc/apt/sources.list.d"))
                for case, folder in served.items():
                    server.serve(folder)
                    outputs[f"{suite}, {case}"] = self.assert_refused(root, case)

                server.serve(dist)
                asked = len(server.requests)
                updated = self.in_userland(root, "apt-get", "update")
                self.assertEqual(updated.returncode, 0, updated.stdout + updated.stderr)
                self.assertNotIn("W: ", updated.stderr)
                # By the sums that InRelease gives (Acquire-By-Hash).
                self.assertTrue(any("/by-hash/SHA256/" in request
                                    for request in server.requests[asked:]),
                                server.requests[asked:])
                outputs[f"{suite}, the release"] = updated
                installed = self.in_userland(root, "apt-get", "install", "-y",
                                             "--no-install-recommends", PACKAGE_NAME)
                outputs[f"{suite}, install"] = installed
                self.assertEqual(installed.returncode, 0, installed.stdout + installed.stderr)
                self.assertEqual(self.installed_version(root),
                                 f"install ok installed {project_version()}")
                self.assertFalse(os.path.lexists(userland.outside(
                    root, "/usr/lib/x86_64-linux-gnu/libgtk-3.so.0")), "GTK is installed")
                self.assert_runs(root)

                server.serve(upgraded_dist())
                updated = self.in_userland(root, "apt-get", "update")
                self.assertEqual(updated.returncode, 0, updated.stdout + updated.stderr)
                outputs[f"{suite}, the next release"] = updated
                upgraded = self.in_userland(root, "apt-get", "upgrade", "-y")
                outputs[f"{suite}, upgrade"] = upgraded
                self.assertEqual(upgraded.returncode, 0, upgraded.stdout + upgraded.stderr)
                self.assertRegex(upgraded.stdout, rf"(?m)^Inst {PACKAGE_NAME} \[{project_version()}\]"
                                 rf" \({upgrade['version']} |^1 upgraded")
                self.assertEqual(self.installed_version(root),
                                 f"install ok installed {upgrade['version']}")
                self.assert_runs(root)
                server.serve(dist)


class AptByHashTest(unittest.TestCase):
    def test_release_says_acquire_by_hash_and_each_index_is_there_by_its_sum(self):
        release = read(os.path.join(dist, APT_RELEASE)).decode()
        self.assertIn("\nAcquire-By-Hash: yes\n", "\n" + release)
        # SHA-256 alone: apt fetches by the strongest sum listed.
        self.assertEqual(re.findall(r"(?m)^(\S+):$", release), ["SHA256"])
        listed = re.findall(r"(?m)^ ([0-9a-f]{64}) +\d+ (\S+)$", release)
        self.assertGreater(len(listed), 2)
        for digest, name in listed:
            with self.subTest(name):
                index = os.path.join(dist, "apt", "dists", "stable", name)
                by_hash = os.path.join(os.path.dirname(index), "by-hash", "SHA256", digest)
                self.assertEqual(read(by_hash), read(index))
                self.assertEqual(hashlib.sha256(read(by_hash)).hexdigest(), digest)


def keep_outputs(name, outputs):
    """What the tools said, for the report: FQ_REPOSITORY_OUTPUTS names a folder."""
    folder = os.environ.get("FQ_REPOSITORY_OUTPUTS")
    if not folder:
        return
    os.makedirs(folder, exist_ok=True)
    with open(os.path.join(folder, name + ".txt"), "w") as file:
        for case, result in outputs.items():
            file.write(f"===== {case}: {' '.join(result.args)} (exit {result.returncode})\n"
                       f"{result.stdout}{result.stderr}\n")


class RpmRepositoryTest(unittest.TestCase):
    """dnf and zypper, in install roots of their own, with the .repo file as
    the README says. These systems have no RPM C library, so installing is
    not tried: the package is found with its version and requirements, and
    downloaded with its signature checked."""

    def root(self, name):
        root = tempfile.mkdtemp(dir=temp, prefix=name + "-")
        os.makedirs(os.path.join(root, "etc", "yum.repos.d"))
        os.makedirs(os.path.join(root, "etc", "zypp", "repos.d"))
        return root

    def dnf(self, root, *arguments):
        # The install root's own repositories; no release package there to
        # name the release version; none of the host's plugins.
        return tool(DNF, "--installroot", root, "--releasever", "1", "--assumeyes", "--noplugins",
                    "--setopt", f"reposdir={root}/etc/yum.repos.d", *arguments, check=False,
                    env=ROOT_ENV)

    def zypper(self, root, *arguments):
        return tool(ZYPPER, "--root", root, "--non-interactive", *arguments, check=False,
                    env=ROOT_ENV)

    def test_dnf_checks_the_metadata_and_package_signatures_and_refuses_a_tampered_repository(self):
        outputs = {}
        self.addCleanup(keep_outputs, "dnf", outputs)
        for case, folder in served.items():
            with self.subTest(case):
                root = self.root("dnf")
                shutil.copy(os.path.join(dist, RPM_REPO_FILE), os.path.join(root, "etc", "yum.repos.d"))
                server.serve(folder)
                made = self.dnf(root, "makecache")
                outputs[case] = made
                self.assertNotEqual(made.returncode, 0, made.stdout + made.stderr)
                self.assertRegex(made.stdout + made.stderr, "repomd.xml GPG signature verification"
                                 " error: Bad GPG signature")
        server.serve(dist)
        root = self.root("dnf")
        shutil.copy(os.path.join(dist, RPM_REPO_FILE), os.path.join(root, "etc", "yum.repos.d"))
        made = self.dnf(root, "makecache")
        outputs["the release"] = made
        self.assertEqual(made.returncode, 0, made.stdout + made.stderr)
        self.assertIn("Importing GPG key", made.stdout + made.stderr)
        found = self.dnf(root, "repoquery", "--queryformat", "%{name} %{evr} %{arch}",
                         PACKAGE_NAME)
        outputs["repoquery"] = found
        self.assertIn(f"{PACKAGE_NAME} {project_version()}-1 x86_64", found.stdout.splitlines(),
                      found.stderr)
        requires = self.dnf(root, "repoquery", "--arch", "x86_64", "--requires", PACKAGE_NAME)
        outputs["requires"] = requires
        needed = tool(RPM, "--query", "--package", "--requires",
                      for_rpm(os.path.join(dist, RPM_PACKAGE), temp)).stdout.splitlines()
        # What the package says (dnf leaves out what another entry implies).
        listed = [line for line in requires.stdout.splitlines() if "(" in line]
        self.assertIn("libodbcinst.so.2()(64bit)", listed)
        self.assertLessEqual(set(listed), set(needed))
        # A stand-in for the system in the root's database, providing what
        # the package needs: dnf then resolves the package, downloads it,
        # checks its signature with the key it imports, and tests the
        # transaction without installing anything.
        tool(RPM, "--root", root, "--install", "--justdb", "--nodeps", stand_in_system(needed),
             env=ROOT_ENV)
        tested = self.dnf(root, "install", "--setopt=tsflags=test", PACKAGE_NAME)
        outputs["install, test transaction"] = tested
        self.assertEqual(tested.returncode, 0, tested.stdout + tested.stderr)
        self.assertIn("Key imported successfully", tested.stdout + tested.stderr)
        self.assertIn("Transaction test succeeded.", tested.stdout)
        (package,) = [os.path.join(top, name) for top, _, names in os.walk(
            os.path.join(root, "var", "cache", "dnf")) for name in names if name.endswith(".rpm")]
        self.assertEqual(read(package), read(os.path.join(dist, RPM_PACKAGE)))
        self.assertFalse(os.path.lexists(os.path.join(root, "usr", "bin", PACKAGE_NAME)))

    def assert_signed(self, root, package):
        """The package as downloaded is signed by the key that the install
        root now trusts, and by no other."""
        checked = tool(RPM, "--root", root, "--checksig", package, check=False, env=ROOT_ENV)
        self.assertEqual(checked.returncode, 0, checked.stdout + checked.stderr)
        self.assertTrue(checked.stdout.endswith(": digests signatures OK\n"), checked.stdout)
        self.assertEqual(read(package), read(os.path.join(dist, os.path.basename(package))))

    def test_zypper_checks_the_metadata_signature_and_refuses_a_tampered_repository(self):
        outputs = {}
        self.addCleanup(keep_outputs, "zypper", outputs)
        for case, folder in [*served.items(), ("the release", dist)]:
            with self.subTest(case):
                root = self.root("zypper")
                server.serve(folder)
                # The administrator trusts the release's key, then adds the
                # repository from its .repo file.
                tool(RPM, "--root", root, "--import",
                     os.path.join(dist, "rpm", "repodata", "repomd.xml.key"), env=ROOT_ENV)
                added = self.zypper(root, "addrepo", server.url + RPM_REPO_FILE)
                self.assertEqual(added.returncode, 0, added.stdout + added.stderr)
                refreshed = self.zypper(root, "refresh")
                outputs[case] = refreshed
                if folder != dist:
                    self.assertNotEqual(refreshed.returncode, 0, refreshed.stdout)
                    self.assertRegex(refreshed.stdout + refreshed.stderr, "(?i)signature")
                    continue
                self.assertEqual(refreshed.returncode, 0, refreshed.stdout + refreshed.stderr)
                info = self.zypper(root, "info", "--requires", PACKAGE_NAME)
                outputs["info"] = info
                self.assertRegex(info.stdout, rf"(?m)^Version +: {project_version()}-1$")
                self.assertIn("libodbcinst.so.2()(64bit)", info.stdout)
                fetched = self.zypper(root, "download", PACKAGE_NAME)
                outputs["download"] = fetched
                self.assertEqual(fetched.returncode, 0, fetched.stdout + fetched.stderr)
                (package,) = [os.path.join(top, name) for top, _, names in os.walk(
                    os.path.join(root, "var", "cache", "zypp", "packages")) for name in names
                    if name.endswith(".rpm")]
                self.assert_signed(root, package)
        server.serve(dist)


STAND_IN = """\
Name: stand-in-system
Version: 1
Release: 1
Summary: Provides what the tested package needs
License: MIT
BuildArch: noarch
Provides: {provides}

%description
Provides what the tested package needs, in a root with no system.

%files
"""


def stand_in_system(needed):
    """An empty package that provides needed (but rpm's own features)."""
    folder = tempfile.mkdtemp(dir=temp, prefix="stand-in-")
    recipe = os.path.join(folder, "stand-in.rpmspec")
    with open(recipe, "w") as file:
        file.write(STAND_IN.format(provides=" ".join(
            entry for entry in needed if not entry.startswith("rpmlib("))))
    tool(RPMBUILD, "--define", f"_topdir {folder}", "-bb", recipe)
    (package,) = [os.path.join(top, name) for top, _, names in os.walk(folder)
                  for name in names if name.endswith(".rpm")]
    return package


def validate(document, schema_name):
    with open(os.path.join(SCHEMAS, schema_name)) as file:
        schema = json.load(file)
    validator = jsonschema.Draft7Validator(schema)
    return sorted(f"{'/'.join(map(str, error.absolute_path))}: {error.message}"
                  for error in validator.iter_errors(document))


def msi_property(package, name):
    table = tool(MSIINFO, "export", package, "Property").stdout
    (value,) = [line.split("\t")[1] for line in table.replace("\r", "").splitlines()
                if line.split("\t")[0] == name]
    return value


class WingetTest(unittest.TestCase):
    def manifest(self, kind):
        name = {"version": "FennelQuarry.DsnSetup.yaml",
                "installer": "FennelQuarry.DsnSetup.installer.yaml",
                "defaultLocale": "FennelQuarry.DsnSetup.locale.en-US.yaml"}[kind]
        with open(os.path.join(dist, WINGET, name)) as file:
            return yaml.safe_load(file)

    def test_the_manifests_validate_against_the_1_12_0_schemas(self):
        for kind in ("version", "installer", "defaultLocale"):
            with self.subTest(kind):
                manifest = self.manifest(kind)
                self.assertEqual(validate(manifest, f"manifest.{kind}.1.12.0.json"), [])
                self.assertEqual((manifest["ManifestType"], manifest["ManifestVersion"],
                                  manifest["PackageVersion"]),
                                 (kind, "1.12.0", project_version()))

    def test_each_installer_is_a_released_package_with_what_it_writes_to_apps_and_features(self):
        installer = self.manifest("installer")
        self.assertEqual((installer["InstallerType"], installer["Scope"],
                          installer["UpgradeBehavior"]), ("msi", "machine", "install"))
        self.assertEqual(installer["InstallerSwitches"]["Silent"], "/quiet /norestart")
        packages = sorted(name for name in os.listdir(dist) if name.endswith(".msi"))
        self.assertEqual([entry["InstallerUrl"] for entry in installer["Installers"]],
                         [server.url + name for name in packages])
        # Each architecture's package with the name it shows in Apps & features.
        names = {"x64": "FennelQuarry DSN Setup", "arm64": "FennelQuarry DSN Setup (ARM64)",
                 "x86": "FennelQuarry DSN Setup (x86)"}
        self.assertEqual(sorted(entry["Architecture"] for entry in installer["Installers"]),
                         sorted(names))
        for entry, name in zip(installer["Installers"], packages):
            with self.subTest(name):
                package = os.path.join(dist, name)
                architecture = name[:-len(".msi")].rsplit("-", 1)[1]
                self.assertEqual(entry["InstallerSha256"],
                                 hashlib.sha256(read(package)).hexdigest().upper())
                self.assertEqual(entry["Architecture"], architecture)
                product = msi_property(package, "ProductCode")
                self.assertEqual(entry["ProductCode"], product)
                (apps,) = entry["AppsAndFeaturesEntries"]
                self.assertEqual(
                    (apps["DisplayName"], apps["Publisher"], apps["DisplayVersion"],
                     apps["ProductCode"], apps["UpgradeCode"]),
                    (msi_property(package, "ProductName"), msi_property(package, "Manufacturer"),
                     msi_property(package, "ProductVersion"), product,
                     msi_property(package, "UpgradeCode")))
                self.assertEqual((apps["DisplayName"], apps["Publisher"]),
                                 (names[architecture], "FennelQuarry"))


class BillOfMaterialsTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.name = f"{PACKAGE_NAME}-{project_version()}.spdx.json"
        with open(os.path.join(dist, cls.name)) as file:
            cls.document = json.load(file)

    def test_it_validates_against_the_spdx_2_3_schema(self):
        self.assertEqual(validate(self.document, "spdx-2.3-schema.json"), [])
        self.assertEqual(self.document["spdxVersion"], "SPDX-2.3")

    def test_it_lists_every_file_of_the_release_with_its_sum_and_sha256sums_lists_it(self):
        listed = {entry["fileName"]: {c["algorithm"]: c["checksumValue"]
                                      for c in entry["checksums"]}["SHA256"]
                  for entry in self.document["files"]}
        # Every file but those that vouch for the rest or name the tools.
        files = {"./" + os.path.relpath(os.path.join(top, name), dist)
                 for top, _, names in os.walk(dist) for name in names}
        files -= {f"./{name}" for name in (SUMS, SUMS + ".asc", "RELEASE-KEY.asc", "BUILDINFO",
                                           self.name)}
        self.assertEqual(set(listed), files)
        for name, digest in listed.items():
            self.assertEqual(digest, hashlib.sha256(read(os.path.join(dist, name))).hexdigest(),
                             name)
        sums = read(os.path.join(dist, SUMS)).decode()
        self.assertRegex(sums, rf"(?m)^[0-9a-f]{{64}}  {re.escape(self.name)}$")

    def test_each_program_names_its_sources_compiler_runtimes_and_what_it_loads(self):
        packages = {entry["SPDXID"]: entry for entry in self.document["packages"]}
        related = {}
        for relation in self.document["relationships"]:
            related.setdefault(relation["spdxElementId"], []).append(
                (relation["relationshipType"], relation["relatedSpdxElement"]))
        text = read(os.path.join(dist, "BUILDINFO")).decode()
        buildinfo = dict(re.findall(r"(?m)^ (\S+) \(= ([^)]+)\)", text))
        sources = dict(re.findall(r"([^\s,(]+) \(= ([^)]+)\)", re.search(
            r"(?m)^Windows-ARM64-Toolchain-Sources: (.+)$", text).group(1)))
        (llvm,) = [name for name in sources if name.startswith("llvm-toolchain-")]
        source = packages["SPDXRef-Package-source"]
        self.assertIn(re.search(r"(?m)^Commit: (\w+)", read(os.path.join(dist, "BUILDINFO"))
                                .decode()).group(1), source["sourceInfo"])

        def of(program, kind):
            """The names and versions of what program has kind of relation with."""
            ids = [b for a, b in related.get(program, []) if a == kind]
            ids += [a for a, pairs in related.items() for k, b in pairs
                    if b == program and k == kind]
            return sorted((packages[i]["name"], packages[i].get("versionInfo")) for i in ids)

        programs = [entry for entry in packages.values()
                    if entry.get("primaryPackagePurpose") == "APPLICATION"]
        windows = [p for p in programs if p["packageFileName"].endswith(".exe")]
        linux = [p for p in programs if p["packageFileName"] == f"/usr/bin/{PACKAGE_NAME}"]
        self.assertEqual(sorted(p["packageFileName"] for p in windows),
                         sorted(n for n in os.listdir(dist) if n.endswith(".exe")))
        for program in windows:
            name = program["packageFileName"]
            with self.subTest(name):
                digest = hashlib.sha256(read(os.path.join(dist, name))).hexdigest()
                self.assertIn({"algorithm": "SHA256", "checksumValue": digest},
                              program["checksums"])
                if name.endswith("-arm64.exe"):
                    (clang,) = [p for p in buildinfo if re.fullmatch(r"clang-[0-9]+", p)]
                    self.assertEqual(of(program["SPDXID"], "BUILD_TOOL_OF"),
                                     [(clang, buildinfo[clang])])
                    self.assertEqual(of(program["SPDXID"], "STATIC_LINK"), [
                        ("LLVM runtimes for ARM64 (compiler-rt builtins, libunwind, libc++abi, "
                         "libc++)", sources[llvm]),
                        ("mingw-w64 C runtime for ARM64", sources["mingw-w64"])])
                else:
                    # The x86 program is built with Debian's i686 mingw-w64.
                    target, runtime = (("i686", " i686") if name.endswith("-x86.exe")
                                       else ("x86-64", ""))
                    compiler = buildinfo[f"g++-mingw-w64-{target}-win32"]
                    self.assertEqual(of(program["SPDXID"], "BUILD_TOOL_OF"),
                                     [(f"g++-mingw-w64-{target}-win32", compiler)])
                    self.assertEqual(of(program["SPDXID"], "STATIC_LINK"), [
                        ("GCC runtime (libgcc, libstdc++) for mingw-w64" + runtime, compiler),
                        (f"mingw-w64-{target}-dev", buildinfo[f"mingw-w64-{target}-dev"])])
                self.assertEqual(of(program["SPDXID"], "RUNTIME_DEPENDENCY_OF"),
                                 [("ODBC installer (odbccp32.dll)", None)])
        # One Linux program for each architecture of the Debian packages.
        architectures = sorted(name.rsplit("_", 1)[1][:-len(".deb")]
                               for name in os.listdir(dist) if name.endswith(".deb"))
        self.assertEqual(sorted(p["comment"] for p in linux), architectures)
        for program in linux:
            with self.subTest(program["comment"]):
                gcc = ("g++-10-aarch64-linux-gnu:bullseye" if program["comment"] == "arm64"
                       else "g++-10:bullseye")
                self.assertEqual(of(program["SPDXID"], "BUILD_TOOL_OF"), [(gcc, buildinfo[gcc])])
                self.assertEqual([version for _, version in of(program["SPDXID"], "STATIC_LINK")],
                                 [buildinfo[gcc]])
                libc = ("libc6-dev-arm64-cross:bullseye" if program["comment"] == "arm64"
                        else "libc6-dev:bullseye")
                self.assertEqual(of(program["SPDXID"], "DYNAMIC_LINK"), [(libc, buildinfo[libc])])
                self.assertEqual(of(program["SPDXID"], "RUNTIME_DEPENDENCY_OF"),
                                 [("unixODBC installer library", None)])
                self.assertEqual(of(program["SPDXID"], "OPTIONAL_DEPENDENCY_OF"),
                                 [("GTK 3", None)])
        for program in programs:
            self.assertIn(("GENERATED_FROM", "SPDXRef-Package-source"), related[program["SPDXID"]])
            self.assertEqual(program["licenseDeclared"], "LicenseRef-proprietary")
        # Every package that the toolchain gave has its version as BUILDINFO
        # records it.
        for entry in packages.values():
            if "BUILDINFO" in entry.get("comment", ""):
                self.assertIn(entry.get("versionInfo"), [*buildinfo.values(), *sources.values()],
                              entry["name"])


if __name__ == "__main__":
    unittest.main()
