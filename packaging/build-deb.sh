#!/usr/bin/env bash
# Builds the Debian package ws-save-tools_VERSION_ARCH.deb from the "package" preset (a stripped
# release build with the hardening flags Debian uses): `cmake --install` staged under /usr, then
# the Debian changelog, md5sums and control added and the tree packed with dpkg-deb. The version
# is the one at the top of packaging/debian/changelog.
#
# Usage: packaging/build-deb.sh [OUT_DIR]   (OUT_DIR defaults to the source folder)
# WS_PACKAGE_BUILD_DIR names another binary folder than build-package (the package test uses one
# of its own); JOBS sets the build's parallelism.
# Needs dpkg-dev (dpkg-shlibdeps, dpkg-parsechangelog) besides cmake, make and g++.
set -euo pipefail
src=$(cd "$(dirname "$0")/.." && pwd)
out=${1:-$src}
mkdir -p "$out"
out=$(cd "$out" && pwd)
for need in dpkg-deb dpkg-shlibdeps dpkg-parsechangelog; do
  if ! command -v "$need" >/dev/null; then
    echo "build-deb: $need is missing (apt-get install dpkg-dev)" >&2
    exit 1
  fi
done
# Files and folders in the package must be 0644 and 0755 whatever the caller's umask.
umask 022
cd "$src"
changelog=packaging/debian/changelog
version=$(dpkg-parsechangelog -l "$changelog" -S Version)
arch=$(dpkg --print-architecture)
# The same sources give the same package: dpkg-deb stamps its members with this time.
SOURCE_DATE_EPOCH=$(dpkg-parsechangelog -l "$changelog" -S Timestamp)
export SOURCE_DATE_EPOCH

build=${WS_PACKAGE_BUILD_DIR:-$src/build-package}
cmake --preset package -B "$build"
cmake --build "$build" -j "${JOBS:-2}"

# Staged as debian/PACKAGE of a source tree, the layout dpkg-shlibdeps expects: it refuses to run
# without a debian/control (an empty one will do) and finds the package root by its DEBIAN/.
stage=$build/deb
root=$stage/debian/ws-save-tools
rm -rf "$stage"
mkdir -p "$root/DEBIAN"
: >"$stage/debian/control"
DESTDIR=$root cmake --install "$build" --prefix /usr
# As Debian strips: also the compiler's .comment and .note, which a program does not need.
strip --remove-section=.comment --remove-section=.note --strip-unneeded "$root"/usr/bin/*

doc=$root/usr/share/doc/ws-save-tools
# Debian keeps documents over 4 KiB compressed, with no name or time stamp in the gzip header.
gzip -9n "$doc/README.md"
gzip -9n -c "$changelog" >"$doc/changelog.Debian.gz"
# Debian's name for the upstream changelog.
gzip -9n -c "$doc/CHANGELOG.md" >"$doc/changelog.gz"
rm "$doc/CHANGELOG.md"

depends=$(cd "$stage" && dpkg-shlibdeps -O debian/ws-save-tools/usr/bin/* | sed -n 's/^shlibs:Depends=//p')
if [ -z "$depends" ]; then
  echo "build-deb: dpkg-shlibdeps found no dependencies" >&2
  exit 1
fi

(cd "$root" && find usr -type f -print0 | LC_ALL=C sort -z | xargs -0 md5sum) >"$root/DEBIAN/md5sums"
installed_size=$(du -sk "$root/usr" | cut -f1)
sed -e "s/@VERSION@/$version/" -e "s/@ARCH@/$arch/" -e "s/@INSTALLED_SIZE@/$installed_size/" \
    -e "s/@DEPENDS@/$depends/" packaging/debian/control.in >"$root/DEBIAN/control"
find "$root" -type d -exec chmod 0755 {} +
chmod 0644 "$root/DEBIAN/control" "$root/DEBIAN/md5sums"

deb=$out/ws-save-tools_${version}_${arch}.deb
dpkg-deb --root-owner-group -Zxz --build "$root" "$deb"
