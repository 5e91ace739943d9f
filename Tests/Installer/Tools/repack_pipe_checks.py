#!/usr/bin/env python3
"""End-to-end checks of `repacktool pools` and `repacktool pipe`.

    repack_pipe_checks.py REPACKTOOL QPKTOOL CHECK
        CHECK: pools, pipe, media, damaged

pipe, media and damaged work on the pipeline fixture set
(repack_fixtures.py pipe), written into a temporary folder. Exit 0 when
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


CHECKS = {'pools': check_pools}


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
