#!/usr/bin/env python3
"""Serves a folder over HTTP/1.1 on loopback at a fixed total rate, so that
a download lasts long enough to be paused, stopped or destroyed part-way.

  paced_server.py --root DIR --rate BYTES_PER_SECOND [--log FILE]

Prints "port=P" once it listens and serves until killed or until its
standard input closes. One token bucket serves every connection, so the
rate holds however many requests run at once. Standard library only.
"""
import argparse
import functools
import sys
import threading
import time
from http.server import SimpleHTTPRequestHandler, ThreadingHTTPServer

CHUNK = 16384


class Bucket:
    def __init__(self, rate):
        self.rate = rate
        self.lock = threading.Lock()
        self.next = time.monotonic()

    def take(self, count):
        with self.lock:
            now = time.monotonic()
            start = max(now, self.next)
            self.next = start + count / self.rate
        delay = start - now
        if delay > 0:
            time.sleep(delay)


class Handler(SimpleHTTPRequestHandler):
    protocol_version = "HTTP/1.1"
    bucket = None
    log_path = None

    def log_message(self, format, *args):
        if self.log_path:
            with open(self.log_path, "a") as log:
                log.write((format % args) + "\n")

    def copyfile(self, source, outputfile):
        while True:
            chunk = source.read(CHUNK)
            if not chunk:
                return
            self.bucket.take(len(chunk))
            outputfile.write(chunk)


class Server(ThreadingHTTPServer):
    daemon_threads = True

    def handle_error(self, request, client_address):
        # A client that goes away mid-answer (a stopped download) is no fault.
        if not isinstance(sys.exc_info()[1], (BrokenPipeError, ConnectionResetError)):
            super().handle_error(request, client_address)


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--root", required=True)
    parser.add_argument("--rate", type=int, required=True)
    parser.add_argument("--log")
    args = parser.parse_args()
    Handler.bucket = Bucket(args.rate)
    Handler.log_path = args.log
    server = Server(("127.0.0.1", 0), functools.partial(Handler, directory=args.root))
    print("port=%d" % server.server_address[1], flush=True)
    threading.Thread(target=server.serve_forever, daemon=True).start()
    # Ends with the check that started it, even when the check dies.
    sys.stdin.read()
    server.shutdown()


if __name__ == "__main__":
    main()
