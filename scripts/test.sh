#!/usr/bin/env bash
# Builds everything and runs the whole test suite through CTest.
#   scripts/test.sh [--full] [CTEST_ARGS...]
# --full, as CI runs it, makes warnings errors, also runs the quick suite in a Release build (where
# the optimiser gives warnings of its own), the suite under AddressSanitizer with
# UndefinedBehaviorSanitizer, the process and end-to-end tests under ThreadSanitizer, and a short
# run of each fuzz target.
set -euo pipefail
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
full=false
if [ "${1:-}" = "--full" ]; then
    full=true
    shift
fi
source "$root/scripts/deps.sh"
if $full; then torvik_ensure_packages clang libclang-rt-14-dev; else torvik_ensure_packages; fi
build=${TORVIK_BUILD_DIR:-$root/build}
jobs=$(nproc)
werror=-DTORVIK_WERROR=$($full && echo ON || echo OFF)

# suite <build dir> <label> <ctest filter...> [-- <cmake args...>]
suite() {
    local dir=$1 label=$2 cmake_args=() ctest_args=()
    shift 2
    while [ $# -gt 0 ] && [ "$1" != "--" ]; do ctest_args+=("$1"); shift; done
    [ $# -gt 0 ] && shift && cmake_args=("$@")
    echo "== $label" >&2
    cmake -S "$root" -B "$dir" -G Ninja "-DPLIM_EXE=${PLIM_EXE:-}" -DTORVIK_BUILD_TESTS=ON \
        "$werror" "${cmake_args[@]}" >/dev/null
    cmake --build "$dir" -j "$jobs"
    ctest --test-dir "$dir" -j "$jobs" --output-on-failure "${ctest_args[@]}"
}

# lint <build dir>: the tree's layout against .clang-format, then clang-tidy (.clang-tidy) over
# every translation unit of the build's compile database (torvik, its tests, the reference plim,
# the benchmarks), in parallel. Needs only the configure step: generated sources exist by then.
lint() {
    local dir=$1 files=()
    torvik_ensure_packages clang-format-16 clang-tidy-16
    echo "== format and clang-tidy" >&2
    mapfile -t files < <(git -C "$root" ls-files '*.cpp' '*.hpp')
    (cd "$root" && clang-format-16 --dry-run --Werror "${files[@]}")
    cmake -S "$root" -B "$dir" -G Ninja "-DPLIM_EXE=${PLIM_EXE:-}" -DCMAKE_EXPORT_COMPILE_COMMANDS=ON >/dev/null
    if ! run-clang-tidy-16 -p "$dir" -quiet -j "$jobs" >"$dir/clang-tidy.log" 2>&1; then
        grep -v -e '^clang-tidy-16 ' -e ' warnings\? generated\.$' "$dir/clang-tidy.log" >&2
        return 1
    fi
}

lint "$build"
if $full; then
    export ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 UBSAN_OPTIONS=halt_on_error=1:print_stacktrace=1
    # Any report still ends a process with status 66; halting at once would also fire, without a
    # report, when an interrupt ends the run with _exit while other threads run.
    export TSAN_OPTIONS=second_deadlock_stack=1
    # The consumer built from the source tree compiles torvik once more: the plain suite has it.
    suite "$build-asan" "AddressSanitizer and UndefinedBehaviorSanitizer: the whole suite" \
        -E '^embedding\.source$' -- -DTORVIK_SANITIZE=address,undefined \
        -DCMAKE_BUILD_TYPE=RelWithDebInfo
    suite "$build-tsan" "ThreadSanitizer: process and end-to-end tests" -L "process|e2e" \
        -- -DTORVIK_SANITIZE=thread -DCMAKE_BUILD_TYPE=RelWithDebInfo
    suite "$build-release" "Release: the quick suite" -LE slow -- -DCMAKE_BUILD_TYPE=Release
    echo "== fuzz targets, a short run each" >&2
    TORVIK_FUZZ_BUILD_DIR="$build-fuzz" bash "$root/scripts/fuzz.sh" "${TORVIK_FUZZ_SECONDS:-10}"
fi
suite "$build" "the whole suite" "$@"
