#!/usr/bin/env bash
# Every download of a release in OUT_DIR, emptied first: the Debian package, the Windows zip, the
# macOS zip, the web zip and their SHA256SUMS. The same bytes from any clone of one commit, at
# any path, in any time zone, under any umask and home: SOURCE_DATE_EPOCH (the last commit's time
# unless set) stamps the zips and the Windows programs, the builds map their paths away
# (WS_REPRODUCIBLE), and zip-tree.py writes sorted zips with fixed times and modes.
#
# Each zip carries LICENSE (LICENSE.txt on Windows), THIRD-PARTY-NOTICES.txt and CHANGELOG.md
# (packaging/notices.py); dist/RELEASE-NOTES.md is the version's section of CHANGELOG.md, and a
# version without one is no release.
#
# Usage: packaging/release.sh [--no-build] OUT_DIR
#   --no-build  packs what `make windows web macos` left in the build folders, building only the
#               Debian package (the release test, after `make test` built the rest)
# Without it the Windows programs (not their tests), the site and the macOS tools are built first.
# JOBS sets the builds' parallelism.
# MINISIGN_KEY=SECRET_KEY_FILE signs SHA256SUMS into SHA256SUMS.minisig with minisign; its
# password is read from the terminal, or from the file MINISIGN_PASSWORD_FILE names.
# RELEASE_URL=https://.../ (the folder where the publisher puts dist/'s files) also writes the
# install manifests in OUT_DIR/manifests (packaging/manifests.py): Scoop, winget, Homebrew.
set -euo pipefail
src=$(cd "$(dirname "$0")/.." && pwd)
build=1
if [ "${1:-}" = --no-build ]; then
  build=0
  shift
fi
out=${1:?usage: release.sh [--no-build] OUT_DIR}

cd "$src"
# A source tarball or `git archive` export has no history to take the time from, and a release
# without a fixed time would differ from every other build of the same sources.
if [ -z "${SOURCE_DATE_EPOCH:-}" ]; then
  if ! SOURCE_DATE_EPOCH=$(git log -1 --format=%ct 2>/dev/null) || [ -z "$SOURCE_DATE_EPOCH" ]; then
    echo "make release: no git history here to take the release's time from: set SOURCE_DATE_EPOCH (seconds since 1970, the same for every build of these sources), e.g. make release SOURCE_DATE_EPOCH=1767225600" >&2
    exit 1
  fi
fi
version=$(sed -n 's/^project(ws_save_tools VERSION \([0-9.]*\) .*/\1/p' CMakeLists.txt)
notes=$(awk -v v="$version" '/^## /{ if (on) exit; on = ($2 == v && $3 == "-") } on' CHANGELOG.md)
if [ -z "$notes" ]; then
  echo "make release: CHANGELOG.md has no section \"## $version - YYYY-MM-DD\" for version $version: write what it changed first" >&2
  exit 1
fi
if [ -n "${MINISIGN_KEY:-}" ] && [ ! -r "$MINISIGN_KEY" ]; then
  echo "make release: MINISIGN_KEY: cannot read $MINISIGN_KEY" >&2
  exit 1
fi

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
if [ -n "${MINISIGN_KEY:-}" ]; then
  need minisign minisign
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
built=$(sed -n 's/^CMAKE_PROJECT_VERSION:STATIC=//p' build-windows/CMakeCache.txt)
if [ "$built" != "$version" ]; then
  echo "make release: build-windows is of version $built, CMakeLists.txt says $version (make windows)" >&2
  exit 1
fi

mkdir -p "$out"
out=$(cd "$out" && pwd)
find "$out" -mindepth 1 -delete
JOBS=${JOBS:-2} packaging/build-deb.sh "$out" >/dev/null
# Stripped and packed here, so that the programs carry this SOURCE_DATE_EPOCH whenever they were
# built.
packaging/zip-install.sh build-windows windows-x64 "$out" >/dev/null
papers=$(mktemp -d)
trap 'rm -rf "$papers"' EXIT
mkdir "$papers/macos" "$papers/web"
python3 packaging/notices.py macos-universal "$version" "$papers/macos"
name=ws_save_tools-$version-macos-universal
python3 packaging/zip-tree.py "$out/$name.zip" "$name" build-macos "$papers/macos"
python3 packaging/notices.py web "$version" "$papers/web"
name=ws_save_tools-$version-web
python3 packaging/zip-tree.py --no-programs "$out/$name.zip" "$name" build-web/site \
  "$papers/web" README.txt=docs/web-README.txt
(cd "$out" && sha256sum -- *.deb *.zip >SHA256SUMS)
printf '%s\n' "$notes" >"$out/RELEASE-NOTES.md"

if [ -n "${MINISIGN_KEY:-}" ]; then
  # The trusted comment is fixed, so that one key signs one SHA256SUMS into the same bytes.
  sign=(minisign -S -s "$MINISIGN_KEY" -m "$out/SHA256SUMS" -x "$out/SHA256SUMS.minisig"
        -t "ws_save_tools $version SHA256SUMS")
  if [ -n "${MINISIGN_PASSWORD_FILE:-}" ]; then
    "${sign[@]}" <"$MINISIGN_PASSWORD_FILE" >/dev/null
  else
    "${sign[@]}" >/dev/null
  fi
else
  echo "No signature: SHA256SUMS.minisig is made only with MINISIGN_KEY=SECRET_KEY_FILE (minisign)"
fi
if [ -n "${RELEASE_URL:-}" ]; then
  python3 packaging/manifests.py "$out" "$RELEASE_URL" "$version"
fi

echo "$out:"
(cd "$out" && find . -type f | sed 's|^\./||' | LC_ALL=C sort | while read -r f; do
  printf '  %10d  %s\n' "$(stat -c %s "$f")" "$f"
done)
echo "SHA256SUMS:"
sed 's/^/  /' "$out/SHA256SUMS"
