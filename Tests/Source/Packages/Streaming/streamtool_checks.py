#!/usr/bin/env python3
"""streamtool url against the harness's servers, as a shell user runs it.

  streamtool_checks.py STREAMTOOL

Starts the servers with http_harness.py start into a temporary folder,
checks the lines and exit codes of streamtool url for ranges, status codes,
faults, refused requests and many requests sharing connections, and stops
the servers again. Exit 0 when every check holds.
"""
import os
import random
import shutil
import subprocess
import sys
import tempfile

HERE = os.path.dirname(os.path.abspath(__file__))
HARNESS = os.path.join(HERE, "Servers", "http_harness.py")
sys.dont_write_bytecode = True

failures = []


def check(condition, what):
    if not condition:
        failures.append(what)
        print("FAILED: %s" % what)


def main():
    tool = sys.argv[1]
    folder = tempfile.mkdtemp(prefix="corvalde-streamtool-")
    www = os.path.join(folder, "www")
    os.mkdir(www)
    data = random.Random(1).randbytes(1 << 20)
    for name in ("f.bin", "p.bin"):
        with open(os.path.join(www, name), "wb") as f:
            f.write(data)
    started = subprocess.run([sys.executable, HARNESS, "start", "--state", folder, "--root", www],
                             capture_output=True, text=True, timeout=300)
    if started.returncode != 0:
        print(started.stderr)
        shutil.rmtree(folder)
        return 1
    ports = dict(line.split("=") for line in started.stdout.split())
    n = "http://127.0.0.1:%s" % ports["nginx"]
    f = "http://127.0.0.1:%s" % ports["fault"]
    try:
        def url(*args):
            result = subprocess.run([tool, "url", *args], capture_output=True, text=True, timeout=300)
            return result.returncode, result.stdout.split("\n")[:-1]

        out = os.path.join(folder, "r.bin")
        rc, lines = url("--range", "100-199", "--out", out, n + "/f.bin")
        check(rc == 0, "ranged request exits 0")
        check([l for l in lines if not l.startswith(("data=", "last-modified="))] ==
              ["status=206", "success", "content-range=100-199/1048576", "content-length=100", "complete=0",
               "on-caller=0", "started=1"], "ranged request lines: %s" % lines)
        with open(out, "rb") as r:
            check(r.read() == data[100:200], "ranged body")
        rc, lines = url("--sync", "--range", "100-199", n + "/f.bin")
        check(lines.count("data=100") == 1 and "on-caller=1" in lines, "sync range: %s" % lines)

        for path, code in (("/e400", 10), ("/e401", 1), ("/e403", 6), ("/e404", 3), ("/e500", 1)):
            rc, lines = url(n + path)
            check(lines == ["status=%s" % path[2:], "complete=%d" % code, "on-caller=0", "started=1"] and rc == 1,
                  "%s: %s" % (path, lines))

        rc, lines = url("--timeout", "2000", f + "/stall?after=100")
        check(rc == 1 and "complete=1" in lines, "stall: %s" % lines)
        rc, lines = url("--cancel-after", "1", n + "/slow/f.bin")
        check("complete=9" in lines, "cancel: %s" % lines)
        rc, lines = url(f + "/redirect?to=file:///etc/hostname")
        check(lines == ["complete=1", "on-caller=0", "started=1"], "redirect to file: %s" % lines)
        rc, lines = url("http://[")
        check(rc == 1 and lines == ["started=0"], "bad url: %s" % lines)
        rc, lines = url("--cookie", "a=b\r\nX: 1", f + "/inject")
        check(rc == 1 and lines == ["started=0"], "injected cookie: %s" % lines)
        rc, lines = url("--sync", "--out", os.path.join(folder, "count"), f + "/count")
        with open(os.path.join(folder, "count")) as c:
            check("/inject" not in c.read(), "the injected request reached the server")
        rc, lines = url("--text-fetcher", f + "/nocontent")
        check(lines == ["status=204", "text=", "started=1"], "text fetcher: %s" % lines)
        rc, lines = url("--range", "oops", n + "/f.bin")
        check(rc == 2, "usage error exits 2")

        rc, lines = url("--parallel", "200", "--threads", "8", n + "/p.bin")
        check(rc == 0 and lines[0] == "ok=200 mismatched=0 on-caller=0", "parallel: %s" % lines)
        with open(os.path.join(folder, "nginx", "requests.log")) as log:
            gets = [l.split() for l in log if l.startswith("GET /p.bin ")]
        check(len({l[5] for l in gets}) <= 8, "more than 8 connections")
        check(sum(1 for l in gets if int(l[6]) > 1) > 150, "connections were not reused")
    finally:
        stopped = subprocess.run([sys.executable, HARNESS, "stop", "--state", folder], timeout=300)
        check(stopped.returncode == 0, "stop exits 0")
        shutil.rmtree(folder, ignore_errors=True)
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
