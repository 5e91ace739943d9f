#!/bin/sh
# manifest.sh [--mtime] ROOT: what the tree below ROOT holds, one line per
# object, sorted bytewise, links never followed:
#   PATH/ d MODE                      a folder
#   PATH f MODE SIZE SHA1 [MTIME]     a file
#   PATH l MODE -> TARGET             a symbolic link
#   PATH ? MODE                       anything else
# Without --mtime the text can be compared with a committed expected
# manifest (a file the run wrote has a new time every run); with it, it is
# the tests' disk manifest, which also shows a file rewritten unchanged.
set -eu
mtime=
if [ "${1-}" = --mtime ]; then
    mtime=1
    shift
fi
cd "$1"
{
    find . -mindepth 1 \( -type d -printf '%P/ d %m\n' \) -o \( -type l -printf '%P l %m -> %l\n' \) \
        -o \( -type f -exec sh -c '
            mtime=$1
            shift
            for f do
                h=$(sha1sum < "$f" | cut -d" " -f1)
                if [ -n "$mtime" ]; then
                    printf "%s f %s %s %s %s\n" "${f#./}" "$(stat -c %a "$f")" "$(stat -c %s "$f")" "$h" \
                        "$(find "$f" -maxdepth 0 -printf %T@)"
                else
                    printf "%s f %s %s %s\n" "${f#./}" "$(stat -c %a "$f")" "$(stat -c %s "$f")" "$h"
                fi
            done' sh "$mtime" {} + \) \
        -o -printf '%P ? %m\n'
} | LC_ALL=C sort
