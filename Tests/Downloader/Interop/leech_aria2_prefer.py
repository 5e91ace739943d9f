#!/usr/bin/env python3
"""aria2 seeds a 16 MiB torrent with its encryption left at the default
(it dials encrypted first). Our session announces first, so aria2 learns
our address from the tracker and dials us: its encrypted attempt fails our
handshake check, it comes back in plaintext, and our session completes with
result=2 and equal files.

  leech_aria2_prefer.py DLTOOL
"""
import shutil
import sys

from interop_common import LEECH, Checks, Session, Swarm, Work, check_leech, realpeers, skip_unless, wait_for


def main():
    dltool = sys.argv[1]
    skip_unless("aria2c", "opentracker", "mktorrent")
    checks = Checks()
    with Work("leech_aria2_prefer") as work:
        swarm = Swarm(work, 16 << 20, 18)
        theirs = work.join("aria2")
        shutil.copytree(swarm.source, theirs)
        with swarm.tracker:
            out = work.join("out")
            ours = Session(dltool, swarm.torrent, out, work.join("logs"), *LEECH)
            checks.check(wait_for(lambda: "message=Connected in" in ours.output(), 60), "our session announced")
            with realpeers.Aria2(swarm.torrent, theirs, seed=True):
                check_leech(checks, ours, swarm, out)
        logs = ours.connection_logs()
        refused = sum(text.count("Invalid handshake") for _, text in logs)
        plain = sum(1 for _, text in logs if "PeerID: " in text)
        # aria2 dials first: our session hears of it only at its next announce.
        if not checks.check(refused >= 1 and plain >= 1, "aria2's encrypted attempt was refused and it connected in "
                            "plaintext (%d refused, %d connection(s) with a handshake)" % (refused, plain)):
            print(ours.output()[-3000:])
    return checks.exit_code()


if __name__ == "__main__":
    sys.exit(main())
