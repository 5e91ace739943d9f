#!/usr/bin/env python3
"""Reads the AppleDouble sidecar ._NAME that carries a file's resource fork
(entry 2) and Finder information (entry 9).

    sidecar.py entry N FILE    writes entry N's bytes to standard output

It exits 1 when the file is no sound sidecar (wrong magic or version, an
entry outside the file or over the descriptors, overlapping entries) or has
no entry N.
"""
import struct
import sys

MAGIC = 0x00051607
VERSION = 0x00020000
HEADER = 26
DESCRIPTOR = 12


def entries(data):
    """The (id, offset, length) descriptors of a sound sidecar, else None."""
    if len(data) < HEADER:
        return None
    magic, version = struct.unpack('>II', data[:8])
    if magic != MAGIC or version != VERSION:
        return None
    (count,) = struct.unpack('>H', data[24:26])
    end = HEADER + DESCRIPTOR * count
    if end > len(data):
        return None
    found = [struct.unpack('>III', data[HEADER + DESCRIPTOR * i:HEADER + DESCRIPTOR * (i + 1)])
             for i in range(count)]
    if any(offset + length > len(data) for _, offset, length in found):
        return None
    spans = sorted((offset, length) for _, offset, length in found if length)
    if spans and spans[0][0] < end:
        return None
    for (a, la), (b, _) in zip(spans, spans[1:]):
        if a + la > b:
            return None
    return found


def entry(path, wanted):
    """The bytes of entry wanted of the sidecar at path, or None."""
    with open(path, 'rb') as f:
        data = f.read()
    for ident, offset, length in entries(data) or []:
        if ident == wanted:
            return data[offset:offset + length]
    return None


def main(argv):
    if len(argv) != 4 or argv[1] != 'entry' or not argv[2].isdigit():
        sys.stderr.write('usage: sidecar.py entry N FILE\n')
        return 2
    try:
        value = entry(argv[3], int(argv[2]))
    except OSError as error:
        sys.stderr.write('sidecar.py: %s\n' % error)
        return 1
    if value is None:
        sys.stderr.write('sidecar.py: no entry %s in %s\n' % (argv[2], argv[3]))
        return 1
    sys.stdout.buffer.write(value)
    return 0


if __name__ == '__main__':
    sys.exit(main(sys.argv))
