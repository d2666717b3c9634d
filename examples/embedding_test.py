#!/usr/bin/env python3
"""Builds projects that use torvik and judges what torvik does to them, in one way of getting it:

  source     the project adds torvik's source tree with add_subdirectory
  installed  torvik's build is installed into a scratch prefix (cmake --install) and packaged
             (cpack -G DEB, unpacked with dpkg-deb -x into a scratch root); the project finds
             it with find_package

In either way examples/consumer is configured, built and its CTest run, and small projects made
here show the errors and edge cases. Besides the consumer's own check passing, it judges what
torvik does to a project that uses it: its check is C++20 and carries torvik's version and
sanitizer, torvik builds no executable of its own, also when the consumer's CLI target is named
plim, puts no warning flag on the consumer's targets, needs neither GoogleTest nor Google
Benchmark, enables no testing the consumer did not ask for, and takes a CLI only as an
executable target or an absolute path. Installed, the check uses nothing of torvik's sources.
Beside the plain test, torvik_add_check registers an exploring one (EXPLORE), both strict unless
NO_STRICT is given, and that one is what makes CTest fail for a plim whose hook check shows a
message without claiming it (torvik's fake plim in that mode, --fake-plim), which the fixed
schedule lets pass. torvik's own JUnit report, written to a file through TORVIK_OUTPUT or through
--output in ARGS, has the structure CI servers read and says what CTest's output says: why an
exploration without holds failed, and the command that replays a failing run.

usage: embedding_test.py --way WAY --cmake CMAKE --ctest CTEST --consumer DIR --work DIR
                         --jobs N --torvik-source DIR [--torvik-build DIR]
                         --fake-plim FAKE [--torvik-sanitize LIST] [--config CFG]
                         -- CONFIGURE_ARGS...
"""

import argparse
import dataclasses
import json
import os
import pathlib
import re
import shlex
import shutil
import subprocess
import sys

import cmake_file_api as api

CHECK = "my_plim_exactly_once"
LAYERS = ["base", "contract", "explore", "fixture", "harness", "process", "scenario"]


class Failure(Exception):
    pass


REPLAY = re.compile(r"^replay the failing run: (.+ --seed [0-9]+)$", re.M)


def junit_report(args, path):
    """The JUnit file at path as torvik's structure check reads it (harness/tests), with its one
    testcase: the content of each of its elements."""
    checker = pathlib.Path(args.torvik_source) / "harness" / "tests" / "junit_structure.py"
    if not pathlib.Path(path).is_file():
        raise Failure(f"no JUnit report was written to {path}")
    result = subprocess.run([sys.executable, checker, path], capture_output=True, text=True,
                            check=False)
    if result.returncode != 0:
        raise Failure(f"the JUnit report {path} does not have its structure: {result.stderr}")
    cases = [case for suite in json.loads(result.stdout)["suites"] for case in suite["cases"]]
    if len(cases) != 1:
        raise Failure(f"the JUnit report {path} has {len(cases)} testcases, expected 1")
    return cases[0]


def run(*command, capture=False):
    try:
        return api.run(*command, capture=capture, show=False).stdout
    except AssertionError as error:
        raise Failure(str(error)) from None


def files_under(root):
    return {p.relative_to(root).as_posix() for p in pathlib.Path(root).rglob("*")
            if not p.is_dir()}


@dataclasses.dataclass
class Row:
    """A small project that calls torvik_add_check(row_exactly_once CLI <cli> <options>) after
    <body>."""
    name: str
    cli: str
    body: str = ""
    languages: str = "CXX"
    # What the failed configure step says, by way; a way not named here passes.
    errors: dict = dataclasses.field(default_factory=dict)
    options: str = ""
    # The exploring test's runs (None: none registered), and whether the tests are strict.
    explore: int = 40
    strict: bool = True
    args: list = dataclasses.field(default_factory=list)  # what ARGS gives both tests

    def text(self, use_torvik):
        return (f"cmake_minimum_required(VERSION 3.25)\n"
                f"project(row LANGUAGES {self.languages})\n"
                f"enable_testing()\n{self.body}\n{use_torvik}\n"
                f"torvik_add_check(row_exactly_once CLI {self.cli} {self.options})\n")


def in_every_way(error):
    return {way: error for way in WAYS}


WAYS = ["source", "installed"]
ROWS = [
    # A CLI target named plim is the consumer's, not torvik's reference plim.
    Row("named_plim", cli="plim", body="add_executable(plim main.cpp)"),
    # A name that is no target is never looked up, also where a program of that name exists.
    Row("cli_name_not_a_target", cli="plim", errors=in_every_way(
        "CLI 'plim' is neither a target (define it before this call) nor an absolute path")),
    Row("cli_library_target", cli="plim", body="add_library(plim STATIC main.cpp)",
        errors=in_every_way("CLI 'plim' is a STATIC_LIBRARY target, not an executable")),
    # ARGS reach both tests after their own, each word whole.
    Row("args_pass_through", cli="/bin/true",
        options='STRICT ARGS --show-output "--output=junit:a b.xml"', strict=True,
        args=["--show-output", "--output=junit:a b.xml"]),
    # torvik's own project() enables C++ in its directories only; the installed package
    # enables it for the project that finds it.
    Row("c_only_project", cli="/bin/true", languages="C", errors={
        "source": "C++ is not enabled in this directory: add CXX to the languages of your "
                  "project() call"}),
    # Strict is the default of a check; NO_STRICT opts out, and STRICT is accepted.
    Row("no_strict", cli="/bin/true", options="NO_STRICT", strict=False),
    Row("strict_named", cli="/bin/true", options="STRICT"),
    Row("strict_and_no_strict", cli="/bin/true", options="STRICT NO_STRICT", errors=in_every_way(
        "STRICT and NO_STRICT contradict each other")),
]


class SourceWay:
    """The consumer adds torvik's source tree; torvik's build settings are the consumer's."""
    name = "source"
    use_torvik = 'add_subdirectory("${TORVIK_SOURCE_DIR}" torvik)'

    def __init__(self, args):
        self.configure_args = [f"-DTORVIK_SOURCE_DIR={args.torvik_source}",
                               f"-DTORVIK_SANITIZE={args.torvik_sanitize}"]
        self.consumer_args = self.configure_args

    def check_torvik_targets(self, targets, check):
        torvik = [t for project, t in targets.values() if project == "torvik"]
        executables = [t["name"] for t in torvik if t["type"] == "EXECUTABLE"]
        if executables:
            raise Failure(f"torvik built executables of its own as a subproject: {executables}")
        # torvik's own targets carry its warning flags: proof that the flags are visible here.
        if not any("-Wall" in api.warning_flags(t) for t in torvik):
            raise Failure("no torvik target shows -Wall; the code model was not read right")


class InstalledWay:
    """The consumer finds torvik installed under a prefix: torvik's build settings are the
    ones it was installed with."""
    name = "installed"
    use_torvik = "find_package(torvik 0.2 CONFIG REQUIRED)"

    def __init__(self, args, prefix):
        self.args, self.prefix = args, prefix
        # Ahead of a prefix path that this build was given, e.g. for nlohmann_json.
        given = [a.split("=", 1)[1] for a in args.configure
                 if a.startswith("-DCMAKE_PREFIX_PATH=")]
        self.configure_args = ["-DCMAKE_PREFIX_PATH=" + ";".join([str(prefix), *given])]
        self.consumer_args = [*self.configure_args, "-DUSE_INSTALLED_TORVIK=ON",
                              f"-DTORVIK_SOURCE_DIR={args.torvik_source}"]

    def check_torvik_targets(self, targets, check):
        _, target = targets[check]
        source = pathlib.Path(self.args.torvik_source)
        paths = [pathlib.Path(p) for p in api.include_dirs(target) + api.source_paths(target)
                 if pathlib.Path(p).is_absolute()]
        # This test's scratch directories may well lie in torvik's tree, in its build.
        from_sources = [str(p) for p in paths
                        if p.is_relative_to(source) and not p.is_relative_to(self.args.work)]
        if from_sources:
            raise Failure(f"{check} uses torvik's sources: {from_sources}")
        if pathlib.Path(self.prefix, "share/torvik/app/main.cpp") not in paths:
            raise Failure(f"{check} is not built from the installed main.cpp: {paths}")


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
        if check not in targets:
            raise Failure(f"the consumer has no target {check}")
        self.way.check_torvik_targets(targets, check)
        own = {name: t for name, (project, t) in targets.items() if project != "torvik"}
        for name, target in own.items():
            if api.warning_flags(target):
                raise Failure(f"consumer target {name} got warning flags "
                              f"{api.warning_flags(target)}")
        self.check_the_check(targets[check][1])

    def check_the_check(self, target):
        """C++20, torvik's version, and the sanitizer of torvik's libraries, if any."""
        name = target["name"]
        standards = {g.get("languageStandard", {}).get("standard")
                     for g in target["compileGroups"]}
        if standards != {"20"}:
            raise Failure(f"{name} is built as C++ {standards}, not C++20")
        version = f'TORVIK_VERSION="{self.args.version}"'
        if version not in api.defines(target):
            raise Failure(f"{name} lacks {version}: {api.defines(target)}")
        sanitize = self.args.torvik_sanitize
        for kind, flags in (("compile", api.compile_flags(target)),
                            ("link", api.link_flags(target))):
            found = [f for f in flags if f.startswith("-fsanitize=")]
            if found != ([f"-fsanitize={sanitize}"] if sanitize else []):
                raise Failure(f"{name} has {kind} sanitizer flags {found}, expected "
                              f"'{sanitize}'")

    def check_registered_test(self, build, check, explore=40, strict=True, args=()):
        """The consumer's CTest knows exactly its check, the plain one and, unless explore is
        None, the exploring one, labelled and with a timeout that fits the runs."""
        listing = json.loads(run(self.args.ctest, "--test-dir", build, *self.ctest_config(),
                                 "--show-only=json-v1", capture=True))
        # Before the build CTest's listing has no command: CTestTestfile.cmake has it.
        commands = {}
        for name, words in re.findall(r"^add_test\(\[=\[(.+?)\]=\] (.*)\)$",
                                      (pathlib.Path(build) / "CTestTestfile.cmake").read_text(),
                                      re.M):
            program, *rest = shlex.split(words)
            commands.setdefault(name, [pathlib.PurePath(program).name, *rest])
        tests = {t["name"]: ({p["name"]: p["value"] for p in t.get("properties", [])},
                             commands.get(t["name"]))
                 for t in listing["tests"]}
        expected = [check] if explore is None else [check, f"{check}.explore"]
        if list(tests) != expected:
            raise Failure(f"the consumer's CTest has tests {list(tests)}, expected {expected}")
        properties, command = tests[check]
        if command != [check, *(["--strict"] if strict else []), *args]:
            raise Failure(f"{check} runs {command}")
        if properties.get("LABELS") != ["torvik"]:
            raise Failure(f"{check} has labels {properties.get('LABELS')}, expected ['torvik']")
        if not 60 <= properties.get("TIMEOUT", 0) <= 120:
            raise Failure(f"{check} has timeout {properties.get('TIMEOUT')}, expected 60 to 120 s")
        if explore is None:
            return
        properties, command = tests[f"{check}.explore"]
        wanted = [check, "--explore", str(explore), "--jobs", "auto",
                  *(["--strict"] if strict else []), *args]
        if command != wanted or properties.get("LABELS") != ["torvik"]:
            raise Failure(f"{check}.explore runs {command} with labels "
                          f"{properties.get('LABELS')}, expected {wanted} and ['torvik']")
        # A worst run is about 15 s: each round of runs over the processors has that much.
        processors = properties.get("PROCESSORS", 0)
        rounds = -(-explore // max(processors, 1))
        if not 1 <= processors <= explore or properties.get("TIMEOUT") != 15 * rounds + 60:
            raise Failure(f"{check}.explore has timeout {properties.get('TIMEOUT')} on "
                          f"{processors} processors for {explore} runs")

    def ctest_config(self):
        return ["-C", self.args.config] if self.args.config else []

    def build_and_run(self, source, build, check, *extra):
        """Testing on, as include(CTest) leaves it; the two packages that only torvik's own
        tests and benchmarks need are made unfindable."""
        self.configure(source, build, *extra, "-DCMAKE_DISABLE_FIND_PACKAGE_GTest=ON",
                       "-DCMAKE_DISABLE_FIND_PACKAGE_benchmark=ON")
        self.check_code_model(build, check)
        self.check_registered_test(build, check)
        build_config = ["--config", self.args.config] if self.args.config else []
        run(self.args.cmake, "--build", build, "--parallel", self.args.jobs, *build_config)
        run(self.args.ctest, "--test-dir", build, *self.ctest_config(), "-L", "torvik",
            "--no-tests=error", "--output-on-failure")

    def explored_without_holds(self, build):
        """With holds off the exploring test, strict by default, fails and says why, on CTest's
        output and in the JUnit report that TORVIK_OUTPUT writes, where no run failed and so
        no command offers to replay one."""
        report = pathlib.Path(build) / "without-holds.xml"
        result = api.run(self.args.ctest, "--test-dir", build, *self.ctest_config(),
                         "-R", r"\.explore$", "--output-on-failure", capture=True, check=False,
                         env=dict(os.environ, TORVIK_NO_HOLDS="1",
                                  TORVIK_OUTPUT=f"junit:{report}"))
        if result.returncode == 0:
            raise Failure(f"{CHECK}.explore passed with holds off under its default STRICT")
        why = "explored without holds (TORVIK_NO_HOLDS=1 is set)"
        if why not in result.stdout:
            raise Failure(f"{CHECK}.explore does not say that it explored without holds")
        failure = junit_report(self.args, report)["failure"] or {}
        if why not in failure.get("message", ""):
            raise Failure(f"the JUnit report's failure does not say why: {failure}")
        if REPLAY.search(failure.get("text", "")):
            raise Failure(f"the JUnit report offers to replay a run that passed: {failure}")

    def faulty_plim(self, work):
        """A plim whose hook check shows the waiting message without claiming it: the plain
        test may pass, the exploring one fails, and so does the CTest run, naming the seed."""
        print("== faulty plim", flush=True)
        plim = work / "faulty" / "plim"
        plim.parent.mkdir(parents=True)
        plim.write_text(f'#!/bin/sh\nFAKE_PLIM_MODE=racy_hook_peeks exec '
                        f'"{self.args.fake_plim}" "$@"\n')
        plim.chmod(0o755)
        # Both tests write the file, the exploring one last.
        row = Row("faulty", cli=str(plim), options='ARGS "--output=junit:torvik report.xml"')
        source, build = work / "faulty" / "source", work / "faulty" / "build"
        source.mkdir()
        (source / "CMakeLists.txt").write_text(row.text(self.way.use_torvik))
        self.configure(source, build, *self.way.configure_args)
        build_config = ["--config", self.args.config] if self.args.config else []
        run(self.args.cmake, "--build", build, "--parallel", self.args.jobs, *build_config)
        result = api.run(self.args.ctest, "--test-dir", build, *self.ctest_config(),
                         "--output-on-failure", capture=True, check=False)
        failed = re.findall(r"^\s*\d+ - (\S+) \(Failed\)", result.stdout, re.M)
        if result.returncode == 0 or "row_exactly_once.explore" not in failed:
            raise Failure(f"ctest should fail through row_exactly_once.explore; failed: {failed}")
        replays = REPLAY.findall(result.stdout)
        if not replays:
            raise Failure("the exploring test's output does not say how to replay the failure")
        # The report of the exploring test, in the test's working directory: the failing run,
        # with the command that CTest's output gives.
        failure = junit_report(self.args, build / "torvik report.xml")["failure"] or {}
        in_report = REPLAY.findall(failure.get("text", ""))
        if len(in_report) != 1 or in_report[0] not in replays:
            raise Failure(f"the JUnit report's failure replays {in_report}, CTest's output "
                          f"{replays}")
        program = shlex.split(in_report[0])[0]
        if pathlib.Path(program).name != "row_exactly_once" or not os.access(program, os.X_OK):
            raise Failure(f"the replay command does not run the check: {in_report[0]}")

    def example(self, work):
        build = work / "with-tests"
        self.build_and_run(self.args.consumer, build, CHECK, *self.way.consumer_args)
        self.explored_without_holds(build)
        # The consumer has no install rules; torvik adds none to it.
        installed = work / "consumer-install"
        run(self.args.cmake, "--install", build, "--prefix", installed)
        if files_under(installed):
            raise Failure(f"installing the consumer installed {sorted(files_under(installed))}")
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
            self.check_registered_test(build, "row_exactly_once", row.explore, row.strict,
                                       row.args)


def check_installed_tree(args, prefix):
    """Every header of the libraries, the check's main(), the package configuration, the two
    commands and the README; no other program, and none named plim."""
    source = pathlib.Path(args.torvik_source)
    headers = {p.relative_to(source).as_posix() for layer in LAYERS
               for p in (source / layer).rglob("*.hpp")
               if not {"tests", "testing"} & set(p.relative_to(source).parts)}
    installed = files_under(prefix / "include" / "torvik")
    if installed != headers:
        raise Failure(f"installed headers differ: missing {sorted(headers - installed)}, "
                      f"extra {sorted(installed - headers)}")
    files = files_under(prefix)
    for needed in ("share/torvik/app/main.cpp", "share/doc/torvik/README.md"):
        if needed not in files:
            raise Failure(f"{needed} is not installed")
    config = {pathlib.PurePath(f).name for f in files if "/cmake/torvik/" in f}
    for needed in ("torvikConfig.cmake", "torvikConfigVersion.cmake", "torvikTargets.cmake",
                   "torvik_add_check.cmake"):
        if needed not in config:
            raise Failure(f"{needed} is not installed: {sorted(config)}")
    programs = sorted(f for f in files if f.startswith("bin/"))
    if programs != ["bin/torvik-reference-plim", "bin/torvik-stress"]:
        raise Failure(f"installed programs are {programs}")
    for program in programs:
        if not os.access(prefix / program, os.X_OK):
            raise Failure(f"{program} is not executable")


def check_version_request(consumer, work):
    """A request for a later minor version than the installed one is refused."""
    major, minor, _ = consumer.args.version.split(".")
    source = work / "later_version" / "source"
    source.mkdir(parents=True)
    (source / "CMakeLists.txt").write_text(
        "cmake_minimum_required(VERSION 3.25)\nproject(later LANGUAGES CXX)\n"
        f"find_package(torvik {major}.{int(minor) + 1} CONFIG REQUIRED)\n")
    result = consumer.configure(source, work / "later_version" / "build",
                                *consumer.way.configure_args, check=False)
    said = " ".join(result.stdout.split())
    if result.returncode == 0 or "compatible with requested version" not in said:
        raise Failure("find_package should refuse a later minor version than the installed one")


def check_package(consumer, work, prefix):
    """The Debian package: its control fields, the same files as the installed prefix, and a
    check of its reference plim built from it alone, unpacked without root rights."""
    args = consumer.args
    package_dir = work / "package"
    config = ["-C", args.config] if args.config else []
    cpack = pathlib.Path(args.cmake).with_name("cpack")
    run(cpack, "--config", pathlib.Path(args.torvik_build) / "CPackConfig.cmake", "-G", "DEB",
        "-B", package_dir, *config)
    [deb] = package_dir.glob("*.deb")
    info = run("dpkg-deb", "-I", deb, capture=True)
    print(info, flush=True)
    fields = dict(re.findall(r"^ (\S+): (.*)$", info, re.M))
    if fields.get("Package") != "torvik" or fields.get("Version") != args.version:
        raise Failure(f"package {fields.get('Package')} {fields.get('Version')}")
    depends = [d.split()[0] for d in fields.get("Depends", "").split(",")]
    if sorted(depends) != ["cmake", "g++", "nlohmann-json3-dev", "python3"]:
        raise Failure(f"the package depends on {depends}")
    root = work / "root"
    run("dpkg-deb", "-x", deb, root)
    if files_under(root / "usr") != files_under(prefix):
        raise Failure(f"the package differs from the installed prefix: "
                      f"{sorted(files_under(root / 'usr') ^ files_under(prefix))}")

    packaged = InstalledWay(args, root / "usr")
    source = work / "packaged_reference" / "source"
    source.mkdir(parents=True)
    (source / "CMakeLists.txt").write_text(Row(
        "packaged_reference", cli=str(root / "usr/bin/torvik-reference-plim")).text(
        packaged.use_torvik))
    Consumer(args, packaged).build_and_run(source, work / "packaged_reference" / "build",
                                           "row_exactly_once", *packaged.configure_args)
    check_failure_position(Consumer(args, packaged), work / "packaged_failure")


def check_failure_position(consumer, work):
    """A check of a plim that fails (/bin/false writes no session file) names the failing step
    relative to torvik's source root, not as a path of the machine that built the package."""
    source, build = work / "source", work / "build"
    source.mkdir(parents=True)
    (source / "CMakeLists.txt").write_text(
        Row("packaged_failure", cli="/bin/false").text(consumer.way.use_torvik))
    consumer.configure(source, build, *consumer.way.configure_args)
    build_config = ["--config", consumer.args.config] if consumer.args.config else []
    run(consumer.args.cmake, "--build", build, "--parallel", consumer.args.jobs, *build_config)
    [check] = [p for p in build.rglob("row_exactly_once") if p.is_file()]
    result = subprocess.run([check, "--color", "never"], stdin=subprocess.DEVNULL,
                            capture_output=True, text=True, timeout=120)
    positions = re.findall(r"^at (\S+):\d+:\d+$", result.stdout, re.M)
    if result.returncode != 101 or not positions:
        raise Failure(f"the check of /bin/false should fail with a position: exit "
                      f"{result.returncode}, output {result.stdout!r}")
    for position in positions:
        if pathlib.PurePath(position).is_absolute() or not (
                pathlib.Path(consumer.args.torvik_source) / position).is_file():
            raise Failure(f"failure position {position} is not a path in torvik's source root")


def main():
    parser = argparse.ArgumentParser()
    for option in ("--cmake", "--ctest", "--consumer", "--work", "--jobs", "--torvik-source"):
        parser.add_argument(option, required=True)
    parser.add_argument("--way", choices=WAYS, required=True)
    parser.add_argument("--torvik-build", help="the build that the installed way installs")
    parser.add_argument("--torvik-sanitize", default="")
    parser.add_argument("--fake-plim", required=True, help="torvik's fault-injecting plim")
    parser.add_argument("--config", default=None)
    parser.add_argument("configure", nargs="*")
    args = parser.parse_args()
    args.config = args.config or None
    project = (pathlib.Path(args.torvik_source) / "CMakeLists.txt").read_text()
    args.version = re.search(r"project\(torvik VERSION (\S+)", project).group(1)

    work = pathlib.Path(args.work)
    if not work.name.startswith("embedding-"):
        raise Failure(f"refusing to clean {work}: not an embedding- directory")
    shutil.rmtree(work, ignore_errors=True)
    work.mkdir(parents=True)

    if args.way == "source":
        consumer = Consumer(args, SourceWay(args))
    else:
        if not args.torvik_build:
            raise Failure("--way installed needs --torvik-build")
        prefix = work / "prefix"
        config = ["--config", args.config] if args.config else []
        run(args.cmake, "--install", args.torvik_build, "--prefix", prefix, *config)
        check_installed_tree(args, prefix)
        consumer = Consumer(args, InstalledWay(args, prefix))
    built = consumer.example(work)
    consumer.without_testing(work)
    consumer.rows(work)
    consumer.faulty_plim(work)
    if args.way == "installed":
        check_version_request(consumer, work)
        # The stress runner, installed as a command, against the check built from the prefix.
        run(prefix / "bin" / "torvik-stress", "--runs", "2", "--parallel", "2", built / CHECK)
        check_package(consumer, work, prefix)


if __name__ == "__main__":
    try:
        main()
    except Failure as failure:
        print(f"embedding test failed: {failure}", file=sys.stderr)
        sys.exit(1)
