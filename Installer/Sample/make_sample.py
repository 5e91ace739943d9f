#!/usr/bin/env python3
"""Stages the sample product's two archives' contents.

    make_sample.py SAMPLE OUT

OUT/standalone/ gets SAMPLE/InstallCD/ (the installer's data: texts,
product data and install script) and OUT/data/ gets SAMPLE/Data/ plus
Game.dat, 1 MiB of generated text, so that no large file is kept in the
sources. qpktool create packs each folder.
"""
import os
import shutil
import sys

GAME_SIZE = 1024 * 1024


def game_bytes():
    line = b'level %06d: the harbour lights are on, the tower bell rings twice.\n'
    out = bytearray()
    number = 0
    while len(out) < GAME_SIZE:
        out += line % number
        number += 1
    return bytes(out[:GAME_SIZE])


def main():
    if len(sys.argv) != 3:
        sys.exit(__doc__)
    sample, out = sys.argv[1], sys.argv[2]
    shutil.rmtree(out, ignore_errors=True)
    shutil.copytree(os.path.join(sample, 'InstallCD'), os.path.join(out, 'standalone', 'InstallCD'))
    shutil.copytree(os.path.join(sample, 'Data'), os.path.join(out, 'data'))
    with open(os.path.join(out, 'data', 'Game.dat'), 'wb') as game:
        game.write(game_bytes())


if __name__ == '__main__':
    main()
