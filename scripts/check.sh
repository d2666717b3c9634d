#!/usr/bin/env bash
# Builds torvik against the bundled reference plim, or against $PLIM_EXE when it is set (an
# absolute path), and runs it. Arguments go to torvik. Needs none of the test suite's packages.
set -euo pipefail
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
source "$root/scripts/deps.sh"
torvik_ensure_run_packages
build=${TORVIK_BUILD_DIR:-$root/build}
cmake -S "$root" -B "$build" -G Ninja "-DPLIM_EXE=${PLIM_EXE:-}" -DTORVIK_BUILD_TESTS=OFF >/dev/null
cmake --build "$build" --target torvik
exec "$build/torvik" "$@"
