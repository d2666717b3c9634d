#!/usr/bin/env python3
"""Tests of torvik's own configure step, as a user meets it: its warning flags, the CLI path it
accepts, the compilers it accepts, what CTest lists in a build made by hand, and what
scripts/check.sh needs.

usage: configure_test.py --cmake CMAKE --ctest CTEST --source DIR --work DIR
                         [unittest args] -- CONFIGURE_ARGS...
"""

import argparse
import json
import os
import re
import shlex
import shutil
import subprocess
import sys
import unittest
from pathlib import Path

import cmake_file_api as api

STRICT_WARNINGS = ["-Wshadow", "-Wconversion", "-Wsign-conversion", "-Wold-style-cast"]
# Neither of the two packages that only torvik's own tests and benchmarks need.
WITHOUT_TEST_PACKAGES = ["-DTORVIK_BUILD_TESTS=OFF", "-DCMAKE_DISABLE_FIND_PACKAGE_GTest=ON",
                         "-DCMAKE_DISABLE_FIND_PACKAGE_benchmark=ON"]
args = None


def stand_in_plim():
    """An executable file that stands for the user's plim: configure wants the path to exist."""
    plim = Path(args.work) / "stand-in" / "bin" / "plim"
    plim.parent.mkdir(parents=True, exist_ok=True)
    plim.write_text("#!/bin/sh\nexit 1\n")
    plim.chmod(0o755)
    return plim


class ConfigureCase(unittest.TestCase):
    """Each test configures torvik's tree into a build directory of its own."""

    def build_dir(self):
        build = Path(args.work) / self.id().split(".", 1)[1]
        shutil.rmtree(build, ignore_errors=True)
        return build

    def configure(self, *extra, check=True):
        build = self.build_dir()
        result = api.configure(args.cmake, args.source, build, *args.configure, *extra,
                               check=check)
        return build, result

    def assert_configure_fails(self, *extra, says):
        _, result = self.configure(*extra, check=False)
        self.assertNotEqual(result.returncode, 0, "configure passed")
        said = " ".join(result.stdout.split())  # as CMake wraps its messages
        for text in says:
            self.assertIn(text, said)


class Warnings(ConfigureCase):
    def flags_of(self, *extra):
        build, _ = self.configure(*WITHOUT_TEST_PACKAGES, *extra)
        _, base = api.load_targets(build)["torvik_base"]
        return api.warning_flags(base)

    def test_warnings_are_errors_only_when_asked(self):
        for werror, expected in (([], False), (["-DTORVIK_WERROR=ON"], True)):
            with self.subTest(werror=werror):
                flags = self.flags_of(*werror)
                for flag in ["-Wall", "-Wextra", "-Wpedantic", *STRICT_WARNINGS]:
                    self.assertIn(flag, flags)
                self.assertEqual("-Werror" in flags, expected, flags)


class CliPath(ConfigureCase):
    def test_a_path_that_is_not_absolute_stops_the_configure(self):
        # "plim" would otherwise be a lookup, and the reference plim's target has that name.
        for value in ("plim", "bin/plim", "./plim"):
            with self.subTest(value=value):
                self.assert_configure_fails(*WITHOUT_TEST_PACKAGES, f"-DPLIM_EXE={value}",
                                            says=["PLIM_EXE must be an absolute path",
                                                  f"'{value}' is not absolute"])

    def test_an_absolute_path_that_names_nothing_is_refused(self):
        missing = Path(args.work) / "no-such-dir" / "plim"
        self.assert_configure_fails(*WITHOUT_TEST_PACKAGES, f"-DPLIM_EXE={missing}",
                                    says=[f"PLIM_EXE '{missing}' does not exist"])

    def test_an_absolute_path_is_the_cli_of_torvik(self):
        plim = stand_in_plim()
        build, _ = self.configure(*WITHOUT_TEST_PACKAGES, f"-DPLIM_EXE={plim}")
        [source] = build.glob("torvik_cli_path/*/cli_path_value.cpp")
        self.assertIn(f"R\"torvik_cli_path({plim})torvik_cli_path\"", source.read_text())


def clang_without_source_location():
    """The clang++ on PATH when its standard library lacks std::source_location, else None."""
    clang = shutil.which("clang++")
    if clang is None:
        return None
    probe = subprocess.run([clang, "-std=c++20", "-fsyntax-only", "-x", "c++", "-"],
                           input="#include <source_location>\n"
                                 "auto here = std::source_location::current();\n",
                           text=True, capture_output=True)
    return clang if probe.returncode != 0 else None


class Compiler(ConfigureCase):
    def setUp(self):
        self.clang = clang_without_source_location()
        if self.clang is None:
            self.skipTest("no clang++ without std::source_location on PATH")

    def test_a_compiler_without_source_location_stops_the_configure(self):
        self.assert_configure_fails(*WITHOUT_TEST_PACKAGES, f"-DCMAKE_CXX_COMPILER={self.clang}",
                                    says=["torvik needs g++ 12 or newer, or a clang whose",
                                          "has no std::source_location"])

    def test_its_fuzz_build_has_the_fuzz_targets_only(self):
        build, _ = self.configure("-DTORVIK_FUZZ=ON", *WITHOUT_TEST_PACKAGES,
                                  f"-DCMAKE_CXX_COMPILER={self.clang}")
        self.assertEqual(sorted(api.load_targets(build)),
                         ["fuzz_count", "fuzz_quoted", "fuzz_utf8"])


def readme_configure_lines():
    """The configure line of each README command block that builds torvik against a PLIM_EXE
    of the user's, as words."""
    readme = (Path(args.source) / "README.md").read_text()
    lines = []
    for block in re.findall(r"```sh\n(.*?)```", readme, re.S):
        if "-DPLIM_EXE=/" in block and "cmake --build build" in block:
            lines += [shlex.split(line, comments=True) for line in block.splitlines()
                      if line.startswith("cmake -S . -B build")]
    return lines


class ByHand(ConfigureCase):
    def test_ctest_runs_what_the_readme_commands_build(self):
        lines = readme_configure_lines()
        self.assertTrue(lines, "the README shows no build by hand")
        for words in lines:
            with self.subTest(line=" ".join(words)):
                settings = [re.sub(r"^-DPLIM_EXE=.*", f"-DPLIM_EXE={stand_in_plim()}", word)
                            for word in words[5:]]
                self.assertEqual(words[:5], ["cmake", "-S", ".", "-B", "build"])
                # What the README's build needs, without GoogleTest and Google Benchmark.
                build, _ = self.configure(*settings, *WITHOUT_TEST_PACKAGES[1:])
                listing = api.run(args.ctest, "--test-dir", build, "--show-only=json-v1",
                                  capture=True, show=False).stdout
                self.assertEqual([t["name"] for t in json.loads(listing)["tests"]],
                                 ["torvik", "torvik.explore"])


class Commands(unittest.TestCase):
    """scripts/check.sh with stand-ins on PATH for the package query, apt-get and cmake, and a
    stand-in torvik in its build directory: what it asks for, configures and runs."""

    FAKES = {
        "dpkg-query": 'echo "$3" >> "$LOG/packages"; printf "install ok installed"',
        "id": "echo 1000",
        "apt-get": 'echo "apt-get $*" >> "$LOG/apt-get"; exit 1',
        "cmake": 'echo "$*" >> "$LOG/cmake"',
    }

    def test_check_needs_only_what_building_and_running_torvik_needs(self):
        work = Path(args.work) / "Commands"
        shutil.rmtree(work, ignore_errors=True)
        (work / "bin").mkdir(parents=True)
        (work / "build").mkdir()
        for name, body in {**self.FAKES, "../build/torvik": 'echo "torvik $*"'}.items():
            fake = work / "bin" / name
            fake.write_text(f"#!/bin/sh\n{body}\n")
            fake.chmod(0o755)
        env = dict(os.environ, PATH=f"{work / 'bin'}:{os.environ['PATH']}", LOG=str(work),
                   TORVIK_BUILD_DIR=str(work / "build"), PLIM_EXE="/opt/plim/bin/plim")
        result = subprocess.run(["bash", Path(args.source) / "scripts" / "check.sh", "--list"],
                                env=env, text=True, capture_output=True)
        self.assertEqual(result.returncode, 0, result.stderr)
        self.assertEqual(result.stdout, "torvik --list\n")
        packages = (work / "packages").read_text().split()
        self.assertIn("nlohmann-json3-dev", packages)
        for test_only in ("libgtest-dev", "libgmock-dev", "libbenchmark-dev"):
            self.assertNotIn(test_only, packages)
        configure, build = (work / "cmake").read_text().splitlines()
        self.assertIn("-DPLIM_EXE=/opt/plim/bin/plim", configure.split())
        self.assertIn("-DTORVIK_BUILD_TESTS=OFF", configure.split())
        self.assertTrue(build.endswith("--target torvik"), build)


def main():
    global args
    parser = argparse.ArgumentParser()
    for option in ("--cmake", "--ctest", "--source", "--work"):
        parser.add_argument(option, required=True)
    argv = sys.argv[1:]
    split = argv.index("--") if "--" in argv else len(argv)
    args, rest = parser.parse_known_args(argv[:split])
    args.configure = argv[split + 1:]
    unittest.main(argv=[sys.argv[0], *rest])


if __name__ == "__main__":
    main()
