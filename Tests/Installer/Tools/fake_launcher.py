#!/usr/bin/env python3
"""A stand-in for the process that launches the installer in hidden mode.

  fake_launcher.py --port-file PF --log LOG [--hello-status N] [--no-hello-reply]
                   [--close-after-hello] [--cancel-after S] [--toggle-after S]
                   [--finished-status N] [--after-hello HEX]... [--serve-for S]

Listens on 127.0.0.1 on an ephemeral port, writes the port to PF and serves
one connection. Every header frame it receives becomes one JSON line in LOG
(its length, raw bytes, the fields of the record and the payload of the
frame that follows it, in hex). It answers the handshake and hello (0x7001
with --hello-status, default 0) and the finished notice (0x7001 with
--finished-status), then sends each --after-hello frame as raw bytes (the
length word included) and, after the given seconds, a cancel (0x8002) or a
show/hide request (0x8005). It ends when the installer closes the
connection or after --serve-for seconds (default 30).

The record is read from its published layout, not from the installer's
code: 52 bytes of native little-endian fields.

  offset 0 u8 big-endian flag, 1 u8 flags (bit 0 expects a reply, bit 1 is a
  reply), 2 u16 zero, 4 u32 code, 8 seven u32 parameters, 36 u32 request id,
  40 u32 zero, 44 u32 payload size, 48 u32 payload word.
"""
import argparse
import json
import os
import select
import socket
import struct
import sys
import threading
import time

HEADER = struct.Struct("<BBHI7IIIII")
assert HEADER.size == 52

HANDSHAKE = 0x7000
ANSWER = 0x7001
HELLO = 0x8001
FINISHED = 0x8002  # from the launcher: cancel
PROGRESS = 0x8003
TEXT = 0x8004
TOGGLE = 0x8005

EXPECTS_REPLY = 1
IS_REPLY = 2


def header(code, flags=0, params=(), request_id=0, size=0):
    words = list(params) + [0] * (7 - len(params))
    return HEADER.pack(0, flags, 0, code, *words, request_id, 0, size, 0)


def frame(data):
    return struct.pack("<I", len(data)) + data


def decode(raw):
    fields = HEADER.unpack(raw)
    return {"byte0": fields[0], "flags": fields[1], "zero1": fields[2], "code": fields[3],
            "params": list(fields[4:11]), "id": fields[11], "zero2": fields[12], "nDataSize": fields[13],
            "word": fields[14]}


class Peer:
    def __init__(self, conn, log, args):
        self.conn = conn
        self.log = log
        self.args = args
        self.lock = threading.Lock()
        self.counter = 101
        self.deadline = time.monotonic() + args.serve_for
        self.timers = []

    def send(self, data):
        with self.lock:
            try:
                self.conn.sendall(data)
            except OSError:
                pass

    def request(self, code):
        with self.lock:
            self.counter += 1
            request_id = self.counter
        self.send(frame(header(code, request_id=request_id)))

    def read_exact(self, n):
        data = b""
        while len(data) < n:
            left = self.deadline - time.monotonic()
            if left <= 0:
                return None
            ready, _, _ = select.select([self.conn], [], [], min(left, 0.5))
            if not ready:
                continue
            try:
                chunk = self.conn.recv(n - len(data))
            except OSError:
                return None
            if not chunk:
                return None
            data += chunk
        return data

    def write_log(self, entry):
        self.log.write(json.dumps(entry) + "\n")
        self.log.flush()

    def after_hello(self):
        for text in self.args.after_hello:
            self.send(bytes.fromhex(text))
        for seconds, code in ((self.args.cancel_after, FINISHED), (self.args.toggle_after, TOGGLE)):
            if seconds is not None:
                timer = threading.Timer(seconds, self.request, (code,))
                timer.daemon = True
                timer.start()
                self.timers.append(timer)

    def serve(self):
        index = 0
        while True:
            word = self.read_exact(4)
            if word is None:
                return
            (length,) = struct.unpack("<I", word)
            if length > 1 << 24:
                self.write_log({"index": index, "length": length, "error": "length"})
                return
            raw = self.read_exact(length)
            if raw is None:
                return
            entry = {"index": index, "length": length, "raw": raw.hex()}
            index += 1
            if length != HEADER.size:
                entry["error"] = "header length"
                self.write_log(entry)
                return
            entry.update(decode(raw))
            entry["payload"] = ""
            if entry["nDataSize"]:
                word = self.read_exact(4)
                if word is None:
                    return
                (plen,) = struct.unpack("<I", word)
                payload = self.read_exact(plen) if plen == entry["nDataSize"] else None
                if payload is None:
                    entry["error"] = "payload length %d" % plen
                    self.write_log(entry)
                    return
                entry["payload"] = payload.hex()
            self.write_log(entry)
            if not self.answer(entry):
                return

    def reply(self, entry, status):
        self.send(frame(header(ANSWER, IS_REPLY, [status], entry["id"])))

    def answer(self, entry):
        """Answers one message; false ends the connection."""
        code = entry["code"] & 0xFFFF
        if entry["index"] == 0:
            if code == HANDSHAKE:
                self.send(frame(header(0)))
            return True
        if code == HELLO:
            if self.args.no_hello_reply:
                return True
            self.reply(entry, self.args.hello_status)
            if self.args.close_after_hello:
                return False
            self.after_hello()
        elif code == FINISHED and entry["flags"] & EXPECTS_REPLY:
            self.reply(entry, self.args.finished_status)
        return True


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--port-file", required=True)
    parser.add_argument("--log", required=True)
    parser.add_argument("--hello-status", type=int, default=0)
    parser.add_argument("--no-hello-reply", action="store_true")
    parser.add_argument("--close-after-hello", action="store_true")
    parser.add_argument("--cancel-after", type=float)
    parser.add_argument("--toggle-after", type=float)
    parser.add_argument("--finished-status", type=int, default=0)
    parser.add_argument("--after-hello", action="append", default=[])
    parser.add_argument("--serve-for", type=float, default=30.0)
    args = parser.parse_args()

    listener = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    listener.bind(("127.0.0.1", 0))
    listener.listen(1)
    temporary = args.port_file + ".tmp"
    with open(temporary, "w") as f:
        f.write("%d\n" % listener.getsockname()[1])
    os.replace(temporary, args.port_file)

    with open(args.log, "a") as log:
        ready, _, _ = select.select([listener], [], [], args.serve_for)
        if not ready:
            return 1
        conn, _ = listener.accept()
        listener.close()
        peer = Peer(conn, log, args)
        try:
            peer.serve()
        finally:
            for timer in peer.timers:
                timer.cancel()
            with peer.lock:
                conn.close()
    return 0


if __name__ == "__main__":
    sys.exit(main())
