#!/usr/bin/env bash
# Peak memory of an exploration a few seconds in: the coordinator's VmHWM, and each worker's,
# for a large --explore N. Memory must not grow with N (the seed plan is computed run by run).
#
# usage: bench/explore_memory.sh [TORVIK] [N] [JOBS] [SECONDS]
#   defaults: build/tests/torvik_reference 100000000 1 6
# e.g.  bench/explore_memory.sh build/tests/torvik_reference 100000000 1 6
#       bench/explore_memory.sh build/tests/torvik_reference 10000000 4 6
set -euo pipefail
torvik=${1:-build/tests/torvik_reference}
runs=${2:-100000000}
jobs=${3:-1}
seconds=${4:-6}

tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
TMPDIR=$tmp "$torvik" --explore "$runs" --seed 1 --jobs "$jobs" >"$tmp/out" 2>"$tmp/err" &
pid=$!
sleep "$seconds"

hwm() { awk '/^VmHWM/ { print $2 " kB" }' "/proc/$1/status" 2>/dev/null || echo "gone"; }
echo "--explore $runs --jobs $jobs, ${seconds}s in:"
echo "  coordinator $pid: $(hwm "$pid")"
for task in /proc/"$pid"/task/*; do
    read -r -a children <"$task/children" || true
    for child in "${children[@]}"; do
        if tr '\0' ' ' <"/proc/$child/cmdline" 2>/dev/null | grep -q -- --explore-worker; then
            echo "  worker $child: $(hwm "$child")"
        fi
    done
done
# Ctrl-C ends the exploration and everything it started.
kill -INT "$pid"
wait "$pid" || true
