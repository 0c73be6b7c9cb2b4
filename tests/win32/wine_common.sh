# What the Wine tests share: the caller's settings kept out, skipping, the network namespace,
# the check helpers and a watchdog that ends a hung run before CTest's limit.
# Sourced by a test script; `wine_enter_netns "$@"` re-runs that script inside the namespace.

# The caller's ORLEM_* settings stay outside (a run sets what it relies on); kept are the one
# that marks this very process re-run inside its network namespace (exec keeps the process id)
# and ORLEM_TEST_SCREENSHOTS, which asks the tests for their screenshots.
for orlem_variable in $(compgen -e | grep '^ORLEM_' || true); do
    [[ $orlem_variable == ORLEM_WINE_NETNS && $ORLEM_WINE_NETNS == "$$" ]] ||
        [[ $orlem_variable == ORLEM_TEST_SCREENSHOTS ]] || unset "$orlem_variable"
done
# screenshots: set (non-empty) when the run is to take its screenshots, with the waits they need.
screenshots=${ORLEM_TEST_SCREENSHOTS:-}

skip() {
    echo "SKIP: $*"
    exit 77
}

wine_require_tools() {
    local tool
    for tool in "$@"; do
        command -v "$tool" >/dev/null ||
            skip "$tool is not installed (scripts/deps.sh --tests installs it)"
    done
}

# Into a network namespace of our own (a user namespace too where we are not root), so the
# bridge's fixed ports never clash with anything on the machine.
wine_enter_netns() {
    if [[ "${ORLEM_WINE_NETNS:-}" != "$$" ]]; then
        local netns=(unshare -n)
        [[ $(id -u) -eq 0 ]] || netns=(unshare -rn)
        "${netns[@]}" true 2>/dev/null || skip "cannot create a network namespace (unshare -n)"
        ORLEM_WINE_NETNS=$$ exec "${netns[@]}" -- "$BASH" "$0" "$@"
    fi
    ip link set lo up
}

started=$SECONDS
step() { printf '\n== %s (%d s)\n' "$*" $((SECONDS - started)); }
failures=0
fail() {
    echo "FAIL: $*"
    failures=$((failures + 1))
}
check() { # check "what" "expected" "actual"
    if [[ "$3" == "$2" ]]; then
        echo "ok   $1: $3"
    else
        fail "$1: expected [$2], got [$3]"
    fi
}

# wine_watchdog SECONDS: a run that hangs ends itself (TERM to the script) after SECONDS, so
# that its cleanup still runs; the watchdog's pid is left in $watchdog.
wine_watchdog() {
    local limit=$1
    (
        trap 'kill "$sleeper" 2>/dev/null; exit 0' TERM
        sleep "$limit" &
        sleeper=$!
        wait "$sleeper"
        echo "FAIL: timed out after $limit s"
        kill -TERM $$
    ) &
    watchdog=$!
}
