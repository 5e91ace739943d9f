#!/usr/bin/env python3
"""Source archives of the repack pipeline checks, and a damaged copy of one.

    pipe OUT [--qpktool PATH]    writes into OUT:
        src/dNN/fNNNN.EXT   2,000 files of 0 B to 256 KiB in 40 folders: seeded
                            text (.txt), zeros (.dat and the six extensions that
                            archive targets store as they are) and seeded random
                            bytes (.bin, more than one sector each)
        z.qpk, b.qpk, l.qpk each built from its own third of the files with
                            `qpktool create --sector 16384`: zlib, method 10 and
                            method 12; one file in ten (stem ending in 0) is
                            stored uncompressed
        random.txt          the archive names of the random files, one a line
        one.txt             the name of one compressed text member of z.qpk
        pd.xml              product data whose MacOS_InstallerData names
                            "Product Disc:PRODDISC1:Data\\z.qpk"
    corrupt SRC DST NAME         DST is SRC with the middle byte of NAME's
                                 stored data inverted

Archive names use '\\' between folder and file, as the archives store them.
The default qpktool is the normal build's.
"""
import os
import random
import re
import shutil
import subprocess
import sys

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.normpath(os.path.join(HERE, '..', '..', '..'))
DEFAULT_QPKTOOL = os.path.join(ROOT, 'build', 'normal', 'bin', 'qpktool')

FILES = 2000
FOLDERS = 40
MAX_SIZE = 256 * 1024
SECTOR = 16384
SEED = 0x5EED26
# Extensions whose data an archive target keeps as it is.
STORED_AS_IS = ('qpk', 'avi', 'zip', 'mp3', 'smk', 'bik')
ARCHIVES = (('z.qpk', None), ('b.qpk', '10:0'), ('l.qpk', '12:0'))
WORDS = ('archive', 'sector', 'install', 'patch', 'volume', 'member', 'block', 'table', 'stream',
         'target', 'queue', 'worker', 'buffer', 'record', 'script', 'folder', 'rollback', 'disc')


def usage():
    sys.stderr.write(__doc__)
    return 2


def pick_size(rng, index):
    """Mostly small files, some large ones, and both ends of the range."""
    if index in (1, 2):
        return 0
    if index in (3, 4):
        return MAX_SIZE
    roll = rng.random()
    if roll < 0.40:
        return rng.randint(0, 4096)
    if roll < 0.80:
        return rng.randint(4096, 32 * 1024)
    if roll < 0.95:
        return rng.randint(32 * 1024, 128 * 1024)
    return rng.randint(128 * 1024, MAX_SIZE)


def text_corpus(rng):
    lines = []
    size = 0
    while size < 2 * MAX_SIZE:
        line = ' '.join(rng.choice(WORDS) for _ in range(rng.randint(4, 14))) + '\n'
        lines.append(line)
        size += len(line)
    return ''.join(lines).encode()


def make_tree(out, rng):
    """Writes src/ and returns [(archive name, disk path, kind)]."""
    corpus = text_corpus(rng)
    files = []
    for index in range(FILES):
        folder = 'd%02d' % (index % FOLDERS)
        roll = rng.random()
        if roll < 0.05:
            kind, extension = 'zeros', STORED_AS_IS[index % len(STORED_AS_IS)]
        elif roll < 0.50:
            kind, extension = 'text', 'txt'
        elif roll < 0.70:
            kind, extension = 'zeros', 'dat'
        else:
            kind, extension = 'random', 'bin'
        size = pick_size(rng, index)
        if kind == 'random' and size <= SECTOR:
            # Random data spans two sectors at least: a single-sector member
            # that does not shrink is stored in its encoded form, as large as
            # the raw bytes, while the sector table makes a longer one larger.
            size += SECTOR + 1
        if kind == 'text':
            start = rng.randrange(0, len(corpus) - size + 1)
            data = corpus[start:start + size]
        elif kind == 'zeros':
            data = bytes(size)
        else:
            data = rng.randbytes(size)
        name = 'f%04d.%s' % (index, extension)
        path = os.path.join(out, 'src', folder, name)
        os.makedirs(os.path.dirname(path), exist_ok=True)
        with open(path, 'wb') as f:
            f.write(data)
        files.append((folder + '\\' + name, path, kind, size))
    return files


def qpk_create(qpktool, archive, source, methods):
    command = [qpktool, 'create', archive, source, '--sector', str(SECTOR), '--checksums', '5',
               '--flags-rule', '*0.*=0']
    if methods:
        command += ['--methods', methods]
    result = subprocess.run(command, capture_output=True, text=True)
    if result.returncode != 0:
        raise RuntimeError('%s: %s' % (' '.join(command), result.stdout + result.stderr))


def make_pipe(argv):
    if len(argv) not in (2, 4) or (len(argv) == 4 and argv[2] != '--qpktool'):
        return usage()
    out = argv[1]
    qpktool = argv[3] if len(argv) == 4 else DEFAULT_QPKTOOL
    if not os.access(qpktool, os.X_OK):
        sys.stderr.write('no qpktool at %s\n' % qpktool)
        return 2
    os.makedirs(out, exist_ok=True)
    rng = random.Random(SEED)
    files = make_tree(out, rng)

    # Each archive is built from its own share, copied into a folder of its own.
    shares = os.path.join(out, 'shares')
    for number, (archive, methods) in enumerate(ARCHIVES):
        share = os.path.join(shares, archive)
        for name, path, _, _ in files[number::len(ARCHIVES)]:
            copy = os.path.join(share, *name.split('\\'))
            os.makedirs(os.path.dirname(copy), exist_ok=True)
            shutil.copyfile(path, copy)
        target = os.path.join(out, archive)
        if os.path.exists(target):
            os.remove(target)
        qpk_create(qpktool, target, share, methods)
    shutil.rmtree(shares)

    with open(os.path.join(out, 'random.txt'), 'w') as f:
        f.writelines(name + '\n' for name, _, kind, _ in files if kind == 'random')
    # A compressed text member of z.qpk, several sectors long.
    chosen = next(name for name, _, kind, size in files[0::len(ARCHIVES)]
                  if kind == 'text' and size >= 40000 and not re.search(r'0\.txt$', name))
    with open(os.path.join(out, 'one.txt'), 'w') as f:
        f.write(chosen + '\n')
    with open(os.path.join(out, 'pd.xml'), 'w') as f:
        f.write('<product_data>\nMacOS_InstallerData Product Disc:PRODDISC1:Data\\z.qpk\n</product_data>\n')
    return 0


def record_of(qpktool, archive, name):
    result = subprocess.run([qpktool, 'lookup', archive, name], capture_output=True, text=True)
    match = re.search(r' pos=(\d+) stored=(\d+) ', result.stdout)
    if result.returncode != 0 or not match:
        raise LookupError('%s: no member %s: %s' % (archive, name, result.stdout + result.stderr))
    return int(match.group(1)), int(match.group(2))


def make_corrupt(argv):
    if len(argv) not in (4, 6) or (len(argv) == 6 and argv[4] != '--qpktool'):
        return usage()
    source, target, name = argv[1], argv[2], argv[3]
    qpktool = argv[5] if len(argv) == 6 else DEFAULT_QPKTOOL
    try:
        position, stored = record_of(qpktool, source, name)
    except LookupError as error:
        sys.stderr.write('%s\n' % error)
        return 1
    if stored == 0:
        sys.stderr.write('%s has no stored data to damage\n' % name)
        return 1
    with open(source, 'rb') as f:
        data = bytearray(f.read())
    # The record's position is absolute in the file.
    at = position + stored // 2
    if at >= len(data):
        sys.stderr.write('%s: stored data lies outside %s\n' % (name, source))
        return 1
    data[at] ^= 0xFF
    with open(target, 'wb') as f:
        f.write(data)
    return 0


def main(argv):
    if not argv:
        return usage()
    if argv[0] == 'pipe':
        return make_pipe(argv)
    if argv[0] == 'corrupt':
        return make_corrupt(argv)
    return usage()


if __name__ == '__main__':
    sys.exit(main(sys.argv[1:]))
