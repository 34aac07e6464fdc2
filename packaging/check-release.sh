#!/usr/bin/env bash
# The release test: packaging/release.sh --no-build packs what `make test` built (the Windows
# zip, the site, the macOS tools) with a Debian package into WORK_DIR/dist, signed with a
# throwaway minisign key (its password given through MINISIGN_PASSWORD_FILE) and with the
# install manifests of a RELEASE_URL, and check-release.py checks every archive; then a copy
# with an entry taken out of a zip must fail that check. Exit status 77 (skipped) with one line
# when a toolchain or a build is missing.
# Usage: check-release.sh WORK_DIR TOOL...
set -uo pipefail
src=$(cd "$(dirname "$0")/.." && pwd)
work=$1
shift
for need in dpkg-deb x86_64-w64-mingw32-g++-posix emcc npm llvm-lipo-14 llvm-objdump-14 llvm-nm-14 \
    minisign ruby; do
  if ! command -v "$need" >/dev/null 2>&1; then
    echo "release test skipped: $need not found (the release needs every toolchain)"
    exit 77
  fi
done
for part in build-windows/CMakeCache.txt build-web/site/index.html build-macos/README.txt; do
  if [ ! -f "$src/$part" ]; then
    echo "release test skipped: $part missing (make windows web macos)"
    exit 77
  fi
done
if ! python3 -c 'import yaml' 2>/dev/null; then
  echo "release test skipped: python3's yaml not found (Debian package python3-yaml)"
  exit 77
fi
if [ -z "${SOURCE_DATE_EPOCH:-}" ]; then
  if ! SOURCE_DATE_EPOCH=$(git -C "$src" log -1 --format=%ct 2>/dev/null); then
    echo "release test skipped: no git history to take SOURCE_DATE_EPOCH from, and none set"
    exit 77
  fi
fi
export SOURCE_DATE_EPOCH
# Run from ctest under make: the package build must not join the outer make's job server.
unset MAKEFLAGS MFLAGS MAKELEVEL
rm -rf "$work"
mkdir -p "$work"
printf 'throwaway\nthrowaway\n' >"$work/password"
if ! minisign -G -p "$work/key.pub" -s "$work/key.sec" <"$work/password" >/dev/null 2>&1; then
  echo "FAIL: minisign -G"
  exit 1
fi
url=https://downloads.example.invalid/ws_save_tools/1.x/
if ! MINISIGN_KEY=$work/key.sec MINISIGN_PASSWORD_FILE=$work/password RELEASE_URL=$url \
    "$src/packaging/release.sh" --no-build "$work/dist" >"$work/release.log" 2>&1; then
  cat "$work/release.log"
  echo "FAIL: packaging/release.sh --no-build"
  exit 1
fi
python3 "$src/packaging/check-release.py" --minisign "$work/key.pub" --release-url "$url" \
  "$work/dist" "$src" "$src/build-web/site" "$@" || exit 1

# The zips are checked entry by entry, not only for the entries they hold: a copy of dist/ whose
# macOS zip lacks one man page (SHA256SUMS made to match) must fail, for that entry.
broken=$work/broken
mkdir "$broken"
cp "$work"/dist/*.deb "$work"/dist/*.zip "$work/dist/RELEASE-NOTES.md" "$broken"
python3 - "$broken" "${@: -1}" <<'PYTHON'
import glob, sys, zipfile
path = glob.glob(sys.argv[1] + "/*-macos-universal.zip")[0]
gone = "/man/" + sys.argv[2] + ".1"
with zipfile.ZipFile(path) as archive:
    entries = [(info, archive.read(info)) for info in archive.infolist()]
with zipfile.ZipFile(path, "w") as archive:
    for info, data in entries:
        if not info.filename.endswith(gone):
            archive.writestr(info, data)
PYTHON
(cd "$broken" && sha256sum -- *.deb *.zip >SHA256SUMS)
if python3 "$src/packaging/check-release.py" "$broken" "$src" "$src/build-web/site" "$@" \
    >"$work/broken.log" 2>&1; then
  echo "FAIL: check-release.py took a macOS zip without one of its man pages"
  exit 1
fi
if ! grep -q -- "-macos-universal.zip: holds" "$work/broken.log"; then
  cat "$work/broken.log"
  echo "FAIL: check-release.py failed the broken zip, but not for its missing entry"
  exit 1
fi
echo "a zip with an entry taken out fails the check, as it should"
