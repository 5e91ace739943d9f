#!/usr/bin/env python3
"""Our session leeches a 16 MiB torrent (two files and an empty one) from a
libtorrent seeder that the tracker names, once with 256 KiB pieces (-l 18)
and once with 1 MiB pieces (-l 20). Each run ends with result=2 within
120 s, every file equal to the seeder's and no ".part" file or trailer
left.

  leech_libtorrent.py DLTOOL
"""
import sys

from interop_common import LEECH, Checks, Session, Swarm, Work, check_leech, realpeers, skip_unless


def main():
    dltool = sys.argv[1]
    skip_unless("libtorrent", "opentracker", "mktorrent")
    checks = Checks()
    for piece_log in (18, 20):
        with Work("leech_libtorrent") as work:
            swarm = Swarm(work, 16 << 20, piece_log)
            with swarm.tracker, realpeers.LibtorrentPeer(swarm.torrent, swarm.source, seed=True):
                # Our first announce must find the seeder listed.
                checks.check(swarm.tracker.wait_for_seeders(), "the tracker lists the seeder")
                out = work.join("out")
                ours = Session(dltool, swarm.torrent, out, work.join("logs"), *LEECH)
                check_leech(checks, ours, swarm, out, "-l %d: " % piece_log)
    return checks.exit_code()


if __name__ == "__main__":
    sys.exit(main())
