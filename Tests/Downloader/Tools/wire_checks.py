#!/usr/bin/env python3
"""The peer wire against standard BitTorrent software on loopback.

  wire_checks.py DLTOOL CHECK

  lt-leech    we leech from a python3-libtorrent seed: a 32 MiB two-file
              torrent with 256 KiB pieces, the same made by mktorrent with
              1 MiB pieces, and once with libtorrent's default encryption
  lt-seed     a libtorrent leecher downloads from `dltool wire seed`
  aria2-seed  aria2 downloads from us, finding us through mini_tracker.py
  idle        aria2 and libtorrent interested and choked (--choke-all) for
              5 minutes: we close none of their connections, libtorrent's
              stays open and its longest silence (between keep-alives) is
              within the receive time-out; the same with aria2 and the
              receive time-out at 60 s (no floor) is printed

Every peer runs on a free loopback port with its state under a temporary
folder and is killed by pid at the end. Exit 77 when a peer program is
missing.
"""
import hashlib
import os
import re
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import time

TOOLS = os.path.dirname(os.path.abspath(__file__))
LT_PYTHON = "/usr/bin/python3"
LT_PEER = os.path.join(TOOLS, "lt_peer.py")
TRACKER = os.path.join(TOOLS, "mini_tracker.py")
DEBUG_LOG = ["--log", os.environ["WIRE_LOG"]] if os.environ.get("WIRE_LOG") else []


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def fields(text):
    return dict(line.split("=", 1) for line in text.splitlines() if "=" in line)


def sanitizer_report(text):
    return re.search(r"Sanitizer|runtime error:", text or "") is not None


def sha1(path):
    digest = hashlib.sha1()
    with open(path, "rb") as f:
        for block in iter(lambda: f.read(1 << 20), b""):
            digest.update(block)
    return digest.hexdigest()


class Run:
    def __init__(self, dltool):
        self.dltool = dltool
        self.work = tempfile.mkdtemp(prefix="wire_checks.")
        self.procs = []
        self.failures = 0

    def close(self):
        for proc in self.procs:
            if proc.poll() is None:
                proc.kill()
                proc.wait()
        if not os.environ.get("WIRE_KEEP"):
            shutil.rmtree(self.work, ignore_errors=True)

    def check(self, condition, text):
        print(("ok: " if condition else "FAIL: ") + text, flush=True)
        self.failures += not condition

    def start(self, command, wait_for="listening="):
        proc = subprocess.Popen(command, stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True)
        self.procs.append(proc)
        if wait_for:
            line = proc.stdout.readline()
            if not line.startswith(wait_for):
                raise RuntimeError("%s did not start: %r" % (command[0], line))
            return proc, int(line.strip().split("=")[1])
        return proc, None

    def stop(self, proc, sig=signal.SIGTERM, timeout=60):
        if proc.poll() is None:
            proc.send_signal(sig)
        out, _ = proc.communicate(timeout=timeout)
        return out

    def payload(self, name="pay"):
        """A 32 MiB folder of two files; returns its folder."""
        src = os.path.join(self.work, "src")
        folder = os.path.join(src, name)
        os.makedirs(folder, exist_ok=True)
        with open(os.path.join(folder, "a.bin"), "wb") as f:
            f.write(os.urandom(20000000))
        with open(os.path.join(folder, "b.bin"), "wb") as f:
            f.write(os.urandom(32 * 1024 * 1024 - 20000000))
        return src, folder

    def lt_torrent(self, folder, piece_length, announce=None):
        out = os.path.join(self.work, "lt-%d.torrent" % piece_length)
        command = [LT_PYTHON, LT_PEER, "make", folder, out, "--piece-length", str(piece_length)]
        if announce:
            command += ["--announce", announce]
        subprocess.run(command, check=True)
        return out

    def same_files(self, src, out, name="pay"):
        return all(sha1(os.path.join(src, name, f)) == sha1(os.path.join(out, name, f)) for f in ("a.bin", "b.bin"))


def lt_leech(run):
    src, folder = run.payload()
    mk = os.path.join(run.work, "mk.torrent")
    subprocess.run(["mktorrent", "-l", "20", "-o", mk, folder], check=True, stdout=subprocess.DEVNULL)
    cases = [("256 KiB pieces", run.lt_torrent(folder, 262144), []),
             ("1 MiB pieces (mktorrent)", mk, []),
             ("default encryption", run.lt_torrent(folder, 262144), ["--default-encryption"])]
    for name, torrent, extra in cases:
        port = free_port()
        seed, _ = run.start([LT_PYTHON, LT_PEER, "seed", torrent, src, "--port", str(port), "--for", "120"] + extra)
        out = os.path.join(run.work, "out-%d" % port)
        os.mkdir(out)
        started = time.time()
        result = subprocess.run([run.dltool, "wire", "leech", "--torrent", torrent, "--folder", out, "--peer",
                                 "127.0.0.1:%d" % port, "--timeout", "120"] + DEBUG_LOG, capture_output=True, text=True)
        seconds = time.time() - started
        run.stop(seed, signal.SIGKILL)
        got = fields(result.stdout)
        run.check(not sanitizer_report(result.stderr), "%s: no sanitizer report" % name)
        run.check(got.get("complete") == "1" and got.get("closed_by_us") == "0" and run.same_files(src, out),
                  "%s: complete=%s closed_by_us=%s close_reason=%s files equal=%s in %.1f s" % (
                      name, got.get("complete"), got.get("closed_by_us"), got.get("close_reason"),
                      run.same_files(src, out) if got.get("complete") == "1" else False, seconds))


def lt_seed(run):
    src, folder = run.payload()
    torrent = run.lt_torrent(folder, 262144)
    seed, port = run.start([run.dltool, "wire", "seed", "--torrent", torrent, "--folder", src, "--listen",
                            str(free_port()), "--for", "300"])
    out = os.path.join(run.work, "out")
    os.mkdir(out)
    leech = subprocess.run([LT_PYTHON, LT_PEER, "leech", torrent, out, "--peer", "127.0.0.1:%d" % port,
                            "--timeout", "120"], capture_output=True, text=True)
    seed_out = run.stop(seed)
    ours = fields(seed_out)
    run.check(not sanitizer_report(seed_out), "no sanitizer report")
    theirs = fields(leech.stdout)
    print("\n".join(line for line in leech.stdout.splitlines() if not line.startswith("progress=")))
    disconnects = [line for line in leech.stdout.splitlines() if line.startswith("disconnect=")]
    # A close from our side reaches libtorrent as end of file or a reset.
    from_us = [d for d in disconnects if re.search(r"end of file|reset|closed by", d, re.I)]
    run.check(leech.returncode == 0 and theirs.get("complete") == "1" and run.same_files(src, out),
              "libtorrent completed with equal files")
    run.check(ours.get("closed_by_us") == "0" and not from_us,
              "closed_by_us=%s max_queue=%s pieces_out=%s disconnects from us=%d" % (
                  ours.get("closed_by_us"), ours.get("max_queue"), ours.get("pieces_out"), len(from_us)))


def aria2_leech(run, port, torrent, out, extra_seconds=None):
    command = ["aria2c", "--enable-dht=false", "--bt-enable-lpd=false", "--enable-peer-exchange=false",
               "--bt-require-crypto=false", "--seed-ratio=0.0", "--seed-time=0", "--listen-port=%d" % port,
               "--dir", out, "--summary-interval=0", "--console-log-level=warn", torrent]
    return command


def aria2_seed(run):
    src, folder = run.payload()
    ours_port = free_port()
    tracker, tracker_port = run.start([sys.executable, TRACKER, "--peers", "127.0.0.1:%d" % ours_port])
    torrent = run.lt_torrent(folder, 262144, "http://127.0.0.1:%d/announce" % tracker_port)
    seed, _ = run.start([run.dltool, "wire", "seed", "--torrent", torrent, "--folder", src, "--listen",
                         str(ours_port), "--for", "300"] + DEBUG_LOG)
    out = os.path.join(run.work, "out")
    os.mkdir(out)
    aria = subprocess.run(aria2_leech(run, free_port(), torrent, out), capture_output=True, text=True, timeout=200)
    seed_out = run.stop(seed)
    ours = fields(seed_out)
    run.check(not sanitizer_report(seed_out), "no sanitizer report")
    run.stop(tracker, signal.SIGKILL)
    run.check(aria.returncode == 0 and run.same_files(src, out),
              "aria2 exit=%d, files equal=%s" % (aria.returncode, aria.returncode == 0 and run.same_files(src, out)))
    # aria2 tries an encrypted handshake first and falls back to plaintext;
    # that first connection fails our handshake check.
    fallback = ours.get("closed_by_us") == "1" and ours.get("close_reason") == "Invalid handshake"
    run.check(ours.get("closed_by_us") == "0" or fallback, "closed_by_us=%s close_reason=%s max_queue=%s pieces_out=%s" % (
        ours.get("closed_by_us"), ours.get("close_reason"), ours.get("max_queue"), ours.get("pieces_out")))


def read_logs(folder):
    """Per connection log: the times of the peer's messages, the keep-alives
    among them, our close reason (None while open) and whether the peer
    closed."""
    out = []
    for name in sorted(os.listdir(folder)):
        if not name.startswith("127.0.0.1-"):
            continue
        times, keepalives, ours, theirs, previous = [], 0, None, False, ""
        with open(os.path.join(folder, name), errors="replace") as f:
            for line in f:
                m = re.match(r"(\d\d):(\d\d):(\d\d\.\d+) (.*)", line.rstrip("\n"))
                if not m:
                    continue
                text = m.group(4)
                if text.startswith(("recv ", "processing handshake")):
                    times.append(int(m.group(1)) * 3600 + int(m.group(2)) * 60 + float(m.group(3)))
                    keepalives += text == "recv keepalive"
                if text == "closing connection...":
                    if previous == "Connection handle was closed.":
                        theirs = True
                    else:
                        ours = previous
                previous = text
        gaps = [(b - a) % 86400 for a, b in zip(times, times[1:])]
        out.append({"gap": max(gaps) if gaps else 0.0, "keepalives": keepalives, "ours": ours, "theirs": theirs})
    return out


def idle(run, seconds=int(os.environ.get("WIRE_IDLE_SECONDS", "300"))):
    src, folder = run.payload()
    runs = []
    for label, leecher, extra in (("aria2, floor", "aria2", []), ("libtorrent, floor", "lt", []),
                                  ("aria2, 60 s, no floor", "aria2", ["--receive-timeout", "60"])):
        ours_port = free_port()
        logs = os.path.join(run.work, "logs-%d" % ours_port)
        os.mkdir(logs)
        tracker, tracker_port = run.start([sys.executable, TRACKER, "--peers", "127.0.0.1:%d" % ours_port])
        torrent = run.lt_torrent(folder, 262144, "http://127.0.0.1:%d/announce" % tracker_port)
        shutil.move(torrent, torrent + "." + str(ours_port))
        torrent += "." + str(ours_port)
        seed, _ = run.start([run.dltool, "wire", "seed", "--torrent", torrent, "--folder", src, "--listen",
                             str(ours_port), "--for", str(seconds), "--choke-all", "--log", logs] + extra)
        out = os.path.join(run.work, "out-%d" % ours_port)
        os.mkdir(out)
        if leecher == "aria2":
            peer, _ = run.start(aria2_leech(run, free_port(), torrent, out), wait_for=None)
        else:
            peer, _ = run.start([LT_PYTHON, LT_PEER, "leech", torrent, out, "--peer", "127.0.0.1:%d" % ours_port,
                                 "--timeout", str(seconds + 30)], wait_for=None)
        runs.append((label, seed, peer, tracker, logs))
    for label, seed, peer, tracker, logs in runs:
        # The seed ends by itself after its --for seconds.
        ours = fields(seed.communicate(timeout=seconds + 60)[0])
        peer.kill()
        tracker.kill()
        connections = read_logs(logs)
        # aria2's first, encrypted, attempt fails our handshake check; it
        # then comes back in plaintext.
        faults = [c["ours"] for c in connections if c["ours"] not in (None, "Invalid handshake")]
        gap = max([c["gap"] for c in connections] or [0.0])
        keepalives = sum(c["keepalives"] for c in connections)
        text = ("%s: handshakes=%s connections=%d closed by us for a time-out or fault=%d (%s) closed by the peer=%d "
                "keepalives=%d longest gap=%.1f s" % (
                    label, ours.get("handshakes"), len(connections), len(faults), "; ".join(faults),
                    sum(c["theirs"] for c in connections), keepalives, gap))
        if "no floor" in label:
            print("info: " + text, flush=True)
        elif label.startswith("libtorrent"):
            # libtorrent keeps the idle connection and sends keep-alives.
            run.check(not faults and ours.get("handshakes") == "1" and keepalives > 0 and gap <= 150, text)
        else:
            # aria2 drops an idle choked connection itself and comes back;
            # none of its connections may be closed by us.
            run.check(not faults and ours.get("handshakes", "0") != "0", text)


def main():
    if len(sys.argv) != 3:
        print(__doc__)
        return 64
    dltool, check = sys.argv[1], sys.argv[2]
    checks = {"lt-leech": lt_leech, "lt-seed": lt_seed, "aria2-seed": aria2_seed, "idle": idle}
    if check not in checks:
        print(__doc__)
        return 64
    needed = {"lt-leech": ["mktorrent"], "aria2-seed": ["aria2c"], "idle": ["aria2c"]}.get(check, [])
    if not os.path.exists(LT_PYTHON) or subprocess.run([LT_PYTHON, "-c", "import libtorrent"]).returncode != 0 or \
            any(shutil.which(tool) is None for tool in needed):
        print("skipped: a peer program is missing")
        return 77
    run = Run(dltool)
    try:
        checks[check](run)
    finally:
        run.close()
    return 1 if run.failures else 0


if __name__ == "__main__":
    sys.exit(main())
