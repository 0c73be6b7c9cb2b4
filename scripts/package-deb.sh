#!/usr/bin/env bash
# Builds the Debian package `orlem` (both programs, the service's unit, the menu entry) from
# this tree and checks it with lintian. Installs the packages it needs.
#   scripts/package-deb.sh [--version VERSION] [OUTPUT_DIR]
# OUTPUT_DIR (default build-deb/) receives orlem_VERSION_ARCH.deb. VERSION (default: the one in
# debian/changelog, which must match the project's version in CMakeLists.txt) builds the same
# tree as a later release, e.g. to try an upgrade.
set -euo pipefail
cd "$(dirname "$0")/.."
src=$PWD

version=""
if [[ "${1:-}" == "--version" ]]; then
    version=${2:?--version needs a value}
    shift 2
fi
out=${1:-build-deb}
mkdir -p "$out"
out=$(cd "$out" && pwd)

scripts/deps.sh --package

project_version=$(sed -n 's/^project(Orlem VERSION \([0-9.]*\).*/\1/p' CMakeLists.txt)
changelog_version=$(dpkg-parsechangelog -l debian/changelog -S Version)
if [[ $changelog_version != "$project_version" ]]; then
    echo "debian/changelog says $changelog_version, CMakeLists.txt says $project_version" >&2
    exit 1
fi
version=${version:-$changelog_version}

# Built from a copy, so that the tree stays clean and the package files land in OUTPUT_DIR. The
# copy goes to a folder made here for it, the only one removed again: OUTPUT_DIR may hold the
# caller's own files.
work=$(mktemp -d "$out/orlem-src.XXXXXX")
remove_work() { rm -rf "$work"; }
trap remove_work EXIT
tree=$work/orlem
mkdir -p "$tree"
if git rev-parse --is-inside-work-tree >/dev/null 2>&1; then
    git ls-files -z --cached --others --exclude-standard |
        while IFS= read -r -d '' f; do [[ -e $f ]] && printf '%s\0' "$f"; done |
        tar --null -T - -cf - | tar -xf - -C "$tree"
else
    tar --exclude='./build*' --exclude=./.git -cf - . | tar -xf - -C "$tree"
fi
if [[ $version != "$changelog_version" ]]; then
    {
        printf 'orlem (%s) bookworm; urgency=medium\n\n  * Rebuilt as %s.\n\n' "$version" "$version"
        printf ' -- %s  %s\n\n' "$(dpkg-parsechangelog -l debian/changelog -S Maintainer)" \
            "$(date -R)"
        cat debian/changelog
    } >"$tree/debian/changelog"
fi

# ccache, where installed, keeps a rebuild of the same tree short.
if [[ -d /usr/lib/ccache ]]; then
    export PATH=/usr/lib/ccache:$PATH CCACHE_BASEDIR=$tree
fi
if ! (cd "$tree" && dpkg-buildpackage -us -uc -b -j2) >"$work/build.log" 2>&1; then
    tail -n 40 "$work/build.log"
    trap - EXIT # kept for a look at the build
    echo "dpkg-buildpackage failed (log: $work/build.log)" >&2
    exit 1
fi

arch=$(dpkg-architecture -q DEB_HOST_ARCH)
changes=orlem_${version}_$arch.changes
for f in $(awk '/^Files:/ {on = 1; next} /^[^ ]/ {on = 0} on {print $5}' "$work/$changes") \
    "$changes"; do
    mv -f "$work/$f" "$out/"
done
remove_work
trap - EXIT

desktop-file-validate "$src/packaging/linkwatch.desktop"
lintian --fail-on error,warning "$out/$changes"
echo "Built $out/orlem_${version}_$arch.deb"
