"""The HTTP servers of the tracker checks: every raw request line is
appended to a log file, and a request may be held open, never answered,
until the client closes the connection. Standard library only."""
import select
import socket
import threading
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer


class RequestLogHandler(BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.0"
    log_path = None
    log_lock = threading.Lock()

    def log_message(self, format, *args):
        pass

    def log_request_line(self):
        with self.log_lock, open(self.log_path, "a") as log:
            log.write(self.requestline + "\n")

    def hold_until_closed(self):
        while True:
            readable, _, _ = select.select([self.connection], [], [], 1.0)
            if readable:
                try:
                    if not self.connection.recv(1, socket.MSG_PEEK):
                        return
                except OSError:
                    return

    def answer(self, status, body=b""):
        self.send_response(status)
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        self.wfile.write(body)


def serve(handler, log_path):
    """Prints "PORT N" for a loopback port of its own, then serves until killed."""
    handler.log_path = log_path
    server = ThreadingHTTPServer(("127.0.0.1", 0), handler)
    server.daemon_threads = True
    print("PORT %d" % server.server_address[1], flush=True)
    server.serve_forever()
