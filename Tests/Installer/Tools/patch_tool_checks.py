#!/usr/bin/env python3
"""repacktool's patch commands over the fixtures of mkpatches.py.

Usage: patch_tool_checks.py REPACKTOOL hostile|needs

hostile: every patch of hostile/expected.txt fails with exit 1, one line
"3: ..." holding its text, and no output file; plain data passes through
unchanged. needs: patch-needs-source answers as needs/expected.txt says.
Everything is written below a temporary folder.
"""
import os
import shutil
import subprocess
import sys
import tempfile

HERE = os.path.dirname(os.path.abspath(__file__))


def check_hostile(tool, fixtures, work):
    folder = os.path.join(fixtures, 'hostile')
    old = os.path.join(folder, 'old.bin')
    out = os.path.join(work, 'out')
    failures = []
    with open(os.path.join(folder, 'expected.txt')) as f:
        lines = [line.rstrip('\n').split(' ', 1) for line in f if line.strip()]
    for name, text in lines:
        run = subprocess.run([tool, 'apply-patch', old, os.path.join(folder, name), out], capture_output=True,
                             text=True)
        printed = run.stdout.splitlines()
        if run.returncode != 1 or len(printed) != 1 or not printed[0].startswith('3: ') or text not in printed[0]:
            failures.append('%s: exit %d, %r, wanted %r' % (name, run.returncode, run.stdout, text))
        if os.path.exists(out):
            failures.append('%s: left %s' % (name, out))
            os.unlink(out)
    plain = os.path.join(folder, 'notapatch.bin')
    run = subprocess.run([tool, 'apply-patch', old, plain, out], capture_output=True, text=True)
    if run.returncode != 0 or subprocess.run(['cmp', '-s', out, plain]).returncode != 0:
        failures.append('notapatch.bin: exit %d, %r, output differs' % (run.returncode, run.stdout))
    print('hostile patches: %d, failures: %d' % (len(lines), len(failures)))
    return failures


def check_needs(tool, fixtures, _work):
    folder = os.path.join(fixtures, 'needs')
    failures = []
    with open(os.path.join(folder, 'expected.txt')) as f:
        lines = [line.split() for line in f if line.strip()]
    for name, want in lines:
        run = subprocess.run([tool, 'patch-needs-source', os.path.join(folder, name)], capture_output=True, text=True)
        if run.returncode != 0 or run.stdout.strip() != want:
            failures.append('%s: exit %d, %r, wanted %s' % (name, run.returncode, run.stdout, want))
    print('source questions: %d, failures: %d' % (len(lines), len(failures)))
    return failures


def main():
    if len(sys.argv) != 3 or sys.argv[2] not in ('hostile', 'needs'):
        sys.exit(__doc__)
    tool = os.path.abspath(sys.argv[1])
    work = tempfile.mkdtemp(prefix='patch-tool-')
    try:
        fixtures = os.path.join(work, 'fixtures')
        subprocess.run([sys.executable, '-B', os.path.join(HERE, 'mkpatches.py'), '--pairs', '8', '--seed', '1',
                        '--skip-huge', fixtures], check=True)
        failures = {'hostile': check_hostile, 'needs': check_needs}[sys.argv[2]](tool, fixtures, work)
    finally:
        shutil.rmtree(work, ignore_errors=True)
    for failure in failures:
        print('FAIL ' + failure)
    return 1 if failures else 0


if __name__ == '__main__':
    sys.exit(main())
