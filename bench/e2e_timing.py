#!/usr/bin/env python3
"""End-to-end timing of torvik: wall time of one passing run as a ratio to its 550 ms of fixed
waits (measured beside `sleep 0.55` in the same run, interleaved, since machines are noisy), and
the CPU time of one run, torvik and every plim call it makes (the rusage of reaped children
includes their reaped descendants).

usage: bench/e2e_timing.py [--runs N] [TORVIK]     (default: build/torvik)
"""
import argparse
import os
import resource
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


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("torvik", nargs="?", default="build/torvik")
    parser.add_argument("--runs", type=int, default=20)
    args = parser.parse_args()

    baseline, walls, cpus, failures = [], [], [], 0
    for _ in range(args.runs):
        baseline.append(timed(["sleep", "0.55"])[1])
        status, wall, cpu = timed([args.torvik, "--format", "terse"])
        failures += status != 0
        walls.append(wall)
        cpus.append(cpu)

    base, run = statistics.median(baseline), statistics.median(walls)
    print(f"runs: {args.runs}, failed: {failures}")
    print(f"median wall  sleep 0.55: {base * 1000:8.1f} ms   torvik: {run * 1000:8.1f} ms"
          f"   ratio: {run / base:.3f} (goal <= 1.05)")
    print(f"slowest torvik run: {max(walls) * 1000:.1f} ms")
    print(f"median CPU per torvik run (torvik + plim calls): {statistics.median(cpus) * 1000:.1f} ms"
          f" (goal <= 15 ms)")
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
