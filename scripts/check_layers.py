#!/usr/bin/env python3
"""Fails when a source of the runtime or the tools includes a file of a layer
it may not include (docs/architecture.md, "Layers").

  check_layers.py ROOT --shell FILE... --tables FILE...

The layers, from the top: the process shell (the --shell files), the system
calls (zelk/ST_ZELK/), the portable runtime (zelk/OS_API/src/, net/, vm/),
the host layer (the rest of src/) and the tables (the --tables files, which
the tools share with the runtime). A file may include files of its own layer
and of the layers below it; the tools (tools/) only their own and the
tables. Tests and benchmarks may include anything. CMake passes both lists,
so that they are the ones the libraries are built from.
"""

import argparse
import os
import re
import sys

ORDER = ["tables", "host", "portable", "syscalls", "shell"]
FOLDERS = [
    ("zelk/ST_ZELK/", "syscalls"),
    ("zelk/OS_API/src/", "portable"),
    ("net/", "portable"),
    ("vm/", "portable"),
    ("src/", "host"),
    ("tools/", "tools"),
]
# Includes against the layers that are still to be removed (none left): the
# host code that still calls up by name. An include not listed here fails the
# check, and so does an entry that no longer occurs (take it out).
KNOWN = {}
SOURCE = re.compile(r"\.(cpp|h|def)$")
INCLUDE = re.compile(r'^\s*#\s*include\s+"([^"]+)"')


def layer_of(path, shell, tables):
    if path in tables:
        return "tables"
    if path in shell:
        return "shell"
    for folder, layer in FOLDERS:
        if path.startswith(folder):
            return layer
    return None


def may_include(a, b):
    if a == "tools":
        return b in ("tools", "tables")
    if b == "tools":
        return False
    return ORDER.index(b) <= ORDER.index(a)


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("root")
    parser.add_argument("--shell", nargs="+", default=[])
    parser.add_argument("--tables", nargs="+", default=[])
    args = parser.parse_args()
    rel = lambda p: os.path.relpath(os.path.abspath(p), args.root) if os.path.isabs(p) else p
    shell = {rel(p) for p in args.shell}
    tables = {rel(p) for p in args.tables}
    wrong = []
    seen = set()
    checked = 0
    for folder, _ in FOLDERS:
        for dirpath, _, names in os.walk(os.path.join(args.root, folder)):
            for name in sorted(names):
                if not SOURCE.search(name):
                    continue
                path = os.path.relpath(os.path.join(dirpath, name), args.root)
                a = layer_of(path, shell, tables)
                checked += 1
                with open(os.path.join(args.root, path), encoding="utf-8", errors="replace") as f:
                    for number, line in enumerate(f, 1):
                        m = INCLUDE.match(line)
                        if not m:
                            continue
                        b = layer_of(m.group(1), shell, tables)
                        if b is None or may_include(a, b):
                            continue
                        if (path, m.group(1)) in KNOWN:
                            seen.add((path, m.group(1)))
                        else:
                            wrong.append(f"{path}:{number}: the {a} layer includes {m.group(1)} of the {b} layer")
    for path, header in sorted(set(KNOWN) - seen):
        wrong.append(f"{path}: no longer includes {header}: take the entry out of KNOWN")
    for w in wrong:
        print(w)
    print(f"{checked} files checked, {len(wrong)} includes against the layers, {len(seen)} known ones left")
    return 1 if wrong else 0


if __name__ == "__main__":
    sys.exit(main())
