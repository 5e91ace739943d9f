#!/usr/bin/env python3
"""Writes the patch fixtures: old and new files, their patches, the scripts
that install them and what the installed result must be.

Usage: mkpatches.py --pairs N --seed S [--skip-huge] OUT

--skip-huge leaves out the two patch files above 100 MiB (and big.xml,
bigdiff.xml), for checks that do not stream.

OUT/old/ and OUT/patch/ become Base.qpk (channel 0) and Patch.qpk (channel
1); the scripts name them as OUT/Base.qpk and OUT/Patch.qpk. Every
difference patch comes from Debian's bsdiff (checked with bspatch) and is
converted by bsdiff_convert.py, the one writer of patch containers. Also
written:
  expected.sha1, patched-expected/   what a run of InstallerFileList.xml
                                     installs
  big.xml, bigdiff.xml, wrongsource.xml, wrongsource-legacy.xml, digest.xml
  hostile/                           patches that must fail, with
                                     expected.txt: FILE TEXT per line
  needs/                             expected.txt: FILE true|false, whether
                                     a patch needs its old file
Needs bsdiff, bspatch, oggenc and oggdec. Python standard library only.
"""
import argparse
import bz2
import hashlib
import math
import os
import random
import shutil
import struct
import subprocess
import sys
import tempfile
import wave
from concurrent.futures import ThreadPoolExecutor
from xml.sax.saxutils import quoteattr

# The product writer beside this script holds the small file and script
# helpers; importing it must leave no cache in the checkout.
sys.dont_write_bytecode = True
sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from mkproduct import element, posix, write  # noqa: E402

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(os.path.dirname(os.path.dirname(HERE)))
CONVERT = os.path.join(ROOT, 'Tests', 'Source', 'Packages', 'Util', 'Patch', 'bsdiff_convert.py')

FORMS = [('bsdp', 'v2'), ('bsd0', 'v2'), ('bsdp', 'legacy'), ('bsd0', 'legacy')]
MIN_SIZE = 1024
MAX_SIZE = 1024 * 1024
CHAIN = 'Data\\Chain\\c.bin'
FRESH = 'Data\\New\\fresh.bin'
FRESH_LEGACY = 'Data\\New\\fresh2.bin'
SOUND = 'Sound\\b.wav'
COPYPATCH = 'Data\\New\\cp.bin'
BIG = 'Data\\Huge\\big.bin'
BIG_SIZE = 150000000
BIGDIFF = 'Data\\Huge\\diff.bin'
BIGDIFF_SIZE = 110000000
QPK_CONTAINER = 'Data\\Patched.qpk'
QPK_REPACKS = 20
V2_HEADER = 16 + 40 + 12
WORDS = ('patch old new file data chunk source target archive member sector block digest stream job '
         'chain copy list install repack engine thread worker queue table').split()


def text_bytes(rng, size):
    out = []
    total = 0
    while total < size:
        sentence = ' '.join(rng.choice(WORDS) for _ in range(rng.randint(4, 14))).capitalize() + '. '
        if rng.random() < 0.15:
            sentence += '\n\n'
        out.append(sentence)
        total += len(sentence)
    return ''.join(out).encode()[:size]


def binary_bytes(rng, size):
    # Structured records with some noise, so that bsdiff finds matches.
    out = bytearray()
    while len(out) < size:
        out += struct.pack('<IHH', len(out), rng.randint(0, 15), rng.randint(0, 65535))
        out += bytes(rng.randint(0, 3) for _ in range(8))
    return bytes(out[:size])


def mutate(rng, data):
    """The new version: insertions, deletions and changed bytes."""
    out = bytearray(data)
    for _ in range(rng.randint(1, 8)):
        kind = rng.choice(('insert', 'delete', 'change'))
        at = rng.randint(0, len(out))
        length = rng.randint(1, max(1, len(out) // 50))
        if kind == 'insert':
            out[at:at] = bytes(rng.randint(0, 255) for _ in range(min(length, 4096)))
        elif kind == 'delete':
            del out[at:at + length]
        else:
            for i in range(at, min(len(out), at + length)):
                out[i] = (out[i] + rng.randint(1, 255)) & 0xFF
    return bytes(out)


def reorder_paragraphs(rng, data):
    paragraphs = data.split(b'\n\n')
    rng.shuffle(paragraphs)
    return b'\n\n'.join(paragraphs)


def make_pairs(rng, count):
    """[(name, old, new)]: the first three are the reordered text, the empty
    old file and the unchanged file."""
    pairs = []
    for index in range(count):
        size = MIN_SIZE + int((MAX_SIZE - MIN_SIZE) * rng.random() ** 4)
        name = 'Data\\Pairs\\%s\\p%04d%s' % ('Text' if index % 2 == 0 else 'Bin', index,
                                              '.txt' if index % 2 == 0 else '.bin')
        old = text_bytes(rng, size) if index % 2 == 0 else binary_bytes(rng, size)
        if index == 0:
            new = reorder_paragraphs(rng, old)
        elif index == 1:
            old, new = b'', text_bytes(rng, size)
        elif index == 2:
            new = old
        else:
            new = mutate(rng, old)
        pairs.append((name, old, new))
    return pairs


def convert(work, form, wrap, old, new, standard=None, payload=None):
    """Patch bytes through bsdiff_convert.py."""
    fd, base = tempfile.mkstemp(dir=work)
    os.close(fd)
    paths = {key: base + '.' + key for key in ('old', 'new', 'std', 'payload', 'out')}
    write(paths['old'], old)
    write(paths['new'], new)
    command = [sys.executable, CONVERT, '--form', form, '--wrap', wrap]
    if payload is not None:
        write(paths['payload'], payload)
        command += ['--payload', paths['payload']]
    command += [paths['old'], paths['new'], standard or paths['std'], paths['out']]
    subprocess.run(command, check=True)
    with open(paths['out'], 'rb') as f:
        result = f.read()
    for path in list(paths.values()) + [base]:
        if os.path.exists(path):
            os.unlink(path)
    return result


def offtout(value):
    return struct.pack('<Q', value if value >= 0 else (1 << 63) | -value)


def standard_from_nothing(new):
    control = bz2.compress(offtout(0) + offtout(len(new)) + offtout(0))
    difference = bz2.compress(b'')
    return (b'BSDIFF40' + offtout(len(control)) + offtout(len(difference)) + offtout(len(new)) + control +
            difference + bz2.compress(new))


def difference_patch(work, number, old, new, form, wrap):
    """bsdiff old new, checked by bspatch, then converted."""
    folder = os.path.join(work, 'd%06d' % number)
    os.makedirs(folder)
    paths = {key: os.path.join(folder, key) for key in ('old', 'new', 'std', 'ref')}
    write(paths['old'], old)
    write(paths['new'], new)
    if old:
        subprocess.run(['bsdiff', paths['old'], paths['new'], paths['std']], check=True)
    else:
        # bsdiff cannot map an empty file; the standard patch of one is a
        # single triple that takes the whole new file from the extra block.
        write(paths['std'], standard_from_nothing(new))
    subprocess.run(['bspatch', paths['old'], paths['ref'], paths['std']], check=True)
    subprocess.run(['cmp', '-s', paths['ref'], paths['new']], check=True)
    result = convert(folder, form, wrap, old, new, standard=paths['std'])
    shutil.rmtree(folder)
    return result


def wav_header(rate, channels, total):
    return (b'RIFF' + struct.pack('<I', total + 36) + b'WAVE' + b'fmt ' +
            struct.pack('<IHHIIHH', 16, 1, channels, rate, rate * channels * 2, channels * 2, 16) + b'data' +
            struct.pack('<I', total))


def make_ogg(rng, work, channels, seconds):
    """(Ogg bytes, the WAV image the installer must make of them)."""
    rate = 22050
    source = os.path.join(work, 'sound%d.wav' % channels)
    frames = bytearray()
    for i in range(int(rate * seconds)):
        t = i / rate
        value = int(11000 * math.sin(2 * math.pi * (330 + 60 * t) * t) + rng.randint(-500, 500))
        frames += struct.pack('<h', max(-32768, min(32767, value))) * channels
    with wave.open(source, 'wb') as out:
        out.setnchannels(channels)
        out.setsampwidth(2)
        out.setframerate(rate)
        out.writeframes(bytes(frames))
    ogg = source + '.ogg'
    raw = source + '.raw'
    # A fixed serial number keeps reruns byte for byte the same.
    subprocess.run(['oggenc', '-Q', '-q', '0', '-s', '4242', '-o', ogg, source], check=True)
    subprocess.run(['oggdec', '-Q', '-R', '-b', '16', '-e', '0', '-s', '1', '-o', raw, ogg], check=True)
    with open(ogg, 'rb') as f:
        ogg_bytes = f.read()
    with open(raw, 'rb') as f:
        pcm = f.read()
    return ogg_bytes, wav_header(rate, channels, len(pcm)) + pcm


def big_text(rng, size):
    """size bytes of seeded compressible text, built from one seeded MiB."""
    pool = text_bytes(rng, 1 << 20)
    pieces = []
    total = 0
    while total < size:
        at = rng.randint(0, len(pool) // 2)
        piece = pool[at:at + rng.randint(64 * 1024, len(pool) // 2)]
        pieces.append(piece)
        total += len(piece)
    return b''.join(pieces)[:size]


def v2_container(old, new, tag, data, digest=None):
    """A new-style patch written here only where bsdiff_convert.py would
    need its whole input in memory twice."""
    total = V2_HEADER + len(data)
    return (b'PTCH' + struct.pack('<III', total, len(old), len(new)) + b'MD5_' + struct.pack('<I', 40) +
            hashlib.md5(old).digest() + (digest or hashlib.md5(new).digest()) + b'XFRM' +
            struct.pack('<I', 12 + len(data)) + tag + data)


def bsdiff40(triples, difference, extra, new_size):
    def sm32(value):
        return (0x80000000 | -value) if value < 0 else value
    control = b''.join(struct.pack('<III', sm32(x), sm32(y), sm32(z)) for x, y, z in triples)
    return (b'BSDIFF40' + b''.join(struct.pack('<II', n, 0) for n in (len(control), len(difference), new_size))
            + control + difference + extra)


def script(out, file_repacks, qpk_repacks=None):
    body = '<repack_into type="file" conflict="replace">\n%s</repack_into>\n' % ''.join(file_repacks)
    if qpk_repacks:
        body += ('<repack_into type="qpk" container=%s conflict="replace">\n%s</repack_into>\n'
                 % (quoteattr(QPK_CONTAINER), ''.join(qpk_repacks)))
    return ('<?xml version="1.0" encoding="UTF-8"?>\n<install>\n<target location="user">\n'
            '<archive origin="root" channel="0" path=%s>\n<archive origin="root" channel="1" path=%s>\n'
            '%s</archive>\n</archive>\n</target>\n</install>\n'
            % (quoteattr(os.path.join(out, 'Base.qpk')), quoteattr(os.path.join(out, 'Patch.qpk')), body)).encode()


def patch_repack(name, size, **inputs):
    attributes = {'input0': name, 'input1': name}
    attributes.update(inputs)
    return element('repack', type='patch', **attributes, to=name, size='%d?' % size)


def make_hostile(rng, work, out):
    """Patches that must fail through ApplyPatch, and plain data that must
    pass through."""
    folder = os.path.join(out, 'hostile')
    old = text_bytes(rng, 8192)
    new = mutate(rng, old)
    write(os.path.join(folder, 'old.bin'), old)
    cases = []

    good = difference_patch(work, 900001, old, new, 'bsdp', 'v2')
    xfrm = good.index(b'XFRM')
    short = bytearray(good)
    short[xfrm + 4:xfrm + 8] = struct.pack('<I', 8)
    cases.append(('xfrm-size8.ptch', bytes(short), '(ApplyPatch)'))
    past = bytearray(good)
    past[xfrm + 4:xfrm + 8] = struct.pack('<I', len(good) - xfrm + 1)
    cases.append(('xfrm-past-end.ptch', bytes(past), '(ApplyPatch)'))

    payload = new[:len(new) // 2]
    cases.append(('copy-short-v2.ptch', convert(work, 'copy', 'v2', old, new, payload=payload),
                  'payload is shorter'))
    cases.append(('copy-short-legacy.ptch', convert(work, 'copy', 'legacy', old, new, payload=payload),
                  'payload is shorter'))

    # A legacy BSDP patch with the right source CRC-32 whose control block
    # holds one triple more than the new file takes.
    legacy = difference_patch(work, 900002, old, new, 'bsdp', 'legacy')
    data = bytearray(legacy[24:])
    control_length = struct.unpack_from('<I', data, 8)[0]
    data[8:12] = struct.pack('<I', control_length + 12)
    data[32 + control_length:32 + control_length] = struct.pack('<III', 0, 0, 0)
    cases.append(('leftover-triple-legacy.ptch', legacy[:24] + bytes(data), 'PTCApply_BSDiff failed'))

    tag = 0x80000000 | rng.randint(0x1000, 0x7FFFFFFF)
    unknown = bytearray(good)
    unknown[xfrm + 8:xfrm + 12] = struct.pack('<I', tag)
    cases.append(('unknown-type.ptch', bytes(unknown), 'Unknown patch type: %d' % (tag - (1 << 32))))

    ogg, wav = make_ogg(rng, work, 6, 0.3)
    cases.append(('cpog-6ch.ptch', convert(work, 'cpog', 'v2', b'', wav, payload=ogg), 'channels=6'))

    lines = []
    for name, data, text in cases:
        write(os.path.join(folder, name), data)
        lines.append('%s %s\n' % (name, text))
    write(os.path.join(folder, 'expected.txt'), ''.join(lines).encode())
    notapatch = b'Plain data, no patch. ' + text_bytes(rng, 3000)
    write(os.path.join(folder, 'notapatch.bin'), notapatch)


def make_needs(rng, work, out):
    folder = os.path.join(out, 'needs')
    old = binary_bytes(rng, 4096)
    new = mutate(rng, old)
    ogg, wav = make_ogg(rng, work, 1, 0.3)
    cases = [('copy.ptch', convert(work, 'copy', 'v2', b'', new, payload=new), 'false'),
             ('copy-legacy.ptch', convert(work, 'copy', 'legacy', b'', new, payload=new), 'false'),
             ('cpog.ptch', convert(work, 'cpog', 'v2', b'', wav, payload=ogg), 'false'),
             ('notapatch.bin', b'no patch here ' + text_bytes(rng, 500), 'false'),
             ('copy-empty-payload.ptch', convert(work, 'copy', 'v2', old, old, payload=b''), 'true')]
    for number, (form, wrap) in enumerate(FORMS):
        cases.append(('%s-%s.ptch' % (form, wrap), difference_patch(work, 910000 + number, old, new, form, wrap),
                      'true'))
    for name, data, _ in cases:
        write(os.path.join(folder, name), data)
    write(os.path.join(folder, 'expected.txt'), ''.join('%s %s\n' % (n, w) for n, _, w in cases).encode())


def main():
    parser = argparse.ArgumentParser(description=__doc__.split('\n')[0])
    parser.add_argument('--pairs', type=int, required=True, metavar='N')
    parser.add_argument('--seed', type=int, required=True, metavar='S')
    parser.add_argument('--skip-huge', action='store_true')
    parser.add_argument('out')
    args = parser.parse_args()
    if args.pairs < 8:
        parser.error('--pairs must be at least 8: the wrong-source scripts need pairs of their own')
    for tool in ('bsdiff', 'bspatch', 'oggenc', 'oggdec'):
        if shutil.which(tool) is None:
            sys.exit('%s is missing (Debian packages bsdiff, vorbis-tools)' % tool)
    out = os.path.abspath(args.out)
    rng = random.Random(args.seed)
    work = tempfile.mkdtemp(prefix='mkpatches-')
    try:
        make(rng, work, out, args.pairs, not args.skip_huge)
    finally:
        shutil.rmtree(work, ignore_errors=True)
    return 0


def make(rng, work, out, count, huge):
    old_dir = os.path.join(out, 'old')
    patch_dir = os.path.join(out, 'patch')
    installed = []
    file_repacks = []

    pairs = make_pairs(rng, count)
    with ThreadPoolExecutor(max_workers=4) as pool:
        patches = list(pool.map(lambda item: difference_patch(work, item[0], item[1][1], item[1][2],
                                                              *FORMS[item[0] % len(FORMS)]),
                                enumerate(pairs)))
    for (name, old, new), patch in zip(pairs, patches):
        write(os.path.join(old_dir, *name.split('\\')), old)
        write(os.path.join(patch_dir, *name.split('\\')), patch)
        file_repacks.append(patch_repack(name, len(new)))
        installed.append((name, new))

    # A chain of two patches: v1 -> v2 under the file's name, v2 -> v3 as .3.
    v1 = text_bytes(rng, 200000)
    v2 = mutate(rng, v1)
    v3 = mutate(rng, v2)
    write(os.path.join(old_dir, *CHAIN.split('\\')), v1)
    write(os.path.join(patch_dir, *CHAIN.split('\\')), difference_patch(work, 800001, v1, v2, 'bsdp', 'v2'))
    write(os.path.join(patch_dir, *(CHAIN + '.3').split('\\')),
          difference_patch(work, 800002, v2, v3, 'bsd0', 'v2'))
    file_repacks.append(patch_repack(CHAIN, len(v3), input3_channel1=CHAIN + '.3'))
    installed.append((CHAIN, v3))

    # Whole new files whose old ones exist nowhere.
    for name, wrap in ((FRESH, 'v2'), (FRESH_LEGACY, 'legacy')):
        data = binary_bytes(rng, 50000)
        write(os.path.join(patch_dir, *name.split('\\')), convert(work, 'copy', wrap, b'', data, payload=data))
        file_repacks.append(patch_repack(name, len(data)))
        installed.append((name, data))

    ogg, wav = make_ogg(rng, work, 1, 1.5)
    write(os.path.join(patch_dir, *SOUND.split('\\')), convert(work, 'cpog', 'v2', b'', wav, payload=ogg))
    file_repacks.append(patch_repack(SOUND, len(wav)))
    installed.append((SOUND, wav))

    data = text_bytes(rng, 300000)
    write(os.path.join(patch_dir, *COPYPATCH.split('\\')), convert(work, 'copy', 'v2', b'', data, payload=data))
    file_repacks.append(element('repack', type='copypatch', input0_channel1=COPYPATCH, to=COPYPATCH,
                                size='%d?' % len(data)))
    installed.append((COPYPATCH, data))

    if huge:
        # The big COPY patch is 150,000,000 bytes in all.
        big = big_text(rng, BIG_SIZE - V2_HEADER)
        write(os.path.join(patch_dir, *BIG.split('\\')), v2_container(b'', big, b'COPY', big))
        big_repack = patch_repack(BIG, len(big))
        file_repacks.append(big_repack)
        installed.append((BIG, big))
        del big

        # A BSDP patch whose new file lies whole in its extra block.
        new_size = BIGDIFF_SIZE - V2_HEADER - 32 - 12
        extra = big_text(rng, new_size)
        write(os.path.join(patch_dir, *BIGDIFF.split('\\')),
              v2_container(b'', extra, b'BSDP', bsdiff40([(0, new_size, 0)], b'', extra, new_size)))
        del extra
        write(os.path.join(out, 'big.xml'), script(out, [big_repack]))
        write(os.path.join(out, 'bigdiff.xml'), script(out, [patch_repack(BIGDIFF, new_size)]))

    qpk_repacks = []
    for name, _, new in pairs[:QPK_REPACKS]:
        qpk_repacks.append(patch_repack(name, len(new)))
        write(os.path.join(out, 'patched-expected', *name.split('\\')), new)

    write(os.path.join(out, 'InstallerFileList.xml'), script(out, file_repacks, qpk_repacks))
    write(os.path.join(out, 'expected.sha1'),
          ''.join('%s  %s\n' % (hashlib.sha1(data).hexdigest(), posix(name)) for name, data in installed).encode())

    # A wrong source: each patch paired with another file's old version.
    differing = [p for p in pairs[3:] if p[1]]
    for label, wrap in (('wrongsource.xml', 'v2'), ('wrongsource-legacy.xml', 'legacy')):
        index = next(i for i, p in enumerate(pairs) if i >= 3 and FORMS[i % len(FORMS)] == ('bsdp', wrap))
        name, _, new = pairs[index]
        other = next(p for p in differing if p[0] != name)[0]
        write(os.path.join(out, label), script(out, [element('repack', type='patch', input0=other, input1=name,
                                                             to=name, size='%d?' % len(new))]))

    # A new-style BSDP patch whose target digest has one byte changed.
    index = next(i for i in range(3, len(pairs)) if FORMS[i % len(FORMS)] == ('bsdp', 'v2'))
    name, old, new = pairs[index]
    digest = bytearray(hashlib.md5(new).digest())
    digest[7] ^= 0x5A
    patch = bytearray(patches[index])
    md5 = patch.index(b'MD5_')
    patch[md5 + 24:md5 + 40] = digest
    damaged = name.replace('\\p', '\\digest-p')
    write(os.path.join(patch_dir, *damaged.split('\\')), bytes(patch))
    write(os.path.join(out, 'digest.xml'),
          script(out, [element('repack', type='patch', input0=name, input1=damaged, to=name,
                               size='%d?' % len(new))]))

    make_hostile(rng, work, out)
    make_needs(rng, work, out)


if __name__ == '__main__':
    sys.exit(main())
