#!/usr/bin/env python3
"""Installations from archives, end to end, on the sample product.

    repack_install_checks.py ENGINETOOL QPKTOOL CHECK
        CHECK: install, rollback, bad, damaged, budget

install   the product of 400 files installs with every chain kind, the
          archive target holds its members block for block, and one CPU
          worker installs the same files
rollback  a second product over the first fails in its reads, in its
          commit and by a stop, and each time leaves the first as it was
bad       each refused script of Fixtures/Repack/Bad fails with its text
          and changes neither the target nor the product
damaged   a member damaged in the archive fails its decoding, and the
          target stays as it was
budget    2,000 small files cost at most 8 file and descriptor calls each
          more than 1,000 do (strace); exit 77 where strace cannot trace

Products are written by mkproduct.py into a temporary folder on tmpfs
where there is one. Exit 0 when the check holds; otherwise the failures
are printed.
"""
import hashlib
import os
import re
import shutil
import subprocess
import sys
import tempfile

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.normpath(os.path.join(HERE, '..', '..', '..'))
MKPRODUCT = os.path.join(HERE, 'mkproduct.py')
FIXTURES = os.path.join(HERE, 'repack_fixtures.py')
MANIFEST = os.path.join(HERE, 'manifest.sh')
CALLS = os.path.join(HERE, 'calls_per_file.py')
LOCALIZATION = os.path.join(ROOT, 'Tests', 'Installer', 'Fixtures', 'Runs', 'Localization.xml')
BAD = os.path.join(ROOT, 'Tests', 'Installer', 'Fixtures', 'Repack', 'Bad')
FINDER_INFO = 'user.com.apple.FinderInfo'
LEFTOVERS = ('.temp', '.Trash', '.writeCacheBackup')
BLOCK_MEMBERS = ['Data\\Q\\Block%d%s' % (i, ext) for i, ext in
                 ((1, '.txt'), (2, '.txt'), (3, '.bin'), (4, '.dat'), (5, '.bin'))]
BAD_TEXTS = {
    'missing-member.xml': '(LocateInput)',
    'marker-in-file.xml': 'Current target is not an QPK archive. (RepackTarget::GetQPKArchive)',
    'bad-type.xml': 'Unrecognized attribute "zip". (AttributeParser::Parse)',
    'empty-with-input.xml': 'cannot take 1 input(s). (Repack::Validate)',
    'outside-target.xml': 'Repack target was unspecified. (Repack::CalculateDiskSpaceAndInstallDuration)',
}
SKIP = 77
# The record flag of a delete marker.
DELETE_MARKER = 0x02000000
failures = []


def expect(condition, text):
    if not condition:
        failures.append(text)
    return condition


class Work:
    def __init__(self, enginetool, qpktool):
        self.et = enginetool
        self.qpk = qpktool
        base = '/dev/shm' if os.path.isdir('/dev/shm') and os.access('/dev/shm', os.W_OK) else None
        self.root = tempfile.mkdtemp(prefix='repack-install-', dir=base)
        self.env = dict(os.environ)
        # The installer's per-user folders, the error log among them.
        self.xdg = os.path.join(self.root, 'xdg')
        os.makedirs(self.xdg)
        self.env['XDG_DATA_HOME'] = self.xdg
        self.count = 0

    def folder(self, name):
        path = os.path.join(self.root, name)
        os.makedirs(path, exist_ok=True)
        return path

    def product(self, name, *arguments, sums=True):
        """A product of mkproduct.py with its Product.qpk."""
        out = os.path.join(self.root, name)
        subprocess.run([sys.executable, MKPRODUCT, *arguments, out], check=True)
        if sums:
            self.pack(os.path.join(out, 'Product.qpk'), out, '--checksums', '5')
        return out

    def pack(self, archive, product, *options):
        subprocess.run([self.qpk, 'create', archive, os.path.join(product, 'src'), '--sector', '16384', *options],
                       check=True, capture_output=True)

    def run(self, script, target, *options):
        command = [self.et, 'run', '--operations', script, '--target', target, '--localization', LOCALIZATION,
                   *options]
        return subprocess.run(command, capture_output=True, text=True, env=self.env, timeout=1200)

    def manifest(self, tree):
        return subprocess.run(['sh', MANIFEST, '--mtime', tree], check=True, capture_output=True,
                              text=True).stdout

    def cleanup(self):
        shutil.rmtree(self.root, ignore_errors=True)


def read(path):
    with open(path, errors='replace') as source:
        return source.read()


def read_bytes(path):
    with open(path, 'rb') as source:
        return source.read()


def sums_hold(target, sums):
    out = subprocess.run(['sha1sum', '--quiet', '-c', sums], cwd=target, capture_output=True, text=True)
    return expect(out.returncode == 0, 'sha1sum -c %s in %s: %s' % (sums, target, (out.stdout + out.stderr)[:2000]))


def leftovers(tree):
    found = []
    for top, folders, files in os.walk(tree):
        found += [os.path.join(top, name) for name in folders + files if name.endswith(LEFTOVERS)]
    return found


def outcome(result, code, word):
    return expect(result.returncode == code and 'outcome: %s' % word in result.stdout,
                  'exit %d, wanted %d (%s): %s%s' % (result.returncode, code, word, result.stdout[-2000:],
                                                     result.stderr[-2000:]))


def record(qpktool, archive, name):
    """The record fields of a member ({} when there is none), with
    'marker' for a delete marker."""
    out = subprocess.run([qpktool, 'lookup', archive, name], capture_output=True, text=True)
    fields = dict(re.findall(r'(\w+)=(\S+)', out.stdout)) if out.returncode == 0 else {}
    if 'flags' in fields and int(fields['flags'], 16) & DELETE_MARKER:
        fields['marker'] = '1'
    return fields


def install(work, product, target, *options):
    """Installs the product into a fresh target and checks what it wrote."""
    result = work.run(os.path.join(product, 'InstallerFileList.xml'), target, '--errors',
                      os.path.join(product, 'm.log'), *options)
    if not outcome(result, 0, 'success'):
        return result
    sums_hold(target, os.path.join(product, 'expected.sha1'))
    return result


def check_install(work):
    P = work.product('p', '--files', '400', '--seed', '1')
    T = os.path.join(work.folder('t'), 'inst')
    result = install(work, P, T, '--trace-chains')
    if failures:
        return
    base = os.path.join(T, 'Data', 'Base.qpk')
    out = subprocess.run([work.qpk, 'verify', base], capture_output=True, text=True)
    expect(out.returncode == 0, 'verify Base.qpk: %s' % (out.stdout + out.stderr)[-1000:])
    x = os.path.join(P, 'x')
    out = subprocess.run([work.qpk, 'extract', base, x], capture_output=True, text=True)
    expect(out.returncode == 0, 'extract Base.qpk: %s' % (out.stdout + out.stderr)[-1000:])
    expected = os.path.join(P, 'qpk-expected')
    for top, _, files in os.walk(expected):
        for name in files:
            relative = os.path.relpath(os.path.join(top, name), expected)
            got = os.path.join(x, relative)
            expect(os.path.isfile(got) and read_bytes(got) == read_bytes(os.path.join(top, name)),
                   'Base.qpk member %s differs' % relative)
    expect(record(work.qpk, base, 'Old\\Gone.bin').get('marker') == '1', 'no delete marker for Old\\Gone.bin')
    for name in BLOCK_MEMBERS:
        want = record(work.qpk, os.path.join(P, 'Product.qpk'), name)
        got = record(work.qpk, base, name)
        same = {key: (want.get(key), got.get(key)) for key in ('size', 'flags', 'crc', 'md5')}
        expect(want and all(a == b for a, b in same.values()), '%s copied with other records: %r' % (name, same))
    finder = subprocess.run(['getfattr', '--only-values', '-n', FINDER_INFO, os.path.join(T, 'ReadMe.txt')],
                            capture_output=True)
    expect(finder.stdout[:8] == b'TEXTttxt', 'ReadMe.txt type and creator: %r' % finder.stdout[:8])

    chains = [line.split(' ') for line in result.stdout.splitlines() if line.startswith('chain ')]
    kinds = {}
    for fields in chains:
        kinds.setdefault(' '.join(fields[1:-1]), set()).add(fields[-1])
    streams = [name for name, found in kinds.items() if 'stream' in found]
    expect(streams == ['Data\\Big\\stream.bin'], 'stream chains: %r' % streams)
    expect(kinds.get('Data\\Big\\limit.bin') == {'memory'}, 'limit.bin: %r' % kinds.get('Data\\Big\\limit.bin'))
    for name in BLOCK_MEMBERS:
        expect(kinds.get(name) == {'blockcopy'}, '%s: %r' % (name, kinds.get(name)))
    for name in ('Empty.txt', 'Old\\Gone.bin'):
        expect(kinds.get(name) == {'direct'}, '%s: %r' % (name, kinds.get(name)))

    log = read(os.path.join(P, 'm.log'))
    expect(re.search(r'^  ERROR: ', log, re.M) is None, 'm.log has errors: %s' % log[-2000:])
    warnings = [line for line in log.splitlines() if line.startswith('WARNING: ')]
    expect(all('deprecated' in line for line in warnings) and warnings, 'm.log warnings: %r' % warnings[:5])
    expect(not leftovers(T), 'left in the target: %r' % leftovers(T)[:5])
    logs = [os.path.join(top, name) for top, _, files in os.walk(work.xdg) for name in files
            if name == 'InstallerErrors.log']
    expect(not logs, 'installer error log written: %r' % logs)

    T1 = os.path.join(work.folder('t1'), 'inst')
    install(work, P, T1, '--cpu-workers', '1')


def same_tree(work, before, target, what):
    expect(work.manifest(before) == work.manifest(target), '%s changed the target' % what)
    expect(not leftovers(target), '%s left %r' % (what, leftovers(target)[:5]))


def check_rollback(work):
    P = work.product('p', '--files', '400', '--seed', '1')
    T = os.path.join(work.folder('t'), 'inst')
    install(work, P, T)
    if failures:
        return
    B = os.path.join(work.folder('b'), 'before')
    subprocess.run(['cp', '-a', T, B], check=True)
    P2 = work.product('p2', '--files', '400', '--seed', '2')
    script = os.path.join(P2, 'InstallerFileList.xml')
    log = os.path.join(P2, 'm.log')

    result = work.run(script, T, '--errors', log, '--fail-from', 'read:300', '--fail-path', 'Product.qpk')
    outcome(result, 1, 'failed')
    expect(re.search(r'^  ERROR: .*\((ReadJob|PassThroughJob)::Execute\)', read(log), re.M) is not None,
           'read failure: no error of the read jobs in m.log')
    same_tree(work, B, T, 'the failed reads')

    os.remove(log)
    result = work.run(script, T, '--errors', log, '--fail', 'move:7', '--no-retry-sleep')
    outcome(result, 1, 'failed')
    expect(re.search(r'^  ERROR: .*\(ConflictManager::ResolveConflicts/', read(log), re.M) is not None,
           'move failure: no commit error in m.log')
    same_tree(work, B, T, 'the failed move')

    result = work.run(os.path.join(P2, 'stop.xml'), T)
    outcome(result, 2, 'stopped')
    same_tree(work, B, T, 'the stop')


def check_bad(work):
    P = work.product('p', '--files', '400', '--seed', '1')
    T = os.path.join(work.folder('t'), 'inst')
    install(work, P, T)
    if failures:
        return
    archive = os.path.join(P, 'Product.qpk')
    before = work.manifest(T)
    with open(archive, 'rb') as source:
        digest = hashlib.sha1(source.read()).hexdigest()
    for name, text in sorted(BAD_TEXTS.items()):
        log = os.path.join(P, 'bad.log')
        if os.path.exists(log):
            os.remove(log)
        result = work.run(os.path.join(BAD, name), T, '--define', 'P=' + P, '--errors', log)
        expect(result.returncode == 1, '%s: exit %d: %s' % (name, result.returncode, result.stdout[-1000:]))
        got = read(log) if os.path.exists(log) else ''
        expect(text in got, '%s: %r not in the log: %s' % (name, text, got[-1500:]))
        expect(work.manifest(T) == before, '%s changed the target' % name)
        with open(archive, 'rb') as source:
            expect(hashlib.sha1(source.read()).hexdigest() == digest, '%s changed Product.qpk' % name)


def check_damaged(work):
    P = work.product('p', '--files', '400', '--seed', '1')
    T = os.path.join(work.folder('t'), 'inst')
    install(work, P, T)
    if failures:
        return
    before = work.manifest(T)
    P3 = work.product('p3', '--files', '400', '--seed', '1', sums=False)
    work.pack(os.path.join(P3, 'good.qpk'), P3, '--checksums', '5')
    with open(os.path.join(P3, 'compressed.txt')) as names:
        fifth = names.read().splitlines()[4]
    subprocess.run([sys.executable, FIXTURES, 'corrupt', os.path.join(P3, 'good.qpk'),
                    os.path.join(P3, 'Product.qpk'), fifth, '--qpktool', work.qpk], check=True)
    log = os.path.join(P3, 'm.log')
    result = work.run(os.path.join(P3, 'InstallerFileList.xml'), T, '--errors', log)
    outcome(result, 1, 'failed')
    expect(re.search(r'^  ERROR: .*DecompressJob::Execute\(\)', read(log), re.M) is not None,
           'damaged %s: no decoding error in m.log: %s' % (fifth, read(log)[-1500:]))
    expect(work.manifest(T) == before, 'the damaged archive changed the target')


def strace_works():
    if shutil.which('strace') is None:
        return False
    probe = subprocess.run(['strace', '-f', '-o', os.devnull, 'true'], capture_output=True)
    return probe.returncode == 0


def check_budget(work):
    if not strace_works():
        print('strace cannot trace here: skipped')
        return SKIP
    C = work.folder('c')
    for n in (1000, 2000):
        S = work.product('s%d' % n, '--small', str(n), '--seed', '3', sums=False)
        work.pack(os.path.join(S, 'Product.qpk'), S)
        command = ['strace', '-f', '-c', '-e', 'trace=%file,%desc', '-o', os.path.join(C, 'calls%d.txt' % n),
                   work.et, 'run', '--operations', os.path.join(S, 'InstallerFileList.xml'), '--target',
                   os.path.join(C, 'i%d' % n), '--localization', LOCALIZATION]
        result = subprocess.run(command, capture_output=True, text=True, env=work.env, timeout=1200)
        outcome(result, 0, 'success')
    sums_hold(os.path.join(C, 'i2000'), os.path.join(work.root, 's2000', 'expected.sha1'))
    result = subprocess.run([sys.executable, CALLS, os.path.join(C, 'calls1000.txt'),
                             os.path.join(C, 'calls2000.txt'), '1000'], capture_output=True, text=True)
    print(result.stdout, end='')
    expect(result.returncode == 0, 'over the budget: %s%s' % (result.stdout, result.stderr))
    return 0


CHECKS = {'install': check_install, 'rollback': check_rollback, 'bad': check_bad, 'damaged': check_damaged,
          'budget': check_budget}


def main(argv):
    if len(argv) != 4 or argv[3] not in CHECKS:
        sys.stderr.write(__doc__)
        return 2
    sys.dont_write_bytecode = True
    work = Work(os.path.abspath(argv[1]), os.path.abspath(argv[2]))
    try:
        code = CHECKS[argv[3]](work)
    finally:
        work.cleanup()
    if code == SKIP:
        return SKIP
    for text in failures:
        print('FAIL: %s' % text)
    return 1 if failures else 0


if __name__ == '__main__':
    sys.exit(main(sys.argv))
