#!/usr/bin/env python3
"""Interrupt storm: runs torvik (built against the fake plim) many times and sends each run
SIGINT, SIGTERM or SIGHUP at a random moment, and checks that nothing was left behind and that
the interrupt's line told the truth.

usage: scripts/interrupt_storm.py [--runs N] [--parallel P] [--seed S] [--modes M;M...]
                                  [--explore [KIND,KIND...]] [--kill [KIND,KIND...]]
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
With --explore, each run is instead an exploration, `torvik --explore N --jobs P` (P from 2 to 4,
one to three runs per worker), in a TMPDIR of its own (its default modes add calls that leave
children in sessions of their own), and gets one of these kinds, in turn:
  - ctrl_c: SIGINT to the process group that torvik leads, as a terminal sends it, at a random
    moment (windows as above, calibrated on an exploration);
  - kill_worker: SIGKILL to one of the workers (torvik's direct children that run as
    --explore-worker) at a random moment, then, in half of the runs, Ctrl-C a moment later;
    else the exploration ends by itself;
  - stop_worker: SIGSTOP to one worker, then Ctrl-C a moment later.
After the run: TMPDIR empty, no live tagged process and none stopped (what is left is continued
and killed, by pid), and an exit status that fits: 130 with the coordinator's interrupt line
last (it stopped a stopped worker, and removed the workers' directory while a worker lived);
for a killed worker without Ctrl-C, 101 with the line that names the worker and its signal 9,
or 0 only when every planned run was explored and passed (the worker had none left).
With --kill, each run gets a SIGKILL instead, at a random moment (windows as above), of one of
these kinds in turn: `torvik` (the process started, its keeper), `group` (the process group that
torvik leads, as a CI runner's timeout sends it), `run` (torvik's run process, the keeper's
child); with --explore too, each run is `torvik --explore N --jobs 8` (one to three runs per
worker). After the kill:
  - no live tagged process may be left 2 s later (workers, calls, what the calls detached);
  - a killed run process makes torvik exit 137, with the keeper's line;
  - then the next run, plain, in the same TMPDIR, must pass and leave TMPDIR empty: what the
    killed torvik left there is removed at the latest by it.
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
# An exploration's calls are a worker's: what they leave in sessions of their own comes back to
# the coordinator only once the worker and the call have died.
EXPLORE_MODES = DEFAULT_MODES + ";stream,detached_calls;stream,daemon_stdout"
LINE = re.compile(
    r"torvik: interrupted by SIG(?P<signal>[A-Z]+)(?: during (?P<step>.*))?; "
    r"stopped (?P<stopped>\d+) child process\(es\), "
    r"(?:removed (?P<removed>\d+) directory\(ies\)|no directory was left to remove)"
    r"(?P<failures>(?:; could not remove .*)*)$")
TAG_NAME = "TORVIK_STORM_TAG"
END_WINDOW = 0.060
EXPLORE_KINDS = ("ctrl_c", "kill_worker", "stop_worker")
KILL_KINDS = ("torvik", "group", "run")
KILL_JOBS = 8
KEEPER_LINE = re.compile(r"^torvik: the run process (?P<pid>\d+) was killed by SIGKILL; stopped "
                         r"(?P<stopped>\d+) process\(es\) it left, ", re.M)
SETTLE = 0.200  # the longest a killed or stopped worker goes before the Ctrl-C
SUMMARY = re.compile(r"^explored (?P<runs>\d+) of (?P<planned>\d+) run\(s\) from seed \d+: "
                     r"(?P<failed>\d+) failed", re.M)
LOST = re.compile(r"^error: exploration worker (?P<worker>\d+) ended with (?P<how>.*)$", re.M)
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
    parser.add_argument("--modes", default=None, metavar="M;M...",
                        help=f"FAKE_PLIM_MODE values drawn from per run ({DEFAULT_MODES}; with "
                             f"--explore {EXPLORE_MODES})")
    parser.add_argument("--explore", nargs="?", const=",".join(EXPLORE_KINDS), default=None,
                        metavar="KIND,KIND...",
                        help="run explorations instead, with these kinds in turn "
                             f"({','.join(EXPLORE_KINDS)})")
    parser.add_argument("--kill", nargs="?", const=",".join(KILL_KINDS), default=None,
                        metavar="KIND,KIND...",
                        help="SIGKILL each run instead, with these kinds in turn "
                             f"({','.join(KILL_KINDS)}); with --explore, of explorations")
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
    if args.modes is None:
        args.modes = EXPLORE_MODES if args.explore is not None else DEFAULT_MODES
    args.modes = [mode for mode in args.modes.split(";") if mode]
    if args.kill is not None:
        args.kill = [kind for kind in args.kill.split(",") if kind]
        unknown = sorted(set(args.kill) - set(KILL_KINDS))
        if unknown or not args.kill:
            parser.error(f"--kill: unknown kind(s) {', '.join(unknown)} "
                         f"(known: {', '.join(KILL_KINDS)})")
        if args.explore is not None:
            args.explore = list(EXPLORE_KINDS)  # exploring, killed: the kinds are --kill's
    if args.explore is not None:
        args.explore = [kind for kind in args.explore.split(",") if kind] \
            if isinstance(args.explore, str) else args.explore
        unknown = sorted(set(args.explore) - set(EXPLORE_KINDS))
        if unknown or not args.explore:
            parser.error(f"--explore: unknown kind(s) {', '.join(unknown)} "
                         f"(known: {', '.join(EXPLORE_KINDS)})")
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


def tagged_processes(tag, states=None):
    """Live processes whose environment carries the tag (and whose state is in `states`)."""
    needle = f"{TAG_NAME}={tag}\0".encode()
    return [pid for pid, state, _, environment in live_processes()
            if needle in environment and (states is None or state in states)]


def carries_tag(pid, tag):
    try:
        return f"{TAG_NAME}={tag}\0".encode() in Path(f"/proc/{pid}/environ").read_bytes()
    except OSError:
        return False


def children_of(pid):
    """The children of pid, from each of its threads' list."""
    children = []
    for task in Path(f"/proc/{pid}/task").glob("*/children"):
        try:
            children += [int(child) for child in task.read_text().split()]
        except OSError:
            pass
    return children


def run_process_of(pid):
    """torvik's run process: the child of its keeper (pid) that runs the same program; None
    while there is none."""
    try:
        exe = os.readlink(f"/proc/{pid}/exe")
    except OSError:
        return None
    for child in children_of(pid):
        try:
            if os.readlink(f"/proc/{child}/exe") == exe:
                return child
        except OSError:
            pass
    return None


def workers_of(pid):
    """The live exploration workers of torvik at pid: the children of its run process that run
    as --explore-worker, in the order they started (so worker k of the error line is the
    k-th)."""
    run = run_process_of(pid)
    children = children_of(run) if run is not None else []
    found = []
    for child in set(children):
        try:
            arguments = Path(f"/proc/{child}/cmdline").read_bytes().split(b"\0")
            fields = Path(f"/proc/{child}/stat").read_text().rsplit(")", 1)[1].split()
        except (OSError, IndexError):
            continue
        if b"--explore-worker" in arguments and fields[0] != "Z":
            found.append((int(fields[19]), child))  # the start time, in clock ticks
    return [child for _, child in sorted(found)]


class Storm:
    def __init__(self, args):
        self.args = args
        self.wrapper = permission_wrapper()
        self.pool = Pool(args.runs, args.parallel, self.run_one, self.done)
        self.results = []
        self.run_length = None
        self.setup_window = None
        self.explore_lengths = {}  # by runs per worker
        self.began = None

    def start(self, run_dir, mode, tag, arguments=()):
        tmpdir = run_dir / "tmp"
        tmpdir.mkdir(exist_ok=True)
        env = {name: value for name, value in os.environ.items()
               if not name.startswith("FAKE_PLIM_") and name != "TMPDIR"}
        env.update(TMPDIR=str(tmpdir), FAKE_PLIM_MODE=mode, FAKE_PLIM_LIFE_LOG=str(run_dir / "life"),
                   FAKE_PLIM_PIDFILE=str(run_dir / "pids"), **{TAG_NAME: tag})
        # An exploration's summary, on its standard output, tells how many runs it explored.
        out = open(run_dir / "stdout", "wb") if arguments else subprocess.DEVNULL
        err = open(run_dir / "stderr", "wb")
        try:
            return subprocess.Popen(self.wrapper + [str(self.args.torvik), *arguments],
                                    stdin=subprocess.DEVNULL, stdout=out, stderr=err, env=env,
                                    start_new_session=True)
        finally:
            err.close()
            if arguments:
                out.close()

    def wait(self, proc):
        try:
            return proc.wait(timeout=self.args.timeout), False
        except subprocess.TimeoutExpired:
            proc.kill()
            return proc.wait(), True

    def calibrate(self):
        """The wall time of an uninterrupted run of the first mode, and how long it takes
        until its home appears (for an exploration: until the workers' directory appears, and
        the wall time for one, two and three runs per worker)."""
        if self.args.explore:
            jobs = KILL_JOBS if self.args.kill else 2
            for per_worker in (1, 2, 3):
                length, first_dir = self.measure(
                    ["--explore", str(jobs * per_worker), "--jobs", str(jobs)])
                self.explore_lengths[per_worker] = length
                if per_worker == 1:
                    self.setup_window = 2 * first_dir
            self.run_length = self.explore_lengths[1]
        else:
            self.run_length, home = self.measure()
            self.setup_window = 2 * home

    def measure(self, arguments=()):
        """The median wall time of three uninterrupted runs, and until something appears in
        their TMPDIR."""
        lengths, homes = [], []
        for _ in range(3):
            run_dir = Path(tempfile.mkdtemp(prefix="torvik-storm-"))
            try:
                begin = time.monotonic()
                proc = self.start(run_dir, self.args.modes[0], f"calibrate-{os.getpid()}",
                                  arguments)
                # The home or the workers' directory (torvik's ledger, torvik-run.*, comes first).
                while not any(not p.name.startswith("torvik-run.")
                              for p in (run_dir / "tmp").iterdir()) and proc.poll() is None:
                    pass
                homes.append(time.monotonic() - begin)
                code, hung = self.wait(proc)
                lengths.append(time.monotonic() - begin)
                if hung or code != 0:
                    raise SystemExit(f"interrupt_storm: an uninterrupted run failed (exit {code}); "
                                     f"stderr: {(run_dir / 'stderr').read_text(errors='replace')}")
            finally:
                remove_tree(run_dir)
        return sorted(lengths)[1], sorted(homes)[1]

    def moment(self, draw, length=None):
        length = self.run_length if length is None else length
        window = draw.random()
        if window < 0.25:
            return "setup", draw.uniform(0, self.setup_window)
        if window < 0.5:
            return "end", draw.uniform(max(0.0, length - END_WINDOW), length)
        return "middle", draw.uniform(0, length)

    def run_one(self, index):
        if self.args.kill:
            return self.kill_one(index)
        if self.args.explore:
            return self.explore_one(index)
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

    def kill_one(self, index):
        """A run (an exploration with --explore) that gets a SIGKILL of the index's kind at a
        random moment, then the next run in the same TMPDIR: see the module's description."""
        draw = random.Random(self.args.seed * 1_000_003 + index)
        kind = self.args.kill[index % len(self.args.kill)]
        mode = draw.choice(self.args.modes)
        arguments, length = [], None
        if self.args.explore:
            per_worker = draw.randint(1, 3)
            arguments = ["--explore", str(KILL_JOBS * per_worker), "--jobs", str(KILL_JOBS)]
            length = self.explore_lengths[per_worker]
        where, delay = self.moment(draw, length)
        run_dir = Path(tempfile.mkdtemp(prefix="torvik-storm-"))
        tag = f"{os.getpid()}-{index}-{draw.randrange(1 << 30)}"
        problems = []
        try:
            proc = self.start(run_dir, mode, tag, arguments)
            time.sleep(delay)
            victim = proc.pid
            if kind == "run":
                victim = run_process_of(proc.pid)
            killed_at = time.monotonic()
            if victim is not None and proc.poll() is None:
                # The keeper is unreaped here, and the run process is its unreaped child.
                if kind == "group":
                    os.killpg(proc.pid, signal.SIGKILL)
                else:
                    os.kill(victim, signal.SIGKILL)
            else:
                victim = None  # torvik ended first
            code, hung = self.wait(proc)
            if hung:
                problems.append(f"hung: killed after {self.args.timeout:g} s")
            err = (run_dir / "stderr").read_text(errors="replace")
            if kind == "run" and victim is not None and code != 0:
                line = KEEPER_LINE.search(err)
                if code != 137 or line is None or int(line["pid"]) != victim:
                    problems.append(f"run process killed: exit {code}, stderr "
                                    f"{err.strip()[-400:]!r}")
            running = self.running_after(tag, killed_at + GRACE)
            if running:
                problems.append(f"processes left running 2 s later: {running} (killed)")
            left_before = sorted(p.name for p in (run_dir / "tmp").iterdir())
            # The next run in the same TMPDIR removes what a killed torvik left there.
            next_tag = tag + "-next"
            following = self.start(run_dir, "stream", next_tag)
            next_code, next_hung = self.wait(following)
            next_err = (run_dir / "stderr").read_text(errors="replace")
            if next_hung or next_code != 0:
                problems.append(f"the next run: exit {next_code}; stderr {next_err.strip()!r}")
            if left_before and "torvik: removed what an earlier run left: " not in next_err:
                problems.append(f"the next run did not name what it removed: {left_before}")
            left = sorted(p.name for p in (run_dir / "tmp").iterdir())
            if left:
                problems.append(f"left after the next run: {', '.join(left)}")
            running_next = self.running_after(next_tag)
            if running_next:
                problems.append(f"processes of the next run left running: {running_next}")
            result = dict(index=index, mode=mode, kind=kind, signal=f"SIGKILL of {kind}",
                          where=where, delay_ms=delay * 1000, code=code, killed=victim is not None,
                          left_before=len(left_before), homes_left=bool(left),
                          processes_left=len(running), problems=problems, err=err,
                          run_dir=run_dir)
            if arguments:
                result.update(planned=int(arguments[1]), jobs=KILL_JOBS)
            return result
        finally:
            if not (problems and self.args.keep):
                remove_tree(run_dir)

    def running_after(self, tag, deadline=None):
        deadline = time.monotonic() + GRACE if deadline is None else deadline
        while True:
            running = tagged_processes(tag)
            if not running or time.monotonic() > deadline:
                break
            time.sleep(0.02)
        for pid in running:  # ours: they carry the run's tag; a stopped one is continued too
            for signal_number in (signal.SIGKILL, signal.SIGCONT):
                try:
                    os.kill(pid, signal_number)
                except ProcessLookupError:
                    pass
        return running

    def explore_one(self, index):
        """An exploration that gets the index's kind: see the module's description."""
        draw = random.Random(self.args.seed * 1_000_003 + index)
        kind = self.args.explore[index % len(self.args.explore)]
        mode = draw.choice(self.args.modes)
        jobs, per_worker = draw.randint(2, 4), draw.randint(1, 3)
        planned = jobs * per_worker
        where, delay = self.moment(draw, self.explore_lengths[per_worker])
        # A killed worker leaves the rest to end by themselves in half of the runs.
        then_ctrl_c = kind != "kill_worker" or draw.random() < 0.5
        settle = draw.uniform(0, SETTLE)
        run_dir = Path(tempfile.mkdtemp(prefix="torvik-storm-"))
        tag = f"{os.getpid()}-{index}-{draw.randrange(1 << 30)}"
        problems = []
        victim = None
        try:
            proc = self.start(run_dir, mode, tag, ["--explore", str(planned), "--jobs", str(jobs)])
            time.sleep(delay)
            number = None
            if kind == "ctrl_c":
                sent = self.ctrl_c(proc)
            else:
                victim, number = self.pick_worker(proc, jobs, tag, draw)
                if victim is not None:
                    os.kill(victim, signal.SIGKILL if kind == "kill_worker" else signal.SIGSTOP)
                    time.sleep(settle)
                sent = victim is not None and then_ctrl_c and self.ctrl_c(proc)
            code, hung = self.wait(proc)
            if hung:
                problems.append(f"hung: killed after {self.args.timeout:g} s")
            out = (run_dir / "stdout").read_text(errors="replace")
            err = (run_dir / "stderr").read_text(errors="replace")
            early = code == -signal.SIGINT and not (run_dir / "life").exists()
            how = self.explore_exit(kind, victim, number, sent, planned, code, out, err)
            if how is None:
                how = "early" if early else "wrong exit"
                if not early:
                    problems.append(f"exit {code} after {'Ctrl-C' if sent else 'no Ctrl-C'}; "
                                    f"stderr: {err.strip()[-600:]!r}")
            elif isinstance(how, list):
                problems += how
                how = "false report"
            left = sorted(str(p.relative_to(run_dir)) for p in (run_dir / "tmp").iterdir())
            if left:
                problems.append(f"home left behind: {', '.join(left)}")
            stopped = tagged_processes(tag, states="Tt")
            if stopped:
                problems.append(f"processes left stopped: {stopped}")
            running = self.running_after(tag)
            if running:
                problems.append(f"processes left running: {running} (killed)")
            return dict(index=index, mode=mode, kind=kind, how=how, where=where,
                        delay_ms=delay * 1000, signal=kind, code=code, jobs=jobs, planned=planned,
                        homes_left=bool(left), processes_left=len(running),
                        stopped_left=len(stopped), problems=problems, err=err, run_dir=run_dir)
        finally:
            # What this run stopped goes on and ends, if torvik did not end it.
            if victim is not None and carries_tag(victim, tag):
                for signal_number in (signal.SIGKILL, signal.SIGCONT):
                    try:
                        os.kill(victim, signal_number)
                    except ProcessLookupError:
                        pass
            if not (problems and self.args.keep):
                remove_tree(run_dir)

    @staticmethod
    def ctrl_c(proc):
        """SIGINT to the group that torvik leads, as a terminal sends it; False when torvik has
        ended (and so may not be signalled)."""
        if proc.poll() is not None:
            return False
        os.killpg(proc.pid, signal.SIGINT)
        return True

    @staticmethod
    def pick_worker(proc, jobs, tag, draw):
        """One of torvik's live workers, as soon as there is one, and its number when all the
        workers live (else None): (None, None) when torvik ends first."""
        while proc.poll() is None:
            workers = [pid for pid in workers_of(proc.pid) if carries_tag(pid, tag)]
            if workers:
                victim = draw.choice(workers)
                return victim, workers.index(victim) + 1 if len(workers) == jobs else None
            time.sleep(0.001)
        return None, None

    def explore_exit(self, kind, victim, number, sent, planned, code, out, err):
        """What the exit status and the last lines say: a label when they fit what was done,
        a list of problems when they do not, None for an exit status that fits nothing."""
        lines = [line for line in err.splitlines() if line.startswith("torvik: interrupted")]
        summary = SUMMARY.search(out)
        lost = LOST.findall(err)
        complete = summary is not None and int(summary["runs"]) == planned and \
            int(summary["failed"]) == 0
        if code == 0:
            # Over before the signal or the kill: every run explored and passed, nothing lost.
            if not complete or lines or lost:
                return [f"exit 0, but explored {summary and summary.group(0)!r}, "
                        f"lines {lines + [l[0] for l in lost]}"]
            return "ended first"
        if code == 130 and sent:
            last = err.splitlines()[-1] if err.strip() else ""
            match = LINE.match(last)
            if match is None or match["signal"] != "INT":
                return [f"the last line is not the interrupt line: {last!r}"]
            stopped, removed = int(match["stopped"]), int(match["removed"] or 0)
            problems = []
            # What the workers run lies in their directory, removed once; an interrupt before
            # that directory is made has none to remove.
            if removed > 1 or (stopped > 1 and removed != 1):
                problems.append(f"line says removed {removed} with {stopped} stopped: {last!r}")
            if kind == "stop_worker" and (stopped < 1 or removed != 1):
                problems.append(f"a worker was stopped, but the line says: {last!r}")
            return problems or "interrupted"
        if code == 101 and kind == "kill_worker" and victim is not None:
            # The worker's runs are lost, and one line says whose and how.
            problems = []
            if len(lost) != 1 or lost[0][1] != "signal 9" or \
                    (number is not None and lost[0][0] != str(number)):
                problems.append(f"worker {number} killed, but the lines say {lost}")
            if summary is None or int(summary["failed"]) != 0:
                problems.append(f"a run failed: {summary and summary.group(0)!r}")
            return problems or "worker lost"
        return None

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
            shape = (f", --explore {result['planned']} --jobs {result['jobs']}"
                     if "planned" in result else "")
            print(f"run {index + 1}: {result['signal']} {result['where']} after "
                  f"{result['delay_ms']:.2f} ms, mode {result['mode']}{shape}: "
                  f"{'; '.join(result['problems'])}{kept}", flush=True)
        return False

    def run(self):
        self.began = time.monotonic()
        self.calibrate()
        if self.args.explore:
            per_worker = " / ".join(f"{length * 1000:.0f}"
                                    for length in self.explore_lengths.values())
            lengths = (f"exploration length {per_worker} ms for 1 / 2 / 3 runs per worker, "
                       f"workers' directory after")
        else:
            lengths = f"run length {self.run_length * 1000:.0f} ms, home after"
        print(f"interrupt_storm: {self.args.runs} runs, {self.args.parallel} at once, seed "
              f"{self.args.seed}, {lengths} {self.setup_window * 500:.1f} ms, "
              f"{'SIGKILL of ' + ', '.join(self.args.kill) + ', ' if self.args.kill else ''}"
              f"{'kinds ' + ', '.join(self.args.explore) + ', ' if self.args.explore and not self.args.kill else ''}"
              f"modes {' | '.join(self.args.modes)}"
              f"{', file permissions obeyed' if self.wrapper else ''}", flush=True)
        # Ctrl-C lets the runs under way end (each within its timeout) and starts no more.
        interrupted = threading.Event()

        def stop(*_):
            interrupted.set()
            self.pool.stopping = True
        previous = signal.signal(signal.SIGINT, stop)
        self.pool.run_all()
        signal.signal(signal.SIGINT, previous)
        code = self.kill_summary() if self.args.kill else \
            self.explore_summary() if self.args.explore else self.summary()
        print(f"wall time: {time.monotonic() - self.began:.1f} s")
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

    def kill_summary(self):
        results = self.results
        for kind in self.args.kill:
            of_kind = [r for r in results if r["kind"] == kind]
            print(f"SIGKILL of {kind}: {len(of_kind)} runs ({sum(r['killed'] for r in of_kind)} "
                  f"killed, the rest ended first); processes left 2 s later: "
                  f"{sum(r['processes_left'] for r in of_kind)} in "
                  f"{sum(r['processes_left'] > 0 for r in of_kind)} run(s); left in TMPDIR 2 s "
                  f"later: {sum(r['left_before'] > 0 for r in of_kind)} run(s); homes left after "
                  f"the next run: {sum(r['homes_left'] for r in of_kind)}")
        failed = [r for r in results if r["problems"]]
        print(f"{len(results) - len(failed)} passed, {len(failed)} failed")
        return 1 if failed else 0

    def explore_summary(self):
        results = self.results
        for kind in self.args.explore:
            of_kind = [r for r in results if r["kind"] == kind]
            hows = sorted({r["how"] for r in of_kind})
            print(f"{kind}: {len(of_kind)} runs; "
                  + ", ".join(f"{how} {sum(r['how'] == how for r in of_kind)}" for how in hows))
        failed = [r for r in results if r["problems"]]
        other = sum(r["how"] == "wrong exit" or any("hung" in p for p in r["problems"])
                    for r in results)
        print(f"homes left: {sum(r['homes_left'] for r in results)}; processes left: "
              f"{sum(r['processes_left'] for r in results)}; left stopped: "
              f"{sum(r['stopped_left'] for r in results)}; false reports: "
              f"{sum(r['how'] == 'false report' for r in results)}; other failures: {other}")
        print(f"{len(results) - len(failed)} passed, {len(failed)} failed")
        return 1 if failed else 0


def main(argv):
    # The runs are in sessions of their own: a Ctrl-C here reaches this script only.
    return Storm(parse_args(argv)).run()


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
