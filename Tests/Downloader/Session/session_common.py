"""Shared pieces of the session checks: a seeded payload, its metainfo and
piece tree, the HTTP servers, and running dltool session. Standard library
only; everything is written below a temporary folder."""
import os
import random
import subprocess
import sys

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.abspath(os.path.join(HERE, "..", "..", ".."))
HARNESS = os.path.join(ROOT, "Tests", "Source", "Packages", "Streaming", "Servers", "http_harness.py")
PIECE_TREE = os.path.join(ROOT, "Tests", "Downloader", "Tools", "make_piece_tree.py")
PIECE = 262144
QUIET = ["--set", "trackerDisabled=1", "--set", "upnpMode=0", "--set", "noLocalPeers=1"]


def check(condition, text):
    if not condition:
        print("FAILED: %s" % text)
        sys.exit(1)


def write_payload(folder):
    """8 MiB in two files and a zero-length file, from a fixed seed."""
    rng = random.Random(9)
    os.makedirs(folder, exist_ok=True)
    sizes = {"a.bin": 5 * 1048576 + 1234, "b.bin": 3 * 1048576 - 1234, "c.empty": 0}
    for name, size in sizes.items():
        with open(os.path.join(folder, name), "wb") as f:
            f.write(bytes(rng.getrandbits(8) for _ in range(size)) if size < 65536 else rng.randbytes(size))
    return sorted(sizes)


def make_torrent(dltool, payload, out, server):
    subprocess.run([dltool, "torrent", "make", "--piece-length", str(PIECE), "--key", "disable p2p=1",
                    "--key", "direct download=%s" % server, "--out", out, payload],
                   check=True, stdout=subprocess.DEVNULL)


def make_piece_tree(payload, out):
    subprocess.run([sys.executable, PIECE_TREE, payload, out, "--piece-length", str(PIECE)], check=True)


class Servers:
    """The HTTP servers of http_harness.py, stopped on leaving."""

    def __init__(self, work, root):
        self.state = os.path.join(work, "h")
        out = subprocess.run([sys.executable, HARNESS, "start", "--state", self.state, "--root", root],
                             check=True, capture_output=True, text=True).stdout
        self.ports = dict(line.split("=", 1) for line in out.split() if "=" in line)

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        subprocess.run([sys.executable, HARNESS, "stop", "--state", self.state], check=False)

    def gets(self):
        path = os.path.join(self.state, "nginx", "requests.log")
        if not os.path.exists(path):
            return 0
        with open(path) as f:
            return sum(1 for line in f if "GET " in line)


def session(dltool, *args, timeout=60):
    """Runs dltool session; returns (exit code, key=value dict, output)."""
    done = subprocess.run([dltool, "session", *args], capture_output=True, text=True, timeout=timeout)
    values = {}
    for line in done.stdout.splitlines():
        if "=" in line and not line.startswith("status "):
            key, value = line.split("=", 1)
            values[key] = value
    return done.returncode, values, done.stdout + done.stderr


def status_codes(output):
    """The codes of every status line, in order."""
    found = []
    for line in output.splitlines():
        if line.startswith("status "):
            fields = dict(part.split("=", 1) for part in line.split()[1:])
            found.append([int(c) for c in fields["codes"].split(",") if c])
    return found
