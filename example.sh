#!/usr/bin/env bash
# Drives the developer tool on built-in inputs, one line per step, and
# compares each result with the expected value.
set -uo pipefail
cd "$(dirname "$0")"
C=${CORETOOL:-build/normal/bin/coretool}
W=$(mktemp -d)
trap 'rm -rf "$W"' EXIT
bad=0

# step NAME EXPECTED ACTUAL
step() {
    if [ "$2" == "$3" ]; then
        printf 'step %-10s ok\n' "$1"
    else
        printf 'step %-10s MISMATCH\n  expected: %s\n  actual:   %s\n' "$1" "$2" "$3"
        bad=1
    fi
}

step version "version=0.1.0" "$("$C" version)"
step fs-case "hello|identical" "$("$C" fs mkdir --recursive "$W/Game/Data" >/dev/null && "$C" fs write "$W/game/DATA/Read.Me" --text hello >/dev/null && "$C" fs mkdir "$W/Second" >/dev/null && "$C" fs copy "$W\\GAME\\data\\read.me" "$W/second/Read.Me" >/dev/null && printf '%s|' "$("$C" fs cat "$W/GAME/Data/READ.ME" 2>/dev/null)" && cmp -s "$W/Game/Data/Read.Me" "$W/Second/Read.Me" && echo identical)"
step hash "sha1=a9993e364706816aba3e25717850c26c9cd0d89d|md5=900150983cd24fb0d6963f7d28e17f72" "$("$C" hash sha1 --string abc | grep '^sha1=')|$("$C" hash md5 --string abc | grep '^md5=')"

if [ "$bad" -ne 0 ]; then
    echo "example failed"
    exit 1
fi
echo "example ok"
