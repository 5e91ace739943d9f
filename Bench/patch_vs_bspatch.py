#!/usr/bin/env python3
"""qpktool patch apply against Debian's bspatch on the same delta.

Makes a 64 MiB old file of pseudo-random bytes and a new one with scattered
changes (a byte changed every 4099 bytes, a few inserted and removed runs),
diffs them once with bsdiff, converts the delta to our patch form with
bsdiff_convert.py (both digests in its "MD5_" chunk), then applies both in
turns, each into a fresh output, and prints each pair's times and the
median ratio bspatch time / qpktool time (above 1.0: qpktool is faster).
Both outputs are compared with the new file in the first round.
Everything is written below the temporary folder, removed at the end.

usage: patch_vs_bspatch.py QPKTOOL [--rounds N] [--mb SIZE] [--form bsdp|bsd0] [--dir PARENT]
"""
import argparse
import filecmp
import os
import random
import shutil
import subprocess
import sys
import tempfile

sys.dont_write_bytecode = True  # nothing written beside the scripts
import paired  # noqa: E402

CONVERT = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "Tests", "Source", "Packages", "Util",
                       "Patch", "bsdiff_convert.py")


def make_files(old_path, new_path, size):
    rng = random.Random(7)
    old = bytearray(rng.randbytes(size))
    new = bytearray(old)
    for at in range(0, len(new), 4099):
        new[at] ^= 0x5A
    # A few inserted and removed runs move the later bytes.
    for k in range(8):
        at = rng.randrange(len(new) - 70000)
        if k % 2:
            new[at:at] = rng.randbytes(4096)
        else:
            del new[at:at + 3000]
    with open(old_path, "wb") as f:
        f.write(old)
    with open(new_path, "wb") as f:
        f.write(new)


def main():
    p = argparse.ArgumentParser()
    p.add_argument("qpktool")
    p.add_argument("--rounds", type=int, default=7)
    p.add_argument("--mb", type=int, default=64)
    p.add_argument("--form", default="bsd0", choices=("bsdp", "bsd0"))
    p.add_argument("--dir", default=None, help="parent of the temporary folder (default: the system's)")
    args = p.parse_args()
    work = tempfile.mkdtemp(prefix="patch-bench-", dir=args.dir)
    try:
        old, new = os.path.join(work, "old"), os.path.join(work, "new")
        std, ours = os.path.join(work, "delta.bsdiff"), os.path.join(work, "delta.ptch")
        make_files(old, new, args.mb << 20)
        subprocess.run(["bsdiff", old, new, std], check=True)
        subprocess.run([sys.executable, CONVERT, "--form", args.form, "--wrap", "v2", old, new, std, ours],
                       check=True)
        print("files %.1f MB; bsdiff delta %.2f MB, ours (%s) %.2f MB" % (
            os.path.getsize(new) / 1e6, os.path.getsize(std) / 1e6, args.form, os.path.getsize(ours) / 1e6))
        def commands(r):
            return ([args.qpktool, "patch", "apply", old, ours, os.path.join(work, "q%d" % r)],
                    ["bspatch", old, os.path.join(work, "b%d" % r), std])

        def same(r):
            return all(filecmp.cmp(os.path.join(work, n % r), new, shallow=False) for n in ("q%d", "b%d"))

        def clean(r):
            os.remove(os.path.join(work, "q%d" % r))
            os.remove(os.path.join(work, "b%d" % r))

        return paired.paired_rounds(args.rounds, "qpktool", "bspatch", commands, same, clean)
    finally:
        shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    sys.exit(main())
