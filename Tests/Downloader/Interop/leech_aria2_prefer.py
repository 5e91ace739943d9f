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

from interop_common import LEECH, Checks, Session, Swarm, Work, realpeers, skip_unless, wait_for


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
                code = ours.wait(120)
                if code is None:
                    ours.stop()
        values = ours.values()
        checks.check(code == 0 and values.get("result") == "2",
                     "exit %s result=%s in %.1f s" % (code, values.get("result"), ours.seconds()))
        differ = swarm.differing(out)
        checks.check(not differ, "every file equal, nothing left over %s" % (differ or ""))
        logs = ours.connection_logs()
        refused = sum(text.count("Invalid handshake") for _, text in logs)
        plain = sum(1 for _, text in logs if "PeerID: " in text)
        checks.check(plain >= 1, "aria2 connected in plaintext (%d connection(s) with a handshake; %d encrypted "
                     "attempt(s) refused)" % (plain, refused))
        checks.check(not ours.sanitizer_report(), "no sanitizer report")
        if checks.failures:
            print(ours.output()[-3000:])
    return checks.exit_code()


if __name__ == "__main__":
    sys.exit(main())
