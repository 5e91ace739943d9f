#!/usr/bin/env python3
"""Model of lookup3's hashlittle2, read byte by byte, for HashTest's table.

Prints C++ table rows {length, primary seed, secondary seed, primary, secondary}
over the bytes (i * 7 + 3) & 0xFF for i in 0 .. length-1.
"""

M = 0xFFFFFFFF


def rot(x, k):
    return ((x << k) | (x >> (32 - k))) & M


def mix(a, b, c):
    a = (a - c) & M; a ^= rot(c, 4);  c = (c + b) & M
    b = (b - a) & M; b ^= rot(a, 6);  a = (a + c) & M
    c = (c - b) & M; c ^= rot(b, 8);  b = (b + a) & M
    a = (a - c) & M; a ^= rot(c, 16); c = (c + b) & M
    b = (b - a) & M; b ^= rot(a, 19); a = (a + c) & M
    c = (c - b) & M; c ^= rot(b, 4);  b = (b + a) & M
    return a, b, c


def final(a, b, c):
    c ^= b; c = (c - rot(b, 14)) & M
    a ^= c; a = (a - rot(c, 11)) & M
    b ^= a; b = (b - rot(a, 25)) & M
    c ^= b; c = (c - rot(b, 16)) & M
    a ^= c; a = (a - rot(c, 4)) & M
    b ^= a; b = (b - rot(a, 14)) & M
    c ^= b; c = (c - rot(b, 24)) & M
    return a, b, c


def word(data, at):
    # Bytes past the end of the data add nothing.
    return sum(data[at + i] << (8 * i) for i in range(4) if at + i < len(data))


def hashlittle2(data, pc, pb):
    a = b = c = (0xDEADBEEF + len(data) + pc) & M
    c = (c + pb) & M
    at, left = 0, len(data)
    while left > 12:
        a = (a + word(data, at)) & M
        b = (b + word(data, at + 4)) & M
        c = (c + word(data, at + 8)) & M
        a, b, c = mix(a, b, c)
        at += 12
        left -= 12
    if left == 0:
        return c, b
    a = (a + word(data, at)) & M
    b = (b + word(data, at + 4)) & M
    c = (c + word(data, at + 8)) & M
    a, b, c = final(a, b, c)
    return c, b


if __name__ == "__main__":
    for length in list(range(0, 26)) + [36, 37, 100, 255]:
        data = bytes((i * 7 + 3) & 0xFF for i in range(length))
        for pc, pb in ((2, 1), (0xDEADBEEF, 0x12345678)):
            p, s = hashlittle2(data, pc, pb)
            print(f"    {{{length}, 0x{pc:08X}u, 0x{pb:08X}u, 0x{p:08X}u, 0x{s:08X}u}},")
    # The published self-test values.
    text = b"Four score and seven years ago"
    assert hashlittle2(b"", 0, 0) == (0xDEADBEEF, 0xDEADBEEF)
    assert hashlittle2(b"", 0, 0xDEADBEEF) == (0xBD5B7DDE, 0xDEADBEEF)
    assert hashlittle2(b"", 0xDEADBEEF, 0xDEADBEEF) == (0x9C093CCD, 0xBD5B7DDE)
    assert hashlittle2(text, 0, 0)[0] == 0x17770551
    assert hashlittle2(text, 1, 0)[0] == 0xCD628161
