"""Shared pieces of the flat-API checks: a payload from a fixed seed, its
metainfo with a piece tree served by paced_server.py at a fixed rate (so
that a run lasts long enough to be paused, stopped or destroyed), and
dltool download run with every outside host turned off. Standard library
only; everything is written below a temporary folder."""
import os
import signal
import subprocess
import sys
import time

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.abspath(os.path.join(HERE, "..", "..", ".."))
sys.path.insert(0, os.path.join(ROOT, "Tests", "Downloader", "Session"))
sys.path.insert(0, os.path.join(ROOT, "Tests", "Downloader", "Tools"))
from session_common import make_piece_tree  # noqa: E402
import realpeers  # noqa: E402

PIECE = 262144
# No tracker (unless a check gives one), no port mapping, no local peers.
QUIET = ["--set", "upnpMode=0", "--set", "noLocalPeers=1"]
NO_TRACKER = ["--set", "trackerDisabled=1"]


def check(condition, text):
    if not condition:
        print("FAILED: %s" % text)
        sys.exit(1)


class PacedServer:
    """paced_server.py on a folder, stopped on leaving."""

    def __init__(self, root, rate=2 * 1048576):
        self.process = subprocess.Popen([sys.executable, "-B", os.path.join(HERE, "paced_server.py"), "--root", root,
                                         "--rate", str(rate)], stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                                        text=True)
        line = self.process.stdout.readline()
        if not line.startswith("port="):
            self.process.kill()
            sys.exit("paced_server.py did not start")
        self.port = int(line.split("=", 1)[1])

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.process.stdin.close()
        try:
            self.process.wait(timeout=10)
        except subprocess.TimeoutExpired:
            self.process.kill()
            self.process.wait()


def write_payload(folder, sizes, seed=11):
    """realpeers.write_payload's files; their names, sorted."""
    realpeers.write_payload(folder, sizes, seed)
    return sorted(sizes)


def make_torrent(dltool, payload, out, server, announce=None):
    keys = ["--key", "disable p2p=1", "--key", "direct download=%s" % server]
    if announce:
        keys += ["--key", "announce=%s" % announce]
    subprocess.run([dltool, "torrent", "make", "--piece-length", str(PIECE), *keys, "--out", out, payload],
                   check=True, stdout=subprocess.DEVNULL)


def environment(work, **extra):
    """Outside hosts off, the registry and the logs below work."""
    env = dict(os.environ)
    for name in list(env):
        if name.lower() in ("http_proxy", "https_proxy", "all_proxy"):
            del env[name]
    env["CORVALDE_REGION_HOSTS"] = ""
    env["CORVALDE_STATS_ENDPOINT"] = ""
    env["XDG_CONFIG_HOME"] = os.path.join(work, "config")
    os.makedirs(env["XDG_CONFIG_HOME"], exist_ok=True)
    env.update(extra)
    return env


class Swarm:
    """A payload, its piece tree below www and its metainfo, whose
    direct-download server is the paced server on port."""

    def __init__(self, dltool, work, www, port, sizes, name="game", seed=11, announce=None):
        self.payload = os.path.join(work, "src-%s" % name, name)
        self.files = write_payload(self.payload, sizes, seed)
        make_piece_tree(self.payload, os.path.join(www, name))
        self.torrent = os.path.join(work, "%s.torrent" % name)
        make_torrent(dltool, self.payload, self.torrent, "http://127.0.0.1:%s/%s/" % (port, name), announce)

    def same(self, out):
        """True when every file came in whole."""
        import filecmp
        return all(filecmp.cmp(os.path.join(self.payload, f), os.path.join(out, os.path.basename(self.payload), f),
                               shallow=False) for f in self.files)


def enable_logging(enginetool, env):
    """Writes "Logging" of "Corvalde Downloader" into the test's own registry."""
    subprocess.run([enginetool, "reg", "set-number", "Corvalde Downloader", "Logging", "1"], check=True, env=env,
                   stdout=subprocess.DEVNULL)


def download(dltool, args, env, timeout=180, cwd=None):
    done = subprocess.run([dltool, "download", *args], capture_output=True, text=True, timeout=timeout, env=env,
                          cwd=cwd)
    return done.returncode, done.stdout, done.stderr


def download_until(dltool, args, env, percent, sig=signal.SIGTERM, timeout=180, cwd=None):
    """Runs dltool download and sends sig once a status line reaches percent;
    returns (exit code, output, seconds from the signal to the exit)."""
    process = subprocess.Popen([dltool, "download", *args], stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                               text=True, env=env, cwd=cwd)
    lines = []
    sent = None
    deadline = time.monotonic() + timeout
    for line in process.stdout:
        lines.append(line)
        if sent is None and line.startswith("status ") and percent_of(line) >= percent:
            process.send_signal(sig)
            sent = time.monotonic()
        if time.monotonic() > deadline:
            process.kill()
            break
    code = process.wait()
    ended = time.monotonic()
    return code, "".join(lines) + process.stderr.read(), (ended - sent) if sent is not None else None


def percent_of(status_line):
    for field in status_line.split():
        if field.startswith("percent="):
            return float(field.split("=", 1)[1])
    return 0.0


def status_lines(output, handle=None):
    found = []
    for line in output.splitlines():
        if not line.startswith("status "):
            continue
        fields = dict(f.split("=", 1) for f in line.split()[1:] if "=" in f)
        if handle is None or fields.get("handle") == str(handle):
            found.append(fields)
    return found
