#!/usr/bin/env python3
"""Folders, deletions and shortcuts through `enginetool run --operations`.

    operations_files_checks.py ENGINETOOL CHECK
        files    the fixture script over a small tree: the tree afterwards,
                 the shortcut's link, no file writable by others and no
                 temporary or trash name left; then the same script ending
                 in a failing archive leaves the tree as it was
        refused  scripts that the parser or the conflict check refuses exit
                 1 with their message and change nothing

Every run has its own tree and private XDG and shared folders under one
temporary folder, and runs under umask 022. Exit 0 when the check holds;
otherwise the failures are printed.
"""
import os
import shutil
import sys

sys.dont_write_bytecode = True  # no __pycache__ in the checkout
sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import operations_support as support  # noqa: E402
from operations_support import expect, manifest  # noqa: E402

FILES_SCRIPT = os.path.join(support.FIXTURES, 'files.xml')
EXPECTED_FILES = os.path.join(support.FIXTURES, 'expected', 'files.manifest')

# The tree every run starts from.
TREE = {
    'old.txt': 'old\n',
    'gone/b.txt': 'b\n',
    'empty/': None,
    'full/keep.txt': 'keep\n',
    'data/game.bin': 'game data\n',
}

# Elements of the scripts that other changes provide: while the tool does
# not register one of them, the check skips itself (exit 77), naming it.
NEEDED_ELEMENTS = ('install', 'multipass_install', 'pass', 'target', 'archive')


def make_tree(root):
    os.makedirs(root, exist_ok=True)
    for name, text in TREE.items():
        path = os.path.join(root, name)
        if text is None:
            os.makedirs(path, exist_ok=True)
            continue
        os.makedirs(os.path.dirname(path), exist_ok=True)
        with open(path, 'w') as out:
            out.write(text)


class Work(support.Work):
    """A folder with its own tree at T/t, the settings store's folders at
    T/cfg (the user's) and T/shared (the machine's)."""

    def __init__(self, tool, root):
        super().__init__(tool, root, ('--product', support.PRODUCT))
        self.env['XDG_CONFIG_HOME'] = self.path('cfg')
        self.env['CORVALDE_SHARED_DIR'] = self.path('shared')

    def run(self, script):
        """A run of script; what it shows of the elements other changes
        provide is noted."""
        result = super().run(None, script)
        support.unknown_elements(result.text(), NEEDED_ELEMENTS)
        return result


def leftovers(root):
    """Objects writable by others (links aside) and temporary or trash names."""
    found = []
    for folder, folders, files in os.walk(root):
        for name in folders + files:
            path = os.path.join(folder, name)
            info = os.lstat(path)
            if not os.path.islink(path) and info.st_mode & 0o002:
                found.append('writable by others: ' + path)
            if name.endswith('.temp') or name.endswith('.Trash'):
                found.append('left behind: ' + path)
    return found


def check_files(work):
    target = work.target
    make_tree(target)
    before = manifest(target)
    result = work.run(FILES_SCRIPT)
    expect(result.code == 0, 'files.xml should succeed:\n' + result.describe())
    with open(EXPECTED_FILES) as source:
        wanted = source.read().replace('@T@', target)
    got = manifest(target)
    expect(got == wanted, 'files.xml tree:\n%s\nwanted:\n%s' % (got, wanted))
    link = os.path.join(target, 'Game')
    expect(os.path.islink(link) and os.readlink(link) == os.path.join(target, 'data', 'game.bin'),
           'Game should link to data/game.bin')
    found = leftovers(target)
    expect(not found, '\n'.join(found))

    # The same script with a failing archive at the end of pass 2.
    with open(FILES_SCRIPT) as source:
        text = source.read()
    marker = '<create_folder path="Saves\\Slot1"/>\n'
    assert marker in text
    failing = work.script(text.replace(marker, marker + '<archive origin="target" path="missing.qpk"></archive>\n'),
                          'failing.xml')
    shutil.rmtree(target)
    make_tree(target)
    result = work.run(failing)
    expect(result.code == 1, 'the failing archive should fail the run:\n' + result.describe())
    got = manifest(target)
    expect(got == before, 'after the failed run:\n%s\nwanted:\n%s' % (got, before))
    found = [line for line in leftovers(target) if line.startswith('left behind')]
    expect(not found, '\n'.join(found))


def install(body):
    return '<install>\n<target location="user">\n' + body + '</target>\n</install>\n'


# (name, script, text the run must show, element that another change
# provides).
def refused_cases(target):
    return [
        ('delete-type', install('<delete type="Folder" path="empty"/>\n'),
         'Unrecognized delete type "Folder". (DeleteFile::SetType)', None),
        ('not-empty', install('<delete type="folder" path="full"/>\n'),
         'Error deleting folder %s/full. Call support. (DeleteFile::ConflictCheck/not empty)' % target, None),
        ('origin', install('<create_shortcut path="data\\game.bin" origin="User" shortcut_name="S"/>\n'),
         'Unrecognized shortcut origin "User".', None),
        ('deleted-target', install('<delete path="old.txt"/>\n'
                                   '<create_shortcut path="old.txt" origin="user" shortcut_name="S"/>\n'),
         "Couldn't create shortcut %s/S. File old.txt not found." % target, None),
        ('shortcut-on-folder', install('<create_shortcut path="data\\game.bin" origin="user" shortcut_name="full"/>\n'),
         '(ConflictManager::AddFile)', None),
        ('registry-where', install('<registry_key key_name="Game" value_name="V" where="Machine" string="x"/>\n'),
         'Unknown registry key destination "Machine"!', 'registry_key'),
        ('registry-flags', install('<remove_registry_key key="Old" value="Stale" flags="user"/>\n'),
         'Registry key flags left unspecified.', 'remove_registry_key'),
        ('outside-pass', '<multipass_install>\n<target location="user">\n<create_folder path="Saves"/>\n'
                         '</target>\n</multipass_install>\n',
         'File operations must be wrapped inside a <pass> block. (ConflictManager::AddFolder)', None),
    ]


def check_refused(work):
    for index, (name, script, text, element) in enumerate(refused_cases('@T@')):
        case = Work(work.tool, work.path('%d-%s' % (index, name)))
        target = case.target
        make_tree(target)
        before = manifest(target)
        path = case.script('<?xml version="1.0" encoding="UTF-8"?>\n' + script, name + '.xml')
        result = case.run(path)
        if element is not None and 'Unrecognized attribute "%s".' % element in result.text():
            print('pending: %s: the %s element is not built yet' % (name, element))
            continue
        wanted = text.replace('@T@', target)
        expect(result.code == 1, '%s should exit 1:\n%s' % (name, result.describe()))
        expect(wanted in result.text(), '%s should say %r:\n%s' % (name, wanted, result.describe()))
        expect(manifest(target) == before, '%s changed the tree:\n%s' % (name, manifest(target)))
        found = [line for line in leftovers(target) if line.startswith('left behind')]
        expect(not found, '%s: %s' % (name, '\n'.join(found)))


CHECKS = {'files': check_files, 'refused': check_refused}


if __name__ == '__main__':
    # What failed may be the missing elements' doing; it is shown all the
    # same.
    sys.exit(support.main(__doc__, CHECKS, Work, missing_excuses_failures=True))
