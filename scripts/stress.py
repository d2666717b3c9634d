#!/usr/bin/env python3
"""Stress runner: runs a torvik executable many times, some at once, and reports how it fared.

usage: scripts/stress.py [--runs N] [--parallel P] [--cpu-load K] [--claim-delay-max-us D]
                         [--sweep] [--timeout S] [--keep-going] [--progress-every S] [TORVIK]

Every run gets a fresh TMPDIR of its own, which must be empty when the run ends; the runs'
torvik and everything it starts share a process group, which is killed when the run outlasts
the timeout and must be empty when torvik has exited. torvik's own report says which path
delivered and what warnings the run had, for any plim. With --claim-delay-max-us or --sweep,
the reference plim's PLIM_REF_CLAIM_DELAY_US goes from 0 on the first run to D on the last
(other plims ignore it). Stops at the first failure unless --keep-going, and prints that run's
report as torvik wrote it. While it runs, a progress line on stderr: updated in place on a
terminal, else a line every --progress-every seconds. The summary says loudly when one of the
two paths delivered in none of the passed runs. Exit status: 0 every run passed, 1 a run
failed, 2 a usage error, 130 interrupted.

Schedules are explored by torvik itself: `torvik --explore N --jobs P` runs N runs under drawn
schedules, P at once, and names the failing run's seed.
"""
import argparse
import collections
import dataclasses
import os
import re
import select
import signal
import statistics
import subprocess
import sys
import tempfile
import threading
import time
from pathlib import Path

# The pool and process scan shared with the interrupt storm; installed, this file is a link
# into the directory that holds both.
sys.path.insert(0, str(Path(__file__).resolve().parent))
from runpool import Pool, live_processes, remove_tree  # noqa: E402

# In torvik's source tree, the torvik of its build; installed (no source tree around the
# script), none: the check is the one the user's build made, and must be given.
SOURCE_ROOT = Path(__file__).resolve().parent.parent
DEFAULT_TORVIK = (SOURCE_ROOT / "build" / "torvik"
                  if (SOURCE_ROOT / "CMakeLists.txt").is_file() else None)
DEFAULT_SWEEP_US = 100_000
# The case's own bounds add up to well under this; a run that outlasts it is hung.
DEFAULT_TIMEOUT_S = 120.0
DEFAULT_PROGRESS_S = 5.0
# How often the progress line is redrawn on a terminal.
TERMINAL_REDRAW_S = 0.2
PATHS = (("stream", "the stream"), ("hook", "the hook check"))
# The failure forms whose fixed prefix is followed by a message of the case's own; the kind
# keeps that message up to its first ':'.
PREFIXED_FORMS = ("equality check failed: ",)
CASE_LINE = re.compile(r"^test (?P<name>.*) \.\.\. (?P<word>ok|FAILED) \(")

# A busy process that ends by itself when its parent has gone, so that no load outlives a
# runner that was killed outright.
LOAD_CODE = """
import os, sys
parent = int(sys.argv[1])
while os.getppid() == parent:
    n = 0
    for i in range(200000):
        n += i * i
"""


def failure_kind(first_line):
    """The grouping key of a failure message: its first line up to the first ':' (after the
    fixed prefix of a form that has one), or the whole first line."""
    for prefix in PREFIXED_FORMS:
        if first_line.startswith(prefix):
            rest = first_line[len(prefix):]
            return prefix + rest.split(":", 1)[0]
    return first_line.split(":", 1)[0]


@dataclasses.dataclass
class Report:
    """What the runner reads in torvik's pretty report (run with --color never)."""
    failure: str | None = None        # the first line of the first failure's message
    delivered_by: str | None = None   # as a passed case says; None: not said
    warnings: list = dataclasses.field(default_factory=list)


def read_report(text):
    """Reads a passed case's lines ("  delivered by: P", "  warning: W"), a failure section's
    message (the line after "at FILE:LINE:COLUMN") and its record's "warning: W" lines. Anything
    else, a torvik that writes something else, say, reads as nothing."""
    report, section, lines = Report(), None, text.splitlines()
    for number, line in enumerate(lines):
        case = CASE_LINE.match(line)
        if case:
            section = "passed" if case["word"] == "ok" else None
        elif line.startswith("---- ") and line.endswith(" record ----"):
            section = "record"
        elif line.startswith("---- ") and line.endswith(" ----"):
            section = None
            following = lines[number + 1:number + 3]
            if report.failure is None and len(following) == 2 and following[0].startswith("at "):
                report.failure = following[1]
        elif section == "passed" and line.startswith("  delivered by: "):
            report.delivered_by = report.delivered_by or line[len("  delivered by: "):]
        elif section == "passed" and line.startswith("  warning: "):
            report.warnings.append(line[len("  warning: "):])
        elif section == "record" and line.startswith("warning: "):
            report.warnings.append(line[len("warning: "):])
        elif line == "" or (section == "passed" and not line.startswith("  ")):
            section = None
    return report


def parse_args(argv):
    parser = argparse.ArgumentParser(
        prog="stress.py", description=__doc__.splitlines()[0],
        formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("torvik", nargs="?", metavar="TORVIK", default=None,
                        help=f"the torvik executable (default: {DEFAULT_TORVIK})"
                        if DEFAULT_TORVIK else "the torvik executable: the check that "
                        "torvik_add_check made in your build (required)")
    parser.add_argument("--runs", type=int, default=100, metavar="N", help="runs in all (100)")
    parser.add_argument("--parallel", type=int, default=4, metavar="P", help="runs at once (4)")
    parser.add_argument("--cpu-load", type=int, default=0, metavar="K",
                        help="busy processes beside the runs (0)")
    parser.add_argument("--claim-delay-max-us", type=int, default=None, metavar="D",
                        help="sweep PLIM_REF_CLAIM_DELAY_US from 0 to D across the runs")
    parser.add_argument("--sweep", action="store_true",
                        help=f"the same with D = {DEFAULT_SWEEP_US}")
    parser.add_argument("--timeout", type=float, default=DEFAULT_TIMEOUT_S, metavar="S",
                        help="seconds before a run counts as hung and is killed "
                             f"({DEFAULT_TIMEOUT_S:g})")
    parser.add_argument("--keep-going", action="store_true",
                        help="do not stop at the first failure")
    parser.add_argument("--progress-every", type=float, default=DEFAULT_PROGRESS_S, metavar="S",
                        help="seconds between progress lines when stderr is not a terminal; "
                             f"0: no progress ({DEFAULT_PROGRESS_S:g})")
    args = parser.parse_args(argv)

    for name, least in (("runs", 1), ("parallel", 1), ("cpu_load", 0)):
        if getattr(args, name) < least:
            parser.error(f"--{name.replace('_', '-')} must be at least {least}, "
                         f"not {getattr(args, name)}")
    if args.claim_delay_max_us is not None and args.claim_delay_max_us < 0:
        parser.error(f"--claim-delay-max-us must not be negative, not {args.claim_delay_max_us}")
    if not args.timeout > 0:
        parser.error(f"--timeout must be positive, not {args.timeout:g}")
    if not args.progress_every >= 0:
        parser.error(f"--progress-every must not be negative, not {args.progress_every:g}")
    if args.sweep and args.claim_delay_max_us is None:
        args.claim_delay_max_us = DEFAULT_SWEEP_US
    if args.torvik is None and DEFAULT_TORVIK is None:
        parser.error("TORVIK is required: the check that torvik_add_check made in your build")
    args.torvik = Path(args.torvik) if args.torvik is not None else DEFAULT_TORVIK
    if not args.torvik.is_file() or not os.access(args.torvik, os.X_OK):
        parser.error(f"TORVIK {args.torvik} is not an executable file")
    args.torvik = args.torvik.resolve()
    return args


@dataclasses.dataclass
class Outcome:
    index: int
    delay_us: int | None
    wall: float
    kind: str | None = None       # None: passed
    report: str = ""
    notes: list = dataclasses.field(default_factory=list)
    delivered_by: str | None = None
    warnings: list = dataclasses.field(default_factory=list)
    interrupted: bool = False


def wait_for_exit(pid, timeout):
    """Waits up to `timeout` seconds for the child to exit, without reaping it (so that its
    pid, and with it its process group id, stays ours); True when it has exited."""
    deadline = time.monotonic() + timeout
    pidfd = os.pidfd_open(pid)
    try:
        poller = select.poll()
        poller.register(pidfd, select.POLLIN)
        while os.waitid(os.P_PID, pid, os.WEXITED | os.WNOWAIT | os.WNOHANG) is None:
            left = deadline - time.monotonic()
            if left <= 0:
                return False
            poller.poll(max(1, int(left * 1000)))
        return True
    finally:
        os.close(pidfd)


def leftover_processes(pgid, tmpdir):
    """Kills what the run left: members of torvik's group other than its exited leader, and any
    process that has the run's own TMPDIR in its environment (plim's calls run in process groups
    of their own, and inherit it). True if there were any."""
    marker = f"TMPDIR={tmpdir}".encode() + b"\0"
    members = [pid for pid, _, group, environment in live_processes()
               if pid != pgid and (group == pgid or marker in environment)]
    for pid in members:
        try:
            os.kill(pid, signal.SIGKILL)  # ours: it carries this run's TMPDIR or group
        except OSError:
            pass
    return bool(members)


def exit_text(code):
    return f"killed by signal {-code}" if code < 0 else f"exit status {code}"


class Runner:
    def __init__(self, args):
        self.args = args
        self.pool = Pool(args.runs, args.parallel, self.run_one, self.done)
        self.lock = self.pool.lock
        self.running = {}  # run index -> Popen, unreaped
        self.interrupted = False
        self.outcomes = []
        self.first_failure = None
        self.progress = Progress(args.progress_every, sys.stderr)

    def run_one(self, index):
        delay = None
        if self.args.claim_delay_max_us is not None:
            delay = self.args.claim_delay_max_us * index // max(self.args.runs - 1, 1)
        run_dir = Path(tempfile.mkdtemp(prefix="torvik-stress-"))
        try:
            tmpdir = run_dir / "tmp"
            tmpdir.mkdir()
            env = dict(os.environ, TMPDIR=str(tmpdir))
            if delay is not None:
                env["PLIM_REF_CLAIM_DELAY_US"] = str(delay)
            outcome = self.execute(Outcome(index, delay, 0.0), env, run_dir, tmpdir)
            left = sorted(p.name for p in tmpdir.iterdir())
            if left:
                outcome.notes.append(f"left files behind in TMPDIR: {', '.join(left)}")
                outcome.kind = outcome.kind or "left files behind"
            return outcome
        finally:
            remove_tree(run_dir)

    def execute(self, outcome, env, run_dir, tmpdir):
        output_path, errors_path = run_dir / "output", run_dir / "stderr"
        with open(output_path, "wb") as output, open(errors_path, "wb") as errors:
            start = time.monotonic()
            proc = subprocess.Popen([str(self.args.torvik), "--color", "never"],
                                    stdin=subprocess.DEVNULL, stdout=output, stderr=errors,
                                    env=env, start_new_session=True)
            with self.lock:
                self.running[outcome.index] = proc
                if self.interrupted:
                    os.killpg(proc.pid, signal.SIGKILL)
            exited = wait_for_exit(proc.pid, self.args.timeout)
            outcome.wall = time.monotonic() - start
            with self.lock:
                del self.running[outcome.index]
                outcome.interrupted = self.interrupted
            # torvik is still unreaped, so its group id cannot have been reused: whatever else
            # is in the group now is a process it started and left running.
            if not exited:
                os.killpg(proc.pid, signal.SIGKILL)
            leftover = leftover_processes(proc.pid, tmpdir) and exited
            proc.wait()
        outcome.report = output_path.read_text(errors="replace")
        torvik_stderr = errors_path.read_text(errors="replace")
        if torvik_stderr:
            outcome.report += "---- torvik's stderr ----\n" + torvik_stderr
        report = read_report(outcome.report)
        outcome.delivered_by, outcome.warnings = report.delivered_by, report.warnings
        if not exited:
            outcome.kind = f"timed out after {self.args.timeout:g} s"
            outcome.notes.append(
                f"the run was still going after {self.args.timeout:g} s and was killed")
        elif proc.returncode != 0:
            outcome.kind = (failure_kind(report.failure) if report.failure
                            else exit_text(proc.returncode))
            outcome.notes.append(exit_text(proc.returncode))
        if leftover:
            outcome.notes.append("left processes behind in its process group (killed)")
            outcome.kind = outcome.kind or "left processes behind"
        return outcome

    def done(self, _index, outcome):
        """The pool's report of an ended run, with the lock held; True stops the pool."""
        if outcome.interrupted:
            return True
        self.outcomes.append(outcome)
        if outcome.kind is None:
            return False
        self.progress.clear()
        if self.first_failure is None:
            self.first_failure = outcome
            print_report(outcome)
        else:
            print(f"run {describe(outcome)} failed: {outcome.kind}", flush=True)
        return not self.args.keep_going

    def interrupt(self):
        with self.lock:
            self.pool.stopping = self.interrupted = True
            for proc in self.running.values():
                os.killpg(proc.pid, signal.SIGKILL)

    def run(self, interrupt_requested):
        """Runs the pool; the signal handler sets `interrupt_requested`."""
        def tick():
            if interrupt_requested.is_set() and not self.interrupted:
                self.interrupt()
            with self.lock:
                self.progress.tick(self.progress_text())
        self.pool.run_all(tick)
        with self.lock:
            self.progress.clear()

    def progress_text(self):
        """The progress line; call with the lock held."""
        passed = sum(1 for o in self.outcomes if o.kind is None)
        paths = collections.Counter(o.delivered_by for o in self.outcomes if o.delivered_by)
        split = ", ".join(f"{path} {paths[path]}" for path, _ in PATHS)
        return (f"stress: {len(self.outcomes)} of {self.args.runs} runs done, {passed} passed, "
                f"{len(self.outcomes) - passed} failed, {len(self.running)} running; "
                f"delivered by {split}")


class Progress:
    """The progress line on `stream`: redrawn in place on a terminal, else written as a line
    every `every` seconds; `every` 0 writes none. Called with the runner's lock held, so that
    a report printed meanwhile never lands inside the line."""

    def __init__(self, every, stream):
        self.every = every
        self.stream = stream
        self.terminal = stream.isatty()
        self.started = time.monotonic()
        self.last = self.started
        self.shown = False

    def tick(self, text):
        if self.every == 0:
            return
        now = time.monotonic()
        elapsed = f" ({now - self.started:.0f} s)"
        if self.terminal:
            if now - self.last >= TERMINAL_REDRAW_S or not self.shown:
                self.stream.write(f"\r\x1b[K{text}{elapsed}")
                self.stream.flush()
                self.last, self.shown = now, True
        elif now - self.last >= self.every:
            self.stream.write(f"{text}{elapsed}\n")
            self.stream.flush()
            self.last = now

    def clear(self):
        """Takes the line off a terminal; the next tick draws it again."""
        if self.terminal and self.shown:
            self.stream.write("\r\x1b[K")
            self.stream.flush()
            self.shown = False


def describe(outcome):
    text = str(outcome.index + 1)
    if outcome.delay_us is not None:
        text += f" (PLIM_REF_CLAIM_DELAY_US={outcome.delay_us})"
    return text


def print_report(outcome):
    print(f"==== run {describe(outcome)} failed: {outcome.kind} ====")
    print(outcome.report, end="" if outcome.report.endswith("\n") or not outcome.report else "\n")
    for note in outcome.notes:
        print(f"stress: {note}")
    print(f"==== end of run {outcome.index + 1} ====", flush=True)


def percent(part, whole):
    return f"{100 * part / whole:.1f}%" if whole else "-"


def print_summary(args, runner):
    outcomes = runner.outcomes
    failed = [o for o in outcomes if o.kind is not None]
    print()
    ended = ""
    if runner.interrupted:
        ended = " (interrupted)"
    elif runner.pool.errors:
        ended = " (stopped by an error of the runner)"
    elif len(outcomes) < args.runs:
        ended = " (stopped at the first failure)"
    print(f"runs: {len(outcomes)} of {args.runs}{ended}, passed: {len(outcomes) - len(failed)}, "
          f"failed: {len(failed)}")
    for kind, count in collections.Counter(o.kind for o in failed).most_common():
        print(f"  {count:6d}  {kind}")
    print_deliveries([o for o in outcomes if o.kind is None])
    warned = collections.Counter(w for o in outcomes for w in dict.fromkeys(o.warnings))
    if warned:
        print(f"warnings, in {sum(1 for o in outcomes if o.warnings)} runs:")
        for warning, count in warned.most_common():
            print(f"  {count:6d}  {warning}")
    if outcomes:
        walls = [o.wall for o in outcomes]
        print(f"wall time: median {statistics.median(walls):.3f} s, slowest {max(walls):.3f} s")


def print_deliveries(passed):
    """Which path delivered in the passed runs, as torvik's report said; loudly when one of the
    two never did."""
    if not passed:
        return
    said = [o for o in passed if o.delivered_by]
    if not said:
        print(f"delivered by: not reported (torvik's report names no path) in {len(passed)} "
              "passed runs")
        return
    paths = collections.Counter(o.delivered_by for o in said)
    split = ", ".join(f"{path} {paths[path]} ({percent(paths[path], len(said))})"
                      for path, _ in PATHS)
    others = sum(n for path, n in paths.items() if path not in dict(PATHS))
    extra = f", other {others}" if others else ""
    unsaid = f"; {len(passed) - len(said)} passed runs did not say" if len(said) < len(passed) else ""
    print(f"delivered by: {split}{extra}, in {len(said)} passed runs{unsaid}")
    for path, words in PATHS:
        if paths[path] == 0:
            print(f"WARNING: {words} delivered in none of {len(said)} runs: "
                  "that path was never exercised")


def main(argv=None):
    try:
        args = parse_args(sys.argv[1:] if argv is None else argv)
    except SystemExit as exit_:
        return exit_.code
    interrupt_requested = threading.Event()
    for signum in (signal.SIGINT, signal.SIGTERM):
        signal.signal(signum, lambda *_: interrupt_requested.set())

    sweep = ""
    if args.claim_delay_max_us is not None:
        sweep = f", PLIM_REF_CLAIM_DELAY_US swept 0..{args.claim_delay_max_us}"
    load_text = f", {args.cpu_load} busy processes beside" if args.cpu_load else ""
    print(f"stress: {args.torvik}, {args.runs} runs, {args.parallel} at once{sweep}{load_text}",
          flush=True)

    runner = Runner(args)
    # Sessions of their own, so that a Ctrl-C on the terminal reaches the runner only.
    load = [subprocess.Popen([sys.executable, "-c", LOAD_CODE, str(os.getpid())],
                             stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                             stderr=subprocess.DEVNULL, start_new_session=True)
            for _ in range(args.cpu_load)]
    try:
        if not interrupt_requested.is_set():
            runner.run(interrupt_requested)
    finally:
        for proc in load:
            proc.kill()
            proc.wait()
    if interrupt_requested.is_set():
        runner.interrupted = True
    print_summary(args, runner)
    for error in runner.pool.errors:
        print(f"stress: the runner itself failed on {error}", file=sys.stderr)
    if runner.interrupted:
        return 130
    return 1 if runner.first_failure or runner.pool.errors else 0


if __name__ == "__main__":
    sys.exit(main())
