#!/usr/bin/env bash
# Builds the bridge and runs it in the console (Ctrl+C stops it).
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/deps.sh
cmake -S . -B build -DORLEM_BUILD_TESTS=OFF -DORLEM_BUILD_BENCH=OFF >/dev/null
cmake --build build -j2 --target OrlemCoreService
exec build/service/OrlemCoreService -e
