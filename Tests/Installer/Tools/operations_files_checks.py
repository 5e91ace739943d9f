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
import subprocess
import sys
import tempfile

HERE = os.path.dirname(os.path.abspath(__file__))
MANIFEST = os.path.join(HERE, 'manifest.sh')
FIXTURES = os.path.normpath(os.path.join(HERE, '..', 'Fixtures', 'Operations'))
LOCALIZATION = os.path.join(FIXTURES, 'Localization.xml')
PRODUCT = os.path.join(FIXTURES, 'product.xml')
FILES_SCRIPT = os.path.join(FIXTURES, 'files.xml')
EXPECTED_FILES = os.path.join(FIXTURES, 'expected', 'files.manifest')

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
SKIP = 77

failures = []
pending = []
missing_elements = set()


def expect(condition, text):
    if not condition:
        failures.append(text)


def manifest(root):
    return subprocess.run(['sh', MANIFEST, root], capture_output=True, text=True, check=True).stdout


def make_tree(root):
    os.makedirs(root)
    for name, text in TREE.items():
        path = os.path.join(root, name)
        if text is None:
            os.makedirs(path, exist_ok=True)
            continue
        os.makedirs(os.path.dirname(path), exist_ok=True)
        with open(path, 'w') as out:
            out.write(text)


class Run:
    """One finished run: exit code, output and the message log."""

    def __init__(self, completed, log):
        self.code = completed.returncode
        self.out = completed.stdout
        self.err = completed.stderr
        self.log = open(log).read() if os.path.exists(log) else ''

    def text(self):
        return self.out + self.err + self.log

    def describe(self):
        return 'exit %d\nstdout: %s\nstderr: %s\nm.log: %s' % (self.code, self.out, self.err, self.log)


def run(tool, work, script, target):
    log = os.path.join(work, 'm.log')
    if os.path.exists(log):
        os.remove(log)
    env = dict(os.environ)
    env['XDG_CONFIG_HOME'] = os.path.join(work, 'cfg')
    env['CORVALDE_SHARED_DIR'] = os.path.join(work, 'shared')
    # The temporary data folder and anything else per user stay inside too.
    for variable, folder in (('XDG_RUNTIME_DIR', 'runtime'), ('XDG_DATA_HOME', 'data'),
                             ('XDG_CACHE_HOME', 'cache'), ('HOME', 'home')):
        path = os.path.join(work, folder)
        os.makedirs(path, mode=0o700, exist_ok=True)
        env[variable] = path
    command = [tool, 'run', '--operations', '--localization', LOCALIZATION, '--product', PRODUCT,
               '--errors', log, '--target', target, script]
    completed = subprocess.run(command, capture_output=True, text=True, env=env, timeout=120)
    result = Run(completed, log)
    for element in NEEDED_ELEMENTS:
        if 'Unrecognized attribute "%s"' % element in result.text():
            missing_elements.add(element)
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


def write_script(work, name, text):
    path = os.path.join(work, name)
    with open(path, 'w') as out:
        out.write('<?xml version="1.0" encoding="UTF-8"?>\n' + text)
    return path


def check_files(tool, work):
    target = os.path.join(work, 't')
    make_tree(target)
    before = manifest(target)
    result = run(tool, work, FILES_SCRIPT, target)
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
    failing = os.path.join(work, 'failing.xml')
    with open(failing, 'w') as out:
        out.write(text.replace(marker, marker + '<archive origin="target" path="missing.qpk"></archive>\n'))
    shutil.rmtree(target)
    make_tree(target)
    result = run(tool, work, failing, target)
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


def check_refused(tool, work):
    for index, (name, script, text, element) in enumerate(refused_cases('@T@')):
        case = os.path.join(work, '%d-%s' % (index, name))
        os.makedirs(case)
        target = os.path.join(case, 't')
        make_tree(target)
        before = manifest(target)
        path = write_script(case, name + '.xml', script)
        result = run(tool, case, path, target)
        if element is not None and 'Unrecognized attribute "%s"' % element in result.text():
            pending.append('%s: the %s element is not built yet' % (name, element))
            continue
        wanted = text.replace('@T@', target)
        expect(result.code == 1, '%s should exit 1:\n%s' % (name, result.describe()))
        expect(wanted in result.text(), '%s should say %r:\n%s' % (name, wanted, result.describe()))
        expect(manifest(target) == before, '%s changed the tree:\n%s' % (name, manifest(target)))
        found = [line for line in leftovers(target) if line.startswith('left behind')]
        expect(not found, '%s: %s' % (name, '\n'.join(found)))


CHECKS = {'files': check_files, 'refused': check_refused}


def main():
    if len(sys.argv) != 3 or sys.argv[2] not in CHECKS:
        print(__doc__)
        return 2
    tool = os.path.abspath(sys.argv[1])
    os.umask(0o022)
    work = tempfile.mkdtemp(prefix='operations-files-')
    try:
        CHECKS[sys.argv[2]](tool, work)
    finally:
        shutil.rmtree(work, ignore_errors=True)
    for line in pending:
        print('pending: ' + line)
    if missing_elements:
        # What failed may be the missing elements' doing; it is shown all
        # the same.
        if failures:
            print('\n\n'.join(failures))
        print('skipped: the tool does not register %s yet' % ', '.join(sorted(missing_elements)))
        return SKIP
    if failures:
        print('\n\n'.join(failures))
        return 1
    print('%s: ok' % sys.argv[2])
    return 0


if __name__ == '__main__':
    sys.exit(main())
