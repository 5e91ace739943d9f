#!/usr/bin/env python3
"""Writes the skin's images as solid-colour PNGs into a folder.

Usage: make_skin.py OUT_DIR [RESOURCES_DIR]

Every image is written at the top level and under enUS/, frFR/ and zhCN/,
each copy in its own colour so a test can tell which folder a load used.
progressbar.png is 100 pixels wide with 13-pixel margins in a third colour.
probe.txt holds its folder's name and is missing from frFR/.
empty.png is an empty file: an empty skin file counts as missing.
With RESOURCES_DIR, the bundle's own images (the error dialog's severity
icons and the application icon) go there, each in the colour ICONS names.
"""
import os
import struct
import sys
import zlib

FOLDERS = ['', 'enUS', 'frFR', 'zhCN']
IMAGES = {'main_backgnd.png': (64, 48), 'main_backgnd_patchnote.png': (64, 48), 'pref_backgnd.png': (32, 24),
          'progressbar.png': (100, 10), 'progressbar_empty.png': (100, 10)}
for name in ('ok', 'cancel', 'repair'):
    for state in ('normal', 'over', 'down', 'disabled'):
        IMAGES['btn_%s_%s.png' % (name, state)] = (24, 12)
MARGIN = 13
# The bundle's resources, outside the skin archive: name -> (size, colour).
ICONS = {'Error.png': (16, (220, 20, 20)), 'Warning.png': (16, (240, 200, 0)), 'Message.png': (16, (20, 80, 220)),
         'Icon.png': (32, (20, 160, 60))}
MARGIN_COLOUR = (255, 0, 255)


def png(width, height, pixel):
    rows = b''.join(b'\x00' + b''.join(bytes(pixel(x, y)) for x in range(width)) for y in range(height))

    def chunk(kind, data):
        return struct.pack('>I', len(data)) + kind + data + struct.pack('>I', zlib.crc32(kind + data) & 0xFFFFFFFF)

    header = struct.pack('>IIBBBBB', width, height, 8, 2, 0, 0, 0)
    return b'\x89PNG\r\n\x1a\n' + chunk(b'IHDR', header) + chunk(b'IDAT', zlib.compress(rows)) + chunk(b'IEND', b'')


def colour(folder_index, image_index):
    return ((40 * image_index + 17) % 256, (60 * folder_index + 90) % 256, (folder_index * 23 + image_index * 7) % 256)


def image_colour(folder, name):
    """The fill colour of a skin image in a folder ('' is the top level)."""
    return colour(FOLDERS.index(folder), sorted(IMAGES).index(name))


def main():
    out = sys.argv[1]
    if len(sys.argv) > 2:
        os.makedirs(sys.argv[2], exist_ok=True)
        for name, (size, fill) in ICONS.items():
            with open(os.path.join(sys.argv[2], name), 'wb') as f:
                f.write(png(size, size, lambda _x, _y, fill=fill: fill))
    for folder_index, folder in enumerate(FOLDERS):
        target = os.path.join(out, folder) if folder else out
        os.makedirs(target, exist_ok=True)
        for image_index, (name, (width, height)) in enumerate(sorted(IMAGES.items())):
            fill = colour(folder_index, image_index)
            if name == 'progressbar.png':
                def pixel(x, _y, fill=fill, width=width):
                    return MARGIN_COLOUR if x < MARGIN or x >= width - MARGIN else fill
            else:
                def pixel(_x, _y, fill=fill):
                    return fill
            with open(os.path.join(target, name), 'wb') as f:
                f.write(png(width, height, pixel))
    # probe.txt names its folder and is missing from frFR/: it shows which
    # fall-back a load took.
    for folder in ('', 'enUS', 'zhCN'):
        with open(os.path.join(out, folder, 'probe.txt') if folder else os.path.join(out, 'probe.txt'), 'w') as f:
            f.write(folder or 'top')
    open(os.path.join(out, 'empty.png'), 'wb').close()
    return 0


if __name__ == '__main__':
    sys.exit(main())
