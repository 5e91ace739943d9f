#!/usr/bin/env python3
"""Independent reader and writer of QPK archives, for tests only.

It is written from the format's description alone, so that it can disagree
with the library: the test fixtures are made with it and the library's
listings are compared with its listings.

Reader commands (ARCHIVE may hold other data before the archive):
  info ARCHIVE | names ARCHIVE | records ARCHIVE     listings in qpktool's formats
  cat ARCHIVE NAME                                   a file's bytes on stdout
  cat --ranges FILE ARCHIVE                          lines "NAME OFFSET LENGTH" (FILE - is stdin):
                                                     each range clipped to the file end, in order
  extract ARCHIVE DIR                                the files of the name set under DIR
  verify ARCHIVE                                     extents, entries, checksums, CRC/MD5
  hash NAME                                          the four name hashes, the compact key
  cipher-table                                       the 1280 words and the four constants
  --flags N (reader commands): open flags 0x8 (header at start only) and
  0x20 (the last archive of the container).
Writer:
  mk [options] OUT        see `mk --help`
Self test:
  selftest                makes archives in a temp folder and reads them back
"""

import argparse
import bz2
import contextlib
import hashlib
import io
import json
import lzma
import os
import random
import struct
import subprocess
import sys
import tempfile
import zlib

# ---------------------------------------------------------------------------
# Cipher constants.
# The generator is splitmix64 with the seed 0x436F7276616C6465. Output k
# (k counted from 0), all arithmetic modulo 2^64:
#   state += 0x9E3779B97F4A7C15; z = state;
#   z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9;
#   z = (z ^ (z >> 27)) * 0x94D049BB133111EB;
#   output z ^ (z >> 31).
# Word i of the cipher table (i = 0..1279; group i / 256) is the high 32 bits
# of output i. The hash-table key, the block-table key, the cipher's starting
# seed S and the addend A are the high 32 bits of outputs 1280, 1281, 1282
# and 1283. These are format constants: a file's key derives from its name.

M64 = (1 << 64) - 1
M32 = 0xFFFFFFFF


def _splitmix_words(count):
    state = 0x436F7276616C6465
    out = []
    for _ in range(count):
        state = (state + 0x9E3779B97F4A7C15) & M64
        z = state
        z = ((z ^ (z >> 30)) * 0xBF58476D1CE4E5B9) & M64
        z = ((z ^ (z >> 27)) * 0x94D049BB133111EB) & M64
        z ^= z >> 31
        out.append(z >> 32)
    return out


_WORDS = _splitmix_words(1284)
CIPHER_TABLE = _WORDS[:1280]
HASH_TABLE_KEY, BLOCK_TABLE_KEY, CIPHER_SEED, CIPHER_ADDEND = _WORDS[1280:1284]

HASH_INDEX, HASH_CHECK_A, HASH_CHECK_B, HASH_FILE_KEY = 0, 1, 2, 3

_UPPER = bytes((b - 32) if 0x61 <= b <= 0x7A else (0x5C if b == 0x2F else b) for b in range(256))
_LOWER = bytes((b + 32) if 0x41 <= b <= 0x5A else (0x5C if b == 0x2F else b) for b in range(256))

MAGIC_HEADER = b"QPK\x1a"
MAGIC_USER = b"QPK\x1b"

FREE = 0xFFFFFFFF
DELETED = 0xFFFFFFFE

F_COMPRESS = 0x00000200
F_CODED_MASK = 0x0000FF00
F_CIPHER = 0x00010000
F_CIPHER_MASK = 0x000F0000
F_FIXKEY = 0x00020000
F_PATCH = 0x00100000
F_SINGLE = 0x01000000
F_DELETE = 0x02000000
F_CHECKSUMS = 0x04000000
F_EXISTS = 0x80000000

SPECIAL_NAMES = [b"(listfile)", b"(attributes)", b"(signature)", b"(patch_metadata)"]

TABLE_LIMIT = 1 << 24          # largest entry count a header may ask for


class QpkError(Exception):
    pass


def name_hash(name, kind):
    p, q = 0x7FED7FED, 0xEEEEEEEE
    group = CIPHER_TABLE[kind * 256:(kind + 1) * 256]
    for b in name:
        c = _UPPER[b]
        p = group[c] ^ ((p + q) & M32)
        q = (c + p + q + (q << 5) + 3) & M32
    return p


def check_pair(name):
    return name_hash(name, HASH_CHECK_A), name_hash(name, HASH_CHECK_B)


def last_component(name):
    cut = max(name.rfind(b"\\"), name.rfind(b"/"))
    return name[cut + 1:]


def file_key(name, rel_pos, file_size, flags):
    key = name_hash(last_component(name), HASH_FILE_KEY)
    if flags & F_FIXKEY:
        key = ((key + rel_pos) & M32) ^ (file_size & M32)
    return key


def _cipher_words(data, key, encipher):
    buf = bytearray(data)
    n = len(buf) // 4
    if n == 0:
        return bytes(buf)
    words = list(struct.unpack_from("<%dI" % n, buf, 0))
    g4 = CIPHER_TABLE[1024:1280]
    k, s = key & M32, CIPHER_SEED
    a = CIPHER_ADDEND
    for i in range(n):
        s = (s + g4[k & 0xFF]) & M32
        w = words[i]
        if encipher:
            plain = w
            words[i] = w ^ ((k + s) & M32)
        else:
            plain = w ^ ((k + s) & M32)
            words[i] = plain
        k = ((((~k) << 21) + a) & M32) | (k >> 11)
        s = (plain + s + (s << 5) + 3) & M32
    struct.pack_into("<%dI" % n, buf, 0, *words)
    return bytes(buf)


def decipher(data, key):
    return _cipher_words(data, key, False)


def encipher(data, key):
    return _cipher_words(data, key, True)


# lookup3 two-value hash (hashlittle2), byte by byte; the same on every host.
def _rot(x, k):
    return ((x << k) | (x >> (32 - k))) & M32


def hashlittle2(data, pc=0, pb=0):
    length = len(data)
    a = b = c = (0xDEADBEEF + length + pc) & M32
    c = (c + pb) & M32
    i = 0
    while length > 12:
        a = (a + struct.unpack_from("<I", data, i)[0]) & M32
        b = (b + struct.unpack_from("<I", data, i + 4)[0]) & M32
        c = (c + struct.unpack_from("<I", data, i + 8)[0]) & M32
        a = (a - c) & M32; a ^= _rot(c, 4); c = (c + b) & M32
        b = (b - a) & M32; b ^= _rot(a, 6); a = (a + c) & M32
        c = (c - b) & M32; c ^= _rot(b, 8); b = (b + a) & M32
        a = (a - c) & M32; a ^= _rot(c, 16); c = (c + b) & M32
        b = (b - a) & M32; b ^= _rot(a, 19); a = (a + c) & M32
        c = (c - b) & M32; c ^= _rot(b, 4); b = (b + a) & M32
        length -= 12
        i += 12
    if length == 0:
        return c, b
    tail = data[i:i + length] + b"\x00" * (12 - length)
    a = (a + struct.unpack_from("<I", tail, 0)[0]) & M32
    b = (b + struct.unpack_from("<I", tail, 4)[0]) & M32
    c = (c + struct.unpack_from("<I", tail, 8)[0]) & M32
    c ^= b; c = (c - _rot(b, 14)) & M32
    a ^= c; a = (a - _rot(c, 11)) & M32
    b ^= a; b = (b - _rot(a, 25)) & M32
    c ^= b; c = (c - _rot(b, 16)) & M32
    a ^= c; a = (a - _rot(c, 4)) & M32
    b ^= a; b = (b - _rot(a, 14)) & M32
    c ^= b; c = (c - _rot(b, 24)) & M32
    return c, b


def compact_key(name):
    text = name[:1023].translate(_LOWER)
    primary, secondary = hashlittle2(text, 2, 1)
    return primary | (secondary << 32)


# ---------------------------------------------------------------------------
# Block codecs: the method byte, the sparse coder and the dispatch.

M_ZLIB, M_IMPLODE, M_BZIP2, M_LZMA, M_SPARSE, M_SPARSE_ZLIB, M_SPARSE_BZIP2 = 0x02, 0x08, 0x10, 0x12, 0x20, 0x22, 0x30
KNOWN_METHODS = (M_ZLIB, M_IMPLODE, M_BZIP2, M_LZMA, M_SPARSE, M_SPARSE_ZLIB, M_SPARSE_BZIP2)


def sparse_compress(data, capacity):
    """Zero-run coder; None when the result would not fit in capacity."""
    n = len(data)
    out = bytearray(struct.pack(">I", n))

    def literal(start, end):
        left = end - start
        while left > 129:
            out.append(0x80 | 127)
            out.extend(data[start:start + 128])
            start += 128
            left -= 128
        if left == 129:
            out.append(0x80)
            out.append(data[start])
            start += 1
            left -= 1
        if left > 0:
            out.append(0x80 | (left - 1))
            out.extend(data[start:start + left])

    def zeros(count):
        while count > 133:
            out.append(127)
            count -= 130
        if 131 <= count <= 133:
            out.append(0)
            count -= 3
        if count > 0:
            out.append(count - 3)

    pos = lit = 0
    while n - pos >= 4:
        # A zero run may only start where 4 or more bytes are still unscanned.
        p = data.find(b"\x00\x00\x00", pos, n - 1)
        if p < 0:
            pos = n - 3
            break
        literal(lit, p)
        q = p + 3
        while q < n and data[q] == 0:
            q += 1
        zeros(q - p)
        pos = lit = q
        if len(out) > capacity:
            return None
    literal(lit, pos)
    tail = data[pos:]
    if tail:
        if tail.count(0) == len(tail):
            out.append(127)
        else:
            out.append(0xFF)
            out.extend(tail)
    if len(out) > capacity:
        return None
    return bytes(out)


def sparse_decompress(data, capacity):
    if len(data) < 5:
        raise QpkError("sparse block shorter than 5 bytes")
    total = struct.unpack_from(">I", data, 0)[0]
    if total > capacity:
        raise QpkError("sparse block declares %d bytes, more than %d" % (total, capacity))
    out = bytearray()
    i = 4
    while i < len(data) and len(out) < total:
        b = data[i]
        i += 1
        room = total - len(out)
        if b & 0x80:
            cnt = min((b & 0x7F) + 1, room)
            chunk = data[i:i + cnt]
            out.extend(chunk)
            i += len(chunk)
            if len(chunk) < cnt:
                break
        else:
            out.extend(b"\x00" * min((b & 0x7F) + 3, room))
    # The declared length is the produced length.
    out.extend(b"\x00" * (total - len(out)))
    return bytes(out)


def _window_bits(n):
    for bits, limit in ((8, 256), (9, 512), (10, 1024), (11, 2048), (12, 4096), (13, 8192), (14, 16384)):
        if n <= limit:
            return bits
    return 15


def zlib_compress(data, level_byte=0):
    level = {1: 9, 2: 1}.get(level_byte, -1)
    c = zlib.compressobj(level, zlib.DEFLATED, _window_bits(len(data)), 8, zlib.Z_DEFAULT_STRATEGY)
    return c.compress(data) + c.flush()


def lzma_compress(data):
    n = len(data)
    dict_size = 1 if n == 0 else (2 if n == 1 else 1 << n.bit_length())
    filters = [{"id": lzma.FILTER_LZMA1, "dict_size": max(dict_size, 4096), "lc": 3, "lp": 0, "pb": 2,
                "nice_len": 64, "mode": lzma.MODE_NORMAL}]
    stream = lzma.compress(data, format=lzma.FORMAT_RAW, filters=filters)
    props = (2 * 5 + 0) * 9 + 3
    # The property bytes carry the size the encoder states: at least 4096.
    return struct.pack("<BBIQ", 0, props, max(dict_size, 4096), n) + stream


def _method_output(method, level, data):
    n = len(data)
    if method == M_ZLIB:
        r = zlib_compress(data, level)
    elif method == M_BZIP2:
        r = bz2.compress(data, 9)
    elif method == M_LZMA:
        r = lzma_compress(data)
    elif method == M_SPARSE:
        r = sparse_compress(data, n - 1)
    elif method in (M_SPARSE_ZLIB, M_SPARSE_BZIP2):
        s = sparse_compress(data, n - 1)
        if s is None or len(s) >= n - 1:
            return None
        r = zlib_compress(s, level) if method == M_SPARSE_ZLIB else bz2.compress(s, 9)
        if len(r) >= len(s) - 1:
            return None
        return r
    elif method == M_IMPLODE:
        return None          # never chosen
    else:
        raise QpkError("unknown compression method 0x%02x" % method)
    if r is None or len(r) >= n - 1:
        return None
    return r


def compress_block(data, pairs):
    """Returns (bytes, method or None). Tries every pair; ties go to the later."""
    best, best_len, best_method = data, len(data), None
    for method, level in pairs:
        r = _method_output(method, level, data)
        if r is not None and len(r) < best_len:
            best, best_len, best_method = bytes([method]) + r, len(r) + 1, method
    return bytes(best), best_method


# The decoders get one byte more than the capacity so that a stream that ends
# right at the capacity is seen to end, and one that goes on is seen to overflow.
def _inflate(data, capacity):
    d = zlib.decompressobj()
    try:
        out = d.decompress(data, capacity + 1)
    except zlib.error as e:
        raise QpkError("zlib: %s" % e)
    if len(out) > capacity or not d.eof:
        raise QpkError("zlib stream does not end within %d bytes" % capacity)
    return out


def _bunzip(data, capacity):
    d = bz2.BZ2Decompressor()
    try:
        out = d.decompress(data, capacity + 1)
    except (OSError, ValueError) as e:
        raise QpkError("bzip2: %s" % e)
    if len(out) > capacity or not d.eof:
        raise QpkError("bzip2 stream does not end within %d bytes" % capacity)
    return out


def _unlzma(data, capacity):
    if len(data) < 14 or data[0] != 0:
        raise QpkError("bad LZMA block header")
    props = data[1]
    if props > 224:
        raise QpkError("bad LZMA properties byte %d" % props)
    lc, rest = props % 9, props // 9
    lp, pb = rest % 5, rest // 5
    dict_size = struct.unpack_from("<I", data, 2)[0]
    filters = [{"id": lzma.FILTER_LZMA1, "dict_size": min(max(dict_size, 4096), 1 << 30), "lc": lc, "lp": lp, "pb": pb}]
    d = lzma.LZMADecompressor(format=lzma.FORMAT_RAW, filters=filters)
    try:
        # The stream need not carry an end marker: it ends at the capacity.
        return d.decompress(data[14:], capacity)
    except lzma.LZMAError as e:
        raise QpkError("LZMA: %s" % e)


def decompress_block(data, expected):
    """The sector decompressor: stored when the length equals the expected size."""
    if len(data) == 0 or len(data) > expected:
        raise QpkError("compressed block of %d bytes for %d" % (len(data), expected))
    if len(data) == expected:
        return bytes(data)
    method = data[0]
    body = bytes(data[1:])
    if method == M_ZLIB:
        out = _inflate(body, expected)
    elif method == M_BZIP2:
        out = _bunzip(body, expected)
    elif method == M_LZMA:
        out = _unlzma(body, expected)
    elif method == M_SPARSE:
        out = sparse_decompress(body, expected)
    elif method == M_SPARSE_ZLIB:
        out = sparse_decompress(_inflate(body, expected), expected)
    elif method == M_SPARSE_BZIP2:
        out = sparse_decompress(_bunzip(body, expected), expected)
    elif method == M_IMPLODE:
        raise QpkError("imploded blocks are not decoded here")
    else:
        raise QpkError("unrecognized compression type 0x%02x" % method)
    return out


def adler_checksum(data):
    v = zlib.adler32(data, 0) & M32
    return 0xFFFFFFFF if v == 0 else v


# ---------------------------------------------------------------------------
# Reader

class Block:
    __slots__ = ("pos", "stored", "size", "flags", "time", "crc", "md5", "check", "delta")

    def __init__(self, pos, stored, size, flags):
        self.pos, self.stored, self.size, self.flags = pos, stored, size, flags
        self.time, self.crc, self.md5, self.check, self.delta = 0, 0, b"\x00" * 16, 0, 0

    def line(self, index):
        return "%d pos=%d stored=%d size=%d flags=0x%08x time=%d crc=0x%08x md5=%s check=%d delta=%d" % (
            index, self.pos, self.stored, self.size, self.flags, self.time, self.crc, self.md5.hex(),
            self.check, self.delta)


class Header:
    pass


def parse_header(raw):
    """Header fields from up to 44 bytes at a candidate, or None when the size/version is wrong."""
    if len(raw) < 32 or raw[:4] != MAGIC_HEADER:
        return None
    h = Header()
    (h.size, h.archive_size, h.version, h.shift, h.hash_lo, h.block_lo, h.hc, h.bc) = struct.unpack_from("<IIHHIIII", raw, 4)
    if h.version == 0:
        if h.size != 32:
            return None
        h.ext, h.hash_hi, h.block_hi = 0, 0, 0
    else:
        if (h.version == 1 and h.size != 44) or h.size < 44 or len(raw) < 44:
            return None
        h.ext, h.hash_hi, h.block_hi = struct.unpack_from("<QHH", raw, 32)
    h.H = h.hash_lo | (h.hash_hi << 32)
    h.B = h.block_lo | (h.block_hi << 32)
    h.X = h.ext
    return h


def extents_length(h, avail):
    """The table extents check; the archive length, or 0 when the header is invalid."""
    H, B, X, hc, bc = h.H, h.B, h.X, h.hc, h.bc
    if H == 0 or H > avail:
        return 0
    if not (H <= B <= H + 16 * hc):
        return 0
    if B > avail:
        return 0
    if X != 0 and not (B <= X <= B + 16 * bc):
        return 0
    if X > avail or X + 2 * bc > avail:
        return 0
    return min(avail, max(B + 16 * bc, X + 2 * bc))


class Archive:
    def __init__(self, path, open_flags=0, name=None):
        self.path = path
        self.name = name if name is not None else path
        self.f = open(path, "rb")
        self.f.seek(0, 2)
        self.container_size = self.f.tell()
        self.open_flags = open_flags
        self.messages = []
        self.hash_failed = self.block_failed = self.ext_failed = False
        self.attributes_failed = False
        self.hash_compressed = self.block_compressed = False
        try:
            self._find_header()
        except QpkError:
            self.f.close()
            raise
        self._load_tables()

    def close(self):
        self.f.close()

    def read_at(self, pos, count):
        if pos >= self.container_size or count <= 0:
            return b""
        self.f.seek(pos)
        return self.f.read(count)

    def warn(self, text):
        self.messages.append(text)
        sys.stderr.write(text)

    # -- header search
    def _find_header(self):
        found = None
        cand = 0
        ud = (0, 0)
        size = self.container_size
        while cand + 44 <= size:
            raw = self.read_at(cand, 4096)
            if raw[:4] == MAGIC_USER and len(raw) >= 12:
                ud_size, offset = struct.unpack_from("<II", raw, 4)
                if offset >= 12:
                    ud = (cand + 12, ud_size)
                    cand += offset
                    continue
                # A header offset below 12 would loop or point into the block itself.
            h = parse_header(raw[:44])
            length = extents_length(h, size - cand) if h else 0
            if h and length > 0:
                h.start, h.end = cand, cand + length
                # The user data belongs to the header its block points at.
                h.ud_pos, h.ud_size = ud
                found = h
                if not (self.open_flags & 0x20):
                    break
                cand = (h.end + 511) // 512 * 512
                ud = (0, 0)
                continue
            if self.open_flags & 0x8:
                break
            ud = (0, 0)
            cand = (cand // 512 + 1) * 512
        if found is None:
            raise QpkError("OpenArchive - QFILE_ERROR_NOT_ARCHIVE - %s" % self.name)
        self.h = found
        self.start = found.start
        self.end = found.end
        # A shift that gives no sector size leaves only unsectored files readable.
        self.sector_size = 512 << found.shift if found.shift < 23 else 0

    # -- tables
    def _read_table(self, pos, stored_len, count, key):
        want = 16 * count
        raw = self.read_at(pos, stored_len)
        if len(raw) != stored_len:
            raise QpkError("table runs past the container")
        if stored_len == want:
            return decipher(raw, key), False
        if stored_len == 0:
            raise QpkError("empty compressed table")
        image = decompress_block(decipher(raw, key), want)
        if len(image) != want:
            raise QpkError("table expands to %d bytes, not %d" % (len(image), want))
        return image, True

    def _reset_tables(self):
        self.hash_entries = [(FREE, FREE, 0xFFFF, 0xFF, FREE)]
        self.hc = 1
        self.blocks = []

    def _load_tables(self):
        h = self.h
        hc, bc = h.hc, h.bc
        self.hash_entries, self.blocks = [], []
        # Hash table
        try:
            if hc > TABLE_LIMIT or bc > TABLE_LIMIT:
                raise QpkError("table count above 2^24")
            if hc == 0:
                # A new archive's empty table: one free slot.
                self.hash_entries = [(FREE, FREE, 0xFFFF, 0xFF, FREE)]
                self.hc = 1
            else:
                if hc & (hc - 1):
                    raise QpkError("hash entry count %d is not a power of two" % hc)
                stored = (h.B - h.H) & M32
                image, self.hash_compressed = self._read_table(self.start + h.H, stored, hc, HASH_TABLE_KEY)
                entries = []
                for i in range(hc):
                    a, b, loc, plat, _res, idx = struct.unpack_from("<IIHBBI", image, 16 * i)
                    if idx != FREE and idx >= bc:
                        raise QpkError("hash entry %d points at block 0x%08x" % (i, idx))
                    entries.append((a, b, loc, plat, idx))
                self.hash_entries = entries
                self.hc = hc
        except QpkError as e:
            self.hash_failed = True
            self.hash_error = str(e)
            self.warn('Unable to read archive hash table: "%s"\n' % self.name)
            self._reset_tables()
            return
        # Block table
        try:
            if h.X:
                stored = h.X - h.B
            else:
                stored = self.end - self.start - h.B
            stored &= M32
            image, self.block_compressed = self._read_table(self.start + h.B, stored, bc, BLOCK_TABLE_KEY)
            blocks = []
            for i in range(bc):
                pos, st, sz, fl = struct.unpack_from("<IIII", image, 16 * i)
                blocks.append(Block(pos + self.start, st, sz, fl))
        except QpkError as e:
            self.block_failed = True
            self.block_error = str(e)
            self.warn('Unable to read archive block table: "%s"\n' % self.name)
            self._reset_tables()
            return
        if h.X:
            raw = self.read_at(self.start + h.X, 2 * bc)
            if len(raw) != 2 * bc:
                self.ext_failed = True
                self.warn('Unable to read extended block table: "%s"\n' % self.name)
                self._reset_tables()
                return
            for i, hi in enumerate(struct.unpack("<%dH" % bc, raw)):
                blocks[i].pos += hi << 32
        self.blocks = blocks
        if not self._load_attributes():
            self.attributes_failed = True
            self.warn('Unable to read extra attributes: "%s"\n' % self.name)

    # -- lookups
    def find(self, name):
        """Block index of a name (locale 0, platform 0), or None."""
        hc = self.hc
        mask = hc - 1
        start = name_hash(name, HASH_INDEX) & mask
        a, b = check_pair(name)
        i = start
        while True:
            ea, eb, loc, plat, idx = self.hash_entries[i]
            if idx == FREE:
                return None
            if ea == a and eb == b and idx != DELETED and loc == 0 and plat == 0:
                return idx
            i = (i + 1) & mask
            if i == start:
                return None

    # -- file data
    def read_block(self, index, name):
        """The file's bytes; raises QpkError for damage or an imploded file.
        Also returns the sector checksum results as (checked, bad list)."""
        blk = self.blocks[index]
        flags = blk.flags
        data, report = self._read_block(blk, name)
        return data, report

    def _read_block(self, blk, name):
        flags = blk.flags
        report = {"checked": 0, "bad": [], "unchecked": 0}
        if not flags & F_EXISTS:
            raise QpkError("block has no exists flag")
        if flags & F_DELETE:
            return b"", report
        coded = flags & F_CODED_MASK
        if flags & F_PATCH and coded:
            # The header is plain; the patch data behind it is the sectored stream.
            head = self.read_at(blk.pos, 28)
            if len(head) != 28 or blk.stored < 28:
                raise QpkError("patch file shorter than its 28-byte header")
            inner = Block(blk.pos + 28, blk.stored - 28, struct.unpack_from("<I", head, 8)[0], flags & ~F_PATCH)
            data, report = self._read_block(inner, name)
            return head + data, report
        if coded == 0:
            # Raw (patch files too): the cipher flag does not apply.
            if not (flags & 0x001FFF00) and blk.stored != blk.size:
                raise QpkError("raw file whose stored size %d is not its size %d" % (blk.stored, blk.size))
            raw = self.read_at(blk.pos, blk.stored)
            if len(raw) != blk.stored:
                raise QpkError("file data runs past the container")
            return raw, report
        implode = None
        if coded != F_COMPRESS:
            implode = _implode_decoder()
            if implode is None:
                raise QpkError("imploded sectors are not decoded here")
        rel = (blk.pos - self.start) & M64
        key = file_key(name, rel, blk.size, flags) if flags & F_CIPHER_MASK else None
        if flags & F_SINGLE:
            if blk.size == 0:
                return b"", report
            raw = self.read_at(blk.pos, blk.stored)
            if len(raw) != blk.stored:
                raise QpkError("file data runs past the container")
            if key is not None:
                raw = decipher(raw, key)
            out = decompress_block(raw, blk.size)
            if len(out) != blk.size:
                raise QpkError("single unit expands to %d bytes, not %d" % (len(out), blk.size))
            return out, report
        if blk.size == 0:
            # Nothing to decode: a reader clips every request to the size.
            return b"", report
        ss = self.sector_size
        if ss == 0:
            raise QpkError("the archive's sector size is 0")
        n = (blk.size + ss - 1) // ss
        if n > blk.stored:
            # n + 1 strictly rising offsets cannot all lie within the stored size.
            raise QpkError("%d sectors cannot fit in %d stored bytes" % (n, blk.stored))
        words = n + 2
        raw_table = self.read_at(blk.pos, 4 * words)
        raw_table += b"\x00" * (4 * words - len(raw_table))
        if key is not None:
            raw_table = decipher(raw_table, (key - 1) & M32)
        offs = list(struct.unpack("<%dI" % words, raw_table))
        for i in range(n):
            if not (offs[i] < offs[i + 1]):
                raise QpkError("sector offsets do not rise at sector %d" % i)
        if offs[n] > blk.stored:
            raise QpkError("sector offset %d beyond the stored size %d" % (offs[n], blk.stored))
        if n > 0 and offs[0] < 4 * (n + 1):
            raise QpkError("sector offset table overlaps sector 0")
        sums = None
        if flags & F_CHECKSUMS and offs[0] >= 4 * (n + 1) + 4:
            if offs[n + 1] < offs[n] or offs[n + 1] > blk.stored:
                raise QpkError("bad checksum block extent")
            if offs[n + 1] - offs[n] > 4 * n:
                raise QpkError("checksum block of %d bytes for %d sectors" % (offs[n + 1] - offs[n], n))
            if offs[n + 1] > offs[n]:
                sraw = self.read_at(blk.pos + offs[n], offs[n + 1] - offs[n])
                sdata = decompress_block(sraw, 4 * n)
                if len(sdata) != 4 * n:
                    raise QpkError("checksum block expands to %d bytes" % len(sdata))
                sums = struct.unpack("<%dI" % n, sdata)
        out = bytearray()
        for i in range(n):
            usize = ss if i < n - 1 or blk.size % ss == 0 else blk.size % ss
            sraw = self.read_at(blk.pos + offs[i], offs[i + 1] - offs[i])
            if len(sraw) != offs[i + 1] - offs[i]:
                raise QpkError("sector %d runs past the container" % i)
            if key is not None:
                sraw = decipher(sraw, (key + i) & M32)
            if sums is not None:
                if sums[i] == 0:
                    report["unchecked"] += 1
                else:
                    report["checked"] += 1
                    if adler_checksum(sraw) != sums[i]:
                        report["bad"].append(i)
            if implode is not None and len(sraw) != usize:
                plain = implode(sraw, usize)
            else:
                plain = decompress_block(sraw, usize)
            if len(plain) != usize:
                raise QpkError("sector %d expands to %d bytes, not %d" % (i, len(plain), usize))
            out.extend(plain)
        return bytes(out), report

    def read_name(self, name):
        idx = self.find(name)
        if idx is None:
            raise QpkError("no file %r" % name.decode("latin-1"))
        return self.read_block(idx, name)[0]

    # -- attributes
    def _load_attributes(self):
        idx = self.find(b"(attributes)")
        if idx is None:
            return True
        try:
            data = self.read_block(idx, b"(attributes)")[0]
        except QpkError:
            return False
        n = len(self.blocks)
        if not (8 <= len(data) <= 8 + 512 * n):
            return False
        _version, flags = struct.unpack_from("<II", data, 0)
        total = 8
        if flags & 1:
            total += 4 * n
        if flags & 2:
            total += 8 * n
        if flags & 4:
            total += 16 * n
        delta_len = 0
        if flags & 8:
            bits_len = (n - 1 + 7) // 8 if n > 0 else 0
            delta_len = bits_len if len(data) - total == bits_len else 4 * n
            total += delta_len
        if total > len(data) or (total != len(data) and not (flags & ~0xF)):
            return False
        p = 8
        if flags & 1:
            for i, v in enumerate(struct.unpack_from("<%dI" % n, data, p)):
                self.blocks[i].crc = v
            p += 4 * n
        if flags & 2:
            for i, v in enumerate(struct.unpack_from("<%dQ" % n, data, p)):
                self.blocks[i].time = v
            p += 8 * n
        if flags & 4:
            for i in range(n):
                self.blocks[i].md5 = data[p + 16 * i:p + 16 * i + 16]
            p += 16 * n
        if flags & 8:
            arr = data[p:p + delta_len]
            for i in range(n):
                byte = i // 8
                self.blocks[i].delta = 1 if byte < len(arr) and arr[byte] & (1 << (i % 8)) else 0
        for b in self.blocks:
            b.check = 0
        return True

    # -- names
    def load_names(self):
        """The name set: {name: index}, and the complete flag."""
        used = []          # (slot, pair, index)
        for slot, (a, b, _loc, _plat, idx) in enumerate(self.hash_entries):
            if idx < DELETED:
                used.append([(a, b), idx, False])
        by_pair = {}
        for e in used:
            by_pair.setdefault(e[0], []).append(e)
        names = {}
        for special in SPECIAL_NAMES:
            hits = by_pair.get(check_pair(special))
            if hits:
                for e in hits:
                    e[2] = True
                names[special] = -1
        self.listfile_lines = []
        idx = self.find(b"(listfile)")
        if idx is not None:
            try:
                text = self.read_block(idx, b"(listfile)")[0]
            except QpkError as e:
                sys.stderr.write('Listfile of "%s" unreadable: %s\n' % (self.name, e))
                text = b""
            for line in split_listfile(text):
                self.listfile_lines.append(line)
                hits = by_pair.get(check_pair(line))
                if not hits:
                    sys.stderr.write('Listfile references unknown file "%s"!\n' % line.decode("latin-1"))
                    continue
                if line not in names:
                    names[line] = hits[0][1]
                for e in hits:
                    e[2] = True
        complete = all(e[2] for e in used)
        if not complete:
            sys.stderr.write('Archive "%s" has an incomplete listfile!\n' % self.name)
        return names, complete


def split_listfile(text):
    """Lines split at every CR or LF; empty lines skipped; text after the last
    line end is not a line; a line that reaches 1024 bytes ends the reading."""
    lines = []
    cur = bytearray()
    for b in text:
        if b == 0x0D or b == 0x0A:
            if cur:
                lines.append(bytes(cur))
                cur = bytearray()
            continue
        cur.append(b)
        if len(cur) >= 1024:
            break
    return lines


# ---------------------------------------------------------------------------
# Reader commands

def cmd_info(ar):
    h = ar.h
    out = [
        "archive-start=%d" % ar.start,
        "archive-end=%d" % ar.end,
        "user-data-pos=%d" % h.ud_pos,
        "user-data-size=%d" % h.ud_size,
        "header-size=%d" % h.size,
        "version=%d" % h.version,
        "sector-size=%d" % ar.sector_size,
        "hash-pos=%d" % (ar.start + h.H),
        "block-pos=%d" % (ar.start + h.B),
        "ext-block-pos=%d" % ((ar.start + h.X) if h.X else 0),
        "hash-count=%d" % h.hc,
        "block-count=%d" % h.bc,
        "hash-compressed=%d" % (1 if ar.hash_compressed else 0),
        "block-compressed=%d" % (1 if ar.block_compressed else 0),
    ]
    return "\n".join(out) + "\n"


def cmd_names(ar):
    names, complete = ar.load_names()
    lines = ["%s\t%d" % (n.decode("latin-1"), i) for n, i in sorted(names.items())]
    lines.append("complete=%d" % (1 if complete else 0))
    return "\n".join(lines) + "\n"


def cmd_records(ar):
    return "".join(b.line(i) + "\n" for i, b in enumerate(ar.blocks))


def hash_lines(name):
    return ("index=0x%08x\ncheck-a=0x%08x\ncheck-b=0x%08x\nfile-key=0x%08x\ncompact-key=0x%016x\n" % (
        name_hash(name, 0), name_hash(name, 1), name_hash(name, 2), name_hash(name, 3), compact_key(name)))


def cipher_table_lines():
    lines = ["0x%08x" % w for w in CIPHER_TABLE]
    lines += ["hash-key=0x%08x" % HASH_TABLE_KEY, "block-key=0x%08x" % BLOCK_TABLE_KEY,
              "seed=0x%08x" % CIPHER_SEED, "addend=0x%08x" % CIPHER_ADDEND]
    return "\n".join(lines) + "\n"


def _patch_check(data):
    """The 28-byte patch header and, for a plain-copy transform, the patched bytes."""
    if len(data) < 28:
        raise QpkError("patch file shorter than its 28-byte header")
    hsize, hflags, plen = struct.unpack_from("<III", data, 0)
    if hsize != 28 or plen != len(data) - 28:
        raise QpkError("bad patch header (size %d, length %d)" % (hsize, plen))
    patch = data[28:]
    if hashlib.md5(patch).digest() != data[12:28]:
        raise QpkError("patch data MD5 differs from its header")
    target = None
    pos = 0
    while pos + 8 <= len(patch):
        tag, size = struct.unpack_from("<4sI", patch, pos)
        if tag == b"PTCH":
            pos += 16
            continue
        if tag == b"XFRM" and patch[pos + 8:pos + 12] == b"COPY":
            target = patch[pos + 12:pos + size]
        if size == 0:
            break
        pos += size
    return target


def cmd_verify(ar):
    problems = []
    notes = []
    h = ar.h
    if ar.hash_failed:
        problems.append("hash table unreadable: %s" % ar.hash_error)
    if ar.block_failed:
        problems.append("block table unreadable: %s" % ar.block_error)
    if ar.ext_failed:
        problems.append("extended block table unreadable")
    if ar.attributes_failed:
        problems.append("(attributes) unusable")
    names, complete = ar.load_names()
    if not complete:
        problems.append("listfile does not name every used hash entry")
    nb = len(ar.blocks)
    for slot, (_a, _b, _l, _p, idx) in enumerate(ar.hash_entries):
        if idx < DELETED and idx >= nb:
            problems.append("hash slot %d points at block %d of %d" % (slot, idx, nb))
        elif idx < DELETED and not ar.blocks[idx].flags & F_EXISTS:
            problems.append("hash slot %d points at block %d, which does not exist" % (slot, idx))
    problems.extend(_layout_problems(ar, names, notes))
    by_index = {}
    for n, i in names.items():
        if i >= 0:
            by_index.setdefault(i, n)
    for special in SPECIAL_NAMES:
        i = ar.find(special)
        if i is not None:
            by_index.setdefault(i, special)
    for i, blk in enumerate(ar.blocks):
        if not blk.flags & F_EXISTS:
            continue
        if blk.pos - ar.start + blk.stored > ar.end - ar.start and not blk.flags & F_DELETE:
            problems.append("block %d lies beyond the archive end" % i)
            continue
        name = by_index.get(i)
        if name is None:
            notes.append("block %d has no name: not decoded" % i)
            continue
        if (blk.flags & F_CODED_MASK) not in (0, F_COMPRESS) and _implode_decoder() is None:
            notes.append("block %d (%s) is imploded: not decoded" % (i, name.decode("latin-1")))
            continue
        try:
            data, report = ar.read_block(i, name)
        except QpkError as e:
            problems.append("block %d (%s): %s" % (i, name.decode("latin-1"), e))
            continue
        for s in report["bad"]:
            problems.append("block %d (%s): sector %d fails its checksum" % (i, name.decode("latin-1"), s))
        if blk.flags & F_DELETE:
            if blk.size or blk.stored:
                problems.append("block %d (%s): a delete marker with stored size %d and size %d" % (
                    i, name.decode("latin-1"), blk.stored, blk.size))
            continue
        if blk.flags & F_PATCH:
            try:
                target = _patch_check(data)
            except QpkError as e:
                problems.append("block %d (%s): %s" % (i, name.decode("latin-1"), e))
                continue
            patch = data[28:]
            if patched_size(patch, blk.size) != blk.size:
                problems.append("block %d (%s): size %d is not the patched size %d" % (
                    i, name.decode("latin-1"), blk.size, patched_size(patch, blk.size)))
            digest = patched_md5(patch)
            if digest is not None and blk.md5 != b"\x00" * 16 and blk.md5 != digest:
                problems.append("block %d (%s): MD5 is not the patched MD5 of its patch" % (i, name.decode("latin-1")))
            if target is None:
                continue
            data = target
        if blk.crc and (zlib.crc32(data) & M32) != blk.crc:
            problems.append("block %d (%s): CRC-32 differs from (attributes)" % (i, name.decode("latin-1")))
        if blk.md5 != b"\x00" * 16 and hashlib.md5(data).digest() != blk.md5:
            problems.append("block %d (%s): MD5 differs from (attributes)" % (i, name.decode("latin-1")))
    text = "".join("note: %s\n" % n for n in notes)
    text += "".join("error: %s\n" % p for p in problems)
    text += "ok\n" if not problems else "%d problem(s)\n" % len(problems)
    return text, not problems


def cmd_cat_ranges(ar, source, out):
    """For each line NAME OFFSET LENGTH: the bytes of the range clipped to the file end."""
    f = sys.stdin.buffer if source == "-" else open(source, "rb")
    decoded = {}
    try:
        for number, line in enumerate(f, 1):
            line = line.rstrip(b"\r\n")
            if not line.strip():
                continue
            parts = line.rsplit(b" ", 2)
            try:
                name, offset, length = parts[0], int(parts[1]), int(parts[2])
                if offset < 0 or length < 0:
                    raise ValueError
            except (IndexError, ValueError):
                sys.stderr.write("qpkref: line %d: expected NAME OFFSET LENGTH\n" % number)
                return 2
            key = name.replace(b"/", b"\\").upper()
            if key not in decoded:
                if sum(len(v) for v in decoded.values()) > (64 << 20):
                    decoded.clear()
                decoded[key] = ar.read_name(name)
            out.write(decoded[key][offset:offset + length])
    finally:
        if f is not sys.stdin.buffer:
            f.close()
    return 0


def _layout_problems(ar, names, notes):
    """Hash entries that lookups cannot reach or that repeat, and file data that
    lies outside the archive, over its header or tables, or over another file."""
    problems = []
    h = ar.h
    if h.archive_size != (ar.end - ar.start) & M32:
        notes.append("header archive size %d, tables end at %d" % (h.archive_size, ar.end - ar.start))
    if ar.hash_failed or ar.block_failed or ar.ext_failed:
        return problems
    seen = {}
    referenced = set()
    for slot, (a, b, loc, plat, idx) in enumerate(ar.hash_entries):
        if idx >= DELETED:
            continue
        referenced.add(idx)
        key = (a, b, loc, plat)
        if key in seen:
            problems.append("hash slots %d and %d hold the same name, locale 0x%x and platform %d" % (
                seen[key], slot, loc, plat))
        seen[key] = slot
    mask = ar.hc - 1
    by_pair = {}
    for slot, e in enumerate(ar.hash_entries):
        if e[4] < DELETED:
            by_pair.setdefault((e[0], e[1]), set()).add(slot)
    for name in names:
        # Every entry of a name must lie on its probe run, before the first free slot.
        wanted = set(by_pair.get(check_pair(name), ()))
        i = name_hash(name, HASH_INDEX) & mask
        for _ in range(ar.hc):
            if ar.hash_entries[i][4] == FREE:
                break
            wanted.discard(i)
            i = (i + 1) & mask
        for slot in sorted(wanted):
            problems.append("hash slot %d (%s) lies beyond a free slot of its probe run" % (
                slot, name.decode("latin-1")))
    for i, blk in enumerate(ar.blocks):
        if blk.flags & F_EXISTS and i not in referenced:
            notes.append("block %d has no hash entry" % i)
    regions = [(ar.start, ar.start + h.size, "the header")]
    hash_len = (h.B - h.H) & M32 if h.hc else 0
    regions.append((ar.start + h.H, ar.start + h.H + hash_len, "the hash table"))
    block_len = ((h.X - h.B) if h.X else (ar.end - ar.start - h.B)) & M32
    regions.append((ar.start + h.B, ar.start + h.B + block_len, "the block table"))
    if h.X:
        regions.append((ar.start + h.X, ar.start + h.X + 2 * h.bc, "the extended block table"))
    live = []
    for i in sorted(referenced):
        blk = ar.blocks[i]
        if not blk.flags & F_EXISTS or blk.stored == 0:
            continue
        lo, hi = blk.pos, blk.pos + blk.stored
        if lo < ar.start or hi > ar.end:
            continue          # reported with the file
        for rlo, rhi, what in regions:
            if lo < rhi and rlo < hi:
                problems.append("block %d's data [%d, %d) overlaps %s" % (i, lo, hi, what))
        live.append((lo, hi, i))
    live.sort()
    for (lo1, hi1, i1), (lo2, hi2, i2) in zip(live, live[1:]):
        if lo2 < hi1:
            problems.append("blocks %d and %d share stored bytes [%d, %d)" % (i1, i2, lo2, min(hi1, hi2)))
    return problems


def safe_relpath(name):
    parts = [p for p in name.replace(b"\\", b"/").split(b"/")]
    if not parts or any(p in (b"", b".", b"..") for p in parts):
        return None
    return os.path.join(*[os.fsdecode(p) for p in parts])


def cmd_extract(ar, folder):
    names, _complete = ar.load_names()
    failed = 0
    # The files of the name set; the special files are the archive's own.
    todo = [(n, i) for n, i in sorted(names.items()) if i >= 0]
    for name, i in todo:
        rel = safe_relpath(name)
        if rel is None:
            sys.stderr.write("skipping unsafe name %r\n" % name)
            failed += 1
            continue
        if ar.blocks[i].flags & F_DELETE:
            continue
        try:
            data = ar.read_block(i, name)[0]
        except QpkError as e:
            sys.stderr.write("%s: %s\n" % (name.decode("latin-1"), e))
            failed += 1
            continue
        path = os.path.join(folder, rel)
        os.makedirs(os.path.dirname(path) or folder, exist_ok=True)
        with open(path, "wb") as f:
            f.write(data)
    return failed == 0


# ---------------------------------------------------------------------------
# Writer

def parse_int(v):
    if isinstance(v, int):
        return v
    return int(str(v), 0)


def parse_methods(plan):
    """A method list: "0x02,0x10", ["0x22", [2, 1]], or "stored"/[] for none."""
    if plan is None:
        return [(M_ZLIB, 0)]
    if isinstance(plan, str):
        if plan.strip() in ("", "stored", "none"):
            return []
        plan = [s for s in plan.split(",") if s.strip()]
    pairs = []
    for item in plan:
        if isinstance(item, (list, tuple)):
            pairs.append((parse_int(item[0]), parse_int(item[1]) if len(item) > 1 else 0))
        else:
            pairs.append((parse_int(item), 0))
    return pairs


class Entry:
    """One file to store, and how."""

    def __init__(self, name, data=b"", kind="sectored", methods=None, cipher=False, fix_key=False,
                 checksums=False, zero_checksums=(), empty_checksums=False, time=0, delta=False,
                 flags_extra=0, attr_crc=True, attr_md5=True, implode=None, locales=None, damage=()):
        self.name = name
        # Sectors whose stored bytes are spoiled after their checksum was taken.
        self.damage = set(damage)
        # The block record's file size when it is to lie about the stored bytes.
        self.claimed_size = None
        # The block record's stored size when it is to lie about the bytes there.
        self.claimed_stored = None
        # A patch file's patch data when it comes from elsewhere, and what it patches to.
        self.patch_data = None
        self.patch_target = None
        self.patch_sectors = False
        self.data = data
        self.kind = kind
        self.methods = parse_methods(methods)
        self.cipher = cipher
        self.fix_key = fix_key
        self.checksums = checksums
        self.zero_checksums = set(zero_checksums)
        self.empty_checksums = empty_checksums
        self.time = time
        self.delta = delta
        self.flags_extra = flags_extra
        self.attr_crc = attr_crc
        self.attr_md5 = attr_md5
        self.implode = implode or (1, 6)
        # One hash entry per (locale, platform); all point at this block.
        self.locales = [tuple(x) if isinstance(x, (list, tuple)) else (x, 0) for x in (locales or [(0, 0)])]


def _load_implode_encoder():
    here = os.path.dirname(os.path.abspath(__file__))
    sys.path.insert(0, here)
    try:
        import implode_encode  # noqa: F401
        return implode_encode
    except ImportError:
        return None
    finally:
        sys.path.pop(0)


def _implode_decoder():
    """The test decoder beside the implode encoder, when it is there."""
    mod = _load_implode_encoder()
    fn = getattr(mod, "implode_decode", None) if mod else None
    if fn is None:
        return None

    def decode(data, capacity):
        try:
            result = fn(bytes(data))
        except Exception as e:  # a damaged stream must not end the reader
            raise QpkError("implode decoder: %s" % e)
        code, out = result if isinstance(result, tuple) else (0, result)
        if code != 0:
            raise QpkError("implode decoder returned %d" % code)
        if len(out) > capacity:
            raise QpkError("imploded sector expands beyond %d bytes" % capacity)
        return bytes(out)
    return decode


def encode_file(e, rel_pos, sector_size):
    """(stored bytes, flags, file size, crc data) of one entry placed at rel_pos."""
    data = e.data
    size = len(data)
    if e.kind == "delete":
        return b"", F_EXISTS | F_DELETE | e.flags_extra, 0
    if e.kind == "raw":
        if e.damage:
            # One byte changed after the digests were taken.
            data = data[:1] + bytes([data[1] ^ 0x5A]) + data[2:]
        return data, F_EXISTS | e.flags_extra, size
    if e.kind.startswith("hostile:"):
        return hostile_file(e.kind[8:], data, sector_size)
    if e.kind == "patch":
        patch = e.patch_data if e.patch_data is not None else make_patch_body(data)
        size = patched_size(patch, size)
        header = patch_header(patch)
        if e.patch_sectors:
            # The patch data behind the header is a sectored stream of its own.
            inner = Entry(e.name, patch, "sectored", checksums=e.checksums)
            inner.methods = e.methods
            stored, flags, _n = encode_file(inner, rel_pos + 28, sector_size)
            return header + stored, flags | F_PATCH | e.flags_extra, size
        return header + patch, F_EXISTS | F_PATCH | e.flags_extra, size
    flags = F_EXISTS | e.flags_extra
    if e.cipher:
        flags |= F_CIPHER
        if e.fix_key:
            flags |= F_FIXKEY
    key = file_key(e.name, rel_pos, size, flags) if e.cipher else None
    if e.kind == "single":
        flags |= F_COMPRESS | F_SINGLE
        unit, _m = compress_block(data, e.methods)
        if key is not None:
            unit = encipher(unit, key)
        return unit, flags, size
    if e.kind == "imploded":
        flags |= 0x0100
        mod = _load_implode_encoder()
        if mod is None:
            raise QpkError("imploded sectors need implode_encode.py beside this script")
        rng = random.Random(size)
    elif e.kind == "sectored":
        flags |= F_COMPRESS
    else:
        raise QpkError("unknown storage kind %r" % e.kind)
    if e.checksums:
        flags |= F_CHECKSUMS
    n = (size + sector_size - 1) // sector_size
    sectors = []
    sums = []
    for i in range(n):
        chunk = data[i * sector_size:(i + 1) * sector_size]
        if e.kind == "imploded":
            stream, _features = mod.encode(chunk, e.implode[0], e.implode[1], rng)
            # A sector no smaller than its data would be read as stored.
            sec, no_check = (stream, True) if len(stream) < len(chunk) else (chunk, True)
        else:
            sec, method = compress_block(chunk, e.methods)
            no_check = method not in (M_ZLIB, M_BZIP2, M_LZMA)
        sums.append(0 if (not no_check or i in e.zero_checksums) else adler_checksum(sec))
        if i in e.damage:
            checked = e.checksums and not e.empty_checksums and sums[i] != 0
            if not checked and not (e.kind == "sectored" and method in (M_ZLIB, M_BZIP2)):
                raise QpkError("sector %d of %s has no check of its own: damage would go unseen" % (
                    i, e.name.decode("latin-1")))
            spoiled = bytearray(sec)
            spoiled[len(spoiled) // 2] ^= 0x5A
            sec = bytes(spoiled)
        if key is not None:
            sec = encipher(sec, (key + i) & M32)
        sectors.append(sec)
    words = n + 2 if e.checksums else n + 1
    offs = [4 * words]
    for sec in sectors:
        offs.append(offs[-1] + len(sec))
    tail = b""
    if e.checksums:
        if e.empty_checksums:
            offs.append(offs[-1])
        else:
            tail, _m = compress_block(struct.pack("<%dI" % n, *sums), [(M_SPARSE, 0)])
            offs.append(offs[-1] + len(tail))
    table = struct.pack("<%dI" % len(offs), *offs)
    if key is not None:
        table = encipher(table, (key - 1) & M32)
    return table + b"".join(sectors) + tail, flags, size


def make_patch_body(target):
    """A chunked patch with a plain-copy transform."""
    source_md5 = hashlib.md5(b"").digest()
    xfrm = struct.pack("<4sI4s", b"XFRM", 12 + len(target), b"COPY") + target
    md5c = struct.pack("<4sI", b"MD5_", 40) + source_md5 + hashlib.md5(target).digest()
    total = 16 + len(md5c) + len(xfrm)
    ptch = struct.pack("<4sIII", b"PTCH", total, 0, len(target))
    return ptch + md5c + xfrm


def patch_header(patch):
    """The 28-byte patch header in front of a patch file's patch data."""
    return struct.pack("<III", 28, 0x80000000, len(patch)) + hashlib.md5(patch).digest()


def make_patch_file(target):
    patch = make_patch_body(target)
    return patch_header(patch) + patch


def patch_chunk(patch, tag):
    """The payload of a chunk of a chunked patch, or None (the walk of the patch reader)."""
    pos = 0
    while pos + 8 <= len(patch):
        t, size = struct.unpack_from("<4sI", patch, pos)
        if t == tag:
            want = {b"PTCH": 8, b"MD5_": 32}.get(tag, 0)
            body = patch[pos + 8:pos + 8 + want]
            return body if len(body) == want else None
        if t == b"PTCH":
            pos += 16
            continue
        if size == 0:
            return None
        pos += size
    return None


def patched_size(patch, fallback):
    sizes = patch_chunk(patch, b"PTCH")
    return struct.unpack("<II", sizes)[1] if sizes else fallback


def patched_md5(patch):
    digests = patch_chunk(patch, b"MD5_")
    return digests[16:32] if digests else None


HOSTILE_KINDS = {
    "offsets-not-rising": "3 zlib sectors; offset 2 equals offset 1",
    "sector-longer-than-size": "2 stored sectors; sector 0 is stored in sector size + 1 bytes",
    "last-sector-longer": "2 stored sectors; the short last sector is stored in its length + 1 bytes",
    "checksum-block-too-long": "2 stored sectors with checksums; the checksum block is 4n + 4 bytes",
    "size-4g-stored-100": "sectored, file size 0xFFFFFFFF, stored size 100",
    "sparse-over-sector": "2 sectors; sector 0 is a 0x20 block declaring twice the sector size",
    "lzma-props-225": "2 sectors; sector 0 is a 0x12 block with properties byte 225",
    "single-unit-4g": "single unit, file size 0xFFFFFFFF, a zlib unit of 1000 bytes",
    "single-unit-4g-bzip2": "single unit, file size 0xFFFFFFFF, a bzip2 unit of 1000 bytes",
    "single-unit-4g-lzma": "single unit, file size 0xFFFFFFFF, an LZMA unit of 1000 bytes",
    "single-unit-stored-4g": "single unit kept as it is, file and stored size 0xF0000000, 1000 bytes there",
    "implode-short": "2 imploded sectors; sector 0 decodes to 10 bytes fewer than the sector size",
}


def _offset_table(offs):
    return struct.pack("<%dI" % len(offs), *offs)


# The stored size that "single-unit-stored-4g" claims beside its file size.
CLAIMED_STORED_4G = 0xF0000000


def hostile_file(kind, data, ss):
    """(stored bytes, flags, file size) of a file that a reader must refuse."""
    if kind == "offsets-not-rising":
        stored, flags, size = encode_file(Entry(b"x", data[:3 * ss], "sectored", [(M_ZLIB, 0)]), 0, ss)
        offs = list(struct.unpack_from("<4I", stored, 0))
        offs[2] = offs[1]
        return _offset_table(offs) + stored[16:], flags, size
    if kind == "sector-longer-than-size":
        a, b = data[:ss], data[ss:ss + ss // 2]
        offs = [12, 12 + ss + 1, 12 + ss + 1 + len(b)]
        return _offset_table(offs) + a + b"\x00" + b, F_EXISTS | F_COMPRESS, len(a) + len(b)
    if kind == "last-sector-longer":
        a, b = data[:ss], data[ss:ss + ss // 2]
        offs = [12, 12 + ss, 12 + ss + len(b) + 1]
        return _offset_table(offs) + a + b + b"\x00", F_EXISTS | F_COMPRESS, len(a) + len(b)
    if kind == "checksum-block-too-long":
        a, b = data[:ss], data[ss:ss + ss // 2]
        sums = struct.pack("<3I", adler_checksum(a), adler_checksum(b), 0)
        o0 = 16
        offs = [o0, o0 + len(a), o0 + len(a) + len(b), o0 + len(a) + len(b) + len(sums)]
        return (_offset_table(offs) + a + b + sums, F_EXISTS | F_COMPRESS | F_CHECKSUMS, len(a) + len(b))
    if kind == "size-4g-stored-100":
        n = (M32 + ss - 1) // ss
        offs = [4 * (n + 2) + 10 * k for k in range(25)]
        return _offset_table(offs), F_EXISTS | F_COMPRESS, M32
    if kind == "sparse-over-sector":
        total = 2 * ss
        sec0 = b"\x20" + struct.pack(">I", total) + b"\x7f" * ((total + 129) // 130)
        b = data[ss:ss + ss // 2]
        offs = [12, 12 + len(sec0), 12 + len(sec0) + len(b)]
        return _offset_table(offs) + sec0 + b, F_EXISTS | F_COMPRESS, ss + len(b)
    if kind == "lzma-props-225":
        sec0 = bytearray(b"\x12" + lzma_compress(data[:ss]))
        sec0[2] = 225
        b = data[ss:ss + ss // 2]
        offs = [12, 12 + len(sec0), 12 + len(sec0) + len(b)]
        return _offset_table(offs) + bytes(sec0) + b, F_EXISTS | F_COMPRESS, ss + len(b)
    if kind == "single-unit-4g":
        return b"\x02" + zlib.compress(data[:1000]), F_EXISTS | F_COMPRESS | F_SINGLE, M32
    if kind == "single-unit-4g-bzip2":
        return b"\x10" + bz2.compress(data[:1000], 9), F_EXISTS | F_COMPRESS | F_SINGLE, M32
    if kind == "single-unit-4g-lzma":
        return b"\x12" + lzma_compress(data[:1000]), F_EXISTS | F_COMPRESS | F_SINGLE, M32
    if kind == "single-unit-stored-4g":
        return data[:1000], F_EXISTS | F_COMPRESS | F_SINGLE, CLAIMED_STORED_4G
    if kind == "implode-short":
        mod = _load_implode_encoder()
        if mod is None:
            raise QpkError("imploded sectors need implode_encode.py beside this script")
        rng = random.Random(7)
        sec0, _f = mod.encode(data[:ss - 10], 0, 6, rng)
        b = data[ss:ss + ss // 2]
        sec1, _f = mod.encode(b, 0, 6, rng)
        if len(sec0) >= ss or len(sec1) >= len(b):
            raise QpkError("implode-short needs text that implodes")
        offs = [12, 12 + len(sec0), 12 + len(sec0) + len(sec1)]
        return _offset_table(offs) + sec0 + sec1, F_EXISTS | 0x0100, ss + len(b)
    raise QpkError("unknown hostile kind %r" % kind)


def hostile_entries(kind):
    """A few sound files and one hostile file, whose name comes first."""
    text = (b"Corvalde hostile archive test line, repeated to fill sectors.\r\n" * 4000)
    bad = b"Hostile\\" + kind.encode() + b".bin"
    entries = [Entry(bad, text, "hostile:" + kind, attr_crc=False, attr_md5=False)]
    if kind == "single-unit-stored-4g":
        entries[0].claimed_stored = CLAIMED_STORED_4G
    rng = random.Random(kind)
    for i, (kind2, methods) in enumerate([("raw", None), ("sectored", "0x02"), ("single", "0x10"),
                                          ("sectored", "0x20"), ("sectored", "stored")]):
        entries.append(Entry(b"Data\\sound%d.bin" % i, rng.randbytes(3000 + 1111 * i), kind2, methods))
    return entries


def _kind_data(rng, size, style):
    if style == "zero":
        return b"\x00" * size
    if style == "random":
        return rng.randbytes(size)
    if style == "text":
        words = [b"alpha ", b"beta ", b"gamma ", b"delta ", b"Corvalde ", b"\r\n", b"0123 ", b"archive "]
        out = bytearray()
        while len(out) < size:
            out += rng.choice(words)
        return bytes(out[:size])
    # runs of bytes between runs of zeros: good for the sparse coder
    out = bytearray()
    while len(out) < size:
        out += rng.randbytes(rng.randrange(1, 200))
        out += b"\x00" * rng.randrange(0, 600)
    return bytes(out[:size])


ALL_METHODS = ["0x02", "0x10", "0x12", "0x20", "0x22", "0x30", "stored"]
ALL_KINDS_FIXED = [
    # name, size, style, kind, methods, cipher, fix_key, checksums
    (b"Data\\Sectors\\File12000.bin", 12000, "text", "sectored", "0x02", False, False, False),
    (b"Data\\Sectors\\Random12000.bin", 12000, "random", "sectored", "stored", True, True, True),
    (b"Data\\Sectors\\Checked.bin", 8 << 16, "random", "sectored", "stored", False, False, True),
    (b"Data\\Sectors\\CheckedCipher.bin", 5 << 16, "runs", "sectored", "0x20", True, False, True),
    (b"Data\\Big\\Zero3M.bin", 3 << 20, "zero", "sectored", "0x22", False, False, True),
    (b"Data\\Big\\Random3M.bin", (3 << 20) - 5, "random", "sectored", "0x02", True, True, True),
    (b"Data\\Big\\Text1M.bin", 1 << 20, "text", "sectored", "0x10", True, False, False),
    (b"Data\\Big\\Runs2M.bin", (2 << 20) + 3, "runs", "sectored", "0x30", False, False, True),
    (b"Data\\Big\\Lzma1M.bin", (1 << 20) + 4096, "text", "sectored", "0x12", False, False, True),
    (b"Data\\Big\\Stored1M.bin", 1 << 20, "random", "raw", None, False, False, False),
    (b"Empty\\raw.dat", 0, "zero", "raw", None, False, False, False),
    (b"Empty\\single.dat", 0, "zero", "single", "0x02", False, False, False),
]
SIZES = [1, 2, 3, 4, 5, 17, 100, 511, 512, 513, 1000, 4095, 4096, 4097, 8191, 8192, 12000, 20000, 65535,
         65536, 65537, 100000, 200000]


def all_kinds_entries(seed):
    """About 300 files covering every storage kind; the same for the same seed whatever the
    sector size (sizes of k * 512, k * 4096 and k * 65536 bytes are sector multiples for the
    sector sizes up to theirs). Data\\Sectors\\Checked.bin (512 KiB stored in sectors, each
    sector checksummed) is the file to damage with --corrupt sector:NAME:K."""
    rng = random.Random(seed)
    entries = []
    for name, size, style, kind, methods, cipher, fix_key, sums in ALL_KINDS_FIXED:
        entries.append(Entry(name, _kind_data(rng, size, style), kind, methods, cipher=cipher,
                             fix_key=fix_key, checksums=sums))
    configs = [("raw", None, 0, False, None)]
    for m in ALL_METHODS:
        for c in (0, 1, 2):
            configs.append(("single", m, c, False, None))
            for cs in (None, "all", "zero", "empty"):
                configs.append(("sectored", m, c, cs is not None, cs))
    for cs in (None, "all", "zero"):
        configs.append(("imploded", None, 0, cs is not None, cs))
    folders = ["Data", "Sound", "Maps\\Campaign", "Interface\\Glue", "Textures\\Units", "Music", "Scripts",
               "Locale\\enUS", "Terrain\\Doodads"]
    styles = ["zero", "random", "text", "runs"]
    i = 0
    while len(entries) < 300:
        kind, methods, c, sums, cs = configs[i % len(configs)]
        i += 1
        r = rng.random()
        if r < 0.25:
            size = rng.randrange(1, 4) * rng.choice([512, 4096, 65536])   # sector multiples
        elif r < 0.8:
            size = rng.choice(SIZES)
        else:
            size = rng.randrange(1, 300000)
        if kind == "imploded":
            size = min(size, 40000)
        style = styles[(i // len(configs) + i) % 4]
        name = ("%s\\%s%03d_%s.%s" % (rng.choice(folders), kind, i, (methods or "plain").replace("0x", "m"),
                                     rng.choice(["bin", "txt", "wav", "dat"]))).encode()
        e = Entry(name, _kind_data(rng, size, style), kind, methods, cipher=c > 0, fix_key=c == 2,
                  checksums=sums, empty_checksums=cs == "empty")
        if cs == "zero":
            e.zero_checksums = {0, 2}
        if kind == "imploded":
            e.implode = (i % 2, 4 + i % 3)
        if rng.random() < 0.5:
            e.time = 0x01D9000000000000 + rng.getrandbits(40)
        entries.append(e)
    return entries


def write_sources(entries, folder):
    """The source files of the entries below folder ('\\' parts become sub-folders)."""
    for e in entries:
        if e.kind in ("delete", "patch") or e.kind.startswith("hostile:"):
            continue
        rel = safe_relpath(e.name)
        if rel is None:
            raise QpkError("unsafe name %r" % e.name)
        path = os.path.join(folder, rel)
        os.makedirs(os.path.dirname(path), exist_ok=True)
        with open(path, "wb") as f:
            f.write(e.data)


def hash_table_size(c):
    if 32768 <= c <= 65535:
        return 65536
    want = (4 * c) // 3
    size = 4
    while size < want:
        size *= 2
    return size


class Sink:
    """A container being written: positions are absolute; gaps stay holes."""

    def __init__(self, f):
        self.f = f
        self.size = 0

    def write_at(self, pos, data):
        if data:
            self.f.seek(pos)
            self.f.write(data)
            self.size = max(self.size, pos + len(data))

    def read_at(self, pos, n):
        self.f.seek(pos)
        return self.f.read(n)

    def truncate(self, size):
        self.f.truncate(size)
        self.size = size


def listfile_text(names, variant):
    names = sorted(names)
    if variant == "lf":
        return b"".join(n + b"\n" for n in names)
    if variant == "cr":
        return b"".join(n + b"\r" for n in names)
    if variant == "incomplete":
        return b"".join(n + b"\r\n" for i, n in enumerate(names) if i % 10 != 3)
    if variant == "duplicate":
        return b"".join(n + b"\r\n" + (n + b"\r\n" if i % 7 == 0 else b"") for i, n in enumerate(names))
    if variant == "empty-lines":
        out = b"\r\n"
        for i, n in enumerate(names):
            out += n + (b"\r\n\r\n" if i % 5 == 0 else (b"\n\n" if i % 5 == 1 else (b"\r\r" if i % 5 == 2 else b"\r\n")))
        return out
    if variant == "long-line":
        half = len(names) // 2
        long_line = (b"Long\\" + b"x" * 1024)[:1024]
        return (b"".join(n + b"\r\n" for n in names[:half]) + long_line + b"\r\n" +
                b"".join(n + b"\r\n" for n in names[half:]))
    if variant == "no-final-eol":
        return b"\r\n".join(names)
    return b"".join(n + b"\r\n" for n in names)


def attributes_file(records, flags, delta_form):
    """records: (crc, time, md5, delta) of every block before "(attributes)";
    N counts the "(attributes)" entry itself, whose values are zero."""
    n = len(records) + 1
    out = struct.pack("<II", 100, flags)
    if flags & 1:
        out += struct.pack("<%dI" % n, *([r[0] for r in records] + [0]))
    if flags & 2:
        out += struct.pack("<%dQ" % n, *([r[1] for r in records] + [0]))
    if flags & 4:
        out += b"".join(r[2] for r in records) + b"\x00" * 16
    if flags & 8:
        bits = bytearray((n - 1 + 7) // 8)
        for i, r in enumerate(records):
            if r[3]:
                bits[i // 8] |= 1 << (i % 8)
        if delta_form == "words":
            bits += b"\x00" * (4 * n - len(bits))
        out += bytes(bits)
    if flags & ~0xF:
        # A block this reader does not know: the file may be longer.
        out += b"\xee" * 4
    return out


class ArchivePlan:
    def __init__(self):
        self.version = 1
        self.header_size = None
        self.sector_shift = 3
        self.hash_count = None
        self.compress_hash = False
        self.compress_block = False
        self.special_plain = False
        self.listfile = "crlf"
        self.attributes = None
        self.delta_form = "bits"
        self.extended = False
        self.entries = []
        self.corrupt = None
        self.affected = None


def write_archive(sink, start, plan):
    """Writes one archive with its header at start; returns its end."""
    ss = 512 << plan.sector_shift
    hsize = plan.header_size or (32 if plan.version == 0 else 44)
    pos = start + hsize
    records = []             # (entry name, rel pos, stored, size, flags, crc, time, md5, delta)
    entries = list(plan.entries)
    big_jump_at = len(entries) // 2 if plan.extended else -1
    for k, e in enumerate(entries):
        if k == big_jump_at:
            pos = start + (1 << 32) + 4096
        rel = pos - start
        if plan.version == 0 and rel + len(e.data) + 65536 > (1 << 32):
            raise QpkError("a version-0 archive cannot hold data beyond 4 GiB")
        stored, flags, size = encode_file(e, rel, ss)
        if e.claimed_size is not None:
            size = e.claimed_size
        sink.write_at(pos, stored)
        crc = zlib.crc32(e.data) & M32 if e.attr_crc and e.kind != "delete" else 0
        md5 = hashlib.md5(e.data).digest() if e.attr_md5 and e.kind != "delete" else b"\x00" * 16
        if e.kind == "patch" and e.patch_data is not None and e.patch_target is None:
            # Only the patch is known: the MD5 after patching comes from its "MD5_" chunk.
            crc = 0
            md5 = (patched_md5(e.patch_data) or b"\x00" * 16) if e.attr_md5 else b"\x00" * 16
        delta = 1 if (e.delta or e.kind == "patch") else 0
        stored_size = e.claimed_stored if e.claimed_stored is not None else len(stored)
        records.append([e.name, rel, stored_size, size, flags, crc, e.time, md5, delta, e.locales])
        pos += len(stored)
    # The listfile and the attributes come last, in this order.
    plain_flags = F_EXISTS
    special_methods = [(M_ZLIB, 0)]

    def add_special(name, data, crc):
        nonlocal pos
        rel = pos - start
        if plan.special_plain:
            stored, flags, size = data, plain_flags, len(data)
            if plan.corrupt == "listfile-byte" and name == b"(listfile)":
                # The first name's first byte: a name differing in more than letter case.
                stored = bytes([stored[0] ^ 0x01]) + stored[1:]
        else:
            e = Entry(name, data, "sectored", special_methods)
            stored, flags, size = encode_file(e, rel, ss)
        if plan.corrupt == "listfile-size-4g" and name == b"(listfile)":
            size = LISTFILE_4G
        sink.write_at(pos, stored)
        records.append([name, rel, len(stored), size, flags, crc, 0, b"\x00" * 16, 0, [(0, 0)]])
        pos += len(stored)

    listed = [r[0] for r in records]
    if plan.listfile != "missing":
        text = listfile_text(listed, plan.listfile)
        add_special(b"(listfile)", text, zlib.crc32(text) & M32)
    aflags = plan.attributes
    if aflags is None:
        aflags = 0
        if any(r[5] for r in records):
            aflags |= 1
        if any(r[6] for r in records):
            aflags |= 2
        if any(r[7] != b"\x00" * 16 for r in records):
            aflags |= 4
        if any(r[8] for r in records):
            aflags |= 8
    if aflags:
        attr = attributes_file([(r[5], r[6], r[7], r[8]) for r in records], aflags, plan.delta_form)
        if plan.corrupt == "attributes-too-long":
            attr += b"\x00"
        add_special(b"(attributes)", attr, 0)
    bc = len(records)
    hc = plan.hash_count if plan.hash_count is not None else hash_table_size(bc)
    # Hash table
    slots = hc if hc > 0 else 0
    table = [None] * slots
    if slots:
        mask = slots - 1 if slots & (slots - 1) == 0 else None
        jobs = [(idx, r[0], loc) for idx, r in enumerate(records) for loc in r[9]]
        for idx, name, (locale, platform) in jobs:
            if mask is None:
                i = name_hash(name, HASH_INDEX) % slots
            else:
                i = name_hash(name, HASH_INDEX) & mask
            for _ in range(slots):
                if table[i] is None:
                    break
                i = (i + 1) % slots
            else:
                raise QpkError("hash table of %d entries is full" % slots)
            a, b = check_pair(name)
            table[i] = (a, b, idx, locale, platform)
    if plan.corrupt in ("duplicate-hash-entry", "hash-beyond-free") and slots:
        # An ordinary file's entry, not a special file's.
        victim = [i for i, t in enumerate(table) if t is not None and t[2] == 0][0]

        def next_free(i):
            while table[i] is not None:
                i = (i + 1) % slots
            return i
        gap = next_free(victim)
        if plan.corrupt == "duplicate-hash-entry":
            table[gap] = table[victim]
        else:
            # Moved past a free slot: a lookup from its home stops at the gap.
            table[next_free((gap + 1) % slots)] = table[victim]
            table[victim] = None
            if table[gap] is not None or next_free((gap + 1) % slots) == gap:
                raise QpkError("no room to move a hash entry past a free slot")
    image = bytearray()
    for t in table:
        if t is None:
            image += b"\xff" * 16
        else:
            image += struct.pack("<IIHBBI", t[0], t[1], t[3], t[4], 0, t[2])
    if plan.corrupt in ("bad-hash-index", "deleted-hash-entry"):
        used = [i for i, t in enumerate(table) if t is not None]
        victim = used[len(used) // 2]
        struct.pack_into("<I", image, 16 * victim + 12, bc if plan.corrupt == "bad-hash-index" else DELETED)
    hash_rel = pos - start
    hash_data = bytes(image)
    if plan.compress_hash and hash_data:
        c, m = compress_block(hash_data, [(M_ZLIB, 0)])
        if m is None:
            raise QpkError("the hash table did not compress")
        hash_data = c
    if plan.corrupt == "hc3":
        hash_data = hash_data[:48]
    sink.write_at(pos, encipher(hash_data, HASH_TABLE_KEY))
    pos += len(hash_data)
    # Block table
    block_rel = pos - start
    image = bytearray()
    need_ext = False
    if plan.corrupt == "shared-data" and len(records) > 1:
        records[1][1] = records[0][1]
    if plan.corrupt == "data-over-tables":
        records[0][1] = hash_rel
    for r in records:
        rel = r[1]
        if rel >> 32:
            need_ext = True
        image += struct.pack("<IIII", rel & M32, r[2] & M32, r[3] & M32, r[4])
    block_data = bytes(image)
    if plan.compress_block:
        c, m = compress_block(block_data, [(M_ZLIB, 0)])
        if m is None:
            raise QpkError("the block table did not compress")
        block_data = c
    sink.write_at(pos, encipher(block_data, BLOCK_TABLE_KEY))
    pos += len(block_data)
    ext_rel = 0
    if need_ext:
        if plan.version == 0:
            raise QpkError("a version-0 archive has no extended block table")
        ext_rel = pos - start
        sink.write_at(pos, struct.pack("<%dH" % bc, *[(r[1] >> 32) & 0xFFFF for r in records]))
        pos += 2 * bc
    end = pos
    if plan.corrupt == "hc3":
        hc = 3
    if plan.corrupt == "hc-huge":
        hc = 1 << 31
    shift = 23 if plan.corrupt == "sector-shift-23" else plan.sector_shift
    head = struct.pack("<4sIIHHIIII", MAGIC_HEADER, hsize, (end - start) & M32, plan.version, shift,
                       hash_rel & M32, block_rel & M32, hc, bc)
    if plan.version >= 1:
        head += struct.pack("<QHH", ext_rel, (hash_rel >> 32) & 0xFFFF, (block_rel >> 32) & 0xFFFF)
        head += b"\x00" * (hsize - 44)
    sink.write_at(start, head)
    return end, (block_rel, bc)


# -- generated content

WORDS = ["Data", "Sound", "Maps", "Interface", "Textures", "models", "SFX", "Music", "Units", "fonts",
         "Glue", "Scripts", "Cinematics", "patch", "Locale", "enUS", "Terrain", "Doodads", "UI", "Spells"]
EXTS = ["wav", "TXT", "mdx", "blp", "Dat", "xml", "lua", "MP3", "bin", "ini"]


def gen_data(rng, i):
    kind = rng.randrange(6)
    size = rng.choice([0, 1, 3, 17, 511, 512, 1000, 4096, 4097, 8192, 9000, 12288, 20000, 33000])
    if kind == 0:
        return rng.randbytes(size)
    if kind == 1:
        return b"\x00" * size
    if kind == 2:
        words = [b"alpha", b"beta", b"gamma", b"delta", b"Corvalde", b"\r\n", b"  ", b"0123"]
        out = bytearray()
        while len(out) < size:
            out += rng.choice(words)
        return bytes(out[:size])
    if kind == 3:
        out = bytearray(size)
        for _ in range(size // 64):
            p = rng.randrange(size)
            out[p] = rng.getrandbits(8)
        return bytes(out)
    if kind == 4:
        out = bytearray()
        while len(out) < size:
            out += bytes([rng.getrandbits(8)]) * rng.randrange(1, 300)
            out += b"\x00" * rng.randrange(0, 300)
        return bytes(out[:size])
    return bytes((i * 7 + k * 13) & 0xFF for k in range(size))


GEN_METHODS = [[(M_ZLIB, 0)], [(M_BZIP2, 0)], [(M_LZMA, 0)], [(M_SPARSE, 0)], [(M_SPARSE_ZLIB, 0)],
               [(M_SPARSE_BZIP2, 0)], [], [(M_ZLIB, 1), (M_BZIP2, 0)], [(M_SPARSE, 0), (M_ZLIB, 2)]]


def generated_entries(count, seed):
    rng = random.Random(seed)
    used = set()
    entries = []
    i = 0
    while len(entries) < count:
        depth = rng.randrange(0, 4)
        parts = [rng.choice(WORDS) for _ in range(depth)]
        parts = [p.upper() if rng.random() < 0.15 else (p.lower() if rng.random() < 0.15 else p) for p in parts]
        base = "%s%04d.%s" % (rng.choice(["File", "item", "SND", "map"]), i, rng.choice(EXTS))
        name = "\\".join(parts + [base]).encode()
        i += 1
        if name.upper() in used:
            continue
        used.add(name.upper())
        data = gen_data(rng, i)
        r = rng.random()
        e = Entry(name, data)
        if not data:
            e.kind = "raw"
        elif r < 0.12:
            e.kind = "raw"
            if rng.random() < 0.3:
                e.flags_extra = F_CIPHER      # ignored on unsectored files
        elif r < 0.25:
            e.kind = "single"
            e.methods = rng.choice(GEN_METHODS[:6])
            e.cipher = rng.random() < 0.3
        elif r < 0.28:
            e.kind = "patch"
        elif r < 0.30:
            e.kind = "delete"
            e.data = b""
        elif r < 0.32:
            e.kind = "imploded"
            e.implode = (rng.randrange(2), rng.choice([4, 5, 6]))
            e.checksums = rng.random() < 0.3
        else:
            e.kind = "sectored"
            e.methods = rng.choice(GEN_METHODS)
            e.cipher = rng.random() < 0.35
            e.fix_key = e.cipher and rng.random() < 0.5
            if rng.random() < 0.35:
                e.checksums = True
                e.empty_checksums = rng.random() < 0.15
                if rng.random() < 0.3:
                    e.zero_checksums = {0}
        if rng.random() < 0.6:
            e.time = 0x01D9000000000000 + rng.getrandbits(40)
        if e.kind not in ("patch", "delete") and rng.random() < 0.05:
            e.delta = True
        if rng.random() < 0.1:
            e.attr_md5 = False
        entries.append(e)
    return entries


def _tree(folder):
    out = {}
    for root, _dirs, files in os.walk(folder):
        for fn in files:
            full = os.path.join(root, fn)
            out[os.path.relpath(full, folder)] = full
    return out


def folder_entries(folder, kind, methods):
    entries = []
    for root, dirs, files in os.walk(folder):
        dirs.sort()
        for fn in sorted(files):
            full = os.path.join(root, fn)
            rel = os.path.relpath(full, folder)
            name = os.fsencode(rel).replace(b"/", b"\\")
            if name.upper() in [n.upper() for n in SPECIAL_NAMES]:
                continue          # names the library keeps for itself
            with open(full, "rb") as f:
                data = f.read()
            entries.append(Entry(name, data, kind if data else "raw", methods))
    return entries


def json_entries(desc, base_dir):
    entries = []
    for fd in desc.get("files", []):
        name = fd["name"].encode("utf-8") if isinstance(fd["name"], str) else bytes(fd["name"])
        if "data" in fd:
            data = fd["data"].encode("utf-8")
        elif "hex" in fd:
            data = bytes.fromhex(fd["hex"])
        elif "path" in fd:
            with open(os.path.join(base_dir, fd["path"]), "rb") as f:
                data = f.read()
        else:
            size = parse_int(fd.get("size", 0))
            fill = fd.get("fill", "random")
            rng = random.Random(parse_int(fd.get("seed", 0)))
            if fill == "zero":
                data = b"\x00" * size
            elif fill == "text":
                data = (b"The quick brown fox jumps over the lazy dog.\r\n" * (size // 46 + 1))[:size]
            else:
                data = rng.randbytes(size)
        e = Entry(name, data, fd.get("kind", "sectored"), fd.get("methods"),
                  cipher=bool(fd.get("cipher", False)), fix_key=bool(fd.get("fix_key", False)),
                  checksums=bool(fd.get("checksums", False)), zero_checksums=fd.get("zero_checksums", ()),
                  empty_checksums=bool(fd.get("empty_checksums", False)), time=parse_int(fd.get("time", 0)),
                  delta=bool(fd.get("delta", False)), flags_extra=parse_int(fd.get("flags_extra", 0)),
                  attr_crc=bool(fd.get("crc", True)), attr_md5=bool(fd.get("md5", True)),
                  implode=fd.get("implode"),
                  locales=[[parse_int(v) for v in x] if isinstance(x, list) else parse_int(x)
                           for x in fd.get("locales", [0])])
        if e.kind == "delete":
            e.data = b""
        if "claimed_size" in fd:
            e.claimed_size = parse_int(fd["claimed_size"])
        if "patch_from" in fd:
            e.kind = "patch"
            with open(os.path.join(base_dir, fd["patch_from"]), "rb") as f:
                e.patch_data = f.read()
            if "target" in fd:
                with open(os.path.join(base_dir, fd["target"]), "rb") as f:
                    e.patch_target = e.data = f.read()
            else:
                e.data = b""
        if e.kind == "patch":
            e.patch_sectors = bool(fd.get("patch_sectors", False))
            if e.cipher:
                raise QpkError("%s: an enciphered patch file is not written" % fd["name"])
        entries.append(e)
    return entries


CORRUPT_KINDS = {
    "bad-hash-index": "one used hash entry's block index set to the block count",
    "deleted-hash-entry": "one used hash entry's block index set to 0xFFFFFFFE",
    "hc0": "hash entry count 0, no hash table stored (block table at the hash position)",
    "hc3": "hash entry count 3, three entries stored (one file)",
    "hc-huge": "hash entry count 2^31 in a 10 KiB file",
    "userdata-offset0": "the only candidate is a user-data block whose header offset is 0",
    "sector-shift-23": "header sector shift 23 (no sector size); the listfile is sectored like the files",
    "listfile-byte": "the first byte of the stored listfile changed",
    "listfile-size-4g": "two files; the sectored listfile claims 0xF0000000 bytes with 44 stored (the name is printed)",
    "data-byte": "byte 1 of a raw file's data changed after its CRC-32 and MD5 were taken (the name is printed)",
    "cut-block-table": "the container ends in the middle of the block table",
    "attributes-too-long": "\"(attributes)\" one byte longer than its blocks",
    "duplicate-hash-entry": "one used hash entry copied into the free slot after it",
    "hash-beyond-free": "one used hash entry moved past the next free slot, out of its lookup's reach",
    "shared-data": "block 1's data position set to block 0's",
    "data-over-tables": "block 0's data position set to the hash table's",
    "delta-n9": "7 files, 9 blocks, flags 0x9: 8 + 36 + 1 bytes of \"(attributes)\", delta bits on blocks 0 and 6",
}

LISTFILE_4G = 0xF0000000

LISTFILE_VARIANTS = ["crlf", "lf", "cr", "missing", "incomplete", "duplicate", "empty-lines", "long-line", "no-final-eol"]


def cmd_mk(args):
    desc = {}
    base_dir = "."
    if args.json:
        with open(args.json, "rb") as f:
            desc = json.load(f)
        base_dir = os.path.dirname(os.path.abspath(args.json))

    def opt(name, key, default):
        v = getattr(args, name)
        if v is not None:
            return v
        return desc.get(key, default)

    corrupt = args.corrupt
    damage = None
    if corrupt and corrupt.startswith("sector:"):
        # sector:NAME:K damages sector K of NAME and nothing else.
        name, _sep, k = corrupt[7:].rpartition(":")
        if not name or not k.isdigit():
            raise QpkError("--corrupt sector:NAME:K needs a name and a sector number")
        damage = (os.fsencode(name).replace(b"/", b"\\").upper(), int(k))
        corrupt = None
    elif corrupt and corrupt not in CORRUPT_KINDS and corrupt not in HOSTILE_KINDS:
        raise QpkError("unknown --corrupt kind %r" % corrupt)
    hostile = corrupt if corrupt in HOSTILE_KINDS else None
    count = args.files
    if hostile or args.all_kinds:
        pass
    elif corrupt == "delta-n9":
        count = 7
    elif corrupt == "hc-huge" and count is None:
        count = 6
    elif corrupt == "hc3":
        count = 1
    elif corrupt and count is None:
        count = 20

    def make_plan(k):
        plan = ArchivePlan()
        plan.version = parse_int(opt("version", "version", 1))
        if plan.version >= 2:
            plan.header_size = 60
        plan.sector_shift = parse_int(opt("sector_shift", "sector_shift", 3))
        if args.sector is not None:
            size = parse_int(args.sector)
            if size < 512 or size & (size - 1) or size > (512 << 15):
                raise QpkError("--sector needs a power of two from 512 to 16 MiB")
            plan.sector_shift = size.bit_length() - 10
        ss = 512 << plan.sector_shift
        plan.compress_hash = bool(args.compress_hash_table or desc.get("compress_hash_table", False))
        plan.compress_block = bool(args.compress_block_table or desc.get("compress_block_table", False))
        plan.special_plain = bool(args.special_plain or desc.get("special_plain", False) or
                                  (corrupt and corrupt not in ("sector-shift-23", "listfile-size-4g")))
        plan.listfile = opt("listfile_variant", "listfile", "crlf")
        a = opt("attributes", "attributes", None)
        plan.attributes = parse_int(a) if a is not None else None
        plan.delta_form = opt("delta_form", "delta_form", "bits")
        plan.extended = bool(args.extended or desc.get("extended", False))
        hcount = desc.get("hash_count")
        plan.hash_count = parse_int(hcount) if hcount is not None else None
        plan.corrupt = corrupt
        if hostile:
            plan.entries = hostile_entries(hostile)
        elif args.all_kinds:
            plan.entries = all_kinds_entries(args.seed + k)
        elif args.from_dir:
            plan.entries = folder_entries(args.from_dir, args.kind, args.methods)
        elif count is not None:
            plan.entries = generated_entries(count, args.seed + k)
        else:
            plan.entries = json_entries(desc, base_dir)
        if corrupt == "delta-n9":
            plan.attributes = 0x9
            for i, e in enumerate(plan.entries):
                e.delta = i in (0, 6)
                if e.kind == "patch":
                    e.kind = "raw"
        if damage is not None:
            hits = [e for e in plan.entries if e.name.replace(b"/", b"\\").upper() == damage[0]]
            if not hits:
                raise QpkError("--corrupt: no file %s" % os.fsdecode(damage[0]))
            e = hits[0]
            n = (len(e.data) + ss - 1) // ss
            if e.kind not in ("sectored", "imploded") or damage[1] >= n:
                raise QpkError("--corrupt: %s has no sector %d" % (os.fsdecode(e.name), damage[1]))
            e.damage.add(damage[1])
            plan.affected = e.name
        if hostile:
            plan.affected = plan.entries[0].name
        if corrupt == "listfile-size-4g":
            # Two names that zlib cannot shorten: 36 bytes of listfile, stored
            # behind its 8-byte offset table.
            plan.entries = [Entry(n, bytes(range(40 + len(n))), "raw") for n in (b"Data\\Sound01.wav", b"Maps\\Terrain.ini")]
            plan.affected = b"(listfile)"
        if corrupt == "data-byte":
            # Every other file reads alone: no patch needs a base.
            for e in plan.entries:
                e.kind = "raw" if e.kind == "patch" else e.kind
            e = [e for e in plan.entries if len(e.data) > 2 and e.kind != "delete"][0]
            e.kind, e.flags_extra, e.attr_crc, e.attr_md5, e.damage = "raw", 0, True, True, {1}
            plan.affected = e.name
        if k == 0 and args.write_sources:
            write_sources(plan.entries, args.write_sources)
        if corrupt == "hc0":
            plan.hash_count = 0
        if corrupt == "hc3":
            plan.hash_count = 4
        if corrupt == "hc-huge":
            for e in plan.entries:
                e.data = e.data[:1500]
                if e.kind == "delete":
                    e.data = b""
        return plan

    archives = parse_int(opt("archives", "archives", 1))
    junk = parse_int(opt("junk", "junk", 0))
    ud_at = opt("user_data_at", "user_data_at", None)
    hdr_off = opt("header_offset", "header_offset", None)
    out_path = args.out
    plans = []

    def keep_plan(k):
        plan = make_plan(k)
        plans.append(plan)
        return plan
    try:
        _write_container(args, out_path, corrupt, archives, junk, ud_at, hdr_off, keep_plan, opt)
    except BaseException:
        # No half-written fixture is left behind.
        if os.path.exists(out_path):
            os.unlink(out_path)
        raise
    affected = [p.affected for p in plans if p.affected]
    if affected:
        # The damaged file, for the tests that read it.
        sys.stdout.write(os.fsdecode(affected[0]) + "\n")
        sys.stdout.flush()


def _write_container(args, out_path, corrupt, archives, junk, ud_at, hdr_off, make_plan, opt):
    with open(out_path, "w+b") as f:
        f.truncate(0)
        sink = Sink(f)
        rng = random.Random(0x6A756E6B ^ args.seed)
        if junk:
            sink.write_at(0, rng.randbytes(junk))
        if corrupt == "userdata-offset0":
            # The only candidate is this block; the archive behind it sits off the 512 grid.
            sink.write_at(0, struct.pack("<4sII", MAGIC_USER, 100, 0) + b"u" * 100)
            start = 700
            write_archive(sink, start, make_plan(0))
            return
        if ud_at is not None:
            ud_at = parse_int(ud_at)
            off = parse_int(hdr_off) if hdr_off is not None else 512
            ud_size = parse_int(opt("user_data_size", "user_data_size", max(off - 12, 0)))
            user = (b"user data " * (ud_size // 10 + 1))[:ud_size]
            sink.write_at(ud_at, struct.pack("<4sII", MAGIC_USER, ud_size, off) + user)
            start = ud_at + off
        else:
            start = (junk + 511) // 512 * 512
        end = start
        for k in range(archives):
            if k:
                start = (end + 511) // 512 * 512
                if sink.size < start:
                    sink.write_at(sink.size, b"\x00" * (start - sink.size))
            plan = make_plan(k)
            if plan.compress_block and archives > 1:
                raise QpkError("a compressed block table must end the container")
            end, (block_rel, bc) = write_archive(sink, start, plan)
        sink.truncate(end)
        if corrupt == "hc-huge" and sink.size < 10240:
            # Other data after the archive: the file is 10 KiB, far below 16 * 2^31.
            sink.write_at(sink.size, b"\x00" * (10240 - sink.size))
        if corrupt == "cut-block-table":
            sink.truncate(start + block_rel + 8 * bc + 4)


# ---------------------------------------------------------------------------
# Self test

def selftest():
    me = os.path.abspath(__file__)
    failures = []
    with tempfile.TemporaryDirectory() as tmp:
        def mk(name, *extra):
            path = os.path.join(tmp, name)
            ns = mk_parser().parse_args(list(extra) + [path])
            with contextlib.redirect_stdout(io.StringIO()):
                cmd_mk(ns)
            return path

        def check(cond, what):
            if not cond:
                failures.append(what)

        # Sparse coder vectors.
        z, m = compress_block(b"\x00" * 4096, [(M_SPARSE, 0)])
        check(z == b"\x20\x00\x00\x10\x00" + b"\x7f" * 31 + b"\x3f", "sparse 4096 zeros")
        check(decompress_block(z, 4096) == b"\x00" * 4096, "sparse 4096 zeros back")
        rnd = random.Random(5).randbytes(4096)
        check(compress_block(rnd, [(M_ZLIB, 0), (M_SPARSE, 0)]) == (rnd, None), "random block stored")
        check(sparse_decompress(b"\x00\x00\x00\x02\x7f", 2) == b"\x00\x00", "sparse cut")
        for sample in (b"a", b"\x00\x00", b"ab\x00\x00\x00", b"\x00" * 131 + b"x" * 129 + b"\x00" * 5 + b"yz",
                       bytes(range(256)) * 3 + b"\x00" * 700 + b"q"):
            s = sparse_compress(sample, 1 << 20)
            check(sparse_decompress(s, len(sample)) == sample, "sparse round trip %d" % len(sample))
        a1 = [l for l in hash_lines(b"Data\\Sound.wav").splitlines() if not l.startswith("compact")]
        a2 = [l for l in hash_lines(b"data/SOUND.WAV").splitlines() if not l.startswith("compact")]
        check(a1 == a2, "hash ignores case and separator")
        check(compact_key(b"Data\\Sound.wav") == compact_key(b"data/SOUND.WAV"), "compact key folds")

        variants = [
            ("a.qpk", ["--junk", "1000", "--user-data-at", "1024", "--header-offset", "512",
                       "--files", "60", "--seed", "1", "--special-plain"]),
            ("v0.qpk", ["--version", "0", "--files", "30", "--seed", "2"]),
            ("v2.qpk", ["--version", "2", "--files", "30", "--seed", "3", "--sector-shift", "0"]),
            ("ch.qpk", ["--compress-hash-table", "--compress-block-table", "--files", "40", "--seed", "4"]),
            ("m3.qpk", ["--archives", "3", "--files", "10", "--seed", "5"]),
            ("lf.qpk", ["--listfile-variant", "empty-lines", "--files", "25", "--seed", "6", "--attributes", "0xF",
                        "--delta-form", "words"]),
        ]
        for fname, extra in variants:
            path = mk(fname, *extra)
            ar = Archive(path)
            names, complete = ar.load_names()
            check(complete, "%s complete" % fname)
            text, ok = cmd_verify(ar)
            check(ok, "%s verify: %s" % (fname, text))
            for n, i in names.items():
                if i >= 0 and not ar.blocks[i].flags & F_DELETE and (ar.blocks[i].flags & F_CODED_MASK) in (0, F_COMPRESS):
                    ar.read_name(n)
            ar.close()
        ar = Archive(os.path.join(tmp, "a.qpk"))
        check(ar.start == 1536 and ar.h.ud_pos == 1036, "archive start behind user data")
        ar.close()
        ar = Archive(os.path.join(tmp, "m3.qpk"), 0x20)
        first = Archive(os.path.join(tmp, "m3.qpk"))
        check(ar.start > first.start, "flag 0x20 takes the last archive")
        ar.close()
        first.close()
        for kind in CORRUPT_KINDS:
            path = mk("x-%s.qpk" % kind, "--corrupt", kind)
            try:
                ar = Archive(path)
            except QpkError:
                check(kind == "userdata-offset0", "corrupt %s opens" % kind)
                continue
            ar.load_names()
            if kind in ("bad-hash-index", "deleted-hash-entry", "hc3", "hc-huge"):
                check(ar.hash_failed, "corrupt %s: hash table refused" % kind)
            if kind == "cut-block-table":
                check(ar.block_failed, "corrupt %s: block table refused" % kind)
            if kind == "attributes-too-long":
                check(ar.attributes_failed, "corrupt %s: attributes refused" % kind)
            if kind == "delta-n9":
                check(len(ar.blocks) == 9 and not ar.attributes_failed and ar.blocks[0].delta == 1, "delta-n9")
            if kind == "hc0":
                check(not ar.hash_failed and ar.load_names() == ({}, True), "hc0 opens empty")
            wants = {"duplicate-hash-entry": "hold the same name", "hash-beyond-free": "beyond a free slot",
                     "shared-data": "share stored bytes", "data-over-tables": "overlaps the hash table",
                     "sector-shift-23": "sector size is 0", "listfile-byte": "does not name every",
                     "data-byte": "CRC-32 differs"}
            if kind in wants:
                text, ok = cmd_verify(ar)
                check(not ok and wants[kind] in text, "corrupt %s: verify says %r: %s" % (kind, wants[kind], text))
            ar.close()
        # A JSON description with every storage kind.
        desc = {"sector_shift": 0, "files": [
            {"name": "raw.bin", "kind": "raw", "size": 700, "seed": 1},
            {"name": "Data\\Sound.wav", "kind": "sectored", "methods": ["0x02"], "cipher": True, "size": 3 * 512, "fill": "text"},
            {"name": "fix.bin", "kind": "sectored", "methods": ["0x22"], "cipher": True, "fix_key": True, "checksums": True,
             "zero_checksums": [1], "size": 2000, "fill": "zero"},
            {"name": "empty-sums.bin", "kind": "sectored", "methods": "0x30", "checksums": True, "empty_checksums": True,
             "size": 1500, "fill": "text"},
            {"name": "stored.bin", "kind": "sectored", "methods": "stored", "checksums": True, "size": 1100, "seed": 3},
            {"name": "one.bin", "kind": "single", "methods": ["0x12", "0x10"], "cipher": True, "size": 5000, "fill": "text"},
            {"name": "patch.bin", "kind": "patch", "data": "patched text"},
            {"name": "gone.bin", "kind": "delete"},
            {"name": "Loc\\only.txt", "data": "only 0x409", "locales": ["0x409"]},
            {"name": "Loc\\both.txt", "data": "both", "locales": [[0, 3], "0x409", 0]}]}
        if _implode_decoder() is not None:
            desc["files"].append({"name": "Old\\imploded.txt", "kind": "imploded", "size": 3000, "fill": "text",
                                  "checksums": True})
        jpath = os.path.join(tmp, "d.json")
        with open(jpath, "w") as f:
            json.dump(desc, f)
        path = mk("j.qpk", "--json", jpath)
        ar = Archive(path)
        text, ok = cmd_verify(ar)
        check(ok, "json verify: %s" % text)
        check(ar.find(b"loc/only.txt") is None and ar.find(b"LOC\\BOTH.TXT") is not None, "locale 0 lookups")
        check(ar.load_names()[1], "names of every locale")
        check(ar.read_name(b"data/sound.WAV") == (b"The quick brown fox jumps over the lazy dog.\r\n" * 40)[:1536], "cat by name")
        stored = ar.blocks[ar.find(b"stored.bin")]
        ar.close()
        # Extract, then store the folder again: the same names and contents.
        out_dir = os.path.join(tmp, "x")
        ar = Archive(path)
        check(not cmd_extract(ar, out_dir) if _implode_decoder() is None else cmd_extract(ar, out_dir), "extract")
        ar.close()
        check(open(os.path.join(out_dir, "Data", "Sound.wav"), "rb").read()[:9] == b"The quick", "extracted file")
        path2 = mk("from.qpk", "--from", out_dir, "--methods", "0x22,0x10")
        ar = Archive(path2)
        again = ar.load_names()[0]
        check(ar.read_name(b"one.bin") == open(os.path.join(out_dir, "one.bin"), "rb").read(), "folder archive")
        check(cmd_verify(ar)[1], "folder archive verifies")
        ar.close()
        # A damaged checksummed sector is reported.
        with open(path, "r+b") as f:
            f.seek(stored.pos + 4 * 5 + 10)
            b = f.read(1)
            f.seek(stored.pos + 4 * 5 + 10)
            f.write(bytes([b[0] ^ 0x55]))
        ar = Archive(path)
        text, ok = cmd_verify(ar)
        check(not ok and "sector 0 fails its checksum" in text and "CRC-32 differs" in text, "damage found: " + text)
        ar.close()
        # Hostile files: the named file fails to read, the others read.
        for kind in sorted(HOSTILE_KINDS):
            for sector in ("4096", "512"):
                path = mk("h-%s-%s.qpk" % (kind, sector), "--corrupt", kind, "--sector", sector)
                ar = Archive(path)
                names = ar.load_names()[0]
                bad = b"Hostile\\" + kind.encode() + b".bin"
                check(bad in names, "hostile %s: the file is listed" % kind)
                try:
                    ar.read_name(bad)
                    check(False, "hostile %s (%s) reads" % (kind, sector))
                except QpkError:
                    pass
                text, ok = cmd_verify(ar)
                check(not ok and text.count("error:") == 1, "hostile %s: one problem: %s" % (kind, text))
                ar.close()
        # Every storage kind, the sources beside it, and ranges through this reader.
        src = os.path.join(tmp, "src")
        path = mk("k.qpk", "--all-kinds", "--seed", "2", "--write-sources", src)
        ar = Archive(path)
        check(cmd_verify(ar)[1], "all kinds verify")
        flags = {b.flags for b in ar.blocks}
        for want in (0x80000000, 0x81000200, 0x81030200, 0x80000200, 0x80010200, 0x80030200, 0x84000200,
                     0x84030200, 0x80000100, 0x84000100):
            check(want in flags, "all kinds: flags 0x%08x present" % want)
        sizes = sorted(len(e.data) for e in all_kinds_entries(2))
        check(len(sizes) == 300 and sizes[0] == 0 and sizes[-1] == 3 << 20 and 12000 in sizes, "all kinds sizes")
        out_dir = os.path.join(tmp, "k-out")
        check(cmd_extract(ar, out_dir), "all kinds extract")
        ar.close()
        for name, full in sorted(_tree(src).items()):
            other = os.path.join(out_dir, os.path.relpath(full, src))
            if not os.path.exists(other) or open(full, "rb").read() != open(other, "rb").read():
                check(False, "all kinds: %s differs" % name)
                break
        ranges = os.path.join(os.path.dirname(me), "ranges.py")
        if os.path.exists(ranges):
            r = subprocess.run([sys.executable, ranges, "--seed", "3", "--count", "400", path, src, "--qpktool", me],
                               stdout=subprocess.PIPE, stderr=subprocess.PIPE)
            check(r.returncode == 0, "ranges through this reader: %s" % r.stderr.decode())
        # Damage of one sector: only that sector fails; repeated for a zlib sector.
        path = mk("r.qpk", "--all-kinds", "--seed", "2", "--corrupt", "sector:data/sectors/CHECKED.bin:2")
        ar = Archive(path)
        text, _ok = cmd_verify(ar)
        check("Checked.bin): sector 2 fails its checksum" in text and text.count("fails its checksum") == 1,
              "damaged sector: %s" % text)
        ar.close()
        with open(jpath, "w") as f:
            json.dump({"files": [{"name": "z.txt", "size": 12000, "fill": "text"},
                                 {"name": "l.txt", "size": 12000, "fill": "text", "methods": "0x12"}]}, f)
        path = mk("r2.qpk", "--json", jpath, "--corrupt", "sector:z.txt:1")
        ar = Archive(path)
        try:
            ar.read_name(b"z.txt")
            check(False, "damaged zlib sector reads")
        except QpkError:
            pass
        check(ar.read_name(b"l.txt")[:9] == b"The quick", "the other file reads")
        ar.close()
        # Patch files from given patch data: plain and sectored, and one whose target disagrees.
        v2 = b"second version\n" * 900
        with open(os.path.join(tmp, "p.ptch"), "wb") as f:
            f.write(make_patch_body(v2))
        with open(os.path.join(tmp, "v2.bin"), "wb") as f:
            f.write(v2)
        with open(os.path.join(tmp, "other.bin"), "wb") as f:
            f.write(v2 + b"!")
        pdesc = {"files": [
            {"name": "Data\\x.bin", "patch_from": "p.ptch"},
            {"name": "Data\\y.bin", "patch_from": "p.ptch", "target": "v2.bin", "patch_sectors": True,
             "methods": "0x20,0x02", "checksums": True},
            {"name": "Data\\z.bin", "kind": "delete"}]}
        with open(jpath, "w") as f:
            json.dump(pdesc, f)
        ar = Archive(mk("p.qpk", "--json", jpath))
        x, y, z = (ar.blocks[ar.find(n)] for n in (b"Data\\x.bin", b"Data\\y.bin", b"Data\\z.bin"))
        check(x.flags == 0x80100000 and y.flags == 0x84100200 and z.flags == 0x82000000, "patch and marker flags")
        check(x.size == y.size == len(v2) and x.md5 == y.md5 == hashlib.md5(v2).digest() and x.delta == 1,
              "patched size and MD5")
        check(ar.read_name(b"Data\\y.bin")[28:] == make_patch_body(v2), "sectored patch data")
        check(cmd_verify(ar)[1], "patch archive verifies")
        ar.close()
        pdesc["files"][1]["target"] = "other.bin"
        with open(jpath, "w") as f:
            json.dump(pdesc, f)
        ar = Archive(mk("p2.qpk", "--json", jpath))
        text, ok = cmd_verify(ar)
        check(not ok and "size %d is not the patched size" % (len(v2) + 1) not in text and
              "MD5 is not the patched MD5" in text, "patch target disagrees: %s" % text)
        ar.close()
        with open(jpath, "w") as f:
            json.dump({"files": [{"name": "z.txt", "size": 12000, "fill": "text"},
                                 {"name": "l.txt", "size": 12000, "fill": "text", "methods": "0x12"}]}, f)
        try:
            mk("r3.qpk", "--json", jpath, "--corrupt", "sector:l.txt:1")
            check(False, "an unchecked sector is damaged")
        except QpkError:
            check(not os.path.exists(os.path.join(tmp, "r3.qpk")), "no fixture left")
    if failures:
        for f in failures:
            print("FAIL:", f)
        return 1
    print("selftest ok")
    return 0


# ---------------------------------------------------------------------------
# Command line

MK_EPILOG = """\
JSON description (top-level keys are the long options with '_' for '-'; a
command-line option wins over the same key):
  {"version": 1, "sector_shift": 3, "hash_count": 16, "junk": 0,
   "user_data_at": 1024, "header_offset": 512, "user_data_size": 100,
   "compress_hash_table": false, "compress_block_table": false,
   "special_plain": false, "listfile": "crlf", "attributes": "0x7",
   "delta_form": "bits", "extended": false, "archives": 1,
   "files": [{"name": "Data\\\\a.txt",
              "data": "text" | "hex": "00ff" | "path": "rel/file" |
              "size": 5000, "fill": "random|zero|text", "seed": 1,
              "kind": "raw|single|sectored|imploded|patch|delete",
              "methods": ["0x02", "0x10"] | [[2, 1]] | "stored",
              "cipher": true, "fix_key": true,
              "checksums": true, "zero_checksums": [0, 2], "empty_checksums": false,
              "time": 123, "delta": false, "flags_extra": "0x0",
              "crc": true, "md5": true, "implode": [1, 6],
              "locales": [0, "0x409", [0, 2]],
              "patch_from": "rel/p.ptch", "target": "rel/new.bin", "patch_sectors": false,
              "claimed_size": 4026531840}]}
  locales: one hash entry per locale (or [locale, platform]) in this order,
  all pointing at the file's block; lookups here match locale 0 only.
  kind raw: the bytes as they are (a cipher flag in flags_extra is ignored
  by readers); single: one compressed unit (0x01000200); sectored: a sector
  offset table and sectors compressed with the method list (0x200); imploded:
  sectors from implode_encode.py beside this script ([literal mode, window
  code]); patch: 28-byte patch header and a plain-copy patch (0x00100000);
  delete: a delete marker (0x02000000). "(listfile)" and "(attributes)" are
  the last two blocks, zlib-sectored unless --special-plain.
  patch_from: a patch file (kind patch) whose patch data is that file's bytes,
  behind the computed 28-byte header; the file size and the MD5 come from its
  "PTCH" and "MD5_" chunks; with "target" (the patched bytes) the CRC-32 and
  MD5 are that file's (no CRC-32 without it). patch_sectors: the patch data is
  stored as a sectored stream after the header (flags 0x00100200, with the
  methods and checksums given) instead of raw. Archives that hold one name in
  different versions (a search-order test) are separate mk runs.
  claimed_size: the block record's file size, whatever the stored bytes hold
  (a hostile record).

--all-kinds: 300 files of 0 bytes to 3 MiB (text, random, zero-filled and
zero-run data; sizes of k * 512, k * 4096 and k * 65536 bytes; 12000-byte
files in Data\\Sectors) in every storage kind: raw, single unit and sectored
with each of 0x02, 0x10, 0x12, 0x20, 0x22, 0x30 and stored, each plain,
enciphered, and enciphered with 0x20000, each sectored one without checksums,
with checksums, with zero checksum entries and with an empty checksum block;
imploded sectors with and without checksums; zlib-sectored special files.
The files are the same for a seed whatever --sector says; --write-sources DIR
writes them below DIR. Data\\Sectors\\Checked.bin has a checksum on every
sector: the file for --corrupt sector:NAME:K (K counted from 0; refused for a
sector that nothing checks, i.e. 0x12 or 0x20-family sectors with a zero entry).
--corrupt with a hostile kind writes a small archive of sound files and one
file that a reader must refuse, and prints that file's name.
"""


def mk_parser():
    p = argparse.ArgumentParser(prog="qpkref.py mk", description="Write a QPK archive (test fixtures).",
                                epilog=MK_EPILOG, formatter_class=argparse.RawDescriptionHelpFormatter)
    p.add_argument("out", help="the container file to write")
    src = p.add_argument_group("contents (one of)")
    src.add_argument("--from", dest="from_dir", help="store the files of this folder")
    src.add_argument("--json", help="a JSON description of the archive and its files")
    src.add_argument("--files", type=int, help="N generated files in nested folders, mixed kinds")
    p.add_argument("--seed", type=int, default=0, help="seed of the generated files")
    p.add_argument("--kind", default="sectored", help="with --from: raw, single or sectored")
    p.add_argument("--methods", default="0x02", help="with --from: method list, e.g. 0x02,0x10 or stored")
    p.add_argument("--junk", help="N bytes of other data before the archive")
    p.add_argument("--user-data-at", dest="user_data_at", help="a user-data block at POS")
    p.add_argument("--header-offset", dest="header_offset", help="the user-data block's header offset (default 512)")
    p.add_argument("--user-data-size", dest="user_data_size", help="user data size (default header offset - 12)")
    p.add_argument("--version", help="header version 0, 1 or 2 (2 writes size 60)")
    p.add_argument("--sector-shift", dest="sector_shift", help="sector size = 512 << K (default 3)")
    p.add_argument("--compress-hash-table", action="store_true")
    p.add_argument("--compress-block-table", action="store_true")
    p.add_argument("--extended", action="store_true",
                   help="SLOW: half the files beyond 4 GiB in a sparse container, with an extended block table")
    p.add_argument("--archives", help="N archives one after another, each at a multiple of 512")
    p.add_argument("--special-plain", action="store_true",
                   help='store "(listfile)" and "(attributes)" raw, flags 0x80000000')
    p.add_argument("--listfile-variant", dest="listfile_variant", choices=LISTFILE_VARIANTS)
    p.add_argument("--attributes", help='flags word of "(attributes)" (0 writes none; default from the data)')
    p.add_argument("--delta-form", dest="delta_form", choices=["bits", "words"])
    src.add_argument("--all-kinds", dest="all_kinds", action="store_true",
                     help="about 300 files of 0 bytes to 3 MB in every storage kind (see above)")
    p.add_argument("--write-sources", dest="write_sources", metavar="DIR",
                   help="also write the stored files' contents below DIR ('\\' parts are folders)")
    p.add_argument("--sector", help="sector size in bytes (512, 4096, 65536...); overrides --sector-shift")
    p.add_argument("--corrupt", metavar="KIND",
                   help="; ".join("%s: %s" % kv for kv in sorted(CORRUPT_KINDS.items())) +
                   "; sector:NAME:K: sector K of NAME damaged after its checksum was taken. Hostile files "
                   "(the name is printed): " + "; ".join("%s: %s" % kv for kv in sorted(HOSTILE_KINDS.items())))
    return p


def main(argv):
    if not argv or argv[0] in ("-h", "--help"):
        sys.stdout.write(__doc__)
        return 0 if argv else 2
    cmd, rest = argv[0], argv[1:]
    out = sys.stdout.buffer
    try:
        if cmd == "mk":
            cmd_mk(mk_parser().parse_args(rest))
            return 0
        if cmd == "selftest":
            return selftest()
        if cmd == "hash":
            if len(rest) != 1:
                sys.stderr.write("usage: qpkref.py hash NAME\n")
                return 2
            out.write(hash_lines(os.fsencode(rest[0])).encode())
            return 0
        if cmd == "cipher-table":
            out.write(cipher_table_lines().encode())
            return 0
        p = argparse.ArgumentParser(prog="qpkref.py " + cmd)
        p.add_argument("archive")
        p.add_argument("--flags", default="0", help="open flags: 0x8 header at the start only, 0x20 last archive")
        if cmd == "cat":
            p.add_argument("name", nargs="?")
            p.add_argument("--ranges", metavar="FILE",
                           help='lines "NAME OFFSET LENGTH" (- for stdin): each range clipped to the file end')
        elif cmd == "extract":
            p.add_argument("folder")
        elif cmd not in ("info", "names", "records", "verify"):
            sys.stderr.write("unknown command %r\n" % cmd)
            return 2
        ns = p.parse_args(rest)
        try:
            ar = Archive(ns.archive, parse_int(ns.flags))
        except (OSError, QpkError) as e:
            sys.stderr.write("%s\n" % e)
            return 2
        try:
            if cmd == "info":
                out.write(cmd_info(ar).encode())
            elif cmd == "names":
                out.write(cmd_names(ar).encode("latin-1"))
            elif cmd == "records":
                out.write(cmd_records(ar).encode())
            elif cmd == "verify":
                text, ok = cmd_verify(ar)
                out.write(text.encode("latin-1"))
                return 0 if ok else 1
            elif cmd == "cat" and ns.ranges is not None:
                return cmd_cat_ranges(ar, ns.ranges, out)
            elif cmd == "cat":
                if ns.name is None:
                    sys.stderr.write("usage: qpkref.py cat ARCHIVE NAME | cat --ranges FILE ARCHIVE\n")
                    return 2
                out.write(ar.read_name(os.fsencode(ns.name)))
            elif cmd == "extract":
                return 0 if cmd_extract(ar, ns.folder) else 1
        finally:
            ar.close()
        return 0
    except QpkError as e:
        sys.stderr.write("qpkref: %s\n" % e)
        return 1


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
