#!/usr/bin/env python3
"""Idle peers are kept: a libtorrent peer and our session join the same
torrent, both with empty folders and no seeder, and --peer connects them.
Neither is interested, so the connection carries only keep-alives (ours
every 40 s, libtorrent's at its own interval). After 200 s libtorrent has
seen no disconnect and our connection log holds no "closing connection...".

  idle_keepalive.py DLTOOL
"""
import os
import sys
import time

from interop_common import LEECH, Checks, Session, Swarm, Work, log_lines, realpeers, skip_unless

IDLE = float(os.environ.get("IDLE_SECONDS", "200"))


def main():
    dltool = sys.argv[1]
    skip_unless("libtorrent", "opentracker", "mktorrent")
    checks = Checks()
    with Work("idle_keepalive") as work:
        swarm = Swarm(work, 4 << 20, 18)
        with swarm.tracker, realpeers.LibtorrentPeer(swarm.torrent, work.join("lt"), seed=False,
                                                     seconds=IDLE + 60) as peer:
            # No tracker for us: the one connection is the one --peer makes.
            ours = Session(dltool, swarm.torrent, work.join("ours"), work.join("logs"), "--set", "trackerDisabled=1",
                           "--peer", "127.0.0.1:%d" % peer.port, *LEECH)
            time.sleep(IDLE)
            logs = ours.connection_logs()
            lines = [line for _, text in logs for line in log_lines(text)]
            still = ours.process.poll() is None
            peer.stop()
            closing = peer.closing()
        ours.stop()
        handshakes = sum(1 for line in lines if line.startswith("PeerID: -LT"))
        keepalives = sum(1 for line in lines if line == "sent keepalive")
        received = sum(1 for line in lines if line == "recv keepalive")
        checks.check(still and handshakes == 1, "our session ran and shook hands with libtorrent once (%d)" %
                     handshakes)
        checks.check(closing.get("disconnects") == "0", "libtorrent saw disconnects=%s in %.0f s" % (
            closing.get("disconnects"), IDLE))
        closes = sum(1 for line in lines if line == "closing connection...")
        checks.check(closes == 0 and keepalives >= int(IDLE // 40) - 1,
                     "our connection log: %d closing connection..., %d keep-alives sent, %d received" % (
                         closes, keepalives, received))
        checks.check(not ours.sanitizer_report(), "no sanitizer report")
        if checks.failures:
            print(ours.output()[-2000:])
            print(peer.output[-2000:])
    return checks.exit_code()


if __name__ == "__main__":
    sys.exit(main())
