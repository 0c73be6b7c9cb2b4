#!/usr/bin/env bash
# Builds everything and runs the whole test suite; exits non-zero on any failure.
#   1. the suite under AddressSanitizer + UndefinedBehaviorSanitizer (LeakSanitizer included),
#   2. the concurrency tests under ThreadSanitizer,
#   3. the whole suite on the normal build, with the Windows-side checks and a bounded fuzz run.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/deps.sh --tests

root=$PWD
jobs=2
export ASAN_OPTIONS="detect_leaks=1:abort_on_error=0:detect_stack_use_after_return=0"
export LSAN_OPTIONS="suppressions=$root/tests/lsan.supp:print_suppressions=0"
export UBSAN_OPTIONS="print_stacktrace=1:halt_on_error=1"
export TSAN_OPTIONS="suppressions=$root/tests/tsan.supp:halt_on_error=1:second_deadlock_stack=1:ignore_noninstrumented_modules=1"

echo "== AddressSanitizer + UndefinedBehaviorSanitizer =="
cmake -S . -B build-asan -DORLEM_SANITIZE=ON -DORLEM_BUILD_BENCH=OFF >/dev/null
cmake --build build-asan -j$jobs
ctest --test-dir build-asan --output-on-failure -j$jobs -LE "external|fuzz"

echo "== ThreadSanitizer (concurrency tests) =="
cmake -S . -B build-tsan -DORLEM_TSAN=ON -DORLEM_BUILD_BENCH=OFF >/dev/null
mapfile -t tsan_targets < <(ctest --test-dir build-tsan -N -L concurrency | awk '/Test +#/ {print $3}')
cmake --build build-tsan -j$jobs --target OrlemCoreService "${tsan_targets[@]}"
ctest --test-dir build-tsan --output-on-failure -j$jobs -L concurrency

echo "== Full suite =="
cmake -S . -B build >/dev/null
cmake --build build -j$jobs
ctest --test-dir build --output-on-failure -j$jobs
