#!/usr/bin/env python3
"""streamtool manifest as a shell user runs it, from disk and over HTTP.

  manifest_checks.py STREAMTOOL

Copies the manifest fixtures into a temporary folder, checks the dump of
basic/ against basic.expected, the failing fixtures under bad/, the server
choice and the file URL, hostile file lines, and the same tree served by
the harness's nginx and fault server. Exit 0 when every check holds.
"""
import os
import shutil
import subprocess
import sys
import tempfile
import time
import urllib.request

HERE = os.path.dirname(os.path.abspath(__file__))
HARNESS = os.path.join(HERE, "Servers", "http_harness.py")
FIXTURES = os.path.join(HERE, "Fixtures", "Manifests")
sys.dont_write_bytecode = True

failures = []


def check(condition, what):
    if not condition:
        failures.append(what)
        print("FAILED: %s" % what)


def main():
    folder = tempfile.mkdtemp(prefix="corvalde-manifests-")
    try:
        return checks(os.path.abspath(sys.argv[1]), folder)
    finally:
        shutil.rmtree(folder, ignore_errors=True)


def checks(tool, folder):
    www = os.path.join(folder, "www")
    shutil.copytree(FIXTURES, www)
    with open(os.path.join(FIXTURES, "basic.expected")) as f:
        expected = f.read()

    def manifest(*args):
        result = subprocess.run([tool, "manifest", *args], capture_output=True, text=True, timeout=300, cwd=folder)
        return result.returncode, result.stdout.split("\n")[:-1]

    basic = os.path.join(www, "basic", "Installer.mfil")
    bad = os.path.join(www, "bad")
    rc, lines = manifest("dump", basic)
    check(rc == 0 and "\n".join(lines) + "\n" == expected, "dump of basic: %s" % lines)
    for line in ("transport name=Data/a.qpk md5size=65536 splitsize=0", "transport name=Data/b.qpk md5size=65536 "
                 "splitsize=0", "transport name=Data/c.qpk md5size=0 splitsize=0"):
        check(line in lines, "edge line %s" % line)
    rc, lines = manifest("dump", os.path.join(bad, "no-final-eol.mfil"))
    check(rc == 1 and "error=ManifestInfo::ReadDirectFileFromBuffer - GetItemTag failed" in lines,
          "no-final-eol: %s" % lines)
    rc, lines = manifest("dump", os.path.join(bad, "missing-timeslot.mfil"))
    check(rc == 1 and lines == ["link=0"], "missing-timeslot: %s" % lines)
    rc, lines = manifest("dump", os.path.join(bad, "zero-md5size.mfil"))
    check(rc == 1 and "error=Manifests::LinkItems - bad transport for Data/c.qpk" in lines, "zero-md5size: %s" % lines)
    rc, lines = manifest("dump", os.path.join(bad, "self-include.mfil"))
    check(rc == 1 and any(" - manifest include loop - " in l for l in lines), "self-include: %s" % lines)

    counts = {}
    rc, lines = manifest("choose", "--at", "19:30", "--seed", "1", "--count", "100000", basic, "Data/a.qpk")
    for line in lines:
        words = dict(w.split("=") for w in line.split())
        if "server" in words:
            counts[words["server"]] = int(words["chosen"])
    ratio = counts.get("low", 0) / max(counts.get("high", 1), 1)
    check(rc == 0 and 0.31 <= ratio <= 0.36 and counts.get("night") == 0, "ratio low/high %s: %s" % (ratio, lines))

    def chosen_at(at):
        rc, lines = manifest("choose", "--at", at, "--seed", "1", "--count", "2000", basic, "Data/a.qpk")
        result = {}
        for line in lines:
            words = dict(w.split("=") for w in line.split())
            result[words.get("server", "empty")] = int(words.get("chosen", words.get("empty", 0)))
        return result

    check(chosen_at("20:00")["low"] == 0, "low at 20:00")
    check(chosen_at("23:00")["low"] > 0, "low at 23:00")
    for at, night in (("23:30", True), ("05:59", True), ("06:00", False)):
        check((chosen_at(at)["night"] > 0) == night, "night at %s" % at)
    rc, lines = manifest("url", "--at", "12:00", "--seed", "1", basic, "Data/a.qpk")
    check(rc == 0 and lines[1:] == ["retry=3", "transport=65536/0"] and
          lines[0] in ("url=http://high.example/game/Data/a.qpk", "url=http://low.example/game/Data/a.qpk"),
          "url: %s" % lines)

    # Hostile file lines make nothing outside the base directory.
    state = os.path.join(folder, "s")
    os.mkdir(state)
    os.mkdir(os.path.join(state, "base"))
    for line, kind in (("../x;0;;", "invalid path"), ("%s/abs;0;;" % state, "invalid path"),
                       ("Data/../../y;0;;", "invalid path"), ("Data/n;-5;1;0;", "invalid size")):
        m = os.path.join(state, "base", "m.mfil")
        with open(m, "w") as f:
            f.write("version=1\n%s\n" % line)
        rc, lines = manifest("dump", "--base", os.path.join(state, "base"), m)
        check(rc == 1 and any(l.startswith("error=FileManifest::ReadDirectFileFromBuffer - %s - " % kind)
                              for l in lines), "hostile %s: %s" % (line, lines))
    check(sorted(os.listdir(state)) == ["base"] and os.listdir(os.path.join(state, "base")) == ["m.mfil"],
          "nothing made: %s" % os.listdir(state))

    started = subprocess.run([sys.executable, HARNESS, "start", "--state", folder, "--root", www],
                             capture_output=True, text=True, timeout=300)
    if started.returncode != 0:
        print(started.stderr)
        return 1
    ports = dict(line.split("=") for line in started.stdout.split())
    n = "http://127.0.0.1:%s" % ports["nginx"]
    f = "http://127.0.0.1:%s" % ports["fault"]
    try:
        copy = os.path.join(folder, "b")
        shutil.copytree(os.path.join(FIXTURES, "basic"), copy)
        rc, lines = manifest("dump", "--base", copy, n + "/basic/Installer.mfil")
        check(rc == 0 and "\n".join(lines) + "\n" == expected, "dump over HTTP: %s" % lines)
        rc, lines = manifest("dump", n + "/basic/nothere.mfil")
        check(rc == 1 and lines == ["error=Manifests::ReadIndirectFile - DownloadURL failed - %s/basic/nothere.mfil"
                                    % n], "nothere: %s" % lines)
        # nginx logs a request after answering it: wait for the lines.
        log = os.path.join(folder, "nginx", "requests.log")
        deadline = time.monotonic() + 60
        while True:
            with open(log) as r:
                seen = sum(1 for l in r if l.startswith("GET /basic/nothere.mfil "))
            if seen >= 5 or time.monotonic() > deadline:
                break
            time.sleep(0.05)
        check(seen == 5, "five attempts logged: %d" % seen)
        rc, lines = manifest("dump", f + "/redirect?to=file:///etc/passwd")
        check(rc == 1 and not any(l.startswith("file ") for l in lines), "redirect to a file: %s" % lines)
        rc, lines = manifest("dump", n + "/bad/remote-file-server.mfil")
        check(rc == 1 and "error=ManifestInfo::ReadDirectFileFromBuffer - local location in a downloaded manifest - "
              "file:///etc/" in lines, "remote file server: %s" % lines)
        rc, lines = manifest("dump", f + "/big?size=17000000")
        check(rc == 1, "big body: %s" % lines)
        with urllib.request.build_opener(urllib.request.ProxyHandler({})).open(f + "/count", timeout=60) as r:
            counts = r.read().decode()
        check("/big 5\n" in counts, "five attempts at the big body: %s" % counts)
    finally:
        subprocess.run([sys.executable, HARNESS, "stop", "--state", folder], capture_output=True, timeout=300)
    print("%d failures" % len(failures))
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
