#!/usr/bin/env bash
# Both programs as a Windows user gets them: cross-built with Qt for Windows (mingw-w64),
# laid out by `cmake --install`, and run under Wine in a fresh prefix inside a network namespace
# of its own, so the bridge's fixed ports never clash with anything on the machine.
#   wine_qt_test.sh SOURCE_DIR WORK_DIR DEMO_BACKEND
# The Qt and log4cxx archives come from the folder `shared` beside the source tree. Exits 77
# (skipped) when an archive or a tool is missing.
set -euo pipefail
source "$(dirname "${BASH_SOURCE[0]}")/wine_common.sh"

src=$(cd "$1" && pwd)
mkdir -p "$2"
work=$(cd "$2" && pwd)
demo_backend=$3
shared=$(cd "$src/.." && pwd)/shared
qt_archive=$shared/qt5-mingw64.tar.xz
log4cxx_archive=$shared/log4cxx-mingw64.tar.xz

[[ -f "$qt_archive" ]] || skip "no Qt for Windows archive at $qt_archive"
[[ -f "$log4cxx_archive" ]] || skip "no log4cxx for Windows archive at $log4cxx_archive"
wine_require_tools x86_64-w64-mingw32-g++-posix wine wineboot wineserver Xvfb xdotool import curl \
    unshare ip ss

wine_enter_netns "$@"

# A run that hangs ends itself before CTest's limit.
wine_watchdog 1470
scratch=$(mktemp -d)
pids=()
cleanup() {
    kill "$watchdog" 2>/dev/null || true
    if [[ -n "${WINEPREFIX:-}" ]]; then
        timeout 30 wineserver -k >/dev/null 2>&1 || true
    fi
    for pid in "${pids[@]}"; do
        kill "$pid" 2>/dev/null || true
    done
    rm -rf "$scratch"
}
trap cleanup EXIT
trap 'exit 1' TERM INT

# --- The Windows build and its deployable folder.
step "Unpacking Qt and log4cxx for Windows into $work"
for archive in "$qt_archive" "$log4cxx_archive"; do
    name=$(basename "$archive" .tar.xz)
    if [[ ! -f "$work/$name.stamp" || "$archive" -nt "$work/$name.stamp" ]]; then
        rm -rf "${work:?}/$name"
        tar xJf "$archive" -C "$work"
        touch "$work/$name.stamp"
    fi
done
qt=$work/qt5-mingw64
log4cxx=$work/log4cxx-mingw64

step "Cross-building both programs (warnings are errors)"
launcher=()
if command -v ccache >/dev/null; then
    launcher=(-DCMAKE_CXX_COMPILER_LAUNCHER=ccache -DCMAKE_C_COMPILER_LAUNCHER=ccache)
fi
cmake -S "$src" -B "$work/build" -DCMAKE_BUILD_TYPE=Release \
    -DCMAKE_TOOLCHAIN_FILE="$qt/share/qt-mingw/mingw-toolchain.cmake" \
    -DCMAKE_PREFIX_PATH="$qt" -Dlog4cxx_DIR="$log4cxx/lib/cmake/log4cxx" \
    -DORLEM_BUILD_TESTS=OFF -DORLEM_BUILD_BENCH=OFF "${launcher[@]}" >/dev/null
cmake --build "$work/build" -j2 --target OrlemCoreService Linkwatch >"$work/build.log" 2>&1 ||
    { tail -n 50 "$work/build.log"; echo "FAIL: the Windows build failed"; exit 1; }
grep -i 'warning' "$work/build.log" && fail "the Windows build warned"

step "cmake --install: the deployable folder"
deploy=$work/deploy
rm -rf "$deploy"
cmake --install "$work/build" --prefix "$deploy" >/dev/null
(cd "$deploy" && find . -type f | sed 's|^\./||' | sort) >"$scratch/deployed"
cat "$scratch/deployed"
runtime=(libgcc_s_seh-1.dll libstdc++-6.dll libwinpthread-1.dll)
{
    printf 'OrlemCoreService/%s\n' OrlemCoreService.exe Qt5Core.dll Qt5Network.dll "${runtime[@]}"
    printf 'Linkwatch/%s\n' Linkwatch.exe Qt5Core.dll Qt5Gui.dll Qt5Network.dll Qt5Widgets.dll \
        Qt5Sql.dll liblog4cxx.dll libapr-1.dll libaprutil-1.dll libexpat-1.dll "${runtime[@]}" \
        platforms/qwindows.dll styles/qwindowsvistastyle.dll sqldrivers/qsqlite.dll \
        examples/Linkwatch.ini examples/LogConfig.conf
} | sort >"$scratch/expected"
diff -u "$scratch/expected" "$scratch/deployed" >/dev/null ||
    fail "deployed files differ from the expected set: $(diff "$scratch/expected" "$scratch/deployed" | grep '^[<>]' | tr '\n' ' ')"

probe=$scratch/winprobe.exe
x86_64-w64-mingw32-g++-posix -std=c++17 -O1 -Wall -Wextra -Werror -municode -static \
    "$src/tests/win32/winprobe.cpp" -ladvapi32 -o "$probe"

# --- A fresh prefix. Wine's service manager starts every automatic-start service when it
# starts, and it takes requests before it has done so: an `-i` that brings up the service
# manager itself (the first Wine process of a server) can have its new service started at
# once, and so can any Wine command that comes after the server has idled out and restarts
# it. Booting the prefix first and keeping one persistent server makes `-i` install only, as it
# does on a running Windows.
step "Fresh Wine prefix"
export WINEPREFIX=$scratch/prefix WINEDEBUG=-all WINEDLLOVERRIDES="mscoree,mshtml="
unset DISPLAY WAYLAND_DISPLAY
timeout 120 wineboot -i >/dev/null 2>&1
timeout 60 wineserver -w
timeout 30 wineserver -p
# Wine's own processes, started by the first program of a server, keep that program's output
# open: let it be one whose output nobody waits for.
timeout 60 wine cmd /c exit </dev/null >/dev/null 2>&1

# Installed where a Windows user would put it.
programs=$WINEPREFIX/drive_c/Program\ Files/Orlem
mkdir -p "$programs"
cp -r "$deploy/OrlemCoreService" "$deploy/Linkwatch" "$programs/"
service_exe='C:\Program Files\Orlem\OrlemCoreService\OrlemCoreService.exe'

win() { timeout 60 wine "$@" </dev/null 2>/dev/null | tr -d '\r'; }
windows_path() { WINEDEBUG=-all timeout 30 winepath -w "$1" 2>/dev/null | tr -d '\r' | tr '\\' /; }
service() { win "$service_exe" "$@"; }
status() { service -v | sed -n 's/^is //p'; }
bridge() { curl -s --max-time 5 "http://127.0.0.1:27352/?$1"; }

# --- The service.
step "OrlemCoreService -i"
out=$(service -i)
echo "$out"
check "install" "The service OrlemCoreService has been installed under: $service_exe" "$out"
check "state after -i" "installed and not running" "$(status)"
config=$(win "$probe" config OrlemCoreService)
check "start type" "start auto" "$(sed -n 1p <<<"$config")"
check "description" "description Orlem核心服务，若停止或卸载，可能会导致Orlem工作台无法正常工作。" \
    "$(sed -n 2p <<<"$config")"

step "net start OrlemCoreService"
win net start OrlemCoreService
answered=""
deadline=$((SECONDS + 10))
while ((SECONDS < deadline)); do
    answered=$(curl -s --max-time 1 'http://127.0.0.1:27352/?type=test') && break
    sleep 0.2
done
check "test (answered after $((SECONDS - deadline + 10)) s)" '{"result":true}' "$answered"
check "state after net start" "installed and running" "$(status)"

step "Bridge commands from Linux"
session=$(win "$probe" session)
echo "console session reported by Wine: $session"
check "addPin" '{"result":true}' "$(bridge 'type=addPin&pin=P-100&uuid=U-1')"
check "addPin (non-ASCII)" '{"result":true}' "$(bridge 'type=addPin&pin=%E5%BA%97%3C1%3E&uuid=U-2')"
# The store keeps no order among a session's pins: either order is right.
check_either() { # check_either "what" "expected" "expected too" "actual"
    if [[ "$4" == "$2" || "$4" == "$3" ]]; then
        echo "ok   $1: $4"
    else
        fail "$1: expected [$2] or [$3], got [$4]"
    fi
}
check_either "getPin" '{"pin":["P-100","\u5e97\u003c1\u003e"]}' \
    '{"pin":["\u5e97\u003c1\u003e","P-100"]}' "$(bridge 'type=getPin')"
check_either "getPin JSONP" 'cb({"pin":["P-100","\u5e97\u003c1\u003e"]})' \
    'cb({"pin":["\u5e97\u003c1\u003e","P-100"]})' "$(bridge 'type=getPin&callback=cb')"
check "removePin, other session" '{"result":false}' \
    "$(bridge "type=removePin&sessionId=$((session + 1))&pin=P-100")"
check "removePin" '{"result":true}' "$(bridge "type=removePin&sessionId=$session&pin=P-100")"
check "getPin after removePin" '{"pin":["\u5e97\u003c1\u003e"]}' "$(bridge 'type=getPin')"
check "test JSONP" 'jQuery_1.cb({"result":true})' "$(bridge 'type=test&callback=jQuery_1.cb')"
headers=$(curl -s -D - -o /dev/null 'http://127.0.0.1:27352/?type=test' | tr -d '\r')
grep -q '^Access-Control-Allow-Origin: \*$' <<<"$headers" || fail "no CORS header: $headers"

check "checkClient, no client registered" '{"result":false}' "$(bridge 'type=checkClient')"
client_dir=$WINEPREFIX/drive_c/Program\ Files/Tavro
mkdir -p "$client_dir"
: >"$client_dir/Tavro.exe"
win reg add 'HKCR\TavroWorkStation\shell\open\command' /ve \
    /d '"C:\Program Files\Tavro\Tavro.exe" "%1"' /f >/dev/null
check "checkClient, client registered" '{"result":true}' "$(bridge 'type=checkClient')"
win reg add 'HKCR\TavroWorkStation\shell\open\command' /ve \
    /d '"C:\Program Files\Tavro\Missing.exe" "%1"' /f >/dev/null
check "checkClient, registered file missing" '{"result":false}' "$(bridge 'type=checkClient')"

step "No stop but the stop sequence"
if out=$(win net stop OrlemCoreService); then
    fail "net stop was accepted: $out"
else
    echo "net stop refused: $(tr '\n' ' ' <<<"$out")"
fi
check "state after net stop" "installed and running" "$(status)"
# The stop sequence broken by a wrong code: the service runs on.
read -r -a codes <<<"$(sed -n 's/.*Codes = {\([0-9, ]*\)}.*/\1/p' "$src/service/stopsequence.h" | tr -d ,)"
((${#codes[@]} == 4)) || fail "cannot read the stop sequence from service/stopsequence.h"
wrong=$((codes[0] + 1))
for code in "${codes[0]}" "${codes[1]}" "$wrong" "${codes[2]}" "${codes[3]}"; do
    service -c "$code" >/dev/null
done
echo "sent -c ${codes[0]} ${codes[1]} $wrong ${codes[2]} ${codes[3]}"
check "state after a wrong -c code" "installed and running" "$(status)"
check "test after a wrong -c code" '{"result":true}' "$(bridge 'type=test')"
service -v

# Recovery setting (failure actions). Checked when the service host sets one; this Wine's
# service manager may not report it back, which is then said, not counted as a failure.
step "Recovery setting"
if grep -rq SERVICE_CONFIG_FAILURE_ACTIONS "$src/qtservice"; then
    if recovery=$(win "$probe" failure OrlemCoreService); then
        echo "$recovery"
        grep -q '^action restart ' <<<"$recovery" || fail "no restart action: $recovery"
    else
        # Wine accepts failure actions and drops them: QueryServiceConfig2W answers
        # ERROR_INVALID_LEVEL (124).
        echo "not checked: Wine's service manager does not report failure actions ($recovery)"
    fi
else
    echo "not checked: the service host sets no recovery setting"
fi

step "OrlemCoreService -u"
out=$(service -u)
echo "$out"
check "uninstall" "The service OrlemCoreService has been uninstalled." "$out"
check "state after -u" "not installed and not running" "$(status)"
if curl -s --max-time 2 'http://127.0.0.1:27352/?type=test' >/dev/null; then
    fail "the bridge still answers after -u"
fi

# --- Linkwatch in a virtual X server, against the Linux demo back end.
step "Linkwatch.exe under Xvfb"
Xvfb -displayfd 3 -nolisten tcp -screen 0 1280x900x24 3>"$scratch/display" >/dev/null 2>&1 &
pids+=($!)
for _ in $(seq 1 100); do
    [[ -s "$scratch/display" ]] && break
    sleep 0.1
done
export DISPLAY=:$(head -n 1 "$scratch/display")
# Wine's desktop process keeps the display its server started with (none so far): start a new
# server that sees this one, warmed as above.
timeout 30 wineserver -k >/dev/null 2>&1 || true
timeout 30 wineserver -p
timeout 60 wine cmd /c exit </dev/null >/dev/null 2>&1
start_backend() {
    "$demo_backend" 18080 0 >>"$scratch/backend.log" 2>&1 &
    backend=$!
    pids+=("$backend")
}
start_backend

# The configuration folder is the user's %APPDATA%\Orlem\, seeded from the shipped examples.
appdata=$(win cmd /c echo %APPDATA%)
config_dir=$(WINEDEBUG=-all timeout 30 winepath -u "$appdata" 2>/dev/null)/Orlem
mkdir -p "$config_dir"
sed -e 's/^TestAccount=.*/TestAccount=wine-demo/' \
    -e 's/^TestPasswordDigest=.*/TestPasswordDigest=0123456789abcdef0123456789abcdef/' \
    "$deploy/Linkwatch/examples/Linkwatch.ini" >"$config_dir/Linkwatch.ini"
# A log file that exists only when Linkwatch found its configuration in that folder.
cat >"$config_dir/LogConfig.conf" <<EOF
log4j.rootLogger=INFO, file
log4j.appender.file=org.apache.log4j.FileAppender
log4j.appender.file.File=$(windows_path "$scratch")/appdata-linkwatch.log
log4j.appender.file.layout=org.apache.log4j.PatternLayout
log4j.appender.file.layout.ConversionPattern=%m%n
EOF
linkwatch_exe='C:\Program Files\Orlem\Linkwatch\Linkwatch.exe'
start_linkwatch() {
    WINEQT_FORCE_STDERR_LOGGING=1 timeout 300 wine "$linkwatch_exe" </dev/null \
        >>"$scratch/linkwatch.out" 2>&1 &
    linkwatch=$!
    pids+=("$linkwatch")
    disown "$linkwatch" # ended with the Wine server, without a job report
}
start_linkwatch

wait_for_window() { # wait_for_window title seconds: prints the window id
    local deadline=$((SECONDS + $2)) id=""
    while ((SECONDS < deadline)); do
        id=$(xdotool search --onlyvisible --name "^$1\$" 2>/dev/null | head -n 1) || true
        [[ -n "$id" ]] && break
        sleep 0.2
    done
    echo "$id"
}
window=$(wait_for_window 网络监控 60)
if [[ -n "$window" ]]; then
    echo "window \"$(xdotool getwindowname "$window")\" is up ($window)"
else
    fail "no window 网络监控 appeared"
    echo "Linkwatch.exe said:"
    tail -n 20 "$scratch/linkwatch.out"
fi
check "configuration read from %APPDATA%\\Orlem\\" "yes" \
    "$([[ -f "$scratch/appdata-linkwatch.log" ]] && echo yes || echo no)"
# The log view shows the login and the connection once the protocol connection stands.
await_connection() {
    for _ in $(seq 1 150); do
        [[ -n "$(ss -Htn state established '( dport = :18080 )')" ]] && return 0
        sleep 0.2
    done
    return 1
}
await_connection || fail "Linkwatch opened no connection to the back end"
start_test() { # the periodic test ("测试", which has the focus at the start): more calls
    xdotool windowfocus --sync "$window" key space || true
}
if [[ -n "$window" ]]; then
    # Room for the log, the chart and the table, as a user would drag it open; kept for the
    # next start.
    xdotool windowsize "$window" 960 720 || true
    start_test
    [[ -z $screenshots ]] || sleep 6 # for the picture only: a few ticks of the test
fi

# --- The history: every call and every outage in %LOCALAPPDATA%\Orlem\Linkwatch.db, there
# again at the next start. An outage is the back end going away and coming back; Linkwatch
# logs each one once it has reconnected.
step "Linkwatch.exe keeps its history across a restart"
OutageLinePattern=' 网络中断 '
local_appdata=$(win cmd /c echo %LOCALAPPDATA%)
history_db=$(WINEDEBUG=-all timeout 30 winepath -u "$local_appdata" 2>/dev/null)/Orlem/Linkwatch.db
echo "history: $history_db"
outage_lines() {
    local lines
    lines=$(grep -c "$OutageLinePattern" "$scratch/appdata-linkwatch.log" 2>/dev/null) || true
    echo "${lines:-0}"
}
outage() { # the back end restarted; waits for Linkwatch's line about the outage
    local before
    before=$(outage_lines)
    kill "$backend"
    wait "$backend" 2>/dev/null || true
    start_backend
    for _ in $(seq 1 300); do
        (($(outage_lines) > before)) && break
        sleep 0.2
    done
    if (($(outage_lines) > before)); then
        echo "ok   outage logged: $(grep "$OutageLinePattern" "$scratch/appdata-linkwatch.log" |
            tail -n 1)"
    else
        fail "no outage line in the log after the back end came back"
    fi
}
close_linkwatch() { # as a user closes the window; waits until the program has ended
    win taskkill /im Linkwatch.exe >/dev/null || true
    for _ in $(seq 1 300); do
        kill -0 "$linkwatch" 2>/dev/null || return 0
        sleep 0.2
    done
    fail "Linkwatch.exe did not end after its window was closed"
}
query() { # query SQL: the answer of the history database, or why there is none
    if ! command -v sqlite3 >/dev/null; then
        echo "sqlite3 is not installed (scripts/deps.sh --tests installs it)"
        return
    fi
    [[ -f "$history_db" ]] || { echo "no database"; return; }
    sqlite3 "$history_db" "$1" 2>&1 || true
}
rows() { query "SELECT count(*) FROM $1;"; }
# Fingerprints of the rows up to an id, to find the first run's rows unchanged after the second.
calls_upto() {
    query "SELECT count(*), sum(at_ms), sum(ms), sum(success) FROM calls WHERE id <= $1;"
}
outages_upto() {
    query "SELECT count(*), sum(start_ms), sum(end_ms), sum(attempts) FROM outages WHERE id <= $1;"
}
outage
close_linkwatch
calls_first=$(rows calls)
outages_first=$(rows outages)
echo "after the first run: $calls_first call(s), $outages_first outage(s)"
last_call=$(query "SELECT coalesce(max(id), 0) FROM calls;")
last_outage=$(query "SELECT coalesce(max(id), 0) FROM outages;")
first_calls=$(calls_upto "$last_call")
first_outages=$(outages_upto "$last_outage")
check "the outage's row: start, end, duration and reason" "1" \
    "$(query "SELECT count(*) FROM outages WHERE id = $last_outage AND end_ms >= start_ms
              AND duration_ms > 0 AND reason <> '';")"
[[ "$calls_first" =~ ^[0-9]+$ ]] && ((calls_first > 0)) ||
    fail "no calls in the history after the first run: $calls_first"
[[ "$outages_first" =~ ^[0-9]+$ ]] && ((outages_first > 0)) ||
    fail "no outage in the history after the first run: $outages_first"

start_linkwatch
window=$(wait_for_window 网络监控 60)
if [[ -n "$window" ]]; then
    echo "window \"$(xdotool getwindowname "$window")\" is up again ($window)"
else
    fail "no window 网络监控 appeared at the second start"
    tail -n 20 "$scratch/linkwatch.out"
fi
await_connection || fail "Linkwatch opened no connection to the back end at the second start"
if [[ -n "$window" ]]; then
    start_test
    [[ -z $screenshots ]] || sleep 6 # for the picture only
fi
outage
if [[ -n "$window" && -n $screenshots ]]; then
    # For the picture: the stored history over the last 24 hours, both runs with their outages
    # ("24小时", fourth from the right edge of the top row).
    width=$(xdotool getwindowgeometry --shell "$window" | sed -n 's/^WIDTH=//p')
    xdotool mousemove --window "$window" $((width - 193)) 38 click 1 || true
    sleep 1 # for the picture only: the click has been drawn
    import -display "$DISPLAY" -window "$window" "$work/linkwatch-windows.png"
    echo "screenshot: $work/linkwatch-windows.png"
fi
close_linkwatch
calls_second=$(rows calls)
outages_second=$(rows outages)
echo "after the second run: $calls_second call(s), $outages_second outage(s)"
[[ "$calls_second" =~ ^[0-9]+$ ]] && ((calls_second > calls_first)) ||
    fail "the second run added no calls to the $calls_first of the first: $calls_second"
[[ "$outages_second" =~ ^[0-9]+$ ]] && ((outages_second > outages_first)) ||
    fail "the second run added no outage to the $outages_first of the first: $outages_second"
check "the first run's calls, kept" "$first_calls" "$(calls_upto "$last_call")"
check "the first run's outages, kept" "$first_outages" "$(outages_upto "$last_outage")"

# Without TLS in this Qt, an https back end is refused, never spoken to in plain text: a
# listener on its port sees no connection at all (every connection, even a closed one, would
# leave a socket in this namespace for a minute).
step "Linkwatch.exe with an https back end (this Qt has no TLS)"
timeout 30 wineserver -k >/dev/null 2>&1 || true
timeout 30 wineserver -p
# The first program of a server starts Wine's own processes, which keep its output open: let
# that be one whose output nobody waits for.
timeout 60 wine cmd /c exit </dev/null >/dev/null 2>&1
"$demo_backend" 18443 0 >/dev/null 2>&1 &
pids+=($!)
tls_dir=$scratch/tls-config
mkdir -p "$tls_dir"
sed -e 's|^BackendUrl=.*|BackendUrl=https://127.0.0.1:18443|' "$config_dir/Linkwatch.ini" \
    >"$tls_dir/Linkwatch.ini"
cat >"$tls_dir/LogConfig.conf" <<EOF
log4j.rootLogger=INFO, file
log4j.appender.file=org.apache.log4j.FileAppender
log4j.appender.file.File=$(windows_path "$tls_dir")/linkwatch.log
log4j.appender.file.layout=org.apache.log4j.PatternLayout
log4j.appender.file.layout.ConversionPattern=%m%n
EOF
ORLEM_CONFIG_DIR=$(windows_path "$tls_dir") timeout 300 wine "$linkwatch_exe" </dev/null \
    >/dev/null 2>&1 &
pids+=($!)
disown $!
refusal=""
for _ in $(seq 1 150); do
    refusal=$(grep -m 1 '已拒绝 https 后端' "$tls_dir/linkwatch.log" 2>/dev/null) && break
    sleep 0.2
done
if [[ -n "$refusal" ]]; then
    echo "ok   in the view and the log: $refusal"
else
    fail "no refusal of the https back end in the log: $(cat "$tls_dir/linkwatch.log" 2>/dev/null)"
fi
check "connections to the https back end" "" \
    "$(ss -Htan '( dport = :18443 or sport = :18443 )' | grep -v LISTEN || true)"

printf '\nwin32 Qt test: %d s\n' $((SECONDS - started))
if ((failures > 0)); then
    echo "$failures check(s) failed"
    exit 1
fi
echo "Wine Qt test: all checks passed"
