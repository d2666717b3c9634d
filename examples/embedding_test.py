#!/usr/bin/env python3
"""Builds examples/consumer, a project that adds torvik as a subdirectory, and runs its CTest.

Besides the consumer's own check passing, it judges what torvik does to a project that embeds
it: it builds no executable of its own, also when the consumer's CLI target is named plim, puts
no warning flag on the consumer's targets, needs neither GoogleTest nor Google Benchmark, and
enables no testing the consumer did not ask for.

usage: embedding_test.py --cmake CMAKE --ctest CTEST --consumer DIR --work DIR --jobs N
                         [--config CFG] -- CONFIGURE_ARGS...
"""

import argparse
import json
import pathlib
import re
import shutil
import subprocess
import sys

CHECK = "my_plim_exactly_once"

# A consumer whose CLI target has the reference plim's name; it is configured, not built.
NAMED_PLIM = """cmake_minimum_required(VERSION 3.25)
project(named_plim LANGUAGES CXX)
enable_testing()
add_executable(plim main.cpp)
add_subdirectory("${TORVIK_SOURCE_DIR}" torvik)
torvik_add_check(plim_exactly_once CLI plim)
"""


class Failure(Exception):
    pass


def run(*command, capture=False):
    print("+ " + " ".join(str(part) for part in command), flush=True)
    result = subprocess.run([str(part) for part in command], text=True,
                            stdout=subprocess.PIPE if capture else None)
    if result.returncode != 0:
        raise Failure(f"{command[0]} exited with {result.returncode}")
    return result.stdout


def configure(args, source, build, *extra):
    # A stateless file-API query: CMake writes its code model into the build tree.
    query = build / ".cmake" / "api" / "v1" / "query"
    query.mkdir(parents=True)
    (query / "codemodel-v2").touch()
    run(args.cmake, "-S", source, "-B", build, *args.configure, *extra)


def load_targets(build, config):
    """(project name, target json) for every target of the build's code model."""
    reply = build / ".cmake" / "api" / "v1" / "reply"
    index = json.loads(max(reply.glob("index-*.json")).read_text())
    model = json.loads((reply / index["reply"]["codemodel-v2"]["jsonFile"]).read_text())
    configuration = next(c for c in model["configurations"]
                         if config is None or c["name"] == config)
    projects = [p["name"] for p in configuration["projects"]]
    return [(projects[t["projectIndex"]], json.loads((reply / t["jsonFile"]).read_text()))
            for t in configuration["targets"]]


def warning_flags(target):
    fragments = (f["fragment"] for group in target.get("compileGroups", [])
                 for f in group.get("compileCommandFragments", []))
    return [flag for fragment in fragments for flag in fragment.split()
            if re.match(r"-W(?!l,)", flag)]


def check_code_model(build, config, check):
    targets = load_targets(build, config)
    torvik = [t for project, t in targets if project == "torvik"]
    own = [t for project, t in targets if project != "torvik"]
    executables = [t["name"] for t in torvik if t["type"] == "EXECUTABLE"]
    if executables:
        raise Failure(f"torvik built executables of its own as a subproject: {executables}")
    # torvik's own targets carry its warning flags: proof that the flags are visible here.
    if not any("-Wall" in warning_flags(t) for t in torvik):
        raise Failure("no torvik target shows -Wall; the code model was not read right")
    for target in own:
        if warning_flags(target):
            raise Failure(f"consumer target {target['name']} got warning flags "
                          f"{warning_flags(target)}")
    if check not in [t["name"] for t in own]:
        raise Failure(f"the consumer has no target {check}")


def check_registered_test(args, build, check):
    """The consumer's CTest knows exactly its check, labelled and with a timeout."""
    config = ["-C", args.config] if args.config else []
    listing = json.loads(run(args.ctest, "--test-dir", build, *config,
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


def main():
    parser = argparse.ArgumentParser()
    for option in ("--cmake", "--ctest", "--consumer", "--work", "--jobs"):
        parser.add_argument(option, required=True)
    parser.add_argument("--config", default=None)
    parser.add_argument("configure", nargs="*")
    args = parser.parse_args()
    args.config = args.config or None

    work = pathlib.Path(args.work)
    if work.name != "consumer-build":
        raise Failure(f"refusing to clean {work}: not a consumer-build directory")
    shutil.rmtree(work, ignore_errors=True)

    # Testing on, as include(CTest) leaves it; the two packages that only torvik's own tests
    # and benchmarks need are made unfindable.
    with_tests = work / "with-tests"
    configure(args, args.consumer, with_tests, "-DCMAKE_DISABLE_FIND_PACKAGE_GTest=ON",
              "-DCMAKE_DISABLE_FIND_PACKAGE_benchmark=ON")
    check_code_model(with_tests, args.config, CHECK)
    check_registered_test(args, with_tests, CHECK)
    build_config = ["--config", args.config] if args.config else []
    run(args.cmake, "--build", with_tests, "--parallel", args.jobs, *build_config)
    config = ["-C", args.config] if args.config else []
    run(args.ctest, "--test-dir", with_tests, *config, "-L", "torvik", "--no-tests=error",
        "--output-on-failure")

    # A CLI target named plim is the consumer's, not torvik's reference plim.
    named_plim = work / "named-plim"
    (named_plim / "source").mkdir(parents=True)
    (named_plim / "source" / "CMakeLists.txt").write_text(NAMED_PLIM)
    (named_plim / "source" / "main.cpp").write_text("int main() { return 0; }\n")
    configure(args, named_plim / "source", named_plim / "build")
    check_code_model(named_plim / "build", args.config, "plim_exactly_once")
    check_registered_test(args, named_plim / "build", "plim_exactly_once")

    # Testing off: torvik must not switch it on, in the consumer or in its own directories.
    without_tests = work / "without-tests"
    configure(args, args.consumer, without_tests, "-DBUILD_TESTING=OFF")
    stray = sorted(str(p.relative_to(without_tests))
                   for p in without_tests.rglob("CTestTestfile.cmake"))
    if stray:
        raise Failure(f"testing was enabled although the consumer turned it off: {stray}")


if __name__ == "__main__":
    try:
        main()
    except Failure as failure:
        print(f"embedding test failed: {failure}", file=sys.stderr)
        sys.exit(1)
