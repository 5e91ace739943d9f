#!/usr/bin/env python3
"""Hostile peers against `dltool wire seed`, one connection per row.

  scripted_peer.py DLTOOL [--rows NAME,NAME...]

The connection manager's checks import the fake peers below instead:
Listener accepts and answers every handshake, dial() opens a connection
to a session and plays a script on it (handshake, requests, silences,
oversize prefixes), and Leecher keeps requests outstanding and measures
what arrives.

Makes a 16 MiB payload of 64 pieces and its torrent under a temporary
folder, starts two seeds (one that unchokes every interested peer, one
with --choke-all), and for each row connects, sends a handshake (the
row's, or a good one), reads ours, sends the row's bytes and watches what
comes back: whether we close, how many piece messages we send, and the
close reason in our connection log. Prints one line per row,
  row=NAME closed=0|1 pieces=K reason=TEXT ok=0|1
and exits 0 only when every row is ok.
"""
import argparse
import os
import re
import shutil
import socket
import struct
import subprocess
import sys
import tempfile
import time

PIECES = 64
PIECE_LENGTH = 262144
BLOCK = 16384


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def msg(id_, payload=b""):
    return struct.pack(">IB", len(payload) + 1, id_) + payload


def request(index, begin, length):
    return msg(6, struct.pack(">III", index, begin, length))


INTERESTED = msg(2)

# name, the handshake change, the bytes after it, whether to wait for our
# unchoke first, the seed (plain or choked), whether we must close, the
# text our log must hold, and the least number of piece messages.
ROWS = [
    ("length-byte-18", "byte0", b"", False, "plain", True, "Invalid handshake", 0),
    ("wrong-info-hash", "hash", b"", False, "plain", True, "Invalid handshake", 0),
    ("our-own-peer-id", "self", b"", False, "plain", True, "connected to self", 0),
    ("have-length-6", None, struct.pack(">IBIB", 6, 4, 1, 0), False, "plain", True,
     "Invalid size for a have msg:6", 0),
    ("have-index-n", None, msg(4, struct.pack(">I", PIECES)), False, "plain", True,
     "peer sent a HAVE for a piece > numPieces!", 0),
    ("bitfield-short", None, msg(5, b"\xff" * (PIECES // 8 - 1)), False, "plain", True,
     "bitfield received was too small!", 0),
    ("prefix-131073", None, struct.pack(">I", 131073), False, "plain", True,
     "peer trying to send too much data:131073", 0),
    ("id-9", None, msg(9), False, "plain", True, "got unknown message", 0),
    ("request-wrapping", None, request(0, 0xFFFFFFF0, 0x20), True, "plain", True, "request outside its piece", 0),
    ("request-length-0", None, request(0, 0, 0), True, "plain", True, "request outside its piece", 0),
    ("request-while-choked", None, INTERESTED + request(0, 0, BLOCK), False, "choked", False, "recv request: 0,0,16384", 0),
    ("requests-2049", None, b"".join(request(i % PIECES, (i // PIECES) % 16 * BLOCK, BLOCK) for i in range(2049)),
     True, "plain", False, "recv request: 0,0,16384", 2048),
]


class Peer:
    def __init__(self, port):
        self.sock = socket.create_connection(("127.0.0.1", port), timeout=10)
        self.buf = b""
        self.closed = False
        self.pieces = 0
        self.unchoked = False

    def fill(self, timeout):
        self.sock.settimeout(timeout)
        try:
            data = self.sock.recv(1 << 20)
        except socket.timeout:
            return False
        except OSError:
            data = b""
        if not data:
            self.closed = True
            return False
        self.buf += data
        return True

    def read_exact(self, n, timeout=10):
        deadline = time.time() + timeout
        while len(self.buf) < n and not self.closed and time.time() < deadline:
            self.fill(max(0.01, deadline - time.time()))
        if len(self.buf) < n:
            return None
        out, self.buf = self.buf[:n], self.buf[n:]
        return out

    def messages(self):
        while len(self.buf) >= 4:
            (length,) = struct.unpack(">I", self.buf[:4])
            if len(self.buf) < 4 + length:
                return
            body, self.buf = self.buf[4:4 + length], self.buf[4 + length:]
            if body[:1] == b"\x07":
                self.pieces += 1
            elif body[:1] == b"\x01":
                self.unchoked = True

    def watch(self, until, timeout):
        """Reads until until(self) or a close or the time-out."""
        deadline = time.time() + timeout
        while not until(self) and not self.closed and time.time() < deadline:
            self.fill(max(0.01, min(0.2, deadline - time.time())))
            self.messages()


def handshake_bytes(info_hash, peer_id):
    return b"\x13BitTorrent protocol" + b"\0" * 8 + info_hash + peer_id


class Listener:
    """A fake peer that listens: it accepts every connection, reads the
    caller's handshake, answers with its own and keeps the connection open
    until stopped."""

    def __init__(self, info_hash, peer_id=b"-SP0001-listener0000"):
        import threading
        self.info_hash, self.peer_id = info_hash, peer_id
        self.sock = socket.socket()
        self.sock.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        self.sock.bind(("127.0.0.1", 0))
        self.sock.listen(16)
        self.sock.settimeout(0.2)
        self.port = self.sock.getsockname()[1]
        self.accepted = []
        self.stopping = False
        self.thread = threading.Thread(target=self._run, daemon=True)
        self.thread.start()

    def _run(self):
        while not self.stopping:
            try:
                conn, _ = self.sock.accept()
            except OSError:
                continue
            self.accepted.append(conn)
            conn.settimeout(5)
            try:
                conn.recv(68)
                conn.sendall(handshake_bytes(self.info_hash, self.peer_id))
            except OSError:
                pass

    def stop(self):
        self.stopping = True
        self.thread.join()
        for conn in self.accepted:
            conn.close()
        self.sock.close()


def dial(port, info_hash, script, number=0):
    """Connects to a session on port and plays script, a list of steps:
      ("handshake", None|"self"|bytes)  reads ours, sends one (None: a
                                         fresh peer id, "self": ours back)
      ("send", bytes)                   ("silence", seconds)
      ("watch", seconds)                reads until closed or the time
    Returns the Peer; peer.closed tells whether the session closed it."""
    peer = Peer(port)
    for step in script:
        kind = step[0]
        if kind == "handshake":
            ours = peer.read_exact(68)
            if ours is None:
                break
            peer_id = b"-SP0001-scripted%04d" % number
            if step[1] == "self":
                peer_id = ours[48:68]
            elif isinstance(step[1], bytes):
                peer_id = step[1]
            peer.sock.sendall(handshake_bytes(info_hash, peer_id))
        elif kind == "send":
            try:
                peer.sock.sendall(step[1])
            except OSError:
                peer.closed = True
        elif kind == "silence":
            time.sleep(step[1])
        elif kind == "watch":
            peer.watch(lambda p: False, step[1])
    return peer


class Leecher(Peer):
    """A fake leecher on a seeding session: interested, then `pipeline`
    block requests always outstanding over the torrent's blocks."""

    def __init__(self, port, info_hash, pieces, piece_length, pipeline=8):
        super().__init__(port)
        self.info_hash, self.pieces, self.piece_length, self.pipeline = info_hash, pieces, piece_length, pipeline
        self.bytes = 0
        self.arrivals = []
        self.first_piece = None
        self.next_block = 0

    def messages(self):
        while len(self.buf) >= 4:
            (length,) = struct.unpack(">I", self.buf[:4])
            if len(self.buf) < 4 + length:
                return
            body, self.buf = self.buf[4:4 + length], self.buf[4 + length:]
            if body[:1] == b"\x07":
                self.bytes += len(body) - 9
                self.arrivals.append((time.time(), len(body) - 9))
                if self.first_piece is None:
                    self.first_piece = time.time()
                self.request(1)
            elif body[:1] == b"\x01":
                self.unchoked = True

    def request(self, count):
        blocks = self.piece_length // BLOCK
        out = b""
        for _ in range(count):
            block = self.next_block % (self.pieces * blocks)
            self.next_block += 1
            out += request(block // blocks, block % blocks * BLOCK, BLOCK)
        self.sock.sendall(out)

    def rate(self, seconds, warmup=0):
        """Bytes per second over at least `seconds`, from `warmup` seconds
        after the first piece on. A throttled upload comes in bursts after
        pauses: the span runs from the start of one burst to the start of
        the first burst after `seconds`, so that it holds whole cycles."""
        ours = self.read_exact(68)
        if ours is None:
            return None
        self.sock.sendall(handshake_bytes(self.info_hash, b"-SP0001-leecher00000") + INTERESTED)
        self.watch(lambda p: p.unchoked, 20)
        if not self.unchoked:
            return None
        self.request(self.pipeline)
        self.watch(lambda p: p.first_piece is not None, 20)
        if self.first_piece is None:
            return None
        self.watch(lambda p: time.time() - p.first_piece >= warmup + 2 * seconds, warmup + 2 * seconds + 5)
        times = [t for t, _ in self.arrivals]
        starts = [i for i in range(1, len(times))
                  if times[i] - times[i - 1] >= 0.5 and times[i] >= self.first_piece + warmup]
        if not starts:
            return (self.bytes - self.arrivals[0][1]) / (times[-1] - times[0])
        first = starts[0]
        last = next((i for i in starts if times[i] - times[first] >= seconds), None)
        if last is None:
            return None
        received = sum(length for _, length in self.arrivals[first:last])
        return received / (times[last] - times[first])


def run_row(number, row, info_hash, ports, logs):
    name, change, payload, wait_unchoke, seed, must_close, text, least_pieces = row
    peer = Peer(ports[seed])
    local_port = peer.sock.getsockname()[1]
    ours = peer.read_exact(68)
    if ours is None:
        return name, False, 0, "no handshake from the seed", False
    handshake = bytearray(b"\x13BitTorrent protocol" + b"\0" * 8 + info_hash + b"-SP0001-scripted%04d" % number)
    if change == "byte0":
        handshake[0] = 18
    elif change == "hash":
        handshake[28] ^= 0xFF
    elif change == "self":
        handshake[48:68] = ours[48:68]
    peer.sock.sendall(bytes(handshake))
    if wait_unchoke:
        peer.sock.sendall(INTERESTED)
        peer.watch(lambda p: p.unchoked, 10)
    peer.sock.sendall(payload)
    if must_close:
        peer.watch(lambda p: False, 10)
    else:
        peer.watch(lambda p: p.pieces >= max(least_pieces, 1), 20 if least_pieces else 2)
        peer.watch(lambda p: p.closed, 0.5)
    closed, pieces = peer.closed, peer.pieces
    peer.sock.close()
    log_path = os.path.join(logs, "127.0.0.1-%d.log" % local_port)
    log = ""
    for _ in range(50):
        if os.path.exists(log_path):
            with open(log_path, errors="replace") as f:
                log = f.read()
            if text in log:
                break
        time.sleep(0.1)
    found = text in log
    ok = closed == must_close and found and pieces >= least_pieces
    if not must_close and least_pieces == 0:
        ok = ok and pieces == 0
    reason = text if found else "(not in the log)"
    closes = [line.split(" ", 2)[-1] for line in log.splitlines() if "closing connection" in line]
    return name, closed, pieces, reason + (" closes=%d" % len(closes)), ok


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("dltool")
    parser.add_argument("--rows")
    args = parser.parse_args()
    rows = ROWS
    if args.rows:
        wanted = args.rows.split(",")
        rows = [r for r in ROWS if r[0] in wanted]
    work = tempfile.mkdtemp(prefix="scripted_peer.")
    seeds = []
    try:
        payload = os.path.join(work, "payload.bin")
        with open(payload, "wb") as f:
            f.write(os.urandom(PIECES * PIECE_LENGTH))
        torrent = os.path.join(work, "t.torrent")
        subprocess.run([args.dltool, "torrent", "make", "--piece-length", str(PIECE_LENGTH), "--out", torrent,
                        payload], check=True, stdout=subprocess.DEVNULL)
        info = subprocess.run([args.dltool, "torrent", "info", torrent], check=True, capture_output=True,
                              text=True).stdout
        info_hash = bytes.fromhex(re.search(r"^info_hash=([0-9a-f]{40})$", info, re.M).group(1))
        ports = {}
        logs = {}
        for kind in ("plain", "choked"):
            ports[kind] = free_port()
            logs[kind] = os.path.join(work, "logs-" + kind)
            os.mkdir(logs[kind])
            command = [args.dltool, "wire", "seed", "--torrent", torrent, "--folder", work, "--listen",
                       str(ports[kind]), "--for", "600", "--log", logs[kind]]
            if kind == "choked":
                command.append("--choke-all")
            proc = subprocess.Popen(command, stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
            seeds.append(proc)
            line = proc.stdout.readline()
            if not line.startswith("listening="):
                print("seed did not start: %r" % line)
                return 1
        failed = 0
        for number, row in enumerate(rows):
            name, closed, pieces, reason, ok = run_row(number, row, info_hash, ports, logs[row[4]])
            print("row=%s closed=%d pieces=%d reason=%s ok=%d" % (name, closed, pieces, reason, ok), flush=True)
            failed += not ok
        for proc in seeds:
            proc.terminate()
        for proc in seeds:
            out, err = proc.communicate(timeout=30)
            print("seed: " + " ".join(line for line in out.splitlines() if line.startswith(("handshakes", "closed_by"))))
            if proc.returncode != 0:
                print("seed exited %d" % proc.returncode)
                failed += 1
            if "Sanitizer" in err or "runtime error:" in err:
                print("seed: sanitizer report\n" + err)
                failed += 1
        print("rows=%d failed=%d" % (len(rows), failed))
        return 1 if failed else 0
    finally:
        for proc in seeds:
            if proc.poll() is None:
                proc.kill()
                proc.wait()
        shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    sys.exit(main())
