#!/usr/bin/env python3
"""dltool session against opentracker in whitelist mode on loopback.

  tracker.py DLTOOL announce|refused

announce  a private torrent made by mktorrent: the session's info hash is the
          one transmission-show prints; with the hash whitelisted, a second
          announce for it gets our listening port back and no status line
          shows code 12.
refused   with an empty whitelist a status line shows code 12.
"""
import os
import re
import shutil
import socket
import subprocess
import sys
import tempfile
import time

from session_common import check, session, status_codes


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def main():
    dltool, name = sys.argv[1], sys.argv[2]
    for tool in ("opentracker", "mktorrent", "transmission-show"):
        if shutil.which(tool) is None:
            print("%s is not installed" % tool)
            sys.exit(77)
    with tempfile.TemporaryDirectory() as work:
        os.chmod(work, 0o755)
        payload = os.path.join(work, "payload.bin")
        with open(payload, "wb") as f:
            f.write(os.urandom(300000))
        port = free_port()
        url = "http://127.0.0.1:%d/announce" % port
        torrent = os.path.join(work, "t.torrent")
        subprocess.run(["mktorrent", "-p", "-l", "16", "-a", url, "-o", torrent, payload], check=True,
                       stdout=subprocess.DEVNULL)
        shown = subprocess.run(["transmission-show", torrent], capture_output=True, text=True, check=True).stdout
        found = re.search(r"Hash(?: v1)?:\s*([0-9a-fA-F]{40})", shown)
        check(found, "no hash in:\n" + shown)
        info_hash = found.group(1).upper()
        root = os.path.join(work, "chroot")
        os.mkdir(root)
        os.chmod(root, 0o755)
        with open(os.path.join(root, "whitelist"), "w") as f:
            f.write(info_hash.lower() + "\n" if name == "announce" else "")
        command = ["opentracker", "-i", "127.0.0.1", "-p", str(port), "-P", str(port), "-d", root, "-w", "whitelist"]
        if os.geteuid() == 0:
            command[-2:-2] = ["-u", "nobody"]
        tracker = subprocess.Popen(command, cwd=root, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        try:
            for _ in range(100):
                try:
                    socket.create_connection(("127.0.0.1", port), 0.2).close()
                    break
                except OSError:
                    time.sleep(0.05)
            time.sleep(0.5)  # the list is read on a thread of its own
            listen = free_port()
            args = [torrent, "--save", os.path.join(work, "out"), "--set", "upnpMode=0", "--set", "noLocalPeers=1",
                    "--set", "preferredPort=%d" % listen, "--status-every", "0", "--stop-after", "4"]
            if name == "announce":
                runner = subprocess.Popen([dltool, "session", *args], stdout=subprocess.PIPE,
                                          stderr=subprocess.STDOUT, text=True)
                time.sleep(2)
                other = subprocess.run([dltool, "tracker", "announce", "--torrent", torrent, "--url", url,
                                        "--port", "7002"], capture_output=True, text=True).stdout
                text = runner.communicate(timeout=60)[0]
                check(runner.returncode == 2, text)
                check("infohash=%s" % info_hash in text, "hash differs from %s:\n%s" % (info_hash, text))
                check("peer=127.0.0.1:%d" % listen in other, "our port is not listed:\n" + other)
                check(not any(12 in codes for codes in status_codes(text)), "code 12 shown:\n" + text)
            else:
                code, got, text = session(dltool, *args)
                check(code == 2, text)
                check(any(12 in codes for codes in status_codes(text)), "no code 12:\n" + text)
        finally:
            tracker.terminate()
            tracker.wait(timeout=10)
    print("ok")


if __name__ == "__main__":
    main()
