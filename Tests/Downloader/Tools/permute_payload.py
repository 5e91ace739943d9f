#!/usr/bin/env python3
"""Leftover files of an unfinished download, with pieces at other places.

  permute_payload.py SRC OUT --piece-length L --files A,B,... [--swap I:J]...
                     [--copy I:P]... [--places K]

Takes the byte space of SRC/A, SRC/B, ... (end to end, in the given order),
swaps the data of pieces I and J (both full pieces), copies piece I's bytes
to the start of place P, keeps only the first K places (all by default) and
writes the result as OUT/A.part, OUT/B.part, ... with each file cut where the
kept bytes end. Standard library only.
"""
import argparse
import os


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("src")
    parser.add_argument("out")
    parser.add_argument("--piece-length", type=int, required=True)
    parser.add_argument("--files", required=True)
    parser.add_argument("--swap", action="append", default=[])
    parser.add_argument("--copy", action="append", default=[])
    parser.add_argument("--places", type=int)
    args = parser.parse_args()
    names = args.files.split(",")
    sizes, space = [], bytearray()
    for name in names:
        with open(os.path.join(args.src, name), "rb") as source:
            data = source.read()
        sizes.append(len(data))
        space += data
    length = args.piece_length
    original = bytes(space)

    def piece(i):
        return original[i * length:min((i + 1) * length, len(original))]

    for pair in args.swap:
        i, j = (int(x) for x in pair.split(":"))
        space[i * length:(i + 1) * length], space[j * length:(j + 1) * length] = piece(j), piece(i)
    for pair in args.copy:
        i, p = (int(x) for x in pair.split(":"))
        data = piece(i)
        space[p * length:p * length + len(data)] = data
    kept = len(space) if args.places is None else min(len(space), args.places * length)
    at = 0
    for name, size in zip(names, sizes):
        path = os.path.join(args.out, name + ".part")
        os.makedirs(os.path.dirname(path), exist_ok=True)
        with open(path, "wb") as out:
            out.write(space[at:min(at + size, kept)] if at < kept else b"")
        at += size


if __name__ == "__main__":
    main()
