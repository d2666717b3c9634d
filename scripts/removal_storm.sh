#!/bin/sh
# Removal race storm: removes a home (a tree of 20 directories of 50 files, pinned by its
# descriptor as a home is when it is made) while a racing process swaps its directories for
# symbolic links to outside directories whose files have the same names (moved within the
# tree, moved out of it, and back and forth without end), or swaps the home itself once the
# removal has begun (an outside directory bind-mounted over it, as root; the home renamed aside
# and the outside directory renamed into its place), RUNS times in each way, and counts the
# outside files (the canaries) that are gone afterwards: RUNS * 1000 in each way. Each removal
# also has to end, the one-shot ways have to remove the whole tree, and a home swapped away has
# to be emptied and named.
#
# usage: scripts/removal_storm.sh [BUILD_DIR] [RUNS]    (defaults: build, 200)
# Exit status 0 when no canary was touched and every removal held, else non-zero.
set -eu
build=${1:-build}
runs=${2:-200}
tests="$build/base/base_tests"
if [ ! -x "$tests" ]; then
    echo "removal_storm: $tests not found; build with -DTORVIK_BUILD_TESTS=ON" >&2
    exit 2
fi
TORVIK_REMOVAL_STORM_RUNS=$runs exec "$tests" --gtest_filter='Races/TreeRemovalRace.*' \
    --gtest_brief=1
