#!/usr/bin/env python3
"""The frame of a script and its messages, installed with `enginetool run --operations`.

    operations_frame_checks.py ENGINETOOL CHECK    CHECK: frame-and-messages

frame-and-messages runs Tests/Installer/Fixtures/Operations/messages.xml into
an empty folder twice: with the condition Stop its flunk ends the run before
anything is installed, and the folder stays empty; with FullInstallEX and an
install log the run succeeds, the message log has the warning, and the
install log has the header, the log line and the success line. Exit 0 when
the check holds; otherwise the failures are printed.
"""
import os
import re
import shutil
import subprocess
import sys
import tempfile

HERE = os.path.dirname(os.path.abspath(__file__))
FIXTURES = os.path.normpath(os.path.join(HERE, '..', 'Fixtures', 'Operations'))
LOCALIZATION = os.path.join(FIXTURES, 'Localization.xml')
MESSAGES = os.path.join(FIXTURES, 'messages.xml')

failures = []


def expect(condition, text):
    if not condition:
        failures.append(text)


class Run:
    """One finished run: exit code, output and the message log."""

    def __init__(self, name, completed, log):
        self.name = name
        self.code = completed.returncode
        self.out = completed.stdout
        self.err = completed.stderr
        self.log = open(log).read() if os.path.exists(log) else ''

    def describe(self):
        return '%s: exit %d\nstdout: %s\nstderr: %s\nm.log: %s' % (self.name, self.code, self.out, self.err,
                                                                   self.log)


def private_environment(work):
    """Private XDG folders and home, so a run leaves nothing of the user's."""
    env = dict(os.environ)
    for variable, folder in (('XDG_RUNTIME_DIR', 'runtime'), ('XDG_CONFIG_HOME', 'config'),
                             ('XDG_DATA_HOME', 'data'), ('XDG_CACHE_HOME', 'cache'), ('HOME', 'home')):
        path = os.path.join(work, 'xdg', folder)
        os.makedirs(path, mode=0o700, exist_ok=True)
        env[variable] = path
    return env


def run(tool, work, name, script, *options):
    """RUN: enginetool run --operations with the localisation, m.log and $T/t."""
    log = os.path.join(work, 'm.log')
    if os.path.exists(log):
        os.remove(log)
    target = os.path.join(work, 't')
    os.makedirs(target, exist_ok=True)
    command = [tool, 'run', '--operations', '--localization', LOCALIZATION, '--errors', log,
               '--target', target, *options, script]
    completed = subprocess.run(command, capture_output=True, text=True, env=private_environment(work),
                               timeout=300)
    return Run(name, completed, log)


def lines(text):
    return text.replace('\r\n', '\n').split('\n')


def check_frame_and_messages(tool, work):
    target = os.path.join(work, 't')

    stopped = run(tool, work, 'flunk', MESSAGES, '--conditions', 'Stop')
    expect(stopped.code == 1, 'the flunk run should exit 1\n' + stopped.describe())
    expect('  ERROR: stop here' in lines(stopped.log), 'no "  ERROR: stop here" line\n' + stopped.describe())
    left = sorted(os.listdir(target))
    expect(left == [], 'the flunk run left %r in the target' % left)

    install_log = os.path.join(target, 'Install.html')
    done = run(tool, work, 'full', MESSAGES, '--install-log', install_log, '--conditions', 'FullInstallEX')
    expect(done.code == 0, 'the full run should exit 0\n' + done.describe())
    expect('WARNING: careful {Who}' in lines(done.log),
           'no "WARNING: careful {Who}" line\n' + done.describe())
    html = open(install_log, encoding='utf-8').read() if os.path.exists(install_log) else ''
    html_lines = lines(html)
    head = 'Installing Corvalde Updater - Full Installer to ' + target
    expect(any(line.startswith(head) and re.search(r'\d{4}$', line) for line in html_lines),
           'no header line in Install.html:\n' + html)
    expect('note &amp; more' in html_lines, 'no "note &amp; more" line in Install.html:\n' + html)
    expect('Installation successful.' in html_lines, 'no "Installation successful." line in Install.html:\n' + html)


CHECKS = {
    'frame-and-messages': check_frame_and_messages,
}


def main():
    if len(sys.argv) != 3 or sys.argv[2] not in CHECKS:
        print('usage: operations_frame_checks.py ENGINETOOL CHECK (%s)' % ', '.join(sorted(CHECKS)), file=sys.stderr)
        return 2
    tool = os.path.abspath(sys.argv[1])
    work = tempfile.mkdtemp(prefix='operations-frame-')
    try:
        CHECKS[sys.argv[2]](tool, work)
    finally:
        shutil.rmtree(work, ignore_errors=True)
    for failure in failures:
        print('FAIL: ' + failure)
    return 1 if failures else 0


if __name__ == '__main__':
    sys.exit(main())
