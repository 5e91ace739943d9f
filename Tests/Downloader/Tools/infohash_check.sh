#!/usr/bin/env bash
# Checks our info hash against standard BitTorrent software.
#
#   infohash_check.sh DLTOOL
#
# Makes payloads with make_payload.py (one file; three files in nested
# folders, one of them empty), torrents of them with mktorrent (plain and
# -p), transmission-create and libtorrent (v1 only and hybrid), and for each
# compares `DLTOOL torrent info`'s info_hash with libtorrent's v1 hash, with
# the SHA-1 of the raw info bytes and, except for hybrid torrents (which
# transmission-show 3.00 cannot read and aria2c 1.36 hashes otherwise), with
# transmission-show's and aria2c -S's. Exits 1 at the first difference.
set -euo pipefail

dltool=$(realpath "${1:?usage: $0 DLTOOL}")
here=$(cd "$(dirname "$0")" && pwd)
# Debian's interpreter: its modules include libtorrent.
py=/usr/bin/python3
export PYTHONDONTWRITEBYTECODE=1
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
cd "$work"

"$py" "$here/make_payload.py" payload single --seed 11 game.bin:300001
"$py" "$here/make_payload.py" payload multi --seed 12 \
    Data/Base/one.bin:70000 Data/empty.txt:0 Docs/Deep/Deeper/three.bin:40961

raw_hash() {
    "$py" - "$1" <<'PY'
import hashlib, sys
data = open(sys.argv[1], "rb").read()
def skip(i):
    c = data[i:i + 1]
    if c == b"i":
        return data.index(b"e", i) + 1
    if c in (b"l", b"d"):
        i += 1
        while data[i:i + 1] != b"e":
            i = skip(i)
        return i + 1
    colon = data.index(b":", i)
    return colon + 1 + int(data[i:colon])
i = 1
while data[i:i + 1] != b"e":
    key_end = skip(i)
    colon = data.index(b":", i)
    key = data[colon + 1:key_end]
    end = skip(key_end)
    if key == b"info":
        print(hashlib.sha1(data[key_end:end]).hexdigest())
        break
    i = end
PY
}

libtorrent_make() {  # PAYLOAD OUT v1|hybrid
    "$py" - "$@" <<'PY'
import os, sys
import libtorrent as lt
payload, out, kind = sys.argv[1:]
fs = lt.file_storage()
lt.add_files(fs, payload)
flags = lt.create_torrent.v1_only if kind == "v1" else 0
t = lt.create_torrent(fs, 32768, flags=flags)
t.add_tracker("http://127.0.0.1:6969/announce")
lt.set_piece_hashes(t, os.path.dirname(os.path.abspath(payload)))
open(out, "wb").write(lt.bencode(t.generate()))
PY
}

libtorrent_v1() {
    "$py" -c 'import sys, libtorrent as lt; print(str(lt.torrent_info(sys.argv[1]).info_hashes().v1))' "$1"
}

check() {  # TORRENT HYBRID(0|1)
    local torrent=$1 hybrid=$2 ours theirs name
    ours=$("$dltool" torrent info "$torrent" | sed -n 's/^info_hash=//p')
    [ -n "$ours" ] || { echo "$torrent: dltool gave no info hash" >&2; exit 1; }
    for name in libtorrent raw transmission aria2; do
        case $name in
        libtorrent) theirs=$(libtorrent_v1 "$torrent") ;;
        raw) theirs=$(raw_hash "$torrent") ;;
        transmission)
            [ "$hybrid" = 0 ] || continue
            theirs=$(transmission-show "$torrent" | sed -n 's/^ *Hash: *//p') ;;
        aria2)
            [ "$hybrid" = 0 ] || continue
            theirs=$(aria2c -S "$torrent" | sed -n 's/^Info Hash: *//p') ;;
        esac
        if [ "$ours" != "$theirs" ]; then
            echo "$torrent: info_hash=$ours but $name says ${theirs:-nothing}" >&2
            exit 1
        fi
    done
    echo "agree $(basename "$torrent") $ours"
}

for payload in single/game.bin multi; do
    tag=$(basename "$payload" .bin)
    mktorrent -l 15 -a http://127.0.0.1:6969/announce -o "$tag-mktorrent.torrent" "$payload" >/dev/null
    mktorrent -p -l 15 -a http://127.0.0.1:6969/announce -o "$tag-mktorrent-private.torrent" "$payload" >/dev/null
    transmission-create -s 32 -t http://127.0.0.1:6969/announce -o "$tag-transmission.torrent" "$payload" >/dev/null
    libtorrent_make "$payload" "$tag-libtorrent-v1.torrent" v1
    libtorrent_make "$payload" "$tag-libtorrent-hybrid.torrent" hybrid
    for torrent in "$tag"-mktorrent.torrent "$tag"-mktorrent-private.torrent "$tag"-transmission.torrent \
        "$tag"-libtorrent-v1.torrent; do
        check "$torrent" 0
    done
    check "$tag-libtorrent-hybrid.torrent" 1
done
echo "all info hashes agree"
