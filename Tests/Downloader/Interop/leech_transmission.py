#!/usr/bin/env python3
"""transmission-cli seeds a 16 MiB torrent; our session, started once
transmission has announced, fetches it from the address the tracker gives
and ends with result=2 and equal files.

  leech_transmission.py DLTOOL
"""
import shutil
import sys

from interop_common import LEECH, Checks, Session, Swarm, Work, realpeers, skip_unless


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
            code = ours.wait(120)
            if code is None:
                ours.stop()
        values = ours.values()
        checks.check(code == 0 and values.get("result") == "2",
                     "exit %s result=%s in %.1f s" % (code, values.get("result"), ours.seconds()))
        differ = swarm.differing(out)
        checks.check(not differ, "every file equal, nothing left over %s" % (differ or ""))
        checks.check(not ours.sanitizer_report(), "no sanitizer report")
        if checks.failures:
            print(ours.output()[-3000:])
    return checks.exit_code()


if __name__ == "__main__":
    sys.exit(main())
