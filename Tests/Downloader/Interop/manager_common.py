"""Shared pieces of the connection manager's swarm checks: a seeded payload
and its torrent, dltool session as a child process, and the
session's logs. Standard library only; everything lands below the
caller's temporary folder."""
import glob
import os
import re
import socket
import subprocess
import sys
import time

HERE = os.path.dirname(os.path.abspath(__file__))
TOOLS = os.path.join(HERE, "..", "Tools")
sys.path.insert(0, TOOLS)
import realpeers  # noqa: E402,F401  (the checks reach it through this module)

QUIET = ["--set", "upnpMode=0", "--set", "noLocalPeers=1"]


def check(condition, text):
    if not condition:
        print("FAILED: %s" % text, flush=True)
        sys.exit(1)


def write_payload(folder, size):
    """size bytes in two files and a zero-length file, from a fixed seed."""
    first = size * 5 // 8 + 1234
    sizes = {"a.bin": first, "b.bin": size - first, "c.empty": 0}
    realpeers.write_payload(folder, sizes, seed=54)
    return sorted(sizes)


def make_torrent(dltool, payload, out, piece_exponent=18, announce="http://127.0.0.1:9/announce"):
    subprocess.run(["mktorrent", "-l", str(piece_exponent), "-a", announce, "-o", out, payload], check=True,
                   stdout=subprocess.DEVNULL)
    info = subprocess.run([dltool, "torrent", "info", out], check=True, capture_output=True, text=True).stdout
    return bytes.fromhex(re.search(r"^info_hash=([0-9a-f]{40})$", info, re.M).group(1))


class Session:
    """dltool session in the background; logs under work/logs-NAME."""

    def __init__(self, dltool, work, name, torrent, save, *options):
        self.logs = os.path.join(work, "logs-" + name)
        os.mkdir(self.logs)
        self.out_path = os.path.join(work, name + ".out")
        self.out = open(self.out_path, "w")
        command = [dltool, "session", torrent, "--save", save, "--log-dir", self.logs] + QUIET + list(options)
        self.process = subprocess.Popen(command, stdout=self.out, stderr=subprocess.STDOUT)

    def wait(self, timeout):
        try:
            self.process.wait(timeout)
        except subprocess.TimeoutExpired:
            self.process.kill()
            self.process.wait()
            check(False, "session did not end within %d s:\n%s" % (timeout, self.output()))
        self.out.close()
        return self.process.returncode

    def stop(self):
        if self.process.poll() is None:
            self.process.terminate()
        return self.wait(30)

    def output(self):
        with open(self.out_path, errors="replace") as f:
            return f.read()

    def folder(self):
        found = glob.glob(os.path.join(self.logs, "*", "peer.log"))
        return os.path.dirname(found[0]) if found else None

    def peer_log(self):
        folder = self.folder()
        if folder is None:
            return ""
        with open(os.path.join(folder, "peer.log"), errors="replace") as f:
            return f.read()

    def connection_log(self, remote_port):
        folder = self.folder()
        path = os.path.join(folder or self.logs, "127.0.0.1-%d.log" % remote_port)
        if not os.path.exists(path):
            return ""
        with open(path, errors="replace") as f:
            return f.read()


def wait_listening(port, timeout=10):
    deadline = time.time() + timeout
    while time.time() < deadline:
        try:
            socket.create_connection(("127.0.0.1", port), 0.2).close()
            return True
        except OSError:
            time.sleep(0.05)
    return False


def sanitizer_clean(text):
    return "Sanitizer" not in text and "runtime error:" not in text
