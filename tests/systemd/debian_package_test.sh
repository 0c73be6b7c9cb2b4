#!/usr/bin/env bash
# The Debian package as an administrator uses it: built by scripts/package-deb.sh (lintian clean),
# installed with apt into the booted Debian 12 container of the systemd test, upgraded to the
# same package repacked as a higher version, removed and purged. Checks that the service answers
# without a reboot, is enabled, runs the unit that "-i" writes, runs the new program after the
# upgrade (stopped by its stop sequence, never killed), leaves no process and no port after the
# removal and no file after the purge.
#   debian_package_test.sh SOURCE_DIR STATE_DIR WORK_DIR
# STATE_DIR is the systemd test's (the root is shared). Exits 77 (skipped) where it cannot run.
set -euo pipefail

src=$(cd "$1" && pwd)
here=$(cd "$(dirname "$0")" && pwd)
source "$here/container_lib.sh"

container_setup "$2"
mkdir -p "$3"
work=$(cd "$3" && pwd)
for tool in dpkg-buildpackage lintian desktop-file-validate; do
    command -v "$tool" >/dev/null || skip "$tool is not installed (scripts/deps.sh --tests)"
done
started=$SECONDS
step() { printf '\n== %s (%d s)\n' "$*" $((SECONDS - started)); }

# --- One build of this tree, and the same package repacked as a higher version for the upgrade.
version=$(dpkg-parsechangelog -l "$src/debian/changelog" -S Version)
next=$version+1
arch=$(dpkg-architecture -q DEB_HOST_ARCH)
rm -f "$work"/*.deb
step "scripts/package-deb.sh"
"$src/scripts/package-deb.sh" "$work" 2>&1 | grep -v '^running with root' ||
    { echo "FAIL: scripts/package-deb.sh failed"; exit 1; }
step "Repacking it as $next"
repack=$work/repack
rm -rf "$repack"
dpkg-deb -R "$work/orlem_${version}_$arch.deb" "$repack"
sed -i "s/^Version: .*/Version: $next/" "$repack/DEBIAN/control"
dpkg-deb --root-owner-group -Zxz -b "$repack" "$work/orlem_${next}_$arch.deb" >/dev/null ||
    { echo "FAIL: dpkg-deb cannot build the repacked package"; exit 1; }
rm -rf "$repack"
first=orlem_${version}_$arch.deb
second=orlem_${next}_$arch.deb
[[ -f $work/$first && -f $work/$second ]] || { echo "FAIL: no $first or $second"; exit 1; }

step "What the package holds"
contents=$(dpkg-deb -c "$work/$first" | awk '{print $6}' | sed 's|^\./|/|')
for path in /lib/systemd/system/OrlemCoreService.service /lib/systemd/system/OrlemCoreService.socket \
    /usr/sbin/OrlemCoreService \
    /usr/bin/Linkwatch /usr/share/applications/linkwatch.desktop \
    /usr/share/icons/hicolor/scalable/apps/linkwatch.svg /usr/share/doc/orlem/copyright \
    /usr/share/doc/orlem/changelog.gz /usr/share/orlem/examples/Linkwatch.ini; do
    grep -qx "$path" <<<"$contents" || fail "the package lacks $path"
done
unpacked=$work/unpacked
rm -rf "$unpacked"
dpkg-deb -x "$work/$first" "$unpacked"
desktop-file-validate "$unpacked/usr/share/applications/linkwatch.desktop" ||
    fail "desktop-file-validate rejects the menu entry"

# --- The root: no trace of earlier runs, the dependencies fetched from the mirror by apt.
step "Preparing the container"
if chroot "$root" dpkg-query -W -f='${Status}' orlem 2>/dev/null | grep -q "ok installed"; then
    in_chroot dpkg --purge orlem >>"$log" 2>&1 || true
fi
rm -f "$root/etc/systemd/system/OrlemCoreService.service" \
    "$root/etc/systemd/system/multi-user.target.wants/OrlemCoreService.service" \
    "$root/etc/systemd/system/OrlemCoreService.socket" \
    "$root/etc/systemd/system/sockets.target.wants/OrlemCoreService.socket"
rm -rf "$root/var/log/journal/"*
debs=/var/cache/orlem-test
rm -rf "${root:?}$debs"
mkdir -p "$root$debs"
cp "$work/$first" "$work/$second" "$root$debs/"
# The container has no network of its own (only lo): apt fetches what the package depends on
# before it boots, and finds it in its cache when the administrator installs inside.
apt_in_chroot install -y -qq --no-install-recommends --download-only "$debs/$first" ||
    { echo "FAIL: apt cannot fetch the package's dependencies"; exit 1; }

step "Booting the container"
container_boot
apt() { inside env DEBIAN_FRONTEND=noninteractive apt-get -y -q --no-install-recommends "$@"; }
bridge() { inside curl -s --max-time 5 "http://127.0.0.1:27352/?type=test"; }
main_pid() { inside systemctl show -p MainPID --value OrlemCoreService.service; }
service_bin=/usr/sbin/OrlemCoreService
unit=/lib/systemd/system/OrlemCoreService.service

# --- Install: enabled and answering at once.
step "apt-get install ./$first"
apt install "$debs/$first" >>"$log" 2>&1 || { tail -n 30 "$log"; fail "apt-get install failed"; }
expect "bridge answers after install" '{"result":true}' bridge
expect "enabled" "enabled" inside systemctl is-enabled OrlemCoreService.service
expect "active" "active" inside systemctl is-active OrlemCoreService.service
expect "status" "$(printf 'The service\n\tOrlemCoreService\n\t%s\n\nis installed and running' \
    "$service_bin")

The bridge listens on 127.0.0.1:27352" inside "$service_bin" -v
expect "socket enabled" "enabled" inside systemctl is-enabled OrlemCoreService.socket
expect "socket active" "active" inside systemctl is-active OrlemCoreService.socket
missing_libraries=$(inside ldd /usr/bin/Linkwatch "$service_bin" | grep 'not found' || true)
[[ -z $missing_libraries ]] || fail "libraries missing after install: $missing_libraries"

# The unit on disk is the one "-i" writes for the same program.
inside rm -rf /tmp/orlem-unit
inside mkdir /tmp/orlem-unit
expect "-i into a folder of its own" \
    "The service OrlemCoreService has been installed under: $service_bin" \
    inside env ORLEM_SERVICE_UNIT_DIR=/tmp/orlem-unit "$service_bin" -i
if ! difference=$(inside diff -u /tmp/orlem-unit/OrlemCoreService.service "$unit"); then
    fail "the packaged unit differs from what -i writes: $difference"
fi
if ! difference=$(inside diff -u /tmp/orlem-unit/OrlemCoreService.socket "${unit%.service}.socket"); then
    fail "the packaged socket unit differs from what -i writes: $difference"
fi
exposure=$(inside systemd-analyze security --offline=yes "$unit" 2>/dev/null |
    sed -n 's/.*Overall exposure level for [^:]*: \([0-9.]*\).*/\1/p')
[[ -n $exposure ]] && awk -v e="$exposure" 'BEGIN {exit !(e <= 2.0)}' ||
    fail "systemd-analyze security: exposure [$exposure], expected 2.0 or less"

# --- Upgrade: the old process stops by its stop sequence (a clean exit: no restart, nothing
# killed) and the new program serves.
step "apt-get install ./$second (upgrade)"
old_pid=$(main_pid)
listed=$(inside dpkg -L orlem)
# Another account tries to take the port all through the upgrade while a page keeps asking.
squatter_start
inside sh -c 'while [ ! -e /var/tmp/orlem-pages.stop ]; do
    curl -s --max-time 2 "http://127.0.0.1:27352/?type=getPin" >>/var/tmp/orlem-pages.log; echo >>/var/tmp/orlem-pages.log
done' </dev/null >/dev/null 2>&1 &
pages=$!
apt install "$debs/$second" >>"$log" 2>&1 || { tail -n 30 "$log"; fail "the upgrade failed"; }
inside touch /var/tmp/orlem-pages.stop
wait "$pages" 2>/dev/null || true
squatter_stop
squatter_expect_nothing "upgrade"
squatter_pins=$(inside grep -c from-squatter /var/tmp/orlem-pages.log || true)
[[ $squatter_pins == 0 ]] || fail "a page got the squatter's pins during the upgrade"
inside rm -f /var/tmp/orlem-pages.stop /var/tmp/orlem-pages.log
expect "version after upgrade" "$next" inside dpkg-query -W -f='${Version}' orlem
expect "bridge answers after upgrade" '{"result":true}' bridge
new_pid=$(main_pid)
[[ $new_pid =~ ^[1-9][0-9]*$ && $new_pid != "$old_pid" ]] ||
    fail "no new service process after the upgrade: [$old_pid] then [$new_pid]"
expect "the service runs the new program" "$service_bin" inside readlink "/proc/$new_pid/exe"
expect "restarts by systemd" "0" inside systemctl show -p NRestarts --value OrlemCoreService.service
killed=$(inside journalctl -q --no-pager -u OrlemCoreService.service | grep -E 'code=killed|Failed' || true)
[[ -z $killed ]] || fail "the old service did not end cleanly: $killed"

# --- A hung service (stopped by SIGSTOP): the stop helper says so and fails, and a package
# change still ends with the installed program serving, the old process ended through systemd
# by prerm. systemd's service watchdogs are switched off meanwhile, so that the watchdog's own
# restart does not come first.
step "A hung service, then apt-get install ./$first (downgrade)"
inside systemctl service-watchdogs no
hung_pid=$(main_pid)
inside kill -STOP "$hung_pid"
helper_status=0
helper_output=$(inside /usr/libexec/orlem/OrlemServiceStop 2>&1) || helper_status=$?
expect "stop helper on a hung service" "2: The service OrlemCoreService is running but does not answer" \
    echo "$helper_status: $helper_output"
apt install --allow-downgrades "$debs/$first" >"$work/downgrade.log" 2>&1 ||
    { tail -n 30 "$work/downgrade.log"; fail "the downgrade failed"; }
cat "$work/downgrade.log" >>"$log"
inside systemctl service-watchdogs yes
grep -q 'OrlemCoreService does not answer its stop sequence: ending it through systemd' \
    "$work/downgrade.log" || fail "prerm did not say that it ended the hung service"
expect "version after the downgrade" "$version" inside dpkg-query -W -f='${Version}' orlem
expect "bridge answers after the downgrade" '{"result":true}' bridge
new_pid=$(main_pid)
[[ $new_pid =~ ^[1-9][0-9]*$ && $new_pid != "$hung_pid" ]] ||
    fail "the hung process still serves after the downgrade: [$hung_pid] then [$new_pid]"
expect "the service runs the installed program" "$service_bin" inside readlink "/proc/$new_pid/exe"
inside test -e "/proc/$hung_pid" && fail "the hung process is still there"
inside test -e /run/systemd/system/OrlemCoreService.service.d && fail "prerm left its drop-in in /run"
journal_mark=$(inside journalctl -q -n 0 --show-cursor | sed -n 's/^-- cursor: //p')

# --- Remove: stopped, no process, no port.
step "apt-get remove orlem"
apt remove orlem >>"$log" 2>&1 || { tail -n 30 "$log"; fail "apt-get remove failed"; }
expect "inactive after remove" "inactive" inside systemctl is-active OrlemCoreService.service
processes=$(inside ps -eo comm= | grep -x OrlemCoreServic || true) # comm is cut at 15 chars
[[ -z $processes ]] || fail "a service process is left after remove"
listeners=$(inside ss -Htln 'sport = :27352' || true)
[[ -z $listeners ]] || fail "port 27352 is still open after remove: $listeners"
if bridge >/dev/null; then
    fail "the bridge still answers after remove"
fi
killed=$(inside journalctl -q --no-pager --after-cursor="$journal_mark" -u OrlemCoreService.service |
    grep -E 'code=killed|Failed' || true)
[[ -z $killed ]] || fail "the service did not end cleanly: $killed"

# --- Purge: nothing of the package is left.
step "apt-get purge orlem"
apt purge orlem >>"$log" 2>&1 || { tail -n 30 "$log"; fail "apt-get purge failed"; }
status=$(inside dpkg-query -W -f='${Status}' orlem 2>/dev/null || true)
[[ -z $status || $status == *not-installed ]] || fail "dpkg still knows the package after purge: $status"
while read -r path; do
    [[ -n $path && $path != /. ]] || continue
    if inside test -L "$path" && inside test -d "$path"; then
        continue # a folder of the system's own, linked (/lib on a merged /usr)
    elif inside test -d "$path"; then
        # A folder may stay only where another package owns it too.
        inside dpkg-query -S "$path" >/dev/null 2>&1 || fail "purge left the folder $path"
    elif inside test -e "$path" || inside test -L "$path"; then
        fail "purge left $path"
    fi
done <<<"$listed"
for path in /run/OrlemCoreService /etc/systemd/system/multi-user.target.wants/OrlemCoreService.service \
    /etc/systemd/system/OrlemCoreService.service \
    /etc/systemd/system/sockets.target.wants/OrlemCoreService.socket \
    /run/systemd/system/OrlemCoreService.service.d; do
    if inside test -e "$path"; then
        fail "purge left $path"
    fi
done
leftovers=$(inside find /var/lib/systemd/deb-systemd-helper-enabled /var/lib/systemd/deb-systemd-helper-masked \
    -name '*OrlemCoreService*' 2>/dev/null || true)
[[ -z $leftovers ]] || fail "purge left systemd state: $leftovers"

container_stop
rm -rf "${root:?}$debs" "$unpacked"
printf '\nDebian package test: %d s\n' $((SECONDS - started))
if ((failures > 0)); then
    echo "$failures check(s) failed; the container's console and apt's output are in $log"
    exit 1
fi
echo "Debian package test: all checks passed"
