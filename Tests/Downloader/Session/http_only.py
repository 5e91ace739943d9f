#!/usr/bin/env python3
"""dltool session against nginx and the fault server on loopback.

  http_only.py DLTOOL download|forbidden|lock|listen|disk|bad-input

download   an 8 MiB two-file torrent (and a zero-length file) comes in over
           HTTP alone, leaving no part file or trailer; a second run over the
           finished folder sends no GET.
forbidden  a server that answers 403 raises code 12, then ends the run with
           errorKind 7 and errorCode 403.
lock       a second session over the same folder fails with errorKind 6
           while the first runs, and succeeds after it.
listen     with 6881-6890 held the session listens on 6891; with the whole
           range held set-up still succeeds and a status line shows code 4.
disk       (root only, in a private mount namespace) on a 2 MiB tmpfs with no
           server answering: code 16 and running until --stop-after; with
           noDiskPause errorKind 2 and errorCode = missing - available.
bad-input  profile 3 fails with errorKind 1 before anything is made.
"""
import glob
import os
import shutil
import socket
import subprocess
import sys
import tempfile
import time

from session_common import (QUIET, Servers, check, make_piece_tree, make_torrent, session, status_codes,
                            write_payload)

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "Tools"))
from realpeers import differing_files  # noqa: E402


def check_no_trailer(out, payload, files):
    """Only the payload's files remain, each of its own size and none ending
    in a meta data trailer's footer ("ATEM")."""
    found = sorted(os.path.relpath(os.path.join(d, f), out) for d, _, names in os.walk(out) for f in names)
    check(found == [os.path.join("game", f) for f in files], "files under the save folder: %r" % found)
    for f in files:
        path = os.path.join(out, "game", f)
        check(os.path.getsize(path) == os.path.getsize(os.path.join(payload, f)), "%s changed its size" % f)
        with open(path, "rb") as data:
            data.seek(max(0, os.path.getsize(path) - 8))
            check(not data.read(8).startswith(b"ATEM"), "%s ends in a trailer" % f)


def main():
    dltool, name = sys.argv[1], sys.argv[2]
    if shutil.which("nginx") is None and not os.path.exists("/usr/sbin/nginx"):
        print("nginx is not installed")
        sys.exit(77)
    with tempfile.TemporaryDirectory() as work:
        payload = os.path.join(work, "src", "game")
        files = write_payload(payload)
        www = os.path.join(work, "www")
        make_piece_tree(payload, os.path.join(www, "p"))
        out = os.path.join(work, "out")
        torrent = os.path.join(work, "t.torrent")
        with Servers(work, www) as servers:
            nginx = "http://127.0.0.1:%s/p/" % servers.ports["nginx"]
            make_torrent(dltool, payload, torrent, nginx)
            if name == "download":
                started = time.monotonic()
                code, got, text = session(dltool, torrent, "--save", out, *QUIET)
                check(code == 0 and got.get("result") == "2", text)
                check(time.monotonic() - started < 60, "took too long")
                # Equal files and nothing else: no part file, no trailer.
                differ = differing_files(os.path.dirname(payload), out)
                check(not differ, "differing or left over: %r" % differ)
                before = servers.gets()
                code, got, text = session(dltool, torrent, "--save", out, *QUIET)
                check(code == 0 and got.get("result") == "2", text)
                check(servers.gets() == before, "the second run asked the server again")
                check_no_trailer(out, payload, files)
            elif name == "forbidden":
                denied = os.path.join(work, "d.torrent")
                make_torrent(dltool, payload, denied, "http://127.0.0.1:%s/deny/p/" % servers.ports["fault"])
                logs = os.path.join(work, "logs")
                code, got, text = session(dltool, denied, "--save", out, "--status-every", "0", "--log-dir", logs,
                                          *QUIET)
                check(code == 1 and got.get("errorKind") == "7" and got.get("errorCode") == "403", text)
                check(any(12 in codes for codes in status_codes(text)), "no status line with code 12:\n" + text)
                peer_logs = "".join(open(p, errors="replace").read()
                                    for p in glob.glob(os.path.join(logs, "**", "peer.log*"), recursive=True))
                check("HTTP download forbidden. Error: 403" in peer_logs, "peer log: %r" % peer_logs[-500:])
            elif name == "lock":
                first = subprocess.Popen([dltool, "session", torrent, "--save", out, "--stop-after", "20", "--seed-for", "30", *QUIET],
                                         stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True)
                try:
                    time.sleep(1.5)
                    code, got, text = session(dltool, torrent, "--save", out, *QUIET)
                    check(code == 1 and got.get("errorKind") == "6", text)
                finally:
                    first.terminate()
                    first.communicate(timeout=30)
                code, got, text = session(dltool, torrent, "--save", out, *QUIET)
                check(code == 0 and got.get("result") == "2", text)
            elif name == "listen":
                for last, expect in ((6890, "6891"), (6999, None)):
                    held = []
                    try:
                        for port in range(6881, last + 1):
                            s = socket.socket()
                            # Closed connections of other runs may linger on the port; a
                            # listener still holds it against every later bind.
                            s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
                            s.bind(("0.0.0.0", port))
                            s.listen(1)
                            held.append(s)
                    except OSError:
                        print("port %d is in use elsewhere" % port)
                        sys.exit(77)
                    try:
                        shutil.rmtree(out, ignore_errors=True)
                        code, got, text = session(dltool, torrent, "--save", out, "--set", "preferredPort=0",
                                                  "--status-every", "0", *QUIET)
                    finally:
                        for s in held:
                            s.close()
                    check(code == 0, text)
                    running = [line for line in text.splitlines() if line.startswith("status state=3")
                               or line.startswith("status state=4")]
                    check(running, text)
                    if expect:
                        check("listenPort=%s " % expect in running[0], text)
                    else:
                        check(4 in status_codes("\n".join(running))[0], text)
            elif name == "disk":
                if os.geteuid() != 0 or shutil.which("unshare") is None:
                    print("needs root and unshare")
                    sys.exit(77)
                small = os.path.join(work, "small")
                os.mkdir(small)
                closed = os.path.join(work, "closed.torrent")
                make_torrent(dltool, payload, closed, "http://127.0.0.1:1/p/")
                # The mount lives only in the namespace of this one command.
                script = ('mount -t tmpfs -o size=2m tmpfs "$1" && shift && df -B1 --output=avail "$0" | tail -1'
                          ' && exec "$@"')
                for extra, expect in (([], 2), (["--set", "noDiskPause=1"], 1)):
                    done = subprocess.run(["unshare", "-m", "--", "sh", "-c", script, small, small, dltool, "session",
                                           closed, "--save", small, "--stop-after", "3", "--status-every", "0",
                                           *QUIET, *extra], capture_output=True, text=True, timeout=60)
                    text = done.stdout + done.stderr
                    if "mount:" in text and done.returncode != expect:
                        print("no tmpfs here: %s" % text)
                        sys.exit(77)
                    check(done.returncode == expect, text)
                    if expect == 2:
                        check(any(16 in codes for codes in status_codes(text)), "no code 16:\n" + text)
                    else:
                        avail = int(text.split()[0])
                        got = dict(line.split("=", 1) for line in done.stdout.splitlines()[1:]
                                   if "=" in line and not line.startswith("status "))
                        check(got.get("errorKind") == "2", text)
                        check(int(got.get("errorCode", "-1")) == 8 * 1048576 - avail, "%d free:\n%s" % (avail, text))
            elif name == "bad-input":
                code, got, text = session(dltool, torrent, "--save", out, "--profile", "3", *QUIET)
                check(code == 1 and got.get("errorKind") == "1", text)
                check(not os.path.exists(out), "the save folder was made")
            else:
                check(False, "unknown check %s" % name)
    print("ok")


if __name__ == "__main__":
    main()
