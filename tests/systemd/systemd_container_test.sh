#!/usr/bin/env bash
# OrlemCoreService under a real systemd: a Debian 12 root (built once with debootstrap and kept in
# STATE_DIR) is booted with systemd-nspawn, and inside it the program installs itself as a
# systemd service and is checked as an administrator would check it: enabled and started at boot,
# answering on 127.0.0.1:27352, refusing a manual stop, surviving wrong command codes, restarted
# after a kill, running as a non-root user on a read-only file system, logging to the journal,
# and stopped and removed by "-u".
#   systemd_container_test.sh PROGRAM STATE_DIR
# Exits 77 (skipped) where it cannot run: not root, tools missing, no package mirror.
set -euo pipefail

program=$1
here=$(cd "$(dirname "$0")" && pwd)
source_root=$(cd "$here/../.." && pwd)
source "$here/container_lib.sh"

container_setup "$2"
[[ -x $program ]] || { echo "FAIL: no program at $program"; exit 1; }
started=$(date +%s)

# --- The libraries the program needs, as Debian packages, installed in the root when missing.
packages=()
while read -r library; do
    owner=""
    for candidate in "$library" "$(readlink -f "$library")" "${library#/usr}" "/usr$library"; do
        owner=$(dpkg-query -S "$candidate" 2>/dev/null | head -n 1 | cut -d: -f1) && [[ -n $owner ]] &&
            break
    done
    [[ -n $owner ]] || { echo "FAIL: no package provides $library"; exit 1; }
    packages+=("$owner")
done < <(ldd "$program" | awk '$2 == "=>" && $3 ~ /^\// {print $3}')
missing=()
for package in $(printf '%s\n' "${packages[@]}" | sort -u); do
    chroot "$root" dpkg-query -W -f='${Status}' "$package" 2>/dev/null | grep -q "install ok installed" ||
        missing+=("$package")
done
if ((${#missing[@]} > 0)); then
    echo "Installing in the root: ${missing[*]}"
    apt_in_chroot install -y -qq --no-install-recommends "${missing[@]}" ||
        { echo "FAIL: cannot install ${missing[*]}"; exit 1; }
fi

# --- A fresh start inside: the program, no unit of an earlier run (nor the package's), an
# empty journal.
if chroot "$root" dpkg-query -W -f='${Status}' orlem 2>/dev/null | grep -q "ok installed"; then
    in_chroot dpkg --purge orlem >>"$log" 2>&1 || true
fi
install -D -m 0755 "$program" "$root/opt/orlem/OrlemCoreService"
rm -f "$root/etc/systemd/system/OrlemCoreService.service" \
    "$root/etc/systemd/system/multi-user.target.wants/OrlemCoreService.service" \
    "$root/etc/systemd/system/OrlemCoreService.socket" \
    "$root/etc/systemd/system/sockets.target.wants/OrlemCoreService.socket"
rm -rf "$root/var/log/journal/"*

boot() { container_boot; }
stop_container() { container_stop; }

main_pid() { inside systemctl show -p MainPID --value OrlemCoreService.service; }
bridge() { inside curl -s --max-time 5 "http://127.0.0.1:27352/?type=test"; }
service_bin=/opt/orlem/OrlemCoreService
status_text() { # a running service also names its port
    printf 'The service\n\tOrlemCoreService\n\t%s\n\nis %s and %s' "$service_bin" "$1" "$2"
    if [[ $2 == running ]]; then
        printf '\n\nThe bridge listens on 127.0.0.1:27352'
    fi
}

echo "Booting the container"
boot

# --- Install: the systemd path, enabled for the next boot.
expect "install" "The service OrlemCoreService has been installed under: $service_bin" \
    inside "$service_bin" -i
expect "enabled" "enabled" inside systemctl is-enabled OrlemCoreService.service
expect "socket enabled" "enabled" inside systemctl is-enabled OrlemCoreService.socket
exposure=$(inside systemd-analyze security --offline=yes \
    /etc/systemd/system/OrlemCoreService.service 2>/dev/null |
    sed -n 's/.*Overall exposure level for [^:]*: \([0-9.]*\).*/\1/p')
[[ -n $exposure ]] && awk -v e="$exposure" 'BEGIN {exit !(e <= 2.0)}' ||
    fail "systemd-analyze security: exposure [$exposure], expected 2.0 or less"

echo "Rebooting the container"
inside systemctl reboot >/dev/null 2>&1 || true
status=0
wait "$nspawn" || status=$?
nspawn=""
[[ $status -eq 133 ]] || fail "reboot: systemd-nspawn exited with $status, expected 133"
boot

# --- Started at boot, ready (Type=notify: active only once it serves).
expect "active after boot" "active" inside systemctl is-active OrlemCoreService.service
expect "bridge answers" '{"result":true}' bridge
expect "status" "$(status_text installed running)" inside "$service_bin" -v
expect "status to another user" "$(status_text installed running)" \
    inside setpriv --reuid=nobody --regid=nogroup --clear-groups "$service_bin" -v
pid=$(main_pid)
[[ $pid =~ ^[1-9][0-9]*$ ]] || fail "no main process: [$pid]"

# --- The port: bound by systemd's socket unit, whose descriptor the service uses.
port_is_systemds() { # port_is_systemds WHEN
    local listeners
    listeners=$(inside ss -Hltnp 'sport = :27352')
    [[ $listeners == *'"systemd",pid=1,'* ]] || fail "$1: 27352 is not held by systemd: $listeners"
}
expect "socket active" "active" inside systemctl is-active OrlemCoreService.socket
port_is_systemds "after boot"

# --- Sandbox: not root, "/" read-only.
uid=$(inside awk '/^Uid:/ {print $2}' "/proc/$pid/status")
[[ $uid =~ ^[0-9]+$ && $uid -ne 0 ]] || fail "the service runs as uid [$uid]"
root_options=$(inside awk '$5 == "/" {print $6}' "/proc/$pid/mountinfo" | tail -n 1)
[[ $root_options == ro* ]] || fail "/ is mounted [$root_options] for the service, expected ro"

# --- What the commands read (console session, XDG folders) works in the sandbox.
query() { inside curl -s --max-time 5 "http://127.0.0.1:27352/?$1"; }
expect "addPin" '{"result":true}' query "type=addPin&pin=p1&uuid=u1"
expect "getPin" '{"pin":["p1"]}' query "type=getPin"
expect "checkClient" '{"result":false}' query "type=checkClient"

# --- Nothing for the administrator to worry about in the journal so far.
warnings=$(inside journalctl -b -q --no-pager -u OrlemCoreService.service -p warning)
[[ -z $warnings ]] || fail "warnings in the journal: $warnings"
own_lines=$(inside journalctl -b -q --no-pager -o cat _SYSTEMD_UNIT=OrlemCoreService.service)
[[ -z $own_lines ]] || fail "the service logged at start: $own_lines"

# --- No manual stop; wrong codes do not stop it.
if inside systemctl stop OrlemCoreService.service >/dev/null 2>&1; then
    fail "systemctl stop was accepted"
fi
expect "active after refused stop" "active" inside systemctl is-active OrlemCoreService.service
mapfile -t codes < <(sed -n 's/.*Codes = {\(.*\)};.*/\1/p' "$source_root/service/stopsequence.h" |
    tr -d ' ' | tr ',' '\n')
((${#codes[@]} == 4)) || fail "stop sequence not found"
for code in "${codes[0]}" "${codes[1]}" 5 "${codes[2]}" "${codes[3]}"; do
    expect "send $code" "" inside "$service_bin" -c "$code"
done
expect "running after wrong codes" "$(status_text installed running)" inside "$service_bin" -v
expect "same process after wrong codes" "$pid" main_pid
expect "bridge after wrong codes" '{"result":true}' bridge

# --- The service's own lines reach the journal.
inside curl -s --max-time 5 -X BREW "http://127.0.0.1:27352/?type=test" >/dev/null || true
found=""
for _ in $(seq 1 50); do
    if inside journalctl -b -q --no-pager -o cat -u OrlemCoreService.service |
        grep -q "ZemHttpServer::Session::inspectionBuffer"; then
        found=yes
        break
    fi
    sleep 0.1
done
[[ -n $found ]] || fail "the service's debug line is not in journalctl -u OrlemCoreService"

# --- A kill is followed by a restart; the port stays systemd's meanwhile, and another account
# that tries to take it in the gap never gets it.
squatter_start
inside kill -KILL "$pid"
restarted=""
for _ in $(seq 1 100); do
    new_pid=$(main_pid)
    if [[ $new_pid =~ ^[1-9][0-9]*$ && $new_pid != "$pid" ]] &&
        [[ $(inside systemctl is-active OrlemCoreService.service) == active ]]; then
        restarted=yes
        break
    fi
    sleep 0.1
done
[[ -n $restarted ]] || fail "no restart within 10 s after SIGKILL"
expect "bridge after restart" '{"result":true}' bridge
squatter_stop
squatter_expect_nothing "restart after a kill"
port_is_systemds "after the restart"

# --- A hung service (stopped by SIGSTOP) is seen as such, and the watchdog has it restarted.
pid=$(main_pid)
inside kill -STOP "$pid"
expect "status of a hung service" "$(printf 'The service\n\tOrlemCoreService\n\t%s\n\nis %s\n\n%s' \
    "$service_bin" "installed and running" \
    "The service OrlemCoreService does not answer: it may be hung.")" inside "$service_bin" -v
restarted=""
watchdog_sec=$(inside systemctl show -p WatchdogUSec --value OrlemCoreService.service)
[[ -n $watchdog_sec && $watchdog_sec != 0 && $watchdog_sec != infinity ]] ||
    fail "no watchdog in the unit: [$watchdog_sec]"
for _ in $(seq 1 600); do # the unit's WatchdogSec= and the restart, with room
    new_pid=$(main_pid)
    if [[ $new_pid =~ ^[1-9][0-9]*$ && $new_pid != "$pid" ]] &&
        [[ $(inside systemctl is-active OrlemCoreService.service) == active ]]; then
        restarted=yes
        break
    fi
    sleep 0.1
done
[[ -n $restarted ]] || fail "the hung service was not restarted by the watchdog"
expect "bridge after the watchdog's restart" '{"result":true}' bridge
inside journalctl -b -q --no-pager -u OrlemCoreService.service | grep -q -i 'watchdog timeout' ||
    fail "no watchdog timeout in the journal"

# --- "-u": the service stops itself (a clean exit, not restarted) and the unit goes.
expect "uninstall" "The service OrlemCoreService has been uninstalled." inside "$service_bin" -u
[[ ! -e $root/etc/systemd/system/OrlemCoreService.service ]] || fail "the unit file is still there"
[[ ! -e $root/etc/systemd/system/OrlemCoreService.socket ]] || fail "the socket unit is still there"
expect "listeners on 27352 after uninstall" "" inside ss -Hltn 'sport = :27352'
expect "inactive after uninstall" "inactive" inside systemctl is-active OrlemCoreService.service
expect "status after uninstall" "$(status_text "not installed" "not running")" \
    inside "$service_bin" -v
bridge >/dev/null && fail "the bridge still answers after -u"

stop_container
echo "Took $(($(date +%s) - started)) s"
if ((failures > 0)); then
    echo "$failures check(s) failed; the container's console is in $log"
    exit 1
fi
echo "systemd container test: all checks passed"
