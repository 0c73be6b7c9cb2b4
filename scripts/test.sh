#!/usr/bin/env bash
# Builds everything and runs the whole test suite; exits non-zero on any failure.
#   1. the suite under AddressSanitizer + UndefinedBehaviorSanitizer (LeakSanitizer included),
#   2. the concurrency tests under ThreadSanitizer,
#   3. the whole suite on the normal build, with the Windows-side checks and a bounded fuzz run.
# Every stage states all of its options, so whatever an earlier configure cached in a build
# folder, the stage builds what it tests; a stage that finds no test fails.
#
#   scripts/test.sh --quick   the normal build (stage 3's folder) and every test that needs no
#                             container, Wine or browser; no sanitizers, no fuzz run.
#
# Tests never bind the bridge's fixed ports outside a network namespace of their own, so two
# checkouts may run this side by side, also beside an installed service.
set -euo pipefail
cd "$(dirname "$0")/.."

quick=false
case ${1:-} in
"") ;;
--quick) quick=true ;;
*)
    echo "usage: $0 [--quick]" >&2
    exit 2
    ;;
esac

scripts/deps.sh --tests

root=$PWD
jobs=2
export ASAN_OPTIONS="detect_leaks=1:abort_on_error=0:detect_stack_use_after_return=0"
export LSAN_OPTIONS="suppressions=$root/tests/lsan.supp:print_suppressions=0"
export UBSAN_OPTIONS="print_stacktrace=1:halt_on_error=1"
export TSAN_OPTIONS="suppressions=$root/tests/tsan.supp:halt_on_error=1:second_deadlock_stack=1:ignore_noninstrumented_modules=1"

# One compiler cache for every stage, the package build and the cross-builds: paths below the
# checkout are hashed relative to it, so another clone of the same tree hits it too.
launcher=(-DCMAKE_CXX_COMPILER_LAUNCHER=ccache -DCMAKE_C_COMPILER_LAUNCHER=ccache)
export CCACHE_BASEDIR=$root

# configure <folder> <sanitize> <tsan> <bench>
configure() {
    cmake -S . -B "$1" "${launcher[@]}" -DORLEM_BUILD_TESTS=ON -DORLEM_SANITIZE="$2" \
        -DORLEM_TSAN="$3" -DORLEM_BUILD_BENCH="$4" >/dev/null
}

if $quick; then
    echo "== Quick: normal build, no container, Wine, browser or fuzz run =="
    configure build OFF OFF ON
    cmake --build build -j$jobs
    ctest --test-dir build --no-tests=error --output-on-failure -j$jobs -LE "external|fuzz|browser"
    exit 0
fi

echo "== AddressSanitizer + UndefinedBehaviorSanitizer =="
configure build-asan ON OFF OFF
cmake --build build-asan -j$jobs
ctest --test-dir build-asan --no-tests=error --output-on-failure -j$jobs -LE "external|fuzz"

echo "== ThreadSanitizer (concurrency tests) =="
configure build-tsan OFF ON OFF
# The concurrency tests are QtTest executables named as their tests; CTest's JSON test list is
# the stable form of it.
mapfile -t tsan_targets < <(ctest --test-dir build-tsan --show-only=json-v1 -L concurrency |
    jq -r '.tests[].name')
if [ ${#tsan_targets[@]} -eq 0 ]; then
    echo "No test is labelled concurrency in build-tsan" >&2
    exit 1
fi
cmake --build build-tsan -j$jobs --target OrlemCoreService "${tsan_targets[@]}"
ctest --test-dir build-tsan --no-tests=error --output-on-failure -j$jobs -L concurrency

echo "== Full suite =="
configure build OFF OFF ON
cmake --build build -j$jobs
ctest --test-dir build --no-tests=error --output-on-failure -j$jobs
