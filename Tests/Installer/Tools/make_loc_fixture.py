#!/usr/bin/env python3
"""Writes a symbol file of an exact size: a `localization` element of
`kNNNN value NNNN` lines, one value holding `&amp;&lt;`, padded with a
comment.

    make_loc_fixture.py SIZE OUT      prints the number of entries
"""
import sys


def build(size):
    head = '<?xml version="1.0" encoding="UTF-8"?>\n<localization>\n'
    tail = '</localization>\n'
    lines = []
    body = ''
    n = 0
    # Leave room for the padding comment "<!---->\n" (8 bytes) at least.
    while True:
        value = 'value %04d' % n
        if n == 1:
            value += ' &amp;&lt;'
        line = 'k%04d %s\n' % (n, value)
        if len(head) + len(body) + len(line) + len(tail) + 8 > size:
            break
        body += line
        n += 1
    pad = size - (len(head) + len(body) + len(tail)) - 8
    if pad < 0:
        raise SystemExit('size too small')
    comment = '<!--' + 'p' * pad + '-->\n'
    text = head + body + tail + comment
    assert len(text.encode()) == size
    return text, n


def main():
    if len(sys.argv) != 3:
        raise SystemExit(__doc__)
    text, count = build(int(sys.argv[1]))
    with open(sys.argv[2], 'w', encoding='utf-8', newline='') as out:
        out.write(text)
    print(count)


if __name__ == '__main__':
    main()
