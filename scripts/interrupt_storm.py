#!/usr/bin/env python3
"""Interrupt storm: runs torvik (built against the fake plim) many times and sends each run
SIGINT, SIGTERM or SIGHUP at a random moment, and checks that nothing was left behind and that
the interrupt's line told the truth.

usage: scripts/interrupt_storm.py [--runs N] [--parallel P] [--seed S] [--modes M;M...]
                                  [--timeout S] [--keep] TORVIK_FAKE

The moments cover the whole run: a quarter of the runs get their signal before twice the time
that a calibrating run takes to make its home (start-up and setting up the home), a quarter in
the last 60 ms of a calibrated run (stop, exit wait and the removal of the home), the rest
anywhere in between. Each run has a TMPDIR of its own and a
tag in its environment, which every process it starts inherits. After the run:
  - TMPDIR must be empty (no home left), and a home that is left must be named on stderr;
  - no live process may carry the tag (none left running);
  - a run that exits 128 + the signal must have printed exactly one interrupt line, and its
    counts must fit the fake's own record ($FAKE_PLIM_LIFE_LOG: each call's start and end):
    every call that never ended by itself was stopped (stopped >= such calls, and at most two
    more: a call killed before it could note its start, or after noting its end), and while
    such a call ran the home existed (removed = 1);
  - a run that exits 0 got its signal as it ended: it must have passed and printed no line;
  - a run that the signal itself ended got it before torvik had set up its watcher, while
    the program was being loaded: it must have started no call.
With root and setpriv, the runs do without the capabilities that pass over file permissions,
so that a directory at mode 0 (mode locked_dir) binds as it does for any user.
Prints a summary; exit status 0 when every run held, 1 otherwise, 2 on a usage error, 130
when stopped by Ctrl-C (the runs under way end first).
"""
import argparse
import os
import random
import re
import shutil
import signal
import subprocess
import sys
import tempfile
import threading
import time
from pathlib import Path

# The pool, process scan and tree removal shared with the stress runner.
sys.path.insert(0, str(Path(__file__).resolve().parent))
from runpool import Pool, live_processes, remove_tree  # noqa: E402

SIGNALS = (signal.SIGINT, signal.SIGTERM, signal.SIGHUP)
DEFAULT_MODES = "stream;stream,grandchild;stream,locked_dir"
LINE = re.compile(
    r"torvik: interrupted by SIG(?P<signal>[A-Z]+)(?: during (?P<step>.*))?; "
    r"stopped (?P<stopped>\d+) child process\(es\), "
    r"(?:removed (?P<removed>\d+) directory\(ies\)|no directory was left to remove)"
    r"(?P<failures>(?:; could not remove .*)*)$")
TAG_NAME = "TORVIK_STORM_TAG"
END_WINDOW = 0.060
GRACE = 2.0  # a SIGKILL that torvik sent to a process it does not reap lands a moment later


def parse_args(argv):
    parser = argparse.ArgumentParser(
        prog="interrupt_storm.py", description=__doc__.splitlines()[0],
        formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("torvik", metavar="TORVIK_FAKE", help="torvik built against the fake plim")
    parser.add_argument("--runs", type=int, default=1000, metavar="N", help="runs in all (1000)")
    parser.add_argument("--parallel", type=int, default=8, metavar="P", help="runs at once (8)")
    parser.add_argument("--seed", type=int, default=None, metavar="S",
                        help="seed of the moments and signals (default: drawn, and printed)")
    parser.add_argument("--modes", default=DEFAULT_MODES, metavar="M;M...",
                        help=f"FAKE_PLIM_MODE values drawn from per run ({DEFAULT_MODES})")
    parser.add_argument("--timeout", type=float, default=60.0, metavar="S",
                        help="seconds before a run counts as hung and is killed (60)")
    parser.add_argument("--keep", action="store_true",
                        help="keep the directories of the runs that failed")
    args = parser.parse_args(argv)
    if args.runs < 1 or args.parallel < 1:
        parser.error("--runs and --parallel must be at least 1")
    args.torvik = Path(args.torvik).resolve()
    if not args.torvik.is_file() or not os.access(args.torvik, os.X_OK):
        parser.error(f"TORVIK_FAKE {args.torvik} is not an executable file")
    args.modes = [mode for mode in args.modes.split(";") if mode]
    if args.seed is None:
        args.seed = random.SystemRandom().randrange(1 << 32)
    return args


def permission_wrapper():
    """The command prefix that takes away root's power over file permissions, if needed."""
    if os.geteuid() != 0:
        return []
    setpriv = shutil.which("setpriv")
    if setpriv is None:
        return []
    return [setpriv, "--inh-caps=-all", "--bounding-set=-dac_override,-dac_read_search,-fowner"]


def tagged_processes(tag):
    """Live processes whose environment carries the tag."""
    needle = f"{TAG_NAME}={tag}\0".encode()
    return [pid for pid, _, _, environment in live_processes() if needle in environment]


class Storm:
    def __init__(self, args):
        self.args = args
        self.wrapper = permission_wrapper()
        self.pool = Pool(args.runs, args.parallel, self.run_one, self.done)
        self.results = []
        self.run_length = None
        self.setup_window = None

    def start(self, run_dir, mode, tag):
        tmpdir = run_dir / "tmp"
        tmpdir.mkdir()
        env = {name: value for name, value in os.environ.items()
               if not name.startswith("FAKE_PLIM_") and name != "TMPDIR"}
        env.update(TMPDIR=str(tmpdir), FAKE_PLIM_MODE=mode, FAKE_PLIM_LIFE_LOG=str(run_dir / "life"),
                   FAKE_PLIM_PIDFILE=str(run_dir / "pids"), **{TAG_NAME: tag})
        err = open(run_dir / "stderr", "wb")
        try:
            return subprocess.Popen(self.wrapper + [str(self.args.torvik)], stdin=subprocess.DEVNULL,
                                    stdout=subprocess.DEVNULL, stderr=err, env=env,
                                    start_new_session=True)
        finally:
            err.close()

    def wait(self, proc):
        try:
            return proc.wait(timeout=self.args.timeout), False
        except subprocess.TimeoutExpired:
            proc.kill()
            return proc.wait(), True

    def calibrate(self):
        """The wall time of an uninterrupted run of the first mode, and how long it takes
        until its home appears."""
        lengths, homes = [], []
        for _ in range(3):
            run_dir = Path(tempfile.mkdtemp(prefix="torvik-storm-"))
            try:
                begin = time.monotonic()
                proc = self.start(run_dir, self.args.modes[0], f"calibrate-{os.getpid()}")
                while not any((run_dir / "tmp").iterdir()) and proc.poll() is None:
                    pass
                homes.append(time.monotonic() - begin)
                code, hung = self.wait(proc)
                lengths.append(time.monotonic() - begin)
                if hung or code != 0:
                    raise SystemExit(f"interrupt_storm: an uninterrupted run failed (exit {code}); "
                                     f"stderr: {(run_dir / 'stderr').read_text(errors='replace')}")
            finally:
                remove_tree(run_dir)
        self.run_length = sorted(lengths)[1]
        self.setup_window = 2 * sorted(homes)[1]

    def moment(self, draw):
        window = draw.random()
        if window < 0.25:
            return "setup", draw.uniform(0, self.setup_window)
        if window < 0.5:
            return "end", draw.uniform(max(0.0, self.run_length - END_WINDOW), self.run_length)
        return "middle", draw.uniform(0, self.run_length)

    def run_one(self, index):
        draw = random.Random(self.args.seed * 1_000_003 + index)
        mode = draw.choice(self.args.modes)
        signal_number = draw.choice(SIGNALS)
        where, delay = self.moment(draw)
        run_dir = Path(tempfile.mkdtemp(prefix="torvik-storm-"))
        tag = f"{os.getpid()}-{index}-{draw.randrange(1 << 30)}"
        problems = []
        try:
            proc = self.start(run_dir, mode, tag)
            time.sleep(delay)
            proc.send_signal(signal_number)
            code, hung = self.wait(proc)
            if hung:
                problems.append(f"hung: killed after {self.args.timeout:g} s")
            err = (run_dir / "stderr").read_text(errors="replace")
            interrupted = code == 128 + signal_number
            # A signal that comes before torvik has set up its watcher (while the program is
            # loaded) ends it at once: then it must have started nothing.
            early = code == -signal_number and not (run_dir / "life").exists()
            if not early:
                problems += self.check_exit(code, signal_number, err, run_dir, interrupted)
            left = sorted(str(p.relative_to(run_dir)) for p in (run_dir / "tmp").iterdir())
            if left:
                problems.append(f"home left behind: {', '.join(left)}")
                if interrupted and "could not remove" not in err:
                    problems.append("the interrupt line does not name the home it left")
            running = self.running_after(tag)
            if running:
                problems.append(f"processes left running: {running} (killed)")
            result = dict(index=index, mode=mode, signal=signal_number.name, where=where,
                          delay_ms=delay * 1000, code=code, interrupted=interrupted, early=early,
                          homes_left=bool(left), processes_left=len(running), problems=problems,
                          err=err, run_dir=run_dir)
            return result
        finally:
            if not (problems and self.args.keep):
                remove_tree(run_dir)

    def running_after(self, tag):
        deadline = time.monotonic() + GRACE
        while True:
            running = tagged_processes(tag)
            if not running or time.monotonic() > deadline:
                break
            time.sleep(0.02)
        for pid in running:  # ours: they carry the run's tag
            try:
                os.kill(pid, signal.SIGKILL)
            except ProcessLookupError:
                pass
        return running

    def check_exit(self, code, signal_number, err, run_dir, interrupted):
        lines = [line for line in err.splitlines() if line.startswith("torvik: interrupted")]
        if code == 0:
            return [f"exit 0 but printed {lines}"] if lines else []
        if not interrupted:
            return [f"exit {code} (wanted 0 or {128 + signal_number}); stderr: {err.strip()!r}"]
        if len(lines) != 1:
            return [f"{len(lines)} interrupt lines: {err.strip()!r}"]
        match = LINE.match(lines[0])
        if match is None or match["signal"] != signal.Signals(signal_number).name[3:]:
            return [f"malformed interrupt line: {lines[0]!r}"]
        return self.check_counts(match, run_dir)

    def check_counts(self, match, run_dir):
        started, ended = set(), set()
        life = run_dir / "life"
        for line in (life.read_text().splitlines() if life.exists() else []):
            event, call, pid = line.split(" ")
            (started if event == "start" else ended).add((call, pid))
        unended = len(started - ended)
        stopped, removed = int(match["stopped"]), int(match["removed"] or 0)
        problems = []
        if not unended <= stopped <= min(unended + 2, 2):
            problems.append(f"line says stopped {stopped}, but {unended} call(s) never ended "
                            f"by themselves: {match.group(0)!r}")
        if removed > 1 or (unended > 0 and removed != 1):
            problems.append(f"line says removed {removed} while {unended} call(s) still ran in "
                            f"the home: {match.group(0)!r}")
        return problems

    def done(self, index, result):
        """The pool's report of an ended run, with its lock held."""
        self.results.append(result)
        if result["problems"]:
            kept = f" (kept: {result['run_dir']})" if self.args.keep else ""
            print(f"run {index + 1}: {result['signal']} {result['where']} after "
                  f"{result['delay_ms']:.2f} ms, mode {result['mode']}: "
                  f"{'; '.join(result['problems'])}{kept}", flush=True)
        return False

    def run(self):
        self.calibrate()
        print(f"interrupt_storm: {self.args.runs} runs, {self.args.parallel} at once, seed "
              f"{self.args.seed}, run length {self.run_length * 1000:.0f} ms, home after "
              f"{self.setup_window * 500:.1f} ms, modes "
              f"{' | '.join(self.args.modes)}"
              f"{', file permissions obeyed' if self.wrapper else ''}", flush=True)
        # Ctrl-C lets the runs under way end (each within its timeout) and starts no more.
        interrupted = threading.Event()

        def stop(*_):
            interrupted.set()
            self.pool.stopping = True
        previous = signal.signal(signal.SIGINT, stop)
        self.pool.run_all()
        signal.signal(signal.SIGINT, previous)
        code = self.summary()
        for error in self.pool.errors:
            print(f"interrupt_storm: the runner itself failed on {error}", file=sys.stderr)
        return 130 if interrupted.is_set() else 1 if self.pool.errors else code

    def summary(self):
        results = self.results
        interrupted = sum(r["interrupted"] for r in results)
        by_where = {where: sum(r["interrupted"] and r["where"] == where for r in results)
                    for where in ("setup", "middle", "end")}
        failed = [r for r in results if r["problems"]]
        print(f"runs: {len(results)}; interrupted: {interrupted} (setup {by_where['setup']}, "
              f"middle {by_where['middle']}, end {by_where['end']}); ended by the signal before "
              f"the watcher was there: {sum(r['early'] for r in results)}; ended before the "
              f"signal: {sum(r['code'] == 0 for r in results)}")
        print(f"homes left: {sum(r['homes_left'] for r in results)}; processes left: "
              f"{sum(r['processes_left'] for r in results)}; false or missing lines: "
              f"{sum(any('line' in p for p in r['problems']) for r in results)}; other failures: "
              f"{sum(any('hung' in p or p.startswith('exit') for p in r['problems']) for r in results)}")
        print(f"{len(results) - len(failed)} passed, {len(failed)} failed")
        return 1 if failed else 0


def main(argv):
    # The runs are in sessions of their own: a Ctrl-C here reaches this script only.
    return Storm(parse_args(argv)).run()


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
