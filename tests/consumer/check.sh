#!/usr/bin/env bash
# Builds and runs the consumer project both ways an outside C++ project takes the library in:
#   1. installed: `cmake --install` of the given build into a fresh prefix, then find_package(pallacorde CONFIG);
#   2. as a subproject: add_subdirectory of this source tree with its default options.
# Then checks that each installed public header, compiled as C++17, fails with a message naming C++20, and that the
# public headers declare none of the library's internal names in the namespace pallacorde.
# Usage: tests/consumer/check.sh <configured and built library build dir> <work dir, emptied first>
set -euo pipefail

root=$(cd "$(dirname "$0")/../.." && pwd)
consumer="$root/tests/consumer"
build=$(realpath "$1")
work=$(realpath -m "$2")
prefix="$work/prefix"
rm -rf "$work"
mkdir -p "$work"

fail() {
    echo "consumer check: $*" >&2
    exit 1
}

# Configures, builds and runs the consumer in $1 with the further cache settings given. Its warning flags are those
# a strict consumer adds; a subproject build compiles the library's sources with them too.
build_and_run() {
    local dir=$1
    shift
    local flags="-Wall -Wextra -Wpedantic -Wshadow -Werror"
    cmake -S "$consumer" -B "$dir" -G Ninja -DCMAKE_CXX_FLAGS="$flags" "$@" >/dev/null
    cmake --build "$dir" >/dev/null || fail "the consumer in $dir does not build"
    [ "$("$dir/consumer")" = granted ] || fail "the consumer in $dir did not get its units"
}

cache_value() {
    sed -n "s/^$2:[A-Z]*=//p" "$1/CMakeCache.txt"
}

# 1. Installed, found by find_package. The consumer asks for C++17 for its own code: the library's public compile
#    feature raises its target to C++20.
cmake --install "$build" --prefix "$prefix" >/dev/null
(cd "$root/include" && find pallacorde -name '*.hpp' | sort) >"$work/headers.expected"
(cd "$prefix/include" && find pallacorde -name '*.hpp' | sort) >"$work/headers.installed"
diff -u "$work/headers.expected" "$work/headers.installed" || fail "the installed headers differ from include/"
build_and_run "$work/installed" -DCMAKE_PREFIX_PATH="$prefix" -DCMAKE_CXX_STANDARD=17
[ "$(cache_value "$work/installed" pallacorde_DIR)" = "$prefix/lib/cmake/pallacorde" ] ||
    fail "find_package found another pallacorde: $(cache_value "$work/installed" pallacorde_DIR)"

# 2. A subproject with its default options: the library alone, without the tests, benchmarks and module.
build_and_run "$work/subproject" -DPALLACORDE_SOURCE_DIR="$root"
for option in PALLACORDE_BUILD_TESTS PALLACORDE_BUILD_BENCH PALLACORDE_BUILD_PYTHON; do
    [ "$(cache_value "$work/subproject" "$option")" = OFF ] || fail "$option is not OFF in a subproject"
done

# 3. C++17 is refused with a message that names C++20, whichever public header comes first.
while read -r header; do
    if echo "#include \"$header\"" | "${CXX:-c++}" -std=c++17 -fsyntax-only -I"$prefix/include" -x c++ - \
        >/dev/null 2>"$work/cxx17.log"; then
        fail "$header compiles as C++17"
    fi
    grep -q 'requires C++20' "$work/cxx17.log" || fail "$header as C++17 does not say it needs C++20"
done <"$work/headers.installed"

# 4. The public headers (all of them, outside internal/) show no internal name in the namespace pallacorde: the lock
#    types, the noticing waits and the estimator's log of changes live in pallacorde::internal.
grep -v '^pallacorde/internal/' "$work/headers.installed" | sed 's/.*/#include "&"/' >"$work/public.hpp"
declares() {
    { cat "$work/public.hpp"; echo "namespace probe { $1 }"; } |
        "${CXX:-c++}" -std=c++20 -fsyntax-only -I"$prefix/include" -x c++ - >/dev/null 2>&1
}
declares "using pallacorde::internal::Mutex;" || fail "the public headers do not compile, or hold no lock type"
for name in Mutex SharedMutex ExclusiveLock SharedLock ConditionVariable NoticingExclusiveLock NoticingMutex \
    NoticingSharedMutex NoticingConditionVariable notice_blocking current_blocking_notice wait_noticing \
    EstimateChanges DemandEstimatorAccess; do
    if declares "using pallacorde::$name;"; then fail "the public headers declare pallacorde::$name"; fi
done

echo "consumer check: installed and subproject builds ran; C++17 is refused; no internal name is public"
