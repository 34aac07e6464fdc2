#!/usr/bin/env bash
# Every download of a release in OUT_DIR, emptied first: the Debian package, the Windows zip, the
# macOS zip, the web zip and their SHA256SUMS. The same bytes from any clone of one commit, at
# any path, in any time zone, under any umask and home: SOURCE_DATE_EPOCH (the last commit's time
# unless set) stamps the zips and the Windows programs, the builds map their paths away
# (WS_REPRODUCIBLE), and zip-tree.py writes sorted zips with fixed times and modes.
#
# Usage: packaging/release.sh [--no-build] OUT_DIR
#   --no-build  packs what `make windows web macos` left in the build folders, building only the
#               Debian package (the release test, after `make test` built the rest)
# Without it the Windows programs (not their tests), the site and the macOS tools are built first.
# JOBS sets the builds' parallelism.
set -euo pipefail
src=$(cd "$(dirname "$0")/.." && pwd)
build=1
if [ "${1:-}" = --no-build ]; then
  build=0
  shift
fi
out=${1:?usage: release.sh [--no-build] OUT_DIR}

# A release with a part missing is not a release: stop at the first toolchain that is not there.
need() {
  if ! command -v "$1" >/dev/null 2>&1; then
    echo "make release: $1 not found (Debian package $2): a release needs every part" >&2
    exit 1
  fi
}
need dpkg-deb dpkg-dev
need x86_64-w64-mingw32-g++-posix g++-mingw-w64-x86-64-posix
need emcc emscripten
need node nodejs
need npm npm
need "${LIPO:-llvm-lipo-14}" llvm-14
need python3 python3

cd "$src"
if [ -z "${SOURCE_DATE_EPOCH:-}" ]; then
  SOURCE_DATE_EPOCH=$(git log -1 --format=%ct)
fi
export SOURCE_DATE_EPOCH TZ=UTC LC_ALL=C
umask 022
if [ "$build" = 1 ]; then
  # Of the Windows build only the programs, which the zip holds: its unit tests are for wine.
  cmake --preset windows >/dev/null
  cmake --build --preset windows --target ws_tools -j "${JOBS:-2}"
  make --no-print-directory web macos JOBS="${JOBS:-2}"
fi
for part in build-windows/CMakeCache.txt build-web/site/index.html build-macos/README.txt; do
  if [ ! -f "$part" ]; then
    echo "make release: $part is missing (make windows web macos)" >&2
    exit 1
  fi
done
version=$(sed -n 's/^CMAKE_PROJECT_VERSION:STATIC=//p' build-windows/CMakeCache.txt)

mkdir -p "$out"
out=$(cd "$out" && pwd)
find "$out" -mindepth 1 -delete
JOBS=${JOBS:-2} packaging/build-deb.sh "$out" >/dev/null
# Stripped and packed here, so that the programs carry this SOURCE_DATE_EPOCH whenever they were
# built.
packaging/zip-install.sh build-windows windows-x64 "$out" >/dev/null
name=ws_save_tools-$version-macos-universal
python3 packaging/zip-tree.py "$out/$name.zip" "$name" build-macos
name=ws_save_tools-$version-web
python3 packaging/zip-tree.py --no-programs "$out/$name.zip" "$name" build-web/site \
  README.txt=docs/web-README.txt
(cd "$out" && sha256sum -- *.deb *.zip >SHA256SUMS)

echo "$out:"
(cd "$out" && ls -l --time-style=+ -- * | awk '{ printf "  %10d  %s\n", $5, $NF }')
echo "SHA256SUMS:"
sed 's/^/  /' "$out/SHA256SUMS"
