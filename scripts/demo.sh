#!/usr/bin/env bash
# A backup (read twice and checked), a restore of that backup (which first keeps the cartridge's
# save in a checked safety backup, then writes and reads the cartridge back) and a verify of the
# cartridge against it, against the virtual TarsellBox on a pseudo-terminal.
set -euo pipefail
build=${1:-build}
root=$(cd "$(dirname "$0")/.." && pwd)
demo="$root/$build/demo"
rm -rf "$demo"
mkdir -p "$demo"
cd "$demo"
# A cartridge that holds a save (a missing file would be an erased chip, all 0xFF).
yes 'A WonderSwan save in the virtual cartridge. ' | head -c 65536 >cartridge.sav || true
"$root/$build/tarsellbox_sim" --link dev/ttyUSB0 --save cartridge.sav --board 5 --firmware 12 \
  >sim.out &
sim=$!
trap 'kill "$sim" 2>/dev/null || true' EXIT
for _ in $(seq 200); do
  [ -e dev/ttyUSB0 ] && break
  sleep 0.05
done
echo "== ws_save_backup (the key wait gets a line end)"
printf '\n' | "$root/$build/testbed/ws_save_backup"
backup=$(ls Wonderswan_*.sav | head -n 1)
case "$backup" in
*_incomplete.sav)
  echo "the backup did not complete: $backup" >&2
  exit 1
  ;;
esac
echo
echo
echo "== ws_save_restore $backup (answers y, then a line end)"
printf 'y\n\n' | "$root/$build/testbed/ws_save_restore" "$backup"
echo
echo
echo "== ws_save_verify $backup (the key wait gets a line end)"
verify=0
printf '\n' | "$root/$build/testbed/ws_save_verify" "$backup" || verify=$?
echo
kill -INT "$sim"
wait "$sim" || true
trap - EXIT
echo "== files in $demo"
ls -l
if [ "$verify" -ne 0 ]; then
  echo "ws_save_verify ended with status $verify" >&2
  exit 1
fi
if cmp -s "$backup" <(head -c 32768 cartridge.sav); then
  echo "$backup equals the first 32 KiB of the virtual cartridge"
else
  echo "MISMATCH between $backup and the virtual cartridge" >&2
  exit 1
fi
kept=$(ls Wonderswan_*_before_restore.sav 2>/dev/null | head -n 1)
if [ -n "$kept" ] && cmp -s "$kept" "$backup"; then
  echo "$kept, the restore's safety backup, holds the save the cartridge had before"
else
  echo "no safety backup equal to the cartridge's earlier save" >&2
  exit 1
fi
