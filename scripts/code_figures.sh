#!/bin/bash
# Figures of the product code at a revision (default HEAD): its lines, and the functions over
# 50 lines or with a cyclomatic number over 10, as pmccabe counts them (Debian's pmccabe;
# `apt-get install pmccabe`). Tests, benchmarks, fuzzers, the reference plim and the examples
# are left out. pmccabe cannot read digit separators or attributes: they are taken out of a
# copy first; the files it still cannot parse are named at the end.
#   scripts/code_figures.sh [REV]
set -euo pipefail
rev=${1:-HEAD}
command -v pmccabe >/dev/null || { echo "pmccabe is missing: apt-get install pmccabe" >&2; exit 2; }
root=$(git rev-parse --show-toplevel)
copy=$(mktemp -d)
trap 'rm -rf "$copy"' EXIT
git -C "$root" archive "$rev" | tar -x -C "$copy"
cd "$copy"
mapfile -t files < <(find . \( -path ./tests -o -path ./bench -o -path ./fuzz -o -path ./reference_cli \
    -o -path ./examples \) -prune -o \( -name '*.cpp' -o -name '*.hpp' \) -print |
    grep -v -e '_test\.cpp$' -e '/tests/' -e '/testing/' | sort)
echo "lines: $(cat "${files[@]}" | wc -l)"
perl -pi -e "s/(\d)'(?=\d)/\1/g; s/\[\[[a-z_:, ()\"]*\]\]//g" "${files[@]}"
pmccabe "${files[@]}" 2>"$copy/errors" |
    awk '$5 > 50 { long++; print "  over 50 lines:", $5, $7 }
         $1 > 10 { complex++; print "  cyclomatic over 10:", $1, $7 }
         END { print "functions over 50 lines:", long + 0, "  cyclomatic over 10:", complex + 0 }'
cut -d, -f1 "$copy/errors" | sort -u | sed 's/^/  not parsed: /'
