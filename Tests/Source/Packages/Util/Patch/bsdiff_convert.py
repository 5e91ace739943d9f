#!/usr/bin/env python3
"""Test-only converter from the patches of Debian's bsdiff to our patch forms.

bsdiff writes "BSDIFF40", three 8-byte little-endian sign-magnitude numbers
(compressed control length, compressed difference length, new size) and
three bzip2 streams: control triples of 8-byte sign-magnitude numbers, the
difference bytes and the extra bytes.

Our form keeps the "BSDIFF40" layout but with the streams uncompressed and
every number in 32-bit sign-magnitude (bit 31 the sign), the header numbers
in the low half of their 8-byte fields. It is written as:
  --form bsdp   the BSDIFF40 data as it stands
  --form bsd0   run-length packed: {u32 unpacked length, records}, where a
                byte with the top bit set is followed by (byte & 0x7F) + 1
                literal bytes and one with it clear stands for that many
                zero bytes
  --form copy   the bytes of --payload FILE, whose first new-size bytes
                are the new file
  --form cpog   the bytes of --payload FILE, an Ogg Vorbis stream whose
                WAV image is the new file
(for copy and cpog STD is not read) and wrapped as:
  --wrap v2      chunks "PTCH" {size of the whole patch, source size,
                 target size}, "MD5_" {MD5 of old, MD5 of new} and "XFRM"
                 {12 + n, tag, data}
  --wrap legacy  the 24-byte header {u16 24, u8 4, u8 type (1 COPY, 2 BSDP,
                 4 BSD0, 16 CPOG),
                 CRC-32 of old, old size, new size, 0, 0}; a BSD0 unpacked
                 length then counts the 24 header bytes too

Usage: bsdiff_convert.py --form bsdp|bsd0|copy|cpog --wrap v2|legacy
                         [--payload FILE] OLD NEW STD OUT
Uses the Python standard library only.
"""
import argparse
import bz2
import hashlib
import os
import struct
import sys
import zlib


def read_offtin(data, at):
    value = struct.unpack_from("<Q", data, at)[0]
    magnitude = value & 0x7FFFFFFFFFFFFFFF
    return -magnitude if value >> 63 else magnitude


def sm32(value):
    if abs(value) > 0x7FFFFFFF:
        raise ValueError("number %d does not fit 31 bits" % value)
    return (0x80000000 | -value) if value < 0 else value


def parse_bsdiff(data):
    if len(data) < 32 or data[:8] != b"BSDIFF40":
        raise ValueError("not a bsdiff patch")
    control_length = read_offtin(data, 8)
    difference_length = read_offtin(data, 16)
    new_size = read_offtin(data, 24)
    if control_length < 0 or difference_length < 0 or new_size < 0:
        raise ValueError("negative header number")
    at = 32
    control = bz2.decompress(data[at:at + control_length])
    at += control_length
    difference = bz2.decompress(data[at:at + difference_length])
    at += difference_length
    extra = bz2.decompress(data[at:])
    if len(control) % 24:
        raise ValueError("control block is not whole triples")
    triples = [(read_offtin(control, i), read_offtin(control, i + 8), read_offtin(control, i + 16))
               for i in range(0, len(control), 24)]
    return triples, difference, extra, new_size


def build_bsdiff40(triples, difference, extra, new_size):
    control = b"".join(struct.pack("<III", sm32(x), sm32(y), sm32(z)) for x, y, z in triples)
    header = b"BSDIFF40" + b"".join(struct.pack("<II", sm32(n), 0)
                                    for n in (len(control), len(difference), new_size))
    return header + control + difference + extra


def pack_run_length(data):
    out = bytearray()
    at, size = 0, len(data)
    while at < size:
        if data[at] == 0:
            n = 1
            while n < 128 and at + n < size and data[at + n] == 0:
                n += 1
            out.append(n - 1)
        else:
            n = 1
            # A literal run stops before two zeros, which pack better alone.
            while (n < 128 and at + n < size and
                   not (data[at + n] == 0 and (at + n + 1 >= size or data[at + n + 1] == 0))):
                n += 1
            out.append(0x80 | (n - 1))
            out += data[at:at + n]
        at += n
    return bytes(out)


TAGS = {"bsdp": b"BSDP", "bsd0": b"BSD0", "copy": b"COPY", "cpog": b"CPOG"}
LEGACY_TYPES = {"bsdp": 2, "bsd0": 4, "copy": 1, "cpog": 16}
PAYLOAD_FORMS = ("copy", "cpog")


def wrap_data(form, wrap, old, new, data):
    """The container around transform data."""
    if wrap == "legacy":
        return struct.pack("<HBBIIIII", 24, 4, LEGACY_TYPES[form], zlib.crc32(old) & 0xFFFFFFFF,
                           len(old), len(new), 0, 0) + data
    total = 16 + 40 + 12 + len(data)
    return (b"PTCH" + struct.pack("<III", total, len(old), len(new)) +
            b"MD5_" + struct.pack("<I", 40) + hashlib.md5(old).digest() + hashlib.md5(new).digest() +
            b"XFRM" + struct.pack("<I", 12 + len(data)) + TAGS[form] + data)


def convert(form, wrap, old, new, standard, payload=None):
    if form in PAYLOAD_FORMS:
        return wrap_data(form, wrap, old, new, payload)
    triples, difference, extra, new_size = parse_bsdiff(standard)
    if new_size != len(new):
        raise ValueError("the patch makes %d bytes, the new file has %d" % (new_size, len(new)))
    data = build_bsdiff40(triples, difference, extra, new_size)
    header_bytes = 24 if wrap == "legacy" else 0
    if form == "bsd0":
        data = struct.pack("<I", len(data) + header_bytes) + pack_run_length(data)
    return wrap_data(form, wrap, old, new, data)


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    parser.add_argument("--form", choices=sorted(TAGS), required=True)
    parser.add_argument("--wrap", choices=["v2", "legacy"], required=True)
    parser.add_argument("--payload", help="the transform data of a copy or cpog patch")
    parser.add_argument("old")
    parser.add_argument("new")
    parser.add_argument("standard", help="the patch written by bsdiff")
    parser.add_argument("out")
    args = parser.parse_args()
    with open(args.old, "rb") as f:
        old = f.read()
    with open(args.new, "rb") as f:
        new = f.read()
    standard = payload = None
    if args.form in PAYLOAD_FORMS:
        if args.payload is None:
            parser.error("--form %s needs --payload" % args.form)
        with open(args.payload, "rb") as f:
            payload = f.read()
    else:
        with open(args.standard, "rb") as f:
            standard = f.read()
    try:
        result = convert(args.form, args.wrap, old, new, standard, payload)
    except (ValueError, OSError, struct.error) as error:
        print("bsdiff_convert: %s" % error, file=sys.stderr)
        return 1
    temporary = args.out + ".part"
    with open(temporary, "wb") as f:
        f.write(result)
    os.replace(temporary, args.out)
    return 0


if __name__ == "__main__":
    sys.exit(main())
