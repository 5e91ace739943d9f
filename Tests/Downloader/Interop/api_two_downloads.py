#!/usr/bin/env python3
"""Two downloads in one manager through dltool download.

  api_two_downloads.py DLTOOL ENGINETOOL

Both complete and match their sources; the lines that their storages write
to the downloader log begin with "[1] " and "[2] "; each handle's callbacks
come once.
"""
import os
import sys
import tempfile

from api_common import QUIET, NO_TRACKER, PacedServer, Swarm, check, download, enable_logging, environment


def main():
    dltool, enginetool = sys.argv[1], sys.argv[2]
    with tempfile.TemporaryDirectory() as work:
        www = os.path.join(work, "www")
        os.makedirs(www)
        env = environment(work)
        enable_logging(enginetool, env)
        with PacedServer(www) as server:
            port = server.port
            one = Swarm(dltool, work, www, port, {"a.bin": 3 * 1048576 + 77, "b.bin": 1048576}, name="one", seed=1)
            two = Swarm(dltool, work, www, port, {"c.bin": 2 * 1048576 + 5}, name="two", seed=2)
            a, b = os.path.join(work, "a"), os.path.join(work, "b")
            code, out, err = download(dltool, [one.torrent, "--save", a, "--torrent2", two.torrent, "--save2", b,
                                               "--log-dir", work, *QUIET, *NO_TRACKER], env, cwd=work)
            check(code == 0 and "outcome: complete" in out, out + err)
            check(one.same(a) and two.same(b), "a file differs")
            for handle in ("1", "2"):
                check(out.count("callback=completed handle=%s\n" % handle) == 1, out)
                check(out.count("callback=finished handle=%s result=2\n" % handle) == 1, out)
            check(out.count("callback=all-complete") == 1 and out.count("callback=manager-stopped") == 1, out)
            log = os.path.join(work, "Logs", "Downloader.log")
            check(os.path.exists(log), "no downloader log: %r" % [os.path.join(d, f) for d, _, fs in os.walk(os.path.join(work, "Logs")) for f in fs])
            with open(log, errors="replace") as f:
                lines = f.read().splitlines()
            for prefix in ("[1] ", "[2] "):
                check(any(prefix in line for line in lines), "no line with %r in %s" % (prefix, log))
    print("ok")


if __name__ == "__main__":
    main()
