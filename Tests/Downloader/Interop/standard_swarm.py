#!/usr/bin/env python3
"""The real-peer harness on its own, with standard software only, on
loopback: a libtorrent seeder and an aria2 leecher that finds it through
opentracker; then transmission seeding to a libtorrent leecher that dials it
(transmission dials no loopback peer itself). Each leecher must end with the
seeder's files and nothing else. Exit 77 when a program is missing.

  standard_swarm.py
"""
import os
import sys
import time

from interop_common import Checks, Work, realpeers, skip_unless

SIZES = {"pay/a.bin": 3 * 1048576 + 4321, "pay/b.bin": 1048576 - 4321, "pay/empty.bin": 0}


def main():
    skip_unless("libtorrent", "opentracker", "mktorrent", "aria2c", "transmission-cli")
    checks = Checks()
    with Work("standard_swarm") as work:
        source = work.join("src")
        realpeers.write_payload(source, SIZES, seed=11)
        torrent = work.join("t.torrent")
        with realpeers.tracked_torrent(os.path.join(source, "pay"), torrent, 18):
            with realpeers.LibtorrentPeer(torrent, source, seed=True) as seeder:
                aria2_out = work.join("aria2")
                started = time.monotonic()
                with realpeers.Aria2(torrent, aria2_out, seed=False) as aria2:
                    code = aria2.wait(120)
                print("aria2: exit %s in %.1f s" % (code, time.monotonic() - started))
                if not checks.check(code == 0, "aria2 completed"):
                    print(aria2.output[-3000:])
                differ = realpeers.differing_files(source, aria2_out)
                checks.check(not differ, "aria2's copy equals the source %s" % (differ or ""))

            closing = seeder.closing()
            print("libtorrent seeder: %s" % closing)
            checks.check(int(closing.get("uploaded", "0")) >= sum(SIZES.values()),
                         "the seeder uploaded %s bytes, at least the copy" % closing.get("uploaded"))

            with realpeers.Transmission(torrent, source) as transmission:
                lt_out = work.join("lt")
                os.mkdir(lt_out)
                started = time.monotonic()
                target = "127.0.0.1:%d" % transmission.port
                with realpeers.LibtorrentPeer(torrent, lt_out, seed=False, connect=[target], seconds=120) as leecher:
                    code = leecher.wait(130)
                print("libtorrent from transmission: exit %s in %.1f s, %s" % (code, time.monotonic() - started,
                                                                              leecher.closing()))
                differ = realpeers.differing_files(source, lt_out)
                if not checks.check(code == 0 and not differ and leecher.finished(),
                                    "libtorrent's copy from transmission: exit %s, differs %s" % (code, differ)):
                    print(leecher.output[-3000:])
    if not checks.failures:
        print("ok")
    return checks.exit_code()


if __name__ == "__main__":
    sys.exit(main())
