#!/usr/bin/env python3
"""Logs the raw request line of every HTTP request and answers 200.

  stats_logger.py --log FILE [--silent]

Prints "PORT N" first. With --silent it accepts each request and never
answers. Standard library only; runs until killed.
"""
import sys

sys.dont_write_bytecode = True
from request_log import RequestLogHandler, serve  # noqa: E402


class Handler(RequestLogHandler):
    silent = False

    def do_GET(self):
        self.log_request_line()
        if self.silent:
            self.hold_until_closed()
            return
        self.answer(200)


def main():
    args = sys.argv[1:]
    if len(args) < 2 or args[0] != "--log":
        sys.stderr.write(__doc__)
        return 2
    Handler.silent = "--silent" in args[2:]
    serve(Handler, args[1])
    return 0


if __name__ == "__main__":
    sys.exit(main())
