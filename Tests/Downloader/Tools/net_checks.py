#!/usr/bin/env python3
"""The connection layer and the HTTP client through dltool.

  net_checks.py stress DLTOOL
  net_checks.py http DLTOOL HARNESS [--rss-limit-kb N]
  net_checks.py timeout DLTOOL

stress   300 loopback connections echoing 4 MiB each, then the same with
         --reuse-check.
http     nginx and the fault server from the streaming tests' harness: a
         file of 1 MiB + 1 byte, a missing file and an endless header
         section (peak resident size below the limit, when one is given).
timeout  in a network namespace of its own (unshare -rn), where nftables
         drops SYNs to port 9: a 5-s connect time-out, and a refused
         connect. Exits 77 (skipped) when user namespaces or nft are not
         available.
Everything is written below a temporary folder.
"""
import os
import re
import shutil
import subprocess
import sys
import tempfile

SKIP = 77
sys.dont_write_bytecode = True


def run(command, expect_rc, timeout=900):
    done = subprocess.run(command, stdout=subprocess.PIPE, stderr=subprocess.PIPE, timeout=timeout)
    out = done.stdout.decode()
    print("$ %s\n%s" % (" ".join(command), out), end="")
    if done.returncode != expect_rc:
        sys.exit("exit %d, wanted %d: %s" % (done.returncode, expect_rc, done.stderr.decode()))
    return out


def fields(line):
    return dict(pair.split("=", 1) for pair in line.split())


def check(condition, message):
    if not condition:
        sys.exit(message)


def stress(dltool):
    want = "connected=300 accepted=300 failed=0 mismatched=0 table=1024"
    out = run([dltool, "net", "stress", "--connections", "300", "--bytes", "4M"], 0)
    check(out.splitlines()[0] == want, "stress: " + out)
    out = run([dltool, "net", "stress", "--connections", "300", "--bytes", "4M", "--reuse-check"], 0)
    lines = out.splitlines()
    check(lines[0] == want, "stress: " + out)
    check(fields(lines[1]).get("stale-ok") == "300", "reuse check: " + out)


def http(dltool, harness, rss_limit):
    work = tempfile.mkdtemp(prefix="dl-http-")
    state, www = os.path.join(work, "state"), os.path.join(work, "www")
    os.makedirs(www)
    blob = os.path.join(www, "blob")
    with open(blob, "wb") as f:
        f.write(bytes((i * 131 + (i >> 11)) & 0xFF for i in range(1048577)))
    started = False
    try:
        out = run([sys.executable, harness, "start", "--state", state, "--root", www], 0, timeout=300)
        started = True
        ports = dict(line.split("=") for line in out.split())
        nginx, fault = "http://127.0.0.1:" + ports["nginx"], "http://127.0.0.1:" + ports["fault"]

        got = os.path.join(work, "out")
        out = run([dltool, "http", "get", nginx + "/blob", "--out", got], 0)
        check(out.splitlines()[0] == "kind=4 status=200 length=1048577", "blob: " + out)
        with open(got, "rb") as a, open(blob, "rb") as b:
            check(a.read() == b.read(), "the body differs from the file")
        out = run([dltool, "http", "get", nginx + "/missing"], 1)
        check(out.splitlines()[0] == "kind=4 status=404 length=0", "missing: " + out)

        out = run([dltool, "http", "get", fault + "/script?case=flood"], 1)
        check(out.splitlines()[0] == "kind=4 status=0 length=0", "flood: " + out)
        rss = int(re.search(r"peak_rss_kb=(\d+)", out).group(1))
        check(rss_limit is None or rss < rss_limit, "peak resident size %d kB" % rss)
    finally:
        if started:
            subprocess.run([sys.executable, harness, "stop", "--state", state], timeout=120)
        shutil.rmtree(work, ignore_errors=True)


def timeout_outside(dltool):
    if shutil.which("unshare") is None or shutil.which("nft") is None or shutil.which("ip") is None:
        print("skipped: unshare, ip or nft is missing")
        return SKIP
    probe = subprocess.run(["unshare", "-rn", "true"], stderr=subprocess.PIPE)
    if probe.returncode != 0:
        print("skipped: user namespaces are refused: " + probe.stderr.decode().strip())
        return SKIP
    done = subprocess.run(["unshare", "-rn", sys.executable, os.path.abspath(__file__), "timeout-inside", dltool])
    return done.returncode


def timeout_inside(dltool):
    subprocess.run(["ip", "link", "set", "lo", "up"], check=True)
    for rule in (["add", "table", "inet", "dlcheck"],
                 ["add", "chain", "inet", "dlcheck", "out", "{ type filter hook output priority 0 ; }"],
                 ["add", "rule", "inet", "dlcheck", "out", "tcp", "dport", "9", "tcp", "flags", "syn", "drop"]):
        subprocess.run(["nft"] + rule, check=True)

    out = run([dltool, "net", "connect", "127.0.0.1:9", "--timeout", "5000"], 1, timeout=120)
    f = fields(out.splitlines()[0])
    check(f.get("event") == "3" and f.get("history") == "2", "time-out: " + out)
    check(5000 <= int(f["elapsed_ms"]) <= 5600, "time-out after %s ms" % f["elapsed_ms"])

    out = run([dltool, "net", "connect", "127.0.0.1:1"], 1, timeout=120)
    f = fields(out.splitlines()[0])
    check(f.get("event") == "3" and f.get("history") == "2", "refused: " + out)
    check(int(f["elapsed_ms"]) < 1000, "refused after %s ms" % f["elapsed_ms"])
    return 0


def main():
    what, dltool = sys.argv[1], sys.argv[2]
    if what == "stress":
        stress(dltool)
    elif what == "http":
        limit = int(sys.argv[5]) if len(sys.argv) > 5 and sys.argv[4] == "--rss-limit-kb" else None
        http(dltool, sys.argv[3], limit)
    elif what == "timeout":
        return timeout_outside(dltool)
    elif what == "timeout-inside":
        return timeout_inside(dltool)
    else:
        sys.exit("unknown check " + what)
    return 0


if __name__ == "__main__":
    sys.exit(main())
