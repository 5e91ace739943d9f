#!/bin/sh
# manifest.sh ROOT: what the tree below ROOT holds, one line per object,
# sorted bytewise, links never followed (the same text as the tests' disk
# manifest):
#   PATH/ d MODE                      a folder
#   PATH f MODE SIZE SHA1 MTIME       a file
#   PATH l MODE -> TARGET             a symbolic link
#   PATH ? MODE                       anything else
set -eu
cd "$1"
{
    find . -mindepth 1 \( -type d -printf '%P/ d %m\n' \) -o \( -type l -printf '%P l %m -> %l\n' \) \
        -o \( -type f -exec sh -c '
            for f do
                h=$(sha1sum < "$f" | cut -d" " -f1)
                printf "%s f %s %s %s %s\n" "${f#./}" "$(stat -c %a "$f")" "$(stat -c %s "$f")" "$h" \
                    "$(find "$f" -maxdepth 0 -printf %T@)"
            done' sh {} + \) \
        -o -printf '%P ? %m\n'
} | LC_ALL=C sort
