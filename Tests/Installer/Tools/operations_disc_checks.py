#!/usr/bin/env python3
"""Disc blocks installed end to end with `enginetool run --operations`.

    operations_disc_checks.py ENGINETOOL CHECK    CHECK: discs

The volumes are the sub-folders of a folder given with --volumes; the
archive inside the disc block is read through test_archive_view, so a line
"read x.txt: 5" shows that the disc became the source. qpktool is taken
from the folder that holds ENGINETOOL. Exit 0 when the check holds;
otherwise the failures are printed. Exit 77 (skipped) when the tool
does not yet register an element the script needs.
"""
import os
import shutil
import subprocess
import sys
import tempfile
import threading
import time

HERE = os.path.dirname(os.path.abspath(__file__))
FIXTURES = os.path.normpath(os.path.join(HERE, '..', 'Fixtures', 'Operations'))
LOCALIZATION = os.path.join(FIXTURES, 'Localization.xml')

DISC_SCRIPT = '''<?xml version="1.0" encoding="UTF-8"?>
<install>
<disc name="Disc 1" with_title="DISC1" with_file="check.txt">
<archive origin="disc" path="data.qpk" channel="3">
<test_archive_view channel="3" read="x.txt"/>
</archive>
</disc>
</install>
'''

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


class Work:
    """The run's folders: t (the target), m.log, and the private XDG folders."""

    def __init__(self, tool, root):
        self.tool = tool
        self.root = root
        self.target = os.path.join(root, 't')
        self.log = os.path.join(root, 'm.log')
        os.makedirs(self.target)
        self.env = dict(os.environ)
        for variable, folder in (('XDG_RUNTIME_DIR', 'runtime'), ('XDG_CONFIG_HOME', 'config'),
                                 ('XDG_DATA_HOME', 'data'), ('XDG_CACHE_HOME', 'cache'), ('HOME', 'home')):
            path = os.path.join(root, 'xdg', folder)
            os.makedirs(path, mode=0o700)
            self.env[variable] = path

    def path(self, *parts):
        return os.path.join(self.root, *parts)

    def run(self, name, script, *options):
        if os.path.exists(self.log):
            os.remove(self.log)
        command = [self.tool, 'run', '--operations', '--localization', LOCALIZATION, '--errors', self.log,
                   '--target', self.target, *options, script]
        completed = subprocess.run(command, capture_output=True, text=True, env=self.env, timeout=120)
        return Run(name, completed, self.log)


def make_archive(work):
    """a.qpk in the target, holding x.txt with "hello"."""
    qpktool = os.path.join(os.path.dirname(work.tool), 'qpktool')
    source = work.path('src')
    os.makedirs(source)
    with open(os.path.join(source, 'x.txt'), 'w') as out:
        out.write('hello')
    archive = os.path.join(work.target, 'a.qpk')
    subprocess.run([qpktool, 'create', archive, source], check=True, capture_output=True)
    return archive


def expect_exit(result, code, outcome=None, line=None):
    good = result.code == code
    if outcome is not None:
        good = good and ('outcome: %s\n' % outcome) in result.out
    if line is not None:
        good = good and line in result.out.splitlines()
    expect(good, 'expected exit %d%s%s\n%s' % (code, ', outcome ' + outcome if outcome else '',
                                                ', line "%s"' % line if line else '', result.describe()))


def missing_elements(work):
    """The elements of the disc script that the tool does not register."""
    missing = []
    for element in ('install', 'disc', 'archive', 'test_archive_view'):
        script = work.path('probe-%s.xml' % element)
        with open(script, 'w') as out:
            out.write('<then><%s/></then>\n' % element)
        result = work.run('probe ' + element, script)
        if ('Unrecognized attribute "%s".' % element) in result.log:
            missing.append(element)
    return missing


def check_discs(work):
    archive = make_archive(work)
    stage = work.path('stage', 'disc1')
    os.makedirs(stage)
    shutil.copy(archive, os.path.join(stage, 'data.qpk'))
    open(os.path.join(stage, 'check.txt'), 'w').close()
    volumes = work.path('vols')
    os.mkdir(volumes)
    script = work.path('disc.xml')
    with open(script, 'w') as out:
        out.write(DISC_SCRIPT)

    # Nothing mounted and no wait: the request is cancelled at once.
    result = work.run('no disc', script, '--volumes', volumes, '--disc-wait', '0')
    expect_exit(result, 2, 'stopped')
    expect('read x.txt:' not in result.out, 'no disc: the archive was read\n' + result.describe())

    # The disc arrives while the request waits; its folder's name differs
    # from the title in case only.
    def insert():
        time.sleep(1)
        os.rename(stage, os.path.join(volumes, 'disc1'))

    inserter = threading.Thread(target=insert)
    inserter.start()
    try:
        result = work.run('inserted', script, '--volumes', volumes, '--disc-wait', '10')
    finally:
        inserter.join()
    expect_exit(result, 0, 'success', 'read x.txt: 5')
    expect('disc request: Disc 1' in result.err, 'inserted: the disc was not asked for\n' + result.describe())

    # A volume with the title but without the check file is not the disc.
    shutil.rmtree(volumes)
    os.makedirs(os.path.join(volumes, 'DISC1'))
    shutil.copy(archive, os.path.join(volumes, 'DISC1', 'data.qpk'))
    result = work.run('no check file', script, '--volumes', volumes, '--disc-wait', '0')
    expect_exit(result, 2, 'stopped')

    # The disc copied beside the installer needs no volume at all.
    installer = work.path('inst')
    os.mkdir(installer)
    shutil.copy(archive, os.path.join(installer, 'data.qpk'))
    open(os.path.join(installer, 'check.txt'), 'w').close()
    result = work.run('installer folder', script, '--installer-dir', installer)
    expect_exit(result, 0, 'success', 'read x.txt: 5')
    expect('disc request:' not in result.err, 'installer folder: a disc was asked for\n' + result.describe())


CHECKS = {
    'discs': check_discs,
}


def main():
    if len(sys.argv) != 3 or sys.argv[2] not in CHECKS:
        print(__doc__)
        return 2
    tool = os.path.abspath(sys.argv[1])
    os.umask(0o022)
    with tempfile.TemporaryDirectory(prefix='operations-disc-') as root:
        work = Work(tool, root)
        missing = missing_elements(work)
        if missing:
            print('skipped: the tool does not register %s' % ', '.join(missing))
            return 77
        CHECKS[sys.argv[2]](work)
    for failure in failures:
        print(failure)
    return 1 if failures else 0


if __name__ == '__main__':
    sys.exit(main())
