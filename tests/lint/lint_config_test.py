#!/usr/bin/env python3
"""The tree's .clang-format and .clang-tidy files on seeded sources: each
case is one small file, placed in a scratch copy of the tree's layout with
those files beside it, and the verdict clang-format or clang-tidy must give
it. Shows that the lint (scripts/lint.sh) fails on what it is meant to
catch and lets through what the code base writes on purpose.

    lint_config_test.py [--root DIR]   DIR: the checkout (default: this one)

Exits 77 (skipped) when clang-format or clang-tidy is not installed.
"""

import argparse
import os
import shutil
import subprocess
import sys
import tempfile

CONFIG_FILES = [".clang-format", ".clang-tidy", "tests/.clang-tidy", "bench/.clang-tidy"]


def body_of(lines):
    return "".join("  total += %d;\n" % i for i in range(lines))


LONG_BODY = body_of(101)

# (name, path in the tree, text, the check that must refuse it or None)
FORMAT_CASES = [
    ("formatted code passes", "service/a.cc",
     "int Twice(int x) { return 2 * x; }\n", None),
    ("short case labels stay on one line", "service/a.cc",
     "int Pick(int x) {\n  switch (x) {\n    case 1: return 2;\n    default: return 0;\n  }\n}\n",
     None),
    ("a short if and its else each on one line", "service/a.cc",
     "int Sign(int x) {\n  if (x < 0) return -1;\n  else return 1;\n}\n", None),
    ("a line past 100 columns", "service/a.cc",
     "int Long() { return " + " + ".join(["1"] * 45) + "; }\n", "clang-format"),
    ("two blanks inside a line", "frontend/a.cc",
     "int  Twice(int x) { return 2 * x; }\n", "clang-format"),
    ("a four-blank indent", "link/a.cc",
     "int Twice(int x) {\n    return 2 * x;\n}\n", "clang-format"),
]

TIDY_CASES = [
    ("clean code passes", "service/a.cc",
     "#include <string>\nint Size(const std::string& s) { return static_cast<int>(s.size()); }\n",
     None),
    ("a use after a move", "service/a.cc",
     "#include <string>\n#include <utility>\n"
     "int F(std::string s) {\n  std::string t = std::move(s);\n"
     "  return static_cast<int>(s.size() + t.size());\n}\n",
     "bugprone-use-after-move"),
    ("a copy where a reference serves", "protocol/a.cc",
     "#include <string>\nint Size(std::string s) { return static_cast<int>(s.size()); }\n",
     "performance-unnecessary-value-param"),
    ("a function past 100 lines", "service/a.cc",
     "int Long() {\n  int total = 0;\n" + LONG_BODY + "  return total;\n}\n",
     "readability-function-size"),
    ("a test function of the same length passes", "tests/a_test.cc",
     "int Long() {\n  int total = 0;\n" + LONG_BODY + "  return total;\n}\n", None),
    ("a function of nine parameters", "service/a.cc",
     "int Sum(int a, int b, int c, int d, int e, int f, int g, int h, int i) {\n"
     "  return a + b + c + d + e + f + g + h + i;\n}\n",
     "readability-function-size"),
    ("a test helper of nine parameters passes", "tests/a_test.cc",
     "int Sum(int a, int b, int c, int d, int e, int f, int g, int h, int i) {\n"
     "  return a + b + c + d + e + f + g + h + i;\n}\n", None),
]


def tool(name):
    for candidate in (name, name + "-14"):
        if shutil.which(candidate):
            return candidate
    return None


def scratch_tree(root, path, text):
    top = tempfile.mkdtemp(prefix="varenta-lint-")
    for config in CONFIG_FILES:
        os.makedirs(os.path.join(top, os.path.dirname(config)), exist_ok=True)
        shutil.copy(os.path.join(root, config), os.path.join(top, config))
    os.makedirs(os.path.join(top, os.path.dirname(path)), exist_ok=True)
    with open(os.path.join(top, path), "w") as f:
        f.write(text)
    return top


def run_format(binary, top, path):
    proc = subprocess.run([binary, "--dry-run", "-Werror", "--style=file", path], cwd=top,
                          capture_output=True, text=True)
    return proc.returncode, proc.stderr


def run_tidy(binary, top, path):
    proc = subprocess.run([binary, "--quiet", path, "--", "-std=c++17"], cwd=top,
                          capture_output=True, text=True)
    return proc.returncode, proc.stdout + proc.stderr


def judge(name, returncode, output, refused_by):
    if refused_by is None:
        if returncode == 0:
            return None
        return "%s: refused, expected to pass:\n%s" % (name, output)
    if returncode == 0:
        return "%s: passed, expected %s to refuse it" % (name, refused_by)
    if refused_by != "clang-format" and "[" + refused_by not in output:
        return "%s: refused, but not by %s:\n%s" % (name, refused_by, output)
    return None


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--root", default=os.path.join(os.path.dirname(__file__), "..", ".."))
    args = parser.parse_args()
    root = os.path.normpath(args.root)
    clang_format, clang_tidy = tool("clang-format"), tool("clang-tidy")
    if clang_format is None or clang_tidy is None:
        print("skipped: clang-format and clang-tidy are needed (scripts/deps.sh --lint)")
        return 77
    failures = []
    runs = [(run_format, clang_format, c) for c in FORMAT_CASES]
    runs += [(run_tidy, clang_tidy, c) for c in TIDY_CASES]
    for run, binary, (name, path, text, refused_by) in runs:
        top = scratch_tree(root, path, text)
        try:
            returncode, output = run(binary, top, path)
        finally:
            shutil.rmtree(top)
        failure = judge(name, returncode, output, refused_by)
        print(("FAIL " if failure else "ok   ") + name)
        if failure:
            failures.append(failure)
    for failure in failures:
        print(failure)
    print("%d passed, %d failed" % (len(runs) - len(failures), len(failures)))
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
