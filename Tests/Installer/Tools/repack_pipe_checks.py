#!/usr/bin/env python3
"""End-to-end checks of `repacktool pools` and `repacktool pipe`.

    repack_pipe_checks.py REPACKTOOL QPKTOOL CHECK
        CHECK: pools, pipe, media, damaged, ogg

pipe, media and damaged work on the pipeline fixture set
(repack_fixtures.py pipe), ogg on the Ogg set, written into a temporary
folder; ogg skips itself (exit 77) without vorbis-tools. Exit 0 when
the check holds; otherwise the failures are printed.
"""
import os
import re
import shutil
import subprocess
import sys
import tempfile

HERE = os.path.dirname(os.path.abspath(__file__))
FIXTURES = os.path.join(HERE, 'repack_fixtures.py')
failures = []

ROUTING = ['read 0', 'dcmp 1', 'ogwa 1', 'ptch 1', 'cmpr 1', 'blke 1', 'writ 2', 'psst 2', 'cppt 2',
           'psup 0 inline']


def expect(condition, text):
    if not condition:
        failures.append(text)


def run(*command):
    return subprocess.run(list(command), capture_output=True, text=True)


def check_pools(tool, qpktool, work):
    out = run(tool, 'pools', '--cpu-workers', '3')
    expect(out.returncode == 0, 'pools exit %d: %s' % (out.returncode, out.stderr))
    expect(out.stdout.splitlines() == ['read=1 cpu=3 write=1'] + ROUTING, 'pools --cpu-workers 3: %r' % out.stdout)
    out = run(tool, 'pools')
    first = out.stdout.splitlines()[:1]
    expect(out.returncode == 0 and len(first) == 1 and re.fullmatch(r'read=1 cpu=[1-9]\d* write=1', first[0]),
           'pools: %r' % out.stdout)
    for bad in (['--cpu-workers', 'x'], ['--cpu-workers', '5000'], ['extra']):
        out = run(tool, 'pools', *bad)
        expect(out.returncode == 2 and out.stdout == '', 'pools %r: exit %d' % (bad, out.returncode))


STORED_AS_IS = ('.qpk', '.avi', '.zip', '.mp3', '.smk', '.bik')


def fixtures(qpktool, work):
    folder = os.path.join(work, 'S')
    out = run(sys.executable, FIXTURES, 'pipe', folder, '--qpktool', qpktool)
    if out.returncode != 0:
        raise RuntimeError('fixtures: ' + out.stdout + out.stderr)
    return folder


def lines_of(path):
    with open(path) as f:
        return [line.rstrip('\n') for line in f if line.strip()]


def same_tree(left, right):
    """The relative paths whose bytes differ or that only one side has."""
    def files(root):
        found = {}
        for folder, _, names in os.walk(root):
            for name in names:
                path = os.path.join(folder, name)
                found[os.path.relpath(path, root)] = path
        return found
    a, b = files(left), files(right)
    differ = sorted(set(a) ^ set(b))
    for name in sorted(set(a) & set(b)):
        with open(a[name], 'rb') as x, open(b[name], 'rb') as y:
            if x.read() != y.read():
                differ.append(name)
    return differ


def no_files(folder):
    return not os.path.exists(folder) or not any(names for _, _, names in os.walk(folder))


def records(qpktool, archive):
    """{member name: {'stored', 'size', 'flags', 'crc', 'md5'}} of every listed member."""
    names = run(qpktool, 'names', archive)
    listed = run(qpktool, 'records', archive)
    expect(names.returncode == 0 and listed.returncode == 0, '%s: names or records failed' % archive)
    by_index = {}
    for line in listed.stdout.splitlines():
        match = re.match(r'(\d+) pos=\d+ stored=(\d+) size=(\d+) flags=(0x[0-9a-f]+) time=\d+ crc=(0x[0-9a-f]+) '
                         r'md5=([0-9a-f]+) ', line)
        if match:
            by_index[int(match.group(1))] = {'stored': int(match.group(2)), 'size': int(match.group(3)),
                                             'flags': int(match.group(4), 16), 'crc': match.group(5),
                                             'md5': match.group(6)}
    result = {}
    for line in names.stdout.splitlines():
        name, _, index = line.rpartition('\t')
        if name and not name.startswith('(') and int(index) in by_index:
            result[name] = by_index[int(index)]
    return result


def pipe(tool, *args):
    return run(tool, 'pipe', *args)


def summary(out):
    match = re.search(r'^items=(\d+) written=(\d+) failed=(\d+) disc-requests=(\d+)$', out.stdout, re.M)
    return tuple(int(n) for n in match.groups()) if match else None


def check_pipe(tool, qpktool, work):
    S = fixtures(qpktool, work)
    sources = [os.path.join(S, name) for name in ('z.qpk', 'b.qpk', 'l.qpk')]
    T = tempfile.mkdtemp(dir=work)
    out = pipe(tool, *sources, '--qpk', os.path.join(T, 'D.qpk'))
    expect(out.returncode == 0 and 'items=2000 written=2000 failed=0' in out.stdout,
           'into an archive: exit %d: %s' % (out.returncode, (out.stdout + out.stderr)[-2000:]))
    verify = run(qpktool, 'verify', os.path.join(T, 'D.qpk'))
    expect(verify.returncode == 0, 'verify: %s' % (verify.stdout + verify.stderr)[-2000:])
    extracted = run(qpktool, 'extract', os.path.join(T, 'D.qpk'), os.path.join(T, 'x'))
    expect(extracted.returncode == 0 and same_tree(os.path.join(S, 'src'), os.path.join(T, 'x')) == [],
           'extracted archive differs: %r' % same_tree(os.path.join(S, 'src'), os.path.join(T, 'x'))[:10])
    random_names = set(lines_of(os.path.join(S, 'random.txt')))
    members = records(qpktool, os.path.join(T, 'D.qpk'))
    expect(len(members) == 2000, '%d members' % len(members))
    for name, record in members.items():
        packed = record['flags'] & 0x200 != 0
        if name.lower().endswith(STORED_AS_IS):
            expect(not packed, '%s: compressed' % name)
        if name in random_names:
            expect(not packed and record['stored'] == record['size'], '%s: %r' % (name, record))
        if name.endswith('.txt') and record['size'] >= 4096:
            expect(packed and record['stored'] < record['size'], '%s: %r' % (name, record))

    T = tempfile.mkdtemp(dir=work)
    out = pipe(tool, *sources, '--dir', os.path.join(T, 'files'))
    expect(out.returncode == 0, 'into a folder: exit %d: %s' % (out.returncode, (out.stdout + out.stderr)[-2000:]))
    expect(same_tree(os.path.join(S, 'src'), os.path.join(T, 'files')) == [], 'folder target differs: %r' %
           same_tree(os.path.join(S, 'src'), os.path.join(T, 'files'))[:10])

    T = tempfile.mkdtemp(dir=work)
    out = pipe(tool, sources[0], '--block-copy', '--qpk', os.path.join(T, 'C.qpk'))
    expect(out.returncode == 0, 'block copy: exit %d: %s' % (out.returncode, (out.stdout + out.stderr)[-2000:]))
    copied, original = records(qpktool, os.path.join(T, 'C.qpk')), records(qpktool, sources[0])
    expect(copied == original, 'block copy records differ: %r' %
           [name for name in original if copied.get(name) != original[name]][:10])
    run(qpktool, 'extract', sources[0], os.path.join(T, 'zx'))
    run(qpktool, 'extract', os.path.join(T, 'C.qpk'), os.path.join(T, 'cx'))
    expect(same_tree(os.path.join(T, 'zx'), os.path.join(T, 'cx')) == [], 'block copy extracts differ')


def status_lines(out):
    return [line for line in out.stdout.splitlines() if line.startswith('3: ')]


def check_media(tool, qpktool, work):
    S = fixtures(qpktool, work)
    one = os.path.join(S, 'one.txt')
    T = tempfile.mkdtemp(dir=work)
    log = os.path.join(T, 'h.html')
    out = pipe(tool, os.path.join(S, 'z.qpk'), '--dir', os.path.join(T, 'a'), '--names', one,
               '--fail-from', 'read:1', '--fail-path', 'z.qpk', '--install-log', log)
    errors = status_lines(out)
    expect(out.returncode == 1 and len(errors) == 1 and errors[0].endswith('(ReadJob::Execute)'),
           'failed read: exit %d: %s' % (out.returncode, out.stdout))
    expect(summary(out) is not None and summary(out)[3] == 0, 'failed read: %s' % out.stdout)
    with open(log, errors='replace') as f:
        retries = sum(1 for line in f if 'Error encountered. Retrying:' in line)
    expect(retries == 1, 'retry lines: %d' % retries)
    expect(no_files(os.path.join(T, 'a')), 'failed read left files')

    T = tempfile.mkdtemp(dir=work)
    out = pipe(tool, os.path.join(S, 'z.qpk'), '--dir', os.path.join(T, 'a'), '--names', one,
               '--fail-from', 'read:1', '--fail-path', 'z.qpk', '--install-log', os.path.join(T, 'h.html'),
               '--product', os.path.join(S, 'pd.xml'), '--disc-answer', S, '--disc-answer', 'cancel')
    requests = [line for line in out.stdout.splitlines() if line.startswith('disc: ')]
    expect(out.returncode == 1 and len(status_lines(out)) == 1, 'disc: exit %d: %s' % (out.returncode, out.stdout))
    expect(summary(out) is not None and summary(out)[3] == 2, 'disc: %s' % out.stdout)
    expect(requests == ['disc: PRODDISC1 Data\\z.qpk Product Disc'] * 2, 'disc requests %r' % requests)
    expect(no_files(os.path.join(T, 'a')), 'disc run left files')


def check_damaged(tool, qpktool, work):
    S = fixtures(qpktool, work)
    one = os.path.join(S, 'one.txt')
    name = lines_of(one)[0]
    damaged = os.path.join(S, 'zc.qpk')
    out = run(sys.executable, FIXTURES, 'corrupt', os.path.join(S, 'z.qpk'), damaged, name, '--qpktool', qpktool)
    expect(out.returncode == 0, 'corrupt: %s' % (out.stdout + out.stderr))
    T = tempfile.mkdtemp(dir=work)
    out = pipe(tool, damaged, '--dir', os.path.join(T, 'c'), '--names', one)
    errors = status_lines(out)
    expect(out.returncode == 1 and len(errors) == 1 and 'DecompressJob::Execute()' in errors[0],
           'damaged: exit %d: %s' % (out.returncode, out.stdout))
    expect(no_files(os.path.join(T, 'c')), 'damaged member left files')

    T = tempfile.mkdtemp(dir=work)
    out = pipe(tool, os.path.join(S, 'z.qpk'), '--ogg', '--dir', os.path.join(T, 'o'), '--names', one)
    expect(out.returncode == 1 and "Couldn't decompress Ogg data." in out.stdout,
           'no Ogg: exit %d: %s' % (out.returncode, out.stdout))
    expect(no_files(os.path.join(T, 'o')), 'no Ogg left files')

    # Bad input: a source that is no archive, and a name no source holds
    # (before a good one: nothing is queued after it).
    bad = os.path.join(T, 'bad.qpk')
    with open(bad, 'wb') as f:
        f.write(b'not an archive' * 100)
    out = pipe(tool, bad, '--dir', os.path.join(T, 'b'))
    expect(out.returncode == 2 and no_files(os.path.join(T, 'b')), 'no archive: exit %d' % out.returncode)
    names = os.path.join(T, 'names.txt')
    with open(names, 'w') as f:
        f.write('no\\such.txt\n' + name + '\n')
    out = pipe(tool, os.path.join(S, 'z.qpk'), '--dir', os.path.join(T, 'm'), '--names', names)
    expect(out.returncode == 1 and summary(out) is not None and summary(out)[:3] == (2, 0, 2),
           'missing member: exit %d: %s' % (out.returncode, out.stdout))
    expect(no_files(os.path.join(T, 'm')), 'missing member left files')
    # A name that would leave the target folder.
    with open(names, 'w') as f:
        f.write(name + '\nd00\\..\\..\\escaped.txt\n')
    out = pipe(tool, os.path.join(S, 'z.qpk'), '--dir', os.path.join(T, 'e', 'in'), '--names', names)
    expect(out.returncode == 2 and no_files(os.path.join(T, 'e')), 'escaping name: exit %d' % out.returncode)
    # An archive whose writes fail at its release: the rollback leaves
    # neither the archive nor the library's backup beside it.
    F = os.path.join(T, 'f')
    os.makedirs(F)
    out = pipe(tool, os.path.join(S, 'z.qpk'), '--qpk', os.path.join(F, 'V3.qpk'), '--names', one,
               '--fail-from', 'write:1', '--fail-path', 'V3.qpk')
    expect(out.returncode == 1 and 'outcome: failed' in out.stdout and os.listdir(F) == [],
           'failed release: exit %d, left %s' % (out.returncode, os.listdir(F)))


def check_ogg(tool, qpktool, work):
    """--ogg into an archive target: the WAV sizes are known only after the
    conversion, so the compressor is opened for one byte."""
    if shutil.which('oggenc') is None or shutil.which('oggdec') is None:
        print('vorbis-tools not installed; Ogg chain check skipped')
        sys.exit(77)
    O = os.path.join(work, 'O')
    out = run(sys.executable, FIXTURES, 'ogg', O)
    expect(out.returncode == 0, 'ogg fixtures: %s' % (out.stdout + out.stderr))
    sounds = os.path.join(work, 'sounds')
    os.makedirs(sounds)
    for name in ('mono22050', 'stereo44100'):
        shutil.copyfile(os.path.join(O, name + '.ogg'), os.path.join(sounds, name + '.ogg'))
    source = os.path.join(work, 'o.qpk')
    run(qpktool, 'create', source, sounds, '--sector', '16384')
    out = pipe(tool, source, '--ogg', '--qpk', os.path.join(work, 'W.qpk'))
    expect(out.returncode == 0 and summary(out) == (2, 2, 0, 0), 'ogg chain: exit %d: %s' % (out.returncode, out.stdout))
    expect(run(qpktool, 'verify', os.path.join(work, 'W.qpk')).returncode == 0, 'ogg chain: verify')
    run(qpktool, 'extract', os.path.join(work, 'W.qpk'), os.path.join(work, 'wx'))
    for name in ('mono22050', 'stereo44100'):
        with open(os.path.join(work, 'wx', name + '.ogg'), 'rb') as f, open(os.path.join(O, name + '.raw'), 'rb') as raw:
            expect(f.read()[44:] == raw.read(), '%s: the WAV data differs from the reference' % name)


CHECKS = {'pools': check_pools, 'pipe': check_pipe, 'media': check_media, 'damaged': check_damaged,
          'ogg': check_ogg}


def main():
    if len(sys.argv) != 4 or sys.argv[3] not in CHECKS:
        print(__doc__)
        return 2
    work = tempfile.mkdtemp(prefix='repack-pipe-checks-')
    try:
        CHECKS[sys.argv[3]](sys.argv[1], sys.argv[2], work)
    finally:
        shutil.rmtree(work, ignore_errors=True)
    for failure in failures:
        print('FAIL:', failure)
    return 1 if failures else 0


if __name__ == '__main__':
    sys.exit(main())
