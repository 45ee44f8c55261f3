#!/usr/bin/env bash
# Instructions per request_resources + release_resources round trip, counted by callgrind (deterministic, so the
# figures compare across commits on a loaded machine). Each case runs a short and a long loop on the same manager
# and prints (long - short) / (difference in trips), so that setup and teardown cancel.
#
#   scripts/count_instructions.sh [TREE [BUILD]]
# TREE: the source tree (default: this one); BUILD: its build directory holding libpallacorde.a (default:
# TREE/build, built by `make build`). The loop is compiled as the library is (-O2 -DNDEBUG).
set -euo pipefail
here="$(cd "$(dirname "$0")" && pwd)"
tree="$(cd "${1:-$here/..}" && pwd)"
build="${2:-$tree/build}"
work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT

# The managers it measures are the round-trip benchmark's, from this tree's bench/round_trip.hpp.
g++ -std=c++20 -O2 -DNDEBUG -I"$tree/include" -I"$here/../bench" "$here/round_trip_loop.cpp" "$build/libpallacorde.a" \
    -pthread -o "$work/loop"

short=200
long=2200
instructions() {  # kind agents types trips
    valgrind --tool=callgrind --callgrind-out-file="$work/out" "$work/loop" "$1" "$2" "$3" count "$4" \
        >/dev/null 2>&1
    awk '/^summary:/ { print $2 }' "$work/out"
}
for case in "plain 10 4" "plain 100 16" "full 10 4" "monitored 100 16"; do
    set -- $case
    a=$(instructions "$1" "$2" "$3" $short)
    b=$(instructions "$1" "$2" "$3" $long)
    printf '%-9s %4s x %-3s %8d instructions per round trip\n' "$1" "$2" "$3" $(((b - a) / (long - short)))
done
