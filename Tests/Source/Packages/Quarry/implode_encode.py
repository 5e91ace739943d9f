#!/usr/bin/env python3
"""Test-only implode encoder: makes reference streams for the implode decoder.

There is no implode tool to test the decoder against, so this script writes
pairs of raw data and the streams that must decode to it, plus hand-made
broken streams. It uses the fixed literal, length and distance codes of the
PKWare DCL implode format and a plain greedy matcher (ratio is no goal).

  implode_encode.py --seed 7 --count 200 --out DIR
      DIR/N.raw and DIR/N.imp, N = 0..count-1, the same for the same seed.
      The set covers window codes 4, 5 and 6, uncoded (0) and coded (1)
      literals, length-2 matches, matches that reach back across the
      decoder's 4096-byte window flush, maximal matches and the end code.
  implode_encode.py --malformed --out DIR
      Broken streams, each named after the decoder result it must give:
        bad-m1.imp  literal-mode byte is 2 (only 0 and 1 exist): -1,
                    nothing is produced.
        bad-m2.imp  window-size byte is 7 (only 4, 5 and 6 exist): -2.
        bad-m3.imp  two literals, then a match whose distance (3) reaches
                    before the first byte of output: -3; the two literals
                    are still handed out.
        bad-2.imp   a valid stream of 5000 bytes cut off where its end code
                    would start: 2; the bytes decoded before the cut are
                    still handed out and are in bad-2.expected.
      A "code not found" stream (result -9) cannot be made: each of the
      three fixed codes is complete (every 13-bit pattern starts with a
      code), so every bit string decodes to some symbol. --self-check
      proves that for the tables below.
  implode_encode.py --self-check [--seed S --count N]
      Decodes everything the two modes above make with the small decoder
      at the end of this file, compares, and checks the coverage.

Stream format in brief: byte 0 literal mode, byte 1 window code, then bits
taken least significant first. Flag bit 0: a literal (8 plain bits, or the
literal code); flag bit 1: a match (length code, extra bits, distance code,
low distance bits). Huffman code bits are sent most significant first and
inverted. Length 519 is the end code.
"""

import argparse
import os
import random
import sys

# Code lengths in compact form: each byte is (run - 1) * 16 + length, for a
# run of consecutive symbols sharing one code length.
LITERAL_LENGTHS = [
    11, 124, 8, 7, 28, 7, 188, 13, 76, 4, 10, 8, 12, 10, 12, 10, 8, 23, 8,
    9, 7, 6, 7, 8, 7, 6, 55, 8, 23, 24, 12, 11, 7, 9, 11, 12, 6, 7, 22, 5,
    7, 24, 6, 11, 9, 6, 7, 22, 7, 11, 38, 7, 9, 8, 25, 11, 8, 11, 9, 12, 8,
    12, 5, 38, 5, 38, 5, 11, 7, 5, 6, 21, 6, 10, 53, 8, 7, 24, 10, 27, 44,
    253, 253, 253, 252, 252, 252, 13, 12, 45, 12, 45, 12, 61, 12, 45, 44,
    173]
LENGTH_LENGTHS = [2, 35, 36, 53, 38, 23]
DISTANCE_LENGTHS = [2, 20, 53, 230, 247, 151, 248]

LENGTH_BASE = [3, 2, 4, 5, 6, 7, 8, 9, 10, 12, 16, 24, 40, 72, 136, 264]
LENGTH_EXTRA = [0, 0, 0, 0, 0, 0, 0, 0, 1, 2, 3, 4, 5, 6, 7, 8]
END_LENGTH = 519
MAX_LENGTH = 518
WINDOW = 4096
MAX_BITS = 13


def expand_lengths(compact):
    lengths = []
    for b in compact:
        lengths += [b & 15] * ((b >> 4) + 1)
    return lengths


def canonical_codes(lengths):
    """Symbol -> (code value, bit count), canonical order."""
    codes = [None] * len(lengths)
    code = 0
    for n in range(1, MAX_BITS + 1):
        for sym, ln in enumerate(lengths):
            if ln == n:
                codes[sym] = (code, n)
                code += 1
        code <<= 1
    return codes


LIT_CODES = canonical_codes(expand_lengths(LITERAL_LENGTHS))
LEN_CODES = canonical_codes(expand_lengths(LENGTH_LENGTHS))
DIST_CODES = canonical_codes(expand_lengths(DISTANCE_LENGTHS))


class BitWriter:
    def __init__(self):
        self.out = bytearray()
        self.acc = 0
        self.count = 0

    def bits(self, value, n):
        """n bits of value, least significant first."""
        self.acc |= (value & ((1 << n) - 1)) << self.count
        self.count += n
        while self.count >= 8:
            self.out.append(self.acc & 0xFF)
            self.acc >>= 8
            self.count -= 8

    def code(self, entry):
        value, n = entry
        for i in range(n - 1, -1, -1):
            self.bits(((value >> i) & 1) ^ 1, 1)

    def finish(self):
        if self.count:
            self.out.append(self.acc & 0xFF)
            self.acc = 0
            self.count = 0
        return bytes(self.out)


def length_symbol(length):
    for sym in range(15, -1, -1):
        base = LENGTH_BASE[sym]
        if base <= length < base + (1 << LENGTH_EXTRA[sym]):
            return sym
    raise ValueError(length)


def max_distance(length, dict_code):
    low = 2 if length == 2 else dict_code
    return (63 << low) + (1 << low)


class Encoder:
    """Writes symbols and records which stream features were used."""

    def __init__(self, lit_mode, dict_code):
        self.lit_mode = lit_mode
        self.dict_code = dict_code
        self.w = BitWriter()
        self.w.bits(lit_mode, 8)
        self.w.bits(dict_code, 8)
        self.produced = 0
        self.features = set()

    def literal(self, byte):
        self.w.bits(0, 1)
        if self.lit_mode:
            self.w.code(LIT_CODES[byte])
        else:
            self.w.bits(byte, 8)
        self.produced += 1

    def _length(self, length):
        sym = length_symbol(length)
        self.w.bits(1, 1)
        self.w.code(LEN_CODES[sym])
        self.w.bits(length - LENGTH_BASE[sym], LENGTH_EXTRA[sym])

    def match(self, length, dist):
        assert 2 <= length <= MAX_LENGTH
        assert 1 <= dist <= min(self.produced, max_distance(length, self.dict_code))
        self._length(length)
        low = 2 if length == 2 else self.dict_code
        d = dist - 1
        self.w.code(DIST_CODES[d >> low])
        self.w.bits(d & ((1 << low) - 1), low)
        pos = self.produced
        if length == 2:
            self.features.add("len2")
        if length == MAX_LENGTH:
            self.features.add("maxlen")
        if pos - dist < pos // WINDOW * WINDOW:
            self.features.add("across-flush")
        if (pos % WINDOW) + length > WINDOW:
            self.features.add("copy-wraps")
        if dist > 64 << (self.dict_code - 1):
            self.features.add("far-dist-%d" % self.dict_code)
        self.produced += length

    def end(self):
        self._length(END_LENGTH)
        self.features.add("end")
        return self.w.finish()

    def cut(self):
        """The stream so far, without an end code."""
        return self.w.finish()


def encode_symbols(enc, data, rng, allow_len2=True, depth=16):
    """Greedy matcher: the longest match among recent candidates."""
    chains = {}
    last2 = {}
    n = len(data)
    p = 0

    def remember(i):
        if i + 3 <= n:
            chains.setdefault(data[i:i + 3], []).append(i)
        if i + 2 <= n:
            last2[data[i:i + 2]] = i

    while p < n:
        best_len, best_dist = 0, 0
        limit = min(MAX_LENGTH, n - p)
        far = max_distance(3, enc.dict_code)
        if limit >= 3:
            cands = chains.get(data[p:p + 3], ())
            for q in reversed(cands[-depth:]):
                d = p - q
                if d > far:
                    break
                if data[p:p + limit] == data[q:q + limit]:
                    best_len, best_dist = limit, d
                    break
                ln = 3
                while ln < limit and data[p + ln] == data[q + ln]:
                    ln += 1
                if ln > best_len:
                    best_len, best_dist = ln, d
        if best_len < 3 and allow_len2 and limit >= 2:
            q = last2.get(data[p:p + 2])
            if q is not None and p - q <= max_distance(2, enc.dict_code):
                best_len, best_dist = 2, p - q
        # Now and then shorten a match, so more lengths and extra bits occur.
        if best_len > 3 and rng.random() < 0.05:
            best_len = rng.randint(3, best_len)
        if best_len >= 2:
            enc.match(best_len, best_dist)
            for i in range(p, p + best_len):
                remember(i)
            p += best_len
        else:
            enc.literal(data[p])
            remember(p)
            p += 1


def encode(data, lit_mode, dict_code, rng, allow_len2=True):
    enc = Encoder(lit_mode, dict_code)
    encode_symbols(enc, data, rng, allow_len2)
    return enc.end(), enc.features


# ---- test data ------------------------------------------------------------

def random_bytes(rng, n):
    return bytes(rng.getrandbits(8) for _ in range(n))


def kind_random(rng):
    return random_bytes(rng, rng.randint(0, 3000))


def kind_small_alphabet(rng):
    # Few distinct bytes: many length-2 and length-3 matches.
    alpha = random_bytes(rng, rng.randint(2, 6))
    return bytes(rng.choice(alpha) for _ in range(rng.randint(100, 4000)))


def kind_text(rng, n=None):
    words = ["".join(chr(rng.randint(97, 122)) for _ in range(rng.randint(1, 9)))
             for _ in range(rng.randint(20, 200))]
    n = n or rng.randint(200, 20000)
    out = []
    size = 0
    while size < n:
        w = rng.choice(words) + rng.choice(" ,. \n")
        out.append(w)
        size += len(w)
    return "".join(out).encode()[:n]


def kind_runs(rng, n=None):
    n = n or rng.randint(100, 12000)
    out = bytearray()
    while len(out) < n:
        out += bytes([rng.getrandbits(8)]) * rng.choice((1, 2, 3, rng.randint(4, 1200)))
    return bytes(out[:n])


def kind_periodic(rng):
    # A random block repeated at a long period: distances near the window's
    # far end, and matches across every flush.
    period = rng.randint(600, 4096)
    block = random_bytes(rng, period)
    n = rng.randint(9000, 30000)
    reps = block * (n // period + 1)
    out = bytearray(reps[:n])
    for _ in range(rng.randint(0, 20)):
        out[rng.randrange(n)] = rng.getrandbits(8)
    return bytes(out)


def kind_long_mixed(rng):
    parts = []
    size = 0
    n = rng.randint(8300, 40000)
    while size < n:
        part = rng.choice((lambda: random_bytes(rng, rng.randint(10, 2000)),
                           lambda: kind_text(rng, rng.randint(100, 6000)),
                           lambda: kind_runs(rng, rng.randint(100, 3000))))()
        parts.append(part)
        size += len(part)
    return b"".join(parts)[:n]


KINDS = [kind_random, kind_small_alphabet, kind_text, kind_runs,
         kind_periodic, kind_long_mixed]
MODES = [(lit, d) for lit in (0, 1) for d in (4, 5, 6)]


def make_pair(seed, n):
    rng = random.Random(seed * 1000003 + n)
    if n == 0:
        data = b""
    elif n == 1:
        data = b"\x5a"
    else:
        data = KINDS[n % len(KINDS)](rng)
    lit, dict_code = MODES[(n // len(KINDS)) % len(MODES)]
    imp, features = encode(data, lit, dict_code, rng, allow_len2=(n % 7 != 3))
    features.add("lit%d" % lit)
    features.add("dict%d" % dict_code)
    if len(data) > 8192:
        features.add("long")
    return data, imp, features


def make_malformed():
    rng = random.Random(1)
    streams = {}
    streams["bad-m1"] = (bytes([2, 4, 0x12, 0x34]), None)
    streams["bad-m2"] = (bytes([0, 7, 0x12, 0x34]), None)
    enc = Encoder(0, 4)
    enc.literal(ord("A"))
    enc.literal(ord("B"))
    # A match of length 3 and distance 3 with two bytes produced; written by
    # hand since the encoder refuses it.
    enc._length(3)
    enc.w.code(DIST_CODES[0])
    enc.w.bits(2, 4)
    streams["bad-m3"] = (enc.end(), None)
    data = kind_text(rng, 5000)
    enc = Encoder(1, 6)
    encode_symbols(enc, data, rng)
    streams["bad-2"] = (enc.cut(), data)
    return streams


MALFORMED_RESULT = {"bad-m1": -1, "bad-m2": -2, "bad-m3": -3, "bad-2": 2}


# ---- decoder for the self-check --------------------------------------------

class _OutOfInput(Exception):
    pass


def _decode_table(lengths):
    count = [0] * (MAX_BITS + 1)
    for ln in lengths:
        count[ln] += 1
    symbols = sorted(range(len(lengths)), key=lambda s: (lengths[s], s))
    return count, symbols


def implode_decode(stream):
    """Independent decoder: returns (result code, bytes handed out)."""
    lit_table = _decode_table(expand_lengths(LITERAL_LENGTHS))
    len_table = _decode_table(expand_lengths(LENGTH_LENGTHS))
    dist_table = _decode_table(expand_lengths(DISTANCE_LENGTHS))
    pos = 0
    bitbuf = 0
    bitcnt = 0
    output = bytearray()
    window = bytearray(WINDOW)
    nxt = 0
    first = True

    def bits(n):
        nonlocal pos, bitbuf, bitcnt
        while bitcnt < n:
            if pos >= len(stream):
                raise _OutOfInput()
            bitbuf |= stream[pos] << bitcnt
            pos += 1
            bitcnt += 8
        v = bitbuf & ((1 << n) - 1)
        bitbuf >>= n
        bitcnt -= n
        return v

    def decode(table):
        count, symbols = table
        code = first_code = index = 0
        for ln in range(1, MAX_BITS + 1):
            code |= bits(1) ^ 1
            c = count[ln]
            if code - first_code < c:
                return symbols[index + code - first_code]
            index += c
            first_code += c
            first_code <<= 1
            code <<= 1
        return -9

    def put(b):
        nonlocal nxt, first
        window[nxt] = b
        nxt += 1
        if nxt == WINDOW:
            output.extend(window)
            nxt = 0
            first = False

    def run():
        lit = bits(8)
        if lit > 1:
            return -1
        dict_code = bits(8)
        if dict_code < 4 or dict_code > 6:
            return -2
        while True:
            if bits(1):
                sym = decode(len_table)
                if sym < 0:
                    return sym
                length = LENGTH_BASE[sym] + bits(LENGTH_EXTRA[sym])
                if length == END_LENGTH:
                    return 0
                low = 2 if length == 2 else dict_code
                dsym = decode(dist_table)
                if dsym < 0:
                    return dsym
                dist = (dsym << low) + bits(low) + 1
                if first and dist > nxt:
                    return -3
                for _ in range(length):
                    put(window[(nxt - dist) % WINDOW])
            else:
                if lit:
                    b = decode(lit_table)
                    if b < 0:
                        return b
                else:
                    b = bits(8)
                put(b)

    try:
        result = run()
    except _OutOfInput:
        result = 2
    output.extend(window[:nxt])
    return result, bytes(output)


# ---- modes ----------------------------------------------------------------

def write_pairs(seed, count, out):
    os.makedirs(out, exist_ok=True)
    for n in range(count):
        data, imp, _ = make_pair(seed, n)
        with open(os.path.join(out, "%d.raw" % n), "wb") as f:
            f.write(data)
        with open(os.path.join(out, "%d.imp" % n), "wb") as f:
            f.write(imp)


def write_malformed(out):
    os.makedirs(out, exist_ok=True)
    for name, (stream, expected) in make_malformed().items():
        with open(os.path.join(out, name + ".imp"), "wb") as f:
            f.write(stream)
        if expected is not None:
            with open(os.path.join(out, name + ".expected"), "wb") as f:
                f.write(expected)


def codes_complete(compact):
    """True when every 13-bit pattern starts with exactly one code."""
    lengths = expand_lengths(compact)
    return sum(1 << (MAX_BITS - ln) for ln in lengths) == 1 << MAX_BITS


def self_check(seed, count):
    failures = 0
    covered = set()
    for name, table in (("literal", LITERAL_LENGTHS), ("length", LENGTH_LENGTHS),
                        ("distance", DISTANCE_LENGTHS)):
        if not codes_complete(table):
            print("%s code is not complete" % name)
            failures += 1
    for n in range(count):
        data, imp, features = make_pair(seed, n)
        covered |= features
        result, out = implode_decode(imp)
        if result != 0 or out != data:
            print("pair %d: result %d, %d of %d bytes match"
                  % (n, result, len(out) if out == data else 0, len(data)))
            failures += 1
    for name, (stream, expected) in make_malformed().items():
        result, out = implode_decode(stream)
        want = MALFORMED_RESULT[name]
        want_out = {"bad-m1": b"", "bad-m2": b"", "bad-m3": b"AB"}.get(name, expected)
        if result != want or out != want_out:
            print("%s: result %d (want %d), %d bytes out" % (name, result, want, len(out)))
            failures += 1
    needed = {"lit0", "lit1", "dict4", "dict5", "dict6", "len2", "across-flush",
              "copy-wraps", "maxlen", "end", "long",
              "far-dist-4", "far-dist-5", "far-dist-6"}
    missing = needed - covered
    if missing:
        print("not covered: " + ", ".join(sorted(missing)))
        failures += 1
    print("self-check: %d pairs, %d malformed streams, covered %s: %s"
          % (count, len(MALFORMED_RESULT), ", ".join(sorted(covered & needed)),
             "FAILED" if failures else "ok"))
    return failures == 0


def main():
    ap = argparse.ArgumentParser(description="Write implode test streams.")
    ap.add_argument("--seed", type=int, default=7)
    ap.add_argument("--count", type=int, default=200)
    ap.add_argument("--out")
    ap.add_argument("--malformed", action="store_true",
                    help="write the broken streams instead of pairs")
    ap.add_argument("--self-check", action="store_true",
                    help="decode everything made here and check it")
    args = ap.parse_args()
    if args.self_check:
        return 0 if self_check(args.seed, args.count) else 1
    if not args.out:
        ap.error("--out is required")
    if args.malformed:
        write_malformed(args.out)
    else:
        write_pairs(args.seed, args.count, args.out)
    return 0


if __name__ == "__main__":
    sys.exit(main())
