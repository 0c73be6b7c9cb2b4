#!/usr/bin/env bash
# Builds the bridge and runs it in the console (Ctrl+C stops it). Its build folder is its own, so
# it never changes what the test command builds.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/deps.sh

launcher=()
if command -v ccache >/dev/null; then
    launcher=(-DCMAKE_CXX_COMPILER_LAUNCHER=ccache -DCMAKE_C_COMPILER_LAUNCHER=ccache)
fi
cmake -S . -B build-service "${launcher[@]}" -DORLEM_BUILD_TESTS=OFF -DORLEM_SANITIZE=OFF \
    -DORLEM_TSAN=OFF -DORLEM_BUILD_BENCH=OFF >/dev/null
cmake --build build-service -j2 --target OrlemCoreService
exec build-service/service/OrlemCoreService -e
