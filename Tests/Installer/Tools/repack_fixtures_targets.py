"""The fixtures of the repack-target checks, written into OUT:

    data/                  the items' data: plain files, the data fork item
                           DF.Icon (Icon.data and its trailer), the resource
                           fork item RF.Icon (equal to Icon.rsrc), and the
                           members of the archive
    file.sha1              sums of what file.xml installs, for sha1sum -c
                           run inside the target
    qpk-expected/          the tree that extracting the archive of qpk.xml
                           gives
    victim                 "keep", for a planted link to point at
    *.xml                  the scripts (below)

Every script is install and target location="user" around repack_into
blocks of test_item elements:

    file.xml        plain files: block options giving a type and creator,
                    items with their own, one written in 7 chunks, one of 0
                    bytes, one of 1 byte; one whose type_and_creator has 4
                    characters (so none is set) sits in a block of its own
    fork.xml        Icon and Icon2: a data fork item with its trailer and a
                    resource fork item each, Icon2's in 10-byte chunks
    qpk.xml         300 members of Data\\Base.qpk, one with a delete marker,
                    one aborted
    qpk-fail.xml    qpk.xml's items, then a failure in execute
    qpk-stop.xml    qpk.xml's items with a stop in the middle
    fork-bad.xml    a fork item whose source names no fork
    bad-*.xml       scripts refused before anything is written: type,
                    notype, recursive, nested, longpath
"""
import hashlib
import os
import struct
import sys
from xml.sax.saxutils import quoteattr

TRAILER_MAGIC = 0x5245563A
# Not data, type and creator valid, Finder flags valid; Finder flags 0x0400.
TRAILER_FLAGS = 0x04000000 | 0x1 | 0x2 | 0x8
MEMBER_COUNT = 300
# Extensions of the members in turn; the first three name data that is
# stored as it is.
EXTENSIONS = ('.mp3', '.MP3', '.bik', '.txt', '')
DELETE_MARKED = 7
ABORTED = 13
STOP_AFTER = 150


def four_cc(text):
    return struct.unpack('>I', text.encode('ascii'))[0]


def trailer():
    return (struct.pack('<IIIII', TRAILER_MAGIC, 0x11111111, TRAILER_FLAGS, four_cc('APPL'), four_cc('GAME'))
            + b'\x7f' * 12)


def pattern(size, seed):
    """Compressible bytes that differ by seed."""
    line = ('item %d: the quick brown fox jumps over the lazy dog\n' % seed).encode('ascii')
    return (line * (size // len(line) + 1))[:size]


def member_name(index):
    folder = ('Sounds', 'Movies', 'Text', 'Misc')[index % 4]
    return '%s\\m%03d%s' % (folder, index, EXTENSIONS[index % len(EXTENSIONS)])


def write(path, data):
    os.makedirs(os.path.dirname(path), exist_ok=True)
    with open(path, 'wb') as out:
        out.write(data)


def item(to, data=None, text=None, **extra):
    attributes = [('to', to)]
    if data is not None:
        attributes.append(('data', data))
    if text is not None:
        attributes.append(('text', text))
    attributes += sorted(extra.items())
    return '<test_item %s/>\n' % ' '.join('%s=%s' % (k, quoteattr(str(v))) for k, v in attributes)


def script(*blocks):
    """install and target around the blocks, each (attributes, body)."""
    text = '<?xml version="1.0" encoding="UTF-8"?>\n<install>\n<target location="user">\n'
    for attributes, body in blocks:
        text += '<repack_into %s>\n%s</repack_into>\n' % (
            ' '.join('%s=%s' % (k, quoteattr(v)) for k, v in attributes), body)
    return text + '</target>\n</install>\n'


def file_items(out):
    """(block items with the block's type and creator, other items), and the
    sums of what they install."""
    data = os.path.join(out, 'data')
    files = {
        'Docs/ReadMe.txt': pattern(3000, 1),
        'Bin/Seven.bin': pattern(6500, 2),
        'Empty.dat': b'',
        'One.dat': b'1',
        'Tool.bin': pattern(100, 3),
        'Short.dat': pattern(50, 4),
    }
    for name, contents in files.items():
        write(os.path.join(data, 'file', name), contents)
    source = lambda name: os.path.join(data, 'file', name)  # noqa: E731
    block = item('Docs\\ReadMe.txt', source('Docs/ReadMe.txt'))
    others = (item('Bin\\Seven.bin', source('Bin/Seven.bin'), chunk=1000, options='type_and_creator/BINAGAME')
              + item('Empty.dat', source('Empty.dat'))
              + item('One.dat', text='1')
              + item('Tool.bin', source('Tool.bin'), options='note/x/type_and_creator/APPLGAME')
              + item('Short.dat', source('Short.dat'), options='type_and_creator/ABCD'))
    sums = ''.join('%s  %s\n' % (hashlib.sha1(contents).hexdigest(), name) for name, contents in files.items())
    return block, others, sums


def fork_items(data):
    icon = pattern(1000, 5)
    rsrc = pattern(777, 6)
    write(os.path.join(data, 'Icon.data'), icon)
    write(os.path.join(data, 'Icon.rsrc'), rsrc)
    write(os.path.join(data, 'DF.Icon'), icon + trailer())
    write(os.path.join(data, 'RF.Icon'), rsrc)
    body = ''
    for name, chunk in (('Icon', None), ('Icon2', 10)):
        extra = {} if chunk is None else {'chunk': chunk}
        body += item(name, os.path.join(data, 'DF.Icon'), source='DF.Icon', **extra)
        body += item(name, os.path.join(data, 'RF.Icon'), source='RF.Icon', **extra)
    return body


def qpk_items(out):
    """The member items in order, and the expected tree written."""
    items = []
    for index in range(MEMBER_COUNT):
        name = member_name(index)
        contents = pattern(200 + (index * 977) % 9000, 100 + index)
        path = os.path.join(out, 'data', 'qpk', name.replace('\\', '/'))
        write(path, contents)
        extra = {}
        if index % 9 == 4:
            extra['chunk'] = 1000
        if index == DELETE_MARKED:
            extra['options'] = 'delete_marker/1'
        if index == ABORTED:
            extra['abort'] = 1
        else:
            write(os.path.join(out, 'qpk-expected', name.replace('\\', '/')), contents)
        items.append(item(name, path, **extra))
    return items


def main(argv):
    if len(argv) != 2:
        sys.stderr.write('usage: repack_fixtures.py targets OUT\n')
        return 2
    out = os.path.abspath(argv[1])
    os.makedirs(out, exist_ok=True)
    data = os.path.join(out, 'data')
    os.makedirs(data, exist_ok=True)

    block, others, sums = file_items(out)
    write(os.path.join(out, 'file.sha1'), sums.encode('ascii'))
    scripts = {
        'file.xml': script(([('type', 'file'), ('options', 'type_and_creator/TEXTttxt')], block),
                           ([('type', 'file')], others)),
    }
    fork = fork_items(data)
    scripts['fork.xml'] = script(([('type', 'fork')], fork))
    scripts['fork-bad.xml'] = script(([('type', 'fork')],
                                      item('Icon', os.path.join(data, 'DF.Icon'), source='Icon')))

    qpk = [('type', 'qpk'), ('container', 'Data\\Base.qpk'), ('conflict', 'replace')]
    members = qpk_items(out)
    scripts['qpk.xml'] = script((qpk, ''.join(members)))
    scripts['qpk-fail.xml'] = script((qpk, ''.join(members) + '<test_result phase="execute" code="3"/>\n'))
    scripts['qpk-stop.xml'] = script((qpk, ''.join(members[:STOP_AFTER]) + '<test_stop phase="execute"/>\n'
                                      + ''.join(members[STOP_AFTER:])))

    one = item('a.txt', text='a')
    scripts['bad-type.xml'] = script(([('type', 'zip')], one))
    scripts['bad-notype.xml'] = script(([('container', 'a.qpk')], one))
    scripts['bad-recursive.xml'] = script(([('type', 'file'), ('uninstall', 'recursive')], one))
    scripts['bad-nested.xml'] = script((qpk, one + '<repack_into type="file">\n' + item('b.txt', text='b')
                                        + '</repack_into>\n'))
    scripts['bad-longpath.xml'] = script(([('type', 'qpk'), ('container', 'Data\\' + 'L' * 4991 + '.qpk')], one))

    for name, text in scripts.items():
        write(os.path.join(out, name), text.encode('utf-8'))
    write(os.path.join(out, 'victim'), b'keep\n')
    return 0
