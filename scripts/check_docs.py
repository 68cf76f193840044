#!/usr/bin/env python3
"""Fails when README.md, examples/README.md or a note in docs/ names a file
of the project that does not exist, so that a moved or renamed file cannot
leave the notes pointing nowhere.

  check_docs.py ROOT

A name counts when it is written as code (`...`) and starts with one of the
project's folders (src/, zelk/, vm/, net/, tools/, tests/, bench/,
examples/, scripts/, docs/, dist/). `{a,b}` stands for each of a and b,
`*` for any part of a name, and a name without an extension for its module
(`vm/pcode`: vm/pcode.h and .cpp). A name with <...> or CAPITALS in place
of a part (`examples/<name>/`, `tests/fuzz/corpus/TARGET/`) is a pattern,
not a file; paths under build/ are outputs and not checked.
"""

import glob
import os
import re
import sys

FOLDERS = ("src/", "zelk/", "vm/", "net/", "tools/", "tests/", "bench/", "examples/", "scripts/", "docs/", "dist/")
CODE = re.compile(r"`([^`\n]+)`")
PATH = re.compile(r"(?<![\w./-])((?:" + "|".join(re.escape(f) for f in FOLDERS) + r")[\w./{},*-]*)")
PLACEHOLDER = re.compile(r"<[^>]*>|(?:^|/)[A-Z]+(?:/|\.|$)")


def expand(name):
    """The names a {a,b} alternative stands for."""
    m = re.search(r"\{([^{}]*)\}", name)
    if not m:
        return [name]
    return [n for alt in m.group(1).split(",") for n in expand(name[: m.start()] + alt + name[m.end():])]


def exists(root, name):
    """A file or folder, or a module named without its extension (vm/pcode)."""
    path = os.path.join(root, name.rstrip(".,;:)"))
    return bool(glob.glob(path) or glob.glob(path + ".*"))


def missing_names(root, note):
    with open(os.path.join(root, note), encoding="utf-8") as f:
        text = f.read()
    for code in CODE.finditer(text):
        for m in PATH.finditer(code.group(1)):
            name = m.group(1)
            if PLACEHOLDER.search(code.group(1)[m.start():].split()[0]):
                continue
            for one in expand(name):
                if not exists(root, one):
                    yield text.count("\n", 0, code.start()) + 1, one


def main():
    root = sys.argv[1]
    notes = ["README.md", "examples/README.md"] + sorted(
        os.path.relpath(p, root) for p in glob.glob(os.path.join(root, "docs", "*.md")))
    failed = False
    for note in notes:
        for line, name in missing_names(root, note):
            print(f"{note}:{line}: names {name}, which does not exist")
            failed = True
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main())
