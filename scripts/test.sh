#!/usr/bin/env bash
# Builds everything and runs the test suite through CTest.
#   scripts/test.sh [--quick | --full] [CTEST_ARGS...]
#   scripts/test.sh --under-load [--loops N] [--rounds R] [CTEST_ARGS...]
#   (no mode)  the lint (clang-format, then clang-tidy over every translation unit) beside the
#              build, then the whole suite
#   --quick    for a contributor: lints only the C++ files changed against the merge base with
#              origin/main (else main; every file when there is neither), beside the build, and
#              runs the quick suite (ctest -LE slow)
#   --full     as CI runs it: warnings are errors; beside the whole suite (the only configuration
#              that runs the rows labelled slow) it builds and runs the quick suite under
#              AddressSanitizer with UndefinedBehaviorSanitizer, the process and end-to-end tests
#              under ThreadSanitizer (building only what they run), the quick suite in a Release
#              build (where the optimiser gives warnings of its own), and a short run of each
#              fuzz target; the whole lint runs beside the builds
#   --under-load the suite's own flakiness under load: builds (no lint), starts N busy loops
#              (default: one per CPU) at the tests' own priority, runs the quick suite R times
#              (default 5) beside them, and sums up the failures per test; the loops end with
#              the script, however it ends
# Every phase ends with a line "== PHASE: S s" ("..., FAILED (exit N)" when it failed); a phase
# run beside others keeps its output in a log, printed when it has ended. The builds and the
# lint run at a lower priority than the tests, and one CTest runs at a time, so that a test's
# timing never competes with a compiler.
set -euo pipefail
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
mode=default
loops=$(nproc)
rounds=5
case "${1:-}" in
--full | --quick)
    mode=${1#--}
    shift
    ;;
--under-load)
    mode=under-load
    shift
    while [ $# -gt 0 ]; do
        case "$1" in
        --loops | --rounds)
            [[ "${2:-}" =~ ^[0-9]+$ ]] || { echo "test.sh: $1 needs a number" >&2; exit 2; }
            declare "${1#--}=$2"
            shift 2
            ;;
        *) break ;;
        esac
    done
    ;;
esac
source "$root/scripts/deps.sh"
if [ "$mode" = full ]; then
    torvik_ensure_packages clang libclang-rt-14-dev clang-format-16 clang-tidy-16
else
    torvik_ensure_packages clang-format-16 clang-tidy-16
fi
build=${TORVIK_BUILD_DIR:-$root/build}
jobs=$(nproc)
werror=-DTORVIK_WERROR=$([ "$mode" = full ] && echo ON || echo OFF)
logs=$(mktemp -d "${TMPDIR:-/tmp}/torvik-test.XXXXXX")
phases=()      # in the order they ended: "PHASE: S s[, FAILED (exit N)]"
background=()  # "PID PHASE" of the phases that run beside the others
busy=()        # the pids of the busy loops, each the leader of its own process group
failed=0

# timed PHASE COMMAND...: runs the command and ends with the phase's line.
timed() {
    local phase=$1 start=$SECONDS status=0 line
    shift
    "$@" || status=$?
    line="$phase: $((SECONDS - start)) s"
    [ $status -eq 0 ] || line+=", FAILED (exit $status)"
    echo "== $line" >&2
    echo "$line" >"$logs/$phase.line"
    return $status
}

# beside PHASE COMMAND...: runs the phase in the background, its output in a log, in a process
# group of its own (job control on for the moment), so that an interrupt ends all it started.
beside() {
    local phase=$1
    set -m
    timed "$@" >"$logs/$phase.log" 2>&1 &
    set +m
    background+=("$! $phase")
}

stop_background() {
    local entry
    for entry in "${background[@]}"; do kill -TERM -- "-${entry%% *}" 2>/dev/null || true; done
}

# start_loops N: N busy loops, each a shell spinning in a process group of its own, at this
# script's priority (that of the tests), as the load beside a CI job competes with its tests.
# Every few tens of milliseconds a loop reads its parent from /proc (no process started): once
# this script is gone, even by SIGKILL, the loop has another parent and ends.
start_loops() {
    local i shell=$BASHPID  # read here: in the loop's own command it would be the loop's
    set -m
    for ((i = 0; i < $1; i++)); do
        sh -c 'while read -r _ _ _ parent _ </proc/$$/stat && [ "$parent" = "$1" ]; do
                   i=0; while [ $i -lt 20000 ]; do i=$((i + 1)); done
               done' busy "$shell" &
        busy+=("$!")
    done
    set +m
}

# stop_loops: ends the busy loops that start_loops started, by their groups, and reaps them.
stop_loops() {
    local pid
    for pid in "${busy[@]}"; do kill -KILL -- "-$pid" 2>/dev/null || true; done
    for pid in "${busy[@]}"; do wait "$pid" 2>/dev/null || true; done
    busy=()
}
trap 'stop_loops; rm -rf "$logs"' EXIT
trap 'stop_background; exit 130' INT TERM

# collect: waits for the background phases, in the order they were started, and prints each
# one's output.
collect() {
    local entry pid phase
    for entry in "${background[@]}"; do
        read -r pid phase <<<"$entry"
        wait "$pid" || failed=1
        echo "======== $phase ========" >&2
        cat "$logs/$phase.log" >&2
        phases+=("$(cat "$logs/$phase.line")")
    done
    background=()
}

# configure DIR CMAKE_ARGS...
configure() {
    local dir=$1
    shift
    cmake -S "$root" -B "$dir" -G Ninja "-DPLIM_EXE=${PLIM_EXE:-}" -DTORVIK_BUILD_TESTS=ON \
        "$werror" "$@" >/dev/null
}

# compile DIR [TARGET...]: at the lower priority; all targets when none is named.
compile() {
    local dir=$1 targets=()
    shift
    [ $# -eq 0 ] || targets=(--target "$@")
    nice -n 10 cmake --build "$dir" -j "$jobs" "${targets[@]}"
}

# run_tests DIR CTEST_ARGS...: one CTest at a time; its output also goes to a log, from which
# the end repeats the list of the tests that failed.
run_tests() {
    local dir=$1
    shift
    flock "$logs/ctest.lock" ctest --test-dir "$dir" -j "$jobs" --output-on-failure "$@" 2>&1 |
        tee "$logs/ctest.$(basename "$dir").log"
}

# failed_tests: the list of failed tests of every CTest run, under the name of its build.
failed_tests() {
    local log list name
    for log in "$logs"/ctest.*.log; do
        [ -f "$log" ] || continue
        list=$(sed -n '/^The following tests FAILED:/,/^Errors while running CTest/p' "$log")
        name=${log##*/ctest.}
        [ -z "$list" ] || printf '======== failed in %s ========\n%s\n' "${name%.log}" "$list"
    done
}

# suite DIR CTEST_ARGS... [-- CMAKE_ARGS...]: configures, builds and tests one configuration.
suite() {
    local dir=$1 ctest_args=()
    shift
    while [ $# -gt 0 ] && [ "$1" != "--" ]; do ctest_args+=("$1"); shift; done
    [ $# -gt 0 ] && shift
    configure "$dir" "$@" && compile "$dir" && run_tests "$dir" "${ctest_args[@]}"
}

# label_targets BUILT_DIR CTEST_ARGS...: the targets whose executables the tests that CTest
# selects run (test programs, and the torviks and plims that the scripts are given), from a
# build in which the tests are discovered already.
label_targets() {
    local dir=$1
    shift
    ctest --test-dir "$dir" --show-only=json-v1 "$@" | python3 -c '
import json, os, sys
build = os.path.realpath(sys.argv[1])
names = set()
for test in json.load(sys.stdin)["tests"]:
    for arg in test.get("command", []):
        path = os.path.realpath(arg)
        if path.startswith(build + os.sep) and os.path.isfile(path) and os.access(path, os.X_OK):
            names.add(os.path.basename(path))
print("\n".join(sorted(names)))' "$dir"
}

# tsan_suite DIR: the process and end-to-end tests under ThreadSanitizer, building only the
# targets they run (as listed by the plain build, which has discovered its tests).
tsan_suite() {
    local dir=$1 selection=(-L "process|e2e" -LE slow) targets=()
    mapfile -t targets < <(label_targets "$build" "${selection[@]}")
    [ ${#targets[@]} -gt 0 ] || { echo "no targets for ${selection[*]}" >&2; return 1; }
    echo "building ${#targets[@]} targets: ${targets[*]}"
    configure "$dir" -DTORVIK_SANITIZE=thread -DCMAKE_BUILD_TYPE=RelWithDebInfo &&
        compile "$dir" "${targets[@]}" && run_tests "$dir" "${selection[@]}"
}

# changed_files: the C++ files changed against the merge base, committed or not; every file
# when there is no main branch to compare with.
changed_files() {
    local base
    if base=$(git -C "$root" merge-base HEAD origin/main 2>/dev/null) ||
        base=$(git -C "$root" merge-base HEAD main 2>/dev/null); then
        {
            git -C "$root" diff --name-only --diff-filter=d "$base" -- '*.cpp' '*.hpp'
            git -C "$root" ls-files --others --exclude-standard -- '*.cpp' '*.hpp'
        } | sort -u
    else
        git -C "$root" ls-files '*.cpp' '*.hpp'
    fi
}

# lint DIR all|changed: the folder graph of the #include lines (scripts/include_graph.py
# --check), the files' layout against .clang-format, then clang-tidy (.clang-tidy)
# over the translation units of the build's compile database (torvik, its tests, the reference
# plim, the benchmarks): all of them, or those of the changed files (a changed header through
# the .cpp of its name). Needs only the configure step: generated sources exist by then.
lint() {
    local dir=$1 which=$2 files=() units=() file
    # The folder graph of the #include lines, whatever changed: no edge may go up.
    local graph
    if ! graph=$(python3 "$root/scripts/include_graph.py" --check); then
        grep UPWARD <<<"$graph" >&2
        return 1
    fi
    if [ "$which" = all ]; then
        mapfile -t files < <(git -C "$root" ls-files '*.cpp' '*.hpp')
    else
        mapfile -t files < <(changed_files)
        if [ ${#files[@]} -eq 0 ]; then
            echo "no C++ file changed: nothing to lint"
            return 0
        fi
        echo "linting ${#files[@]} changed file(s): ${files[*]}"
        for file in "${files[@]}"; do
            [ -f "$root/${file%.*}.cpp" ] && units+=("^$(printf '%q' "$root/${file%.*}.cpp")\$")
        done
    fi
    (cd "$root" && clang-format-16 --dry-run --Werror "${files[@]}") || return 1
    [ "$which" = all ] || [ ${#units[@]} -gt 0 ] || return 0
    cmake -S "$root" -B "$dir" -G Ninja "-DPLIM_EXE=${PLIM_EXE:-}" \
        -DCMAKE_EXPORT_COMPILE_COMMANDS=ON >/dev/null || return 1
    if ! nice -n 10 run-clang-tidy-16 -p "$dir" -quiet -j "$jobs" "${units[@]}" \
        >"$dir/clang-tidy.log" 2>&1; then
        grep -v -e '^clang-tidy-16 ' -e ' warnings\? generated\.$' "$dir/clang-tidy.log" >&2
        return 1
    fi
}

plain_build() {
    configure "$build" && compile "$build"
}

fuzz() {
    TORVIK_FUZZ_BUILD_DIR="$build-fuzz" nice -n 10 bash "$root/scripts/fuzz.sh" \
        "${TORVIK_FUZZ_SECONDS:-10}"
}

# round_failures LOG: the names of the tests that failed in one CTest run, one a line.
round_failures() {
    sed -n '/^The following tests FAILED:/,/^Errors while running CTest/p' "$1" |
        sed -n 's/^[[:space:]]*[0-9]* - \(.*\) ([^()]*)$/\1/p'
}

# under_load CTEST_ARGS...: the quick suite, $rounds times beside $loops busy loops; each round
# is a phase of its own. Ends with the failures per test over all rounds.
under_load() {
    local round status=0 log
    start_loops "$loops"
    echo "== beside $loops busy loop(s): ${busy[*]}" >&2
    for ((round = 1; round <= rounds; round++)); do
        timed "round-$round" run_tests "$build" -LE slow "$@" || status=$?
        mv "$logs/ctest.$(basename "$build").log" "$logs/round.$round.log"
    done
    stop_loops
    echo "======== failures per test, $rounds round(s) beside $loops busy loop(s) ========" >&2
    for ((round = 1; round <= rounds; round++)); do round_failures "$logs/round.$round.log"; done |
        sort | uniq -c | sort -rn | awk -v rounds="$rounds" \
        '{ n = $1; sub(/^ *[0-9]+ /, ""); printf "%d of %d: %s\n", n, rounds, $0 } END { if (NR == 0) print "none" }' >&2
    return $status
}

[ "$mode" = under-load ] ||
    beside lint lint "$build-lint" "$([ "$mode" = quick ] && echo changed || echo all)"
if [ "$mode" = full ]; then
    export ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 UBSAN_OPTIONS=halt_on_error=1:print_stacktrace=1
    # Any report still ends a process with status 66; halting at once would also fire, without a
    # report, when an interrupt ends the run with _exit while other threads run.
    export TSAN_OPTIONS=second_deadlock_stack=1
    # The rows labelled slow (the consumer projects, the interrupt storm, the rows that wait out
    # the exit wait) run in the plain build only.
    beside asan suite "$build-asan" -LE slow -- -DTORVIK_SANITIZE=address,undefined \
        -DCMAKE_BUILD_TYPE=RelWithDebInfo
    beside release suite "$build-release" -LE slow -- -DCMAKE_BUILD_TYPE=Release
    beside fuzz fuzz
fi
status=0
timed build plain_build || status=$?
phases+=("$(cat "$logs/build.line")")
if [ $status -eq 0 ] && [ "$mode" = under-load ]; then
    under_load "$@" || status=$?
    for ((round = 1; round <= rounds; round++)); do
        phases+=("$(cat "$logs/round-$round.line")")
    done
elif [ $status -eq 0 ]; then
    [ "$mode" = full ] && beside tsan tsan_suite "$build-tsan"
    suite_args=("$@")
    [ "$mode" = quick ] && suite_args=(-LE slow "$@")
    timed suite run_tests "$build" "${suite_args[@]}" || status=$?
fi
[ -f "$logs/suite.line" ] && phases+=("$(cat "$logs/suite.line")")
collect
echo "======== phases ($mode) ========" >&2
printf '== %s\n' "${phases[@]}" >&2
failed_tests >&2
[ $status -eq 0 ] && [ $failed -eq 0 ]
