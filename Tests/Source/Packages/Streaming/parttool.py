#!/usr/bin/env python3
"""Reads and writes `.part` containers of the streaming layer, for tests.

Written from the container's table alone (little-endian):
  0   u32       format version, 2
  4   32 bytes  the file's version text, NUL-terminated (at most 31 characters)
  36  u32       the file's flags
  40  u64       file size
  48  u32       block size (16384)
  52  20 x N    block table, N = ceil(size / block size): u32 state (0 absent,
                else present), u64 data offset, u64 second word
  then 16384 bytes per present block, the last block padded.

  check PART [--source REF]          prints the header and counts; with REF,
                                     checks every present block's bytes
  expect --source REF --part PART    writes REF with zeros for absent blocks
  make --source REF --out PART [--version V] [--flags F] [--present LIST]
       [--extra N] [--bad KIND]      writes a container with the listed blocks
                                     (default: every other block), optionally
                                     damaged as KIND (see BAD_KINDS)
"""
import argparse
import struct
import sys

BLOCK = 16384
HEADER = 52
ENTRY = 20

BAD_KINDS = [
    "wrong-version", "other-fileversion", "size-mismatch", "blocksize-0", "blocksize-8192",
    "offset-past-end", "overlapping-offsets", "misaligned-offset", "short-header", "cut-table",
]


def block_count(size, block=BLOCK):
    return (size + block - 1) // block if block else 0


def parse(data):
    if len(data) < HEADER:
        raise ValueError("shorter than the header")
    version, = struct.unpack_from("<I", data, 0)
    text = data[4:36].split(b"\0", 1)[0].decode("latin-1")
    flags, size, block = struct.unpack_from("<IQI", data, 36)
    count = block_count(size, block)
    if len(data) < HEADER + ENTRY * count:
        raise ValueError("the table is cut short")
    entries = [struct.unpack_from("<IQQ", data, HEADER + ENTRY * i) for i in range(count)]
    return dict(version=version, fileversion=text, flags=flags, size=size, blocksize=block, entries=entries)


def check(args):
    data = open(args.part, "rb").read()
    try:
        info = parse(data)
    except ValueError as error:
        print("error=%s" % error)
        return 1
    present = [i for i, e in enumerate(info["entries"]) if e[0] != 0]
    print("version=%d" % info["version"])
    print("fileversion=%s" % info["fileversion"])
    print("flags=%d" % info["flags"])
    print("size=%d" % info["size"])
    print("blocksize=%d" % info["blocksize"])
    print("blocks=%d" % len(info["entries"]))
    print("present=%d" % len(present))
    print("length=%d" % len(data))
    bad = 0
    if args.source:
        ref = open(args.source, "rb").read()
        for i in present:
            offset = info["entries"][i][1]
            want = ref[i * BLOCK:(i + 1) * BLOCK]
            if data[offset:offset + len(want)] != want:
                print("mismatch=%d" % i)
                bad += 1
    expected = HEADER + ENTRY * len(info["entries"]) + BLOCK * len(present)
    if len(data) != expected:
        print("error=length %d, the table accounts for %d" % (len(data), expected))
        bad += 1
    return 1 if bad else 0


def expect(args):
    ref = open(args.source, "rb").read()
    info = parse(open(args.part, "rb").read())
    out = bytearray(len(ref))
    for i, entry in enumerate(info["entries"]):
        if entry[0] != 0:
            out[i * BLOCK:(i + 1) * BLOCK] = ref[i * BLOCK:(i + 1) * BLOCK]
    sys.stdout.buffer.write(bytes(out))
    return 0


def make(args):
    ref = open(args.source, "rb").read()
    size = len(ref)
    count = block_count(size)
    if args.present is None:
        present = list(range(0, count, 2))
    elif args.present == "":
        present = []
    else:
        present = [int(p) for p in args.present.split(",")]
    version, text, flags, block = 2, args.version, args.flags, BLOCK
    kind = args.bad
    if kind == "wrong-version":
        version = 3
    elif kind == "other-fileversion":
        text = text + "-other"
    elif kind == "size-mismatch":
        size += 1
    elif kind == "blocksize-0":
        block = 0
    elif kind == "blocksize-8192":
        block = 8192
    header = struct.pack("<I32sIQI", version, text.encode()[:31], flags, size, block)
    base = HEADER + ENTRY * count
    table = bytearray(ENTRY * count)
    body = bytearray()
    for slot, i in enumerate(present):
        offset = base + slot * BLOCK
        struct.pack_into("<IQQ", table, ENTRY * i, 3, offset, 0)
        body += ref[i * BLOCK:(i + 1) * BLOCK].ljust(BLOCK, b"\0")
    if kind in ("offset-past-end", "overlapping-offsets", "misaligned-offset"):
        if len(present) < 2:
            raise SystemExit("KIND %s needs two present blocks" % kind)
        first, second = present[0], present[1]
        if kind == "offset-past-end":
            struct.pack_into("<IQQ", table, ENTRY * second, 3, base + len(body), 0)
        elif kind == "overlapping-offsets":
            struct.pack_into("<IQQ", table, ENTRY * second, 3, base, 0)
        else:
            struct.pack_into("<IQQ", table, ENTRY * second, 3, base + 100, 0)
        del first
    data = header + bytes(table) + bytes(body) + b"\xAA" * args.extra
    if kind == "short-header":
        data = data[:40]
    elif kind == "cut-table":
        data = data[:HEADER + ENTRY * count // 2]
    open(args.out, "wb").write(data)
    print("present=%d" % len(present))
    print("length=%d" % len(data))
    return 0


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    commands = parser.add_subparsers(dest="command", required=True)
    c = commands.add_parser("check")
    c.add_argument("part")
    c.add_argument("--source")
    e = commands.add_parser("expect")
    e.add_argument("--source", required=True)
    e.add_argument("--part", required=True)
    m = commands.add_parser("make")
    m.add_argument("--source", required=True)
    m.add_argument("--out", required=True)
    m.add_argument("--version", default="1.0")
    m.add_argument("--flags", type=int, default=0)
    m.add_argument("--present")
    m.add_argument("--extra", type=int, default=0)
    m.add_argument("--bad", choices=BAD_KINDS)
    args = parser.parse_args()
    return {"check": check, "expect": expect, "make": make}[args.command](args)


if __name__ == "__main__":
    sys.exit(main())
