#!/usr/bin/env python3
"""dltool's tracker, stats and region groups as a shell user runs them.

  tracker_checks.py DLTOOL CHECK

CHECK is one of
  table        one announce per row of fake_tracker.py's table and the
               fields and status codes each gives; the request lines carry
               "&ip=127.0.0.1" and the encoded hash, peer id and key, and
               the peer log masks the key;
  deadline     a tracker that never answers ends --deadline 2000 after 2.0
               to 2.5 s with reached=0 conditions=2, also for two announces
               at once;
  opentracker  opentracker with a whitelist: a client learns the address of
               an earlier one and of a python3-libtorrent seed that announced
               there; a torrent not on the list gives 12;
  stats        stats send against stats_logger.py: the two requests, the
               encoded message, no request for ptBR or the empty table, and
               the 10-s time-out of each request of a logger that never
               answers;
  region       region contains with resolved and unresolved names.
Servers run on free loopback ports below a temporary folder and are stopped
by their process ids. Exit 77 when a Debian tool is missing.
"""
import os
import shutil
import socket
import subprocess
import sys
import tempfile
import threading
import time
import urllib.parse

from toolrun import check, fields_of, run_tool

sys.dont_write_bytecode = True
HERE = os.path.dirname(os.path.abspath(__file__))
FAKE_TRACKER = os.path.join(HERE, "fake_tracker.py")
STATS_LOGGER = os.path.join(HERE, "stats_logger.py")


def run(*args, expect=0):
    result = run_tool(*args, expect=expect)
    return fields_of(result.stdout), result.stdout


class Server:
    """A server script that prints "PORT N" first; stopped by its pid."""

    def __init__(self, *command):
        self.process = subprocess.Popen(command, stdout=subprocess.PIPE, text=True)
        line = self.process.stdout.readline()
        check(line.startswith("PORT "), "server did not start: %r" % line)
        self.port = int(line.split()[1])

    def stop(self):
        self.process.kill()
        self.process.wait()


def make_torrent(dltool, work, name, size=300000):
    source = os.path.join(work, name)
    with open(source, "wb") as f:
        f.write(os.urandom(size))
    torrent = os.path.join(work, name + ".torrent")
    run(dltool, "torrent", "make", "--piece-length", "65536", "--out", torrent, source)
    info, _ = run(dltool, "torrent", "info", torrent)
    return torrent, info["info_hash"]


LIBTORRENT_SEED = """
import sys, time
import libtorrent as lt
torrent, folder, url = sys.argv[1:4]
ses = lt.session({"listen_interfaces": "127.0.0.1:0", "enable_dht": False, "enable_lsd": False,
                  "enable_upnp": False, "enable_natpmp": False})
params = lt.add_torrent_params()
params.ti = lt.torrent_info(torrent)
params.save_path = folder
params.flags |= lt.torrent_flags.seed_mode
params.trackers = [url]
ses.add_torrent(params)
print("PORT %d" % ses.listen_port(), flush=True)
while True:
    time.sleep(1)
"""


def start_libtorrent_seed(work, torrent, url):
    """A python3-libtorrent seed that announces to url; (process, port) or None."""
    if subprocess.run(["/usr/bin/python3", "-c", "import libtorrent"], capture_output=True).returncode != 0:
        return None
    process = subprocess.Popen(["/usr/bin/python3", "-c", LIBTORRENT_SEED, torrent, work, url],
                               stdout=subprocess.PIPE, text=True)
    line = process.stdout.readline()
    check(line.startswith("PORT "), "libtorrent seed: %r" % line)
    return process, int(line.split()[1])


def announce(dltool, torrent, url, *extra):
    fields, _ = run(dltool, "tracker", "announce", "--torrent", torrent, "--url", url, "--port", "7001", *extra)
    return fields


def table(dltool, work):
    torrent, _ = make_torrent(dltool, work, "a.bin")
    log = os.path.join(work, "requests.log")
    server = Server(sys.executable, FAKE_TRACKER, "serve", "--log", log)
    try:
        base = "http://127.0.0.1:%d/" % server.port
        rows = [
            ("ok", {"status": "200", "peers": "1", "peer": "127.0.0.1:7001", "ip": "127.0.0.1", "conditions": ""}),
            ("notbencoded", {"conditions": "11"}),
            ("interval", {"conditions": "11"}),
            ("e404", {"status": "404", "conditions": "12"}),
            ("e410", {"status": "410", "conditions": "13"}),
            ("e400", {"status": "400", "conditions": "14"}),
            ("e500", {"status": "500", "conditions": "", "reached": "1"}),
            ("failure101", {"conditions": "13"}),
            ("failure104", {"conditions": "14"}),
            ("notauthorized", {"conditions": "12"}),
            ("direct", {"servers": "3", "threshold": "65536", "peers": "0", "conditions": ""}),
            ("compact12", {"peers": "2"}),
            ("compact13", {"peers": "0", "conditions": ""}),
            ("peerlist", {"peers": "1", "peer": "10.0.0.2:7001"}),
            ("nested", {"conditions": "11"}),
            ("wide", {"servers": "1024", "conditions": ""}),
        ]
        for row, wanted in rows:
            got = announce(dltool, torrent, base + row + "/announce")
            for key, value in wanted.items():
                check(got.get(key, "") == value, "%s: %s=%r, wanted %r\n%r" % (row, key, got.get(key), value, got))
        # The request lines: the real local address, every byte string encoded.
        with open(log) as f:
            lines = f.read().splitlines()
        check(len(lines) == len(rows), "%d request lines for %d announces" % (len(lines), len(rows)))
        for line in lines:
            target = line.split()[1]
            check("&ip=127.0.0.1&" in target and "TBD" not in target and "127.0.1.1" not in target, line)
            query = target.split("?", 1)[1]
            for pair in query.split("&"):
                key, _, value = pair.partition("=")
                if key in ("info_hash", "peer_id", "key"):
                    check(all(c.isalnum() or c in "_.-/%" for c in value), "%s not encoded: %s" % (key, line))
                    check(len(urllib.parse.unquote_to_bytes(value)) == (8 if key == "key" else 20), line)
            check("&event=started" in target, line)
        # An unreachable tracker: the logged URL has its key masked.
        got = announce(dltool, torrent, "http://127.0.0.1:1/announce")
        check(got["reached"] == "0" and got["conditions"] == "2", "unreachable: %r" % got)
        logged = [l for l in got["log"] if l.startswith("couldn't connect to tracker: ")]
        check(logged and "&key=********&" in logged[0], "key not masked: %r" % got["log"])
    finally:
        server.stop()


def deadline(dltool, work):
    torrent, _ = make_torrent(dltool, work, "a.bin")
    server = Server(sys.executable, FAKE_TRACKER, "serve", "--log", os.path.join(work, "requests.log"))
    try:
        url = "http://127.0.0.1:%d/silent/announce" % server.port
        results = []

        def one():
            start = time.monotonic()
            got = announce(dltool, torrent, url, "--deadline", "2000")
            results.append((time.monotonic() - start, got))

        one()
        threads = [threading.Thread(target=one) for _ in range(2)]
        for thread in threads:
            thread.start()
        for thread in threads:
            thread.join()
        for elapsed, got in results:
            check(got["reached"] == "0" and got["conditions"] == "2", "silent: %r" % got)
            # The tool's own start-up is part of the figure.
            check(2.0 <= elapsed < 2.8, "silent announce took %.2f s" % elapsed)
    finally:
        server.stop()


def opentracker(dltool, work):
    if shutil.which("opentracker") is None:
        print("opentracker is not installed")
        sys.exit(77)
    torrent, info_hash = make_torrent(dltool, work, "a.bin")
    other, _ = make_torrent(dltool, work, "b.bin")
    # Its own root folder, which the user "nobody" that it becomes may read.
    root = os.path.join(work, "opentracker")
    os.mkdir(root)
    os.chmod(root, 0o755)
    whitelist = os.path.join(root, "whitelist")
    with open(whitelist, "w") as f:
        f.write(info_hash + "\n")
    with socket_port() as port:
        pass
    # opentracker changes its root to -d before it reads the list, so the
    # list's name is relative to that folder.
    process = subprocess.Popen(["opentracker", "-i", "127.0.0.1", "-p", str(port), "-P", str(port), "-d", root,
                                "-w", "whitelist"],
                               cwd=root, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    try:
        url = "http://127.0.0.1:%d/announce" % port
        for _ in range(100):
            try:
                socket.create_connection(("127.0.0.1", port), 0.2).close()
                break
            except OSError:
                time.sleep(0.05)
        # opentracker reads its list on a thread of its own after it listens.
        for _ in range(50):
            first, _ = run(dltool, "tracker", "announce", "--torrent", torrent, "--url", url, "--port", "7002")
            if first["conditions"] != "12":
                break
            time.sleep(0.1)
        check(first["status"] == "200" and first["conditions"] == "", "first: %r" % first)
        seed = start_libtorrent_seed(work, torrent, url)
        try:
            wanted = ["127.0.0.1:7002"] + (["127.0.0.1:%d" % seed[1]] if seed else [])
            for _ in range(100):
                second = announce(dltool, torrent, url)
                peers = second.get("peer", [])
                peers = peers if isinstance(peers, list) else [peers]
                if all(peer in peers for peer in wanted):
                    break
                time.sleep(0.2)
            check(second["status"] == "200" and all(peer in peers for peer in wanted) and second["conditions"] == "",
                  "second: %r, wanted %r" % (second, wanted))
        finally:
            if seed:
                seed[0].kill()
                seed[0].wait()
        refused = announce(dltool, other, url)
        check(refused["conditions"] == "12", "not whitelisted: %r" % refused)
    finally:
        process.kill()
        process.wait()


class socket_port:
    """A free loopback port (TCP and UDP), released on exit."""

    def __enter__(self):
        self.sock = socket.socket()
        self.sock.bind(("127.0.0.1", 0))
        return self.sock.getsockname()[1]

    def __exit__(self, *_):
        self.sock.close()


def stats(dltool, work):
    log = os.path.join(work, "stats.log")
    server = Server(sys.executable, STATS_LOGGER, "--log", log)
    try:
        endpoint = "US=http://127.0.0.1:%d/announce" % server.port
        common = ["--app", "CV", "--version", "2.2"]
        got, out = run(dltool, "stats", "send", *common, "--locale", "enUS", "--message", "a b&c=d,e",
                       "--endpoint", endpoint)
        check(got["sent"].startswith("1"), out)
        with open(log) as f:
            lines = f.read().splitlines()
        check(len(lines) == 2, "requests: %r" % lines)
        check("event=started&stats=app=CV,ver=2.2,lang=enUS,msg=a%20b%26c%3Dd%2Ce " in lines[0], lines[0])
        check("event=stopped" in lines[1] and "&stats=" not in lines[1], lines[1])
        query = urllib.parse.parse_qs(lines[0].split()[1].split("?", 1)[1])
        check(query["stats"] == ["app=CV,ver=2.2,lang=enUS,msg=a b&c=d,e"], "decoded: %r" % query["stats"])
        for extra in (["--locale", "ptBR", "--endpoint", endpoint], ["--locale", "enUS", "--endpoint", ""]):
            got, out = run(dltool, "stats", "send", *common, "--status", "1,2,0", *extra)
            check(got["sent"].startswith("0"), out)
        with open(log) as f:
            check(len(f.read().splitlines()) == 2, "a request without an endpoint")
    finally:
        server.stop()
    silent = Server(sys.executable, STATS_LOGGER, "--log", log, "--silent")
    try:
        start = time.monotonic()
        run(dltool, "stats", "send", "--app", "CV", "--version", "1", "--locale", "enUS", "--message", "x",
            "--endpoint", "US=http://127.0.0.1:%d/announce" % silent.port)
        elapsed = time.monotonic() - start
        check(19.5 <= elapsed < 25, "two silent requests took %.1f s" % elapsed)
    finally:
        silent.stop()


def region(dltool, work):
    got, out = run(dltool, "region", "contains", "10.9.9.9", "--resolve", "na=10.9.9.9,10.9.9.8", "--hosts",
                   "na,eu,,,", "--log", work)
    check(got["contains"] == "1", out)
    check("region=NA groups=123:2" in out and "region=EU groups=1:8,13:0" not in out, out)
    check("region=EU groups=1:8,2:8,3:8,4:8,5:8,6:8,7:8" in out, out)
    with open(os.path.join(work, "Downloader.log"), encoding="latin-1") as f:
        text = f.read()
    check("cannot find IP address for eu." in text and "address for ." not in text, text)
    got, out = run(dltool, "region", "contains", "192.0.2.100", "--hosts", "")
    check(got["contains"] == "1" and "region=DR groups=1:72,2:72" in out, out)
    got, out = run(dltool, "region", "contains", "127.0.0.1", "--hosts", "")
    check(got["contains"] == "0", out)


def main():
    dltool, name = sys.argv[1], sys.argv[2]
    checks = {"table": table, "deadline": deadline, "opentracker": opentracker, "stats": stats, "region": region}
    with tempfile.TemporaryDirectory() as work:
        checks[name](dltool, work)
    print("ok")


if __name__ == "__main__":
    main()
