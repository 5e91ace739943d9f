#!/usr/bin/env python3
"""dltool httpsource as a shell user runs it, against nginx and the fault
server of the streaming tests' HTTP harness.

  httpsource_checks.py DLTOOL HARNESS CHECK

CHECK is one of
  fetch      a 24 MiB payload of 256 KiB pieces from piece files (one nginx
             root) and from 1 MiB chunk files (a second root, a torrent with
             "chunk length" 1048576): each server alone completes, the files
             equal the payload and the chunk server answers 206;
  forbidden  the fault server's /deny/ answers 403: forbidden=1 and no
             further request reaches it;
  bad        the piece server holding one corrupted piece, listed with a
             clean piece server beside the chunks: the fetch completes with bad_pieces=1, the bad
             copy is logged and the piece comes from the other server;
  cookie     --cookie reaches every request to a server of the torrent and
             none to a server handed in as a tracker answer.
Servers run on free loopback ports below a temporary folder and are stopped
by their process ids. Exit 77 when nginx is missing.
"""
import filecmp
import os
import shutil
import subprocess
import sys
import tempfile
import urllib.request

from toolrun import check, fields_of, run_tool

sys.dont_write_bytecode = True
HERE = os.path.dirname(os.path.abspath(__file__))
MAKE_PIECE_TREE = os.path.join(HERE, "make_piece_tree.py")
PIECE = 262144
CHUNK = 1048576


def run(*args, expect=0):
    result = run_tool(*args, expect=expect)
    return fields_of(result.stdout), result.stdout


class Harness:
    """One http_harness.py instance serving root; stopped through its state."""

    def __init__(self, script, work, name, root):
        self.script = script
        self.state = os.path.join(work, name + "-state")
        out = subprocess.run([sys.executable, script, "start", "--state", self.state, "--root", root],
                             capture_output=True, text=True)
        check(out.returncode == 0, "harness: %s" % out.stderr)
        self.ports = {k: int(v) for k, v in (line.split("=") for line in out.stdout.split())}

    def url(self, server, path):
        return "http://127.0.0.1:%d%s" % (self.ports[server], path)

    def requests(self):
        with open(os.path.join(self.state, "nginx", "requests.log")) as f:
            return [line for line in f.read().splitlines() if "/__harness" not in line]

    def stop(self):
        subprocess.run([sys.executable, self.script, "stop", "--state", self.state], check=True,
                       capture_output=True)


def layout(dltool, work, corrupt=-1):
    payload = os.path.join(work, "payload.bin")
    if not os.path.exists(payload):
        with open(payload, "wb") as f:
            f.write(os.urandom(24 * CHUNK - 1000))
    pieces_root, chunks_root = os.path.join(work, "pieces"), os.path.join(work, "chunks")
    shutil.rmtree(pieces_root, ignore_errors=True)
    extra = ["--corrupt", str(corrupt)] if corrupt >= 0 else []
    subprocess.run([sys.executable, MAKE_PIECE_TREE, payload, os.path.join(pieces_root, "p"), "--piece-length",
                    str(PIECE)] + extra, check=True)
    subprocess.run([sys.executable, MAKE_PIECE_TREE, payload, os.path.join(chunks_root, "c"), "--piece-length",
                    str(PIECE), "--chunk-length", str(CHUNK)], check=True)
    # A clean copy of the piece files beside the chunks.
    subprocess.run([sys.executable, MAKE_PIECE_TREE, payload, os.path.join(chunks_root, "p"), "--piece-length",
                    str(PIECE)], check=True)
    # The chunk length of the metainfo says which layout every server has.
    plain, chunked = os.path.join(work, "plain.torrent"), os.path.join(work, "chunked.torrent")
    run(dltool, "torrent", "make", "--piece-length", str(PIECE), "--out", plain, payload)
    run(dltool, "torrent", "make", "--piece-length", str(PIECE), "--key", "chunk length=%d" % CHUNK, "--out",
        chunked, payload)
    return payload, pieces_root, chunks_root, plain, chunked


def fetch(dltool, torrent, folder, *extra):
    shutil.rmtree(folder, ignore_errors=True)
    got, out = run(dltool, "httpsource", "fetch", "--torrent", torrent, "--folder", folder, *extra)
    return got, out


def main():
    dltool, harness_script, name = sys.argv[1], sys.argv[2], sys.argv[3]
    if shutil.which("nginx") is None and not os.path.exists("/usr/sbin/nginx"):
        print("nginx is not installed")
        sys.exit(77)
    with tempfile.TemporaryDirectory() as work:
        payload, pieces_root, chunks_root, torrent, chunked = layout(dltool, work, corrupt=5 if name == "bad" else -1)
        pieces = Harness(harness_script, work, "pieces", pieces_root)
        chunks = Harness(harness_script, work, "chunks", chunks_root)
        folder = os.path.join(work, "dl")
        saved = os.path.join(folder, "payload.bin")
        try:
            if name == "fetch":
                for server, harness, metainfo in (("/p/", pieces, torrent), ("/c", chunks, chunked)):
                    got, out = fetch(dltool, metainfo, folder, "--server", harness.url("nginx", server))
                    check(got["complete"] == "1" and got["pieces"] == "96" and got["bad_pieces"] == "0", out)
                    check(filecmp.cmp(saved, payload, shallow=False), "%s: the files differ" % server)
                ranged = [line for line in chunks.requests() if line.startswith("GET /c/")]
                check(len(ranged) == 96 and all('" 206 ' in line for line in ranged), "chunk answers: %r" % ranged[:3])
                check('GET /c/23 "bytes=786432-1047575" 206' in "\n".join(ranged), "the short last piece")
            elif name == "forbidden":
                got, out = fetch(dltool, torrent, folder, "--server", pieces.url("fault", "/deny/p"))
                check(got["forbidden"] == "1" and got["complete"] == "0" and got["requests"] == "1", out)
                with urllib.request.urlopen(pieces.url("fault", "/count")) as answer:
                    counts = answer.read().decode()
                check("/deny/p/0 1" in counts and counts.count("/deny/") == 1, "fault server counts: %s" % counts)
            elif name == "bad":
                # The corrupted server alone until the bad copy came, then both:
                # the seed makes the second choice the chunk server.
                for seed in range(1, 40):
                    got, out = fetch(dltool, torrent, folder, "--seed", str(seed), "--server",
                                     pieces.url("nginx", "/p"), "--server", chunks.url("nginx", "/p"))
                    if got["bad_pieces"] == "1":
                        break
                check(got["complete"] == "1" and got["bad_pieces"] == "1", out)
                logs = got.get("log", [])
                logs = logs if isinstance(logs, list) else [logs]
                check(any("Bad piece(5) was found from HTTP" in line for line in logs), out)
                check(filecmp.cmp(saved, payload, shallow=False), "the files differ")
                fives = [line for line in pieces.requests() + chunks.requests() if line.startswith("GET /p/5 ")]
                check(len(fives) >= 2, "piece 5 fetched %d times" % len(fives))
            elif name == "cookie":
                got, out = fetch(dltool, torrent, folder, "--cookie", "session=abc", "--server",
                                 pieces.url("nginx", "/p"))
                check(got["complete"] == "1", out)
                lines = pieces.requests()
                check(len(lines) == 96 and all('"session=abc"' in line for line in lines), "cookie: %r" % lines[:2])
                got, out = fetch(dltool, torrent, folder, "--cookie", "session=abc", "--server",
                                 pieces.url("nginx", "/p"), "--server-from-tracker",
                                 "http://localhost:%d/p" % pieces.ports["nginx"])
                check(got["complete"] == "1", out)
                later = pieces.requests()[96:]
                check(len(later) == 96 and not any("session=abc" in line for line in later),
                      "tracker server got the cookie: %r" % later[:2])
            else:
                sys.exit("unknown check " + name)
        finally:
            pieces.stop()
            chunks.stop()
    print("ok")


if __name__ == "__main__":
    main()
