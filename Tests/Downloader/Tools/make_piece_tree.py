#!/usr/bin/env python3
"""Lays out a torrent's payload as a direct-download server holds it.

  make_piece_tree.py SOURCE OUT --piece-length N [--chunk-length M]
                     [--corrupt I]

SOURCE is the payload (one file, or a folder whose files are taken in the
torrent's order: sorted paths, as dltool torrent make lists them). OUT gets
one file per piece named by its index ("0", "1", ...), or with
--chunk-length one file per chunk of M bytes named by the chunk's index.
--corrupt I flips one byte in the middle of piece I. Standard library only.
"""
import argparse
import os
import sys


def payload_files(source):
    if os.path.isfile(source):
        return [source]
    found = []
    for folder, _, files in os.walk(source):
        found += [os.path.join(folder, name) for name in files]
    return sorted(found, key=lambda path: os.path.relpath(path, source).split(os.sep))


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("source")
    parser.add_argument("out")
    parser.add_argument("--piece-length", type=int, required=True)
    parser.add_argument("--chunk-length", type=int, default=0)
    parser.add_argument("--corrupt", type=int, default=-1)
    args = parser.parse_args()
    data = bytearray()
    for path in payload_files(args.source):
        with open(path, "rb") as f:
            data += f.read()
    if args.corrupt >= 0:
        at = args.corrupt * args.piece_length + min(args.piece_length, len(data) - args.corrupt * args.piece_length) // 2
        if at >= len(data):
            sys.exit("piece %d is beyond the payload" % args.corrupt)
        data[at] ^= 0x5A
    step = args.chunk_length or args.piece_length
    os.makedirs(args.out, exist_ok=True)
    for index, start in enumerate(range(0, len(data), step)):
        with open(os.path.join(args.out, str(index)), "wb") as f:
            f.write(data[start:start + step])
    return 0


if __name__ == "__main__":
    sys.exit(main())
