#!/usr/bin/env python3
"""Patch installations end to end over the fixtures of mkpatches.py.

Usage: patch_install_checks.py ENGINETOOL QPKTOOL install|refused|streamed

install: InstallerFileList.xml installs every new file (pairs, the chain,
the whole new files whose old ones exist nowhere, the Ogg patch, the
copy-patch) and the archive container, and the chain trace shows which
patches read their old file. refused: a wrong old file, a wrong legacy old
file and a damaged target digest each fail with their text and leave the
installed tree as it was. streamed: the 150,000,000-byte COPY patch is
streamed; the large difference patch is refused and leaves the tree alone.
Everything is written below a temporary folder.
"""
import os
import re
import shutil
import subprocess
import sys
import tempfile

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(os.path.dirname(os.path.dirname(HERE)))
MANIFEST = os.path.join(HERE, 'manifest.sh')
LOCALIZATION = os.path.join(ROOT, 'Tests', 'Installer', 'Fixtures', 'Runs', 'Localization.xml')


class Work:
    def __init__(self, enginetool, qpktool, huge):
        self.enginetool = enginetool
        self.qpktool = qpktool
        self.folder = tempfile.mkdtemp(prefix='patch-install-')
        self.fixtures = os.path.join(self.folder, 'fixtures')
        self.target = os.path.join(self.folder, 'target', 'inst')
        self.failures = []
        subprocess.run([sys.executable, '-B', os.path.join(HERE, 'mkpatches.py'), '--pairs', '8', '--seed', '1']
                       + ([] if huge else ['--skip-huge']) + [self.fixtures], check=True)
        for name, folder in (('Base.qpk', 'old'), ('Patch.qpk', 'patch')):
            subprocess.run([qpktool, 'create', os.path.join(self.fixtures, name), os.path.join(self.fixtures, folder),
                            '--sector', '16384'], check=True, stdout=subprocess.DEVNULL)

    def run(self, script, log, *options):
        return subprocess.run([self.enginetool, 'run', '--operations', os.path.join(self.fixtures, script),
                               '--target', self.target, '--localization', LOCALIZATION, '--errors',
                               os.path.join(self.folder, log)] + list(options), capture_output=True, text=True)

    def log(self, name):
        with open(os.path.join(self.folder, name), errors='replace') as f:
            return f.read()

    def manifest(self):
        return subprocess.run(['sh', MANIFEST, '--mtime', self.target], capture_output=True, text=True,
                              check=True).stdout

    def expect(self, condition, text):
        if not condition:
            self.failures.append(text)

    def install(self):
        run = self.run('InstallerFileList.xml', 'm.log', '--trace-chains')
        self.expect(run.returncode == 0 and 'outcome: success' in run.stdout,
                    'the install: exit %d, %s' % (run.returncode, self.log('m.log')[-2000:]))
        return run.stdout

    def refused(self, script, log, texts):
        before = self.manifest()
        run = self.run(script, log)
        self.expect(run.returncode == 1, '%s: exit %d' % (script, run.returncode))
        text = self.log(log)
        for wanted in texts:
            self.expect(re.search(wanted, text) is not None, '%s: no %r in %s' % (script, wanted, text[-1500:]))
        self.expect(self.manifest() == before, '%s changed the target' % script)
        return text


def check_install(work):
    trace = work.install()
    sums = subprocess.run(['sha1sum', '--quiet', '-c', os.path.join(work.fixtures, 'expected.sha1')],
                          cwd=work.target, capture_output=True, text=True)
    work.expect(sums.returncode == 0, 'installed sums: %s' % sums.stdout[-2000:])
    container = os.path.join(work.target, 'Data', 'Patched.qpk')
    work.expect(subprocess.run([work.qpktool, 'verify', container], capture_output=True).returncode == 0,
                'the container does not verify')
    extracted = os.path.join(work.folder, 'x')
    subprocess.run([work.qpktool, 'extract', container, extracted], check=True, stdout=subprocess.DEVNULL)
    diff = subprocess.run(['diff', '-r', os.path.join(work.fixtures, 'patched-expected'), extracted],
                          capture_output=True, text=True)
    work.expect(diff.returncode == 0, 'the container holds other files: %s' % diff.stdout[-1000:])
    for line in ('setup Data\\Chain\\c.bin source patches=2', 'setup Data\\New\\fresh.bin nosource patches=1',
                 'setup Data\\New\\fresh2.bin nosource patches=1', 'setup Sound\\b.wav nosource patches=1',
                 'chain Data\\New\\cp.bin memory'):
        work.expect(line in trace.splitlines(), 'no trace line %r' % line)


def check_refused(work):
    work.install()
    work.refused('wrongsource.xml', 'w.log',
                 [r'MD5 mismatch: expected 0x[0-9A-F]{32}, actual 0x[0-9A-F]{32}.*PTCApply_BSDiff failed'])
    work.refused('wrongsource-legacy.xml', 'wl.log', [r'CRC mismatch.*PTCApply_BSDiff failed'])
    text = work.refused('digest.xml', 'g.log', [r'MD5 mismatch.*\(NXUpdate::PTCApply\)'])
    work.expect('PTCApply_BSDiff failed' not in text, 'digest.xml: the source check failed')


def check_streamed(work):
    run = work.run('big.xml', 'b.log', '--trace-chains')
    work.expect(run.returncode == 0 and 'chain Data\\Huge\\big.bin stream' in run.stdout.splitlines(),
                'big.xml: exit %d, %s' % (run.returncode, run.stdout[-500:]))
    sums = subprocess.run(['sha1sum', '--quiet', '-c', '-'], cwd=work.target, capture_output=True, text=True,
                          input=''.join(line for line in open(os.path.join(work.fixtures, 'expected.sha1'))
                                        if 'Data/Huge/big.bin' in line))
    work.expect(sums.returncode == 0, 'big.bin: %s' % sums.stdout)
    work.refused('bigdiff.xml', 'd.log', [r'cannot be applied in pieces\.', r'\(CopyPatchJob::Execute\)'])
    temps = [os.path.join(top, name) for top, _, names in os.walk(work.target) for name in names
             if name.endswith('.temp')]
    work.expect(not temps, 'left behind: %s' % temps)


CHECKS = {'install': check_install, 'refused': check_refused, 'streamed': check_streamed}


def main():
    if len(sys.argv) != 4 or sys.argv[3] not in CHECKS:
        sys.exit(__doc__)
    work = Work(os.path.abspath(sys.argv[1]), os.path.abspath(sys.argv[2]), sys.argv[3] == 'streamed')
    try:
        CHECKS[sys.argv[3]](work)
    finally:
        shutil.rmtree(work.folder, ignore_errors=True)
    for failure in work.failures:
        print('FAIL ' + failure)
    print('%s: %d failures' % (sys.argv[3], len(work.failures)))
    return 1 if work.failures else 0


if __name__ == '__main__':
    sys.exit(main())
