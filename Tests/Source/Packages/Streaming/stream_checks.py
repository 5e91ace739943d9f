#!/usr/bin/env python3
"""streamtool stream from the shell: fills, reads, containers across runs,
listing, requests, two processes and preloads, against parttool.py.

usage: stream_checks.py STREAMTOOL QPKTOOL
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
PARTTOOL = os.path.join(HERE, "parttool.py")
BLOCK = 16384
SIZE = 4000000
BLOCKS = (SIZE + BLOCK - 1) // BLOCK
failures = []


def check(condition, what):
    if not condition:
        failures.append(what)
        print("FAIL: " + what)


def run(*args, stdin=None):
    done = subprocess.run(list(args), capture_output=True, text=True, stdin=stdin)
    return done.returncode, done.stdout


def values(text):
    out = {}
    for line in text.splitlines():
        if "=" in line and " " not in line:
            key, value = line.split("=", 1)
            out[key] = value
    return out


def sha1(path):
    return hashlib.sha1(open(path, "rb").read()).hexdigest()


def main():
    tool, qpktool = sys.argv[1], sys.argv[2]
    s = tempfile.mkdtemp(prefix="corvalde-streamtool-")
    try:
        base = os.path.join(s, "base")
        os.makedirs(os.path.join(base, "Data"))
        manifest = os.path.join(base, "Installer.mfil")
        with open(manifest, "w") as out:
            out.write("version=1\nData/a.bin;4000000;1.0;0;\nData/b.bin;100;1.0;0;\nData/sub;0;;\n")
        ref = os.path.join(s, "ref.bin")
        open(ref, "wb").write(random.Random(7).randbytes(SIZE))
        part = os.path.join(base, "Data", "a.bin.part")

        def stream(*args, stdin=None):
            return run(tool, "stream", "--manifest", manifest, *args, stdin=stdin)

        def part_info():
            return values(stream("part-info", "Data/a.bin")[1])

        # Fill, read, and the container's form.
        rc, _ = stream("fill", "--path", "Data/a.bin", "--source", ref, "--blocks", "random:50%", "--seed", "7")
        check(rc == 0, "fill exits 0")
        rc, _ = stream("read", "--path", "Data/a.bin", "--flags", "2", "--out", os.path.join(s, "o.bin"))
        check(rc == 0, "zero-filling read exits 0")
        expected = subprocess.run([sys.executable, PARTTOOL, "expect", "--source", ref, "--part", part],
                                  capture_output=True).stdout
        check(open(os.path.join(s, "o.bin"), "rb").read() == expected, "the read equals parttool's expectation")
        rc, out = run(sys.executable, PARTTOOL, "check", part, "--source", ref)
        info = values(out)
        check(rc == 0, "parttool check exits 0")
        check((info.get("version"), info.get("fileversion"), info.get("size"), info.get("blocksize"),
               info.get("blocks")) == ("2", "1.0", "4000000", "16384", "245"), "the container's header")
        check(int(info.get("length", 0)) == 52 + 20 * 245 + BLOCK * int(info.get("present", -1)),
              "the container's length")
        rc, _ = stream("read", "--path", "Data/a.bin", "--serve", ref, "--out", os.path.join(s, "full.bin"))
        check(rc == 0 and open(os.path.join(s, "full.bin"), "rb").read() == open(ref, "rb").read(),
              "a served read returns the reference")
        check(part_info().get("present") == "245", "every block is present after the served read")

        # Across runs.
        stream("read", "--path", "Data/a.bin", "--flags", "2", "--out", os.path.join(s, "o2.bin"))
        check(open(os.path.join(s, "o2.bin"), "rb").read() == open(ref, "rb").read(), "a new process reads the same")
        with open(part, "ab") as out:
            out.write(os.urandom(BLOCK))
        info = part_info()
        check(int(info["length"]) == 52 + 4900 + BLOCK * int(info["present"]) == os.path.getsize(part),
              "data beyond the table is cut off")
        text = open(manifest).read()
        open(manifest, "w").write(text.replace(";1.0;", ";1.1;"))
        info = part_info()
        check((info.get("present"), info.get("length")) == ("0", "4952"), "another version text starts over")
        open(manifest, "w").write(text)
        for kind in ["wrong-version", "other-fileversion", "size-mismatch", "blocksize-0", "blocksize-8192",
                     "offset-past-end", "overlapping-offsets", "misaligned-offset", "short-header", "cut-table"]:
            run(sys.executable, PARTTOOL, "make", "--source", ref, "--out", part, "--bad", kind)
            check(part_info().get("present") == "0", "damaged container %s is written fresh" % kind)
        real = os.path.join(base, "Data", "a.bin")
        shutil.copy(ref, real)
        rc, out = stream("read", "--path", "Data/a.bin", "--out", os.path.join(s, "o3.bin"))
        check(rc == 0 and values(out).get("streamed") == "0" and
              open(os.path.join(s, "o3.bin"), "rb").read() == open(ref, "rb").read(), "a complete file is read as it is")
        os.remove(real)

        # Listing and queries.
        os.remove(part)
        rc, out = stream("ls", "Data")
        check(rc == 0 and sorted(out.splitlines()) == ["name=a.bin dir=0", "name=b.bin dir=0", "name=sub dir=1"],
              "ls lists the manifest's files: " + out)
        rc, out = stream("stat", "Data/a.bin")
        check(rc == 0 and out.strip() == "type=1 size=4000000", "stat: " + out)
        rc, _ = stream("rm", "Data/a.bin")
        check(rc == 0 and os.path.exists(part), "rm leaves the container")

        # Requests.
        def traced(*args):
            rc, out = stream("read", "--path", "Data/a.bin", "--serve", ref, "--trace-requests", *args)
            return rc, [line for line in out.splitlines() if line.startswith("request ")]

        os.remove(part)
        rc, lines = traced("--offset", "0", "--length", "81920")
        check(rc == 0 and lines == ["request class=0 offset=0 length=49152", "request class=0 offset=49152 length=32768"],
              "five missing blocks: %s" % lines)
        os.remove(part)
        stream("fill", "--path", "Data/a.bin", "--source", ref, "--blocks", "1")
        rc, lines = traced("--offset", "0", "--length", "49152")
        check(rc == 0 and lines == ["request class=0 offset=0 length=16384", "request class=0 offset=32768 length=16384"],
              "a present block between: %s" % lines)
        os.remove(part)
        rc, lines = traced("--offset", "3997696", "--length", "2304")
        check(rc == 0 and lines == ["request class=0 offset=3997696 length=2304"], "the last block: %s" % lines)

        # Two processes.
        stream("fill", "--path", "Data/a.bin", "--source", ref, "--blocks", "0-9")
        before = sha1(part)
        holder = subprocess.Popen([tool, "stream", "--manifest", manifest, "open", "--hold", "Data/a.bin"],
                                  stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
        check(holder.stdout.readline().strip() == "held=1", "the first process holds the file")
        rc, _ = stream("read", "--path", "Data/a.bin", "--serve", ref, "--out", os.path.join(s, "two.bin"))
        check(rc == 0 and open(os.path.join(s, "two.bin"), "rb").read() == open(ref, "rb").read(),
              "the second process reads the file")
        check(os.path.exists(os.path.join(base, "Data", "a.bin.1.part")), "the second process has a.bin.1.part")
        check(sha1(part) == before, "the first container is untouched")
        holder.stdin.close()
        holder.wait()
        present = part_info().get("present")
        stream("read", "--path", "Data/a.bin", "--mode", "0x403", "--flags", "2", "--out", os.devnull)
        check(part_info().get("present") == present, "an open with 0x403 keeps the blocks")

        # Preload.
        src = os.path.join(s, "src")
        os.makedirs(src)
        r = random.Random(3)
        for name, size in (("small", 40), ("mid", 70000), ("big", 300000)):
            open(os.path.join(src, name), "wb").write(r.randbytes(size))
        archive = os.path.join(s, "a.qpk")
        rc, _ = run(qpktool, "create", archive, src, "--user-data", "501")
        check(rc == 0, "qpktool create")
        with open(manifest, "a") as out:
            out.write("Data/a.qpk;%d;1.0;0;\n" % os.path.getsize(archive))
        rc, out = run(qpktool, "records", archive)
        record = [line for line in out.splitlines() if "size=300000" in line][0]
        fields = dict(f.split("=", 1) for f in record.split()[1:])
        # The records' positions are absolute in the file: the member's data
        # lies there whatever the archive's start.
        start, stored = int(fields["pos"]), int(fields["stored"])
        data = open(archive, "rb").read()
        check(data.find(open(os.path.join(src, "big"), "rb").read()[:256]) >= start, "the position is absolute")

        def preload(*args):
            rc, out = stream("preload", "--archive", "Data/a.qpk", "--member", "big", "--class", "6", "--serve",
                             archive, "--serve-classes", "0", "--trace-requests", *args)
            return rc, out.split("again=1\n")

        rc, parts = preload()
        first = parts[0]
        present = set(int(b) for b in values(first)["present-before"].split(",") if b)
        requested = [int(line.split("offset=")[1].split()[0]) // BLOCK for line in first.splitlines()
                     if line.startswith("request class=6")]
        wanted = [b for b in range(start // BLOCK, (start + stored - 1) // BLOCK + 1) if b not in present]
        check(rc == 0 and requested == wanted, "the preload asks for %s, not %s" % (requested, wanted))
        check(values(first).get("queue6") == str(len(requested)), "queue6 counts the requests")
        rc, parts = preload("--again")
        check(rc == 0 and "request" not in parts[1] and values(parts[1]).get("queue6") == values(parts[0]).get("queue6"),
              "a second preload asks for nothing")
        rc, parts = preload("--again", "--clear")
        check(rc == 0 and parts[1].count("request class=6") == parts[0].count("request class=6") > 0,
              "after a clear the preload asks again")
    finally:
        shutil.rmtree(s, ignore_errors=True)
    print("failures=%d" % len(failures))
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
