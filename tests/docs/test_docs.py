"""The documents as a reader follows them: README.md, CONTRIBUTING.md and
docs/*.md. Every relative link leads to a file or folder of the checkout, and
a link to a heading (#...) of a Markdown file to a heading that it has; every
repository path that they name (scripts/..., packaging/..., tests/...,
src/..., cmake/...) exists. The checks are also run on small planted texts,
so that a dead link is seen to fail them."""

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


def documents(root):
    names = []
    for pattern in DOCUMENTS:
        names += sorted(os.path.relpath(path, root) for path in glob.glob(os.path.join(root, pattern)))
    return names


class DocumentsTest(unittest.TestCase):
    def test_every_link_and_path_leads_somewhere(self):
        root = os.environ.get("FQ_SOURCE_DIR")
        if not root:
            raise AssertionError("FQ_SOURCE_DIR is not set: run this through ctest")
        names = documents(root)
        for required in ("README.md", "CONTRIBUTING.md"):
            self.assertIn(required, names)
        self.assertTrue(any(name.startswith("docs/") for name in names), names)
        for name in names:
            with self.subTest(name):
                self.assertEqual(problems(root, name), [])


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


class PlantedTest(unittest.TestCase):
    def setUp(self):
        self.root = tempfile.mkdtemp()
        self.addCleanup(shutil.rmtree, self.root)
        for name, text in (("scripts/run", ""), ("scripts/lib/a.sh", ""), ("README.md", ""),
                           ("docs/guide.md", "# Guide\n\n## Set up a machine\n\n## Tests\n\n"
                                             "## Tests\n")):
            os.makedirs(os.path.dirname(os.path.join(self.root, name)), exist_ok=True)
            with open(os.path.join(self.root, name), "w", encoding="utf-8") as file:
                file.write(text)

    def test_planted_texts(self):
        for what, document, text, expected in PLANTED:
            with self.subTest(what):
                with open(os.path.join(self.root, document), "w", encoding="utf-8") as file:
                    file.write(text)
                self.assertEqual(problems(self.root, document), expected)


if __name__ == "__main__":
    unittest.main()
