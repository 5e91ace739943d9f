#!/usr/bin/env python3
"""HTTP answers that nginx will not give, for the streaming tests.

  fault_server.py [--root WWW]

Binds 127.0.0.1 port 0, prints "fault=PORT" and serves until it is
terminated. Routes:
  /stall?after=N          headers and N bytes of a larger declared body, then
                          silence until the client leaves
  /cut?total=N&at=M       M bytes of a declared N, then the connection closes
  /redirect?to=URL        302 to URL
  /status?code=C          status C with a small body
  /nocontent              204 followed by a body
  /echo                   200 listing method=, header=Name: value per header
                          and body= in hexadecimal, one per line
  /huge-length            declares 5,000,000,000 bytes, sends 10, closes
  /count                  "PATH N" per path: the requests seen so far
  /big?size=N             200 with N bytes of text
  /script?case=NAME&split=K
                          the raw bytes of SCRIPTS[NAME] ({base} is this
                          server's http://127.0.0.1:PORT) in two writes split
                          at byte K, 20 ms apart, then the connection closes;
                          case "flood" sends 100 MiB of header lines
  /stall-all/PATH         headers of a large body, then silence, for any PATH
  /wrong-range/PATH       the file PATH below the web root (--root), a ranged
                          GET answered 206 with the range moved by its own
                          length: the next stored chunk, under that range
  /overlong/PATH          a correct 206 for the file, followed by 100 bytes
                          more than it declares
  /deny/PATH              403 for any PATH
Anything else is 404. Every answer closes its connection.
"""
import http.server
import os
import select
import signal
import socket
import sys
import threading
import time
import urllib.parse

# Whole answers for the HTTP client's tests, written byte for byte; the
# fuzz seeds are made from the same table.
SCRIPTS = {
    "length-nospace": b"HTTP/1.0 200 OK\r\nContent-Length:15\r\n\r\n0123456789abcde",
    "length-lowercase": b"HTTP/1.0 200 OK\r\ncontent-length: 15\r\n\r\n0123456789abcdeEXTRA",
    "chunked-lowercase": (b"HTTP/1.1 200 OK\r\ntransfer-encoding: chunked\r\n\r\n"
                          b"4\r\nWiki\r\n5;note=1\r\npedia\r\nA\r\n in chunks\r\n0\r\n\r\n"),
    "one-chunk": b"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nhello\r\n0\r\n\r\n",
    "range": (b"HTTP/1.1 206 Partial Content\r\nContent-Range: bytes 10-19/100\r\nContent-Length: 10\r\n\r\n"
              b"0123456789"),
    "range-bad": b"HTTP/1.1 206 Partial Content\r\nContent-Range: bytes 19-10/100\r\n\r\n0123456789",
    "redirect3": b"HTTP/1.0 302 Found\r\nLocation: {base}/script?case=redirect2\r\nContent-Length: 0\r\n\r\n",
    "redirect2": b"HTTP/1.0 302 Found\r\nLocation: {base}/script?case=redirect1\r\nContent-Length: 0\r\n\r\n",
    "redirect1": b"HTTP/1.0 301 Moved\r\nlocation:\t{base}/script?case=final \r\n\r\n",
    "final": b"HTTP/1.0 200 OK\r\nContent-Type: text/plain\r\n\r\nthe last body",
    "loop": b"HTTP/1.0 302 Found\r\nLocation: {base}/script?case=loop\r\n\r\n",
    "no-location": b"HTTP/1.0 302 Found\r\nContent-Length: 0\r\n\r\n",
    "https-location": b"HTTP/1.0 302 Found\r\nLocation: https://127.0.0.1/\r\n\r\n",
    "cut": b"HTTP/1.0 200 OK\r\nContent-Length: 15\r\n\r\n0123456",
    "cut-chunked": b"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nhello\r\n",
    "bad-chunk": b"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\nzz\r\nhello\r\n0\r\n\r\n",
    "huge-length": b"HTTP/1.0 200 OK\r\nContent-Length: 1099511627776\r\n\r\n0123456789",
    "unsized": b"HTTP/1.0 200 OK\r\nServer: scripted\r\n\r\nread until the server closes",
    "not-found": b"HTTP/1.0 404 Not Found\r\nContent-Length: 9\r\n\r\nnot found",
    "garbage": b"SMTP ready\r\n\r\nno status line here",
    "zero-length": b"HTTP/1.0 200 OK\r\nContent-Length: 0\r\n\r\nsurplus",
    "long-line": b"HTTP/1.0 200 OK\r\nX-Long: " + b"l" * 3000 + b"\r\nContent-Length: 4\r\n\r\nbody",
}
FLOOD_BYTES = 100 << 20

COUNTS = {}
COUNTS_LOCK = threading.Lock()
STOP = threading.Event()
ROOT = None


def parse_range(header, size):
    """The inclusive (first, last) of a "bytes=A-B" header, or None."""
    if not header or not header.startswith("bytes="):
        return None
    first, _, last = header[len("bytes="):].partition("-")
    try:
        first, last = int(first), int(last) if last else size - 1
    except ValueError:
        return None
    if first > last or first >= size:
        return None
    return first, min(last, size - 1)


class Handler(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def log_message(self, format, *args):
        sys.stderr.write("%s\n" % (format % args))

    def head(self, status, length, extra=()):
        self.send_response(status)
        self.send_header("Content-Length", str(length))
        self.send_header("Connection", "close")
        for name, value in extra:
            self.send_header(name, value)
        self.end_headers()
        self.close_connection = True

    def body(self, data):
        try:
            self.wfile.write(data)
            self.wfile.flush()
        except OSError:
            pass

    def answer(self, status, data, extra=()):
        self.head(status, len(data), extra)
        if self.command != "HEAD":
            self.body(data)

    def wait_for_client_to_leave(self):
        while not STOP.is_set():
            readable, _, _ = select.select([self.connection], [], [], 0.5)
            if readable:
                try:
                    if not self.connection.recv(65536):
                        return
                except OSError:
                    return

    def route(self):
        url = urllib.parse.urlsplit(self.path)
        query = dict(urllib.parse.parse_qsl(url.query, keep_blank_values=True))
        with COUNTS_LOCK:
            COUNTS[url.path] = COUNTS.get(url.path, 0) + 1
        length = int(self.headers.get("Content-Length") or 0)
        request_body = self.rfile.read(length) if length > 0 else b""

        def number(name, default=0):
            try:
                return int(query.get(name, default))
            except ValueError:
                return default

        if url.path.startswith("/deny/"):
            self.answer(403, b"forbidden\n")
        elif url.path.startswith("/stall-all/"):
            self.head(200, 1000000)
            self.wait_for_client_to_leave()
        elif url.path.startswith("/wrong-range/") or url.path.startswith("/overlong/"):
            self.ranged_file(url.path)
        elif url.path == "/stall":
            after = number("after")
            self.head(200, after + 1000000)
            self.body(b"s" * after)
            self.wait_for_client_to_leave()
        elif url.path == "/cut":
            total, at = number("total", 1000), number("at", 10)
            self.head(200, total)
            self.body(b"c" * min(at, total))
        elif url.path == "/redirect":
            self.answer(302, b"", [("Location", query.get("to", "/"))])
        elif url.path == "/status":
            code = number("code", 200)
            self.answer(code, b"status %d\n" % code)
        elif url.path == "/nocontent":
            # The header block says nothing of a body; the bytes follow anyway.
            self.send_response(204)
            self.send_header("Connection", "close")
            self.end_headers()
            self.close_connection = True
            self.body(b"a body that a 204 must not have")
        elif url.path == "/echo":
            lines = ["method=%s" % self.command]
            lines += ["header=%s: %s" % (name, value) for name, value in self.headers.items()]
            lines.append("body=%s" % request_body.hex())
            self.answer(200, ("\n".join(lines) + "\n").encode())
        elif url.path == "/huge-length":
            self.head(200, 5000000000)
            self.body(b"h" * 10)
        elif url.path == "/big":
            size = max(number("size"), 0)
            self.head(200, size, [("Content-Type", "text/plain")])
            line = b"Data/big.qpk;1;\n" * 4096
            sent = 0
            while sent < size and self.command != "HEAD":
                chunk = line[:size - sent]
                try:
                    self.wfile.write(chunk)
                except OSError:
                    break
                sent += len(chunk)
        elif url.path == "/script":
            self.script(query.get("case", ""), number("split", -1))
        elif url.path == "/count":
            with COUNTS_LOCK:
                text = "".join("%s %d\n" % (path, n) for path, n in sorted(COUNTS.items()))
            self.answer(200, text.encode())
        else:
            self.answer(404, b"not found\n")

    def script(self, name, split):
        """Raw bytes, not an http.server answer: two writes, then close."""
        self.close_connection = True
        self.connection.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
        try:
            if name == "flood":
                line = b"X-Filler: " + b"f" * 1014 + b"\r\n"
                self.connection.sendall(b"HTTP/1.0 200 OK\r\n")
                for _ in range(FLOOD_BYTES // len(line)):
                    self.connection.sendall(line)
                return
            if name not in SCRIPTS:
                self.connection.sendall(b"HTTP/1.0 404 Not Found\r\nContent-Length: 0\r\n\r\n")
                return
            base = b"http://127.0.0.1:%d" % self.server.server_address[1]
            data = SCRIPTS[name].replace(b"{base}", base)
            split = len(data) if split < 0 else min(split, len(data))
            self.connection.sendall(data[:split])
            if 0 < split < len(data):
                time.sleep(0.02)
            self.connection.sendall(data[split:])
        except OSError:
            pass

    def ranged_file(self, path):
        prefix, _, name = path[1:].partition("/")
        data = None
        if ROOT is not None and ".." not in name.split("/"):
            try:
                data = open(os.path.join(ROOT, urllib.parse.unquote(name)), "rb").read()
            except OSError:
                data = None
        if data is None:
            self.answer(404, b"not found\n")
            return
        wanted = parse_range(self.headers.get("Range"), len(data))
        if wanted is None:
            self.answer(200, data)
            return
        first, last = wanted
        length = last - first + 1
        extra = b""
        if prefix == "wrong-range":
            shift = length if last + length < len(data) else -min(length, first)
            if shift == 0:
                shift = 1 if last + 1 < len(data) else 0
            first, last = first + shift, last + shift
        else:
            extra = b"x" * 100
        self.head(206, length, [("Content-Range", "bytes %d-%d/%d" % (first, last, len(data)))])
        if self.command != "HEAD":
            self.body(data[first:last + 1] + extra)

    do_GET = route
    do_HEAD = route
    do_POST = route


class Server(http.server.ThreadingHTTPServer):
    daemon_threads = True
    allow_reuse_address = False
    # The HTTP client tests open many connections at once.
    request_queue_size = 128


def main():
    global ROOT
    if len(sys.argv) == 3 and sys.argv[1] == "--root":
        ROOT = sys.argv[2]
    server = Server(("127.0.0.1", 0), Handler)
    print("fault=%d" % server.server_address[1], flush=True)
    # Nothing more goes to standard output, whose reader may be gone.
    devnull = os.open(os.devnull, os.O_WRONLY)
    os.dup2(devnull, 1)

    def stop(*_):
        STOP.set()
        threading.Thread(target=server.shutdown, daemon=True).start()

    signal.signal(signal.SIGTERM, stop)
    signal.signal(signal.SIGINT, stop)
    server.serve_forever(poll_interval=0.2)
    server.server_close()


if __name__ == "__main__":
    main()
