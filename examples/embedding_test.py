#!/usr/bin/env python3
"""Builds projects that use torvik and judges what torvik does to them, in one way of getting it:

  source     the project adds torvik's source tree with add_subdirectory

examples/consumer is configured, built and its CTest run; small projects made here show the
errors and edge cases. Besides the consumer's own check passing, it judges what torvik does to a
project that uses it: it builds no executable of its own, also when the consumer's CLI target is
named plim, puts no warning flag on the consumer's targets, needs neither GoogleTest nor Google
Benchmark, enables no testing the consumer did not ask for, and takes a CLI only as a target of
the consumer or an absolute path.

usage: embedding_test.py --way source --cmake CMAKE --ctest CTEST --consumer DIR --work DIR
                         --jobs N --torvik-source DIR [--torvik-sanitize LIST] [--config CFG]
                         -- CONFIGURE_ARGS...
"""

import argparse
import dataclasses
import json
import pathlib
import shutil
import sys

import cmake_file_api as api

CHECK = "my_plim_exactly_once"


class Failure(Exception):
    pass


def run(*command, capture=False):
    try:
        return api.run(*command, capture=capture, show=False).stdout
    except AssertionError as error:
        raise Failure(str(error)) from None


@dataclasses.dataclass
class Row:
    """A small project that calls torvik_add_check(row_exactly_once CLI <cli>) after <body>."""
    name: str
    cli: str
    body: str = ""
    languages: str = "CXX"
    # What the failed configure step says, by way; a way not named here passes.
    errors: dict = dataclasses.field(default_factory=dict)

    def text(self, use_torvik):
        return (f"cmake_minimum_required(VERSION 3.25)\n"
                f"project(row LANGUAGES {self.languages})\n"
                f"enable_testing()\n{self.body}\n{use_torvik}\n"
                f"torvik_add_check(row_exactly_once CLI {self.cli})\n")


def in_every_way(error):
    return {way: error for way in WAYS}


WAYS = ["source"]
ROWS = [
    # A CLI target named plim is the consumer's, not torvik's reference plim.
    Row("named_plim", cli="plim", body="add_executable(plim main.cpp)"),
    # A name that is no target is never looked up, also where a program of that name exists.
    Row("cli_name_not_a_target", cli="plim", errors=in_every_way(
        "CLI 'plim' is neither a target (define it before this call) nor an absolute path")),
    Row("cli_library_target", cli="plim", body="add_library(plim STATIC main.cpp)",
        errors=in_every_way("CLI 'plim' is a STATIC_LIBRARY target, not an executable")),
    # torvik's own project() enables C++ in its directories only.
    Row("c_only_project", cli="/bin/true", languages="C", errors={
        "source": "C++ is not enabled in this directory: add CXX to the languages of your "
                  "project() call"}),
]


class SourceWay:
    """The consumer adds torvik's source tree; torvik's build settings are the consumer's."""
    name = "source"
    use_torvik = 'add_subdirectory("${TORVIK_SOURCE_DIR}" torvik)'

    def __init__(self, args):
        self.configure_args = [f"-DTORVIK_SOURCE_DIR={args.torvik_source}",
                               f"-DTORVIK_SANITIZE={args.torvik_sanitize}"]
        self.consumer_args = self.configure_args

    def check_torvik_targets(self, targets):
        torvik = [t for project, t in targets.values() if project == "torvik"]
        executables = [t["name"] for t in torvik if t["type"] == "EXECUTABLE"]
        if executables:
            raise Failure(f"torvik built executables of its own as a subproject: {executables}")
        # torvik's own targets carry its warning flags: proof that the flags are visible here.
        if not any("-Wall" in api.warning_flags(t) for t in torvik):
            raise Failure("no torvik target shows -Wall; the code model was not read right")


class Consumer:
    def __init__(self, args, way):
        self.args, self.way = args, way

    def configure(self, source, build, *extra, check=True):
        result = api.configure(self.args.cmake, source, build, *self.args.configure, *extra,
                               check=False)
        if check and result.returncode != 0:
            raise Failure(f"configuring {source} failed")
        return result

    def check_code_model(self, build, check):
        targets = api.load_targets(build, self.args.config)
        self.way.check_torvik_targets(targets)
        own = {name: t for name, (project, t) in targets.items() if project != "torvik"}
        for name, target in own.items():
            if api.warning_flags(target):
                raise Failure(f"consumer target {name} got warning flags "
                              f"{api.warning_flags(target)}")
        if check not in own:
            raise Failure(f"the consumer has no target {check}")

    def check_registered_test(self, build, check):
        """The consumer's CTest knows exactly its check, labelled and with a timeout."""
        listing = json.loads(run(self.args.ctest, "--test-dir", build, *self.ctest_config(),
                                 "--show-only=json-v1", capture=True))
        tests = {t["name"]: {p["name"]: p["value"] for p in t.get("properties", [])}
                 for t in listing["tests"]}
        if list(tests) != [check]:
            raise Failure(f"the consumer's CTest has tests {list(tests)}, expected [{check}]")
        properties = tests[check]
        if properties.get("LABELS") != ["torvik"]:
            raise Failure(f"{check} has labels {properties.get('LABELS')}, expected ['torvik']")
        if not 60 <= properties.get("TIMEOUT", 0) <= 120:
            raise Failure(f"{check} has timeout {properties.get('TIMEOUT')}, expected 60 to 120 s")

    def ctest_config(self):
        return ["-C", self.args.config] if self.args.config else []

    def build_and_run(self, work):
        """examples/consumer with testing on, as include(CTest) leaves it; the two packages
        that only torvik's own tests and benchmarks need are made unfindable."""
        build = work / "with-tests"
        self.configure(self.args.consumer, build, *self.way.consumer_args,
                       "-DCMAKE_DISABLE_FIND_PACKAGE_GTest=ON",
                       "-DCMAKE_DISABLE_FIND_PACKAGE_benchmark=ON")
        self.check_code_model(build, CHECK)
        self.check_registered_test(build, CHECK)
        build_config = ["--config", self.args.config] if self.args.config else []
        run(self.args.cmake, "--build", build, "--parallel", self.args.jobs, *build_config)
        run(self.args.ctest, "--test-dir", build, *self.ctest_config(), "-L", "torvik",
            "--no-tests=error", "--output-on-failure")
        return build

    def without_testing(self, work):
        """Testing off: torvik must not switch it on, in the consumer or in its own
        directories."""
        build = work / "without-tests"
        self.configure(self.args.consumer, build, *self.way.consumer_args, "-DBUILD_TESTING=OFF")
        stray = sorted(str(p.relative_to(build)) for p in build.rglob("CTestTestfile.cmake"))
        if stray:
            raise Failure(f"testing was enabled although the consumer turned it off: {stray}")

    def rows(self, work):
        for row in ROWS:
            print(f"== row {row.name}", flush=True)
            source = work / row.name / "source"
            source.mkdir(parents=True)
            (source / "CMakeLists.txt").write_text(row.text(self.way.use_torvik))
            (source / "main.cpp").write_text("int main() { return 0; }\n")
            build = work / row.name / "build"
            result = self.configure(source, build, *self.way.configure_args, check=False)
            error = row.errors.get(self.way.name)
            if error:
                if result.returncode == 0 or error not in " ".join(result.stdout.split()):
                    raise Failure(f"row {row.name}: the configure step should fail and say "
                                  f"'{error}'")
                continue
            if result.returncode != 0:
                raise Failure(f"row {row.name}: the configure step failed")
            self.check_code_model(build, "row_exactly_once")
            self.check_registered_test(build, "row_exactly_once")


def main():
    parser = argparse.ArgumentParser()
    for option in ("--cmake", "--ctest", "--consumer", "--work", "--jobs", "--torvik-source"):
        parser.add_argument(option, required=True)
    parser.add_argument("--way", choices=WAYS, required=True)
    parser.add_argument("--torvik-sanitize", default="")
    parser.add_argument("--config", default=None)
    parser.add_argument("configure", nargs="*")
    args = parser.parse_args()
    args.config = args.config or None

    work = pathlib.Path(args.work)
    if not work.name.startswith("embedding-"):
        raise Failure(f"refusing to clean {work}: not an embedding- directory")
    shutil.rmtree(work, ignore_errors=True)
    consumer = Consumer(args, SourceWay(args))
    consumer.build_and_run(work)
    consumer.without_testing(work)
    consumer.rows(work)


if __name__ == "__main__":
    try:
        main()
    except Failure as failure:
        print(f"embedding test failed: {failure}", file=sys.stderr)
        sys.exit(1)
