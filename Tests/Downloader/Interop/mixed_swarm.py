#!/usr/bin/env python3
"""A mixed swarm: one libtorrent seeder shaped to 512 KiB/s (its limit
applied to loopback peers too) and two of our sessions, started 5 s apart in
processes of their own with their own save folders and --seed-for 60. Both
complete with equal files, and pieces travel between our own instances: a
connection log of either session whose PeerID: line names the other
session's peer id holds "sent piece" lines.

  mixed_swarm.py DLTOOL
"""
import sys
import time

from interop_common import LEECH, Checks, Session, Swarm, Work, log_lines, realpeers, skip_unless

RATE = 512 * 1024


def main():
    dltool = sys.argv[1]
    skip_unless("libtorrent", "opentracker", "mktorrent")
    checks = Checks()
    with Work("mixed_swarm") as work:
        swarm = Swarm(work, 16 << 20, 18)
        with swarm.tracker, realpeers.LibtorrentPeer(swarm.torrent, swarm.source, seed=True,
                                                     upload_rate_limit=RATE) as seeder:
            checks.check(swarm.tracker.wait_for_seeders(), "the tracker lists the seeder")
            sessions = []
            for name in ("first", "second"):
                if sessions:
                    time.sleep(5)
                sessions.append(Session(dltool, swarm.torrent, work.join(name), work.join("logs-" + name),
                                        "--seed-for", "60", *LEECH))
            codes = [s.wait(240) for s in sessions]
            for s, code in zip(sessions, codes):
                if code is None:
                    s.stop()
        seeder_sent = int(seeder.closing().get("uploaded", "0"))
        values = [s.values() for s in sessions]
        for name, s, code, got in zip(("first", "second"), sessions, codes, values):
            differ = swarm.differing(work.join(name))
            checks.check(code == 0 and got.get("result") == "2" and not differ,
                         "%s session: exit %s result=%s in %.1f s, files equal %s" % (
                             name, code, got.get("result"), s.seconds(), differ or ""))
            checks.check(not s.sanitizer_report(), "%s session: no sanitizer report" % name)
        # Each session's connection logs, for the one with the other's id.
        sent = []
        for s, other in ((sessions[0], values[1]), (sessions[1], values[0])):
            wanted = "PeerID: %s" % other.get("peerid", "?")
            sent.append(sum(text.count("sent piece: ") for _, text in s.connection_logs()
                            if wanted in log_lines(text)))
        checks.check(sum(sent) > 0, "pieces between our sessions: first sent %d, second sent %d blocks; the "
                     "seeder sent %d bytes for two copies of %d" % (sent[0], sent[1], seeder_sent, 16 << 20))
        if checks.failures:
            for s in sessions:
                print(s.output()[-2000:])
    return checks.exit_code()


if __name__ == "__main__":
    sys.exit(main())
