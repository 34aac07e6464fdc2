#!/usr/bin/env bash
# Lints one man page with every checker present: groff (-ww: all warnings) and mandoc (-Tlint,
# warnings and worse). Any message fails. Exit status 77 (skipped) when neither is installed.
# Usage: check-man.sh PAGE
set -uo pipefail
page=$1
checked=0
status=0
if command -v groff >/dev/null; then
  checked=1
  messages=$(groff -man -ww -z "$page" 2>&1) || status=1
  if [ -n "$messages" ]; then
    echo "groff: $messages"
    status=1
  fi
fi
if command -v mandoc >/dev/null; then
  checked=1
  messages=$(mandoc -Tlint -W warning "$page" 2>&1) || status=1
  if [ -n "$messages" ]; then
    echo "mandoc: $messages"
    status=1
  fi
fi
if [ "$checked" = 0 ]; then
  echo "man page lint skipped: neither groff nor mandoc found (apt-get install groff)"
  exit 77
fi
[ "$status" = 0 ] && echo "$(basename "$page"): no warnings"
exit "$status"
