#!/usr/bin/env python3
"""Random range reads of an archive's files, checked against their sources.

  ranges.py --seed S --count N ARCHIVE SRCDIR [--qpktool PATH]

SRCDIR holds the files the archive was built from (`qpkref.py mk
--write-sources`); a file's name in the archive is its path below SRCDIR with
'\\' between the parts. N lines "NAME OFFSET LENGTH" go to
`qpktool cat --ranges - ARCHIVE` on stdin. For each line the tool writes
exactly the requested bytes clipped to the file end (none when OFFSET is at
or past it), all concatenated in order. The output is compared with the same
slices of the source files; on a mismatch the first bad range is printed.

The lines include the 12000-byte files with their sector-boundary reads (a
range over a leading partial sector, whole sectors and a trailing partial
one, then a range inside the sector just decoded, and one that ends inside
the second sector), reads that end exactly at the file end, zero-length
reads, reads past the end and lengths far beyond the file. PATH may be a
Python script (run with this interpreter), e.g. qpkref.py, to check this
driver itself.
"""

import argparse
import math
import os
import random
import subprocess
import sys

DEFAULT_TOOL = "build/normal/bin/qpktool"


def source_files(folder):
    """{archive name: path} of every file below folder."""
    files = {}
    for root, dirs, names in os.walk(folder):
        dirs.sort()
        for fn in sorted(names):
            full = os.path.join(root, fn)
            rel = os.path.relpath(full, folder)
            files[rel.replace(os.sep, "\\")] = full
    return files


def sector_size_of(archive):
    here = os.path.dirname(os.path.abspath(__file__))
    sys.path.insert(0, here)
    try:
        import qpkref
        ar = qpkref.Archive(archive)
        try:
            return ar.sector_size
        finally:
            ar.close()
    except Exception:
        return 4096
    finally:
        sys.path.pop(0)


def fixed_ranges(size, ss):
    """Reads at the sector edges of a file of size bytes."""
    out = [(100, 9000), (8200, 100), (100, 4000), (0, size), (size - 1, 1), (size, 0), (size, 5),
           (size - (size % ss or ss), size % ss or ss), (ss, ss), (ss - 1, 2), (0, ss), (size // 2, 0)]
    return [(o, n) for o, n in out if o >= 0]


def random_range(rng, size, ss):
    r = rng.random()
    if r < 0.08:
        return rng.randrange(0, size + 1), 0                      # zero length
    if r < 0.14:
        return size + rng.randrange(0, 3 * ss), rng.randrange(0, 4 * ss)   # at or past the end
    if r < 0.26:
        n = rng.randrange(1, min(size, 4 * ss) + 1) if size else 0
        return size - n, n                                         # ends exactly at the end
    if r < 0.32:
        o = size - rng.randrange(0, min(size, 4 * ss) + 1)
        return o, rng.choice([size - o + 1, size + ss, 1 << 32, (1 << 40) + 3])   # beyond the end
    if r < 0.42 and size > ss:
        k = rng.randrange(0, size // ss)
        return k * ss, ss * rng.randrange(1, max(2, min(4, (1 << 18) // ss + 1)))   # whole sectors
    if r < 0.50 and size:
        return rng.randrange(0, size), rng.randrange(1, 16)        # a few bytes
    if r < 0.53 and size <= (1 << 18):
        return 0, size                                             # the whole file
    o = rng.randrange(0, size + 1)
    limit = max(1, min(size - o, 8 * ss, 1 << 17))
    # Log-uniform lengths: short reads are common, multi-sector ones still come up.
    return o, min(limit, int(math.exp(rng.uniform(0, math.log(limit + 1)))))


def make_lines(files, sizes, count, seed, ss):
    rng = random.Random(seed)
    names = sorted(files)
    lines = []
    for name in names:
        if sizes[name] == 12000:
            lines.extend((name, o, n) for o, n in fixed_ranges(12000, ss))
    big = [n for n in names if sizes[n] > 4 * ss]
    while len(lines) < count:
        # Files larger than a few sectors get half the reads: they have the sector paths.
        name = rng.choice(big) if big and rng.random() < 0.5 else rng.choice(names)
        o, n = random_range(rng, sizes[name], ss)
        lines.append((name, o, n))
    return lines


def tool_command(tool, archive):
    if tool.endswith(".py"):
        return [sys.executable, tool, "cat", "--ranges", "-", archive]
    return [tool, "cat", "--ranges", "-", archive]


def main(argv):
    p = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    p.add_argument("archive")
    p.add_argument("srcdir")
    p.add_argument("--seed", type=int, default=0)
    p.add_argument("--count", type=int, default=1000)
    p.add_argument("--qpktool", default=DEFAULT_TOOL)
    p.add_argument("--sector", type=int, help="sector size (default: read from the archive)")
    args = p.parse_args(argv)

    files = source_files(args.srcdir)
    if not files:
        sys.stderr.write("ranges.py: no files below %s\n" % args.srcdir)
        return 2
    sizes = {n: os.path.getsize(path) for n, path in files.items()}
    ss = args.sector or sector_size_of(args.archive)
    lines = make_lines(files, sizes, args.count, args.seed, ss)

    cache = {}

    def content(name):
        if name not in cache:
            if len(cache) > 64:
                cache.clear()
            with open(files[name], "rb") as f:
                cache[name] = f.read()
        return cache[name]

    text = "".join("%s %d %d\n" % line for line in lines).encode("utf-8", "surrogateescape")
    try:
        proc = subprocess.run(tool_command(args.qpktool, args.archive), input=text,
                              stdout=subprocess.PIPE, stderr=subprocess.PIPE)
    except OSError as e:
        sys.stderr.write("ranges.py: cannot run %s: %s\n" % (args.qpktool, e))
        return 2
    got = proc.stdout
    if proc.returncode != 0:
        sys.stderr.write("ranges.py: %s exited with %d\n%s" % (args.qpktool, proc.returncode,
                                                                proc.stderr.decode("utf-8", "replace")))
        return 1
    pos = 0
    for name, o, n in lines:
        want = content(name)[o:o + n]
        have = got[pos:pos + len(want)]
        if have != want:
            at = next((i for i in range(min(len(have), len(want))) if have[i] != want[i]), min(len(have), len(want)))
            sys.stderr.write("ranges.py: first bad range: %s %d %d (output bytes %d..%d): expected %d bytes, "
                             "got %d; first difference at range byte %d\n" % (
                                 name, o, n, pos, pos + len(want), len(want), len(have), at))
            return 1
        pos += len(want)
    if pos != len(got):
        sys.stderr.write("ranges.py: %d bytes more output than the %d expected\n" % (len(got) - pos, pos))
        return 1
    print("ok: %d ranges, %d bytes" % (len(lines), pos))
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
