"""The tree's code-health checks, each failing on any finding: shellcheck over
every shell file that git tracks, clang-tidy over src/ as the Linux build and
as the mingw build compile it, pyflakes over every Python file that git tracks.
PlantedFaultTest runs the same checks on a copy of the tree with a fault put
in, and sees each one fail on it.

Run through ctest: the source tree and the two build trees come in
environment variables.
"""

import json
import os
import re
import shlex
import shutil
import subprocess
import tempfile
import unittest

SOURCE_DIR = os.environ["FQ_SOURCE_DIR"]
NATIVE_BUILD_DIR = os.environ["FQ_NATIVE_BUILD_DIR"]
WINDOWS_BUILD_DIR = os.environ["FQ_WINDOWS_BUILD_DIR"]

# A shell file: its first line starts a shell, or it declares its shell to
# shellcheck before its first command, or its name says it is one (then
# shellcheck insists on a shebang or a declaration).
SHEBANG_SHELL = re.compile(rb"#!\s*/\S*/(env\s+)?(ba|da|k|z)?sh(\s|$)")
SHELL_DIRECTIVE = re.compile(rb"#\s*shellcheck\s+shell=")
SHEBANG_PYTHON = re.compile(rb"#!\s*/\S*/(env\s+)?python[0-9.]*(\s|$)")

# How clang-tidy reports a finding or a file it could not compile: where,
# and the check's name.
TIDY_FINDING = re.compile(r"^(\S+:\d+):\d+: (?:warning|error): .*\[([\w.-]+)[\w.,-]*\]$",
                          re.MULTILINE)


def tracked_files(root):
    listing = subprocess.run(["git", "-C", root, "ls-files", "-z"], check=True,
                             capture_output=True).stdout
    names = [name.decode() for name in listing.split(b"\0") if name]
    return [name for name in names if os.path.isfile(os.path.join(root, name))]


def leading_lines(path):
    """The first line and the comment lines right after it."""
    with open(path, "rb") as file:
        lines = file.read(4096).split(b"\n")
    head = lines[:1]
    for line in lines[1:]:
        if line.strip() and not line.lstrip().startswith(b"#"):
            break
        head.append(line)
    return head


def shell_files(root):
    found = []
    for name in tracked_files(root):
        head = leading_lines(os.path.join(root, name))
        if (name.endswith((".sh", ".bash")) or SHEBANG_SHELL.match(head[0])
                or any(SHELL_DIRECTIVE.match(line.lstrip()) for line in head)):
            found.append(name)
    return found


def python_files(root):
    return [name for name in tracked_files(root)
            if name.endswith(".py")
            or SHEBANG_PYTHON.match(leading_lines(os.path.join(root, name))[0])]


# A device node named in code, by its path or as Python's os.devnull.
DEVICE = re.compile(r"/dev/(?:null|zero|full|u?random|tty\w*|console|std(?:in|out|err))"
                    r"(?![\w/])|\bos\.devnull\b")
# What may stand before a device on its line: a shell redirection, which
# opens the device as it is; a bind mount's source; apt's lists of sources,
# which it only reads. Anything else hands the device to a tool as a path
# that the tool may replace or remove (gcovr unlinks each output path it
# checks): redirect instead.
DEVICE_USES = re.compile(r"(?:(?:[0-9&]?(?:>>?|<)\|?\s*)"
                         r"|(?:\bmount\s+--r?bind\s+)"
                         r"|(?:Dir::Etc::Source(?:List|Parts)=))$")
COMMENT = re.compile(r"\s*(?:#|//)")


def code_files(root):
    """The files that run or build something: shell, Python, CMake, C and C++."""
    names = set(shell_files(root)) | set(python_files(root))
    names.update(name for name in tracked_files(root)
                 if name.endswith(("CMakeLists.txt", ".cmake", ".c", ".cpp", ".h")))
    return sorted(names)


def device_arguments(root, files):
    """Each line of code that names a device other than as a redirection or
    another use that leaves the device alone: PATH:LINE: the line."""
    found = []
    for name in files:
        with open(os.path.join(root, name), encoding="utf-8", errors="replace") as file:
            for number, line in enumerate(file, 1):
                if COMMENT.match(line):
                    continue
                if any(not DEVICE_USES.search(line[:match.start()])
                       for match in DEVICE.finditer(line)):
                    found.append(f"{name}:{number}: {line.strip()}")
    return found


def shellcheck(root, files):
    """shellcheck's status and findings: warnings and errors, following the
    files that each one sources. Run from the top of the tree, where the
    source= directives' paths start and .shellcheckrc is."""
    done = subprocess.run(["shellcheck", "--external-sources", "--severity=warning",
                           "--format=gcc", *files], cwd=root, capture_output=True, text=True)
    return done.returncode, done.stdout + done.stderr


def pyflakes(root, files):
    done = subprocess.run(["/usr/bin/python3", "-m", "pyflakes", *files], cwd=root,
                          capture_output=True, text=True)
    return done.returncode, done.stdout + done.stderr


def as_arguments(entry, build_dir):
    """entry of build_dir's compile database with its command as a list of
    arguments, as the shell that the build runs it in splits it. CMake's
    Ninja generator writes the command with Ninja's own escape of a $ ($$)
    left in, which a checkout's path may hold: it is undone first."""
    if "command" not in entry:
        return entry
    with open(os.path.join(build_dir, "CMakeCache.txt"), encoding="utf-8") as file:
        ninja = "CMAKE_GENERATOR:INTERNAL=Ninja\n" in file.read()
    command = entry["command"].replace("$$", "$") if ninja else entry["command"]
    # The build's own command line, split by the shell that would run it.
    words = subprocess.run(["/bin/sh", "-c", 'eval "set -- $1" && printf "%s\\0" "$@"', "sh",
                            command], check=True, capture_output=True).stdout
    entry = {key: value for key, value in entry.items() if key != "command"}
    entry["arguments"] = [word.decode() for word in words.split(b"\0")[:-1]]
    return entry


def program_database(build_dir, work, source_root=SOURCE_DIR):
    """A compile database in work with one entry for each file of src/ that
    build_dir compiles, as it compiles it (a file that the tests compile
    too is read once). With source_root, those entries compile the files of
    source_root/src/ instead, with the same flags."""
    path = os.path.join(build_dir, "compile_commands.json")
    if not os.path.exists(path):
        raise AssertionError(f"no compile database at {path}: configure that preset "
                             "(CMAKE_EXPORT_COMPILE_COMMANDS is on in it)")
    with open(path, encoding="utf-8") as file:
        entries = [as_arguments(entry, build_dir) for entry in json.load(file)]
    ours = os.path.join(SOURCE_DIR, "src") + os.sep
    theirs = os.path.join(source_root, "src") + os.sep
    chosen = {}
    for entry in entries:
        if entry["file"].startswith(ours) and entry["file"] not in chosen:
            chosen[entry["file"]] = {key: value.replace(ours, theirs) if isinstance(value, str)
                                     else [word.replace(ours, theirs) for word in value]
                                     for key, value in entry.items()}
    os.makedirs(work, exist_ok=True)
    with open(os.path.join(work, "compile_commands.json"), "w", encoding="utf-8") as file:
        json.dump(list(chosen.values()), file, indent=1)
    return sorted(entry["file"] for entry in chosen.values())


def compiler_of(build_dir):
    with open(os.path.join(build_dir, "compile_commands.json"), encoding="utf-8") as file:
        entry = json.load(file)[0]
    return entry["arguments"][0] if "arguments" in entry else shlex.split(entry["command"])[0]


def cross_arguments(build_dir):
    """What clang needs to read sources as the mingw g++ of build_dir does:
    its target, the mingw headers as the system root, and g++'s own C++
    library headers, which clang does not find in Debian's layout."""
    compiler = compiler_of(build_dir)
    target = subprocess.run([compiler, "-dumpmachine"], check=True, capture_output=True,
                            text=True).stdout.strip()
    search = subprocess.run([compiler, "-std=c++17", "-E", "-v", "-x", "c++", "-"], input="",
                            check=True, capture_output=True, text=True).stderr
    listed = search.split("#include <...> search starts here:\n", 1)[1]
    listed = listed.split("End of search list.", 1)[0]
    arguments = [f"--target={target}"]
    for directory in (os.path.normpath(line.strip()) for line in listed.splitlines()):
        if "/c++" in directory:
            arguments.append(f"-isystem{directory}")
        elif directory.endswith(f"/{target}/include"):
            arguments.append(f"--sysroot={os.path.dirname(directory)}")
    return arguments


def clang_tidy(database_dir, files, extra_arguments=()):
    """clang-tidy's status and findings, with the tree's .clang-tidy wherever
    the files are."""
    command = ["clang-tidy", "--quiet", f"--config-file={SOURCE_DIR}/.clang-tidy",
               "-p", database_dir]
    command += [f"--extra-arg={argument}" for argument in extra_arguments]
    done = subprocess.run(command + list(files), capture_output=True, text=True)
    return done.returncode, done.stdout + done.stderr


def tidy_findings(output):
    return [match.group(1, 2) for match in TIDY_FINDING.finditer(output)]


class LintTest(unittest.TestCase):
    maxDiff = None

    def work_dir(self):
        work = tempfile.mkdtemp(prefix="lint-")
        self.addCleanup(shutil.rmtree, work)
        return work

    def test_shell(self):
        files = shell_files(SOURCE_DIR)
        self.assertIn("scripts/test", files)
        self.assertIn("scripts/lib/timing.sh", files)
        status, output = shellcheck(SOURCE_DIR, files)
        self.assertEqual((status, output), (0, ""), f"shellcheck over {len(files)} files")

    def test_python(self):
        files = python_files(SOURCE_DIR)
        self.assertIn("tests/lint/test_lint.py", files)
        status, output = pyflakes(SOURCE_DIR, files)
        self.assertEqual((status, output), (0, ""), f"pyflakes over {len(files)} files")

    def test_device_arguments(self):
        files = code_files(SOURCE_DIR)
        self.assertIn("scripts/coverage", files)
        self.assertIn("tests/lint/test_lint.py", files)
        self.assertEqual(device_arguments(SOURCE_DIR, files), [])

    def test_clang_tidy_native(self):
        work = self.work_dir()
        files = program_database(NATIVE_BUILD_DIR, work)
        self.assertIn(os.path.join(SOURCE_DIR, "src/platform/loader-posix.cpp"), files)
        status, output = clang_tidy(work, files)
        self.assertEqual((status, tidy_findings(output)), (0, []), output)

    def test_clang_tidy_windows(self):
        work = self.work_dir()
        files = program_database(WINDOWS_BUILD_DIR, work)
        self.assertIn(os.path.join(SOURCE_DIR, "src/platform/loader-win32.cpp"), files)
        status, output = clang_tidy(work, files, cross_arguments(WINDOWS_BUILD_DIR))
        self.assertEqual((status, tidy_findings(output)), (0, []), output)


# A function that reads through a pointer which is null on one of its paths.
NULL_DEREFERENCE = """
int PlantedLookUp(bool known) {
    const int* value = nullptr;
    if (known) {
        static const int one = 1;
        value = &one;
    }
    return *value;
}
"""


class PlantedFaultTest(unittest.TestCase):
    """Each check on a copy of the tree that git tracks, with one fault
    planted: the check fails, and on that fault alone."""

    def copy_tree(self):
        root = tempfile.mkdtemp(prefix="lint-planted-")
        self.addCleanup(shutil.rmtree, root)
        for name in tracked_files(SOURCE_DIR):
            os.makedirs(os.path.dirname(os.path.join(root, name)), exist_ok=True)
            shutil.copy2(os.path.join(SOURCE_DIR, name), os.path.join(root, name))
        subprocess.run(["git", "init", "-q", root], check=True)
        return root

    def plant(self, root, name, text, append=False):
        with open(os.path.join(root, name), "a" if append else "w", encoding="utf-8") as file:
            file.write(text)
        subprocess.run(["git", "-C", root, "add", "-A"], check=True)

    def test_shell(self):
        root = self.copy_tree()
        # (file, what is written into it, whether it goes at the file's end,
        # the finding expected): all in one copy, each fault found on its own.
        cases = [
            # A new script, found by its first line: no list names it.
            ("scripts/tidy-up", "#!/bin/sh\nrm -f build/*.log\ncd $1\nrm -rf cache\n", False,
             "scripts/tidy-up:3:1: warning: Use 'cd ... || exit' or 'cd ... || return'"
             " in case cd fails. [SC2164]"),
            # A library that the scripts source, where set -e is not in force.
            ("scripts/lib/timing.sh", "\nenter() {\n    cd $1\n    pwd\n}\n", True,
             "scripts/lib/timing.sh:{}:5: warning: Use 'cd ... || exit' or 'cd ... || return'"
             " in case cd fails. [SC2164]"),
            # A library that does not declare its shell would be skipped.
            ("scripts/lib/planted.sh", "# Sourced.\nenter() {\n    cd \"$1\" || return\n}\n",
             False, "scripts/lib/planted.sh:1:1: error: Tips depend on target shell and yours is"
             " unknown. Add a shebang or a 'shell' directive. [SC2148]"),
        ]
        expected = []
        for name, text, append, finding in cases:
            self.plant(root, name, text, append)
            with open(os.path.join(root, name), encoding="utf-8") as file:
                expected.append(finding.format(file.read().splitlines().index("    cd $1") + 1
                                               if append else None))
        files = shell_files(root)
        for name, *_ in cases:
            self.assertIn(name, files)
        status, output = shellcheck(root, files)
        self.assertNotEqual(status, 0, output)
        self.assertEqual(sorted(output.splitlines()), sorted(expected))

    def test_python(self):
        root = self.copy_tree()
        self.plant(root, "tests/unit/planted.py", "import os\n\n\ndef home():\n    return enviro\n")
        status, output = pyflakes(root, python_files(root))
        self.assertNotEqual(status, 0, output)
        self.assertEqual(output.splitlines(),
                         ["tests/unit/planted.py:1:1: 'os' imported but unused",
                          "tests/unit/planted.py:5:12: undefined name 'enviro'"])

    def test_device_arguments(self):
        root = self.copy_tree()
        # (file, line planted at its end, whether it hands a device to a tool);
        # {dev} and {os} stand for the paths, so that this file does not name them.
        cases = [
            ("scripts/coverage", 'gcovr --root "$root" --txt {dev}/null', True),
            ("scripts/coverage", "tool --output={dev}/stdout", True),
            ("scripts/lib/timing.sh", "exec 3>{dev}/null 2>&1 <{dev}/zero", False),
            ("scripts/lib/timing.sh", "tool --log {dev}/null >{dev}/null", True),
            ("tests/desktop/program.py", 'run(["cc", "-E", "-",\n    "-o", {os}.devnull])', True),
            ("tests/desktop/program.py", "run(command, stdout=subprocess.DEVNULL)", False),
            ("tests/desktop/program.py", "# a tool's --txt {dev}/null removes the device", False),
            ("tests/wine/CMakeLists.txt", "add_test(NAME t COMMAND tool -o {dev}/null)", True),
            ("src/platform/notice-posix.cpp", 'int out = open("{dev}/tty", O_WRONLY);', True),
        ]
        cases = [(name, text.format(dev="/dev", os="os"), flagged)
                 for name, text, flagged in cases]
        expected = []
        for name, text, flagged in cases:
            self.plant(root, name, "\n" + text + "\n", append=True)
            with open(os.path.join(root, name), encoding="utf-8") as file:
                number = len(file.read().splitlines())
            if flagged:
                expected.append(f"{name}:{number}: {text.splitlines()[-1].strip()}")
        found = device_arguments(root, code_files(root))
        self.assertEqual(sorted(found), sorted(expected))

    def test_clang_tidy(self):
        # The loaders of each platform: each is compiled by one build only.
        cases = [
            ("native", NATIVE_BUILD_DIR, "src/platform/loader-posix.cpp", ()),
            ("windows", WINDOWS_BUILD_DIR, "src/platform/loader-win32.cpp",
             cross_arguments(WINDOWS_BUILD_DIR)),
        ]
        for build, build_dir, name, extra_arguments in cases:
            with self.subTest(build):
                root = tempfile.mkdtemp(prefix="lint-planted-")
                self.addCleanup(shutil.rmtree, root)
                shutil.copytree(os.path.join(SOURCE_DIR, "src"), os.path.join(root, "src"))
                planted = os.path.join(root, name)
                with open(planted, "a", encoding="utf-8") as file:
                    file.write(NULL_DEREFERENCE)
                with open(planted, encoding="utf-8") as file:
                    line = file.read().splitlines().index("    return *value;") + 1
                database = os.path.join(root, "database")
                self.assertIn(planted, program_database(build_dir, database, source_root=root))
                status, output = clang_tidy(database, [planted], extra_arguments)
                self.assertNotEqual(status, 0, output)
                self.assertEqual(tidy_findings(output),
                                 [(f"{planted}:{line}", "clang-analyzer-core.NullDereference")],
                                 output)


if __name__ == "__main__":
    unittest.main()
