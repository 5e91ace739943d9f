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
import tempfile

HERE = os.path.dirname(os.path.abspath(__file__))
FIXTURES = os.path.normpath(os.path.join(HERE, '..', 'Fixtures', 'Operations'))
LOCALIZATION = os.path.join(FIXTURES, 'Localization.xml')
SIGNER = os.path.normpath(os.path.join(HERE, '..', '..', 'Source', 'Packages', 'Quarry', 'qpksign.py'))

failures = []


def expect(condition, text):
    if not condition:
        failures.append(text)


class Run:
    def __init__(self, name, completed, log):
        self.name = name
        self.code = completed.returncode
        self.out = completed.stdout
        self.err = completed.stderr
        self.log = open(log).read() if os.path.exists(log) else ''

    def describe(self):
        return '%s: exit %d\nstdout: %s\nstderr: %s\nlog: %s' % (self.name, self.code, self.out, self.err, self.log)

    def log_lines(self):
        return self.log.splitlines()


class Work:
    """The temporary folder of one check: T/t is the target, a.qpk in it."""

    def __init__(self, tool, root):
        self.tool = tool
        self.qpktool = os.path.join(os.path.dirname(tool), 'qpktool')
        self.root = root
        self.target = os.path.join(root, 't')
        os.makedirs(self.target)
        source = os.path.join(root, 'src')
        os.makedirs(source)
        with open(os.path.join(source, 'x.txt'), 'w') as out:
            out.write('hello')
        subprocess.run([self.qpktool, 'create', self.path('a.qpk'), source], check=True, capture_output=True)
        self.env = dict(os.environ)
        for variable, folder in (('XDG_RUNTIME_DIR', 'runtime'), ('XDG_CONFIG_HOME', 'config'),
                                 ('XDG_DATA_HOME', 'data'), ('XDG_CACHE_HOME', 'cache'), ('HOME', 'home')):
            path = os.path.join(root, 'xdg', folder)
            os.makedirs(path, mode=0o700)
            self.env[variable] = path

    def path(self, name):
        return os.path.join(self.target, name)

    def digests(self):
        result = {}
        for path in sorted(glob.glob(os.path.join(self.target, '*.qpk'))):
            with open(path, 'rb') as source:
                result[path] = hashlib.sha1(source.read()).hexdigest()
        return result

    def script(self, name, body):
        """An install script whose target is the install folder."""
        path = os.path.join(self.root, name + '.xml')
        with open(path, 'w') as out:
            out.write('<install><target location="user">\n%s\n</target></install>\n' % body)
        return path

    def run(self, name, body, *options):
        log = os.path.join(self.root, 'm.log')
        if os.path.exists(log):
            os.remove(log)
        script = self.script(name, body)
        before = self.digests()
        command = [self.tool, 'run', script, '--operations', '--localization', LOCALIZATION, '--errors', log,
                   '--target', self.target, *options]
        completed = subprocess.run(command, capture_output=True, text=True, env=self.env, timeout=300)
        result = Run(name, completed, log)
        expect(self.digests() == before, '%s changed an archive' % name)
        return result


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


def expect_exit(result, code):
    expect(result.code == code, 'expected exit %d\n%s' % (code, result.describe()))


def expect_line(result, line, where='log'):
    lines = result.log_lines() if where == 'log' else result.out.splitlines()
    expect(line in lines, 'expected the %s line %r\n%s' % (where, line, result.describe()))


def frame_missing(tool, root):
    """True when the tool cannot run an install script with a target."""
    probe = Work(tool, os.path.join(root, 'probe')).run('probe', '<nonfatal></nonfatal>')
    del failures[:]
    return any(('Unrecognized attribute "%s"' % name) in probe.log for name in ('install', 'target', 'nonfatal'))


def check_signed_archives(tool, root):
    work = Work(tool, root)
    unsigned = os.path.join(root, 'unsigned.qpk')
    shutil.copyfile(work.path('a.qpk'), unsigned)
    pem, modulus, exponent = key_pair(work, 'k.pem', 2048)
    sign(pem, 'extra', work.path('a.qpk'))
    native = work.path('a.qpk')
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
    shutil.copyfile(unsigned, work.path('w.qpk'))
    sign(short_pem, 'extra', work.path('w.qpk'))
    short = work.run('short-key', signed('%s/%s/extra' % (short_modulus, short_exponent), path='w.qpk'))
    expect_exit(short, 1)
    expect_line(short, '  ERROR: File %s is corrupt. Try downloading again.' % work.path('w.qpk'))

    # Half of the signed file still holds all of this small archive and
    # only part of its signature: it opens, and fails its check.
    with open(work.path('a.qpk'), 'rb') as source:
        data = source.read()
    with open(work.path('half.qpk'), 'wb') as out:
        out.write(data[:len(data) // 2])
    half = work.run('half-signed', signed('%s/%s/extra' % (modulus, exponent), path='half.qpk'))
    expect_exit(half, 1)
    expect_line(half, '  ERROR: File %s is corrupt. Try downloading again.' % work.path('half.qpk'))

    # Half of the archive itself: the tables it names lie beyond the end.
    with open(unsigned, 'rb') as source:
        data = source.read()
    with open(work.path('bad.qpk'), 'wb') as out:
        out.write(data[:len(data) // 2])
    truncated = work.run('truncated', signed('%s/%s/extra' % (modulus, exponent), path='bad.qpk'))
    expect_exit(truncated, 1)
    expect(any(line.startswith('  ERROR: Error ') and 'bad.qpk' in line and line.endswith('(OpenArchive::Execute)')
               for line in truncated.log_lines()),
           'expected an open error naming bad.qpk\n' + truncated.describe())


def check_channel_stacks(tool, root):
    work = Work(tool, root)
    shutil.copyfile(work.path('a.qpk'), work.path('b.qpk'))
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


def main():
    if len(sys.argv) != 3 or sys.argv[2] not in CHECKS:
        print(__doc__)
        return 2
    tool = os.path.abspath(sys.argv[1])
    os.umask(0o022)
    with tempfile.TemporaryDirectory(prefix='operations-archive-') as root:
        if frame_missing(tool, root):
            print('skipped: enginetool has no install, target or nonfatal element')
            return 77
        CHECKS[sys.argv[2]](tool, root)
    for failure in failures:
        print(failure)
    return 1 if failures else 0


if __name__ == '__main__':
    sys.exit(main())
