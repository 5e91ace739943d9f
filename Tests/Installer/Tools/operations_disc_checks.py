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
import sys
import threading
import time

sys.dont_write_bytecode = True  # no __pycache__ in the checkout
sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import operations_support as support  # noqa: E402
from operations_support import expect, expect_exit  # noqa: E402

DISC_SCRIPT = '''<?xml version="1.0" encoding="UTF-8"?>
<install>
<disc name="Disc 1" with_title="DISC1" with_file="check.txt">
<archive origin="disc" path="data.qpk" channel="3">
<test_archive_view channel="3" read="x.txt"/>
</archive>
</disc>
</install>
'''


def check_discs(work):
    # The elements of the disc script, each probed on its own.
    missing = [element for element in ('install', 'disc', 'archive', 'test_archive_view')
               if work.lacks('<then><%s/></then>\n' % element, element)]
    if missing:
        return
    archive = work.make_archive()
    stage = work.path('stage', 'disc1')
    os.makedirs(stage)
    shutil.copy(archive, os.path.join(stage, 'data.qpk'))
    open(os.path.join(stage, 'check.txt'), 'w').close()
    volumes = work.path('vols')
    os.mkdir(volumes)
    script = work.script(DISC_SCRIPT, 'disc.xml')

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


if __name__ == '__main__':
    sys.exit(support.main(__doc__, CHECKS))
