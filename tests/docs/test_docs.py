"""The documents as a reader follows them: README.md, CONTRIBUTING.md and
docs/*.md. Every relative link leads to a file or folder of the checkout, and
a link to a heading (#...) of a Markdown file to a heading that it has; every
repository path that they name (scripts/..., packaging/..., tests/...,
src/..., cmake/...) exists; every test group that they name is a ctest label
of tests/; every list of the groups that read the shared release is theirs,
as ctest reports the fixture; every ctest -N command said to list a number
of tests lists them; every total is its parts' sum; and every text that the
program can show (in src/) is on the troubleshooting page. The checks are
also run on small planted texts and code, so that a dead link, a made-up
group, a wrong reader, a wrong count, a wrong total and an unlisted notice
are seen to fail them."""

import glob
import json
import os
import re
import shlex
import shutil
import subprocess
import tempfile
import unittest
import urllib.parse

DOCUMENTS = ("README.md", "CONTRIBUTING.md", "docs/*.md")

FENCE = re.compile(r"^ {0,3}(```|~~~).*?^ {0,3}\1[^\n]*$", re.M | re.S)
CODE_SPAN = re.compile(r"(`+).+?\1", re.S)
# [text](target "title") and [name]: target
INLINE_LINK = re.compile(r"\]\(\s*<?([^)\s>]+)>?(?:\s+\"[^\"]*\")?\s*\)")
REFERENCE_LINK = re.compile(r"^ {0,3}\[[^\]]+\]:\s*<?([^\s>]+)>?", re.M)
SCHEME = re.compile(r"^[A-Za-z][A-Za-z0-9+.-]*:")
# A repository path begins a word: build/native/tests/... and URLs are not
# the checkout's.
REPOSITORY_PATH = re.compile(r"(?<![\w./~-])((?:scripts|packaging|tests|src|cmake)/[\w.*+/-]*)")
HEADING = re.compile(r"^ {0,3}#{1,6}[ \t]+(.+?)[ \t#]*$", re.M)


def slug(heading):
    """The anchor that GitHub gives a heading: lower case, punctuation but
    hyphens and underscores left out, spaces as hyphens."""
    text = re.sub(r"[^\w\- ]", "", heading.lower())
    return text.replace(" ", "-")


def anchors(text):
    """Every heading's anchor, a repeated heading's with -1, -2... as GitHub
    numbers them."""
    found, seen = set(), {}
    for match in HEADING.finditer(FENCE.sub("", text)):
        name = slug(match.group(1))
        count = seen.get(name, 0)
        seen[name] = count + 1
        found.add(name if count == 0 else f"{name}-{count}")
    return found


def read(path):
    with open(path, encoding="utf-8") as file:
        return file.read()


def problems(root, document):
    """What in DOCUMENT (a path relative to ROOT) leads nowhere, one line each."""
    text = read(os.path.join(root, document))
    found = []
    prose = CODE_SPAN.sub("", FENCE.sub("", text))
    links = INLINE_LINK.findall(prose) + REFERENCE_LINK.findall(prose)
    for link in links:
        if SCHEME.match(link):
            continue
        target, _, anchor = urllib.parse.unquote(link).partition("#")
        if target:
            base = root if target.startswith("/") else os.path.join(root, os.path.dirname(document))
            path = os.path.normpath(os.path.join(base, target.lstrip("/")))
            if os.path.relpath(path, root).startswith(".."):
                found.append(f"link {link}: outside the checkout")
                continue
            if not os.path.exists(path):
                found.append(f"link {link}: no such file or folder")
                continue
        else:
            path = os.path.join(root, document)
        if anchor and path.endswith(".md") and anchor not in anchors(read(path)):
            found.append(f"link {link}: no heading #{anchor} in {os.path.relpath(path, root)}")
    for name in REPOSITORY_PATH.findall(text):
        name = name.rstrip(".")
        matches = glob.glob(os.path.join(root, name)) if "*" in name else \
            [name] if os.path.lexists(os.path.join(root, name)) else []
        if not matches:
            found.append(f"path {name}: no such file or folder")
    return found


# Every text that reaches a user is wide, TEXT("..."), and so is the driver's
# name that the notices are about; pieces side by side make one text.
WIDE_TEXT = re.compile(r'TEXT\("(?:[^"\\]|\\.)*"\)(?:\s*TEXT\("(?:[^"\\]|\\.)*"\))*')
WIDE_PIECE = re.compile(r'TEXT\("((?:[^"\\]|\\.)*)"\)')
C_ESCAPE = re.compile(r"\\(.)")
# What the program puts in a text's place: a path or an entry's name.
PLACEHOLDER = re.compile(r"(%[sS])")
TROUBLESHOOTING = "docs/troubleshooting.md"


def program_texts(root):
    """(file, text) for each wide text of src/, escapes undone."""
    found = []
    for path in sorted(glob.glob(os.path.join(root, "src", "**", "*.*"), recursive=True)):
        if not path.endswith((".cpp", ".h")):
            continue
        for run in WIDE_TEXT.finditer(read(path)):
            text = "".join(WIDE_PIECE.findall(run.group(0)))
            text = C_ESCAPE.sub(lambda m: {"n": "\n", "t": "\t"}.get(m.group(1), m.group(1)),
                                text)
            found.append((os.path.relpath(path, root), text))
    return found


def text_pattern(text):
    """Finds text on a page however it is wrapped: its words in order with any
    white space between them, and anything in place of a %s or %S."""
    words = []
    for word in text.split():
        words.append("".join("[\\s\\S]+?" if PLACEHOLDER.fullmatch(part) else re.escape(part)
                             for part in PLACEHOLDER.split(word) if part))
    return re.compile(r"\s+".join(words))


def unlisted_texts(root):
    """The texts of src/ that the troubleshooting page does not show, one line each."""
    page = read(os.path.join(root, TROUBLESHOOTING))
    return [f"text of {name} not in {TROUBLESHOOTING}: {text.strip()!r}"
            for name, text in program_texts(root) if not text_pattern(text).search(page)]


# A test group is a ctest label, given in tests/ as LABELS NAME.
LABEL = re.compile(r"\bLABELS\s+([\w-]+)")
# Where a document names groups: "the `a`, `b` and `c` groups", "the `d`
# test group"; ctest's -L selections ('^(a|b)$'); and the first column of a
# table headed "Label".
# Labels are lower case; an upper-case word (`NAME`, LABEL) stands for one.
GROUP = r"[a-z][a-z0-9_-]*"
NAMED_GROUPS = re.compile(
    rf"((?:`{GROUP}`(?:,\s*|\s+and\s+|\s+or\s+|,\s+and\s+))*`{GROUP}`)\s+(?:test\s+)?groups?\b")
BACKTICKED = re.compile(rf"`({GROUP})`")
SELECTION = re.compile(r"-L\s+(?:'([^']*)'|\"([^\"]*)\"|([^\s`]+))")
SELECTED_NAME = re.compile(GROUP)
TABLE_ROW = re.compile(rf"^\|\s*`({GROUP})`\s*\|", re.M)


def labels(root):
    found = set()
    for path in glob.glob(os.path.join(root, "tests", "**", "CMakeLists.txt"), recursive=True):
        found.update(LABEL.findall(read(path)))
    return found


def groups_named(text):
    """The test groups that a document names."""
    names = set()
    for match in NAMED_GROUPS.finditer(text):
        names.update(BACKTICKED.findall(match.group(1)))
    for match in SELECTION.finditer(text):
        names.update(SELECTED_NAME.findall("".join(part or "" for part in match.groups())))
    in_table = False
    for line in text.splitlines():
        if re.match(r"^\|\s*Label\s*\|", line):
            in_table = True
        elif not line.startswith("|"):
            in_table = False
        elif in_table:
            names.update(TABLE_ROW.findall(line))
    return names


def unknown_groups(root, document):
    """The groups that DOCUMENT names and tests/ has no label for, one line each."""
    known = labels(root)
    return [f"group {name}: no such ctest label in tests/"
            for name in sorted(groups_named(read(os.path.join(root, document))) - known)]


# The shared release: a ctest fixture that one group's test makes and the
# groups that read it require (FIXTURES_REQUIRED), as ctest reports them.
SHARED_RELEASE = "shared_release"
# Seconds: ctest reads its tests' files and runs none of them.
CTEST_TIMEOUT = 30


def ctest_copy(root, folder):
    """A copy in folder of what ctest reads of the native tree (the presets and
    each CTestTestfile.cmake, which name the tests by absolute paths), to run
    ctest in: even with -N it writes Testing/Temporary/LastTest.log, which
    would overwrite that of the run that this test is part of."""
    shutil.copy2(os.path.join(root, "CMakePresets.json"), folder)
    with open(os.path.join(root, "CMakePresets.json"), encoding="utf-8") as file:
        preset, = [entry for entry in json.load(file)["configurePresets"]
                   if entry["name"] == "native"]
    tree = preset["binaryDir"].replace("${sourceDir}", root)
    copy = preset["binaryDir"].replace("${sourceDir}", folder)
    for path in glob.glob(os.path.join(tree, "**", "CTestTestfile.cmake"), recursive=True):
        target = os.path.join(copy, os.path.relpath(path, tree))
        os.makedirs(os.path.dirname(target), exist_ok=True)
        shutil.copy2(path, target)
    if not os.path.exists(os.path.join(copy, "CTestTestfile.cmake")):
        raise AssertionError(f"no ctest tree in {tree}: configure the native preset")
    return folder


def ctest_tests(root):
    """Each test of the native tree, as ctest reports it in root (a copy,
    ctest_copy): {"name", "labels", "required", "setup"} (the last two its
    fixtures)."""
    result = subprocess.run(["ctest", "--preset", "native", "--show-only=json-v1"], cwd=root,
                            stdin=subprocess.DEVNULL, capture_output=True, text=True,
                            timeout=CTEST_TIMEOUT)
    if result.returncode != 0:
        raise AssertionError(f"ctest --show-only=json-v1 failed: {result.stderr}")
    tests = []
    for test in json.loads(result.stdout)["tests"]:
        properties = {entry["name"]: entry["value"] for entry in test.get("properties", [])}
        tests.append({"name": test["name"], "labels": set(properties.get("LABELS", [])),
                      "required": set(properties.get("FIXTURES_REQUIRED", [])),
                      "setup": set(properties.get("FIXTURES_SETUP", []))})
    return tests


def ctest_listing(root, command):
    """The names of the tests that a ctest -N command lists, run as written in
    root (a copy, ctest_copy)."""
    lexer = shlex.shlex(command, posix=True, punctuation_chars=True)
    lexer.whitespace_split = True
    words = list(lexer)
    # Run without a shell: a shell's operator would be an argument here.
    if any(word and all(character in "();<>|&" for character in word) for word in words):
        raise AssertionError(f"not one ctest command: {command}")
    result = subprocess.run(words, cwd=root, stdin=subprocess.DEVNULL,
                            capture_output=True, text=True, timeout=CTEST_TIMEOUT)
    if result.returncode != 0:
        raise AssertionError(f"{command} failed: {result.stderr}")
    return re.findall(r"^\s*Test\s+#\d+: (\S+)", result.stdout, re.M)


def shared_release_readers(tests):
    """{label: its tests that require the shared release}, for each group that
    reads it; the group that makes it is not among them."""
    makers = {label for test in tests if SHARED_RELEASE in test["setup"]
              for label in test["labels"]}
    readers = {}
    for test in tests:
        if SHARED_RELEASE in test["required"]:
            for label in test["labels"] - makers:
                readers.setdefault(label, set()).add(test["name"])
    return readers


# How the documents list the groups that read the shared release: "the groups
# that read the shared release (LIST)", "... read it (LIST)", and a LIST that
# ends "..., which only read it" or "... also need the shared release", back
# to the clause's start. A dot that ends no sentence (release.signed) is kept.
CLAUSE = r"((?:[^;().]|\.(?=\S))*?)"
READER_LIST = re.compile(
    r"groups\s+that\s+(?:only\s+)?read\s+(?:the\s+shared\s+release|it)\s+\(([^()]*)\)"
    rf"|{CLAUSE}(?:,?\s+which\s+only\s+read\s+it|\s+also\s+needs?\s+the\s+shared\s+release)")
TEST_OR_GROUP = re.compile(r"`([a-z][a-z0-9_.-]*)`")


def line_of(text, position):
    return text.count("\n", 0, position) + 1


def reader_list_problems(text, tests):
    """What the document's lists of the shared release's readers name that
    does not read it, or leave out, one line each; and how many lists it has."""
    readers = shared_release_readers(tests)
    reading_tests = set().union(*readers.values()) if readers else set()
    known = {test["name"] for test in tests} | {label for test in tests for label in test["labels"]}
    found, lists = [], 0
    text = FENCE.sub("", text)
    for match in READER_LIST.finditer(text):
        named = [name for name in TEST_OR_GROUP.findall(match.group(1) or match.group(2) or "")
                 if name in known]
        if not named:
            continue
        lists += 1
        line = line_of(text, match.start())
        for name in named:
            if name not in readers and name not in reading_tests:
                found.append(f"line {line}: `{name}` does not require the shared release")
        for label, names in sorted(readers.items()):
            if label not in named and not names & set(named):
                found.append(f"line {line}: leaves out `{label}`, which reads the shared release")
    return found, lists


# "`ctest ... -N ...` lists six: ..." and "five tests ... (`ctest ... -N ...`
# lists them)": the number, and the tests named after it, are what ctest lists.
NUMBERS = {"one": 1, "two": 2, "three": 3, "four": 4, "five": 5, "six": 6, "seven": 7,
           "eight": 8, "nine": 9, "ten": 10, "eleven": 11, "twelve": 12}
NUMBER = r"(\d+|" + "|".join(NUMBERS) + r")"
LISTING_COMMAND = r"`(ctest\b[^`]*\s-N\b[^`]*)`"
LISTING = re.compile(
    rf"{LISTING_COMMAND}\s+lists\s+{NUMBER}\b{CLAUSE}(?:\.(?!\S)|;|\)|$)"
    rf"|\b{NUMBER}\s+tests\b((?:[^.;`]|\.(?=\S))*){LISTING_COMMAND}\s+lists\s+them", re.M)


def listing_problems(text, tests, listing):
    """Where a ctest -N command that the document says lists a number of tests,
    or names tests, lists others, one line each (listing(command): the names it
    lists); and how many such commands it has."""
    found, claims = [], 0
    names = {test["name"] for test in tests}
    text = FENCE.sub("", text)
    for match in LISTING.finditer(text):
        command, number, clause, number_before, _, command_after = match.groups()
        command = command or command_after
        number = number or number_before
        count = NUMBERS.get(number) or int(number)
        listed = listing(command)
        claims += 1
        line = line_of(text, match.start())
        if len(listed) != count:
            found.append(f"line {line}: `{command}` lists {len(listed)} tests, not {count}: "
                         + ", ".join(listed))
        for name in TEST_OR_GROUP.findall(clause or ""):
            if name in names and name not in listed:
                found.append(f"line {line}: `{command}` does not list `{name}`")
    return found, claims


# Sizes and times that a total adds up: "about 11.65 GB after a first run:
# `a/` (about 11 GB, ...), `b/` (about 0.6 GB)" in one list item or
# paragraph, and a table with a row headed "Total".
UNITS = {"kB": 1e3, "MB": 1e6, "GB": 1e9, "KiB": 2 ** 10, "MiB": 2 ** 20, "GiB": 2 ** 30,
         "s": 1, "min": 60, "h": 3600}
AMOUNT = r"(\d+(?:\.\d+)?)\s?(" + "|".join(UNITS) + r")\b"
LISTED_TOTAL = re.compile(rf"\babout\s+{AMOUNT}[^(:]*:")
LISTED_PART = re.compile(rf"\(about\s+{AMOUNT}")
CELL_AMOUNT = re.compile(rf"^(?:about\s+)?{AMOUNT}")
TOTAL_ROW = re.compile(r"^\W*(?:total|in all)\W*$", re.I)


def adds_up(total, unit, parts):
    """Whether parts ([(number, unit)]) add up to total, to the total's last digit."""
    digits = len(total.partition(".")[2])
    summed = sum(float(number) * UNITS[part_unit] for number, part_unit in parts) / UNITS[unit]
    return abs(summed - float(total)) <= 0.5 * 10 ** -digits + 1e-9, round(summed, digits + 2)


def blocks(text):
    """(line, text) of each paragraph and list item."""
    found, start, lines = [], None, []
    for number, line in enumerate(text.split("\n") + [""], 1):
        if not line.strip() or re.match(r"^\s*(?:[-*] |\d+\. |\|)", line):
            if lines:
                found.append((start, "\n".join(lines)))
            lines, start = ([line], number) if line.strip() else ([], None)
        else:
            lines.append(line)
            start = start or number
    return found


def total_problems(text):
    """The totals of the document that their parts do not add up to, one line
    each; and how many totals it has."""
    found, totals = [], 0
    text = FENCE.sub("", text)
    for line, block in blocks(text):
        total = LISTED_TOTAL.search(block)
        parts = LISTED_PART.findall(block, total.end()) if total else []
        if len(parts) < 2:
            continue
        totals += 1
        right, summed = adds_up(*total.groups(), parts)
        if not right:
            found.append(f"line {line}: about {' '.join(total.groups())}, but its parts add up "
                         f"to {summed:g} {total.group(2)}")
    table = []
    for number, line in enumerate(text.split("\n") + [""], 1):
        if line.startswith("|"):
            cells = [cell.strip().strip("*`").strip() for cell in line.strip().strip("|").split("|")]
            table.append((number, cells))
            continue
        rows = [(n, cells) for n, cells in table[2:]]
        table = []
        total_rows = [(n, cells) for n, cells in rows if cells and TOTAL_ROW.match(cells[0])]
        if not total_rows:
            continue
        n, total_cells = total_rows[-1]
        parts = [cells for _, cells in rows if not TOTAL_ROW.match(cells[0])]
        for column in range(1, len(total_cells)):
            total = CELL_AMOUNT.match(total_cells[column])
            amounts = [CELL_AMOUNT.match(cells[column]) if column < len(cells) else None
                       for cells in parts]
            if not total or not amounts or not all(amounts):
                continue
            totals += 1
            right, summed = adds_up(*total.groups(), [amount.groups() for amount in amounts])
            if not right:
                found.append(f"line {n}: the total {total_cells[column]} of column {column + 1}, "
                             f"but its rows add up to {summed:g} {total.group(2)}")
    return found, totals


def documents(root):
    names = []
    for pattern in DOCUMENTS:
        names += sorted(os.path.relpath(path, root) for path in glob.glob(os.path.join(root, pattern)))
    return names


def source_root():
    root = os.environ.get("FQ_SOURCE_DIR")
    if not root:
        raise AssertionError("FQ_SOURCE_DIR is not set: run this through ctest")
    return root


class DocumentsTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.ctest_folder = tempfile.mkdtemp(prefix="fq-docs-ctest-")
        ctest_copy(source_root(), cls.ctest_folder)

    @classmethod
    def tearDownClass(cls):
        shutil.rmtree(cls.ctest_folder)

    def test_every_link_and_path_leads_somewhere(self):
        root = source_root()
        names = documents(root)
        for required in ("README.md", "CONTRIBUTING.md"):
            self.assertIn(required, names)
        self.assertTrue(any(name.startswith("docs/") for name in names), names)
        for name in names:
            with self.subTest(name):
                self.assertEqual(problems(root, name), [])

    def test_every_group_named_is_a_test_label(self):
        root = source_root()
        self.assertLessEqual({"unit", "unixodbc", "wine", "docs"}, labels(root))
        named = set()
        for name in documents(root):
            with self.subTest(name):
                self.assertEqual(unknown_groups(root, name), [])
                named |= groups_named(read(os.path.join(root, name)))
        # The groups table of the testing guide is read.
        self.assertIn("shared_release", named)

    def test_every_list_of_the_shared_releases_readers_is_whole(self):
        root = source_root()
        tests = ctest_tests(self.ctest_folder)
        self.assertLessEqual({"msi", "packages", "release"}, set(shared_release_readers(tests)))
        lists = 0
        for name in documents(root):
            with self.subTest(name):
                found, count = reader_list_problems(read(os.path.join(root, name)), tests)
                self.assertEqual(found, [])
                lists += count
        self.assertGreater(lists, 0, "no list of the shared release's readers found")

    def test_every_ctest_listing_lists_what_the_text_says(self):
        root = source_root()
        tests = ctest_tests(self.ctest_folder)
        claims = 0
        for name in documents(root):
            with self.subTest(name):
                found, count = listing_problems(read(os.path.join(root, name)), tests,
                                                lambda command: ctest_listing(self.ctest_folder,
                                                                              command))
                self.assertEqual(found, [])
                claims += count
        self.assertGreater(claims, 0, "no ctest -N command said to list a number of tests")

    def test_every_total_adds_up(self):
        root = source_root()
        totals = 0
        for name in documents(root):
            with self.subTest(name):
                found, count = total_problems(read(os.path.join(root, name)))
                self.assertEqual(found, [])
                totals += count
        self.assertGreater(totals, 0, "no total with its parts found")

    def test_every_text_of_the_program_is_on_the_troubleshooting_page(self):
        root = source_root()
        texts = [text for _, text in program_texts(root)]
        for shown in ("Could not open FennelQuarry DSN setup.\n\n", "ODBC Installer Error",
                      "The ODBC installer DLL (ODBCCP32.DLL) is not installed on this system.",
                      "The ODBC installer library (libodbcinst.so.2) is not installed on this "
                      "system."):
            self.assertIn(shown, texts)
        self.assertEqual(unlisted_texts(root), [])


# (what, document, its text, the problems expected), in a small tree that has
# scripts/run, scripts/lib/a.sh, docs/guide.md (headings "Set up a machine",
# "Tests" twice) and README.md.
PLANTED = [
    ("a link to a file that is there", "README.md", "See [the guide](docs/guide.md).", []),
    ("a dead link", "README.md", "See [the guide](docs/gide.md).",
     ["link docs/gide.md: no such file or folder"]),
    ("a link to a heading that is there", "README.md",
     "[set up](docs/guide.md#set-up-a-machine), [tests](docs/guide.md#tests-1)", []),
    ("a link to a heading that is not", "README.md", "[set up](docs/guide.md#set-up)",
     ["link docs/guide.md#set-up: no heading #set-up in docs/guide.md"]),
    ("a link to a heading of the same document", "README.md", "[below](#below)\n\n## Below\n", []),
    ("a link to a heading of the same document that is not", "README.md", "[below](#beneath)",
     ["link #beneath: no heading #beneath in README.md"]),
    ("a link from docs/ is read from docs/", "docs/other.md",
     "[readme](../README.md) [readme](README.md)", ["link README.md: no such file or folder"]),
    ("a link out of the checkout", "README.md", "[up](../elsewhere.md)",
     ["link ../elsewhere.md: outside the checkout"]),
    ("a reference link", "README.md", "[guide][g]\n\n[g]: docs/gone.md\n",
     ["link docs/gone.md: no such file or folder"]),
    ("links to other sites and links in code are not checked", "README.md",
     "[site](https://example.com/none.md) `[x](none.md)`\n\n```\n[x](none.md)\n```\n", []),
    ("a path that is there, in a sentence and in code", "README.md",
     "Run scripts/run. Then `scripts/lib/a.sh`.\n\n    scripts/run\n", []),
    ("a dead path", "README.md", "Run `scripts/runn` first.",
     ["path scripts/runn: no such file or folder"]),
    ("a dead path in a code block", "README.md", "```\nsudo scripts/tset\n```\n",
     ["path scripts/tset: no such file or folder"]),
    ("a pattern that matches a file, and one that matches none", "README.md",
     "`scripts/lib/*.sh` and `tests/*/fixtures/`",
     ["path tests/*/fixtures/: no such file or folder"]),
    ("paths of a build tree and of a site are not the repository's", "README.md",
     "`build/native/tests/wine/artifacts/`, https://example.com/src/none, ~/tests/none", []),
]


# (what, the text of README.md, the problems expected), in a small tree whose
# tests/ has the labels unit and wine-x86.
PLANTED_GROUPS = [
    ("groups that are there", "Run the `unit` group, then the `unit` and `wine-x86` test groups; "
     "`ctest -L '^(unit|wine-x86)$'`.", []),
    ("a made-up group in a list", "the `unit`, `smoke` and `wine-x86` groups",
     ["group smoke: no such ctest label in tests/"]),
    ("a made-up group in a selection", "    ctest --preset native -L '^(unit|gui)$'\n",
     ["group gui: no such ctest label in tests/"]),
    ("a made-up group in the table of groups", "| Label | What it runs |\n|---|---|\n"
     "| `unit` | the units |\n| `integration` | the rest |\n\nAfter it, `native`.\n",
     ["group integration: no such ctest label in tests/"]),
    ("words in backticks that name no group", "the `native` preset, `scripts/run` and a "
     "group of `packages` that apt installs; the `NAME` group; `-L LABEL`", []),
]

# (what, the code of src/a.cpp, the page, the problems expected).
PLANTED_NOTICES = [
    ("a text on the page, wrapped", 'constexpr WCHAR A[] = TEXT("Could not open it.\\n\\n");',
     "| Title | `Could not open\nit.` |", []),
    ("pieces of a text and its placeholders", 'TEXT("The program %s, in ") TEXT("(%s).")',
     "The program *PROGRAM*, in (C:\\Program Files\\x.exe).", []),
    ("a text that is not on the page", 'TEXT("A new notice.") TEXT("Could not open it.")',
     "Could not open it.",
     [f"text of src/a.cpp not in {TROUBLESHOOTING}: 'A new notice.Could not open it.'"]),
    ("narrow text is not shown to anyone", 'constexpr CHAR Name[] = "odbccp32.dll";', "", []),
]


# A stand-in for ctest's tests: the release made by one test of its own
# group, read by msi, by one test of release and one of packages.
PLANTED_TESTS = [
    {"name": name, "labels": {label}, "required": set(required.split()),
     "setup": set(setup.split())}
    for name, label, required, setup in [
        ("shared_release", "shared_release", "", "shared_release"),
        ("shared_release_checks", "shared_release", "shared_release", ""),
        ("msi", "msi", "shared_release", ""),
        ("release.signed", "release", "shared_release", ""),
        ("release.refusals", "release", "", ""),
        ("packages", "packages", "shared_release", ""),
        ("deb_filesystems", "packages", "", ""),
        ("unit", "unit", "", ""),
    ]]

# (what, the text, the problems expected).
PLANTED_READERS = [
    ("every reader, one through its test", "The groups that read the shared\nrelease (`msi`, "
     "`packages`, and `release` for its test `release.signed`) make it first.", []),
    ("a group that does not read it", "the groups that read the shared release (`msi`, "
     "`packages`, `unit` and `release`)",
     ["line 1: `unit` does not require the shared release"]),
    ("the group that makes it", "made before the groups that read it (`msi`, `packages`, "
     "`release`, `shared_release`)", ["line 1: `shared_release` does not require the shared "
                                       "release"]),
    ("a test of a reader that does not read it", "groups that read it (`msi`, `packages`, "
     "`release.refusals`)",
     ["line 1: `release.refusals` does not require the shared release",
      "line 1: leaves out `release`, which reads the shared release"]),
    ("a reader left out, in a list that ends its clause", "Tests; `msi` and\n`release.signed` "
     "of `release` also need the shared release, which ctest makes first",
     ["line 1: leaves out `packages`, which reads the shared release"]),
    ("groups before which it is made", "its key (`KEY` in `a.txt`), made before the `msi` and "
     "`packages` groups, which only read it",
     ["line 1: leaves out `release`, which reads the shared release"]),
    ("names of no group or test are not read", "groups that read it (`msi`, `packages`, "
     "`release`, `dist/`, `NAME`)", []),
]

LISTED = {"ctest --preset native -N -L '^release$'": ["release.signed", "release.refusals",
                                                      "shared_release"]}
PLANTED_LISTINGS = [
    ("the number and the tests listed", "two tests; `ctest --preset native -N -L '^release$'` "
     "lists three: them and `shared_release`, which `release.signed` requires.", []),
    ("a number of tests that leaves out a fixture", "| `release` | two tests that ctest runs "
     "(`ctest --preset native -N -L '^release$'` lists them). |",
     ["line 1: `ctest --preset native -N -L '^release$'` lists 3 tests, not 2: "
      "release.signed, release.refusals, shared_release"]),
    ("a test named that it does not list", "`ctest --preset native -N -L '^release$'` lists 3: "
     "`release.signed`, `shared_release` and `msi`; more",
     ["line 1: `ctest --preset native -N -L '^release$'` does not list `msi`"]),
    ("a listing of no number is not read", "tests by name (`ctest --preset native -N` lists "
     "them; each)", []),
]

PLANTED_TOTALS = [
    ("parts that add up", "- The caches, about 11.65 GB after a\n  first run: `a/` (about 11 GB, "
     "a tar 4.6 GB of it), `b/` (about 0.05 GB),\n  `c/` (about 0.6 GB).\n", []),
    ("parts that do not", "Before.\n\n- The caches, about 11.5 GB after a first run: `a/` "
     "(about 11 GB, a tar 4.6 GB of it), `b/` (about 0.05 GB),\n  `c/` (about 0.6 GB).\n",
     ["line 3: about 11.5 GB, but its parts add up to 11.65 GB"]),
    ("a table whose total adds up, in other units", "| Step | Time | Disk |\n|---|---|---|\n"
     "| build | 100 s | 0.5 GB |\n| tests | 2 min | 500 MB |\n| **Total** | 220 s | 1 GB |\n", []),
    ("a table whose total does not", "| Step | Time |\n|---|---|\n| build | 100 s |\n"
     "| tests | 2 min |\n| Total | 200 s |\n",
     ["line 5: the total 200 s of column 2, but its rows add up to 220 s"]),
    ("a table without a total, and a figure alone", "| | first run |\n|---|---|\n"
     "| builds | 845 s |\n| the whole run | 3524 s |\n\nabout 500 on a new machine: `a` "
     "(about 3 s)", []),
]


def write(root, name, text):
    os.makedirs(os.path.dirname(os.path.join(root, name)), exist_ok=True)
    with open(os.path.join(root, name), "w", encoding="utf-8") as file:
        file.write(text)


class PlantedTest(unittest.TestCase):
    def setUp(self):
        self.root = tempfile.mkdtemp()
        self.addCleanup(shutil.rmtree, self.root)
        for name, text in (("scripts/run", ""), ("scripts/lib/a.sh", ""), ("README.md", ""),
                           ("docs/guide.md", "# Guide\n\n## Set up a machine\n\n## Tests\n\n"
                                             "## Tests\n"),
                           ("tests/unit/CMakeLists.txt", "set_tests_properties(u PROPERTIES "
                                                         "LABELS unit)\n"),
                           ("tests/wine/CMakeLists.txt", "    LABELS wine-x86\n")):
            write(self.root, name, text)

    def test_planted_texts(self):
        for what, document, text, expected in PLANTED:
            with self.subTest(what):
                write(self.root, document, text)
                self.assertEqual(problems(self.root, document), expected)

    def test_planted_groups(self):
        for what, text, expected in PLANTED_GROUPS:
            with self.subTest(what):
                write(self.root, "README.md", text)
                self.assertEqual(unknown_groups(self.root, "README.md"), expected)

    def test_planted_reader_lists(self):
        for what, text, expected in PLANTED_READERS:
            with self.subTest(what):
                self.assertEqual(reader_list_problems(text, PLANTED_TESTS), (expected, 1))

    def test_planted_listings(self):
        for what, text, expected in PLANTED_LISTINGS:
            with self.subTest(what):
                found, _ = listing_problems(text, PLANTED_TESTS, LISTED.__getitem__)
                self.assertEqual(found, expected)

    def test_planted_totals(self):
        for what, text, expected in PLANTED_TOTALS:
            with self.subTest(what):
                self.assertEqual(total_problems(text)[0], expected)

    def test_planted_notices(self):
        for what, code, page, expected in PLANTED_NOTICES:
            with self.subTest(what):
                write(self.root, "src/a.cpp", code)
                write(self.root, TROUBLESHOOTING, page)
                self.assertEqual(unlisted_texts(self.root), expected)

    def test_a_notice_planted_in_a_copy_of_the_program(self):
        source = source_root()
        shutil.copytree(os.path.join(source, "src"), os.path.join(self.root, "src"))
        write(self.root, TROUBLESHOOTING, read(os.path.join(source, TROUBLESHOOTING)))
        self.assertEqual(unlisted_texts(self.root), [])
        binding = os.path.join(self.root, "src", "installer", "installer.cpp")
        code = read(binding)
        title = 'constexpr WCHAR InstallerNoticeTitle[] = TEXT("ODBC Installer Error");\n'
        self.assertIn(title, code)
        write(self.root, "src/installer/installer.cpp", code.replace(title, title + (
            'constexpr WCHAR BusyText[] =\n    TEXT("The ODBC installer is busy. ") '
            'TEXT("Try again.");\n')))
        self.assertEqual(unlisted_texts(self.root), [
            f"text of src/installer/installer.cpp not in {TROUBLESHOOTING}: "
            "'The ODBC installer is busy. Try again.'"])


if __name__ == "__main__":
    unittest.main()
