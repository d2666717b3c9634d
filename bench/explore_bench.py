#!/usr/bin/env python3
"""Exploration figures: how fast --explore finds each fault mode of the fake plim, that it never
fails a correct CLI, what an explored run costs, and how often a failing seed fails again.

usage: bench/explore_bench.py [--build DIR] [--explorations 20] [--correct-runs 750] [--quick]
                              [--replays 100] [--parts detection,false,cost,replay,coverage]

  detection     for each fault mode, N explorations with different base seeds, one run at a
                time (--jobs 1): the runs until the first failure, median and worst
                (goal: every mode within 10 runs in at least 19 of 20, median at most 3)
  false         --correct-runs explored runs each, 8 at once, against the reference plim, the
                fake's correct modes and the Python plim: failures, what is left in TMPDIR, and
                processes of the run (found by its TMPDIR) still alive or stopped once torvik
                has exited
  cost          a plain run and an explored run of the reference plim, interleaved: median
                wall ratio (goal <= 1.1) and CPU per run; 100 explored runs at 8 at once, and
                under --jobs auto --strict (goal <= 3.5 s on 15 cores, none failed)
  replay        the first failing seed of each mode's detection, replayed with --seed
                --replays times, 8 at once (goal: fails again in >= 95 of 100)
  coverage      the hold points per call (the learning run's) of the reference plim, the
                Python plim and each fake mode, and for the correct ones how many of them an
                exploration long enough for depth one held, and in how many runs
Runs of the detection go 8 explorations at a time; every run has a TMPDIR of its own.
"""
import argparse
import concurrent.futures
import json
import os
import resource
import statistics
import subprocess
import sys
import tempfile
import time
from pathlib import Path

# The scripts' process scan.
sys.path.insert(0, str(Path(__file__).resolve().parent.parent / "scripts"))
from runpool import live_processes  # noqa: E402

FAULT_MODES = [  # (mode, fault class)
    ("racy_check_then_act", 1),
    ("racy_print_before_claim", 2),
    ("racy_hook_peeks", 3),
    ("racy_hook_silent_claim", 4),
    ("racy_listener_reprints", 5),
    # The narrow windows: classes 1 and 2 without the wide pauses, and a send that creates the
    # message in the queue before it writes it (7: the hook check takes it unfinished, 8: the
    # listener does). Timing schedules rarely reach them; holds at system calls do.
    ("racy_read_print_remove", 1),
    ("racy_print_then_rename", 2),
    ("racy_send_in_place", 7),
    ("racy_listener_unfinished", 8),
]
CORRECT_MODES = ["correct_fast", "correct_blocking_send"]
# Timing schedules are mixed into depth one every fourth run.
TIMING_EVERY = 4


def processes_under(tmpdir):
    """The live processes that carry `tmpdir` as their TMPDIR (what a run under it started),
    and how many of them are stopped (state T)."""
    marker = f"TMPDIR={tmpdir}".encode() + b"\0"
    states = [state for _, state, _, environment in live_processes() if marker in environment]
    return len(states), states.count("T")


def run_torvik(torvik, args, mode=None, timeout=900):
    """Runs torvik with a TMPDIR of its own; gives (exit, summary json or None, seconds, cpu,
    what is left in the TMPDIR, (processes left, of them stopped))."""
    with tempfile.TemporaryDirectory(prefix="torvik-explore-bench-") as tmp:
        env = {k: v for k, v in os.environ.items()
               if not k.startswith(("FAKE_PLIM_", "TEST_", "GTEST_"))}
        env["TMPDIR"] = tmp
        if mode:
            env["FAKE_PLIM_MODE"] = mode
        before = resource.getrusage(resource.RUSAGE_CHILDREN)
        start = time.monotonic()
        done = subprocess.run([torvik, *args, "--format", "json"], env=env, capture_output=True,
                              text=True, timeout=timeout)
        seconds = time.monotonic() - start
        after = resource.getrusage(resource.RUSAGE_CHILDREN)
        left = os.listdir(tmp)
        processes = processes_under(tmp)
    summary = None
    for line in done.stdout.splitlines():
        try:
            event = json.loads(line)
        except ValueError:
            continue
        if event.get("type") == "explore":
            summary = event
    cpu = (after.ru_utime - before.ru_utime) + (after.ru_stime - before.ru_stime)
    return done.returncode, summary, seconds, cpu, left, processes


def detection(build, explorations, limit):
    print(f"detection: {explorations} explorations per fault mode, one run at a time, "
          f"at most {limit} runs each")
    print(f"  {'mode':26} class  found  within 10  median  worst")
    failing = {}
    with concurrent.futures.ThreadPoolExecutor(8) as pool:
        for mode, fault_class in FAULT_MODES:
            jobs = [pool.submit(run_torvik, f"{build}/tests/torvik_fake",
                                ["--explore", str(limit), "--seed", str(1000 + k)], mode)
                    for k in range(explorations)]
            runs, seeds = [], []
            for job in jobs:
                code, summary, *_ = job.result()
                if code == 101 and summary:
                    runs.append(summary["runs"])
                    seeds.append((summary["failing_seed"], summary["runs"]))
            failing[mode] = seeds
            worst = max(runs) if len(runs) == explorations else f">{limit}"
            median = statistics.median(runs) if runs else "-"
            within = sum(r <= 10 for r in runs)
            print(f"  {mode:26} {fault_class:5}  {len(runs):2}/{explorations}  "
                  f"{within:5}/{explorations}  {median!s:>6}  {worst!s:>5}")
    return failing


def false_failures(build, runs):
    print(f"false failures: {runs} explored runs, 8 at once (--jobs 8)")
    targets = [("reference plim", f"{build}/tests/torvik_reference", None)]
    targets += [(mode, f"{build}/tests/torvik_fake", mode) for mode in CORRECT_MODES]
    targets += [("Python plim", f"{build}/tests/torvik_scripted", None)]
    for name, torvik, mode in targets:
        code, summary, seconds, _, left, (alive, stopped) = run_torvik(
            torvik, ["--explore", str(runs), "--jobs", "8", "--seed", "7"], mode)
        failed = summary["failed"] if summary else "?"
        split = (f"stream {summary['delivered_by_stream']}, hook {summary['delivered_by_hook']}"
                 if summary else "")
        print(f"  {name:22} exit {code}  failed {failed}  left in TMPDIR {len(left)}  "
              f"processes left {alive}, stopped {stopped}  ({split}; {seconds:.1f} s)")
        if summary and "hold_points" in summary:
            print(f"  {'':22} holds: {coverage_text(summary)}")


def quiet_seed(torvik):
    """The seed of an exploration's learning run: a schedule that holds and stops nothing, so
    that a replay of it costs the interception alone. An exploration of one run is its learning
    run alone, and its report carries the run's seed. (A worker's status line cannot be had
    here: a worker ends at once when its parent is not torvik.)"""
    env = {k: v for k, v in os.environ.items() if not k.startswith(("TEST_", "GTEST_"))}
    done = subprocess.run([torvik, "--explore", "1", "--seed", "5", "--format", "json"], env=env,
                          capture_output=True, text=True, check=False)
    for line in done.stdout.splitlines():
        event = json.loads(line)
        if event.get("type") == "test" and "seed" in event:
            return int(event["seed"])
    raise RuntimeError("no seed in the report of a one-run exploration: " + done.stderr)


def cost(build, runs):
    torvik = f"{build}/tests/torvik_reference"
    quiet = quiet_seed(torvik)
    plain, held, explored, cpus = [], [], [], []
    for k in range(runs):
        plain.append(run_torvik(torvik, [])[2])
        held.append(run_torvik(torvik, ["--seed", str(quiet)])[2])
        _, _, seconds, cpu, _, _ = run_torvik(torvik, ["--explore", "1", "--seed", str(k)])
        explored.append(seconds)
        cpus.append(cpu)
    base = statistics.median(plain)
    print(f"cost: {runs} plain runs, {runs} runs under the filter that hold nothing (seed "
          f"{quiet}) and {runs} explored runs of drawn schedules, interleaved")
    print(f"  median wall: plain {base * 1000:.1f} ms; under the filter "
          f"{statistics.median(held) * 1000:.1f} ms, ratio {statistics.median(held) / base:.3f} "
          f"(goal <= 1.1); drawn schedules {statistics.median(explored) * 1000:.1f} ms, ratio "
          f"{statistics.median(explored) / base:.3f} (their holds and stops included)")
    print(f"  median CPU per explored run (torvik and its plim calls): "
          f"{statistics.median(cpus) * 1000:.1f} ms")
    _, summary, seconds, _, _, _ = run_torvik(torvik, ["--explore", "100", "--jobs", "8", "--seed", "3"])
    print(f"  100 explored runs, 8 at once: {seconds:.1f} s wall (goal < 10 s on 15 cores; "
          f"this machine has {os.cpu_count()}), failed {summary['failed'] if summary else '?'}")
    _, summary, seconds, _, _, _ = run_torvik(
        torvik, ["--explore", "100", "--jobs", "auto", "--strict", "--seed", "3"])
    print(f"  100 explored runs, --jobs auto --strict: {seconds:.1f} s wall (goal <= 3.5 s on 15 "
          f"cores), failed {summary['failed'] if summary else '?'}")


def replay(build, failing, tries):
    print(f"replay: the first failing seed of each mode replayed with --seed, {tries} times, "
          f"8 at once")
    with concurrent.futures.ThreadPoolExecutor(8) as pool:
        for mode, seeds in failing.items():
            # The first run of an exploration is its learning run, which holds nothing: a
            # failure there is the plim's own luck, and replays as a timing schedule does.
            lucky = sum(runs == 1 for _, runs in seeds)
            aimed = [seed for seed, runs in seeds if runs > 1]
            if not aimed:
                print(f"  {mode:26} no failing seed after a learning run")
                continue
            jobs = [pool.submit(run_torvik, f"{build}/tests/torvik_fake", ["--seed", str(aimed[0])],
                                mode) for _ in range(tries)]
            again = sum(job.result()[0] == 101 for job in jobs)
            print(f"  {mode:26} seed {aimed[0]}: failed again in {again}/{tries} "
                  f"({100 * again / tries:.0f}%); found by the learning run in {lucky} "
                  f"exploration(s)")


def coverage_text(summary):
    calls = summary["hold_points"]
    return ", ".join(f"{call} {c['held']} of {c['points']}" for call, c in calls.items()) + (
        "; depth one complete" if summary.get("depth_one_complete") else "")


def coverage(build):
    print("coverage: hold points per call (a learning run's), and depth one of the correct CLIs")
    targets = [("reference plim", f"{build}/tests/torvik_reference", None),
               ("Python plim", f"{build}/tests/torvik_scripted", None)]
    targets += [(mode, f"{build}/tests/torvik_fake", mode)
                for mode in CORRECT_MODES + [mode for mode, _ in FAULT_MODES]]
    for name, torvik, mode in targets:
        # Two runs: the first is a learning run, which holds and stops nothing.
        _, summary, *_ = run_torvik(torvik, ["--explore", "2", "--seed", "5"], mode)
        if not summary or "hold_points" not in summary:
            print(f"  {name:26} no hold points (holds not available?)")
            continue
        points = {call: c["points"] for call, c in summary["hold_points"].items()}
        text = ", ".join(f"{call} {n}" for call, n in points.items())
        if mode and mode.startswith("racy"):
            print(f"  {name:26} points: {text}")
            continue
        # One learning run, then every point once with a timing run every fourth.
        total = sum(min(n, 64) for n in points.values())
        runs = 1 + total + total // (TIMING_EVERY - 1) + 2
        _, summary, *_ = run_torvik(torvik, ["--explore", str(runs), "--seed", "5"], mode)
        held = coverage_text(summary) if summary and "hold_points" in summary else "?"
        print(f"  {name:26} points: {text}; in {runs} runs held: {held}")


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--build", default="build")
    parser.add_argument("--explorations", type=int, default=20)
    parser.add_argument("--correct-runs", type=int, default=750)
    parser.add_argument("--replays", type=int, default=100)
    parser.add_argument("--quick", action="store_true", help="fewer runs of each kind")
    parser.add_argument("--parts", default="detection,false,cost,replay,coverage",
                        help="which figures, comma-separated (replay needs detection)")
    args = parser.parse_args()
    if args.quick:
        args.explorations, args.correct_runs, args.replays = 5, 80, 10
    parts = args.parts.split(",")
    failing = detection(args.build, args.explorations, 100) if "detection" in parts else {}
    if "false" in parts:
        false_failures(args.build, args.correct_runs)
    if "cost" in parts:
        cost(args.build, 5 if args.quick else 20)
    if "replay" in parts:
        replay(args.build, failing, args.replays)
    if "coverage" in parts:
        coverage(args.build)


if __name__ == "__main__":
    sys.exit(main())
