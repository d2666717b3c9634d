#!/usr/bin/env bash
# Builds the libFuzzer targets with clang and runs each for the given number of seconds
# (default 20) on a copy of its seed corpus in a temporary directory. Exits non-zero when a
# target crashes; its input is then kept and its path printed.
set -euo pipefail
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
seconds=${1:-20}
case $seconds in
    '' | *[!0-9]* | 0)
        echo "usage: scripts/fuzz.sh [seconds]  (a positive whole number)" >&2
        exit 2
        ;;
esac
targets=(fuzz_utf8 fuzz_quoted fuzz_count)

source "$root/scripts/deps.sh"
torvik_ensure_packages clang libclang-rt-14-dev
build=${TORVIK_FUZZ_BUILD_DIR:-${TMPDIR:-/tmp}/build-fuzz}
CC=clang CXX=clang++ cmake -S "$root" -B "$build" -G Ninja -DTORVIK_FUZZ=ON \
    -DTORVIK_BUILD_TESTS=OFF -DTORVIK_BUILD_REFERENCE_CLI=OFF >/dev/null
cmake --build "$build" --target "${targets[@]}"

work=$(mktemp -d "${TMPDIR:-/tmp}/torvik-fuzz.XXXXXX")
keep=false
trap '$keep || rm -rf "$work"' EXIT
failed=()
for target in "${targets[@]}"; do
    mkdir -p "$work/$target/crashes"
    cp -R "$root/fuzz/corpus/$target" "$work/$target/corpus"
    echo "== $target: ${seconds}s" >&2
    if "$build/fuzz/$target" -max_total_time="$seconds" -print_final_stats=1 \
        -artifact_prefix="$work/$target/crashes/" "$work/$target/corpus" \
        >"$work/$target/log" 2>&1; then
        grep -E '^(Done|stat::average_exec_per_sec)' "$work/$target/log" >&2 || true
    else
        tail -n 40 "$work/$target/log" >&2
        failed+=("$target")
    fi
done

if [ ${#failed[@]} -gt 0 ]; then
    keep=true
    echo "crashed: ${failed[*]}; inputs and logs kept in $work" >&2
    exit 1
fi
echo "no crash in ${targets[*]}" >&2
