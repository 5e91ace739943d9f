#!/usr/bin/env python3
"""The connection manager's rules against fake peers of scripted_peer.py.

  manager_rules.py DLTOOL same-peer|surplus|bandwidth

same-peer  two --peer options with one fake peer's address make one
           connection; the second logs " - already trying to connect to ".
surplus    with the connection limit at 2 (the profile's maxAllowIn, set
           through the tuning map), a third fake peer that dials in is
           closed at once while the first two stay.
bandwidth  a seeding session with bandwidthKiB=10 and a fake leecher that
           keeps requests outstanding: what the leecher receives over 20 s,
           once the meter's first 8-s window has passed, arrives at 10 to
           13 KiB/s.
Prints "ok" and exits 0 when the check holds, 77 when a tool is missing.
"""
import os
import sys
import tempfile
import time

from interop_common import skip_unless
from manager_common import Session, check, make_torrent, sanitizer_clean, wait_listening, write_payload
from realpeers import free_port
import scripted_peer


def same_peer(dltool, work, torrent, info_hash):
    listener = scripted_peer.Listener(info_hash)
    try:
        address = "127.0.0.1:%d" % listener.port
        session = Session(dltool, work, "same", torrent, os.path.join(work, "out"), "--set", "trackerDisabled=1",
                          "--connect-tick", "50", "--stop-after", "3", "--peer", address, "--peer", address)
        session.wait(60)
        log = session.peer_log()
        print("accepted=%d" % len(listener.accepted))
        check(len(listener.accepted) == 1, "%d connections to the fake peer" % len(listener.accepted))
        check(log.count("attempting to connect to " + address) == 1, "attempts in the peer log:\n" + log)
        check(" - already trying to connect to " + address in log, "no second attempt logged:\n" + log)
        check(sanitizer_clean(session.output()), session.output())
    finally:
        listener.stop()


def surplus(dltool, work, torrent, info_hash):
    port = free_port()
    session = Session(dltool, work, "surplus", torrent, os.path.join(work, "out"), "--set", "trackerDisabled=1",
                      "--set", "preferredPort=%d" % port, "--map", "[Downloader]maxAllowIn=2", "--stop-after", "30")
    try:
        check(wait_listening(port), "the session does not listen on %d" % port)
        # The probe's connection is gone once the session noticed its close.
        time.sleep(0.5)
        peers = [scripted_peer.dial(port, info_hash, [("handshake", None)], number) for number in (1, 2)]
        time.sleep(0.5)
        third = scripted_peer.dial(port, info_hash, [("watch", 3)], 3)
        print("third closed=%d" % third.closed)
        check(third.closed, "the third connection stayed open")
        for peer in peers:
            peer.watch(lambda p: False, 0.5)
            check(not peer.closed, "one of the first two connections was closed")
        check("refused connection with 127.0.0.1:%d" % third.sock.getsockname()[1] in session.peer_log(),
              "no refusal logged:\n" + session.peer_log())
    finally:
        session.stop()
    check(sanitizer_clean(session.output()), session.output())


def bandwidth(dltool, work, torrent, info_hash, payload):
    port = free_port()
    session = Session(dltool, work, "bandwidth", torrent, os.path.dirname(payload), "--set", "trackerDisabled=1",
                      "--set", "preferredPort=%d" % port, "--set", "bandwidthKiB=10", "--seed-for", "120")
    try:
        check(wait_listening(port, 60), "the session does not listen on %d" % port)
        time.sleep(0.5)
        pieces = (os.path.getsize(os.path.join(payload, "a.bin")) + os.path.getsize(os.path.join(payload, "b.bin"))) // 262144
        leecher = scripted_peer.Leecher(port, info_hash, pieces, 262144)
        # After one 8-s window of the upload meter: the first burst fills
        # it before the throttle has a rate to act on.
        rate = leecher.rate(20, warmup=8)
        check(rate is not None, "the leecher got no piece (closed=%d)" % leecher.closed)
        print("rate=%.2f KiB/s" % (rate / 1024))
        check(10 * 1024 <= rate <= 13 * 1024, "rate %.2f KiB/s outside 10..13" % (rate / 1024))
        leecher.sock.close()
    finally:
        session.stop()
    check(sanitizer_clean(session.output()), session.output())


def main():
    if len(sys.argv) != 3 or sys.argv[2] not in ("same-peer", "surplus", "bandwidth"):
        print(__doc__)
        return 64
    dltool, name = sys.argv[1], sys.argv[2]
    skip_unless("mktorrent")
    with tempfile.TemporaryDirectory(prefix="manager_rules.") as work:
        payload = os.path.join(work, "seed", "pay")
        write_payload(payload, 4 * 1048576)
        torrent = os.path.join(work, "t.torrent")
        info_hash = make_torrent(dltool, payload, torrent)
        if name == "same-peer":
            same_peer(dltool, work, torrent, info_hash)
        elif name == "surplus":
            surplus(dltool, work, torrent, info_hash)
        else:
            bandwidth(dltool, work, torrent, info_hash, payload)
    print("ok")
    return 0


if __name__ == "__main__":
    sys.exit(main())
