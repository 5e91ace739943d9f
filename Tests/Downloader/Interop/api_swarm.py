#!/usr/bin/env python3
"""The installer's pause and resume through dltool download against a real
swarm: opentracker and one libtorrent seeder whose upload is held at
1 MiB/s, for a 24-MiB payload.

  api_swarm.py DLTOOL ENGINETOOL keep|drop

keep   --pause-at 30 --resume-after 5 --keep-uploading 1 completes (exit 0,
       "outcome: complete", every file equal), with one completed and one
       finished (result 2) callback, then all-complete and manager-stopped.
drop   the same with --keep-uploading 0 completes too; the status lines
       while paused carry code 6.
"""
import os
import sys
import tempfile

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "Tools"))
from api_common import QUIET, check, download, environment  # noqa: E402
from api_pause_resume import check_pause_resume  # noqa: E402
from interop_common import skip_unless  # noqa: E402
from realpeers import LibtorrentPeer, differing_files, tracked_torrent, write_payload  # noqa: E402

SIZES = {"a.bin": 16 * 1048576 + 99, "b.bin": 8 * 1048576 - 99}


def main():
    dltool, name = sys.argv[1], sys.argv[3]
    skip_unless("opentracker", "libtorrent", "mktorrent")
    with tempfile.TemporaryDirectory() as work:
        source = os.path.join(work, "src")
        payload = write_payload(os.path.join(source, "game"), SIZES)
        torrent = os.path.join(work, "t.torrent")
        tracker = tracked_torrent(payload, torrent, 18)
        with tracker, LibtorrentPeer(torrent, source, seed=True, upload_rate_limit=1048576):
            out = os.path.join(work, "out")
            keep = "1" if name == "keep" else "0"
            code, text, err = download(dltool, [torrent, "--save", out, "--report", "CSIM,1,enUS", "--pause-at", "30",
                                                "--resume-after", "5", "--keep-uploading", keep,
                                                "--stop-when-complete", "1", *QUIET], environment(work), timeout=240,
                                        cwd=work)
            check(code == 0 and "outcome: complete" in text, text + err)
            check(not differing_files(payload, os.path.join(out, "game")), "files differ")
            check_pause_resume(text, name)
    print("ok")


if __name__ == "__main__":
    main()
