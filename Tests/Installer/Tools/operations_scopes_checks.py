#!/usr/bin/env python3
"""Target scopes, required files, size padding and the shutdown command,
installed with `enginetool run --operations` from the shell.

    operations_scopes_checks.py ENGINETOOL CHECK
        CHECK: scopes-and-locations, must-exist-matrix, padding-and-launch

Each run gets a fresh message log and private XDG folders below one
temporary folder; archives are made with the qpktool beside ENGINETOOL.
Exit 0 when the check holds, 77 when an element it needs is not built into
the tool yet (the reason is printed), otherwise 1 with the failures.
"""
import os
import shutil
import sys

sys.dont_write_bytecode = True  # no __pycache__ in the checkout
sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import operations_support as support  # noqa: E402
from operations_support import expect, expect_exit, expect_line  # noqa: E402


class Work(support.Work):
    def run(self, name, text, *options, env=None):
        """A run of the script text from an empty working folder, so a path
        that resolves to no folder at all finds nothing there."""
        cwd = self.path('cwd')
        os.makedirs(cwd, exist_ok=True)
        return super().run(name, self.script(text), *options, env=env, cwd=cwd)


def expect_text(result, text):
    expect(text in result.log, 'expected %r in the log\n%s' % (text, result.describe()))


def check_scopes_and_locations(work):
    """Desktop from user-dirs.dirs or $HOME/Desktop, the install folder,
    and an unknown keyword refused while parsing."""
    if work.lacks('<install></install>', 'install'):
        return
    home = os.path.join(work.root, 'home')
    config = os.path.join(home, '.config')
    desktop = os.path.join(home, 'Schreibtisch')
    os.makedirs(config)
    os.makedirs(desktop)
    dirs = os.path.join(config, 'user-dirs.dirs')
    with open(dirs, 'w') as out:
        out.write('XDG_DESKTOP_DIR="$HOME/Schreibtisch"\n')
    marker = os.path.join(desktop, 'marker')
    open(marker, 'w').close()
    os.makedirs(os.path.join(work.target, 'inside'))
    env = {'HOME': home, 'XDG_CONFIG_HOME': config}
    script = ('<install><target location="desktop"><must_exist path="marker" type="file"/></target>'
              '<target destination="user"><must_exist path="inside" type="folder"/></target></install>')

    result = work.run('desktop present', script, env=env)
    expect_exit(result, 0)

    os.remove(marker)
    result = work.run('desktop marker missing', script, env=env)
    expect_exit(result, 1)
    expect_line(result, '  ERROR: Required file marker is missing.')

    # Without user-dirs.dirs the desktop is $HOME/Desktop: a marker in the
    # named folder no longer counts, and a missing folder is not made.
    os.remove(dirs)
    open(marker, 'w').close()
    result = work.run('no user-dirs, no Desktop', script, env=env)
    expect_exit(result, 1)
    expect_line(result, '  ERROR: Required file marker is missing.')
    expect(not os.path.exists(os.path.join(home, 'Desktop')), 'the desktop folder was created')
    os.makedirs(os.path.join(home, 'Desktop'))
    open(os.path.join(home, 'Desktop', 'marker'), 'w').close()
    result = work.run('no user-dirs, Desktop', script, env=env)
    expect_exit(result, 0)

    # A keyword in another case is a parse error: nothing of the script
    # runs, so its shutdown command is never stored.
    result = work.run('Desktop keyword', '<install><target location="Desktop">'
                      '<launch_on_shutdown path="run.sh"/></target></install>', env=env)
    expect_exit(result, 1)
    expect_text(result, 'Unrecognized location "Desktop". (OpenSourceOrTargetPath::SetLocation)')
    expect('launch-on-shutdown:' not in result.out, 'the refused script ran\n%s' % result.describe())


def check_must_exist_matrix(work):
    """type x object x attribute on disk, then in a reused archive."""
    if work.lacks('<install></install>', 'install'):
        return
    obj = os.path.join(work.target, 'obj')

    def place(kind):
        if os.path.isdir(obj):
            shutil.rmtree(obj)
        elif os.path.exists(obj):
            os.remove(obj)
        if kind == 'file':
            open(obj, 'w').close()
        elif kind == 'folder':
            os.makedirs(obj)

    attributes = (('none', ''), ('warning', ' warning="w"'), ('error', ' error="e"'))
    for kind in ('file', 'folder'):
        other = 'folder' if kind == 'file' else 'file'
        for state, placed in (('present', kind), ('missing', None), ('wrong kind', other)):
            for attribute, text in attributes:
                place(placed)
                result = work.run('%s %s %s' % (kind, state, attribute),
                                  '<install><target location="user"><must_exist path="obj" type="%s"%s/>'
                                  '</target></install>' % (kind, text))
                if state == 'present':
                    expect_exit(result, 0)
                elif attribute == 'none':
                    expect_exit(result, 1)
                    expect_line(result, '  ERROR: Required %s obj is missing.' % kind)
                elif attribute == 'warning':
                    expect_exit(result, 0)
                    expect_line(result, 'WARNING: w')
                else:
                    expect_exit(result, 1)
                    expect_line(result, '  ERROR: e')
    place(None)

    # While an archive is open, the archive is asked and not the disk.
    work.make_archive()
    open(os.path.join(work.target, 'y.txt'), 'w').close()
    for name, element, code, line in (
            ('archive file', '<must_exist path="x.txt" type="file"/>', 0, None),
            ('archive missing file', '<must_exist path="y.txt" type="file"/>', 1,
             '  ERROR: Required file y.txt is missing.'),
            ('archive folder', '<must_exist path="x.txt" type="folder"/>', 1,
             "  ERROR: Only 'file' type is supported with an archive. Call support. (MustExist::ConflictCheck)")):
        result = work.run(name, '<install><reuse_archive path="a.qpk"/><target location="user">%s</target>'
                          '</install>' % element)
        expect_exit(result, code)
        if line is not None:
            expect_line(result, line)


def check_padding_and_launch(work):
    """The padded disk space, its limit, and the stored shutdown command."""
    if work.lacks('<install></install>', 'install'):
        return
    for count, total in ((1, 4194304000), (2, 8388608000)):
        result = work.run('pad %d' % count, '<install>%s</install>' % ('<pad_install_size megabytes="4000"/>' * count),
                          '--show-disk-space')
        expect_exit(result, 0)
        expect(('disk space: %d\n' % total) in result.out, 'expected disk space %d\n%s' % (total, result.describe()))
    for value in ('4001', '-1', '99999999999', None):
        attribute = '' if value is None else ' megabytes="%s"' % value
        result = work.run('pad %s' % value, '<install><pad_install_size%s/></install>' % attribute)
        expect_exit(result, 1)
        expect_text(result, 'Amount of padding is unspecified or too large. Call support. (PadInstallSize::Validate)')

    script = '<install><target location="user"><launch_on_shutdown path="bin\\run game.sh"/></target></install>'
    line = 'launch-on-shutdown: %s/bin/run game.sh\n' % work.target
    result = work.run('launch', script)
    expect_exit(result, 0)
    expect(line in result.out, 'expected %r\n%s' % (line, result.describe()))

    result = work.run('launch skipped', script, '--option', 'skippostlaunch=1')
    expect_exit(result, 0)
    expect('launch-on-shutdown:' not in result.out, 'skippostlaunch: %s' % result.describe())

    if work.lacks('<install><flunk message="probe"/></install>', 'flunk'):
        return
    result = work.run('launch flunked', '<install><target location="user"><launch_on_shutdown path="run.sh"/>'
                      '<flunk message="stop here"/></target></install>')
    expect_exit(result, 1)
    expect_line(result, '  ERROR: stop here')
    expect('launch-on-shutdown:' not in result.out, 'flunk: %s' % result.describe())


CHECKS = {
    'scopes-and-locations': check_scopes_and_locations,
    'must-exist-matrix': check_must_exist_matrix,
    'padding-and-launch': check_padding_and_launch,
}


if __name__ == '__main__':
    sys.exit(support.main(__doc__, CHECKS, Work))
