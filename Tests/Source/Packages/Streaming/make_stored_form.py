#!/usr/bin/env python3
"""Writes files in a streaming server's stored form, with the manifests that
describe them.

  make_stored_form.py --chunk C [--split S] --location URL [--retry N]
      [--bgpreloadsleep MS] [--lower-hex] [--corrupt-digest K]
      [--corrupt-data K] --out-server DIR --out-manifest DIR FILE...

The stored form of a file cuts it into chunks of C bytes (the last one
shorter); each chunk is followed by its MD5 digest as 32 hexadecimal
characters (upper case unless --lower-hex). With --split S the stored form
is cut into parts of S + 32 * (S / C) bytes, written as NAME.0, NAME.1, ...
Each FILE is stored as DIR/Data/BASENAME and listed as Data/BASENAME.

--corrupt-digest K changes one character of chunk K's digest, --corrupt-data
K one byte of chunk K's stored data, in every file given.

The manifests in --out-manifest: Installer.mfil (the item manifest: one
server "main" at URL with maxretry N, the empty server path, and the file
manifest), files.mfil (the file manifest, with the transport manifest and
bgpreloadsleep when given) and transports.mfil (chunk and split per file).
"""
import argparse
import hashlib
import os
import sys

DIGEST = 32


def stored_form(data, chunk, lower, corrupt_digest, corrupt_data):
    out = bytearray()
    for index, start in enumerate(range(0, len(data), chunk)):
        piece = bytearray(data[start:start + chunk])
        digest = hashlib.md5(bytes(piece)).hexdigest()
        if not lower:
            digest = digest.upper()
        if index == corrupt_data and piece:
            piece[len(piece) // 2] ^= 0x01
        if index == corrupt_digest:
            first = digest[0]
            replacement = "1" if first != "1" else "2"
            digest = replacement + digest[1:]
        out += piece + digest.encode("ascii")
    return bytes(out)


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--chunk", type=int, required=True)
    parser.add_argument("--split", type=int, default=0)
    parser.add_argument("--location", required=True)
    parser.add_argument("--retry", type=int, default=5)
    parser.add_argument("--bgpreloadsleep", type=int)
    parser.add_argument("--lower-hex", action="store_true")
    parser.add_argument("--corrupt-digest", type=int, default=-1)
    parser.add_argument("--corrupt-data", type=int, default=-1)
    parser.add_argument("--out-server", required=True)
    parser.add_argument("--out-manifest", required=True)
    parser.add_argument("files", nargs="+")
    args = parser.parse_args()
    if args.chunk <= 0:
        parser.error("--chunk must be above 0")
    if args.split < 0 or args.split % args.chunk != 0:
        parser.error("--split must be a multiple of --chunk")
    part_size = args.split + DIGEST * (args.split // args.chunk)

    data_dir = os.path.join(args.out_server, "Data")
    os.makedirs(data_dir, exist_ok=True)
    os.makedirs(args.out_manifest, exist_ok=True)
    listed = []
    for path in args.files:
        name = os.path.basename(path)
        data = open(path, "rb").read()
        stored = stored_form(data, args.chunk, args.lower_hex, args.corrupt_digest, args.corrupt_data)
        target = os.path.join(data_dir, name)
        for old in os.listdir(data_dir):
            if old == name or (old.startswith(name + ".") and old[len(name) + 1:].isdigit()):
                os.remove(os.path.join(data_dir, old))
        if args.split == 0:
            with open(target, "wb") as out:
                out.write(stored)
        else:
            for n, start in enumerate(range(0, max(len(stored), 1), part_size)):
                with open("%s.%d" % (target, n), "wb") as out:
                    out.write(stored[start:start + part_size])
        listed.append(("Data/" + name, len(data)))

    with open(os.path.join(args.out_manifest, "Installer.mfil"), "w") as out:
        out.write("manifest=files.mfil\nversion=2\n")
        out.write("server=main\nlocation=%s\nmaxretry=%d\n" % (args.location, args.retry))
        out.write("serverpath=old-version1-base\npath=\n")
    with open(os.path.join(args.out_manifest, "files.mfil"), "w") as out:
        out.write("version=1\ntransportmanifest=transports.mfil\n")
        if args.bgpreloadsleep is not None:
            out.write("bgpreloadsleep=%d\n" % args.bgpreloadsleep)
        for name, size in listed:
            out.write("%s;%d;1.0;0;\n" % (name, size))
    with open(os.path.join(args.out_manifest, "transports.mfil"), "w") as out:
        out.write("version=1\n")
        for name, _ in listed:
            out.write("%s;%d;%d;\n" % (name, args.chunk, args.split))
    os.makedirs(os.path.join(args.out_manifest, "Data"), exist_ok=True)
    return 0


if __name__ == "__main__":
    sys.exit(main())
