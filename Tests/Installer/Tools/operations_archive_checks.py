#!/usr/bin/env python3
"""Archive elements of install scripts, run with `enginetool run --operations`.

    operations_archive_checks.py ENGINETOOL CHECK
        CHECK: signed-archives, channel-stacks

Each check builds its archives with qpktool (next to enginetool) under a
temporary folder, signs them with the test signer and openssl, and runs
small scripts against them. No run may change an archive. Exit 0 when the
check holds; otherwise the failures are printed. Exit 77 (skipped) while
the tool registers no frame and scope elements to run the scripts in.
"""
import glob
import hashlib
import os
import shutil
import subprocess
import sys

sys.dont_write_bytecode = True  # no __pycache__ in the checkout
sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import operations_support as support  # noqa: E402
from operations_support import expect, expect_exit, expect_line  # noqa: E402

SIGNER = os.path.normpath(os.path.join(support.HERE, '..', '..', 'Source', 'Packages', 'Quarry', 'qpksign.py'))


class Work(support.Work):
    """The folder of one check, with a.qpk in the target."""

    def __init__(self, tool, root):
        super().__init__(tool, root)
        self.make_archive()

    def in_target(self, name):
        return os.path.join(self.target, name)

    def digests(self):
        result = {}
        for path in sorted(glob.glob(os.path.join(self.target, '*.qpk'))):
            with open(path, 'rb') as source:
                result[path] = hashlib.sha1(source.read()).hexdigest()
        return result

    def run(self, name, body, *options):
        """The body run in a target of the install folder; no run may change
        an archive."""
        script = self.script('<install><target location="user">\n%s\n</target></install>\n' % body, name + '.xml')
        before = self.digests()
        result = super().run(name, script, *options)
        expect(self.digests() == before, '%s changed an archive' % name)
        return result

    def frame_missing(self):
        """True when the tool cannot run an install script with a target."""
        return bool(self.lacks('<install><target location="user">\n<nonfatal></nonfatal>\n</target></install>\n',
                               'install', 'target', 'nonfatal'))


def archive(path, channel, inner='', **attributes):
    extra = ''.join(' %s="%s"' % (key, value) for key, value in attributes.items())
    return '<archive origin="target" path="%s" channel="%s"%s>%s</archive>' % (path, channel, extra, inner)


def view(channel, read='x.txt'):
    return '<test_archive_view channel="%s" read="%s"/>' % (channel, read)


def key_pair(work, name, bits):
    pem = os.path.join(work.root, name)
    subprocess.run(['openssl', 'genrsa', '-out', pem, str(bits)], check=True, capture_output=True)
    out = subprocess.run([sys.executable, SIGNER, '--pubhex', pem], check=True, capture_output=True, text=True)
    modulus, exponent = out.stdout.split()
    return pem, modulus, exponent


def sign(pem, text, path):
    subprocess.run([sys.executable, SIGNER, '--key', pem, '--text', text, path], check=True, capture_output=True)


def check_signed_archives(work):
    if work.frame_missing():
        return
    unsigned = work.path('unsigned.qpk')
    shutil.copyfile(work.in_target('a.qpk'), unsigned)
    pem, modulus, exponent = key_pair(work, 'k.pem', 2048)
    sign(pem, 'extra', work.in_target('a.qpk'))
    native = work.in_target('a.qpk')
    corrupt = 'File %s is corrupt. Try downloading again.' % native

    def signed(signature, inner=None, path='a.qpk'):
        return archive(path, 2, view(2) if inner is None else inner, signature=signature)

    good = work.run('good', signed('%s/%s/extra' % (modulus, exponent)))
    expect_exit(good, 0)
    expect_line(good, 'read x.txt: 5', 'out')

    other = '%s/%s/other' % (modulus, exponent)
    failed = work.run('failed', signed(other))
    expect_exit(failed, 1)
    expect_line(failed, '  ERROR: ' + corrupt)
    expect('read x.txt' not in failed.out, 'a failed check ran the block\n' + failed.describe())

    nonfatal = work.run('nonfatal', '<nonfatal>%s</nonfatal>' % signed(other))
    expect_exit(nonfatal, 0)
    expect_line(nonfatal, 'view 2: <empty>', 'out')
    expect_line(nonfatal, 'read x.txt: missing', 'out')

    weak = work.run('weak', signed(other), '--option', 'weaksignaturecheck=1')
    expect_exit(weak, 0)
    expect(any(line.startswith('WARNING:') and line.endswith(corrupt) for line in weak.log_lines()),
           'expected a warning %r\n%s' % (corrupt, weak.describe()))
    expect_line(weak, 'read x.txt: 5', 'out')

    bad_key = work.run('bad-key', signed('0g/03/x'))
    expect_exit(bad_key, 1)
    expect_line(bad_key, '  ERROR: Invalid signature key field 1. Call support. (OpenArchive::SetSignature)')

    # A key too short to be trusted, even with a signature that it made.
    short_pem, short_modulus, short_exponent = key_pair(work, 'k1024.pem', 1024)
    shutil.copyfile(unsigned, work.in_target('w.qpk'))
    sign(short_pem, 'extra', work.in_target('w.qpk'))
    short = work.run('short-key', signed('%s/%s/extra' % (short_modulus, short_exponent), path='w.qpk'))
    expect_exit(short, 1)
    expect_line(short, '  ERROR: File %s is corrupt. Try downloading again.' % work.in_target('w.qpk'))

    # Half of the signed file still holds all of this small archive and
    # only part of its signature: it opens, and fails its check.
    with open(work.in_target('a.qpk'), 'rb') as source:
        data = source.read()
    with open(work.in_target('half.qpk'), 'wb') as out:
        out.write(data[:len(data) // 2])
    half = work.run('half-signed', signed('%s/%s/extra' % (modulus, exponent), path='half.qpk'))
    expect_exit(half, 1)
    expect_line(half, '  ERROR: File %s is corrupt. Try downloading again.' % work.in_target('half.qpk'))

    # Half of the archive itself: the tables it names lie beyond the end.
    with open(unsigned, 'rb') as source:
        data = source.read()
    with open(work.in_target('bad.qpk'), 'wb') as out:
        out.write(data[:len(data) // 2])
    truncated = work.run('truncated', signed('%s/%s/extra' % (modulus, exponent), path='bad.qpk'))
    expect_exit(truncated, 1)
    expect(any(line.startswith('  ERROR: Error ') and 'bad.qpk' in line and line.endswith('(OpenArchive::Execute)')
               for line in truncated.log_lines()),
           'expected an open error naming bad.qpk\n' + truncated.describe())


def check_channel_stacks(work):
    if work.frame_missing():
        return
    shutil.copyfile(work.in_target('a.qpk'), work.in_target('b.qpk'))
    body = archive('a.qpk', 0, '\n'.join([
        '',
        archive('missing.qpk', 1, optional='1'),
        view(0),
        '<nonfatal>%s%s</nonfatal>' % (archive('missing.qpk', 1), archive('b.qpk', 1, view='NoSuchFolder')),
        view(0),
        '']))
    result = work.run('stacks', body)
    expect_exit(result, 0)
    lines = result.out.splitlines()
    views = [line for line in lines if line.startswith('view 0:')]
    reads = [line for line in lines if line.startswith('read x.txt:')]
    expect(len(views) == 2 and all(len(line.split()) == 3 and line.endswith('a.qpk') for line in views),
           'expected two views of a.qpk alone\n' + result.describe())
    expect(reads == ['read x.txt: 5'] * 2, 'expected two reads of 5 bytes\n' + result.describe())

    for given, shown in (('8', '8'), ('-1', '-1'), ('4294967296', '2147483647')):
        bad = work.run('channel-' + given, archive('a.qpk', given, view(0)))
        expect_exit(bad, 1)
        expect_line(bad, '  ERROR: Invalid channel %s. Call support. (OpenArchive::Validate)' % shown)
        expect('view 0:' not in bad.out, 'an invalid channel ran the block\n' + bad.describe())

    disc = work.run('origin', '<archive origin="Disc" path="a.qpk" channel="0">%s</archive>' % view(0))
    expect_exit(disc, 1)
    expect('Unrecognized origin "Disc".' in disc.log + disc.err + disc.out, 'expected the origin error\n' +
           disc.describe())
    expect('view 0:' not in disc.out, 'a script with a parse error ran\n' + disc.describe())


CHECKS = {
    'signed-archives': check_signed_archives,
    'channel-stacks': check_channel_stacks,
}


if __name__ == '__main__':
    sys.exit(support.main(__doc__, CHECKS, Work))
