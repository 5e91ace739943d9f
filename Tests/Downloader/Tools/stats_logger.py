#!/usr/bin/env python3
"""Logs the raw request line of every HTTP request and answers 200.

  stats_logger.py --log FILE [--silent]

Prints "PORT N" first. With --silent it accepts each request and never
answers. Standard library only; runs until killed.
"""
import select
import socket
import sys
import threading
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer


class Handler(BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.0"
    log_path = None
    silent = False
    lock = threading.Lock()

    def log_message(self, format, *args):
        pass

    def do_GET(self):
        with self.lock, open(self.log_path, "a") as log:
            log.write(self.requestline + "\n")
        if self.silent:
            while True:
                readable, _, _ = select.select([self.connection], [], [], 1.0)
                if readable:
                    try:
                        if not self.connection.recv(1, socket.MSG_PEEK):
                            return
                    except OSError:
                        return
        self.send_response(200)
        self.send_header("Content-Length", "0")
        self.end_headers()


def main():
    args = sys.argv[1:]
    if len(args) < 2 or args[0] != "--log":
        sys.stderr.write(__doc__)
        return 2
    Handler.log_path = args[1]
    Handler.silent = "--silent" in args[2:]
    server = ThreadingHTTPServer(("127.0.0.1", 0), Handler)
    server.daemon_threads = True
    print("PORT %d" % server.server_address[1], flush=True)
    server.serve_forever()
    return 0


if __name__ == "__main__":
    sys.exit(main())
