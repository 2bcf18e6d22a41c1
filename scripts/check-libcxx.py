#!/usr/bin/env python3
"""Compiles every C++ source for syntax with clang 16 and libc++ 16, the
nearest Debian match to Xcode 15, so that what would break the macOS build
breaks here first.

Two passes, both with the flags CMake gives each file (compile_commands.json:
include paths, definitions, the project's warnings) and -Werror, whatever the
build's OSTREL_WERROR says:

  libc++   every .cpp under src/, tests/ and bench/ that CMake builds here;
  macOS    every .cpp under src/ that the macOS build compiles (everything but
           *_linux.cpp, including *_macos.cpp), as macOS sees it: __APPLE__
           set, Apple-only headers from the stand-ins in tests/macos/include/,
           Linux-only names poisoned (tests/macos/apple_prelude.h).

Usage: scripts/check-libcxx.py [--build DIR] [--jobs N] [FILE...]
Exits 1 when a file fails, naming the file, the pass and clang's diagnostics.
"""

import argparse
import concurrent.futures
import json
import os
import re
import shlex
import shutil
import subprocess
import sys
from pathlib import Path

ROOT = Path(__file__).resolve().parent.parent
MACOS_DIR = ROOT / "tests" / "macos"
SOURCE_DIRS = ("src", "tests", "bench")
INCLUDE_RE = re.compile(r'^\s*#\s*include\s*([<"])([^>"]+)[>"]', re.M)

LIBCXX = "libc++ 16"
MACOS = "macOS side, stand-in headers"

# gcc-only warning switches in CMake's flags are meaningless to clang. The
# check holds clang's warnings as errors even where the build does not.
EXTRA_FLAGS = ["-stdlib=libc++", "-fsyntax-only", "-Werror", "-Wno-unknown-warning-option"]


def fail(message):
    print(f"check-libcxx: {message}", file=sys.stderr)
    sys.exit(2)


def configure(build):
    """Refreshes compile_commands.json, so that a source file added since the
    last configure is in it."""
    cmd = ["cmake", "-S", str(ROOT), "-B", str(build)]
    if not (build / "CMakeCache.txt").exists():
        cmd += ["-G", "Ninja", "-DCMAKE_BUILD_TYPE=RelWithDebInfo"]
    run = subprocess.run(cmd, capture_output=True, text=True)
    if run.returncode != 0:
        sys.stderr.write(run.stdout + run.stderr)
        fail("cmake configure failed (output above)")
    db = build / "compile_commands.json"
    if not db.exists():
        fail(f"{db} missing after configure")
    return db


def generate_headers(build):
    """Writes the headers that build rules generate (tables a test includes)
    by running just their own commands: through ninja they would wait for
    the whole program, which their targets depend on."""
    ninja = ["ninja", "-C", str(build), "-t"]
    targets = subprocess.run(ninja + ["targets", "all"], capture_output=True, text=True)
    wanted = sorted({line.rsplit(":", 1)[0] for line in targets.stdout.splitlines()
                     if re.search(r"\.(inc|h|hpp): CUSTOM_COMMAND$", line)
                     and not line.startswith("/")})
    for target in wanted:
        cmd = subprocess.run(ninja + ["commands", "-s", target], capture_output=True, text=True)
        run = subprocess.run(cmd.stdout, shell=True, cwd=build, capture_output=True, text=True)
        if cmd.returncode != 0 or run.returncode != 0:
            sys.stderr.write(cmd.stderr + run.stdout + run.stderr)
            fail(f"generating {target} failed (output above)")


def load_commands(db):
    commands = {}
    for entry in json.loads(db.read_text()):
        args = entry.get("arguments") or shlex.split(entry["command"])
        path = Path(entry["directory"], entry["file"]).resolve()
        commands[path] = (entry["directory"], args, path)
    return commands


def clang_args(args, own_file):
    """CMake's compile line for own_file, without the file, turned into a
    clang 16 syntax check."""
    out = []
    it = iter(args[1:])
    if Path(args[0]).name == "ccache":
        next(it, None)  # the real compiler after the launcher
    for a in it:
        if a in ("-o", "-MF", "-MT", "-MQ"):
            next(it, None)
        elif a in ("-c", "-MD", "-MMD"):
            pass
        elif a.startswith("-std="):
            # clang 16 spells C++23 as c++2b (as Apple clang 15 does).
            out.append(a.replace("++23", "++2b"))
        elif not a.startswith("-") and Path(a).resolve() == own_file:
            pass
        else:
            out.append(a)
    return out + EXTRA_FLAGS


def project_header(name, including_dir, include_dirs):
    for base in [including_dir, *include_dirs]:
        p = (base / name).resolve()
        if p.is_file() and ROOT in p.parents and MACOS_DIR not in p.parents:
            return p
    return None


def outside_includes(source, include_dirs):
    """The system and library headers a source reaches through itself and the
    project's headers it includes, in order of first appearance."""
    seen, found, todo = set(), [], [source]
    while todo:
        f = todo.pop(0)
        if f in seen:
            continue
        seen.add(f)
        for kind, name in INCLUDE_RE.findall(f.read_text(errors="replace")):
            header = project_header(name, f.parent, include_dirs) if kind == '"' else None
            if header:
                todo.append(header)
            elif (kind, name) not in found:
                found.append((kind, name))
    return found


def macos_prelude(source, args, scratch):
    """Writes the file read before `source` in the macOS pass: the system and
    library headers first, as Linux has them, then tests/macos/apple_prelude.h."""
    include_dirs = [Path(a[2:]) for a in args if a.startswith("-I")]
    lines = ["// Generated by scripts/check-libcxx.py.", "#pragma once"]
    for kind, name in outside_includes(source, include_dirs):
        spelled = f"<{name}>" if kind == "<" else f'"{name}"'
        lines += [f"#if __has_include({spelled})", f"#include {spelled}", "#endif"]
    lines.append(f'#include "{MACOS_DIR / "apple_prelude.h"}"')
    rel = source.relative_to(ROOT)
    prelude = scratch / (str(rel).replace(os.sep, "__") + ".h")
    prelude.write_text("\n".join(lines) + "\n")
    return ["-include", str(prelude), "-idirafter", str(MACOS_DIR / "include")]


def hints(output, macos, libcxx_failed):
    if not macos:
        return ["g++ and libstdc++ accept this, Xcode 15's clang and libc++ would not: "
                "use what both standard libraries have"]
    if libcxx_failed:
        return ["the libc++ pass of this file failed as well: fix that first"]
    notes = []
    if "poisoned identifier" in output:
        notes.append("a poisoned name is Linux-only: macOS lacks it (list in "
                     "tests/macos/apple_prelude.h); move that code into a *_linux.cpp "
                     "file behind an interface shared with a *_macos.cpp one")
    if "file not found" in output:
        notes.append("an Apple-only header needs a stand-in: add it under "
                     "tests/macos/include/ at the SDK's path with the declarations used")
    return notes


def check(job):
    source, directory, args, label = job
    cmd = args + [str(source)]
    run = subprocess.run(cmd, cwd=directory, capture_output=True, text=True)
    return job, run.returncode, run.stdout + run.stderr


def main():
    ap = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    ap.add_argument("--build", default=os.environ.get("BUILD", "build"))
    ap.add_argument("--jobs", type=int, default=int(os.environ.get("JOBS", "2")))
    ap.add_argument("files", nargs="*", help="check only these sources")
    opts = ap.parse_args()

    clang = os.environ.get("CLANGXX", "clang++-16")
    if shutil.which(clang) is None:
        fail(f"{clang} not found: run ./scripts/install-deps.sh (clang-16, libc++-16-dev)")

    build = (ROOT / opts.build).resolve()
    commands = load_commands(configure(build))
    generate_headers(build)
    scratch = build / "check-libcxx"
    scratch.mkdir(exist_ok=True)

    if opts.files:
        sources = [Path(f).resolve() for f in opts.files]
    else:
        sources = sorted(p.resolve() for d in SOURCE_DIRS for p in (ROOT / d).rglob("*.cpp")
                         if MACOS_DIR not in p.resolve().parents)

    jobs, skipped = [], []
    for source in sources:
        rel = source.relative_to(ROOT)
        entry = commands.get(source)
        if entry is None and source.name.endswith("_macos.cpp"):
            # Not built on Linux: take the flags of a file of the same library,
            # or of src/app, which uses every library, when the folder has
            # nothing built on Linux.
            twin = source.with_name(source.name.replace("_macos.cpp", "_linux.cpp"))
            siblings = [twin] + sorted(p for p in commands if p.parent == source.parent)
            siblings += sorted(p for p in commands if p.parent == ROOT / "src" / "app")
            entry = next((commands[p] for p in siblings if p in commands), None)
        if entry is None:
            skipped.append(rel)
            continue
        directory, args, own_file = entry
        base = [clang] + clang_args(args, own_file)
        if not source.name.endswith("_macos.cpp"):
            jobs.append((source, directory, base, LIBCXX))
        if rel.parts[0] == "src" and not source.name.endswith("_linux.cpp"):
            jobs.append((source, directory, base + macos_prelude(source, args, scratch), MACOS))

    failed, libcxx_failed = [], set()
    with concurrent.futures.ThreadPoolExecutor(max_workers=max(1, opts.jobs)) as pool:
        for (source, _, _, label), code, output in pool.map(check, jobs):
            rel = source.relative_to(ROOT)
            if code == 0:
                if output.strip():
                    sys.stdout.write(output)
                continue
            failed.append(f"{rel} [{label}]")
            print(f"\n==> FAILED: {rel} [{label}]", flush=True)
            sys.stdout.write(output)
            if label == LIBCXX:
                libcxx_failed.add(source)
            for note in hints(output, label == MACOS, source in libcxx_failed):
                print(f"    hint: {note}")

    for rel in skipped:
        print(f"check-libcxx: skipped {rel}: no CMake target builds it")
    print(f"check-libcxx: {len(jobs) - len(failed)} of {len(jobs)} compiles passed "
          f"({clang}, libc++, {len(sources) - len(skipped)} files)")
    if failed:
        print("check-libcxx: FAILED:\n  " + "\n  ".join(failed))
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main())
