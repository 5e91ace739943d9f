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
import sys

sys.dont_write_bytecode = True  # no __pycache__ in the checkout
sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import operations_support as support  # noqa: E402
from operations_support import expect  # noqa: E402

MESSAGES = os.path.join(support.FIXTURES, 'messages.xml')


def lines(text):
    return text.replace('\r\n', '\n').split('\n')


def check_frame_and_messages(work):
    target = work.target

    stopped = work.run('flunk', MESSAGES, '--conditions', 'Stop')
    expect(stopped.code == 1, 'the flunk run should exit 1\n' + stopped.describe())
    expect('  ERROR: stop here' in lines(stopped.log), 'no "  ERROR: stop here" line\n' + stopped.describe())
    left = sorted(os.listdir(target))
    expect(left == [], 'the flunk run left %r in the target' % left)

    install_log = os.path.join(target, 'Install.html')
    done = work.run('full', MESSAGES, '--install-log', install_log, '--conditions', 'FullInstallEX')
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


if __name__ == '__main__':
    sys.exit(support.main(__doc__, CHECKS))
