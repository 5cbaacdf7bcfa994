"""The documents as a reader follows them: README.md, CONTRIBUTING.md and
docs/*.md. Every relative link leads to a file or folder of the checkout, and
a link to a heading (#...) of a Markdown file to a heading that it has; every
repository path that they name (scripts/..., packaging/..., tests/...,
src/..., cmake/...) exists; every test group that they name is a ctest label
of tests/; and every text that the program can show (in src/) is on the
troubleshooting page. The checks are also run on small planted texts and
code, so that a dead link, a made-up group and an unlisted notice are seen to
fail them."""

import glob
import os
import re
import shutil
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
