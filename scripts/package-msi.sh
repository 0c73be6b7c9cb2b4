#!/usr/bin/env bash
# Builds the Windows installer orlem-VERSION.msi on Linux: cross-builds both programs with the
# Qt and log4cxx archives for Windows (qt5-mingw64.tar.xz, log4cxx-mingw64.tar.xz, from the
# folder `shared` beside the source tree), lays them out with `cmake --install` and packs that
# folder with wixl (msitools).
#   scripts/package-msi.sh [--version VERSION] [WORK_DIR]
# WORK_DIR (default build-msi/) keeps the unpacked archives and the build; the MSI lands in it.
# VERSION (default: the project's, from CMakeLists.txt) packs the same build as a later release,
# e.g. to try an upgrade.
set -euo pipefail
cd "$(dirname "$0")/.."
src=$(pwd -P)
shared=$(cd .. && pwd)/shared
version=""
if [[ "${1:-}" == "--version" ]]; then
    version=${2:?--version needs a value}
    shift 2
fi
work=${1:-build-msi}
mkdir -p "$work"
work=$(cd "$work" && pwd)

for archive in qt5-mingw64 log4cxx-mingw64; do
    [[ -f $shared/$archive.tar.xz ]] || { echo "No $shared/$archive.tar.xz" >&2; exit 1; }
done
scripts/deps.sh --package

for archive in qt5-mingw64 log4cxx-mingw64; do
    if [[ ! -f $work/$archive.stamp || $shared/$archive.tar.xz -nt $work/$archive.stamp ]]; then
        rm -rf "${work:?}/$archive"
        tar xJf "$shared/$archive.tar.xz" -C "$work"
        touch "$work/$archive.stamp"
    fi
done
qt=$work/qt5-mingw64
launcher=()
if command -v ccache >/dev/null; then
    launcher=(-DCMAKE_CXX_COMPILER_LAUNCHER=ccache -DCMAKE_C_COMPILER_LAUNCHER=ccache)
fi
cmake -S "$src" -B "$work/build" -DCMAKE_BUILD_TYPE=Release \
    -DCMAKE_TOOLCHAIN_FILE="$qt/share/qt-mingw/mingw-toolchain.cmake" -DCMAKE_PREFIX_PATH="$qt" \
    -Dlog4cxx_DIR="$work/log4cxx-mingw64/lib/cmake/log4cxx" \
    -DORLEM_BUILD_TESTS=OFF -DORLEM_BUILD_BENCH=OFF "${launcher[@]}" >/dev/null
cmake --build "$work/build" -j2 --target OrlemCoreService Linkwatch >"$work/msi-build.log" 2>&1 ||
    { tail -n 40 "$work/msi-build.log"; echo "The Windows build failed" >&2; exit 1; }
deploy=$work/msi-deploy
rm -rf "$deploy"
cmake --install "$work/build" --prefix "$deploy" >/dev/null

# Whatever the install step put beside the programs goes into the MSI; the programs themselves
# are named in orlem.wxs (the service's registration and the shortcut refer to them).
(cd "$deploy" && find . -type f | sort) |
    wixl-heat -p ./ -x OrlemCoreService/OrlemCoreService.exe -x Linkwatch/Linkwatch.exe \
        --var var.Deploy --directory-ref INSTALLDIR --component-group DeployedFiles --win64 \
        >"$work/deployed-files.wxs"

version=${version:-$(sed -n 's/^project(Orlem VERSION \([0-9.]*\).*/\1/p' CMakeLists.txt)}
msi=$work/orlem-$version.msi
# wixl takes file sources relative to the folder it runs in.
(cd "$work" && wixl -a x64 -D Version="$version" -D Deploy=msi-deploy -D Win64=yes -o "$msi" \
    "$src/packaging/windows/orlem.wxs" deployed-files.wxs)
# wixl writes no rollback custom actions: the deferred ones named Rollback* become rollback
# actions here (the rollback bit of their type, msidbCustomActionTypeRollback).
rollback_bit=256
msiinfo export "$msi" CustomAction | tr -d '\r' | awk -F'\t' 'NR > 3 && $1 ~ /^Rollback/ {print $1, $2}' |
    while read -r action type; do
        msibuild "$msi" -q "UPDATE \`CustomAction\` SET \`Type\` = $((type | rollback_bit)) WHERE \`Action\` = '$action'"
    done
# Last in the rollback (so first in the script), for an installer that has already taken the
# program's files away when it rolls back (Wine's does) or a program that cannot run: the
# service's registration goes by the system's own sc.exe. After a "-u" that ran there is nothing
# left to delete. wixl cannot write an action that runs a program from a folder (type 34): it is
# added here, deferred (1024), rollback (256), without impersonation (2048), its exit code
# ignored (64).
delete_type=$((34 | 64 | rollback_bit | 1024 | 2048))
msibuild "$msi" -q "INSERT INTO \`CustomAction\` (\`Action\`, \`Type\`, \`Source\`, \`Target\`) VALUES ('RollbackDeleteService', $delete_type, 'System64Folder', '\"[System64Folder]sc.exe\" delete OrlemCoreService')"
msibuild "$msi" -q "INSERT INTO \`InstallExecuteSequence\` (\`Action\`, \`Condition\`, \`Sequence\`) VALUES ('RollbackDeleteService', 'NOT Installed', 4008)"
echo "Built $msi"
