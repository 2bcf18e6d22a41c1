#!/usr/bin/python3
"""scripts/check-includes.py on small source trees made here: what it lets
through, what it refuses and how it says so."""

import os
import subprocess
import sys
import tempfile
import textwrap
import unittest
from pathlib import Path

SCRIPT = Path(__file__).resolve().parents[2] / "scripts" / "check-includes.py"

TABLE = """\
# Architecture

| folder | holds | may use |
|---|---|---|
| `src/base/` | the bottom | libraries only |
| `src/mid/` | a middle, with a `|` in its text | base |
| `src/top/` | the console | all of the above |
| `src/main.cpp` | calls `run` | top |
"""


class CheckIncludesTest(unittest.TestCase):
    def setUp(self):
        self.tmp = tempfile.TemporaryDirectory()
        self.root = Path(self.tmp.name)
        self.write("ARCHITECTURE.md", TABLE)
        self.write("src/base/a.h", "#pragma once\n#include <vector>\n")
        self.write("src/mid/m.h", '#pragma once\n#include "base/a.h"\n')
        self.write("src/mid/CMakeLists.txt", "ostrel_module(mid\n  PUBLIC ostrel_base absl::time)\n")
        self.write("src/top/t.cpp", '#include "mid/m.h"\n#include "base/a.h"\n#include "absl/x.h"\n')
        self.write("src/main.cpp", '#include "top/t.h"\n')

    def tearDown(self):
        self.tmp.cleanup()

    def write(self, rel, text):
        path = self.root / rel
        path.parent.mkdir(parents=True, exist_ok=True)
        path.write_text(text, encoding="utf-8")

    def check(self, *options):
        run = subprocess.run([sys.executable, "-B", str(SCRIPT), "--root", str(self.root),
                              *options],
                             capture_output=True, text=True)
        return run.returncode, run.stdout.splitlines(), run.stderr

    def test_uses_the_table_allows_pass(self):
        self.assertEqual(self.check(), (0, [], ""))

    def test_refusals_name_the_file_line_include_and_rule(self):
        self.write("src/mid/m.cpp", '#include "mid/m.h"\n\n  #  include "top/t.h"\n')
        self.write("src/base/b.cpp", '#include "../mid/m.h"\n')
        self.write("src/mid/CMakeLists.txt",
                   "ostrel_module(mid  # not ostrel_top\n  PUBLIC ostrel_base\n"
                   "  PRIVATE ostrel_top)\n")
        code, out, _ = self.check()
        self.assertEqual(code, 1)
        self.assertEqual(out, [
            'src/base/b.cpp:1: #include "../mid/m.h": src/base/ may use no other folder '
            "(ARCHITECTURE.md: libraries only)",
            'src/mid/m.cpp:3: #include "top/t.h": src/mid/ may use only base '
            "(ARCHITECTURE.md: base)",
            "src/mid/CMakeLists.txt:3: links ostrel_top: src/mid/ may use only base "
            "(ARCHITECTURE.md: base)",
            'check-includes: 3 use(s) across folders that ARCHITECTURE.md\'s "may use" column '
            "does not allow",
        ])

    def test_a_new_row_is_a_new_rule(self):
        # A folder without a row is refused, and so is an include of it.
        self.write("src/util/u.h", "#pragma once\n")
        self.write("src/mid/m.cpp", '#include "util/u.h"\n')
        code, out, _ = self.check()
        self.assertEqual(code, 1)
        self.assertEqual(out[:2], [
            "src/util/: no row in ARCHITECTURE.md's table, so no rule of what it may use",
            'src/mid/m.cpp:1: #include "util/u.h": src/util/ has no row in ARCHITECTURE.md\'s '
            "table",
        ])
        # Its row at the bottom: "all of the above" takes it in, other rows name it.
        self.write("ARCHITECTURE.md", TABLE.replace(
            "| `src/base/` | the bottom | libraries only |",
            "| `src/util/` | helpers | libraries only |\n"
            "| `src/base/` | the bottom | util |").replace("| base |", "| util, `base` |"))
        self.write("src/top/u.cpp", '#include "util/u.h"\n')
        self.assertEqual(self.check(), (0, [], ""))

    def test_unused_lists_what_is_allowed_or_linked_but_never_included(self):
        self.write("ARCHITECTURE.md", TABLE.replace("| base |", "| base, top, libraries |"))
        self.write("src/mid/m.h", "#pragma once\n")
        code, out, _ = self.check("--unused")
        self.assertEqual((code, out), (0, [
            "unused: src/mid/ may use src/base/, but no file of it includes a header of src/base/",
            "unused: src/mid/ may use src/top/, but no file of it includes a header of src/top/",
            "unused: src/mid/CMakeLists.txt links ostrel_base, but no file of src/mid/ includes a "
            "header of src/base/",
        ]))

    def test_a_row_naming_no_folder_is_an_error_of_the_table(self):
        self.write("ARCHITECTURE.md", TABLE.replace("| base |", "| base, nothing |"))
        code, out, err = self.check()
        self.assertEqual((code, out), (2, []))
        self.assertIn("src/mid/ may use 'nothing', which is no folder of the table", err)


if __name__ == "__main__":
    unittest.main()
