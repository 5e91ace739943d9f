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
from api_common import check, download, environment  # noqa: E402
from api_pause_resume import codes, paused_and_after  # noqa: E402
from realpeers import LibtorrentPeer, Opentracker, differing_files, info_hash, make_torrent, missing_programs, \
    write_payload  # noqa: E402

SIZES = {"a.bin": 16 * 1048576 + 99, "b.bin": 8 * 1048576 - 99}


def main():
    dltool, name = sys.argv[1], sys.argv[3]
    missing = missing_programs("opentracker", "libtorrent", "mktorrent")
    if missing:
        print("not installed: %s" % ", ".join(missing))
        sys.exit(77)
    with tempfile.TemporaryDirectory() as work:
        source = os.path.join(work, "src")
        payload = write_payload(os.path.join(source, "game"), SIZES)
        torrent = os.path.join(work, "t.torrent")
        tracker = Opentracker()
        make_torrent(payload, torrent, 18, tracker.url)
        tracker.whitelist = [info_hash(torrent).hex()]
        with tracker, LibtorrentPeer(torrent, source, seed=True, upload_rate_limit=1048576):
            out = os.path.join(work, "out")
            keep = "1" if name == "keep" else "0"
            code, text, err = download(dltool, [torrent, "--save", out, "--report", "CSIM,1,enUS", "--pause-at", "30",
                                                "--resume-after", "5", "--keep-uploading", keep,
                                                "--stop-when-complete", "1", "--set", "upnpMode=0", "--set",
                                                "noLocalPeers=1"], environment(work), timeout=240, cwd=work)
            check(code == 0 and "outcome: complete" in text, text + err)
            check(not differing_files(payload, os.path.join(out, "game")), "files differ")
            order = [line for line in text.splitlines() if line.startswith("callback=")]
            check(order == ["callback=completed handle=1", "callback=all-complete",
                            "callback=finished handle=1 result=2", "callback=manager-stopped"], text)
            during, after = paused_and_after(text)
            check(len(during) >= 3, "too few status lines while paused\n" + text)
            if name == "drop":
                check(all("6" in codes(s) for s in during[1:]), "no code 6 while paused\n" + text)
                check(not any("6" in codes(s) for s in after[1:]), "code 6 after the resume\n" + text)
    print("ok")


if __name__ == "__main__":
    main()
