#!/usr/bin/env python3
"""Writes a sample product: files to install, the install script that
installs them from the product's archive, and what the installation must
give.

    mkproduct.py --files N --seed S OUT    the whole product (below)
    mkproduct.py --small N --seed S OUT    the per-file case (below)

--files writes into OUT:

    src/                N files in 20 folders, 0 B to 2 MiB, of seeded text,
                        runs of zeros, seeded random bytes or a mix of the
                        three; among them Data\\Big\\limit.bin (20,971,520
                        bytes, the job size limit), Data\\Big\\stream.bin
                        (25,000,000), names ending in .mp3, .MP3 and .bik,
                        Sound\\a.ogg (Python's wave, then oggenc -q 0) and
                        five members under Data\\Q\\ for block copying
    loose/ReadMe.txt    a plain file that the script copies
    InstallerFileList.xml
                        install and target location="user" around:
                        archive origin="root" channel="0" on OUT/Product.qpk
                        holding a file block (one repack per file but the
                        Data\\Q\\ ones, every second one with bytes with its
                        md5,
                        Sound\\a.ogg as type="ogg" to Sound\\a.wav, and an
                        emptyfile Empty.txt) and an archive block into
                        Data\\Base.qpk (five qpkcopy repacks without "to" and
                        with sizes written as "N?", three raw repacks, an
                        emptyfile and a deletemarker Old\\Gone.bin); then,
                        outside the archive, a copy of loose/ReadMe.txt with
                        type_and_creator TEXTttxt
    stop.xml            the same script with a test_stop in the execute
                        phase after the 150th repack
    expected.sha1       every file the script installs, for sha1sum -c in
                        the target; Sound/a.wav is the 44-byte header and
                        what `oggdec -R -b 16 -e 0 -s 1` decodes
    qpk-expected/       the members Data\\Base.qpk must hold
    compressed.txt      compressed text members of the file block below the
                        job size limit, which are decoded in memory on the
                        way, one archive name a line

--small writes N seeded text files of 0 to 16 KiB (about 4 KiB on average)
into src/ in N/100 folders (at least one), an InstallerFileList.xml with one
repack_into type="file" block holding one plain repack per file, and
expected.sha1.

Product.qpk is not written: the caller builds it from src/ with qpktool
create (--sector 16384, and --checksums 5 for the md5 attributes). Archive
names use '\\' as the archives store them. The same N and S always give
the same bytes.
"""
import argparse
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
from xml.sax.saxutils import quoteattr

MIB = 1024 * 1024
MAX_SIZE = 2 * MIB
SIZE_LIMIT_FOR_JOB = 20 * MIB
STREAM_SIZE = 25000000
SECTOR = 16384
SMALL_MAX = 16 * 1024
SMALL_MEAN = 4096
STOP_AFTER = 150
FOLDERS = ('Data', 'Data\\Maps', 'Data\\Maps\\Old', 'Data\\Text', 'Data\\Models', 'Data\\Textures',
           'Data\\Textures\\Hi', 'Music', 'Movies', 'Docs', 'Docs\\Help', 'Scripts', 'Saves\\Defaults', 'Fonts',
           'Shaders', 'Interface', 'Interface\\Icons')
# The first three are kept as they are by archive targets; the others are
# encoded.
EXTENSIONS = ('.mp3', '.MP3', '.bik', '.txt', '.dat', '.bin', '')
WORDS = ('archive', 'sector', 'install', 'patch', 'volume', 'member', 'block', 'table', 'stream', 'target',
         'queue', 'worker', 'buffer', 'record', 'script', 'folder', 'rollback', 'disc', 'sound', 'level',
         'texture', 'model', 'shader', 'font', 'save', 'map')
KINDS = (('text', 0.45), ('zeros', 0.15), ('random', 0.25), ('mixed', 0.15))
# Five members for block copies, each more than one sector: (name, kind, size).
BLOCK_MEMBERS = (('Data\\Q\\Block1.txt', 'text', 70000), ('Data\\Q\\Block2.txt', 'text', 16384 * 3),
                 ('Data\\Q\\Block3.bin', 'random', 50001), ('Data\\Q\\Block4.dat', 'zeros', 100000),
                 ('Data\\Q\\Block5.bin', 'mixed', 90000))
OGG_NAME = 'Sound\\a.ogg'
WAV_NAME = 'Sound\\a.wav'
LIMIT_NAME = 'Data\\Big\\limit.bin'
STREAM_NAME = 'Data\\Big\\stream.bin'
EMPTY_NAME = 'Empty.txt'
QPK_CONTAINER = 'Data\\Base.qpk'
QPK_EMPTY_NAME = 'Data\\Empty.dat'
MARKER_NAME = 'Old\\Gone.bin'
README_TEXT = ('Sample product\n\nThis file is copied from beside the archive, not out of it.\n' * 40).encode()


class Content:
    """Seeded bytes of the three sorts, drawn from one generator."""

    def __init__(self, rng):
        self.rng = rng
        lines = []
        size = 0
        while size < 4 * MIB:
            line = ' '.join(rng.choice(WORDS) for _ in range(rng.randint(4, 14))) + '\n'
            lines.append(line)
            size += len(line)
        self.corpus = ''.join(lines).encode()

    def text(self, size):
        out = bytearray()
        while len(out) < size:
            piece = min(size - len(out), len(self.corpus))
            start = self.rng.randrange(0, len(self.corpus) - piece + 1)
            out += self.corpus[start:start + piece]
        return bytes(out)

    def make(self, kind, size):
        if kind == 'text':
            return self.text(size)
        if kind == 'zeros':
            return bytes(size)
        if kind == 'random':
            return self.rng.randbytes(size)
        # Runs of all three sorts, a few KiB to 64 KiB each.
        out = bytearray()
        while len(out) < size:
            run = min(size - len(out), self.rng.randint(4096, 65536))
            out += self.make(self.rng.choice(('text', 'zeros', 'random')), run)
        return bytes(out)


def posix(name):
    return name.replace('\\', '/')


def write(path, data):
    os.makedirs(os.path.dirname(path), exist_ok=True)
    with open(path, 'wb') as out:
        out.write(data)


def element(tag, **attributes):
    """An empty element; attributes in the order given, None left out."""
    text = ' '.join('%s=%s' % (key, quoteattr(str(value))) for key, value in attributes.items()
                    if value is not None)
    return '<%s %s/>\n' % (tag, text)


def pick_kind(rng):
    roll = rng.random()
    for kind, share in KINDS:
        if roll < share:
            return kind
        roll -= share
    return KINDS[-1][0]


def plain_files(rng, content, count):
    """[(archive name, kind, bytes)] of the ordinary files: the folders and
    extensions are seeded, and the first of them cover both size ends and
    the extensions kept as they are."""
    files = []
    for index in range(count):
        folder = rng.choice(FOLDERS)
        extension = EXTENSIONS[index] if index < 3 else rng.choice(EXTENSIONS)
        kind = pick_kind(rng)
        if index in (3, 4):
            size = 0
        elif index == 5:
            size = MAX_SIZE
        else:
            # Mostly small, a few near the top: about 400 KiB on average.
            size = int(MAX_SIZE * rng.random() ** 4)
        files.append(('%s\\f%04d%s' % (folder, index, extension), kind, content.make(kind, size)))
    return files


def sound_samples(rng, rate, seconds):
    out = bytearray()
    for i in range(int(rate * seconds)):
        t = i / rate
        value = int(11000 * math.sin(2 * math.pi * (330 + 60 * t) * t) + rng.randint(-500, 500))
        out += struct.pack('<h', max(-32768, min(32767, value)))
    return bytes(out)


def wav_header(rate, channels, total):
    return (b'RIFF' + struct.pack('<I', total + 36) + b'WAVE' + b'fmt ' +
            struct.pack('<IHHIIHH', 16, 1, channels, rate, rate * channels * 2, channels * 2, 16) + b'data' +
            struct.pack('<I', total))


def make_sound(rng, work):
    """(Ogg bytes, the WAV the installer must write of them)."""
    for tool in ('oggenc', 'oggdec'):
        if shutil.which(tool) is None:
            sys.exit('%s is missing (Debian package vorbis-tools)' % tool)
    rate, channels = 22050, 1
    source = os.path.join(work, 'a-source.wav')
    with wave.open(source, 'wb') as out:
        out.setnchannels(channels)
        out.setsampwidth(2)
        out.setframerate(rate)
        out.writeframes(sound_samples(rng, rate, 2.0))
    ogg = os.path.join(work, 'a.ogg')
    raw = os.path.join(work, 'a.raw')
    # A fixed serial number keeps reruns byte for byte the same.
    subprocess.run(['oggenc', '-Q', '-q', '0', '-s', '4242', '-o', ogg, source], check=True)
    subprocess.run(['oggdec', '-Q', '-R', '-b', '16', '-e', '0', '-s', '1', '-o', raw, ogg], check=True)
    with open(ogg, 'rb') as f:
        ogg_bytes = f.read()
    with open(raw, 'rb') as f:
        pcm = f.read()
    return ogg_bytes, wav_header(rate, channels, len(pcm)) + pcm


def sha1_lines(installed):
    return ''.join('%s  %s\n' % (hashlib.sha1(data).hexdigest(), posix(name)) for name, data in installed)


def archive_block(out, body):
    path = os.path.join(out, 'Product.qpk')
    return ('<?xml version="1.0" encoding="UTF-8"?>\n<install>\n<target location="user">\n'
            '<archive origin="root" channel="0" path=%s>\n%s</archive>\n' % (quoteattr(path), body))


def make_files(out, count, seed):
    rng = random.Random(seed)
    content = Content(rng)
    src = os.path.join(out, 'src')
    work = tempfile.mkdtemp(prefix='mkproduct-')
    try:
        ogg, wav = make_sound(rng, work)
    finally:
        shutil.rmtree(work, ignore_errors=True)

    fixed = [(LIMIT_NAME, 'mixed', content.make('mixed', SIZE_LIMIT_FOR_JOB)),
             (STREAM_NAME, 'mixed', content.make('mixed', STREAM_SIZE)),
             (OGG_NAME, 'ogg', ogg)]
    blocks = [(name, kind, content.make(kind, size)) for name, kind, size in BLOCK_MEMBERS]
    members = plain_files(rng, content, max(0, count - len(fixed) - len(blocks))) + fixed
    for name, _, data in members + blocks:
        write(os.path.join(src, *name.split('\\')), data)
    readme = os.path.join(out, 'loose', 'ReadMe.txt')
    write(readme, README_TEXT)

    # The file block: every member but the block-copy ones.
    repacks = []
    installed = []
    compressed = []
    with_md5 = 0
    for name, kind, data in members:
        # The archive records no sum for an empty member, so only members
        # with bytes can be found by content.
        md5 = None
        if data:
            with_md5 += 1
            md5 = hashlib.md5(data).hexdigest() if with_md5 % 2 == 0 else None
        if kind == 'ogg':
            repacks.append(element('repack', type='ogg', **{'from': name}, to=WAV_NAME, size=len(wav), md5=md5))
            installed.append((WAV_NAME, wav))
            continue
        repacks.append(element('repack', **{'from': name}, to=name, size=len(data), md5=md5))
        installed.append((name, data))
        if kind == 'text' and 2 * SECTOR < len(data) <= SIZE_LIMIT_FOR_JOB and not name.lower().endswith(
                ('.mp3', '.bik')):
            compressed.append(name)
    repacks.append(element('repack', type='emptyfile', to=EMPTY_NAME, size=0))
    installed.append((EMPTY_NAME, b''))

    # The archive block, and the members Base.qpk must hold.
    qpk = []
    expected = []
    for name, _, data in blocks:
        qpk.append(element('repack', type='qpkcopy', **{'from': name}, size='%d?' % len(data)))
        expected.append((name, data))
    raw_sources = [m for m in members if m[1] == 'text' and 0 < len(m[2]) < 256 * 1024][:3]
    for number, (name, _, data) in enumerate(raw_sources):
        to = 'Raw\\Raw%d%s' % (number + 1, os.path.splitext(posix(name))[1])
        qpk.append(element('repack', type='raw', **{'from': name}, to=to, size=len(data)))
        expected.append((to, data))
    qpk.append(element('repack', type='emptyfile', to=QPK_EMPTY_NAME, size=0))
    expected.append((QPK_EMPTY_NAME, b''))
    qpk.append(element('repack', type='deletemarker', to=MARKER_NAME, size=0))
    for name, data in expected:
        write(os.path.join(out, 'qpk-expected', *name.split('\\')), data)

    copy = element('copy', **{'from': readme}, to='ReadMe.txt', size=len(README_TEXT), type_and_creator='TEXTttxt')
    installed.append(('ReadMe.txt', README_TEXT))

    def script(file_repacks):
        return (archive_block(out, '<repack_into type="file" conflict="replace">\n%s</repack_into>\n'
                              '<repack_into type="qpk" container=%s conflict="replace">\n%s</repack_into>\n'
                              % (''.join(file_repacks), quoteattr(QPK_CONTAINER), ''.join(qpk)))
                + copy + '</target>\n</install>\n')

    write(os.path.join(out, 'InstallerFileList.xml'), script(repacks).encode())
    stopped = repacks[:STOP_AFTER] + ['<test_stop phase="execute"/>\n'] + repacks[STOP_AFTER:]
    write(os.path.join(out, 'stop.xml'), script(stopped).encode())
    write(os.path.join(out, 'expected.sha1'), sha1_lines(installed).encode())
    write(os.path.join(out, 'compressed.txt'), ''.join(name + '\n' for name in compressed).encode())


def make_small(out, count, seed):
    rng = random.Random(seed)
    content = Content(rng)
    folders = max(1, count // 100)
    repacks = []
    installed = []
    for index in range(count):
        name = 'Small%03d\\File%05d.txt' % (index % folders, index)
        data = content.text(min(SMALL_MAX, int(rng.expovariate(1.0 / SMALL_MEAN))))
        write(os.path.join(out, 'src', *name.split('\\')), data)
        repacks.append(element('repack', **{'from': name}, to=name, size=len(data)))
        installed.append((name, data))
    body = '<repack_into type="file">\n%s</repack_into>\n' % ''.join(repacks)
    write(os.path.join(out, 'InstallerFileList.xml'),
          (archive_block(out, body) + '</target>\n</install>\n').encode())
    write(os.path.join(out, 'expected.sha1'), sha1_lines(installed).encode())


def main():
    parser = argparse.ArgumentParser(description=__doc__.split('\n')[0])
    mode = parser.add_mutually_exclusive_group(required=True)
    mode.add_argument('--files', type=int, metavar='N')
    mode.add_argument('--small', type=int, metavar='N')
    parser.add_argument('--seed', type=int, required=True)
    parser.add_argument('out')
    options = parser.parse_args()
    count = options.files if options.files is not None else options.small
    if count <= 0:
        parser.error('N must be positive')
    out = os.path.abspath(options.out)
    if os.path.exists(os.path.join(out, 'src')):
        parser.error('%s already holds a product' % out)
    os.makedirs(out, exist_ok=True)
    if options.files is not None:
        make_files(out, count, options.seed)
    else:
        make_small(out, count, options.seed)
    return 0


if __name__ == '__main__':
    sys.exit(main())
