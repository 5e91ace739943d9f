#!/usr/bin/env python3
"""streamtool start and qpktool --streaming on the real layer, as a shell
user runs them, against the harness's servers.

  start_checks.py STREAMTOOL QPKTOOL

Stored forms and manifests come from make_stored_form.py; everything lives
below a fresh temporary folder.
"""
import hashlib
import os
import random
import shutil
import subprocess
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
HARNESS = os.path.join(HERE, "Servers", "http_harness.py")
STORE = os.path.join(HERE, "make_stored_form.py")
sys.dont_write_bytecode = True

failures = []


def check(condition, what):
    if not condition:
        failures.append(what)
        print("FAILED: %s" % what)


def md5(data):
    return hashlib.md5(data).hexdigest()


def main():
    tool, qpktool = sys.argv[1], sys.argv[2]
    s = tempfile.mkdtemp(prefix="corvalde-start-")
    # OpenSSL keeps a per-thread block of a thread the process's exit
    # overtakes; it is the TLS library's, not ours.
    suppressions = os.path.join(s, "lsan.supp")
    open(suppressions, "w").write("leak:libcrypto.so\n")
    os.environ["LSAN_OPTIONS"] = (os.environ.get("LSAN_OPTIONS", "") + ":suppressions=" + suppressions).lstrip(":")
    src, www = os.path.join(s, "src"), os.path.join(s, "www")
    os.makedirs(src)
    os.makedirs(www)
    r = random.Random(5)
    sizes = {"small.bin": 20000, "odd.bin": 3 * 65536 + 100, "big.bin": 4 * 2 ** 20 + 5}
    for name, size in sizes.items():
        open(os.path.join(src, name), "wb").write(r.randbytes(size))
    started = subprocess.run([sys.executable, HARNESS, "start", "--state", s, "--root", www],
                             capture_output=True, text=True, timeout=300)
    if started.returncode != 0:
        print(started.stderr)
        shutil.rmtree(s)
        return 1
    ports = dict(line.split("=") for line in started.stdout.split())
    log = os.path.join(s, "nginx", "requests.log")
    files = [os.path.join(src, n) for n in sizes]

    def store(location, base, *extra, only=None):
        subprocess.run([sys.executable, STORE, "--chunk", "65536", "--split", "1048576", "--location", location,
                        "--retry", "3", *extra, "--out-server", www, "--out-manifest", base, *(only or files)],
                       check=True)
        return [tool, "start", "--manifest", os.path.join(base, "Installer.mfil"), "--data", base]

    def run(command, timeout=120):
        done = subprocess.run(command, capture_output=True, timeout=timeout)
        return done.returncode, done.stdout

    def gets():
        return [line for line in open(log) if line.startswith("GET /Data/")]

    nginx = "http://127.0.0.1:%s/" % ports["nginx"]
    fault = "http://127.0.0.1:%s/" % ports["fault"]
    plain = "http://127.0.0.1:%s/" % ports["plain"]
    try:
        base = os.path.join(s, "base")
        t = store(nginx, base)
        for name in sizes:
            rc, out = run(t + ["cat", "Data/" + name, "--pattern", "random:65536", "--seed", "3"])
            check(rc == 0 and md5(out) == md5(open(os.path.join(src, name), "rb").read()), "cat %s" % name)
        lines = gets()
        check(lines and all('"bytes=' in l and l.split()[1].rsplit(".", 1)[1].isdigit() for l in lines),
              "every GET has a range and names a part")
        count = len(lines)
        run(t + ["cat", "Data/odd.bin"])
        check(len(gets()) == count, "a second run asks nothing")
        os.remove(os.path.join(base, "Data", "big.bin.part"))
        rc, out = run(t + ["stats", "Data/big.bin"])
        check(b"\nb," in out and b",main," in out, "statistics after a read: %r" % out[-80:])

        # Integrity.
        bad = os.path.join(s, "bad")
        tb = store(nginx, bad, "--corrupt-digest", "1", only=[os.path.join(src, "big.bin")])
        before = sum(1 for l in gets() if l.startswith('GET /Data/big.bin.0 "bytes=65568-131135"'))
        rc, out = run(tb + ["cat", "Data/big.bin", "--range", "65536-81919"])
        check(rc == 1 and b" - MD5 check failed" in out, "a corrupt digest fails: %r" % out)
        for _ in range(100):  # nginx logs a request after answering it
            after = sum(1 for l in gets() if l.startswith('GET /Data/big.bin.0 "bytes=65568-131135"'))
            if after - before >= 3:
                break
            time.sleep(0.02)
        check(after - before == 3, "three attempts at the corrupt chunk, not %d" % (after - before))
        rc, out = run(tb + ["cat", "Data/big.bin", "--range", "0-65535"])
        check(rc == 0 and out == open(os.path.join(src, "big.bin"), "rb").read()[:65536], "chunk 0 reads")
        store(nginx, base)  # sound again for the rest
        for label, location, ok in (("plain", plain, False), ("wrong-range", fault + "wrong-range/", False),
                                    ("overlong", fault + "overlong/", True)):
            other = os.path.join(s, label)
            to = store(location, other)
            rc, out = run(to + ["cat", "Data/big.bin"])
            if ok:
                check(rc == 0 and md5(out) == md5(open(os.path.join(src, "big.bin"), "rb").read()), label)
            else:
                check(rc == 1 and b"DownloadURL failed - range not honoured" in out, "%s: %r" % (label, out[:200]))
                rc, out = run(to + ["part-info", "Data/big.bin"])
                check(b"present=0\n" in out, "%s leaves nothing present" % label)

        # Exit with reads in flight.
        stall = os.path.join(s, "stall")
        ts = store(fault + "stall-all/", stall)
        command = ts + ["--range-timeout", "10000", "cat", "Data/big.bin", "--threads", "2", "--exit-after-ms", "1000"]
        # A private /dev/shm where the system allows one: other processes on
        # the machine make (and leave) events of their own.
        private = subprocess.run(["unshare", "-m", "sh", "-c", "mount -t tmpfs tmpfs /dev/shm"],
                                 capture_output=True).returncode == 0
        if private:
            command = ["unshare", "-m", "sh", "-c",
                       'mount -t tmpfs tmpfs /dev/shm && "$@"; s=$?; echo --shm--; ls /dev/shm; exit $s', "sh"] + command
        shm = set(n for n in os.listdir("/dev/shm") if "com.corvalde.event-" in n)
        began = time.monotonic()
        done = subprocess.run(command, capture_output=True, timeout=30)
        check(time.monotonic() - began < 10, "the exit does not wait for the stalled transfers")
        check(done.stderr.count(b"ok=0") == 2, "both readers fail: %r" % done.stderr)
        if private:
            left = done.stdout.split(b"--shm--", 1)[1].split()
        else:
            left = set(n for n in os.listdir("/dev/shm") if "com.corvalde.event-" in n) - shm
        check(not left, "no event is left: %s" % sorted(left))

        # Start-up.
        rc, out = run(t + ["--twice", "stats"])
        check(b"started=1\n" in out and b"again=1\n" in out and b"bg-threads=2\n" in out, "twice: %r" % out)
        rc, out = run([tool, "start", "--manifest", os.path.join(base, "Installer.mfil"), "--data", "/nonexistent",
                       "stats"])
        check(b"error=InitializeStreaming - Invalid data path specified\n" in out and b"started=1\n" in out,
              "an invalid data path: %r" % out)
        rc, out = run([tool, "start", "--manifest", nginx + "none.mfil", "stats"])
        check(b"error=InitializeStreaming - Could not load manifest\n" in out and b"started=0\n" in out and
              b"cwd-unchanged=1\n" in out, "a manifest that answers 404: %r" % out)

        # Archives through qpktool.
        tree = os.path.join(s, "tree")
        for i in range(40):
            folder = os.path.join(tree, "d%d" % (i % 4))
            os.makedirs(folder, exist_ok=True)
            open(os.path.join(folder, "f%02d" % i), "wb").write(r.randbytes(r.choice([0, 1, 5000, 300000])))
        open(os.path.join(tree, "big"), "wb").write(r.randbytes(2 * 2 ** 20))
        archive = os.path.join(src, "a.qpk")
        subprocess.run([qpktool, "create", archive, tree], check=True, capture_output=True)
        store(nginx, base, only=files + [archive])
        out_dir = os.path.join(s, "out")
        rc, _ = run([qpktool, "--streaming", os.path.join(base, "Installer.mfil"), "extract",
                     os.path.join(base, "Data", "a.qpk"), out_dir])
        check(rc == 0 and subprocess.run(["diff", "-r", out_dir, tree]).returncode == 0, "extract through streaming")
        missing = os.path.join(s, "missing")
        store(nginx + "missing/", missing, only=[archive])
        done = subprocess.run([qpktool, "--streaming", os.path.join(missing, "Installer.mfil"), "info",
                               os.path.join(missing, "Data", "a.qpk")], capture_output=True, timeout=120)
        check(done.returncode == 1 and b"OpenArchive - HTTP error" in done.stdout + done.stderr,
              "an archive over a failing server")

        # Pacing: a foreground read does not wait out the pause after a
        # background serve.
        paced = os.path.join(s, "paced")
        tp = store(nginx, paced, "--bgpreloadsleep", "5000", only=[archive, os.path.join(src, "big.bin")])
        rc, out = run(tp + ["--background", "on", "preload", "--archive", "Data/a.qpk", "--member", "big", "--class",
                            "6", "--then-read", "Data/big.bin", "--offset", str(2 * 2 ** 20), "--length", "4096"])
        print("pacing: %s" % out.decode(errors="replace").replace("\n", " "))
        figures = dict(l.split("=", 1) for l in out.decode(errors="replace").splitlines() if "=" in l)
        check(figures.get("first-serve") == "1" and figures.get("then-read") == "1" and
              int(figures.get("served-after-ms", "99999")) < 5000, "a read after a class-6 serve: %r" % out)
    finally:
        stopped = subprocess.run([sys.executable, HARNESS, "stop", "--state", s], timeout=300)
        check(stopped.returncode == 0, "stop exits 0")
        shutil.rmtree(s, ignore_errors=True)
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
