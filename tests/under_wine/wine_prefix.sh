#!/bin/sh
# The wine set-up shared by one run of the wine tests, in RUN (a folder this script owns):
#   RUN/prefix  the wine prefix, COM1-COM30 mapped to RUN/ports/com1 ... com30
#   RUN/ports   where a test links a virtual TarsellBox's pseudo-terminal as comN; a port with no
#               link there is a path that does not exist, so the tools never reach a host port
#   RUN/wine.log what wine printed while setting up
# Usage: wine_prefix.sh create RUN | remove RUN
set -eu
action=$1
run=$2
prefix=$run/prefix
ports=$run/ports
log=$run/wine.log
export WINEPREFIX="$prefix" WINEDEBUG=-all WINEDLLOVERRIDES="mscoree,mshtml="

fail() {
    echo "$1"
    [ -f "$log" ] && tail -n 40 "$log"
    exit 1
}

case $action in
create)
    if ! command -v wine >/dev/null 2>&1 || ! command -v wineserver >/dev/null 2>&1; then
        echo "wine is not installed (Debian packages wine and wine64): the wine tests skip"
        exit 0
    fi
    if [ -d "$run" ]; then
        wineserver -k >/dev/null 2>&1 || true
        rm -rf "$run"
    fi
    mkdir -p "$ports"
    # wineboot creates the prefix folder itself: one made beforehand sends its set-up into a loop
    # of many minutes. Every wine command's output goes to the log, never to ctest's pipe, which
    # wine's background processes would otherwise hold open after this script has ended.
    timeout 300 wineboot -i </dev/null >>"$log" 2>&1 || fail "wineboot -i failed"
    reg=$run/ports.reg
    {
        printf 'REGEDIT4\r\n\r\n[HKEY_LOCAL_MACHINE\\Software\\Wine\\Ports]\r\n'
        for i in $(seq 1 30); do
            printf '"COM%d"="%s/com%d"\r\n' "$i" "$ports" "$i"
        done
    } >"$reg"
    winreg="Z:$(printf '%s' "$reg" | tr / '\\')"
    timeout 120 wine regedit /S "$winreg" </dev/null >>"$log" 2>&1 || fail "wine regedit failed"
    # wine's mount manager turns the Ports key into dosdevices links when it starts, so the wine
    # server (which saves the registry as it ends) is restarted, and stays up for the whole run.
    wineserver -k >>"$log" 2>&1 || true
    wineserver -w >>"$log" 2>&1 || true
    wineserver -p120 </dev/null >>"$log" 2>&1
    timeout 120 wine cmd /c exit </dev/null >>"$log" 2>&1 || fail "wine cmd failed"
    for i in $(seq 1 30); do
        target=$(readlink "$prefix/dosdevices/com$i" || true)
        [ "$target" = "$ports/com$i" ] || fail "COM$i is mapped to '$target', not $ports/com$i"
    done
    echo "wine prefix ready in $prefix"
    ;;
remove)
    if [ -d "$run" ]; then
        if command -v wineserver >/dev/null 2>&1; then
            wineserver -k >/dev/null 2>&1 || true
            wineserver -w >/dev/null 2>&1 || true
        fi
        # The wine server's socket folder, named after the prefix's device and inode.
        if [ -d "$prefix" ]; then
            server=$(printf 'server-%x-%x' "$(stat -c %d "$prefix")" "$(stat -c %i "$prefix")")
            for dir in /tmp/wine-*/"$server" "/tmp/.wine-$(id -u)/$server"; do
                if [ -d "$dir" ]; then
                    rm -rf "$dir"
                    rmdir "$(dirname "$dir")" 2>/dev/null || true
                fi
            done
        fi
        rm -rf "$run"
    fi
    ;;
*)
    echo "usage: $0 create RUN | remove RUN"
    exit 2
    ;;
esac
