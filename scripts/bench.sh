#!/usr/bin/env bash
# Benchmarks the bridge against nginx and against Qt 6's QHttpServer answering the same reply, and
# measures its memory and idle cost. Prints figures and a markdown table; never fails on a figure.
#
#   scripts/bench.sh                 full run (about 4 minutes)
#   BENCH_SECONDS=2 BENCH_ROUNDS=2 scripts/bench.sh   shorter runs
#   BENCH_PERF=1 scripts/bench.sh    also records a perf profile of the bridge at concurrency 16
#   BENCH_PIN=0 scripts/bench.sh     leaves thread placement to the scheduler
#   BENCH_BRIDGE_BIN=path scripts/bench.sh   measures that bridge program instead of this tree's
#
# The load generator is one thread on CPU 0 and each server, measured alone, has CPU 1 whatever
# its thread count, as on a 2-core machine (BENCH_SERVER_CPUS=1-3 gives them more, BENCH_PIN=0
# leaves placement to the scheduler).
set -euo pipefail
cd "$(dirname "$0")/.."
root=$(pwd)

seconds=${BENCH_SECONDS:-3}  # length of one load run
rounds=${BENCH_ROUNDS:-5}    # alternating runs per server and concurrency
idle_seconds=${BENCH_IDLE_SECONDS:-10}
rss_requests=100000
concurrencies=(1 16 256)
bridge_ports=(27352 9707 12531)
nginx_port=${BENCH_NGINX_PORT:-27399}
qhttp_port=${BENCH_QHTTP_PORT:-27398}
session_tty=4 # the console session key the bridge sees
full_tty=5         # the console session of the full-store case
max_pins=1000      # entries under one session (PinStore::MaxEntriesPerSession)
max_pin_chars=252  # characters of each pin in the full-store case
getpin_requests=200

scripts/deps.sh --bench
build=build-bench
cmake -S . -B "$build" -DCMAKE_BUILD_TYPE=Release -DORLEM_BUILD_TESTS=OFF >/dev/null
cmake --build "$build" -j2 --target OrlemCoreService orlem-load >/dev/null
# BENCH_BRIDGE_BIN runs another build of the bridge in its place (an earlier one, for a comparison).
service_bin=${BENCH_BRIDGE_BIN:-$root/$build/service/OrlemCoreService}
load_bin=$root/$build/bench/orlem-load
# Qt 6 cannot share a CMake project with the Qt 5 build: the peer is a project of its own.
cmake -S bench/qhttpserver -B "$build/qhttpserver" -DCMAKE_BUILD_TYPE=Release >/dev/null
cmake --build "$build/qhttpserver" -j2 >/dev/null
qhttp_bin=$root/$build/qhttpserver/orlem-qhttpserver

client_cpus=()
server_cpus=()
if [[ "${BENCH_PIN:-1}" == 1 && $(nproc) -ge 2 ]]; then
    client_cpus=(taskset -c 0)
    server_cpus=(taskset -c "${BENCH_SERVER_CPUS:-1}")
fi
load() { "${client_cpus[@]}" "$load_bin" "$@"; }

work=$(mktemp -d /tmp/orlem-bench.XXXXXX)
bridge_pid=""
nginx_pid=""
qhttp_pid=""
cleanup() {
    [[ -n "$bridge_pid" ]] && kill "$bridge_pid" 2>/dev/null || true
    [[ -n "$qhttp_pid" ]] && kill "$qhttp_pid" 2>/dev/null || true
    [[ -n "$nginx_pid" ]] && kill -QUIT "$nginx_pid" 2>/dev/null || true
    wait 2>/dev/null || true
    rm -rf "$work"
}
trap cleanup EXIT

port_open() { (exec 3<>"/dev/tcp/127.0.0.1/$1") 2>/dev/null; }

# One GET, whole reply (headers and body) on stdout.
fetch() {
    exec 3<>"/dev/tcp/127.0.0.1/$1"
    printf 'GET %s HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n' "$2" >&3
    timeout 5 cat <&3 || true
    exec 3<&-
}

wait_for_port() {
    for _ in $(seq 100); do
        port_open "$1" && return 0
        sleep 0.1
    done
    echo "nothing answers on port $1" >&2
    exit 1
}

rss_kib() { awk '/^VmRSS:/ {print $2}' "/proc/$1/status"; }
# The part of it that is the process's own, not pages of shared libraries.
anon_kib() { awk '/^RssAnon:/ {print $2}' "/proc/$1/status"; }

# Context switches (voluntary + involuntary) summed over every thread of a process.
switches() {
    cat /proc/"$1"/task/*/status 2>/dev/null |
        awk '/^(voluntary|nonvoluntary)_ctxt_switches:/ {s += $2} END {print s + 0}'
}

threads() { ls /proc/"$1"/task | wc -l; }

# Wake-ups per second of each given pid over the idle window, printed in the same order.
idle_wakeups() {
    local before=() after=() pid i
    for pid in "$@"; do before+=("$(switches "$pid")"); done
    sleep "$idle_seconds"
    for pid in "$@"; do after+=("$(switches "$pid")"); done
    for i in "${!before[@]}"; do
        awk -v a="${after[$i]}" -v b="${before[$i]}" -v s="$idle_seconds" \
            'BEGIN {printf "%.1f\n", (a - b) / s}'
    done
}

field() { sed -n "s/.* $1=\([^ ]*\).*/\1/p" <<<"$2"; }

# --- start the servers ----------------------------------------------------------------------------
for port in "${bridge_ports[@]}" "$nginx_port" "$qhttp_port"; do
    if port_open "$port"; then
        echo "port $port is in use; stop what listens there first" >&2
        exit 1
    fi
done

echo "tty$session_tty" >"$work/tty-active"
mkdir -p "$work/xdg" "$work/nginx/tmp"
ORLEM_CONSOLE_TTY_FILE="$work/tty-active" XDG_CONFIG_HOME="$work/xdg" XDG_DATA_HOME="$work/xdg" \
    "${server_cpus[@]}" "$service_bin" -e >"$work/bridge.log" 2>&1 &
bridge_pid=$!
bridge_port=${bridge_ports[0]}
wait_for_port "$bridge_port"

# Same body, content type, length and CORS line as the bridge; nginx adds Server, Date and
# Connection lines of its own, which stock nginx cannot leave out.
cat >"$work/nginx/nginx.conf" <<EOF
worker_processes 1;
daemon off;
pid $work/nginx/nginx.pid;
error_log $work/nginx/error.log warn;
events { worker_connections 4096; }
http {
    access_log off;
    server_tokens off;
    keepalive_timeout 0;
    charset off;
    client_body_temp_path $work/nginx/tmp;
    proxy_temp_path $work/nginx/tmp;
    fastcgi_temp_path $work/nginx/tmp;
    uwsgi_temp_path $work/nginx/tmp;
    scgi_temp_path $work/nginx/tmp;
    server {
        listen 127.0.0.1:$nginx_port backlog=4096;
        default_type "text;charset=UTF-8";
        location / {
            add_header Access-Control-Allow-Origin * always;
            return 200 '{"result":true}';
        }
    }
}
EOF
"${server_cpus[@]}" nginx -p "$work/nginx" -c "$work/nginx/nginx.conf" -e "$work/nginx/error.log" &
nginx_pid=$!
wait_for_port "$nginx_port"
nginx_worker=$(pgrep -P "$nginx_pid" | head -1)

"${server_cpus[@]}" "$qhttp_bin" "$qhttp_port" >"$work/qhttpserver.log" 2>&1 &
qhttp_pid=$!
wait_for_port "$qhttp_port"

echo "== replies (GET /?type=test)"
echo "-- bridge:"
fetch "$bridge_port" "/?type=test" | sed 's/\r$//'
echo
echo "-- nginx:"
fetch "$nginx_port" "/?type=test" | sed 's/\r$//'
echo
echo "-- QHttpServer:"
fetch "$qhttp_port" "/?type=test" | sed 's/\r$//'
echo

# --- memory and idle cost after start ------------------------------------------------------------
rss_start=$(rss_kib "$bridge_pid")
anon_start=$(anon_kib "$bridge_pid")
threads_start=$(threads "$bridge_pid")
echo "== idle ${idle_seconds}s after start"
mapfile -t idle <<<"$(idle_wakeups "$bridge_pid" "$nginx_worker")"
idle_start=${idle[0]}
nginx_idle_start=${idle[1]}
echo "bridge ${idle_start}/s (threads: $threads_start), nginx worker ${nginx_idle_start}/s"

echo "== $rss_requests requests for memory"
load --port "$bridge_port" --concurrency 16 --requests "$rss_requests" --label rss
served=$rss_requests
rss_100k=$(rss_kib "$bridge_pid")
anon_100k=$(anon_kib "$bridge_pid")

# --- alternating runs ----------------------------------------------------------------------------
declare -A rps p50 p99 maxl failed stalls cpu_req csw_req
# CPU time (user + system, every thread) of a process in clock ticks.
cpu_ticks() { awk '{print $14 + $15}' "/proc/$1/stat"; }
clock_tck=$(getconf CLK_TCK)
pid_of() { case $1 in ours) echo "$bridge_pid" ;; nginx) echo "$nginx_worker" ;; *) echo "$qhttp_pid" ;; esac; }
run() { # label port concurrency
    local line pid cpu0 csw0 done_requests
    pid=$(pid_of "$1")
    cpu0=$(cpu_ticks "$pid")
    csw0=$(switches "$pid")
    line=$(load --port "$2" --concurrency "$3" --duration-ms $((seconds * 1000)) --label "$1")
    echo "$line"
    done_requests=$(field completed "$line")
    # Per request: CPU microseconds and context switches of the server's threads.
    cpu_req[$1,$3]+="$(awk -v a="$(cpu_ticks "$pid")" -v b="$cpu0" -v n="$done_requests" -v t="$clock_tck" \
        'BEGIN {if (n > 0) printf "%.1f", (a - b) * 1e6 / t / n; else print 0}') "
    csw_req[$1,$3]+="$(awk -v a="$(switches "$pid")" -v b="$csw0" -v n="$done_requests" \
        'BEGIN {if (n > 0) printf "%.2f", (a - b) / n; else print 0}') "
    rps[$1,$3]+="$(field rps "$line") "
    p50[$1,$3]+="$(field p50_ms "$line") "
    p99[$1,$3]+="$(field p99_ms "$line") "
    maxl[$1,$3]+="$(field max_ms "$line") "
    failed[$1,$3]=$((${failed[$1,$3]:-0} + $(field failed "$line")))
    stalls[$1,$3]=$((${stalls[$1,$3]:-0} + $(field over_1s "$line")))
    if [[ $1 == ours ]]; then
        served=$((served + $(field completed "$line")))
    fi
}
echo "== throughput and latency, ${rounds} alternating rounds of ${seconds}s"
for c in "${concurrencies[@]}"; do
    load --port "$bridge_port" --concurrency "$c" --requests 2000 --label warmup >/dev/null
    load --port "$nginx_port" --concurrency "$c" --requests 2000 --label warmup >/dev/null
    load --port "$qhttp_port" --concurrency "$c" --requests 2000 --label warmup >/dev/null
    for ((r = 0; r < rounds; r++)); do
        run ours "$bridge_port" "$c"
        run nginx "$nginx_port" "$c"
        run qhttp "$qhttp_port" "$c"
    done
done

if [[ "${BENCH_PERF:-0}" == 1 ]] && command -v perf >/dev/null; then
    echo "== perf profile of the bridge at concurrency 16 (kept in $build/perf.data)"
    perf record -g -o "$root/$build/perf.data" -p "$bridge_pid" -- sleep "$seconds" >/dev/null 2>&1 &
    perf_pid=$!
    load --port "$bridge_port" --concurrency 16 --duration-ms $((seconds * 1000)) --label perf
    wait "$perf_pid" || true
    perf report -i "$root/$build/perf.data" --no-children --percent-limit 2 --stdio 2>/dev/null |
        grep -v '^$' | head -60 || true # head ends the pipe early
    echo "-- flat, by library and function"
    perf report -i "$root/$build/perf.data" --no-children --sort dso,symbol -g none \
        --percent-limit 0.7 --stdio 2>/dev/null | grep -v '^#' | grep -v '^$' | head -50 || true
fi

echo "== pin store mix (addPin/getPin/removePin), concurrency 16"
pin_line=$(load --port "$bridge_port" --concurrency 16 --duration-ms $((seconds * 1000)) \
    --pin-mix "$session_tty" --label pins)
echo "$pin_line"
served=$((served + $(field completed "$pin_line")))
pins_left=$(fetch "$bridge_port" "/?type=getPin" | tail -c 200)
# Adds and removes of one pin race at concurrency 16: a remove that overtakes its add leaves it.
echo "pins left by the mix: ${pins_left##*$'\r\n\r\n'}"

echo "== full pin store: getPin CPU time, and test latency beside getPin loops"
# As many entries as one session may hold, each of the longest text, all of it non-ASCII: every
# character is written as \uXXXX, a 1.5 MB reply.
pin_query=$(printf '%%C3%%A9%.0s' $(seq "$max_pin_chars")) # "é" each
# A console session of its own, which the mix has left nothing in.
echo "tty$full_tty" >"$work/tty-active"
for ((i = 0; i < max_pins; i++)); do
    fetch "$bridge_port" "/?type=addPin&pin=$pin_query&uuid=u$i" >/dev/null
done
getpin_count=$(fetch "$bridge_port" "/?type=getPin" | grep -o 'u00e9' | wc -l)
echo "store holds $((getpin_count / max_pin_chars)) pins of $max_pin_chars characters"
cpu_ms() { awk '{print ($14 + $15) * 1000 / '"$(getconf CLK_TCK)"'}' "/proc/$1/stat"; }
cpu_before=$(cpu_ms "$bridge_pid")
getpin_line=$(load --port "$bridge_port" --concurrency 1 --requests "$getpin_requests" \
    --target "/?type=getPin" --label getpin)
cpu_after=$(cpu_ms "$bridge_pid")
echo "$getpin_line"
getpin_cpu=$(awk -v a="$cpu_after" -v b="$cpu_before" -v n="$getpin_requests" \
    'BEGIN {printf "%.2f", (a - b) / n}')
echo "bridge CPU time per full-store getPin: $getpin_cpu ms"
served=$((served + getpin_requests))
# Twelve getPin loops, as a page can open through both loopback names, and one test loop.
load --port "$bridge_port" --concurrency 12 --duration-ms $((seconds * 1000)) \
    --target "/?type=getPin" --label getpin-loops >"$work/getpin-loops.txt" &
loops_pid=$!
test_line=$(load --port "$bridge_port" --concurrency 1 --duration-ms $((seconds * 1000)) \
    --label test-beside-getpin)
wait "$loops_pid"
echo "$(cat "$work/getpin-loops.txt")"
echo "$test_line"
served=$((served + $(field completed "$test_line") + $(field completed "$(cat "$work/getpin-loops.txt")")))
for ((i = 0; i < max_pins; i++)); do
    fetch "$bridge_port" "/?type=removePin&sessionId=$full_tty&pin=$pin_query" >/dev/null
done
echo "tty$session_tty" >"$work/tty-active"

echo "== $rss_requests more requests for memory"
load --port "$bridge_port" --concurrency 256 --requests "$rss_requests" --label rss
served=$((served + rss_requests))
rss_end=$(rss_kib "$bridge_pid")
anon_end=$(anon_kib "$bridge_pid")
threads_end=$(threads "$bridge_pid")
qhttp_rss=$(rss_kib "$qhttp_pid")
qhttp_anon=$(anon_kib "$qhttp_pid")

echo "== idle ${idle_seconds}s after load"
sleep 1
mapfile -t idle <<<"$(idle_wakeups "$bridge_pid" "$nginx_worker")"
idle_end=${idle[0]}
nginx_idle_end=${idle[1]}
echo "bridge ${idle_end}/s (threads: $threads_end), nginx worker ${nginx_idle_end}/s"

# Bounds reached (connections ended to make room, a full handler queue) show here.
echo "== bridge log during the runs"
grep -v 'The bridge listens on' "$work/bridge.log" | sort | uniq -c | sort -rn | head -20 || true

kill -TERM "$bridge_pid"
bridge_exit=0
wait "$bridge_pid" || bridge_exit=$?
bridge_pid=""
echo "bridge exit code after SIGTERM: $bridge_exit"

# --- summary -------------------------------------------------------------------------------------
median() { tr ' ' '\n' <<<"$1" | grep -v '^$' | sort -g | awk '{v[NR] = $1} END {print v[int((NR + 1) / 2)]}'; }
ratio() { awk -v a="$1" -v b="$2" 'BEGIN {if (b > 0) printf "%.2f", a / b; else print "-"}'; }
mib() { awk -v k="$1" 'BEGIN {printf "%.1f", k / 1024}'; }

echo
echo "Machine: $(nproc) cores, $(sed -n 's/^model name[^:]*: //p' /proc/cpuinfo | head -1)," \
    "$(awk '/^MemTotal:/ {printf "%.0f GiB", $2 / 1048576}' /proc/meminfo) RAM; $(uname -sr)"
placement="load generator on CPU 0, servers on CPU ${BENCH_SERVER_CPUS:-1}"
[[ ${#client_cpus[@]} -eq 0 ]] && placement="placement left to the scheduler"
echo "Command: scripts/bench.sh (runs of ${seconds}s, ${rounds} alternating rounds, medians; $placement)"
echo
echo "| Concurrency | Bridge req/s | nginx req/s | QHttpServer req/s | Bridge / nginx | Bridge / QHttpServer | Bridge p50 / p99 / max ms | nginx p50 / p99 / max ms | QHttpServer p50 / p99 / max ms | p99 bridge / nginx | CPU µs per request (bridge / nginx / Qt) | Context switches per request (bridge / nginx / Qt) | Failed (bridge/nginx/Qt) | Over 1 s |"
echo "|---|---|---|---|---|---|---|---|---|---|---|---|---|---|"
latencies() { echo "$(median "${p50[$1,$2]}") / $(median "${p99[$1,$2]}") / $(median "${maxl[$1,$2]}")"; }
for c in "${concurrencies[@]}"; do
    or=$(median "${rps[ours,$c]}")
    nr=$(median "${rps[nginx,$c]}")
    qr=$(median "${rps[qhttp,$c]}")
    echo "| $c | $or | $nr | $qr | $(ratio "$or" "$nr") | $(ratio "$or" "$qr") |" \
        "$(latencies ours "$c") | $(latencies nginx "$c") | $(latencies qhttp "$c") |" \
        "$(ratio "$(median "${p99[ours,$c]}")" "$(median "${p99[nginx,$c]}")") |" \
        "$(median "${cpu_req[ours,$c]}") / $(median "${cpu_req[nginx,$c]}") / $(median "${cpu_req[qhttp,$c]}") |" \
        "$(median "${csw_req[ours,$c]}") / $(median "${csw_req[nginx,$c]}") / $(median "${csw_req[qhttp,$c]}") |" \
        "${failed[ours,$c]}/${failed[nginx,$c]}/${failed[qhttp,$c]} |" \
        "${stalls[ours,$c]}/${stalls[nginx,$c]}/${stalls[qhttp,$c]} |"
done
echo
echo "| Figure | Bridge | Target |"
echo "|---|---|---|"
echo "| Pin store mix, concurrency 16 | $(field rps "$pin_line") req/s, p99 $(field p99_ms "$pin_line") ms, $(field failed "$pin_line") failed | no failed request |"
# VmRSS counts the touched pages of the shared libraries (Qt, ICU, GLib, libc) too; "own" is
# RssAnon, the heap and stacks.
echo "| Resident memory after start | $(mib "$rss_start") MiB (own $(mib "$anon_start") MiB) | < 12 MiB |"
echo "| Resident memory after $rss_requests requests at concurrency 16 | $(mib "$rss_100k") MiB (own $(mib "$anon_100k") MiB) | < 12 MiB |"
echo "| Resident memory after $served requests, the last at concurrency 256 | $(mib "$rss_end") MiB (own $(mib "$anon_end") MiB) | not growing |"
echo "| QHttpServer resident memory after the runs | $(mib "$qhttp_rss") MiB (own $(mib "$qhttp_anon") MiB) | |"
echo "| Idle wake-ups after start | ${idle_start}/s (nginx worker ${nginx_idle_start}/s) | 0/s |"
echo "| Idle wake-ups after load | ${idle_end}/s (nginx worker ${nginx_idle_end}/s) | 0/s |"
echo "| Exit code after SIGTERM | $bridge_exit | 0 |"
echo "| CPU time per getPin, full store ($max_pins x $max_pin_chars non-ASCII characters) | $getpin_cpu ms | <= 5 ms |"
echo "| test beside 12 full-store getPin loops, p50 / p99 / max | $(field p50_ms "$test_line") / $(field p99_ms "$test_line") / $(field max_ms "$test_line") ms | max < 250 ms |"
