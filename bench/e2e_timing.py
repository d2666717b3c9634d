#!/usr/bin/env python3
"""End-to-end timing of torvik: wall time of one passing run as a ratio to its 550 ms of fixed
waits (measured beside `sleep 0.55` in the same run, interleaved, since machines are noisy), and
the CPU time of one run, torvik and every plim call it makes (the rusage of reaped children
includes their reaped descendants).

Several torvik executables (a build before a change and one after, say) are run interleaved,
each row beside the others. With --busy N every row is measured twice, on the machine as it is
and with N idle processes more on it, in alternating blocks of --block runs: a run's cost must
not grow with what else runs on the machine. The idle processes are this script's: they lead
no life of their own, are ended by their process group when a block ends, and end by themselves
when the script ends, however it ends (they wait on a pipe that only the script holds open).

With --explored N each row also runs `--explore N` in one process beside its plain runs, and
gives the CPU of an explored run as a multiple of a plain run's; with --throughput K it runs
`--explore 100 --jobs auto --strict` K times a row (without --strict for a torvik that lacks it) (after the other measurements, interleaved):
the median wall time and the runs that failed, which against a correct plim are false failures.

usage: bench/e2e_timing.py [--runs N] [--busy N [--block N]] [--explored N] [--throughput K]
                           [TORVIK ...]   (default: build/torvik)
"""
import argparse
import json
import os
import resource
import signal
import statistics
import subprocess
import sys
import time


def timed(command):
    before = resource.getrusage(resource.RUSAGE_CHILDREN)
    start = time.monotonic()
    status = subprocess.run(command, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL).returncode
    wall = time.monotonic() - start
    after = resource.getrusage(resource.RUSAGE_CHILDREN)
    cpu = (after.ru_utime - before.ru_utime) + (after.ru_stime - before.ru_stime)
    return status, wall, cpu


def explore_failures(command):
    """Runs an exploration with --format json: (wall, cpu, failed runs or None if no summary)."""
    before = resource.getrusage(resource.RUSAGE_CHILDREN)
    start = time.monotonic()
    done = subprocess.run([*command, "--format", "json"], capture_output=True, text=True)
    wall = time.monotonic() - start
    after = resource.getrusage(resource.RUSAGE_CHILDREN)
    cpu = (after.ru_utime - before.ru_utime) + (after.ru_stime - before.ru_stime)
    failed = None
    for line in done.stdout.splitlines():
        try:
            event = json.loads(line)
        except ValueError:
            continue
        if event.get("type") == "explore":
            failed = event.get("failed")
    return wall, cpu, failed


def processes_on_machine():
    return sum(name.isdigit() for name in os.listdir("/proc"))


class IdleProcesses:
    """`count` idle processes in a process group of their own, started by one shell: each is a
    `cat` that reads a pipe whose write end only this script holds, so that all of them end at
    end of file if the script dies before it has killed their group."""

    def __init__(self, count):
        self.count = count
        self.shell = None
        self.keep_open = None

    def __enter__(self):
        if self.count == 0:
            return self
        read_end, self.keep_open = os.pipe()
        try:
            # The shell's stdin is the pipe; a background command's stdin would be /dev/null.
            self.shell = subprocess.Popen(
                ["sh", "-c", f"exec 3<&0; i=0; while [ $i -lt {self.count} ]; do "
                             "cat <&3 >/dev/null 3<&- & i=$((i + 1)); done; echo started; wait"],
                stdin=read_end, stdout=subprocess.PIPE, process_group=0)
        finally:
            os.close(read_end)
        if self.shell.stdout.readline() != b"started\n":
            self.__exit__()
            raise RuntimeError("the idle processes did not start")
        return self

    def __exit__(self, *exc):
        if self.shell is None:
            return
        try:
            os.killpg(self.shell.pid, signal.SIGKILL)
        except ProcessLookupError:
            pass
        self.shell.wait()
        # The next block starts once the group is gone (its members reaped by their new
        # parent), so that it does not measure the machine with them still dying.
        gone_by = time.monotonic() + 30
        while time.monotonic() < gone_by:
            try:
                os.killpg(self.shell.pid, 0)
            except ProcessLookupError:
                break
            time.sleep(0.01)
        self.shell.stdout.close()
        os.close(self.keep_open)
        self.shell = None


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("torvik", nargs="*", default=["build/torvik"])
    parser.add_argument("--runs", type=int, default=20, help="runs of each row")
    parser.add_argument("--busy", type=int, default=0, metavar="N",
                        help="measure each row also with N idle processes on the machine")
    parser.add_argument("--block", type=int, default=5,
                        help="runs per block between starting and ending the idle processes")
    parser.add_argument("--explored", type=int, default=0, metavar="N",
                        help="also time --explore N in one process beside each block")
    parser.add_argument("--throughput", type=int, default=0, metavar="K",
                        help="also run --explore 100 --jobs auto --strict K times a row")
    args = parser.parse_args()
    # SIGTERM ends the script through its clean-up, as Ctrl-C does.
    signal.signal(signal.SIGTERM, lambda *_: sys.exit(128 + signal.SIGTERM))

    loads = [0, args.busy] if args.busy > 0 else [0]
    rows = [(torvik, load) for load in loads for torvik in args.torvik]
    baseline = {load: [] for load in loads}
    machine = {load: [] for load in loads}
    walls = {row: [] for row in rows}
    cpus = {row: [] for row in rows}
    explored = {torvik: [] for torvik in args.torvik}  # CPU per explored run
    failures = 0
    block = args.block if args.busy > 0 else args.runs
    done = 0
    while done < args.runs:
        runs = min(block, args.runs - done)
        for load in loads:
            with IdleProcesses(load):
                machine[load].append(processes_on_machine())
                for _ in range(runs):
                    baseline[load].append(timed(["sleep", "0.55"])[1])
                    for torvik in args.torvik:
                        status, wall, cpu = timed([torvik, "--format", "terse"])
                        failures += status != 0
                        walls[(torvik, load)].append(wall)
                        cpus[(torvik, load)].append(cpu)
                if load == 0 and args.explored > 0:
                    for torvik in args.torvik:
                        _, cpu, failed = explore_failures(
                            [torvik, "--explore", str(args.explored), "--seed", str(done)])
                        failures += failed != 0
                        explored[torvik].append(cpu / args.explored)
        done += runs
    throughput = {torvik: [] for torvik in args.torvik}
    # An older torvik without --strict explores without it.
    strict = {torvik: ["--strict"] if "--strict" in subprocess.run(
        [torvik, "--help"], capture_output=True, text=True).stdout else []
        for torvik in args.torvik}
    for _ in range(args.throughput):
        for torvik in args.torvik:
            throughput[torvik].append(explore_failures(
                [torvik, "--explore", "100", "--jobs", "auto", *strict[torvik]]))

    print(f"runs: {args.runs} of each row, failed: {failures}")
    for load in loads:
        base = statistics.median(baseline[load])
        print(f"\nprocesses on the machine: {min(machine[load])}-{max(machine[load])}"
              + (f" ({load} idle ones of this script's)" if load else "")
              + f"; median wall of sleep 0.55: {base * 1000:.1f} ms")
        for torvik in args.torvik:
            wall, cpu = walls[(torvik, load)], cpus[(torvik, load)]
            print(f"  {torvik}: median wall {statistics.median(wall) * 1000:7.1f} ms"
                  f" ({statistics.median(wall) / base:.3f} of sleep 0.55, goal <= 1.02;"
                  f" slowest {max(wall) * 1000:.1f} ms),"
                  f" median CPU {statistics.median(cpu) * 1000:5.1f} ms (goal <= 6 ms)")
    if args.explored > 0:
        print(f"\nCPU of an explored run (--explore {args.explored} in one process), as a multiple"
              " of a plain run's (goal <= 1.5x):")
        for torvik in args.torvik:
            plain = statistics.median(cpus[(torvik, 0)])
            run = statistics.median(explored[torvik])
            print(f"  {torvik}: {run * 1000:.1f} ms, {run / plain:.2f}x")
    if args.throughput > 0:
        print(f"\n--explore 100 --jobs auto --strict, {args.throughput} time(s) each, on"
              f" {os.cpu_count()} processors (goal: <= 3.5 s, 0 failed):")
        for torvik in args.torvik:
            rows = throughput[torvik]
            walls_ = sorted(wall for wall, _, _ in rows)
            failed = sum(f if f is not None else 100 for _, _, f in rows)
            print(f"  {torvik}: median wall {statistics.median(walls_):.2f} s (slowest"
                  f" {walls_[-1]:.2f} s), CPU {statistics.median(c for _, c, _ in rows):.2f} s,"
                  f" failed runs {failed} of {100 * len(rows)}")
            failures += failed
    if args.busy > 0:
        print(f"\nwith {args.busy} idle processes, as a multiple of the same row without them"
              " (goal: CPU <= 1.1x):")
        for torvik in args.torvik:
            quiet, busy = (statistics.median(cpus[(torvik, load)]) for load in loads)
            quiet_wall, busy_wall = (statistics.median(walls[(torvik, load)]) for load in loads)
            print(f"  {torvik}: CPU {busy / quiet:.2f}x ({(busy - quiet) * 1000:+.1f} ms),"
                  f" wall {busy_wall / quiet_wall:.3f}x ({(busy_wall - quiet_wall) * 1000:+.1f} ms)")
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
