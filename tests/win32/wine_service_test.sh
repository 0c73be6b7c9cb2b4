#!/usr/bin/env bash
# The Windows-only code, built with mingw-w64 and run under Wine in a fresh temporary prefix:
# the service host's Windows side (install with its failure actions, start, no stop,
# user-defined controls delivered in order and handled before the sender returns, the stop
# sequence, uninstall), the console session number and the registry lookup of the desktop
# client's open command.
# Exits 77 (skipped) when mingw-w64 or Wine is missing.
set -euo pipefail
# The caller's ORLEM_* settings stay outside: this run sets what it relies on.
for orlem_variable in $(compgen -e | grep '^ORLEM_' || true); do
    unset "$orlem_variable"
done

here=$(cd "$(dirname "$0")" && pwd)
root=$(cd "$here/../.." && pwd)
cxx=x86_64-w64-mingw32-g++-posix
for tool in "$cxx" wine wineboot wineserver; do
    if ! command -v "$tool" >/dev/null; then
        echo "SKIP: $tool is not installed (scripts/deps.sh --tests installs it)"
        exit 77
    fi
done

work=$(mktemp -d)
export WINEPREFIX="$work/prefix" WINEDEBUG=-all WINEDLLOVERRIDES="mscoree,mshtml="
unset DISPLAY WAYLAND_DISPLAY
# A run that hangs ends itself well before CTest would kill it, so the cleanup still runs.
ScriptTimeoutSeconds=180
(
    trap 'kill "$sleeper" 2>/dev/null; exit 0' TERM
    sleep "$ScriptTimeoutSeconds" &
    sleeper=$!
    wait "$sleeper"
    echo "FAIL: timed out"
    kill -TERM $$
) &
watchdog=$!
cleanup() {
    kill "$watchdog" 2>/dev/null || true
    timeout 30 wineserver -k >/dev/null 2>&1 || true
    rm -rf "$work"
}
trap cleanup EXIT
trap 'exit 1' TERM INT

failures=0
fail() {
    echo "FAIL: $*"
    failures=$((failures + 1))
}

# --- Build: warnings are errors; static runtime so that no DLL has to be copied.
flags=(-std=c++17 -O1 -Wall -Wextra -Werror)
exe="$work/wintestservice.exe"
"$cxx" "${flags[@]}" -municode -static -static-libgcc -static-libstdc++ \
    -I"$root/qtservice/win32" -I"$root/desktopenv/win32" -I"$root/service" \
    "$here/wintestservice.cpp" \
    "$root/qtservice/win32/winservicemanager.cpp" \
    "$root/qtservice/win32/winservicedispatcher.cpp" \
    "$root/desktopenv/win32/winconsolesession.cpp" \
    "$root/desktopenv/win32/winclientregistration.cpp" \
    -ladvapi32 -o "$exe"

# The Qt glue needs Qt for Windows to build; the distribution's Qt headers at least show that it
# parses as Windows code.
qt=/usr/include/x86_64-linux-gnu/qt5
if [[ -d "$qt/QtCore" ]]; then
    for source in serviceplatform_win.cpp qtservicebase.cpp qtservicecontroller.cpp \
        servicedriver.cpp; do
        "$cxx" "${flags[@]}" -Wno-attributes -fsyntax-only -I"$qt" -I"$qt/QtCore" \
            -I"$root/qtservice" "$root/qtservice/$source"
    done
fi

# --- A fresh prefix. Once it is set up and its server has ended, a persistent server keeps one
# services.exe up, so the automatic-start service is not started again behind the test's back
# whenever the server would otherwise idle out.
timeout 120 wineboot -i >/dev/null 2>&1
timeout 60 wineserver -w
timeout 30 wineserver -p

run() { timeout 60 wine "$exe" "$@" 2>/dev/null | tr -d '\r'; }
expect() { # expect "what" "expected output" command...
    local what=$1 expected=$2
    shift 2
    local actual
    actual=$("$@") || true
    if [[ "$actual" != "$expected" ]]; then
        fail "$what: expected [$expected], got [$actual]"
    fi
}
wait_for_status() {
    local expected=$1
    for _ in $(seq 1 50); do
        [[ "$(run -v)" == "$expected" ]] && return 0
        sleep 0.2
    done
    fail "status: expected [$expected], got [$(run -v)]"
}
log="$work/service.log"
last_log_line() { tail -n 1 "$log" 2>/dev/null | tr -d '\r'; }

expect "status before install" "not-installed not-running" run -v
# Restart after a failure: 5 s, three times, counted afresh after a day. Wine accepts the
# setting but cannot report it back (QueryServiceConfig2W: ERROR_INVALID_LEVEL, 124); there
# the test can only check what the install asked for.
restarts="restart/5000 restart/5000 restart/5000 reset 86400 s"
installed=$(run -i) || true
case "$installed" in
$'installed\ndescription Orlem 服务测试\non failure '"$restarts") ;;
$'installed\ndescription Orlem 服务测试\non failure not reported (error 124), asked for '"$restarts")
    echo "NOTE: this Wine does not report failure actions; checked the requested ones" ;;
*) fail "install: got [$installed]" ;;
esac
expect "status after install" "installed not-running" run -v

expect "start by hand" "started" run
wait_for_status "installed running"
grep -q '^started ' "$log" || fail "the service did not record its start"

if timeout 60 wine net stop OrlemWineTest >/dev/null 2>&1; then
    fail "net stop was accepted"
fi
expect "status after refused stop" "installed running" run -v

# Each sender returns only after the service has handled its code, so the log already holds it.
send() { # send code position
    expect "send $1" "sent $1" run -c "$1"
    expect "handled $1" "code $1 position $2" last_log_line
}
send 17 1
send 86 2
send 5 0 # a wrong code resets the sequence
send 42 0
expect "status after wrong code" "installed running" run -v
send 17 1
send 86 2
send 17 1 # a first code in the middle starts again
send 86 2
send 42 3
expect "send 119" "sent 119" run -c 119
wait_for_status "installed not-running"
expect "stop sequence" "stopped" last_log_line
grep -q 'off-main-thread' "$log" && fail "a code was handled off the main thread"
expect "send to a stopped service" "not sent 17" run -c 17
expect "code out of range" "not sent 200" run -c 200

expect "no registered client" "command []" run -regcmd
timeout 60 wine reg add 'HKCR\TavroWorkStation\shell\open\command' /ve \
    /d '"C:\Program Files\Tavro\Tavro.exe" "%1"' /f >/dev/null 2>&1 || fail "reg add"
expect "registered client" 'command ["C:\Program Files\Tavro\Tavro.exe" "%1"]' run -regcmd

session=$(run -session)
[[ "$session" =~ ^session\ [0-9]+$ ]] || fail "console session: got [$session]"

expect "uninstall" "uninstalled" run -u
expect "status after uninstall" "not-installed not-running" run -v

if ((failures > 0)); then
    echo "$failures check(s) failed"
    exit 1
fi
echo "Wine service test: all checks passed"
