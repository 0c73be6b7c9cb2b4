#!/usr/bin/env bash
# Builds the request parser's libFuzzer target with clang and fuzzes it for a bounded time.
#   run-fuzz.sh <work folder> [seconds]
# New inputs go to <work folder>/corpus, crashing ones to <work folder>/artifacts.
set -euo pipefail
here="$(cd "$(dirname "$0")" && pwd)"
work="$1"
seconds="${2:-45}"

if ! command -v clang++ >/dev/null; then
    echo "clang++ not found; scripts/deps.sh installs clang and libclang-rt-14-dev" >&2
    exit 1
fi
launcher=()
if command -v ccache >/dev/null; then
    launcher=(-DCMAKE_CXX_COMPILER_LAUNCHER=ccache -DCMAKE_C_COMPILER_LAUNCHER=ccache)
fi
cmake -S "$here/target" -B "$work/build" -DCMAKE_CXX_COMPILER=clang++ "${launcher[@]}" \
    -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build "$work/build" -j2
mkdir -p "$work/corpus" "$work/artifacts"
"$work/build/fuzz_requestparser" -max_total_time="$seconds" -timeout=10 -rss_limit_mb=2048 \
    -print_final_stats=1 -artifact_prefix="$work/artifacts/" "$work/corpus" "$here/seeds"
