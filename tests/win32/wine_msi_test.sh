#!/usr/bin/env bash
# The Windows installer as an administrator uses it: scripts/package-msi.sh builds orlem.msi, and
# in a fresh Wine prefix inside a network namespace of its own `msiexec /i /qn` installs it (the
# service registered by the program itself, running, the bridge answering curl from Linux, the
# Start-menu shortcut there), a rebuilt MSI of a higher version replaces it, and `msiexec /x /qn`
# removes it (the service stopped by its stop sequence and gone from the Service Control
# Manager, the port free, Program Files\Orlem gone).
#   wine_msi_test.sh SOURCE_DIR WORK_DIR
# WORK_DIR is shared with win32_qt_programs (one cross-build). Exits 77 (skipped) when an
# archive or a tool is missing.
set -euo pipefail
source "$(dirname "${BASH_SOURCE[0]}")/wine_common.sh"

src=$(cd "$1" && pwd)
mkdir -p "$2"
work=$(cd "$2" && pwd)
shared=$(cd "$src/.." && pwd)/shared

for archive in qt5-mingw64 log4cxx-mingw64; do
    [[ -f $shared/$archive.tar.xz ]] || skip "no $archive archive at $shared/$archive.tar.xz"
done
wine_require_tools x86_64-w64-mingw32-g++-posix wine wineboot wineserver wixl wixl-heat msiinfo \
    curl unshare ip ss

wine_enter_netns "$@"

wine_watchdog 870
scratch=$(mktemp -d)
cleanup() {
    kill "$watchdog" 2>/dev/null || true
    if [[ -n "${WINEPREFIX:-}" ]]; then
        timeout 30 wineserver -k >/dev/null 2>&1 || true
    fi
    rm -rf "$scratch"
}
trap cleanup EXIT
trap 'exit 1' TERM INT

# --- The installer, and a later one (the same programs, a higher version).
step "scripts/package-msi.sh"
"$src/scripts/package-msi.sh" "$work" || { echo "FAIL: scripts/package-msi.sh failed"; exit 1; }
version=$(sed -n 's/^project(Orlem VERSION \([0-9.]*\).*/\1/p' "$src/CMakeLists.txt")
msi=$work/orlem-$version.msi
next=${version%.*}.$((${version##*.} + 1))
"$src/scripts/package-msi.sh" --version "$next" "$work" >/dev/null ||
    { echo "FAIL: scripts/package-msi.sh --version $next failed"; exit 1; }
next_msi=$work/orlem-$next.msi
[[ -f $msi && -f $next_msi ]] || { echo "FAIL: no $msi or $next_msi"; exit 1; }
property() { msiinfo export "$1" Property | tr -d '\r' | awk -F'\t' -v k="$2" '$1 == k {print $2}'; }
check "per-machine" "1" "$(property "$msi" ALLUSERS)"
check "same upgrade code" "$(property "$msi" UpgradeCode)" "$(property "$next_msi" UpgradeCode)"

# The registration and the start each have a rollback action ("-u") just before them.
actions=$(msiinfo export "$msi" CustomAction | tr -d '\r')
sequence=$(msiinfo export "$msi" InstallExecuteSequence | tr -d '\r')
for pair in RollbackRegisterService:RegisterService RollbackStartService:StartService; do
    rollback=${pair%%:*} action=${pair#*:}
    type=$(awk -F'\t' -v a="$rollback" '$1 == a {print $2}' <<<"$actions")
    target=$(awk -F'\t' -v a="$rollback" '$1 == a {print $4}' <<<"$actions")
    runs_on_rollback=no
    # In the script (1024) as a rollback action (256), running "-u".
    if [[ $type =~ ^[0-9]+$ ]] && ((type & 256 && type & 1024)) && [[ $target == -u ]]; then
        runs_on_rollback=yes
    fi
    check "$rollback runs -u on rollback" "yes" "$runs_on_rollback"
    at() { awk -F'\t' -v a="$1" '$1 == a {print $3}' <<<"$sequence"; }
    check "$rollback is sequenced just before $action" "$(($(at "$action") - 1))" "$(at "$rollback")"
done

probe=$scratch/winprobe.exe
x86_64-w64-mingw32-g++-posix -std=c++17 -O1 -Wall -Wextra -Werror -municode -static \
    "$src/tests/win32/winprobe.cpp" -ladvapi32 -o "$probe"

# --- A fresh prefix with one persistent server (see wine_qt_test.sh); no menu entries on the
# host's desktop.
step "Fresh Wine prefix"
export WINEPREFIX=$scratch/prefix WINEDEBUG=-all
export WINEDLLOVERRIDES="mscoree,mshtml=;winemenubuilder.exe=d"
unset DISPLAY WAYLAND_DISPLAY
timeout 120 wineboot -i >/dev/null 2>&1
timeout 60 wineserver -w
timeout 30 wineserver -p
timeout 60 wine cmd /c exit </dev/null >/dev/null 2>&1

win() { timeout 120 wine "$@" </dev/null 2>/dev/null | tr -d '\r'; }
windows_path() { WINEDEBUG=-all timeout 30 winepath -w "$1" 2>/dev/null | tr -d '\r'; }
msiexec() { # msiexec /i|/x MSI: exit code of msiexec, its log in $scratch/msiexec.log
    timeout 300 wine msiexec "$1" "$(windows_path "$2")" /qn /l*v "$(windows_path "$scratch/msiexec.log")" \
        </dev/null >/dev/null 2>&1
}
programs=$WINEPREFIX/drive_c/Program\ Files/Orlem
shortcut() { find "$WINEPREFIX/drive_c" -path '*/Start Menu/Programs/Linkwatch.lnk' 2>/dev/null | head -n 1; }
service_exe='C:\Program Files\Orlem\OrlemCoreService\OrlemCoreService.exe'
status() { win "$service_exe" -v | sed -n 's/^is //p'; }
answer() { # the bridge's answer to type=test, awaited up to 30 s
    local deadline=$((SECONDS + 30)) reply=""
    while ((SECONDS < deadline)); do
        reply=$(curl -s --max-time 1 'http://127.0.0.1:27352/?type=test') && break
        sleep 0.2
    done
    echo "$reply"
}
msi_failed() {
    fail "$1"
    grep -a -i -E 'error|return value 3' "$scratch/msiexec.log" | tail -n 20 || true
}

# --- Install.
step "msiexec /i orlem-$version.msi /qn"
msiexec /i "$msi" || msi_failed "msiexec /i exited with $?"
check "bridge answers" '{"result":true}' "$(answer)"
check "state" "installed and running" "$(status)"
config=$(win "$probe" config OrlemCoreService)
check "start type" "start auto" "$(sed -n 1p <<<"$config")"
check "description" "description Orlem核心服务，若停止或卸载，可能会导致Orlem工作台无法正常工作。" \
    "$(sed -n 2p <<<"$config")"
link=$(shortcut)
check "Start-menu shortcut" "yes" "$([[ -n $link ]] && echo yes || echo no)"
echo "     ${link#"$WINEPREFIX/"}"
# Every file of the deployable folder, and nothing else.
(cd "$work/msi-deploy" && find . -type f | sort) >"$scratch/deployed"
(cd "$programs" && find . -type f | sort) >"$scratch/installed"
diff -u "$scratch/deployed" "$scratch/installed" >/dev/null ||
    fail "installed files differ from the deployable folder: $(diff "$scratch/deployed" "$scratch/installed" | grep '^[<>]' | tr '\n' ' ')"
if out=$(win net stop OrlemCoreService); then
    fail "net stop was accepted: $out"
fi
check "state after net stop" "installed and running" "$(status)"

# --- Upgrade: the newer MSI replaces the older one, and its service runs.
step "msiexec /i orlem-$next.msi /qn (upgrade)"
msiexec /i "$next_msi" || msi_failed "msiexec /i (upgrade) exited with $?"
check "bridge answers after upgrade" '{"result":true}' "$(answer)"
check "state after upgrade" "installed and running" "$(status)"
uninstall_keys=$(win reg query 'HKLM\Software\Microsoft\Windows\CurrentVersion\Uninstall' /s || true)
check "installed products named Orlem" "1" \
    "$(grep -c -E 'DisplayName[[:space:]]+REG_SZ[[:space:]]+Orlem$' <<<"$uninstall_keys" || true)"
check "installed version" "yes" \
    "$(grep -q -E "DisplayVersion[[:space:]]+REG_SZ[[:space:]]+$next$" <<<"$uninstall_keys" && echo yes || echo no)"

# --- Remove.
step "msiexec /x orlem-$next.msi /qn"
msiexec /x "$next_msi" || msi_failed "msiexec /x exited with $?"
if win "$probe" config OrlemCoreService >/dev/null; then
    fail "the service is still registered"
fi
if curl -s --max-time 2 'http://127.0.0.1:27352/?type=test' >/dev/null; then
    fail "the bridge still answers after removal"
fi
check "listeners on 27352" "" "$(ss -Hltn 'sport = :27352')"
check "Program Files\\Orlem after removal" "gone" "$([[ -e $programs ]] && echo there || echo gone)"
[[ -e $programs ]] && (cd "$programs" && find . | sed 's/^/     left: /')
check "shortcut after removal" "gone" "$([[ -n $(shortcut) ]] && echo there || echo gone)"

# --- An installation whose start fails is rolled back: no service is left behind pointing at
# removed files. A copy of the MSI whose start action runs a command that fails instead.
step "msiexec /i with a failing start (rolled back)"
failing_msi=$scratch/orlem-failing-start.msi
cp "$msi" "$failing_msi"
start_type=$(awk -F'\t' '$1 == "StartService" {print $2}' <<<"$actions")
# Type 34: an executable in a folder, the command line in Target; the deferred bits are kept.
msibuild "$failing_msi" -q "UPDATE \`CustomAction\` SET \`Type\` = $(((start_type & ~63) | 34)), \`Source\` = 'INSTALLDIR', \`Target\` = 'cmd.exe /c exit 3' WHERE \`Action\` = 'StartService'"
if msiexec /i "$failing_msi"; then
    fail "msiexec /i with a failing start succeeded"
fi
grep -a -q -i 'RollbackStartService' "$scratch/msiexec.log" || fail "the rollback of the start did not run"
if win "$probe" config OrlemCoreService >/dev/null; then
    fail "the service is still registered after the rollback"
fi
check "Program Files\\Orlem after the rollback" "gone" "$([[ -e $programs ]] && echo there || echo gone)"
check "listeners on 27352 after the rollback" "" "$(ss -Hltn 'sport = :27352')"

printf '\nWine MSI test: %d s\n' $((SECONDS - started))
if ((failures > 0)); then
    echo "$failures check(s) failed"
    exit 1
fi
echo "Wine MSI test: all checks passed"
