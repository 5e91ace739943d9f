#!/usr/bin/env python3
"""Deterministic download fixtures, standard library only.

  make_payload.py payload OUT [--seed N] PATH:SIZE...
      writes each PATH (relative to OUT, folders made as needed) with SIZE
      bytes that depend only on the seed and the path.
  make_payload.py hostile OUT
      writes metainfo files that a reader must refuse (or cap) into OUT,
      one per case, named after the case.
"""
import hashlib
import os
import random
import sys

sys.dont_write_bytecode = True


def encode(value):
    """Canonical bencode of int, bytes, str, list and dict (keys sorted);
    a Raw value is written as it is."""
    if isinstance(value, Raw):
        return value.data
    if isinstance(value, bool):
        value = int(value)
    if isinstance(value, int):
        return b"i%de" % value
    if isinstance(value, str):
        value = value.encode()
    if isinstance(value, bytes):
        return b"%d:%s" % (len(value), value)
    if isinstance(value, list):
        return b"l" + b"".join(encode(v) for v in value) + b"e"
    if isinstance(value, dict):
        items = sorted((k.encode() if isinstance(k, str) else k, v) for k, v in value.items())
        return b"d" + b"".join(encode(k) + encode(v) for k, v in items) + b"e"
    raise TypeError(type(value))


class Raw:
    def __init__(self, data):
        self.data = data


def payload_bytes(seed, path, size):
    rng = random.Random("%d:%s" % (seed, path))
    return rng.randbytes(size)


def write_payload(out, seed, entries):
    for entry in entries:
        path, _, size = entry.rpartition(":")
        if not path or not size.isdigit():
            sys.exit("bad PATH:SIZE " + entry)
        full = os.path.join(out, path)
        os.makedirs(os.path.dirname(full) or out, exist_ok=True)
        with open(full, "wb") as f:
            f.write(payload_bytes(seed, path, int(size)))


def multi_file(files, name="payload", piece_length=16384, extra=None):
    """A metainfo whose pieces match files of zeros of the given lengths."""
    total = sum(length for _, length in files)
    count = (total + piece_length - 1) // piece_length
    info = {"name": name, "piece length": piece_length,
            "pieces": hashlib.sha1(b"").digest() * count,
            "files": [{"length": length, "path": path} for path, length in files]}
    top = {"announce": "http://127.0.0.1:1/announce", "info": info}
    top.update(extra or {})
    return top


def hostile_cases():
    single = {"name": "payload", "piece length": 16384, "length": 20000,
              "pieces": hashlib.sha1(b"").digest() * 2}
    cases = {
        "path-dotdot": multi_file([(["..", "escaped"], 100)]),
        "path-absolute": multi_file([(["/etc", "escaped"], 100)]),
        "path-slash": multi_file([(["a/../../escaped"], 100)]),
        "path-empty-list": multi_file([([], 100)]),
        "name-dotdot": multi_file([(["file"], 100)], name=".."),
        "nested-lists": Raw(b"d8:announce" + b"l" * 100000 + b"e" * 100000 + b"4:info" + encode(single) + b"e"),
        "count-2p32": Raw(b"d8:announce4294967297:x4:info" + encode(single) + b"e"),
        "piece-length-0": {"info": dict(single, **{"piece length": 0})},
        "piece-length-2p31": {"info": dict(single, **{"piece length": 2 ** 31, "pieces": b"\0" * 20})},
        "pieces-41": {"info": dict(single, pieces=b"\0" * 41)},
        "direct-download-range": {"direct download": "http://1.[0-2147483647]/x", "info": single},
    }
    return {name: (value.data if isinstance(value, Raw) else encode(value)) for name, value in cases.items()}


def main(argv):
    if len(argv) >= 2 and argv[0] == "payload":
        out, rest, seed = argv[1], argv[2:], 7
        if len(rest) >= 2 and rest[0] == "--seed":
            seed, rest = int(rest[1]), rest[2:]
        os.makedirs(out, exist_ok=True)
        write_payload(out, seed, rest)
    elif len(argv) == 2 and argv[0] == "hostile":
        os.makedirs(argv[1], exist_ok=True)
        for name, data in hostile_cases().items():
            with open(os.path.join(argv[1], name + ".torrent"), "wb") as f:
                f.write(data)
    else:
        sys.exit(__doc__)


if __name__ == "__main__":
    main(sys.argv[1:])
