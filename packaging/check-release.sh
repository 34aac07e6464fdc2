#!/usr/bin/env bash
# The release test: packaging/release.sh --no-build packs what `make test` built (the Windows
# zip, the site, the macOS tools) with a Debian package into WORK_DIR/dist, and check-release.py
# checks every archive. Exit status 77 (skipped) with one line when a toolchain or a build is
# missing.
# Usage: check-release.sh WORK_DIR TOOL...
set -uo pipefail
src=$(cd "$(dirname "$0")/.." && pwd)
work=$1
shift
for need in dpkg-deb x86_64-w64-mingw32-g++-posix emcc npm llvm-lipo-14 llvm-objdump-14; do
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
if [ -z "${SOURCE_DATE_EPOCH:-}" ]; then
  SOURCE_DATE_EPOCH=$(git -C "$src" log -1 --format=%ct)
fi
export SOURCE_DATE_EPOCH
# Run from ctest under make: the package build must not join the outer make's job server.
unset MAKEFLAGS MFLAGS MAKELEVEL
rm -rf "$work"
mkdir -p "$work"
if ! "$src/packaging/release.sh" --no-build "$work/dist" >"$work/release.log" 2>&1; then
  cat "$work/release.log"
  echo "FAIL: packaging/release.sh --no-build"
  exit 1
fi
exec python3 "$src/packaging/check-release.py" "$work/dist" "$src" "$src/build-web/site" "$@"
