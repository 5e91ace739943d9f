#!/usr/bin/env python3
"""Reads archives of every storage kind through qpktool and compares.

For each sector size: the reference writer's --all-kinds archive is
extracted with `qpktool extract` and compared with its sources, random
ranges go through `qpktool cat --ranges -` (ranges.py), a damaged sector
is read past with --repair, and every hostile kind must fail with a
message, within 10 seconds.

usage: read_roundtrip.py QPKREF QPKTOOL SCRATCH
"""
import filecmp
import os
import shutil
import subprocess
import sys

HOSTILE = ["offsets-not-rising", "sector-longer-than-size", "checksum-block-too-long", "size-4g-stored-100",
           "sparse-over-sector", "lzma-props-225", "single-unit-4g", "implode-short"]


def same_trees(a, b):
    cmp = filecmp.dircmp(a, b)
    if cmp.left_only or cmp.right_only or cmp.diff_files or cmp.funny_files:
        print("differ:", a, b, cmp.left_only, cmp.right_only, cmp.diff_files, cmp.funny_files)
        return False
    _, mismatch, errors = filecmp.cmpfiles(a, b, cmp.common_files, shallow=False)
    if mismatch or errors:
        print("differ:", mismatch, errors)
        return False
    return all(same_trees(os.path.join(a, d), os.path.join(b, d)) for d in cmp.common_dirs)


def main():
    ref, tool, scratch = sys.argv[1:4]
    py = sys.executable
    ranges = os.path.join(os.path.dirname(os.path.abspath(__file__)), "ranges.py")
    shutil.rmtree(scratch, ignore_errors=True)
    os.makedirs(scratch)
    ok = True
    for sector in (4096, 512, 65536):
        d = os.path.join(scratch, str(sector))
        archive = os.path.join(d, "k.qpk")
        os.makedirs(d)
        subprocess.run([py, ref, "mk", "--all-kinds", "--seed", "2", "--sector", str(sector), "--write-sources",
                        os.path.join(d, "src"), archive], check=True, stdout=subprocess.DEVNULL)
        subprocess.run([tool, "extract", archive, os.path.join(d, "out")], check=True, stdout=subprocess.DEVNULL)
        if not same_trees(os.path.join(d, "src"), os.path.join(d, "out")):
            ok = False
        r = subprocess.run([py, ranges, "--seed", "3", "--count", "2000", "--qpktool", tool, archive,
                            os.path.join(d, "src")], stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True)
        if r.returncode != 0:
            print("ranges, sector %d:" % sector, r.stdout)
            ok = False
    name = "Data\\Big\\Random3M.bin"
    damaged = os.path.join(scratch, "r.qpk")
    subprocess.run([py, ref, "mk", "--all-kinds", "--seed", "2", "--corrupt", "sector:%s:2" % name, damaged],
                   check=True, stdout=subprocess.DEVNULL)
    plain = subprocess.run([tool, "cat", damaged, name], stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, text=True)
    if plain.returncode == 0 or ("QFileReadFile - %s - %s" % (damaged, name)) not in plain.stderr:
        print("damaged read:", plain.returncode, plain.stderr)
        ok = False
    repair = subprocess.run([tool, "cat", "--repair", damaged, name], stdout=subprocess.PIPE, stderr=subprocess.PIPE)
    with open(os.path.join(scratch, "4096", "src", "Data", "Big", "Random3M.bin"), "rb") as f:
        source = f.read()
    got = repair.stdout
    if (repair.returncode != 0 or b"bad sectors: 2" not in repair.stderr or len(got) != len(source)
            or got[:8192] != source[:8192] or got[12288:] != source[12288:]):
        print("repair read:", repair.returncode, repair.stderr, len(got), len(source))
        ok = False
    for kind in HOSTILE:
        path = os.path.join(scratch, kind + ".qpk")
        target = subprocess.run([py, ref, "mk", "--corrupt", kind, path], check=True, stdout=subprocess.PIPE,
                                text=True).stdout.strip().splitlines()[-1]
        try:
            r = subprocess.run([tool, "cat", path, target], stdout=subprocess.DEVNULL, stderr=subprocess.PIPE,
                               text=True, timeout=10)
        except subprocess.TimeoutExpired:
            print("hostile %s: no end within 10 s" % kind)
            ok = False
            continue
        if r.returncode != 1 or "QFileReadFile" not in r.stderr:
            print("hostile %s: exit %d, %r" % (kind, r.returncode, r.stderr))
            ok = False
    shutil.rmtree(scratch, ignore_errors=True)
    print("ok" if ok else "FAILED")
    return 0 if ok else 1


if __name__ == "__main__":
    sys.exit(main())
