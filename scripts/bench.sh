#!/usr/bin/env bash
# Builds the benchmarks and torvik in Release and runs them: the micro-benchmarks, the stream
# collector's throughput as ratios to the plain read loop measured in the same run, the
# collector's peak memory, then the end-to-end timing. Arguments go to bench/e2e_timing.py
# (e.g. --runs 40).
set -euo pipefail
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
source "$root/scripts/deps.sh"
torvik_ensure_packages
build=${TORVIK_BENCH_BUILD_DIR:-${TMPDIR:-/tmp}/build-bench}
cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release "-DPLIM_EXE=${PLIM_EXE:-}" >/dev/null
cmake --build "$build" --target torvik_bench torvik_collector_memory torvik

results=$(mktemp "${TMPDIR:-/tmp}/torvik-bench.XXXXXX")
trap 'rm -f "$results"' EXIT
"$build/bench/torvik_bench" --benchmark_repetitions=5 --benchmark_report_aggregates_only=true \
    --benchmark_enable_random_interleaving=true \
    --benchmark_out="$results" --benchmark_out_format=json

echo
python3 - "$results" <<'PY'
import json, sys

medians = {b["run_name"]: b["bytes_per_second"]
           for b in json.load(open(sys.argv[1]))["benchmarks"]
           if b.get("aggregate_name") == "median" and "bytes_per_second" in b}
print("stream collector, medians of 5 (MB/s = 10^6 bytes/s):")
for line, goal in ((100, 0.80), (65536, 0.90)):
    rate = {name: medians.get(f"BM_{name}/{line}/real_time")
            for name in ("collector_ingest", "raw_read", "read_append")}
    if None in rate.values():
        print(f"  lines of {line} B: not measured")
        continue
    print(f"  lines of {line:>5} B: collector {rate['collector_ingest'] / 1e6:7.1f}"
          f"   read loop {rate['raw_read'] / 1e6:7.1f}   read and append {rate['read_append'] / 1e6:7.1f}")
    print(f"      collector / read loop:       {rate['collector_ingest'] / rate['raw_read']:.3f}"
          f" (goal >= {goal:.2f})")
    print(f"      collector / read and append: {rate['collector_ingest'] / rate['read_append']:.3f}")
PY

echo
"$build/bench/torvik_collector_memory"

echo
python3 "$root/bench/e2e_timing.py" "$@" "$build/torvik"
