#!/usr/bin/env bash
# Rebuilds qt5-mingw64.tar.xz: Qt 5.15's qtbase for Windows x86_64, cross-built on Debian 12 from
# Debian's own source package with the mingw-w64 compilers (POSIX thread model), as the
# Windows build and its Wine test use it. About an hour on two cores; not run in CI.
#   scripts/build-qt-windows.sh [OUTPUT_DIR]     (default: the current folder)
# Needs deb-src lines in the apt sources (qtbase and sqlite3 come as source packages). The
# archive unpacks to one relocatable folder qt5-mingw64/ with a CMake toolchain file
# (share/qt-mingw/mingw-toolchain.cmake) and the environment for running its programs under Wine
# (share/qt-mingw/wine-env.sh).
set -euo pipefail

out=$(mkdir -p "${1:-.}" && cd "${1:-.}" && pwd)
jobs=${JOBS:-2}

SUDO=""
[[ $(id -u) -eq 0 ]] || SUDO=sudo
$SUDO apt-get update -qq
DEBIAN_FRONTEND=noninteractive $SUDO apt-get install -y -qq --no-install-recommends \
    g++-mingw-w64-x86-64-posix binutils-mingw-w64-x86-64 dpkg-dev perl python3 xz-utils \
    g++ make tcl >/dev/null

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
prefix=$work/qt5-mingw64
cd "$work"

apt-get source --download-only qtbase-opensource-src
dpkg-source -x --skip-patches qtbase-opensource-src_*.dsc source >/dev/null

# Qt SQL's SQLite driver builds SQLite in, but Debian's qtbase source leaves the bundled copy
# out: generate the amalgamation from Debian's own sqlite3 source (its patches applied) and put
# it where Qt looks for it. The generator needs tclsh.
apt-get source --download-only sqlite3
dpkg-source -x sqlite3_*.dsc sqlite >/dev/null
(cd sqlite && ./configure >/dev/null && make sqlite3.c >/dev/null)
mkdir -p source/src/3rdparty/sqlite
cp sqlite/sqlite3.c sqlite/sqlite3.h source/src/3rdparty/sqlite/

# The compilers under the names Qt's cross mkspec calls, in the POSIX thread model.
cross=$work/cross
mkdir -p "$cross"
for tool in gcc g++ c++ cpp; do
    ln -s "/usr/bin/x86_64-w64-mingw32-$tool-posix" "$cross/x86_64-w64-mingw32-$tool"
done
for tool in ar ranlib windres strip objcopy objdump nm ld as dlltool addr2line readelf size \
    strings gprof; do
    [[ -e "/usr/bin/x86_64-w64-mingw32-$tool" ]] &&
        ln -s "/usr/bin/x86_64-w64-mingw32-$tool" "$cross/x86_64-w64-mingw32-$tool"
done

# Target code at -O1 (it is for building and testing); the host tools keep -O2.
# No wintab headers in Debian's source, hence no tablet events.
mkdir build && cd build
../source/configure -xplatform win32-g++ -device-option CROSS_COMPILE="$cross/x86_64-w64-mingw32-" \
    -platform linux-g++ -prefix "$prefix" -opensource -confirm-license -release -shared \
    -nomake examples -nomake tests -no-opengl -no-dbus -no-icu -no-openssl -no-pkg-config \
    -no-direct2d -qt-zlib -qt-pcre -qt-libpng -qt-libjpeg -qt-freetype -qt-harfbuzz \
    -sql-sqlite -qt-sqlite -no-feature-xml -no-feature-printer -no-feature-testlib_selfcover \
    -no-feature-vulkan -no-feature-tabletevent \
    'QMAKE_CFLAGS_OPTIMIZE=-O1' 'QMAKE_CFLAGS_OPTIMIZE_FULL=-O1' 'QMAKE_CFLAGS_RELEASE=-O1' \
    'QMAKE_CXXFLAGS_RELEASE=-O1'
make -j"$jobs"
make install

# Relocatable: the compilers' links travel with the prefix, and qmake finds them there.
cp -a "$cross" "$prefix/cross"
sed -i 's|^CROSS_COMPILE.*|CROSS_COMPILE = $$[QT_HOST_PREFIX]/cross/x86_64-w64-mingw32-|' \
    "$prefix/mkspecs/qdevice.pri"

mkdir -p "$prefix/share/qt-mingw"
cat >"$prefix/share/qt-mingw/mingw-toolchain.cmake" <<'EOF'
# CMake toolchain file: cross-compile for Windows x86_64 with mingw-w64 (posix threads)
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86_64)

set(TOOLCHAIN_PREFIX x86_64-w64-mingw32)

set(CMAKE_C_COMPILER   /usr/bin/${TOOLCHAIN_PREFIX}-gcc-posix)
set(CMAKE_CXX_COMPILER /usr/bin/${TOOLCHAIN_PREFIX}-g++-posix)
set(CMAKE_RC_COMPILER  /usr/bin/${TOOLCHAIN_PREFIX}-windres)
set(CMAKE_AR           /usr/bin/${TOOLCHAIN_PREFIX}-ar CACHE FILEPATH "ar")
set(CMAKE_RANLIB       /usr/bin/${TOOLCHAIN_PREFIX}-ranlib CACHE FILEPATH "ranlib")
set(CMAKE_STRIP        /usr/bin/${TOOLCHAIN_PREFIX}-strip CACHE FILEPATH "strip")

# Qt prefix: by default the install this file lives in (<prefix>/share/qt-mingw/)
if(NOT QT_MINGW_PREFIX)
  get_filename_component(QT_MINGW_PREFIX "${CMAKE_CURRENT_LIST_DIR}/../.." ABSOLUTE)
endif()

set(CMAKE_FIND_ROOT_PATH ${QT_MINGW_PREFIX} /usr/${TOOLCHAIN_PREFIX})

# Target libraries, headers and packages only from the root path;
# programs (moc, rcc, uic, ...) from the host.
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

# Needed so try_compile() passes the variables on
list(APPEND CMAKE_TRY_COMPILE_PLATFORM_VARIABLES QT_MINGW_PREFIX)
EOF
cat >"$prefix/share/qt-mingw/wine-env.sh" <<'EOF'
# Source this file: environment to run the cross-built Qt programs under Wine (Debian 12)
QT_PREFIX=${QT_PREFIX:-$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)}
export WINEPREFIX=${WINEPREFIX:-${TMPDIR:-/tmp}/qt-mingw64-wine}
export WINEARCH=win64
export WINEDEBUG=-all
# Windows-style DLL search path: Qt, then the mingw runtime (gcc 12-posix, winpthread).
export WINEPATH="Z:${QT_PREFIX//\//\\}\\bin;Z:\\usr\\lib\\gcc\\x86_64-w64-mingw32\\12-posix;Z:\\usr\\x86_64-w64-mingw32\\lib"
# Wine passes no host variable named QT_* into Windows programs; WINEQT_FOO arrives as QT_FOO.
export WINEQT_QPA_PLATFORM_PLUGIN_PATH="Z:${QT_PREFIX}/plugins/platforms"
export WINEQT_PLUGIN_PATH="Z:${QT_PREFIX}/plugins"
# Without a console Qt logs to the debugger channel; send it to standard error instead.
export WINEQT_FORCE_STDERR_LOGGING=1
EOF

tar -C "$work" -cJf "$out/qt5-mingw64.tar.xz" qt5-mingw64
echo "Written: $out/qt5-mingw64.tar.xz"
