#!/usr/bin/env python3
"""Bad input from peers while a session leeches from a real one.

  bad_input.py DLTOOL

opentracker on loopback and a python3-libtorrent seed (lt_peer.py) serve
a 16 MiB torrent of two files and an empty one. Our session announces,
and before its first connect tick scripted_peer.py dials it four times:
a length prefix of 131073, a have of length 6, 70 KiB of random bytes
before any handshake, and our own peer id in the handshake. Each of those
connections is closed with its log line, the session still completes
from the seed (every file cmp-equal, no .part left), and it never dials
its own listening port although the tracker lists it.
Prints "ok" and exits 0 when all of it holds, 77 when a tool is missing.
"""
import filecmp
import os
import struct
import subprocess
import sys
import tempfile

from interop_common import skip_unless
from manager_common import Session, check, realpeers, sanitizer_clean, wait_listening, write_payload
from realpeers import free_port, wait_for
import scripted_peer

ROWS = [
    ("prefix-131073", [("handshake", None), ("send", struct.pack(">I", 131073)), ("watch", 10)],
     "peer trying to send too much data:131073"),
    ("have-length-6", [("handshake", None), ("send", struct.pack(">IBIB", 6, 4, 1, 0)), ("watch", 10)],
     "Invalid size for a have msg:6"),
    ("garbage-before-handshake", [("send", os.urandom(70 * 1024)), ("watch", 10)], "Invalid handshake"),
    ("our-own-peer-id", [("handshake", "self"), ("watch", 10)], "connected to self"),
]


def main():
    if len(sys.argv) != 2:
        print(__doc__)
        return 64
    dltool = sys.argv[1]
    skip_unless("mktorrent", "opentracker", "libtorrent")
    with tempfile.TemporaryDirectory(prefix="bad_input.") as work:
        payload = os.path.join(work, "seed", "pay")
        names = write_payload(payload, 16 * 1048576)
        torrent = os.path.join(work, "t.torrent")
        tracker = realpeers.tracked_torrent(payload, torrent, 18)
        info_hash = realpeers.info_hash(torrent)
        session = None
        with tracker, realpeers.LibtorrentPeer(torrent, os.path.join(work, "seed"), seed=True) as seed:
            try:
                check(tracker.wait_for_seeders(), "the tracker does not list the seed")
                port = free_port()
                out = os.path.join(work, "out")
                session = Session(dltool, work, "leech", torrent, out, "--set", "preferredPort=%d" % port,
                                  "--connect-tick", "4000")
                check(wait_listening(port, 30), "the session does not listen on %d" % port)
                for number, (name, script, line) in enumerate(ROWS):
                    peer = scripted_peer.dial(port, info_hash, script, number)
                    local = peer.sock.getsockname()[1]
                    peer.sock.close()
                    logged = wait_for(lambda: line in session.connection_log(local), 5)
                    print("row=%s closed=%d logged=%d" % (name, peer.closed, logged), flush=True)
                    check(peer.closed and logged, "%s: closed=%d, log:\n%s" % (name, peer.closed,
                                                                               session.connection_log(local)))
                # The tracker lists our own address among the peers, which the
                # session must not dial.
                listed = subprocess.run([dltool, "tracker", "announce", "--torrent", torrent, "--url", tracker.url,
                                         "--port", str(free_port())], capture_output=True, text=True).stdout
                check("peer=127.0.0.1:%d" % port in listed, "the tracker does not list us:\n" + listed)
                code = session.wait(120)
                output = session.output()
                check(code == 0 and "result=2" in output, "the session ended with %d:\n%s" % (code, output))
                for name in names:
                    check(filecmp.cmp(os.path.join(payload, name), os.path.join(out, "pay", name), shallow=False),
                          "%s differs" % name)
                leftovers = [f for f in os.listdir(os.path.join(out, "pay")) if f.endswith(".part")]
                check(not leftovers, "left over: %r" % leftovers)
                log = session.peer_log()
                check("attempting to connect to 127.0.0.1:%d" % seed.port in log, "never dialled the seed:\n" + log)
                check("connect to 127.0.0.1:%d" % port not in log, "dialled its own port:\n" + log)
                check(sanitizer_clean(output), output)
            finally:
                if session is not None and session.process.poll() is None:
                    session.stop()
    print("ok")
    return 0


if __name__ == "__main__":
    sys.exit(main())
