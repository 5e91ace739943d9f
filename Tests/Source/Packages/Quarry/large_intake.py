"""Adds a sparse file of several GiB to an archive with qpktool and checks
that the tool's peak memory stays bounded, that the stored size and CRC-32
match the source, and that the archive verifies. The source carries marked
bytes across sector, piece and 2 GiB boundaries and one incompressible run,
so a misplaced piece cannot pass as zeros. Everything is made below a fresh
temporary folder and removed afterwards.

usage: large_intake.py QPKTOOL [SIZE_MIB] [LIMIT_MIB]
"""
import os
import re
import shutil
import subprocess
import sys
import tempfile
import zlib


def run_measured(args):
    """Runs args; returns (exit status, stdout, stderr, maximum resident KiB)."""
    out = tempfile.TemporaryFile()
    err = tempfile.TemporaryFile()
    p = subprocess.Popen(args, stdout=out, stderr=err)
    _, status, usage = os.wait4(p.pid, 0)
    p.returncode = os.waitstatus_to_exitcode(status)
    out.seek(0)
    err.seek(0)
    return p.returncode, out.read().decode(), err.read().decode(), usage.ru_maxrss


def make_source(path, size):
    marks = {0: b"head", 4094: b"across-a-sector", 131070: b"across-a-piece", (1 << 31) - 3: b"across-2-GiB",
             size - 4: b"tail"}
    with open(path, "wb") as f:
        f.truncate(size)
        for at, data in marks.items():
            if 0 <= at and at + len(data) <= size:
                f.seek(at)
                f.write(data)
        # Stored as it is: it does not compress.
        f.seek(size // 3)
        f.write(os.urandom(1 << 20))


def crc_of(path):
    crc = 0
    with open(path, "rb") as f:
        while chunk := f.read(8 << 20):
            crc = zlib.crc32(chunk, crc)
    return crc


def main():
    tool = sys.argv[1]
    size = int(sys.argv[2] if len(sys.argv) > 2 else 3072) << 20
    limit = int(sys.argv[3] if len(sys.argv) > 3 else 64) << 10
    work = tempfile.mkdtemp(prefix="qpk-large-intake-")
    failures = []
    try:
        small = os.path.join(work, "small")
        os.makedirs(small)
        with open(os.path.join(small, "readme.txt"), "wb") as f:
            f.write(b"a small file beside a large one\n" * 100)
        archive = os.path.join(work, "a.qpk")
        huge = os.path.join(work, "huge.bin")
        make_source(huge, size)
        status, _, err, _ = run_measured([tool, "create", archive, small])
        if status != 0:
            raise SystemExit("create failed: " + err)
        status, _, err, peak = run_measured([tool, "add", archive, huge])
        print("add: %d MiB in, exit %d, %d KiB maximum resident" % (size >> 20, status, peak))
        if status != 0:
            failures.append("add exited %d: %s" % (status, err.strip()))
        if peak >= limit:
            failures.append("add took %d KiB, limit %d KiB" % (peak, limit))
        status, out, err, _ = run_measured([tool, "lookup", archive, "huge.bin"])
        found = re.search(r" size=(\d+) .*crc=0x([0-9a-f]{8})", out)
        want = crc_of(huge)
        if status != 0 or not found:
            failures.append("lookup failed: %s%s" % (out, err))
        elif int(found.group(1)) != size or int(found.group(2), 16) != want:
            failures.append("stored size %s crc %s, source %d crc %08x" % (found.group(1), found.group(2), size, want))
        status, out, err, _ = run_measured([tool, "verify", archive])
        if status != 0:
            failures.append("verify exited %d: %s%s" % (status, out, err))
    finally:
        shutil.rmtree(work, ignore_errors=True)
    for line in failures:
        print("FAIL " + line)
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
