#!/usr/bin/env python3
"""transmission-cli seeds a 16 MiB torrent; our session, started once
transmission has announced, fetches it from the address the tracker gives
and ends with result=2 and equal files.

  leech_transmission.py DLTOOL
"""
import shutil
import sys

from interop_common import LEECH, Checks, Session, Swarm, Work, check_leech, realpeers, skip_unless


def main():
    dltool = sys.argv[1]
    skip_unless("transmission-cli", "opentracker", "mktorrent")
    checks = Checks()
    with Work("leech_transmission") as work:
        swarm = Swarm(work, 16 << 20, 18)
        theirs = work.join("transmission")
        shutil.copytree(swarm.source, theirs)
        with swarm.tracker, realpeers.Transmission(swarm.torrent, theirs):
            # Our first announce must find the seeder listed.
            checks.check(swarm.tracker.wait_for_seeders(), "the tracker lists the seeder")
            out = work.join("out")
            ours = Session(dltool, swarm.torrent, out, work.join("logs"), *LEECH)
            check_leech(checks, ours, swarm, out)
    return checks.exit_code()


if __name__ == "__main__":
    sys.exit(main())
