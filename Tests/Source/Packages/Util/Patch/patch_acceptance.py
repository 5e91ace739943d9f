#!/usr/bin/env python3
"""Whole-program checks of qpktool's patch commands, run by ctest.

  patch_acceptance.py bsdiff QPKTOOL CONVERTER WORKDIR
      Makes file pairs, diffs them with Debian's bsdiff, checks the pair with
      bspatch, converts each patch into the four forms and checks that
      "qpktool patch apply" makes the new file byte for byte.
  patch_acceptance.py hostile QPKTOOL WORKDIR
      Feeds damaged patches to "qpktool patch apply" and checks that each is
      refused with its message and leaves no output file.

Standard library only; the pairs are made at run time.
"""
import bz2
import hashlib
import os
import resource
import random
import shutil
import struct
import subprocess
import sys
import zlib

FORMS = [("bsdp", "v2"), ("bsd0", "v2"), ("bsdp", "legacy"), ("bsd0", "legacy")]


def write(path, data):
    with open(path, "wb") as f:
        f.write(data)


def read(path):
    with open(path, "rb") as f:
        return f.read()


def edited_random(rng):
    data = bytearray(rng.randbytes(1 << 20))
    for _ in range(40):
        at = rng.randrange(len(data))
        kind = rng.randrange(3)
        if kind == 0:
            data[at:at] = rng.randbytes(rng.randrange(1, 4000))
        elif kind == 1:
            del data[at:at + rng.randrange(1, 4000)]
        else:
            for i in range(at, min(len(data), at + rng.randrange(1, 200))):
                data[i] = rng.randrange(256)
    return bytes(data)


def pairs(rng):
    base = rng.randbytes(1 << 20)
    yield "random-1MiB", base, edited_random(random.Random(base[:16]))
    gpl = read("/usr/share/common-licenses/GPL-3")
    paragraphs = gpl.split(b"\n\n")
    rng.shuffle(paragraphs)
    yield "gpl3-reordered", gpl, b"\n\n".join(paragraphs)
    bash = read("/usr/bin/bash")
    changed = bytearray(bash)
    for at in rng.sample(range(len(changed)), 1000):
        changed[at] ^= 0xFF
    middle = len(changed) // 2
    changed[middle:middle] = rng.randbytes(20000)
    yield "bash-flipped", bash, bytes(changed)
    yield "empty-old", b"", rng.randbytes(5000)
    yield "same", gpl, gpl


def offtin(value):
    return struct.pack("<Q", value if value >= 0 else (1 << 63) | -value)


def standard_patch_from_nothing(new):
    """bsdiff's own patch for an empty old file: one triple that copies
    everything as extra bytes. Debian's bsdiff cannot map an empty file, so
    the test writes this one itself; bspatch still checks it."""
    control = bz2.compress(offtin(0) + offtin(len(new)) + offtin(0))
    difference = bz2.compress(b"")
    return (b"BSDIFF40" + offtin(len(control)) + offtin(len(difference)) + offtin(len(new)) +
            control + difference + bz2.compress(new))


def run(*command):
    return subprocess.run(command, stdout=subprocess.PIPE, stderr=subprocess.STDOUT)


def bsdiff_pairs(qpktool, converter, work):
    failures = 0
    rng = random.Random(20261219)
    for name, old, new in pairs(rng):
        folder = os.path.join(work, name)
        os.makedirs(folder, exist_ok=True)
        paths = {k: os.path.join(folder, k) for k in ("old", "new", "p.std", "ref", "p.ptch", "out")}
        write(paths["old"], old)
        write(paths["new"], new)
        steps = [("bsdiff", ["bsdiff", paths["old"], paths["new"], paths["p.std"]]),
                 ("bspatch", ["bspatch", paths["old"], paths["ref"], paths["p.std"]])]
        if not old:
            write(paths["p.std"], standard_patch_from_nothing(new))
            steps = steps[1:]
        for step, command in steps:
            result = run(*command)
            if result.returncode != 0:
                print("%s: %s failed: %s" % (name, step, result.stdout.decode(errors="replace")))
                return 1
        if read(paths["ref"]) != new:
            print("%s: bspatch does not remake the new file" % name)
            return 1
        for form, wrap in FORMS:
            if os.path.exists(paths["out"]):
                os.unlink(paths["out"])
            label = "%s %s/%s" % (name, form, wrap)
            result = run(sys.executable, converter, "--form", form, "--wrap", wrap, paths["old"], paths["new"],
                         paths["p.std"], paths["p.ptch"])
            if result.returncode != 0:
                print("%s: convert failed: %s" % (label, result.stdout.decode(errors="replace")))
                failures += 1
                continue
            result = run(qpktool, "patch", "apply", paths["old"], paths["p.ptch"], paths["out"])
            if result.returncode != 0 or read(paths["out"]) != new:
                print("%s: apply gave %d: %s" % (label, result.returncode, result.stdout.decode(errors="replace")))
                failures += 1
            else:
                print("%s: ok (%d bytes of patch)" % (label, os.path.getsize(paths["p.ptch"])))
    return 1 if failures else 0


def sm32(value):
    return (0x80000000 | -value) if value < 0 else value


def bsdiff40(triples, difference, extra, new_size, raw=False):
    control = b"".join(struct.pack("<III", *(t if raw else map(sm32, t))) for t in triples)
    return (b"BSDIFF40" + struct.pack("<IIIIII", len(control), 0, len(difference), 0, new_size, 0) +
            control + difference + extra)


def v2(tag, old, new, data, xfrm_size=None, between=b"", new_size=None):
    xfrm_size = 12 + len(data) if xfrm_size is None else xfrm_size
    new_size = len(new) if new_size is None else new_size
    return (b"PTCH" + struct.pack("<III", 0, len(old), new_size) +
            b"MD5_" + struct.pack("<I", 40) + hashlib.md5(old).digest() + hashlib.md5(new).digest() + between +
            b"XFRM" + struct.pack("<I", xfrm_size) + tag + data)


def legacy(type_byte, old, new_size, payload):
    return struct.pack("<HBBIIIII", 24, 4, type_byte, zlib.crc32(old), len(old), new_size, 0, 0) + payload


def hostile(qpktool, work):
    old = b"the old file, which every hostile patch names as its source"
    new = b"the new file of twenty-nine b"
    cases = [
        ("XFRM chunk of size 8", v2(b"BSDP", old, new, b"", xfrm_size=8),
         "New style patch - couldn't find transform chunk"),
        ("XFRM chunk reaching past the buffer", v2(b"BSDP", old, new, b"BSDIFF40", xfrm_size=4096),
         "New style patch - couldn't find transform chunk"),
        ("chunk of size 0 between MD5_ and XFRM", v2(b"COPY", old, old, b"", between=b"JUNK\0\0\0\0"),
         "New style patch - couldn't find transform chunk"),
        ("legacy COPY payload longer than its target", legacy(1, old, 4, new), "cannot be applied"),
        ("legacy BSD0 with unpacked length 10", legacy(4, old, len(new), struct.pack("<I", 10) + b"\x89" + new[:10]),
         "cannot be applied"),
        ("sign bit on x with magnitude 0",
         v2(b"BSDP", old, new, bsdiff40([(0x80000000, len(new), 0)], b"", new, len(new), raw=True)),
         "cannot be applied"),
        ("control block with a triple left over",
         v2(b"BSDP", old, new, bsdiff40([(0, len(new), 0), (0, 0, 0)], b"", new, len(new))), "cannot be applied"),
        ("difference block overrun", v2(b"BSDP", old, new, bsdiff40([(len(new), 0, 0)], b"\0" * 5, b"", len(new))),
         "cannot be applied"),
        # Refused before a buffer of the stated size is made (the memory
        # check below).
        ("target of 3.75 GiB stated by a short patch",
         v2(b"BSDP", old, new, bsdiff40([(0, len(new), 0)], b"", new, 0xF0000000), new_size=0xF0000000),
         "cannot be applied"),
        ("20-byte buffer", b"\x01" * 20, "Failed to read old-style header - too short?"),
        ("source of another content", v2(b"COPY", old[::-1], old[::-1], b""), "(MD5 mismatch: expected 0x"),
    ]
    old_path = os.path.join(work, "old")
    write(old_path, old)
    failures = 0
    for index, (name, data, expected) in enumerate(cases):
        patch_path = os.path.join(work, "hostile-%d.ptch" % index)
        out_path = os.path.join(work, "hostile-%d.out" % index)
        write(patch_path, data)
        result = run(qpktool, "patch", "apply", old_path, patch_path, out_path)
        output = result.stdout.decode(errors="replace")
        leftovers = [f for f in os.listdir(work) if f.startswith("hostile-%d.out" % index)]
        if result.returncode == 0 or expected not in output or leftovers or "runtime error" in output \
                or "Sanitizer" in output:
            print("%s: exit %d, files %s, output:\n%s" % (name, result.returncode, leftovers, output))
            failures += 1
        else:
            print("%s: refused" % name)
    peak = resource.getrusage(resource.RUSAGE_CHILDREN).ru_maxrss
    if peak > 128 * 1024:
        print("a refusal took %d KiB at its peak" % peak)
        failures += 1
    return 1 if failures else 0


def main():
    if len(sys.argv) == 5 and sys.argv[1] == "bsdiff":
        work = sys.argv[4]
        shutil.rmtree(work, ignore_errors=True)
        os.makedirs(work)
        return bsdiff_pairs(sys.argv[2], sys.argv[3], work)
    if len(sys.argv) == 4 and sys.argv[1] == "hostile":
        work = sys.argv[3]
        shutil.rmtree(work, ignore_errors=True)
        os.makedirs(work)
        return hostile(sys.argv[2], work)
    print(__doc__, file=sys.stderr)
    return 2


if __name__ == "__main__":
    sys.exit(main())
