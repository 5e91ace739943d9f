#!/usr/bin/env python3
"""The real-peer harness on its own, with standard software only, on
loopback: a libtorrent seeder and an aria2 leecher that finds it through
opentracker; then transmission seeding to a libtorrent leecher that dials it
(transmission dials no loopback peer itself). Each leecher must end with the
seeder's files and nothing else. Exit 77 when a program is missing.

  standard_swarm.py
"""
import os
import shutil
import sys
import tempfile
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "Tools"))
import realpeers  # noqa: E402

SIZES = {"pay/a.bin": 3 * 1048576 + 4321, "pay/b.bin": 1048576 - 4321, "pay/empty.bin": 0}


def main():
    missing = realpeers.missing_programs("libtorrent", "opentracker", "mktorrent", "aria2c", "transmission-cli")
    if missing:
        print("skipped: missing " + ", ".join(missing))
        return 77
    work = tempfile.mkdtemp(prefix="standard_swarm.")
    failures = []
    try:
        source = os.path.join(work, "src")
        realpeers.write_payload(source, SIZES, seed=11)
        torrent = os.path.join(work, "t.torrent")
        # The tracker's port is in the torrent, so it is chosen first.
        tracker = realpeers.Opentracker()
        realpeers.make_torrent(os.path.join(source, "pay"), torrent, 18, tracker.url)
        tracker.whitelist = [realpeers.info_hash(torrent).hex()]
        with tracker:
            with realpeers.LibtorrentPeer(torrent, source, seed=True) as seeder:
                aria2_out = os.path.join(work, "aria2")
                started = time.monotonic()
                with realpeers.Aria2(torrent, aria2_out, seed=False) as aria2:
                    code = aria2.wait(120)
                print("aria2: exit %s in %.1f s" % (code, time.monotonic() - started))
                if code != 0:
                    failures.append("aria2 did not complete:\n" + aria2.output[-3000:])
                differ = realpeers.differing_files(source, aria2_out)
                if differ:
                    failures.append("aria2's copy differs: %s" % differ)

            closing = seeder.closing()
            print("libtorrent seeder: %s" % closing)
            if int(closing.get("uploaded", "0")) < sum(SIZES.values()):
                failures.append("the seeder uploaded %s bytes, less than the copy" % closing.get("uploaded"))

            with realpeers.Transmission(torrent, source) as transmission:
                lt_out = os.path.join(work, "lt")
                os.mkdir(lt_out)
                started = time.monotonic()
                target = "127.0.0.1:%d" % transmission.port
                with realpeers.LibtorrentPeer(torrent, lt_out, seed=False, connect=[target], seconds=120) as leecher:
                    code = leecher.wait(130)
                print("libtorrent from transmission: exit %s in %.1f s, %s" % (code, time.monotonic() - started,
                                                                              leecher.closing()))
                differ = realpeers.differing_files(source, lt_out)
                if code != 0 or differ or not leecher.finished():
                    failures.append("libtorrent's copy from transmission: exit %s, differs %s\n%s" % (
                        code, differ, leecher.output[-3000:]))
    finally:
        shutil.rmtree(work, ignore_errors=True)
    for text in failures:
        print("FAILED: " + text)
    if not failures:
        print("ok")
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
