"""Shared pieces of the swarm checks: the payload, its torrent and tracker,
our dltool session as a process, and reading its logs. Standard library
only; everything is written below a temporary folder."""
import os
import re
import shutil
import signal
import subprocess
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "Tools"))
import realpeers  # noqa: E402,F401  (the checks reach it through this module)
from realpeers import wait_for  # noqa: E402,F401  (and its wait_for)

# Our leecher: the manager's 50-ms tick, no port mapping, no local peers.
LEECH = ["--connect-tick", "50", "--set", "upnpMode=0", "--set", "noLocalPeers=1"]


def skip_unless(*programs):
    missing = realpeers.missing_programs(*programs)
    if missing:
        print("skipped: missing " + ", ".join(missing))
        sys.exit(77)


class Checks:
    """Collects failed checks; the script's exit code."""

    def __init__(self):
        self.failures = []

    def check(self, condition, text):
        print(("ok: " if condition else "FAIL: ") + text, flush=True)
        if not condition:
            self.failures.append(text)
        return condition

    def exit_code(self):
        return 1 if self.failures else 0


class Work:
    """A temporary folder, removed on leaving unless INTEROP_KEEP is set."""

    def __init__(self, name):
        self.path = tempfile.mkdtemp(prefix="interop.%s." % name)

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        if os.environ.get("INTEROP_KEEP"):
            print("kept " + self.path)
        else:
            shutil.rmtree(self.path, ignore_errors=True)
        return False

    def join(self, *parts):
        return os.path.join(self.path, *parts)


def sizes(total):
    """Two files and a zero-length one, total bytes in all."""
    first = total * 5 // 8 + 1234
    return {"pay/a.bin": first, "pay/sub/b.bin": total - first, "pay/empty.bin": 0}


class Swarm:
    """A seeded payload below work/src/pay, its mktorrent torrent announcing
    to a whitelisted opentracker (entered by the caller)."""

    def __init__(self, work, total, piece_log, seed=7):
        self.source = work.join("src")
        realpeers.write_payload(self.source, sizes(total), seed=seed)
        self.torrent = work.join("t.torrent")
        self.tracker = realpeers.tracked_torrent(os.path.join(self.source, "pay"), self.torrent, piece_log)

    def differing(self, folder):
        return realpeers.differing_files(self.source, folder)


class Session:
    """dltool session TORRENT --save SAVE ARGS... --log-dir LOGS as a process
    whose output goes to a file; wait or stop it, then read result= and the
    logs."""

    def __init__(self, dltool, torrent, save, logs, *args, wrap=()):
        os.makedirs(save, exist_ok=True)
        os.makedirs(logs, exist_ok=True)
        self.logs = logs
        self.out_path = os.path.join(logs, "dltool.out")
        # wrap: a command that runs ours, such as "ip netns exec NS".
        command = [*wrap, dltool, "session", torrent, "--save", save, "--log-dir", logs, "--status-every", "5000",
                   *args]
        self.started = time.monotonic()
        with open(self.out_path, "wb") as out:
            self.process = subprocess.Popen(command, stdout=out, stderr=subprocess.STDOUT,
                                            stdin=subprocess.DEVNULL)
        self.ended = None

    def output(self):
        with open(self.out_path, errors="replace") as f:
            return f.read()

    def values(self):
        found = {}
        for line in self.output().splitlines():
            if "=" in line and not line.startswith(("status ", "message=")):
                key, value = line.split("=", 1)
                found[key] = value
        return found

    def wait(self, seconds):
        """The exit code, None when it still runs after seconds."""
        try:
            code = self.process.wait(timeout=seconds)
        except subprocess.TimeoutExpired:
            return None
        if self.ended is None:
            self.ended = time.monotonic()
        return code

    def seconds(self):
        return (self.ended or time.monotonic()) - self.started

    def stop(self, seconds=60):
        if self.process.poll() is None:
            self.process.send_signal(signal.SIGTERM)
        code = self.wait(seconds)
        if code is None:
            self.process.kill()
            code = self.process.wait()
        return code

    def connection_logs(self):
        """(name, text) of every per-connection log ("a.b.c.d-port.log")."""
        found = []
        for root, _, names in os.walk(self.logs):
            for name in names:
                if re.fullmatch(r"\d+\.\d+\.\d+\.\d+-\d+\.log", name):
                    with open(os.path.join(root, name), errors="replace") as f:
                        found.append((name, f.read()))
        return sorted(found)

    def sanitizer_report(self):
        return re.search(r"Sanitizer|runtime error:", self.output()) is not None


def check_leech(checks, ours, swarm, out, label=""):
    """Gives our leecher 120 s (then stops it) and checks that it ended with
    result=2, left the seeder's files and nothing else below out, and drew
    no sanitizer report. Prints the tail of its output after a failure."""
    code = ours.wait(120)
    if code is None:
        ours.stop()
    values = ours.values()
    checks.check(code == 0 and values.get("result") == "2",
                 "%sexit %s result=%s in %.1f s" % (label, code, values.get("result"), ours.seconds()))
    differ = swarm.differing(out)
    checks.check(not differ, "%severy file equal, nothing left over %s" % (label, differ or ""))
    checks.check(not ours.sanitizer_report(), "%sno sanitizer report" % label)
    if checks.failures:
        print(ours.output()[-3000:])


def log_lines(text):
    """The lines of one of our logs without their time of day."""
    return [re.sub(r"^\d\d:\d\d:\d\d\.\d+ ", "", line) for line in text.splitlines()]


def early_closes(text, lengths):
    """The connections of one per-connection log that we closed, or saw
    closed, after a handshake while the peer still lacked pieces. A
    connection starts at "Local port is"; the peer's pieces come from its
    bitfield ("peer missing total: M of N"), its haves, and the pieces we
    sent it whole: a leecher that finishes on our last block may quit
    before its have for that piece leaves."""
    found = []
    pieces = len(lengths)
    handshake, missing, had, sent = False, pieces, set(), {}
    for line in log_lines(text):
        if line.startswith("Local port is"):
            handshake, missing, had, sent = False, pieces, set(), {}
        elif line.startswith("PeerID:"):
            handshake = True
        elif line.startswith("peer missing total: "):
            missing = int(line.split()[3])
        elif line.startswith("recv have "):
            had.add(int(line.split()[2]))
        elif line.startswith("sent piece: "):
            index, _, length = (int(x) for x in line.split()[2].split(","))
            sent[index] = sent.get(index, 0) + length
            if sent[index] >= lengths[index]:
                had.add(index)
        elif line.startswith("closing connection...") and handshake and missing - len(had) > 0:
            found.append("closed with %d of %d pieces missing" % (missing - len(had), pieces))
    return found


def piece_sizes(torrent):
    """The length of each piece of a torrent, from its piece length and the
    lengths of its files."""
    with open(torrent, "rb") as f:
        data = f.read()
    length = int(re.search(rb"12:piece lengthi(\d+)e", data).group(1))
    total = sum(int(n) for n in re.findall(rb"6:lengthi(\d+)e", data))
    count = (total + length - 1) // length
    return [min(length, total - i * length) for i in range(count)]


def seed_to(dltool, leecher):
    """Our session seeds a complete copy (checked at start) to a
    libtorrent or an aria2 leecher that finds it through the tracker."""
    skip_unless("opentracker", "mktorrent", "libtorrent" if leecher == "libtorrent" else "aria2c")
    checks = Checks()
    with Work("seed_to_" + leecher) as work:
        swarm = Swarm(work, 16 << 20, 18)
        seed = work.join("seed")
        shutil.copytree(swarm.source, seed)
        with swarm.tracker:
            ours = Session(dltool, swarm.torrent, seed, work.join("logs"), "--seed-for", "300", *LEECH)
            # Listening and announced: the tracker has our address.
            announced = wait_for(lambda: "message=Connected in" in ours.output(), 60)
            checks.check(announced, "our seeder announced")
            out = work.join("out")
            started = time.monotonic()
            if leecher == "libtorrent":
                with realpeers.LibtorrentPeer(swarm.torrent, out, seed=False, seconds=120) as peer:
                    code = peer.wait(130)
                closing = peer.closing()
                checks.check(peer.finished() and closing.get("disconnects") == "0",
                             "libtorrent finished, disconnects=%s before torrent_finished" %
                             closing.get("disconnects"))
            else:
                with realpeers.Aria2(swarm.torrent, out, seed=False) as peer:
                    code = peer.wait(120)
            took = time.monotonic() - started
            differ = swarm.differing(out)
            checks.check(code == 0 and not differ and took <= 120,
                         "%s completed in %.1f s (exit %s), files equal %s" % (leecher, took, code, differ or ""))
            if code != 0 or differ:
                print(peer.output[-3000:])
            result = ours.stop()
        values = ours.values()
        checks.check(result == 0 and values.get("result") == "2",
                     "our seeder exits %s with result=%s after SIGTERM" % (result, values.get("result")))
        sizes = piece_sizes(swarm.torrent)
        logs = ours.connection_logs()
        early = [(name, what) for name, text in logs for what in early_closes(text, sizes)]
        served = sum(1 for _, text in logs if "sent piece: " in text)
        checks.check(served >= 1 and not early, "%d connection(s) served pieces, none closed before the peer had "
                     "every piece %s" % (served, early or ""))
        checks.check(not ours.sanitizer_report(), "no sanitizer report")
        if checks.failures:
            print(ours.output()[-3000:])
    return checks.exit_code()
