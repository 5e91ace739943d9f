#!/usr/bin/env python3
"""An HTTP tracker that answers every announce with one fixed compact
peer list, so that a standard client can find a peer we name.

  mini_tracker.py --peers HOST:PORT[,HOST:PORT...] [--port P]

Prints "listening=P" and serves until killed.
"""
import argparse
import http.server
import socket
import struct
import sys


def compact(peers):
    out = b""
    for peer in peers.split(","):
        host, port = peer.rsplit(":", 1)
        out += socket.inet_aton(host) + struct.pack(">H", int(port))
    return out


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--peers", required=True)
    parser.add_argument("--port", type=int, default=0)
    args = parser.parse_args()
    peers = compact(args.peers)
    body = b"d8:intervali30e5:peers%d:%se" % (len(peers), peers)

    class Handler(http.server.BaseHTTPRequestHandler):
        def do_GET(self):
            self.send_response(200)
            self.send_header("Content-Type", "text/plain")
            self.send_header("Content-Length", str(len(body)))
            self.end_headers()
            self.wfile.write(body)

        def log_message(self, *unused):
            pass

    server = http.server.HTTPServer(("127.0.0.1", args.port), Handler)
    print("listening=%d" % server.server_address[1], flush=True)
    server.serve_forever()
    return 0


if __name__ == "__main__":
    sys.exit(main())
