#!/usr/bin/env bash
# The zip of a cross build: `cmake --install --strip` of BUILD_DIR staged as one folder
# ws_save_tools-VERSION-SYSTEM and packed by zip-tree.py into OUT_DIR/ws_save_tools-VERSION-SYSTEM.zip
# (OUT_DIR: BUILD_DIR unless given). VERSION is the project's (CMake's cache of BUILD_DIR). strip
# writes SOURCE_DATE_EPOCH into a Windows program's header, where it would put the current time.
# LICENSE.txt, CHANGELOG.md and THIRD-PARTY-NOTICES.txt go with the programs (notices.py).
# Usage: packaging/zip-install.sh BUILD_DIR SYSTEM [OUT_DIR]
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
build=$1
system=$2
out=${3:-$1}
version=$(sed -n 's/^CMAKE_PROJECT_VERSION:STATIC=//p' "$build/CMakeCache.txt")
name=ws_save_tools-$version-$system
stage=$(mktemp -d)
trap 'rm -rf "$stage"' EXIT
cmake --install "$build" --prefix "$stage/$name" --strip >/dev/null
python3 "$here/notices.py" "$system" "$version" "$stage/$name"
python3 "$here/zip-tree.py" "$out/$name.zip" "$name" "$stage/$name"
echo "$out/$name.zip"
