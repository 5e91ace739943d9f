#!/usr/bin/env python3
"""dltool download of a damaged metainfo (a truncated bencode) and of a path
that is no file: exit 1 with "outcome: failed", nothing in the save folder.

  api_bad_input.py DLTOOL
"""
import os
import sys
import tempfile

from api_common import QUIET, NO_TRACKER, check, download, environment, make_torrent, write_payload


def main():
    dltool = sys.argv[1]
    with tempfile.TemporaryDirectory() as work:
        payload = os.path.join(work, "src", "game")
        write_payload(payload, {"a.bin": 300000})
        whole = os.path.join(work, "t.torrent")
        make_torrent(dltool, payload, whole, "http://127.0.0.1:9/")
        with open(whole, "rb") as f:
            data = f.read()
        cut = os.path.join(work, "cut.torrent")
        with open(cut, "wb") as f:
            f.write(data[:len(data) // 2])
        env = environment(work)
        for torrent in (cut, os.path.join(work, "src"), os.path.join(work, "missing.torrent")):
            out = os.path.join(work, "out")
            code, text, err = download(dltool, [torrent, "--save", out, *QUIET, *NO_TRACKER], env, cwd=work)
            check(code == 1 and "outcome: failed" in text, "%s: %d\n%s%s" % (torrent, code, text, err))
            left = os.listdir(out) if os.path.exists(out) else []
            check(not left, "the save folder holds %r" % left)
        code, text, err = download(dltool, [whole, "--pause-at", "x"], env, cwd=work)
        check(code == 64, "a bad option gave %d" % code)
    print("ok")


if __name__ == "__main__":
    main()
