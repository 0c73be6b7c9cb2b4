#!/usr/bin/env bash
# Starts Linkwatch in a real X server with broken settings: a variable cycle in LogConfig.conf
# and random bytes in Linkwatch.ini. The window must appear and stay.
#   xvfb_start_test.sh <path of Linkwatch>
set -euo pipefail

program=$1
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
mkdir -p "$work/config" "$work/home"

cat > "$work/config/LogConfig.conf" <<'CONF'
log4j.rootLogger=INFO, file
logdir=${logdir}/x
log4j.appender.file=org.apache.log4j.FileAppender
log4j.appender.file.File=${logdir}/linkwatch.log
log4j.appender.file.layout=org.apache.log4j.PatternLayout
CONF
# Random bytes from a fixed seed: the same file every run.
LC_ALL=C awk 'BEGIN { srand(7); for (i = 0; i < 4096; i++) printf "%c", int(rand() * 256) }' \
    > "$work/config/Linkwatch.ini"

export ORLEM_CONFIG_DIR="$work/config" HOME="$work/home" LC_ALL=C.UTF-8
unset QT_QPA_PLATFORM

# Inside the X server: the window shows up within 60 s and is still there 5 s later.
check='
"$0" & pid=$!
shown=
for _ in $(seq 120); do
    if xwininfo -root -tree | grep -q "网络监控"; then shown=1; break; fi
    kill -0 $pid 2>/dev/null || { echo "Linkwatch ended before its window appeared"; exit 1; }
    sleep 0.5
done
[ -n "$shown" ] || { echo "no Linkwatch window"; kill $pid; exit 1; }
sleep 5
kill -0 $pid 2>/dev/null || { echo "Linkwatch ended after its window appeared"; exit 1; }
xwininfo -root -tree | grep -q "网络监控" || { echo "the window went away"; kill $pid; exit 1; }
kill $pid
wait $pid || true
echo "window appeared and stayed"
'
xvfb-run -a -s "-screen 0 1024x768x24" bash -c "$check" "$program"
