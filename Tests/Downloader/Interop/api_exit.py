#!/usr/bin/env python3
"""Ending dltool download while it runs.

  api_exit.py DLTOOL ENGINETOOL exit|destroy

exit     SIGTERM at 40 %: exit 2 within 5 s; the first data file is still a
         .part file, longer than its final size by the meta data trailer,
         which ends with "ATEM"; a second run completes from there: its log
         holds "Loading meta data file" and no more than one status line
         shows the checking state.
destroy  --destroy-at 20 prints destroyed=1 and exits 2; after the
         shutdown the process has no thread left of the downloader (the
         core log's writer and the URL layer's thread, which the HTTP source
         started, stay to the end of the process).
"""
import os
import struct
import sys
import tempfile

from api_common import QUIET, NO_TRACKER, PacedServer, Swarm, check, download, download_until, enable_logging, \
    environment, status_lines

SIZES = {"a.bin": 9 * 1048576 + 4321, "b.bin": 3 * 1048576}
# Threads that may outlive Downloader_Shutdown: the core log's writer (no
# name) and the URL layer's, which end with the process's module shutdown.
LASTING = {"Corvalde URL"}


def fields(line):
    return dict(f.split("=", 1) for f in line.split() if "=" in f)


def main():
    dltool, enginetool, name = sys.argv[1], sys.argv[2], sys.argv[3]
    with tempfile.TemporaryDirectory() as work:
        www = os.path.join(work, "www")
        os.makedirs(www)
        env = environment(work)
        enable_logging(enginetool, env)
        with PacedServer(www) as server:
            swarm = Swarm(dltool, work, www, server.port, SIZES)
            out = os.path.join(work, "out")
            logs = os.path.join(work, "Logs")
            args = [swarm.torrent, "--save", out, "--log-dir", work, *QUIET, *NO_TRACKER]
            if name == "exit":
                # Preallocated, so that the data part of the file has its final size.
                code, text, took = download_until(dltool, args + ["--set", "preallocate=1"], env, 40.0, cwd=work)
                check(code == 2 and "outcome: stopped" in text, text)
                check(took is not None and took < 5.0, "the stop took %r s\n%s" % (took, text))
                part = os.path.join(out, "game", "a.bin.part")
                check(os.path.exists(part), "no part file: %r" % os.listdir(os.path.join(out, "game")))
                size = os.path.getsize(part)
                with open(part, "rb") as f:
                    f.seek(-8, os.SEEK_END)
                    footer = f.read(8)
                check(footer[:4] == b"ATEM", "the part file does not end with the trailer's footer")
                trailer = 8 - struct.unpack("<i", footer[4:])[0]
                check(size == SIZES["a.bin"] + trailer,
                      "part file of %d bytes: %d of data and a %d-byte trailer" % (size, SIZES["a.bin"], trailer))
                code, text, _ = download(dltool, args, env, cwd=work)
                check(code == 0 and "outcome: complete" in text, text)
                check(swarm.same(out), "a file differs")
                with open(os.path.join(logs, "Downloader.log"), errors="replace") as f:
                    check("Loading meta data file" in f.read(), "the meta data was not loaded")
                checking = [s for s in status_lines(text) if s.get("state") == "2"]
                check(len(checking) <= 1, "checking for %d status lines\n%s" % (len(checking), text))
            elif name == "destroy":
                code, text, _ = download(dltool, args + ["--destroy-at", "20"], env, cwd=work)
                check(code == 2 and "destroyed=1" in text and "outcome: stopped" in text, text)
                line = [line for line in text.splitlines() if line.startswith("threads-before=")][0]
                counts = fields(line.split(" threads=")[0])
                names = line.split(" threads=", 1)[1].split(",")
                # Equal apart from the core log's writer, which may start late.
                left = len([n for n in names if n not in LASTING])
                before = int(counts["threads-before"])
                check(left in (before, before + 1), text)
            else:
                sys.exit("unknown check %s" % name)
    print("ok")


if __name__ == "__main__":
    main()
