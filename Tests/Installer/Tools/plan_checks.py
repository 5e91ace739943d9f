#!/usr/bin/env python3
"""End-to-end checks of `enginetool plan` against trees on disk.

    plan_checks.py ENGINETOOL CHECK    CHECK: commit, faults, fault-options, rollback, order,
                                       links, refused, case
Each check works on fresh copies of a fixture tree made here, and compares
trees with manifest.sh. Exit 0 when the check holds; otherwise the failures
are printed.
"""
import os
import re
import shutil
import subprocess
import sys
import tempfile

HERE = os.path.dirname(os.path.abspath(__file__))
MANIFEST = os.path.join(HERE, 'manifest.sh')
failures = []

COMMIT_PLAN = 'pass\nfile new/n.txt text=N\nfile old.txt conflict=replace text=2\ndelete-folder gone\n'


def expect(condition, text):
    if not condition:
        failures.append(text)


def run(tool, *args):
    return subprocess.run([tool, 'plan', *args], capture_output=True, text=True)


def manifest(root):
    return subprocess.run(['sh', MANIFEST, '--mtime', root], capture_output=True, text=True, check=True).stdout


def build(root, items):
    """items: {relative path: text}, a path ending in "/" is a folder."""
    os.makedirs(root)
    for path, text in items.items():
        full = os.path.join(root, path)
        if path.endswith('/'):
            os.makedirs(full, exist_ok=True)
            continue
        os.makedirs(os.path.dirname(full), exist_ok=True)
        with open(full, 'w') as out:
            out.write(text)
        os.utime(full, (1577836800, 1577836800))
    return root


def commit_tree(work, name):
    return build(os.path.join(work, name), {'old.txt': '1', 'keep/a': '2', 'gone/b': '3'})


def write_plan(work, text):
    path = os.path.join(work, 'plan.txt')
    with open(path, 'w') as out:
        out.write(text)
    return path


def sha1(text):
    import hashlib
    return hashlib.sha1(text.encode()).hexdigest()


def check_commit(tool, work):
    plan = write_plan(work, COMMIT_PLAN)
    tree = commit_tree(work, 'T')
    out = run(tool, '--root', tree, plan)
    expect(out.returncode == 0, 'commit exit %d: %s' % (out.returncode, out.stdout + out.stderr))
    lines = [line.split(' ') for line in manifest(tree).splitlines()]
    listed = [(fields[0], fields[4] if fields[1] == 'f' else None) for fields in lines]
    expect(listed == [('keep/', None), ('keep/a', sha1('2')), ('new/', None), ('new/n.txt', sha1('N')),
                      ('old.txt', sha1('2'))], 'manifest %r' % listed)
    left = subprocess.run(['find', tree, '-name', '*.temp', '-o', '-name', '*.Trash'], capture_output=True, text=True)
    expect(left.stdout == '', 'left over: %r' % left.stdout)
    changes = re.findall(r'(InstalledFolder|InstalledFile|DeletedFile|DeletedFolder)(\S*?)&gt;', out.stdout)
    expect(changes == [('InstalledFolder', tree + '/new'), ('InstalledFile', tree + '/new/n.txt'),
                       ('InstalledFile', tree + '/old.txt'), ('DeletedFile', tree + '/gone/b'),
                       ('DeletedFolder', tree + '/gone')], 'net changes %r' % changes)


def check_faults(tool, work):
    plan = write_plan(work, COMMIT_PLAN)
    before = manifest(commit_tree(work, 'T0'))
    for operation in ('move', 'create', 'mkdir'):
        counted = run(tool, '--root', commit_tree(work, 'count-' + operation), plan, '--count', operation)
        expect(counted.returncode == 0, '%s count run exit %d' % (operation, counted.returncode))
        calls = int(counted.stdout.strip())
        expect(calls > 0, '%s: no calls counted' % operation)
        for k in range(1, calls + 1):
            tree = commit_tree(work, 'T-%s-%d' % (operation, k))
            out = run(tool, '--root', tree, plan, '--fail', '%s:%d' % (operation, k), '--no-retry-sleep')
            expect(out.returncode == 1, '%s:%d exit %d' % (operation, k, out.returncode))
            if operation == 'move':
                expect('(ConflictManager::ResolveConflicts/' in out.stdout, 'move:%d: %s' % (k, out.stdout))
            expect(manifest(tree) == before, '%s:%d changed the tree:\n%s' % (operation, k, manifest(tree)))


def check_fault_options(tool, work):
    """--fail-from with --fail-path fails only the calls on the named path;
    malformed or conflicting fault options are usage errors."""
    plan = write_plan(work, 'pass\nfile a.txt text=A\nfile b.txt text=B\nfile c.txt text=C\n')
    tree = build(os.path.join(work, 'T'), {})
    out = run(tool, '--root', tree, plan, '--fail-from', 'create:1', '--fail-path', 'b.txt', '--no-retry-sleep')
    failed = [line for line in out.stdout.splitlines() if line.startswith('3: ')]
    expect(out.returncode == 1 and len(failed) == 1 and '/b.txt' in failed[0], 'path filter: %s' % out.stdout)
    expect(manifest(tree) == '', 'the failed plan left %r' % manifest(tree))
    for bad in (['--fail', 'read:0'], ['--fail', 'copy:1'], ['--fail-path', 'b.txt'],
                ['--fail', 'open:1', '--fail-from', 'open:2']):
        out = run(tool, '--root', tree, plan, *bad)
        expect(out.returncode == 2 and out.stdout == '', '%r: exit %d' % (bad, out.returncode))


def check_rollback(tool, work):
    plan = write_plan(work, COMMIT_PLAN)
    before = manifest(commit_tree(work, 'T0'))
    tree = commit_tree(work, 'T')
    out = run(tool, '--root', tree, plan, '--rollback')
    expect(out.returncode == 0, 'rollback exit %d' % out.returncode)
    expect(manifest(tree) == before, 'rollback changed the tree')


def check_order(tool, work):
    if shutil.which('strace') is None:
        print('strace not installed; order check skipped')
        return
    plan = write_plan(work, COMMIT_PLAN)
    tree = commit_tree(work, 'T')
    existing = {os.path.join(tree, p) for p in ('old.txt', 'keep/a', 'gone/b')}
    trace = os.path.join(work, 'tr.txt')
    # The leak checker of a sanitizer build cannot run under a tracer.
    env = dict(os.environ, ASAN_OPTIONS=os.environ.get('ASAN_OPTIONS', '') + ':detect_leaks=0')
    out = subprocess.run(['strace', '-f', '-e', 'trace=openat,rename,renameat,renameat2,unlink,unlinkat,rmdir',
                          '-o', trace, tool, 'plan', '--root', tree, plan], capture_output=True, text=True, env=env)
    expect(out.returncode == 0, 'traced run exit %d' % out.returncode)
    calls = open(trace).read().splitlines()
    # Only calls inside the tree: the engine's named events unlink their
    # semaphores at start-up.
    inside = [c if tree in c else '' for c in calls]
    renames = [i for i, c in enumerate(inside) if re.search(r'\brename(at2?)?\(', c) and '= 0' in c]
    removals = [i for i, c in enumerate(inside) if re.search(r'\b(unlink(at)?|rmdir)\(', c) and '= 0' in c]
    expect(renames and removals and renames[-1] < removals[0], 'a removal before the last rename')
    seen = set()
    for call in calls:
        match = re.search(r'openat\(AT_FDCWD, "([^"]*)", ([A-Z_|]+)', call)
        if not match:
            continue
        path, flags = match.group(1), match.group(2)
        if path.endswith('.temp') and 'O_DIRECTORY' not in flags and path not in seen:
            seen.add(path)
            expect('O_CREAT' in flags and 'O_EXCL' in flags, 'first open of %s: %s' % (path, flags))
        expect(not ('O_TRUNC' in flags and path in existing), 'truncating open of %s' % path)
    expect(len(seen) == 2, 'temporary files opened: %r' % sorted(seen))


def check_links(tool, work):
    for mode, plan_text in (('delete', 'pass\ndelete-folder old\n'), ('replace', 'pass\nfolder old conflict=replace\n')):
        outside = tempfile.mkdtemp(dir=work)
        with open(os.path.join(outside, 'x'), 'w') as out:
            out.write('keep\n')
        tree = os.path.join(work, 'T-' + mode)
        os.makedirs(os.path.join(tree, 'old'))
        os.symlink(outside, os.path.join(tree, 'old', 'link'))
        out = run(tool, '--root', tree, write_plan(work, plan_text))
        expect(out.returncode == 0, '%s exit %d: %s' % (mode, out.returncode, out.stdout))
        expect(not os.path.lexists(os.path.join(tree, 'old', 'link')), '%s: the link is still there' % mode)
        expect(os.path.isdir(os.path.join(tree, 'old')) == (mode == 'replace'), '%s: folder state' % mode)
        expect(open(os.path.join(outside, 'x')).read() == 'keep\n', '%s: the link target changed' % mode)


def check_refused(tool, work):
    cases = [
        ('file a.txt\npass\n', {}, '3: File operations must be wrapped inside a <pass> block. (ConflictManager::AddFile)'),
        ('pass\nfolder f\nfile f\n', {}, '(ConflictManager::AddFile)'),
        ('pass\nfolder c conflict=replace\n', {'c/a.txt': '1', 'c/A.txt': '2'}, '(ConflictManager::FindObjectsRecursive/case clash)'),
    ]
    for number, (plan_text, items, wanted) in enumerate(cases):
        tree = build(os.path.join(work, 'T%d' % number), items)
        before = manifest(tree)
        out = run(tool, '--root', tree, write_plan(work, plan_text))
        expect(out.returncode == 1, 'case %d exit %d' % (number, out.returncode))
        expect(wanted in out.stdout, 'case %d output %r' % (number, out.stdout))
        expect(manifest(tree) == before, 'case %d changed the tree' % number)
        if number == 1:
            expect(re.search(r'^3: <CouldntCreateFile\S*> <FolderfAlreadyExists> \(ConflictManager::AddFile\)$',
                             out.stdout, re.M) is not None, 'two-part text %r' % out.stdout)


def check_case(tool, work):
    tree = build(os.path.join(work, 'T'), {'data/file.txt': 'old'})
    out = run(tool, '--root', tree, write_plan(work, 'pass\nfile DATA\\FILE.TXT conflict=replace text=new\n'))
    expect(out.returncode == 0, 'exit %d: %s' % (out.returncode, out.stdout))
    files = subprocess.run(['find', os.path.join(tree, 'data'), '-type', 'f'], capture_output=True,
                           text=True).stdout.split()
    expect(len(files) == 1 and open(files[0]).read() == 'new', 'files %r' % files)


CHECKS = {'commit': check_commit, 'faults': check_faults, 'fault-options': check_fault_options,
          'rollback': check_rollback, 'order': check_order,
          'links': check_links, 'refused': check_refused, 'case': check_case}


def main():
    if len(sys.argv) != 3 or sys.argv[2] not in CHECKS:
        print(__doc__)
        return 2
    work = tempfile.mkdtemp(prefix='plan-checks-')
    try:
        CHECKS[sys.argv[2]](sys.argv[1], work)
    finally:
        shutil.rmtree(work, ignore_errors=True)
    for failure in failures:
        print('FAIL:', failure)
    return 1 if failures else 0


if __name__ == '__main__':
    sys.exit(main())
