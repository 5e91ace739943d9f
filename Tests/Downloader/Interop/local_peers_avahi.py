#!/usr/bin/env python3
"""Local peers through DNS-SD, in a network namespace of the test's own
with a multicast veth, its own dbus-daemon and avahi-daemon
(Tests/Downloader/Tools/avahi_netns.sh). Two of our sessions run there
without a tracker: the first holds the complete files and seeds with
--seed-for 120, the second starts empty and completes from the first, which
it can only have found by its _cvdn._tcp instance. avahi-browse -rpt lists
both instance names, each at most 63 bytes.

  local_peers_avahi.py DLTOOL

Exit 77 unless root, ip, dbus-daemon, avahi-daemon and avahi-browse are
there and the daemon starts.
"""
import os
import shutil
import subprocess
import sys
import tempfile

from interop_common import Checks, Session, Swarm, Work, skip_unless, wait_for

NETNS = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "Tools", "avahi_netns.sh")
QUIET = ["--set", "trackerDisabled=1", "--set", "upnpMode=0", "--connect-tick", "50"]


def unescape(name):
    """avahi-browse -p writes bytes outside letters and digits as \\DDD."""
    out, i = bytearray(), 0
    raw = name.encode()
    while i < len(raw):
        if raw[i:i + 1] == b"\\" and raw[i + 1:i + 4].isdigit():
            out.append(int(raw[i + 1:i + 4]))
            i += 4
        else:
            out.append(raw[i])
            i += 1
    return out.decode(errors="replace")


def main():
    dltool = os.path.abspath(sys.argv[1])
    if os.geteuid() != 0:
        print("skipped: the namespace needs root")
        return 77
    skip_unless("ip", "dbus-daemon", "avahi-daemon", "avahi-browse", "mktorrent")
    checks = Checks()
    folder = tempfile.mkdtemp(prefix="cv-avahi-peers-")
    try:
        if subprocess.run(["sh", NETNS, "up", folder], stdout=subprocess.DEVNULL,
                          stderr=subprocess.DEVNULL).returncode != 0:
            print("skipped: avahi-daemon cannot run here")
            return 77
        env = dict(line.strip().split("=", 1) for line in open(os.path.join(folder, "env")))
        os.environ["DBUS_SYSTEM_BUS_ADDRESS"] = env["BUS"]
        inside = ["ip", "netns", "exec", env["NS"]]
        with Work("local_peers_avahi") as work:
            # The tracker only gives the torrent its announce URL; it never
            # runs, so the folder made for it goes at once.
            swarm = Swarm(work, 8 << 20, 18)
            shutil.rmtree(swarm.tracker.prefix, ignore_errors=True)
            seed = work.join("seed")
            shutil.copytree(swarm.source, seed)
            first = Session(dltool, swarm.torrent, seed, work.join("logs-first"), "--seed-for", "120", *QUIET,
                            wrap=inside)
            checks.check(wait_for(lambda: "Found Bonjour service" in first.output(), 30),
                         "the first session registered its instance")
            second = Session(dltool, swarm.torrent, work.join("second"), work.join("logs-second"), *QUIET,
                             wrap=inside)
            code = second.wait(120)
            if code is None:
                second.stop()
            listing = subprocess.run(inside + ["avahi-browse", "-rpt", "_cvdn._tcp"], capture_output=True,
                                     text=True, timeout=60).stdout
            first.stop()
            values = second.values()
            differ = swarm.differing(work.join("second"))
            checks.check(code == 0 and values.get("result") == "2" and not differ,
                         "the second session completed from the first: exit %s result=%s in %.1f s %s" % (
                             code, values.get("result"), second.seconds(), differ or ""))
            names = sorted({unescape(line.split(";")[3]) for line in listing.splitlines() if line.startswith("=;")})
            print("instances: %s" % names)
            checks.check(len(names) == 2 and all(len(n.encode()) <= 63 and n.startswith("CVDN") for n in names),
                         "avahi-browse lists both instance names, each at most 63 bytes")
            for s in (first, second):
                checks.check(not s.sanitizer_report(), "no sanitizer report")
            if checks.failures:
                print(first.output()[-2000:])
                print(second.output()[-2000:])
    finally:
        subprocess.run(["sh", NETNS, "down", folder], check=False)
        shutil.rmtree(folder, ignore_errors=True)
    return checks.exit_code()


if __name__ == "__main__":
    sys.exit(main())
