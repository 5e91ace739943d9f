#!/usr/bin/env python3
"""Writes a fake platform root for the volume tests from a JSON description.

    make_fake_root.py ROOT DESCRIPTION.json
    make_fake_root.py --add ROOT MOUNT        (MOUNT: a JSON file or JSON text)

The description is {"mounts": [MOUNT, ...]}; each MOUNT has
    "device"    "MAJ:MIN" of the mount
    "mount"     the mount point; a relative one is taken below ROOT, so that
                it names a real folder (made here)
    "type", "source"
and, for a block device:
    "sys"       its folder below ROOT/sys, e.g. "devices/.../block/sdb/sdb1"
    "partition" true when that folder is a partition of its parent disk
    "removable" 0 or 1, written into the disk's folder
    "label"     the volume label, linked from ROOT/dev/disk/by-label
and, with --add, "files": paths made empty below the mount point before the
mount appears (a disc arrives with its files).
Written: ROOT/proc/self/mountinfo (mount points escaped as the kernel does),
ROOT/sys/dev/block/MAJ:MIN and ROOT/sys/class/block/NAME as relative links,
and the label links. --add inserts one disc into an existing root: its
files, links and then its mountinfo line, appended with one rename so that a
poll never sees half a line. Ejecting one in the fake root removes it again.
"""
import json
import os
import sys

LABEL_SAFE = set('abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789#+-.:=@_')


def escape_mount(text):
    out = []
    for ch in text:
        if ch in ' \t\n\\':
            out.append('\\%03o' % ord(ch))
        else:
            out.append(ch)
    return ''.join(out)


def escape_label(text):
    out = []
    for byte in text.encode('utf-8'):
        ch = chr(byte)
        out.append(ch if byte < 128 and ch in LABEL_SAFE else '\\x%02x' % byte)
    return ''.join(out)


def write(path, text):
    os.makedirs(os.path.dirname(path), exist_ok=True)
    with open(path, 'w') as f:
        f.write(text)


def relink(target, link):
    os.makedirs(os.path.dirname(link), exist_ok=True)
    if os.path.lexists(link):
        os.remove(link)
    os.symlink(os.path.relpath(target, os.path.dirname(link)), link)


def mount_line(number, mount, point):
    return '%d 1 %s / %s rw,relatime shared:%d - %s %s rw\n' % (
        20 + number, mount['device'], escape_mount(point), number + 1, mount.get('type', 'none'),
        escape_mount(mount.get('source', 'none')))


def point_of(root, mount):
    point = mount['mount']
    if not point.startswith('/'):
        point = os.path.join(root, point)
        os.makedirs(point, exist_ok=True)
    return point


def link_device(root, mount):
    if 'sys' not in mount:
        return
    folder = os.path.join(root, 'sys', mount['sys'])
    name = os.path.basename(folder)
    write(os.path.join(folder, 'dev'), mount['device'] + '\n')
    disk = folder
    if mount.get('partition'):
        disk = os.path.dirname(folder)
        write(os.path.join(folder, 'partition'), '1\n')
        write(os.path.join(disk, 'dev'), mount['device'].split(':')[0] + ':0\n')
        relink(disk, os.path.join(root, 'sys/class/block', os.path.basename(disk)))
    write(os.path.join(disk, 'removable'), '%d\n' % mount.get('removable', 0))
    relink(folder, os.path.join(root, 'sys/dev/block', mount['device']))
    relink(folder, os.path.join(root, 'sys/class/block', name))
    if mount.get('label'):
        relink(os.path.join(root, 'dev', name),
               os.path.join(root, 'dev/disk/by-label', escape_label(mount['label'])))


def build(root, description):
    root = os.path.abspath(root)
    lines = []
    for number, mount in enumerate(description['mounts']):
        lines.append(mount_line(number, mount, point_of(root, mount)))
        link_device(root, mount)
    write(os.path.join(root, 'proc/self/mountinfo'), ''.join(lines))


def add(root, mount):
    root = os.path.abspath(root)
    table = os.path.join(root, 'proc/self/mountinfo')
    with open(table) as f:
        lines = f.readlines()
    point = point_of(root, mount)
    for name in mount.get('files', []):
        write(os.path.join(point, name), '')
    link_device(root, mount)
    lines.append(mount_line(len(lines), mount, point))
    write(table + '.new', ''.join(lines))
    os.replace(table + '.new', table)


def main(argv):
    if len(argv) == 4 and argv[1] == '--add':
        text = argv[3]
        if not text.lstrip().startswith('{'):
            with open(text) as f:
                text = f.read()
        add(argv[2], json.loads(text))
        return 0
    if len(argv) != 3:
        sys.stderr.write(__doc__)
        return 2
    with open(argv[2]) as f:
        build(argv[1], json.load(f))
    return 0


if __name__ == '__main__':
    sys.exit(main(sys.argv))
