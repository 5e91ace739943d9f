#!/usr/bin/env python3
"""End-to-end installations with `enginetool run` into folders on disk.

    run_checks.py ENGINETOOL CHECK    CHECK: clean, replace, nondestructive,
                                      failures, faults, stop, postflight,
                                      bad-input, archive, options
Each run gets fresh copies of the fixture trees of
Tests/Installer/Fixtures/Runs and private XDG folders, so the temporary
data folder can be seen to go. Trees are compared with manifest.sh: with
a committed expected manifest without times, and with the before-tree
including times, so a file the run should have left alone must keep the
fixed mtime the copy gave it. Exit 0 when the check holds; otherwise the
failures are printed.
"""
import os
import re
import shutil
import subprocess
import sys
import tempfile
from concurrent.futures import ThreadPoolExecutor

HERE = os.path.dirname(os.path.abspath(__file__))
MANIFEST = os.path.join(HERE, 'manifest.sh')
RUNS = os.path.normpath(os.path.join(HERE, '..', 'Fixtures', 'Runs'))
LOCALIZATION = os.path.join(RUNS, 'Localization.xml')
BASIC = os.path.join(RUNS, 'basic', 'InstallerFileList.xml')
REPLACE = os.path.join(RUNS, 'replace', 'InstallerFileList.xml')
FIXED_MTIME = 1577836800
NONDESTRUCTIVE_LINE = (' CANCEL: Installation completed successfully in non-destructive mode. '
                       'All changes have been undone.')

failures = []


def expect(condition, text):
    if not condition:
        failures.append(text)


class Run:
    """One finished run: its exit code, output, message log and target."""

    def __init__(self, work, name, target, completed, log):
        self.name = name
        self.target = target
        self.code = completed.returncode
        self.out = completed.stdout
        self.err = completed.stderr
        self.log = open(log).read() if os.path.exists(log) else ''
        self.temp_left = leftover_temp_data(os.path.join(work, name + '.xdg'))

    def describe(self):
        return '%s: exit %d\nstdout: %s\nstderr: %s\nlog: %s' % (self.name, self.code, self.out, self.err, self.log)

    def manifest(self, mtime=False):
        return manifest(self.target, mtime)


def manifest(root, mtime=False):
    command = ['sh', MANIFEST, '--mtime', root] if mtime else ['sh', MANIFEST, root]
    return subprocess.run(command, capture_output=True, text=True, check=True).stdout


def expected(name):
    with open(os.path.join(RUNS, name, 'expected.manifest')) as source:
        return source.read()


def copy_before(work, name):
    """A copy of replace/before/ with fixed modes and mtimes."""
    target = os.path.join(work, name)
    shutil.copytree(os.path.join(RUNS, 'replace', 'before'), target)
    for folder, folders, files in os.walk(target):
        for entry in folders:
            os.chmod(os.path.join(folder, entry), 0o755)
        for entry in files:
            path = os.path.join(folder, entry)
            os.chmod(path, 0o644)
            os.utime(path, (FIXED_MTIME, FIXED_MTIME))
    return target


_before = {}


def before_manifest(work):
    if work not in _before:
        _before[work] = manifest(copy_before(work, 'before-reference'), mtime=True)
    return _before[work]


def leftover_temp_data(xdg):
    """What is left in the private temporary-items folder."""
    folder = os.path.join(xdg, 'runtime', 'corvalde')
    return sorted(os.listdir(folder)) if os.path.isdir(folder) else []


def variant(work, name, extra, nonfatal=False):
    """The replace script with extra elements before its end."""
    with open(REPLACE) as source:
        text = source.read()
    if nonfatal:
        extra = '<test_nonfatal>\n' + extra + '</test_nonfatal>\n'
    path = os.path.join(work, name + '.xml')
    with open(path, 'w') as out:
        out.write(text.replace('</then>', extra + '</then>'))
    return path


def run(tool, work, name, script, target, *options, timeout_signal=None):
    log = os.path.join(work, name + '.log')
    xdg = os.path.join(work, name + '.xdg')
    env = dict(os.environ)
    for variable, folder in (('XDG_RUNTIME_DIR', 'runtime'), ('XDG_CONFIG_HOME', 'config'),
                             ('XDG_DATA_HOME', 'data'), ('XDG_CACHE_HOME', 'cache'), ('HOME', 'home')):
        path = os.path.join(xdg, folder)
        os.makedirs(path, mode=0o700)
        env[variable] = path
    command = [tool, 'run', script, '--target', target, '--localization', LOCALIZATION, '--errors', log, *options]
    if timeout_signal is not None:
        command = ['timeout', '--preserve-status', '-s', 'INT', str(timeout_signal), *command]
    completed = subprocess.run(command, capture_output=True, text=True, env=env, timeout=300)
    return Run(work, name, target, completed, log)


def expect_outcome(result, code, outcome):
    expect(result.code == code and ('outcome: %s\n' % outcome) in result.out,
           'expected exit %d and outcome %s\n%s' % (code, outcome, result.describe()))
    expect(result.temp_left == [], '%s: temporary data left: %r' % (result.name, result.temp_left))


def without_times(text):
    return ''.join(' '.join(line.split(' ')[:5]) + '\n' if line.split(' ')[1:2] == ['f'] else line + '\n'
                   for line in text.splitlines())


def expect_tree(result, wanted, what, before=None):
    """wanted: the before-tree's manifest with times (before_manifest), or an
    expected manifest without times. With before given, every file that the
    expected state shares with the before-tree was left alone and must keep
    its time as well."""
    if any(line.split(' ')[1] == 'f' and len(line.split(' ')) == 6 for line in wanted.splitlines()):
        got = result.manifest(mtime=True)
    else:
        got = result.manifest()
        if before is not None:
            timed = {without_times(line).rstrip('\n'): line for line in result.manifest(mtime=True).splitlines()}
            for line in before.splitlines():
                key = without_times(line).rstrip('\n')
                if line.split(' ')[1] == 'f' and key in wanted.splitlines():
                    expect(timed.get(key) == line, '%s: %s was rewritten' % (result.name, line.split(' ')[0]))
    expect(got == wanted, '%s: tree is not %s:\n%s\nwanted:\n%s' % (result.name, what, got, wanted))


def expect_no_temp(result):
    left = subprocess.run(['find', result.target, '-name', '*.temp', '-o', '-name', '*.Trash'],
                          capture_output=True, text=True).stdout
    expect(left == '', '%s: left over: %r' % (result.name, left))


def log_blocks(log):
    return log.count('====  Message Log ')


def check_clean(tool, work):
    target = os.path.join(work, 'T')
    os.makedirs(target)
    result = run(tool, work, 'clean', BASIC, target)
    expect_outcome(result, 0, 'success')
    expect_tree(result, expected('basic'), 'basic/expected.manifest')
    expect_no_temp(result)
    status = [line for line in result.log.splitlines() if re.match(r'^ ?[A-Z ]{6,7}: ', line)
              and not line.startswith('CLICKED: ')]
    expect(log_blocks(result.log) == 1 and status == ['MESSAGE: The installation completed successfully.'],
           'clean: message log %r' % result.log)


def check_replace(tool, work):
    result = run(tool, work, 'replace', REPLACE, copy_before(work, 'T'))
    expect_outcome(result, 0, 'success')
    expect_tree(result, expected('replace'), 'replace/expected.manifest', before_manifest(work))
    expect_no_temp(result)


def check_nondestructive(tool, work):
    result = run(tool, work, 'nondestructive', REPLACE, copy_before(work, 'T'), '--nondestructive')
    expect_outcome(result, 2, 'stopped')
    expect_tree(result, before_manifest(work), 'before/')
    expect_no_temp(result)
    expect(NONDESTRUCTIVE_LINE in result.log.splitlines(), 'nondestructive: log %r' % result.log)


def check_failures(tool, work):
    before = before_manifest(work)
    cases = [
        ('jobs', variant(work, 'jobs', '<test_jobs count="50" fail_at="7"/>\n'), [],
         lambda log: '  ERROR: test job 7 failed' in log.splitlines()),
        ('move', REPLACE, ['--fail', 'move:2', '--no-retry-sleep'],
         lambda log: re.search(r'^  ERROR: .*\(ConflictManager::ResolveConflicts/', log, re.M) is not None),
        ('result', variant(work, 'result', '<test_result phase="execute" code="3"/>\n'), [],
         lambda log: re.search(r'^  ERROR: ', log, re.M) is not None),
    ]
    for name, script, options, log_holds in cases:
        result = run(tool, work, name, script, copy_before(work, 'T-' + name), *options)
        expect_outcome(result, 1, 'failed')
        expect_tree(result, before, 'before/')
        expect_no_temp(result)
        expect(log_holds(result.log), '%s: log %r' % (name, result.log))
    script = variant(work, 'nonfatal', '<test_result phase="execute" code="3"/>\n', nonfatal=True)
    result = run(tool, work, 'nonfatal', script, copy_before(work, 'T-nonfatal'))
    expect_outcome(result, 0, 'success')
    expect_tree(result, expected('replace'), 'replace/expected.manifest', before)


FAULT_OPERATIONS = ('move', 'create', 'mkdir')


def check_faults(tool, work):
    """The basic and replace runs with the N-th move, create or mkdir failing,
    for every N the run reaches: a run that fails leaves the before-tree, one
    that gets over the fault leaves the after-tree, and neither leaves a
    working file, a trash folder or temporary data. A clean run with --count
    says how many calls there are; at N one past that the run must succeed."""
    before = before_manifest(work)
    fixtures = {
        'basic': (BASIC, lambda name: os.makedirs(os.path.join(work, name)) or os.path.join(work, name), '',
                  expected('basic'), None),
        'replace': (REPLACE, lambda name: copy_before(work, name), before, expected('replace'), before),
    }
    runs = []
    for fixture, (script, make, _, after, kept) in fixtures.items():
        for operation in FAULT_OPERATIONS:
            name = 'count-%s-%s' % (fixture, operation)
            counted = run(tool, work, name, script, make('T-' + name), '--count', operation)
            expect_outcome(counted, 0, 'success')
            expect_tree(counted, after, '%s/expected.manifest' % fixture, kept)
            found = re.search(r'^count: (\d+)$', counted.out, re.M)
            expect(found is not None and int(found.group(1)) > 0, '%s: no calls counted\n%s' % (name, counted.describe()))
            calls = int(found.group(1)) if found is not None else 0
            runs.extend((fixture, operation, n, calls) for n in range(1, calls + 2))

    outcomes = {}

    def one(case):
        fixture, operation, n, calls = case
        script, make, unchanged, after, kept = fixtures[fixture]
        name = 'fail-%s-%s-%d' % (fixture, operation, n)
        result = run(tool, work, name, script, make('T-' + name), '--fail', '%s:%d' % (operation, n),
                     '--no-retry-sleep')
        if n > calls or result.code == 0:
            # Past the last call, or a fault the run got over (a retry with
            # another name): the installation is complete.
            expect_outcome(result, 0, 'success')
            expect_tree(result, after, '%s/expected.manifest' % fixture, kept)
        else:
            expect_outcome(result, 1, 'failed')
            expect_tree(result, unchanged, 'the before-tree')
        expect_no_temp(result)
        outcomes[(fixture, operation, n)] = 'success' if result.code == 0 else 'failed'

    with ThreadPoolExecutor(max_workers=max(1, min(4, os.cpu_count() or 1))) as pool:
        list(pool.map(one, runs))
    failed = sum(1 for outcome in outcomes.values() if outcome == 'failed')
    got_over = sorted('%s %s:%d' % (fixture, operation, n) for (fixture, operation, n), outcome in outcomes.items()
                      if outcome == 'success' and n <= dict(((f, o), c) for f, o, _, c in runs)[(fixture, operation)])
    print('fault runs: %d, failed and left the before-tree: %d, got over the fault: %s'
          % (len(outcomes), failed, ', '.join(got_over) or 'none'))


def check_stop(tool, work):
    before = before_manifest(work)
    # 400 jobs of 50 ms outlast the two seconds on up to ten workers of the
    # CPU pool (processors less two); more workers get more jobs.
    workers = max(1, (os.cpu_count() or 1) - 2)
    count = max(400, workers * 120)
    jobs = variant(work, 'signal', '<test_jobs count="%d" delay_ms="50"/>\n' % count)
    result = run(tool, work, 'signal', jobs, copy_before(work, 'T-signal'), timeout_signal=2)
    expect_outcome(result, 2, 'stopped')
    expect_tree(result, before, 'before/')
    expect_no_temp(result)
    result = run(tool, work, 'execute', variant(work, 'execute', '<test_stop phase="execute"/>\n'),
                 copy_before(work, 'T-execute'))
    expect_outcome(result, 2, 'stopped')
    expect_tree(result, before, 'before/')
    result = run(tool, work, 'postflight', variant(work, 'postflight', '<test_stop phase="postflight"/>\n'),
                 copy_before(work, 'T-postflight'))
    expect_outcome(result, 0, 'success')
    expect_tree(result, expected('replace'), 'replace/expected.manifest', before)


def check_postflight(tool, work):
    script = variant(work, 'late', '<test_result phase="postflight" code="3"/>\n')
    result = run(tool, work, 'late', script, copy_before(work, 'T'))
    expect_outcome(result, 1, 'failed')
    expect(re.search(r'^WARNING: .*\(InstallerEngine::Install\)$', result.log, re.M) is not None,
           'postflight: log %r' % result.log)
    expect_tree(result, expected('replace'), 'replace/expected.manifest', before_manifest(work))


def check_bad_input(tool, work):
    before = before_manifest(work)
    folder = os.path.join(work, 'script-folder')
    os.makedirs(folder)
    cases = [
        ('unclosed', os.path.join(RUNS, 'bad', 'unclosed.xml'), r'^  ERROR: Expat: .* line 5 '),
        ('unregistered', os.path.join(RUNS, 'bad', 'create_folder.xml'),
         r'^  ERROR: Unrecognized attribute "create_folder"\. \(AttributeParser::Parse\)$'),
        ('folder', folder, r'^  ERROR: No internal archive\. \(OpenInternalArchive\)$'),
    ]
    for name, script, pattern in cases:
        result = run(tool, work, name, script, copy_before(work, 'T-' + name))
        expect_outcome(result, 1, 'failed')
        expect(re.search(pattern, result.log, re.M) is not None, '%s: log %r' % (name, result.log))
        expect_tree(result, before, 'before/')
        expect_no_temp(result)


def check_archive(tool, work):
    """The script and the notes page from the internal archive; the notes
    page goes through the temporary data folder, which the run deletes."""
    source = os.path.join(work, 'archive-source')
    os.makedirs(os.path.join(source, 'InstallCD', 'InstallerFileList'))
    shutil.copy(BASIC, os.path.join(source, 'InstallCD', 'InstallerFileList', 'InstallerFileList.xml'))
    with open(os.path.join(source, 'patch.html'), 'w') as out:
        out.write('<html>notes</html>\n')
    archive = os.path.join(work, 'internal.qpk')
    qpktool = os.path.join(os.path.dirname(tool), 'qpktool')
    made = subprocess.run([qpktool, 'create', archive, source], capture_output=True, text=True)
    expect(made.returncode == 0, 'qpktool create: %s' % (made.stdout + made.stderr))
    target = os.path.join(work, 'T')
    os.makedirs(target)
    # No file stands at the script's name, so it is read from the archive.
    result = run(tool, work, 'archive', os.path.join(work, 'no-such-script'), target, '--internal-archive', archive,
                 '--verbose')
    expect_outcome(result, 0, 'success')
    expect_tree(result, expected('basic'), 'basic/expected.manifest')
    notes = re.search(r'^progress sheet: (.*/patch\.html)$', result.err, re.M)
    expect(notes is not None and notes.group(1).startswith(os.path.join(work, 'archive.xdg', 'runtime', 'corvalde')),
           'archive: notes page %r' % result.err)
    expect(notes is None or not os.path.exists(notes.group(1)), 'archive: the notes page is still there')


def check_options(tool, work):
    """Run conditions and defined symbols reach the script; a usage error
    exits 64."""
    script = os.path.join(work, 'options.xml')
    with open(script, 'w') as out:
        out.write('<then>\n<test_pass/>\n<if true_condition="WithExtra">\n'
                  '<test_file path="{OriginalInstallPath}\\{ExtraName}" text="extra"/>\n</if>\n</then>\n')
    for name, options, listing in (('with', ['--conditions', 'First,WithExtra', '--define', 'ExtraName=extra.txt',
                                             '--define', 'Unused=1'], ['extra.txt']),
                                   ('without', ['--define', 'ExtraName=extra.txt'], [])):
        target = os.path.join(work, 'T-' + name)
        os.makedirs(target)
        result = run(tool, work, name, script, target, *options)
        expect_outcome(result, 0, 'success')
        expect(sorted(os.listdir(target)) == listing, '%s: %r' % (name, os.listdir(target)))
    target = os.path.join(work, 'T-usage')
    os.makedirs(target)
    for bad in ([], ['--option', 'nosuchoption=1'], ['--option', 'WeakSignatureCheck=1'], ['--option', '=1'],
                ['--option', 'weaksignaturecheck'], ['--disc-wait', '-1'], ['--disc-wait', 'soon']):
        args = [tool, 'run', BASIC] + ([] if not bad else ['--target', target] + bad)
        usage = subprocess.run(args, capture_output=True, text=True)
        expect(usage.returncode == 64 and 'usage:' in usage.stderr, '%r: exit %d' % (bad, usage.returncode))
    expect(os.listdir(target) == [], 'usage errors wrote %r' % os.listdir(target))


CHECKS = {
    'clean': check_clean,
    'replace': check_replace,
    'nondestructive': check_nondestructive,
    'failures': check_failures,
    'faults': check_faults,
    'stop': check_stop,
    'postflight': check_postflight,
    'bad-input': check_bad_input,
    'archive': check_archive,
    'options': check_options,
}


def main():
    if len(sys.argv) != 3 or sys.argv[2] not in CHECKS:
        print(__doc__)
        return 2
    tool = os.path.abspath(sys.argv[1])
    os.umask(0o022)
    with tempfile.TemporaryDirectory(prefix='engine-run-') as work:
        CHECKS[sys.argv[2]](tool, work)
    for failure in failures:
        print(failure)
    return 1 if failures else 0


if __name__ == '__main__':
    sys.exit(main())
