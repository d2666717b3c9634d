#!/usr/bin/env python3
"""Prints the folder -> folder edges of torvik's product code, from its #include "..." lines.

Each edge is printed once, with the files that make it when --files is given. Tests (*_test.cpp,
tests/ and testing/ folders) are left out: they may reach across folders. With --check it exits 1
when an edge goes up: each folder may include only folders after it in PRODUCT's order (app,
explore, harness, scenario, fixture/process, contract, base; fixture and process not each
other).
"""
import argparse
import pathlib
import re
import sys

PRODUCT = ["app", "explore", "harness", "scenario", "fixture", "process", "contract", "base"]
LEVEL = {"app": 0, "explore": 1, "harness": 2, "scenario": 3, "fixture": 4, "process": 4,
         "contract": 5, "base": 6}
INCLUDE = re.compile(r'^\s*#\s*include\s+"([^"]+)"', re.MULTILINE)


def is_test(path):
    return path.name.endswith("_test.cpp") or "tests" in path.parts or "testing" in path.parts


def edges(root):
    found = {}
    for folder in PRODUCT:
        for path in sorted((root / folder).rglob("*")):
            if path.suffix not in (".cpp", ".hpp", ".in") or is_test(path.relative_to(root)):
                continue
            for target in INCLUDE.findall(path.read_text(errors="replace")):
                to = target.split("/")[0]
                if to != folder and to in PRODUCT:
                    files = found.setdefault((folder, to), [])
                    if str(path.relative_to(root)) not in files:
                        files.append(str(path.relative_to(root)))
    return found


def main():
    parser = argparse.ArgumentParser(description=__doc__)
    parser.add_argument("root", nargs="?", default=pathlib.Path(__file__).resolve().parent.parent)
    parser.add_argument("--files", action="store_true", help="name the files of each edge")
    parser.add_argument("--check", action="store_true", help="exit 1 when an edge goes up")
    args = parser.parse_args()
    upward = 0
    for (source, target), files in sorted(edges(pathlib.Path(args.root)).items()):
        up = LEVEL[target] <= LEVEL[source]
        upward += up
        print(f"{source} -> {target}" + ("  UPWARD" if up else "") +
              (f"  ({', '.join(files)})" if args.files else ""))
    return 1 if args.check and upward else 0


if __name__ == "__main__":
    sys.exit(main())
