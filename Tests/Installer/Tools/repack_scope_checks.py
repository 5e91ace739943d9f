#!/usr/bin/env python3
"""The repack_into element and its three targets through
`enginetool run --operations`, over the fixtures of
`repack_fixtures.py targets`.

    repack_scope_checks.py ENGINETOOL CHECK
        file      plain files: sums, the type and creator from the block or
                  the item, none for a 4-character value, no *.temp left
        fork      data forks without their trailer, resource forks in the
                  sidecar, Finder information, in one write and in 10-byte
                  chunks
        qpk       300 members of one archive: verified, the compression
                  rule, a delete marker, an aborted member, the extracted
                  tree, no write-cache backup left
        failures  a failure, a stop and a bad fork item after the archive
                  run leave the tree as it was, times included
        bad       scripts refused before anything is written
        hostile   a link planted at the working file's sidecar is refused,
                  never followed, and goes with the rollback

Every run has its own temporary folder. Exit 0 when the check holds;
otherwise the failures are printed.
"""
import os
import shutil
import subprocess
import sys
import tempfile

sys.dont_write_bytecode = True  # no __pycache__ in the checkout
HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
import operations_support as support  # noqa: E402
import repack_fixtures_targets as fixtures  # noqa: E402
import sidecar  # noqa: E402
from operations_support import expect  # noqa: E402

ROOT = os.path.normpath(os.path.join(HERE, '..', '..', '..'))
RUN_LOCALIZATION = os.path.join(ROOT, 'Tests', 'Installer', 'Fixtures', 'Runs', 'Localization.xml')
MANIFEST = os.path.join(HERE, 'manifest.sh')
FINDER_INFO_HEADER = os.path.join(ROOT, 'Platform', 'FinderInfo.h')


def finder_info_attribute():
    for line in open(FINDER_INFO_HEADER):
        if 'kFinderInfoAttribute = "' in line:
            return line.split('"')[1]
    raise SystemExit('no kFinderInfoAttribute in ' + FINDER_INFO_HEADER)


class Check:
    def __init__(self, tool, root):
        self.tool = tool
        self.qpktool = os.path.join(os.path.dirname(tool), 'qpktool')
        self.root = root
        self.fixtures = os.path.join(root, 'F')
        fixtures.main(['targets', self.fixtures])
        self.count = 0

    def f(self, *parts):
        return os.path.join(self.fixtures, *parts)

    def fresh_target(self):
        self.count += 1
        folder = os.path.join(self.root, 'run%d' % self.count)
        os.makedirs(folder)
        return os.path.join(folder, 't')

    def run(self, script, target, log=None, options=()):
        command = [self.tool, 'run', '--operations', self.f(script), '--target', target,
                   '--localization', RUN_LOCALIZATION, *options]
        if log is not None:
            command += ['--errors', log]
        done = subprocess.run(command, capture_output=True, text=True, timeout=300)
        text = open(log).read() if log is not None and os.path.exists(log) else ''
        return done, text

    def qpk(self, *args):
        return subprocess.run([self.qpktool, *args], capture_output=True, text=True, timeout=300)


def manifest(folder, mtime=True):
    if not os.path.exists(folder):
        return ''
    command = ['sh', MANIFEST] + (['--mtime'] if mtime else []) + [folder]
    return subprocess.run(command, capture_output=True, text=True, check=True).stdout


def named(root, suffix):
    found = []
    for folder, folders, files in os.walk(root):
        found += [os.path.join(folder, name) for name in folders + files if name.endswith(suffix)]
    return found


def describe(done, log=''):
    return 'exit %d\nstdout: %s\nstderr: %s\nlog: %s' % (done.returncode, done.stdout, done.stderr, log)


def finder_info(path):
    try:
        return os.getxattr(path, finder_info_attribute(), follow_symlinks=False)
    except OSError:
        return None


def check_file(c):
    target = c.fresh_target()
    log = os.path.join(c.root, 'm.log')
    done, text = c.run('file.xml', target, log)
    expect(done.returncode == 0 and 'outcome: success\n' in done.stdout, 'file.xml: ' + describe(done, text))
    sums = subprocess.run(['sha1sum', '--quiet', '-c', c.f('file.sha1')], cwd=target, capture_output=True, text=True)
    expect(sums.returncode == 0, 'file.sha1: ' + sums.stdout + sums.stderr)
    expected = {'Docs/ReadMe.txt': b'TEXTttxt', 'Bin/Seven.bin': b'BINAGAME', 'Tool.bin': b'APPLGAME',
                'Short.dat': None, 'Empty.dat': None, 'One.dat': None}
    for name, code in expected.items():
        info = finder_info(os.path.join(target, name))
        got = None if info is None else info[:8]
        expect(got == code, '%s: type and creator %r, expected %r' % (name, got, code))
    expect(not named(target, '.temp'), 'temporary files left: %s' % named(target, '.temp'))


def check_fork(c):
    target = c.fresh_target()
    done, text = c.run('fork.xml', target)
    expect(done.returncode == 0, 'fork.xml: ' + describe(done, text))
    data = open(c.f('data', 'Icon.data'), 'rb').read()
    rsrc = open(c.f('data', 'Icon.rsrc'), 'rb').read()
    for name in ('Icon', 'Icon2'):
        path = os.path.join(target, name)
        expect(os.path.exists(path) and open(path, 'rb').read() == data, '%s: the data fork differs' % name)
        side = os.path.join(target, '._' + name)
        got = sidecar.entry(side, 2) if os.path.exists(side) else None
        expect(got == rsrc, '%s: the resource fork differs (%r bytes)' % (name, None if got is None else len(got)))
        info = finder_info(path)
        expect(info is not None and info[:10].hex() == '4150504c47414d450400',
               '%s: Finder information %r' % (name, info))
        for left in ('._%s.temp' % name, '%s.temp' % name):
            expect(not os.path.lexists(os.path.join(target, left)), 'left behind: ' + left)


def names(c, archive):
    """{name: block index} from qpktool names."""
    done = c.qpk('names', archive)
    expect(done.returncode == 0, 'qpktool names: ' + done.stdout + done.stderr)
    return {line.rsplit('\t', 1)[0]: int(line.rsplit('\t', 1)[1]) for line in done.stdout.splitlines() if '\t' in line}


def records(c, archive):
    """{name: flags} from qpktool records, by the block index of each name."""
    done = c.qpk('records', archive)
    expect(done.returncode == 0, 'qpktool records: ' + done.stdout + done.stderr)
    blocks = {}
    for line in done.stdout.splitlines():
        index, _, rest = line.partition(' ')
        fields = dict(part.split('=', 1) for part in rest.split() if '=' in part)
        if index.isdigit() and 'flags' in fields:
            blocks[int(index)] = int(fields['flags'], 16)
    return {name: blocks[index] for name, index in names(c, archive).items() if index in blocks}


def run_archive(c):
    target = c.fresh_target()
    done, text = c.run('qpk.xml', target)
    expect(done.returncode == 0, 'qpk.xml: ' + describe(done, text))
    return target


def check_qpk(c):
    target = run_archive(c)
    archive = os.path.join(target, 'Data', 'Base.qpk')
    done = c.qpk('verify', archive)
    expect(done.returncode == 0, 'qpktool verify: ' + done.stdout + done.stderr)
    info = c.qpk('info', archive)
    expect('sector-size=16384' in info.stdout.split(), 'qpktool info: ' + info.stdout + info.stderr)
    flags = records(c, archive)
    for index in range(fixtures.MEMBER_COUNT):
        if index == fixtures.ABORTED:
            continue
        name = fixtures.member_name(index)
        stored = os.path.splitext(name)[1].lower() in ('.qpk', '.avi', '.zip', '.mp3', '.smk', '.bik')
        expect(name in flags, 'no record of ' + name)
        if name in flags:
            expect(bool(flags[name] & 0x200) != stored, '%s: flags %#x' % (name, flags[name]))
    listed = names(c, archive)
    marked = fixtures.member_name(fixtures.DELETE_MARKED)
    expect(marked in listed, 'the delete-marked member is not listed')
    expect(fixtures.member_name(fixtures.ABORTED) not in listed, 'the aborted member is listed')
    extracted = os.path.join(target, 'x')
    done = c.qpk('extract', archive, extracted)
    expect(done.returncode == 0, 'qpktool extract: ' + done.stdout + done.stderr)
    diff = subprocess.run(['diff', '-r', c.f('qpk-expected'), extracted], capture_output=True, text=True)
    expect(diff.returncode == 0 and diff.stdout == '', 'extracted tree differs: ' + diff.stdout[:2000])
    expect(not named(target, '.writeCacheBackup'), 'write-cache backups left')


def check_failures(c):
    target = run_archive(c)
    before = manifest(target)
    log = os.path.join(c.root, 'f.log')
    runs = (('qpk-fail.xml', 1, ()), ('qpk-stop.xml', 2, ()),
            ('fork-bad.xml', 1, ('Couldn\'t identify destination fork of "Icon"', '(ForkTarget::Open)')))
    for script, code, texts in runs:
        done, text = c.run(script, target, log)
        expect(done.returncode == code, '%s: expected exit %d\n%s' % (script, code, describe(done, text)))
        for wanted in texts:
            expect(wanted in text, '%s: the log lacks %r\n%s' % (script, wanted, text))
        after = manifest(target)
        expect(after == before, '%s changed the tree:\n%s\n---\n%s' % (script, before, after))


def check_bad(c):
    cases = (('type', ('Unrecognized repack type "zip".', '(OpenRepackTarget::SetRepackType)')),
             ('notype', ('Repack type left unspecified.', '(OpenRepackTarget::Validate)')),
             ('recursive', ('(UninstallInfo::ValidateForFile)',)),
             ('nested', ('Nested repack_into blocks are not allowed.',)),
             ('longpath', ('(OpenRepackTarget::InternalExecute)',)))
    for name, texts in cases:
        target = c.fresh_target()
        os.makedirs(target)
        with open(os.path.join(target, 'kept.txt'), 'w') as out:
            out.write('kept\n')
        before = manifest(target)
        log = os.path.join(c.root, 'bad-%s.log' % name)
        done, text = c.run('bad-%s.xml' % name, target, log)
        expect(done.returncode == 1, 'bad-%s.xml: expected exit 1\n%s' % (name, describe(done, text)))
        for wanted in texts:
            expect(wanted in text, 'bad-%s.xml: the log lacks %r\n%s' % (name, wanted, text))
        expect(manifest(target) == before, 'bad-%s.xml changed the tree' % name)
        expect(not named(os.path.dirname(target), '.temp'), 'bad-%s.xml left temporary files' % name)


def check_hostile(c):
    target = c.fresh_target()
    os.makedirs(target)
    os.symlink(c.f('victim'), os.path.join(target, '._Icon.temp'))
    log = os.path.join(c.root, 'h.log')
    done, text = c.run('fork.xml', target, log)
    expect(done.returncode == 1, 'fork.xml over the link: expected exit 1\n' + describe(done, text))
    expect(any(line.startswith('  ERROR: ') and 'Icon.temp' in line for line in text.splitlines()),
           'no ERROR line names Icon.temp:\n' + text)
    expect(open(c.f('victim')).read() == 'keep\n', 'the victim changed')
    left = os.listdir(target)
    expect(left == [], 'left in the target: %s' % left)


CHECKS = {'file': check_file, 'fork': check_fork, 'qpk': check_qpk, 'failures': check_failures,
          'bad': check_bad, 'hostile': check_hostile}


def main(argv):
    if len(argv) != 3 or argv[2] not in CHECKS:
        sys.stderr.write(__doc__)
        return 2
    root = tempfile.mkdtemp(prefix='repack-scope-')
    try:
        CHECKS[argv[2]](Check(os.path.abspath(argv[1]), root))
    finally:
        shutil.rmtree(root, ignore_errors=True)
    for failure in support.failures:
        print('FAIL: ' + failure)
    return 1 if support.failures else 0


if __name__ == '__main__':
    sys.exit(main(sys.argv))
