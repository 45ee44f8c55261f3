#!/usr/bin/env bash
# Wall time of a plain request_resources + release_resources round trip of this tree's build against that of
# another commit, built beside it in a scratch directory; the two run alternately in one run, so that both see the
# same machine. Prints each size's fastest time per trip of either build and their ratio.
#
#   scripts/compare_wall.sh COMMIT [BUILD]
# BUILD: this tree's build directory holding libpallacorde.a (default: build, made by `make build`).
set -euo pipefail
here="$(cd "$(dirname "$0")" && pwd)"
tree="$(cd "$here/.." && pwd)"
commit="$1"
build="${2:-$tree/build}"
work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT

mkdir "$work/other"
git -C "$tree" archive "$commit" | tar -x -C "$work/other"
cmake -S "$work/other" -B "$work/other/build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DPALLACORDE_BUILD_TESTS=OFF \
    -DPALLACORDE_BUILD_BENCH=OFF -DPALLACORDE_BUILD_PYTHON=OFF >/dev/null
cmake --build "$work/other/build" -j "${JOBS:-3}" --target pallacorde >/dev/null
for side in this other; do
    src="$tree" lib="$build"
    [ "$side" = other ] && src="$work/other" lib="$work/other/build"
    g++ -std=c++20 -O2 -DNDEBUG -I"$src/include" "$here/round_trip_loop.cpp" "$lib/libpallacorde.a" -pthread \
        -o "$work/loop-$side"
done

trips=200000
printf '%-14s %10s %10s %7s\n' "size" "this (ns)" "$commit" "ratio"
for size in "10 4" "100 16" "1000 16"; do
    set -- $size
    best_this="" best_other=""
    for round in 1 2 3 4 5; do
        for side in this other; do
            t=$("$work/loop-$side" plain "$1" "$2" time $trips)
            if [ "$side" = this ]; then
                best_this=$(awk -v a="$t" -v b="${best_this:-$t}" 'BEGIN { print (a < b ? a : b) }')
            else
                best_other=$(awk -v a="$t" -v b="${best_other:-$t}" 'BEGIN { print (a < b ? a : b) }')
            fi
        done
    done
    awk -v s="$1 x $2" -v a="$best_this" -v b="$best_other" 'BEGIN { printf "%-14s %10.1f %10.1f %6.2fx\n", s, a, b, a / b }'
done
