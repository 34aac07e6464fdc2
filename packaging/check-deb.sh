#!/usr/bin/env bash
# The Debian package end to end, as a user gets it: built by build-deb.sh in a binary folder of
# its own, checked by lintian, its contents listed, then unpacked with dpkg-deb -x and its
# programs run from there with no TarsellBox attached, standard input at its end (so the final
# key wait returns at once) and an empty working folder each.
#
# Usage: check-deb.sh BUILD_DIR TOOL=STATUS...   TOOL: every program the package must carry;
# STATUS: its exit status when it fails for a reason other than its result (no device found).
# Exit status 77 (skipped) when dpkg-deb, dpkg-dev or lintian is missing.
set -uo pipefail
src=$(cd "$(dirname "$0")/.." && pwd)
build_dir=$1
shift
tools=()
declare -A failure_status
for entry in "$@"; do
  tools+=("${entry%%=*}")
  failure_status[${entry%%=*}]=${entry#*=}
done

for need in dpkg-deb dpkg-shlibdeps dpkg-parsechangelog lintian; do
  if ! command -v "$need" >/dev/null; then
    echo "package test skipped: $need not found (apt-get install dpkg-dev lintian)"
    exit 77
  fi
done

failures=0
fail() {
  echo "FAIL: $*"
  failures=$((failures + 1))
}

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

# Run from ctest under make: the package build must not join the outer make's job server.
unset MAKEFLAGS MFLAGS MAKELEVEL
if ! WS_PACKAGE_BUILD_DIR=$build_dir JOBS=2 "$src/packaging/build-deb.sh" "$work/out" \
    >"$work/build.log" 2>&1; then
  tail -n 40 "$work/build.log"
  echo "FAIL: build-deb.sh failed"
  exit 1
fi
debs=("$work"/out/*.deb)
if [ ${#debs[@]} -ne 1 ] || [ ! -f "${debs[0]}" ]; then
  echo "FAIL: expected one .deb, got: ${debs[*]}"
  exit 1
fi
deb=${debs[0]}
version=$(dpkg-parsechangelog -l "$src/packaging/debian/changelog" -S Version)
expected_name="ws-save-tools_${version}_$(dpkg --print-architecture).deb"
[ "$(basename "$deb")" = "$expected_name" ] || fail "package named $(basename "$deb"), not $expected_name"
echo "== $(basename "$deb")"

# lintian: no error, and no warning but the ones kept on purpose:
# initial-upload-closes-no-bugs - the package is not uploaded to Debian, so no ITP bug exists.
lintian_out=$(lintian "$deb" 2>&1 | grep -v '^running with root privileges')
echo "== lintian"
echo "${lintian_out:-(nothing)}"
while IFS= read -r line; do
  case $line in
    E:*) fail "lintian error: $line" ;;
    W:*initial-upload-closes-no-bugs*) ;;
    W:*) fail "lintian warning: $line" ;;
  esac
done <<<"$lintian_out"

listing=$(dpkg-deb -c "$deb")
echo "== contents"
echo "$listing"
has() {  # has MODE PATH: the listing holds PATH with permissions MODE, owned by root
  grep -qE "^$1 root/root +[0-9]+ [0-9-]+ [0-9:]+ \./$2\$" <<<"$listing" || fail "no $1 ./$2 in the package"
}
doc=usr/share/doc/ws-save-tools
for tool in "${tools[@]}"; do
  has -rwxr-xr-x "usr/bin/$tool"
  has -rw-r--r-- "usr/share/man/man1/$tool.1.gz"
done
has -rw-r--r-- "$doc/copyright"
has -rw-r--r-- "$doc/changelog.Debian.gz"
has -rw-r--r-- "$doc/README.md.gz"
has -rw-r--r-- "$doc/changelog.gz"
if grep -vE '\./$|\./usr/' <<<"$listing" | grep -q .; then
  fail "files outside /usr"
fi

root=$work/root
dpkg-deb -x "$deb" "$root" || { echo "FAIL: dpkg-deb -x"; exit 1; }

# run NAME ARG...: runs the unpacked program NAME in an empty folder of its own; sets rc, out and
# err (the texts) and dir.
run_number=0
run() {
  local name=$1
  shift
  run_number=$((run_number + 1))
  dir=$work/run$run_number
  mkdir "$dir"
  (cd "$dir" && timeout 120 "$root/usr/bin/$name" "$@" </dev/null >"$work/stdout" 2>"$work/stderr")
  rc=$?
  out=$(cat "$work/stdout")
  err=$(cat "$work/stderr")
  echo "== $name${*:+ $*} (exit status $rc)"
  echo "$out"
  [ -z "$err" ] || echo "(standard error) $err"
}

# A TarsellBox on this machine turns the no-device runs into real ones (harmless: standard input
# at its end declines a restore), but then they show nothing this test can check.
device_attached() {
  if grep -q "Connected on COM port" <<<"$out"; then
    echo "package test skipped: a TarsellBox is connected to this machine"
    exit 77
  fi
}

# Every program: its banner, underlined to its length, then the search for the device, which
# finds none and leaves the working folder as it was (no config.ini, no save file).
expect_no_device() {  # expect_no_device NAME STATUS
  device_attached
  local banner underline
  banner=$(sed -n 1p <<<"$out")
  underline=$(sed -n 2p <<<"$out")
  [[ $banner == "TarsellBox - WS Adapter "* ]] || fail "$1: first line is not the banner: $banner"
  [ "$underline" = "$(tr -c '\n' '#' <<<"$banner")" ] || fail "$1: banner not underlined"
  grep -q "^Device not connected and couldn't be auto detected." <<<"$out" ||
    fail "$1: no no-device message"
  [ "$rc" = "$2" ] || fail "$1: exit status $rc, expected $2"
  [ -z "$(ls -A "$dir")" ] || fail "$1: left files in its working folder: $(ls -A "$dir")"
}

# --version answers at once with the upstream version of the changelog's, and touches nothing.
upstream=${version%-*}
for tool in "${tools[@]}"; do
  run "$tool" --version
  [ "$rc" = 0 ] || fail "$tool --version: exit status $rc, expected 0"
  [ "$out" = "$tool $upstream" ] || fail "$tool --version printed '$out', not '$tool $upstream'"
  [ -z "$err" ] || fail "$tool --version wrote to standard error"
  [ -z "$(ls -A "$dir")" ] || fail "$tool --version left files: $(ls -A "$dir")"
done

head -c 32768 /dev/zero | tr '\0' '\377' >"$work/save.sav"
# Every program given a save file finds no device and says so; the exit status is the one its
# man page gives for that, its failure status.
for tool in "${tools[@]}"; do
  run "$tool" "$work/save.sav"
  expect_no_device "$tool" "${failure_status[$tool]}"
done

# Without a file the restore asks for one before it looks for the device.
run ws_save_restore
device_attached
grep -q "Please drag and drop your rom file" <<<"$out" || fail "ws_save_restore: no request for a file"
[ "$rc" = 0 ] || fail "ws_save_restore without a file: exit status $rc, expected 0"

if [ "$failures" -ne 0 ]; then
  echo "$failures check(s) failed"
  exit 1
fi
echo "package OK"
