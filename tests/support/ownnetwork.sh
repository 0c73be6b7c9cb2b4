#!/usr/bin/env bash
# Runs a test in a network namespace of its own (only its own loopback), so that it may bind the
# bridge's fixed ports without meeting an installed service or another checkout's run.
#   ownnetwork.sh PROGRAM [ARGUMENTS...]
# Exits 77 (skipped) where no namespace can be made: it needs root.
set -euo pipefail
if [[ $(id -u) -ne 0 ]]; then
    echo "SKIP: binds the bridge's fixed ports, so it runs in a network namespace of its own" \
        "(unshare -n), which needs root"
    exit 77
fi
if ! unshare -n true 2>/dev/null; then
    echo "SKIP: unshare -n cannot make a network namespace here"
    exit 77
fi
export ORLEM_TEST_OWN_NETWORK=1
exec unshare -n bash -c 'ip link set lo up && exec "$@"' bash "$@"
