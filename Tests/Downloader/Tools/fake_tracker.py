#!/usr/bin/env python3
"""A scripted HTTP tracker for the tracker client's checks.

  fake_tracker.py serve --log FILE     prints "PORT N", then answers
                                       GET /<row>/announce?... from TABLE
                                       and appends every raw request line
                                       to FILE, until killed
  fake_tracker.py seeds DIR            writes each row's body to DIR/<row>

Row "silent" accepts the request and never answers (it holds the
connection until the client closes it). Standard library only.
"""
import os
import sys

sys.dont_write_bytecode = True
from request_log import RequestLogHandler, serve  # noqa: E402


def compact(count):
    return b"".join(bytes([127, 0, 0, 1, 0x1B, 0x59 + i]) for i in range(count // 6)) + b"x" * (count % 6)


def string(data):
    return str(len(data)).encode() + b":" + data


WIDE = b"http://1.[0-2147483647]/x"

# row: (status, body)
TABLE = {
    "ok": (200, b"d2:ip9:127.0.0.15:peers" + string(compact(6)) + b"e"),
    "notbencoded": (200, b"<html>not a tracker</html>"),
    "interval": (200, b"d8:intervali1800ee"),
    "e400": (400, b""),
    "e404": (404, b""),
    "e410": (410, b""),
    "e500": (500, b""),
    "failure101": (200, b"d14:failure reasoni101ee"),
    "failure104": (200, b"d14:failure reasoni104ee"),
    "notauthorized": (200, b"d14:failure reason" +
                      string(b"Requested download is not authorized for use with this tracker.") + b"e"),
    "direct": (200, b"d6:directd9:thresholdi65536e3:url" + string(b"http://127.0.0.[1-3]/pieces/") +
               b"e5:peerslee"),
    "compact12": (200, b"d5:peers" + string(compact(12)) + b"e"),
    "compact13": (200, b"d5:peers" + string(compact(13)) + b"e"),
    "peerlist": (200, b"d5:peersld2:ip8:10.0.0.24:porti7001e7:peer id3:abcei5eee"),
    "nested": (200, b"d5:peers" + b"l" * 100000 + b"e" * 100000 + b"e"),
    "wide": (200, b"d6:directd3:url" + string(WIDE) + b"e5:peerslee"),
    "silent": (None, b""),
}


class Handler(RequestLogHandler):
    def do_GET(self):
        self.log_request_line()
        row = self.path.lstrip("/").split("/", 1)[0]
        status, body = TABLE.get(row, (404, b""))
        if status is None:
            self.hold_until_closed()
            return
        self.answer(status, body)


def main():
    if len(sys.argv) == 3 and sys.argv[1] == "seeds":
        os.makedirs(sys.argv[2], exist_ok=True)
        for name, (_, body) in TABLE.items():
            if body:
                with open(os.path.join(sys.argv[2], name), "wb") as f:
                    f.write(body)
        return 0
    if len(sys.argv) == 4 and sys.argv[1] == "serve" and sys.argv[2] == "--log":
        serve(Handler, sys.argv[3])
        return 0
    sys.stderr.write(__doc__)
    return 2


if __name__ == "__main__":
    sys.exit(main())
