#!/usr/bin/env bash
# Installs the Debian 12 packages that building and testing need.
#   deps.sh [--tests] [--bench] [--package]   (any combination, any order)
# Skips apt entirely when everything is already there.
set -euo pipefail

usage() {
    echo "usage: $0 [--tests] [--bench] [--package]" >&2
    exit 2
}
tests=false
bench=false
package=false
for option in "$@"; do
    case $option in
    --tests) tests=true ;;
    --bench) bench=true ;;
    --package) package=true ;;
    *) usage ;;
    esac
done

packages=(
    cmake g++ make pkg-config
    qtbase5-dev qtbase5-dev-tools
    liblog4cxx-dev
    libpsl-dev publicsuffix # the public suffix list: libpsl, and compiled in for Windows
    clang libclang-rt-14-dev
    libqt5sql5-sqlite libsqlite3-dev
)
if $tests; then
    packages+=(g++-mingw-w64-x86-64-posix wine wine64 procps psmisc iproute2 curl
               debootstrap systemd-container util-linux)
    # Programs in a real X server (Linux and under Wine): window lookup, screenshots, and a CJK
    # font so that the Chinese texts render there.
    packages+=(xvfb xauth x11-utils xdotool imagemagick fonts-noto-cjk)
    packages+=(chromium) # a real browser for the bridge's site checks
    # test.sh reads CTest's test list as JSON.
    packages+=(jq)
    packages+=(sqlite3) # reads Linkwatch's history database in the Wine test
fi
if $tests || $package; then
    # Every build stage, the package build and the cross-builds compile through it.
    packages+=(ccache)
    # The Debian package and the Windows installer (cross-built): built, linted and checked.
    packages+=(debhelper dpkg-dev fakeroot lintian desktop-file-utils msitools wixl
               g++-mingw-w64-x86-64-posix)
fi
if $bench; then
    # The QHttpServer peer; its CMake package also wants the WebSockets one.
    packages+=(nginx-light procps qt6-base-dev qt6-httpserver-dev qt6-websockets-dev linux-perf)
fi

missing=()
for p in "${packages[@]}"; do
    if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed"; then
        missing+=("$p")
    fi
done
[[ ${#missing[@]} -eq 0 ]] && exit 0

SUDO=""
if [[ $(id -u) -ne 0 ]]; then
    SUDO="sudo"
fi
echo "Installing: ${missing[*]}"
# Another checkout's run may be installing at the same time: wait for its lock rather than fail.
lock=(-o DPkg::Lock::Timeout=600)
$SUDO apt-get "${lock[@]}" update -qq
DEBIAN_FRONTEND=noninteractive $SUDO apt-get "${lock[@]}" install -y -qq --no-install-recommends \
    "${missing[@]}" >/dev/null
