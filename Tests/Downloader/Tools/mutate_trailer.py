#!/usr/bin/env python3
"""Damages the meta data trailer at the end of a data file.

  mutate_trailer.py FILE CASE
  mutate_trailer.py FILE --list

Finds the trailer by its footer ("ATEM", then -(block size - 8)), changes it
as CASE says and writes it back with a footer planted for its new length, so
that the storage still cuts it off and the wrapper's own checks meet it.
Cases that change a field the CRC covers refit the CRC, so that only the
check under test can refuse them; `rebuild` changes nothing but the
compressed bytes and the CRC and must still load. Prints the trailer length
before and after. Standard library only.
"""
import struct
import sys
import zlib

MAGIC = 0x4D455441
HEADER = 256


def fields(header, *offsets):
    return [struct.unpack_from("<I", header, at)[0] for at in offsets]


class Trailer:
    def __init__(self, content):
        self.header = bytearray(content[:HEADER])
        count_places, count_holes, have_length, _, places_bytes, holes_bytes = fields(
            self.header, 156, 160, 164, 168, 172, 176)
        at = HEADER
        self.places = bytearray(zlib.decompress(content[at:at + places_bytes])) if places_bytes else bytearray()
        at += places_bytes
        self.holes = bytearray(zlib.decompress(content[at:at + holes_bytes])) if holes_bytes else bytearray()
        at += holes_bytes
        self.have = bytearray(content[at:at + have_length])
        if len(self.places) != count_places * 8 or len(self.holes) != count_holes * 4 or at + have_length != len(content):
            sys.exit("mutate_trailer: the trailer does not parse")

    def put(self, offset, value):
        struct.pack_into("<I", self.header, offset, value & 0xFFFFFFFF)

    def join(self, refit=True, places=None):
        places = zlib.compress(bytes(self.places)) if places is None else places
        holes = zlib.compress(bytes(self.holes)) if self.holes else b""
        if not self.places:
            places = b""
        self.put(172, len(places))
        self.put(176, len(holes))
        if refit:
            crc = zlib.crc32(bytes(self.places))
            crc = zlib.crc32(bytes(self.holes), crc)
            crc = zlib.crc32(bytes(self.have), crc)
            for at in (164, 168, 156, 160):
                crc = zlib.crc32(bytes(self.header[at:at + 4]), crc)
            self.put(148, crc)
        return bytes(self.header) + places + holes + bytes(self.have)


def flip_crc(t):
    t.header[149] ^= 0x01
    return t.join(refit=False)


def flip_have(t):
    t.have[0] ^= 0x10
    return t.join(refit=False)


def pieces_plus_one(t):
    t.put(168, fields(t.header, 168)[0] + 1)
    return t.join()


def places_wrap(t):
    t.put(156, 0x20000000)  # times 8 is 2**32: 0 in 32 bits
    return t.join()


def place_out_of_range(t):
    struct.pack_into("<I", t.places, 4, fields(t.header, 168)[0])
    return t.join()


def duplicate_index(t):
    struct.pack_into("<I", t.places, 8, struct.unpack_from("<I", t.places, 0)[0])
    return t.join()


def truncated_places(t):
    compressed = zlib.compress(bytes(t.places))
    return t.join(places=compressed[:-4])


CASES = {
    "rebuild": lambda t: t.join(),
    "crc-byte": flip_crc,
    "have-byte": flip_have,
    "pieces-plus-one": pieces_plus_one,
    "places-wrap": places_wrap,
    "place-out-of-range": place_out_of_range,
    "duplicate-index": duplicate_index,
    "truncated-places": truncated_places,
}


def main(argv):
    if len(argv) != 2 or (argv[1] not in CASES and argv[1] != "--list"):
        sys.exit(__doc__ + "\ncases: " + " ".join(CASES))
    if argv[1] == "--list":
        print("\n".join(CASES))
        return
    with open(argv[0], "rb") as f:
        data = f.read()
    magic, negative = struct.unpack("<Ii", data[-8:]) if len(data) >= 8 else (0, 0)
    size = -negative
    if magic != MAGIC or size < HEADER or size + 8 > len(data):
        sys.exit("mutate_trailer: %s ends in no trailer" % argv[0])
    start = len(data) - size - 8
    trailer = Trailer(data[start:start + size])
    mutated = CASES[argv[1]](trailer)
    with open(argv[0], "wb") as f:
        f.write(data[:start] + mutated + struct.pack("<Ii", MAGIC, -len(mutated)))
    print("before=%d\nafter=%d" % (size + 8, len(mutated) + 8))


if __name__ == "__main__":
    main(sys.argv[1:])
