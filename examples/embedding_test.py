#!/usr/bin/env python3
"""Builds examples/consumer, a project that adds torvik as a subdirectory, and runs its CTest.

Besides the consumer's own check passing, it judges what torvik does to a project that embeds
it: it builds no executable of its own, puts no warning flag on the consumer's targets, needs
neither GoogleTest nor Google Benchmark, and enables no testing the consumer did not ask for.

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


class Failure(Exception):
    pass


def run(*command, capture=False):
    print("+ " + " ".join(str(part) for part in command), flush=True)
    result = subprocess.run([str(part) for part in command], text=True,
                            stdout=subprocess.PIPE if capture else None)
    if result.returncode != 0:
        raise Failure(f"{command[0]} exited with {result.returncode}")
    return result.stdout


def configure(args, build, *extra):
    # A stateless file-API query: CMake writes its code model into the build tree.
    query = build / ".cmake" / "api" / "v1" / "query"
    query.mkdir(parents=True)
    (query / "codemodel-v2").touch()
    run(args.cmake, "-S", args.consumer, "-B", build, *args.configure, *extra)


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


def check_code_model(build, config):
    targets = load_targets(build, config)
    torvik = [t for project, t in targets if project == "torvik"]
    own = [t for project, t in targets if project != "torvik"]
    executables = [t["name"] for t in torvik if t["type"] == "EXECUTABLE"]
    if executables:
        raise Failure(f"torvik built executables of its own as a subproject: {executables}")
    # torvik's own targets carry its warning flags: proof that the flags are visible here.
    if not any("-Werror" in warning_flags(t) for t in torvik):
        raise Failure("no torvik target shows -Werror; the code model was not read right")
    for target in own:
        if warning_flags(target):
            raise Failure(f"consumer target {target['name']} got warning flags "
                          f"{warning_flags(target)}")
    if CHECK not in [t["name"] for t in own]:
        raise Failure(f"the consumer has no target {CHECK}")


def check_registered_test(args, build):
    config = ["-C", args.config] if args.config else []
    listing = json.loads(run(args.ctest, "--test-dir", build, *config,
                             "--show-only=json-v1", capture=True))
    tests = {t["name"]: {p["name"]: p["value"] for p in t.get("properties", [])}
             for t in listing["tests"]}
    if list(tests) != [CHECK]:
        raise Failure(f"the consumer's CTest has tests {list(tests)}, expected [{CHECK}]")
    properties = tests[CHECK]
    if properties.get("LABELS") != ["torvik"]:
        raise Failure(f"{CHECK} has labels {properties.get('LABELS')}, expected ['torvik']")
    if not 60 <= properties.get("TIMEOUT", 0) <= 120:
        raise Failure(f"{CHECK} has timeout {properties.get('TIMEOUT')}, expected 60 to 120 s")
    run(args.ctest, "--test-dir", build, *config, "-L", "torvik", "--no-tests=error",
        "--output-on-failure")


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
    configure(args, with_tests, "-DCMAKE_DISABLE_FIND_PACKAGE_GTest=ON",
              "-DCMAKE_DISABLE_FIND_PACKAGE_benchmark=ON")
    check_code_model(with_tests, args.config)
    build_config = ["--config", args.config] if args.config else []
    run(args.cmake, "--build", with_tests, "--parallel", args.jobs, *build_config)
    check_registered_test(args, with_tests)

    # Testing off: torvik must not switch it on, in the consumer or in its own directories.
    without_tests = work / "without-tests"
    configure(args, without_tests, "-DBUILD_TESTING=OFF")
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
