#!/usr/bin/env python3
"""qpktool extract against bsdtar -xf of a zip of the same tree.

Builds a corpus of real files (documentation, headers and shared objects
of this machine, about 250 MB) in a temporary folder, packs it once with
`qpktool create` (default sector size) and once with `zip -r -6 -q`, then
extracts both in turns, each into a fresh folder, and prints each pair's
times and the median ratio bsdtar time / qpktool time (above 1.0: qpktool
is faster). Everything is written below the temporary folder, which is
removed at the end.

usage: extract_vs_bsdtar.py QPKTOOL [--rounds N] [--mb SIZE] [--dir PARENT] [--threads N]
"""
import argparse
import filecmp
import os
import shutil
import subprocess
import sys
import tempfile

sys.dont_write_bytecode = True  # nothing written beside the scripts
import paired  # noqa: E402


def corpus(folder, limit):
    """Copies files into folder: every third document, every fourth header,
    then shared objects until the total passes limit bytes; returns the
    bytes and files taken."""
    total = count = 0
    seen = set()

    def take(path, root, prefix):
        nonlocal total, count
        target = os.path.join(folder, prefix, os.path.relpath(path, root))
        # Archive names ignore letter case (xt_dscp.h and xt_DSCP.h are one name).
        if target.lower() in seen:
            return
        seen.add(target.lower())
        os.makedirs(os.path.dirname(target), exist_ok=True)
        shutil.copyfile(path, target)
        total += os.path.getsize(path)
        count += 1

    def files(root):
        for d, dirs, names in os.walk(root):
            dirs.sort()
            for n in sorted(names):
                p = os.path.join(d, n)
                if os.path.isfile(p) and not os.path.islink(p):
                    yield p

    for root, prefix, step in (("/usr/share/doc", "doc", 3), ("/usr/include", "include", 4)):
        for i, p in enumerate(files(root)):
            if i % step == 0:
                take(p, root, prefix)
    for p in files("/usr/lib"):
        if total >= limit:
            break
        if ".so" in os.path.basename(p) and os.path.getsize(p) < 64 << 20:
            take(p, "/usr/lib", "lib")
    return total, count


def same_trees(a, b):
    cmp = filecmp.dircmp(a, b)
    if cmp.left_only or cmp.right_only or cmp.funny_files:
        return False
    _, mismatch, errors = filecmp.cmpfiles(a, b, cmp.common_files, shallow=False)
    return not mismatch and not errors and all(same_trees(os.path.join(a, d), os.path.join(b, d))
                                               for d in cmp.common_dirs)


def main():
    p = argparse.ArgumentParser()
    p.add_argument("qpktool")
    p.add_argument("--rounds", type=int, default=5)
    p.add_argument("--mb", type=int, default=250)
    p.add_argument("--dir", default=None, help="parent of the temporary folder (default: the system's)")
    p.add_argument("--threads", default=None, help="passed to qpktool extract (default: its own choice)")
    args = p.parse_args()
    work = tempfile.mkdtemp(prefix="extract-bench-", dir=args.dir)
    try:
        src = os.path.join(work, "src")
        size, count = corpus(src, args.mb << 20)
        qpk, zipped = os.path.join(work, "c.qpk"), os.path.join(work, "c.zip")
        subprocess.run([args.qpktool, "create", qpk, src], check=True, stdout=subprocess.DEVNULL)
        subprocess.run(["zip", "-r", "-6", "-q", zipped, "."], cwd=src, check=True)
        print("corpus: %d files, %.1f MB; qpk %.1f MB, zip %.1f MB" % (
            count, size / 1e6, os.path.getsize(qpk) / 1e6, os.path.getsize(zipped) / 1e6))
        extract = [args.qpktool, "extract"] + (["--threads", args.threads] if args.threads else [])
        def commands(r):
            os.makedirs(os.path.join(work, "z%d" % r))
            return (extract + [qpk, os.path.join(work, "q%d" % r)],
                    ["bsdtar", "-xf", zipped, "-C", os.path.join(work, "z%d" % r)])

        def same(r):
            return same_trees(src, os.path.join(work, "q%d" % r)) and same_trees(src, os.path.join(work, "z%d" % r))

        def clean(r):
            shutil.rmtree(os.path.join(work, "q%d" % r))
            shutil.rmtree(os.path.join(work, "z%d" % r))

        return paired.paired_rounds(args.rounds, "qpktool", "bsdtar", commands, same, clean)
    finally:
        shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    sys.exit(main())
