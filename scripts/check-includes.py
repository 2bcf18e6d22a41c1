#!/usr/bin/env python3
"""Holds the folders under src/ to ARCHITECTURE.md's "may use" column.

The table's rows `| `src/<folder>/` | ... | may use |` are read in order; the
last cell names the folders that one may use: a comma-separated list of
folders ("core, `src/cloud/`"; "libraries" in it is allowed and means
nothing more), or "libraries only" (no other folder), or "all of the above"
(every folder of the rows above it). A new row needs no change here.

Refused:
  an #include in src/<folder>/ of a header in another folder it may not use
    ("x/y.h" or <x/y.h> naming a folder of src/, or a relative path into one);
  a CMakeLists.txt in src/<folder>/ that links ostrel_<other> it may not use;
  a folder under src/ without a row, and a row naming an unknown folder.
src/main.cpp, tests/ and bench/ are outside the check.

Usage: scripts/check-includes.py [--root DIR] [--unused]
  --unused  also lists what a row allows (or a CMakeLists.txt links) that no
            file of the folder includes; informational, not a failure.
Exits 1 when something is refused, naming the file, the line, the include or
link and the rule it breaks; 2 when the table cannot be read.
"""

import argparse
import os
import re
import sys
from pathlib import Path

ROW_RE = re.compile(r"^\|\s*`src/([A-Za-z0-9_]+)/`\s*\|.*\|\s*([^|]*?)\s*\|\s*$")
INCLUDE_RE = re.compile(r'^\s*#\s*include\s*([<"])([^>"]+)[>"]')
LINK_RE = re.compile(r"\bostrel_([A-Za-z0-9_]+)\b")
SOURCE_SUFFIXES = {".h", ".hh", ".hpp", ".inc", ".ipp", ".c", ".cc", ".cpp", ".cxx"}
LIBRARIES_ONLY = "libraries only"
ALL_ABOVE = "all of the above"


class TableError(Exception):
    pass


class Rules:
    """The table in order: folder -> the set of other folders it may use,
    and how the rule reads in ARCHITECTURE.md."""

    def __init__(self):
        self.order = []
        self.allowed = {}
        self.text = {}
        self.blanket = set()  # rows that say "all of the above"

    def describe(self, folder):
        """The rule as the refusal states it."""
        if not self.allowed[folder]:
            return f"src/{folder}/ may use no other folder (ARCHITECTURE.md: {self.text[folder]})"
        names = ", ".join(f for f in self.order if f in self.allowed[folder])
        return f"src/{folder}/ may use only {names} (ARCHITECTURE.md: {self.text[folder]})"


def parse_table(path):
    try:
        lines = path.read_text(encoding="utf-8").splitlines()
    except OSError as e:
        raise TableError(f"cannot read {path}: {e.strerror}")
    rows = []
    for number, line in enumerate(lines, 1):
        m = ROW_RE.match(line)
        if m:
            rows.append((number, m.group(1), m.group(2).strip()))
    if not rows:
        raise TableError(f"{path.name}: no rows | `src/<folder>/` | ... | may use |")
    rules = Rules()
    known = {folder for _, folder, _ in rows}
    for number, folder, cell in rows:
        if folder in rules.allowed:
            raise TableError(f"{path.name}:{number}: a second row for src/{folder}/")
        rules.text[folder] = cell
        word = cell.lower()
        if word == LIBRARIES_ONLY:
            allowed = set()
        elif word == ALL_ABOVE:
            allowed = set(rules.order)
            rules.blanket.add(folder)
        else:
            allowed = set()
            for item in cell.split(","):
                name = item.strip().strip("`").removeprefix("src/").rstrip("/")
                if name.lower() in ("libraries", LIBRARIES_ONLY):
                    continue  # libraries are for every folder
                if name not in known:
                    raise TableError(
                        f"{path.name}:{number}: src/{folder}/ may use '{item.strip()}', "
                        f"which is no folder of the table")
                allowed.add(name)
        allowed.discard(folder)
        rules.allowed[folder] = allowed
        rules.order.append(folder)
    return rules


def source_files(folder_dir):
    for dirpath, dirnames, filenames in os.walk(folder_dir):
        dirnames.sort()
        for name in sorted(filenames):
            p = Path(dirpath) / name
            if p.suffix in SOURCE_SUFFIXES:
                yield p


def target_folder(src, file, kind, spelled, folders):
    """The folder under src/ an include names, or None for a library's header
    or a header found beside the file."""
    if spelled.startswith("."):
        resolved = Path(os.path.normpath(file.parent / spelled))
        try:
            rel = resolved.relative_to(src)
        except ValueError:
            return None
        return rel.parts[0] if len(rel.parts) > 1 else None
    first, sep, _ = spelled.partition("/")
    if not sep or first not in folders:
        return None
    # A quoted include is looked up beside the file first.
    if kind == '"' and (file.parent / spelled).exists():
        return None
    return first


def check(root, list_unused):
    src = root / "src"
    rules = parse_table(root / "ARCHITECTURE.md")
    folders = {p.name for p in src.iterdir() if p.is_dir()}
    problems = []
    notes = []

    for folder in sorted(folders - set(rules.order)):
        problems.append(f"src/{folder}/: no row in ARCHITECTURE.md's table, so no rule of what it "
                        f"may use")

    for folder in rules.order:
        folder_dir = src / folder
        if not folder_dir.is_dir():
            continue
        allowed = rules.allowed[folder]
        used = set()
        for file in source_files(folder_dir):
            rel = file.relative_to(root)
            try:
                text = file.read_text(encoding="utf-8", errors="replace")
            except OSError as e:
                problems.append(f"{rel}: cannot be read: {e.strerror}")
                continue
            for number, line in enumerate(text.splitlines(), 1):
                m = INCLUDE_RE.match(line)
                if not m:
                    continue
                kind, spelled = m.group(1), m.group(2)
                target = target_folder(src, file, kind, spelled, folders)
                if target is None or target == folder:
                    continue
                used.add(target)
                include = f'#include {kind}{spelled}{">" if kind == "<" else chr(34)}'
                if target not in rules.order:
                    problems.append(f"{rel}:{number}: {include}: src/{target}/ has no row in "
                                    f"ARCHITECTURE.md's table")
                elif target not in allowed:
                    problems.append(f"{rel}:{number}: {include}: {rules.describe(folder)}")

        linked = set()
        cmake = folder_dir / "CMakeLists.txt"
        if cmake.is_file():
            rel = cmake.relative_to(root)
            for number, line in enumerate(cmake.read_text(encoding="utf-8").splitlines(), 1):
                code = line.split("#", 1)[0]
                for m in LINK_RE.finditer(code):
                    target = m.group(1)
                    if target == folder or target not in rules.allowed:
                        continue
                    linked.add(target)
                    if target not in allowed:
                        problems.append(f"{rel}:{number}: links ostrel_{target}: "
                                        f"{rules.describe(folder)}")

        if folder not in rules.blanket:
            for target in sorted(allowed - used):
                notes.append(f"src/{folder}/ may use src/{target}/, but no file of it includes "
                             f"a header of src/{target}/")
        for target in sorted(linked - used):
            notes.append(f"src/{folder}/CMakeLists.txt links ostrel_{target}, but no file of "
                         f"src/{folder}/ includes a header of src/{target}/")

    if list_unused:
        for note in notes:
            print(f"unused: {note}")
    for problem in problems:
        print(problem)
    if problems:
        print(f"check-includes: {len(problems)} use(s) across folders that ARCHITECTURE.md's "
              f"\"may use\" column does not allow")
        return 1
    return 0


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--root", type=Path, default=Path(__file__).resolve().parent.parent,
                        help="the source tree (ARCHITECTURE.md and src/)")
    parser.add_argument("--unused", action="store_true",
                        help="also list allowed or linked folders that nothing includes")
    args = parser.parse_args()
    try:
        return check(args.root.resolve(), args.unused)
    except TableError as e:
        print(f"check-includes: {e}", file=sys.stderr)
        return 2


if __name__ == "__main__":
    sys.exit(main())
