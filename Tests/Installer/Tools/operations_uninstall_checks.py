#!/usr/bin/env python3
"""The uninstall data file, written fresh and rewritten, with `enginetool run`.

    operations_uninstall_checks.py ENGINETOOL CHECK
        CHECK: UninstallDataFresh, UninstallDataUpdated

Every run works in its own temporary folder T with the target T/t, private
XDG folders and CORVALDE_SHARED_DIR=T/shared, under umask 022. Expected
files and old uninstall files come from Tests/Installer/Fixtures/Operations
with @T@ standing for the target folder. xmllint (libxml2-utils) judges
whether a written file is well-formed. Exit 0 when the check holds;
otherwise the failures are printed. While the tool does not register an
element the scripts use, the check skips itself (exit 77), naming it.
"""
import hashlib
import os
import shutil
import subprocess
import sys
import tempfile
import xml.etree.ElementTree as ElementTree
from xml.sax.saxutils import escape

HERE = os.path.dirname(os.path.abspath(__file__))
FIXTURES = os.path.normpath(os.path.join(HERE, '..', 'Fixtures', 'Operations'))
LOCALIZATION = os.path.join(FIXTURES, 'Localization.xml')
PRODUCT = os.path.join(FIXTURES, 'product.xml')

# Elements of the scripts that other changes provide.
NEEDED_ELEMENTS = ('install', 'target', 'create_folder', 'delete', 'create_shortcut', 'registry_key',
                   'add_remove_programs')
SKIP = 77

failures = []
missing_elements = set()


def expect(condition, text):
    if not condition:
        failures.append(text)
    return condition


class Work:
    """One temporary folder T with its target T/t and a run of the tool there."""

    def __init__(self, tool, name):
        self.tool = tool
        self.name = name
        self.root = tempfile.mkdtemp(prefix='uninstall-%s-' % name)
        self.target = os.path.join(self.root, 't')
        os.makedirs(self.target)

    def close(self):
        shutil.rmtree(self.root, ignore_errors=True)

    def path(self, *parts):
        return os.path.join(self.target, *parts)

    def write(self, relative, data=b''):
        path = self.path(relative)
        os.makedirs(os.path.dirname(path), exist_ok=True)
        with open(path, 'wb') as out:
            out.write(data)

    def fixture(self, name):
        """A fixture with @T@ filled in."""
        with open(os.path.join(FIXTURES, name), 'rb') as source:
            return source.read().replace(b'@T@', self.target.encode())

    def run(self, script_text):
        script = os.path.join(self.root, 'script.xml')
        with open(script, 'w', encoding='utf-8') as out:
            out.write(script_text)
        log = os.path.join(self.root, 'm.log')
        if os.path.exists(log):
            os.remove(log)
        env = dict(os.environ)
        for variable, folder in (('XDG_CONFIG_HOME', 'cfg'), ('CORVALDE_SHARED_DIR', 'shared'),
                                 ('XDG_RUNTIME_DIR', 'runtime'), ('XDG_DATA_HOME', 'data'),
                                 ('XDG_CACHE_HOME', 'cache'), ('HOME', 'home')):
            path = os.path.join(self.root, folder)
            os.makedirs(path, mode=0o700, exist_ok=True)
            env[variable] = path
        command = [self.tool, 'run', '--operations', '--localization', LOCALIZATION, '--product', PRODUCT,
                   '--errors', log, '--target', self.target, script]
        completed = subprocess.run(command, capture_output=True, text=True, env=env, timeout=300)
        completed.log = open(log, errors='replace').read() if os.path.exists(log) else ''
        # The parser names an element nobody registered as an unknown attribute.
        completed.missing = {element for element in NEEDED_ELEMENTS
                             if 'Unrecognized attribute "%s"' % element in completed.log + completed.stdout}
        missing_elements.update(completed.missing)
        return completed


def describe(name, completed):
    return '%s: exit %d\nstdout: %s\nstderr: %s\nlog: %s' % (name, completed.returncode, completed.stdout,
                                                            completed.stderr, completed.log)


def expect_exit(name, completed, code):
    if completed.missing:
        return False
    return expect(completed.returncode == code, 'expected exit %d\n%s' % (code, describe(name, completed)))


def expect_well_formed(name, path):
    if not expect(shutil.which('xmllint') is not None, 'xmllint is missing (package libxml2-utils)'):
        return False
    checked = subprocess.run(['xmllint', '--noout', path], capture_output=True, text=True)
    return expect(checked.returncode == 0, '%s: xmllint refuses %s:\n%s%s' % (name, path, checked.stderr,
                                                                             read(path, errors='replace')))


def read(path, errors='strict'):
    with open(path, 'rb') as source:
        return source.read().decode('utf-8', errors)


def sha1(path):
    with open(path, 'rb') as source:
        return hashlib.sha1(source.read()).hexdigest()


def localization_lines():
    """The fixture's entries as the writer formats them: "%-49s %s", escaped."""
    text = ElementTree.parse(LOCALIZATION).getroot().text or ''
    entries = {}
    for line in text.splitlines():
        fields = line.strip().split(None, 1)
        if not fields or fields[0].startswith('#') or fields[0] in entries:
            continue
        entries[fields[0]] = fields[1].strip() if len(fields) > 1 else ''
    quote = {'"': '&quot;'}
    return {'%-49s %s' % (escape(key, quote), escape(value, quote)) for key, value in entries.items()}


# ---- fresh ------------------------------------------------------------------

FRESH_SCRIPT = '''<install>
<target location="user">
<create_folder path="Saves" uninstall="recursive" option_message="Keep &quot;saves&quot;?"/>
<create_folder path="Cache" uninstall="skip"/>
<create_shortcut path="data\\game.bin" origin="user" shortcut_name="Game.lnk"/>
<registry_key key_name="Game &amp; Co" value_name="Path" where="user" string="x"/>
<add_remove_programs product="Game &lt;2&gt;" icon_path="icon.png" uninstaller_path="Uninstall"/>
<create_uninstall_data path="Uninstall.xml"/>
</target>
</install>
'''


def check_fresh(tool):
    work = Work(tool, 'fresh')
    try:
        work.write('data/game.bin', b'game')
        completed = work.run(FRESH_SCRIPT)
        if not expect_exit('fresh', completed, 0):
            return
        written = work.path('Uninstall.xml')
        expect_well_formed('fresh', written)
        data = open(written, 'rb').read()
        pieces = data.split(b'\r\n')
        expect(pieces[-1] == b'' and all(b'\n' not in piece and b'\r' not in piece for piece in pieces),
               'fresh: a line does not end in CR LF:\n%r' % data)
        lines = data.decode('utf-8').split('\r\n')[:-1]
        if not expect('<localization>' in lines and '</localization>' in lines,
                      'fresh: no localization block:\n%s' % '\n'.join(lines)):
            return
        start, end = lines.index('<localization>'), lines.index('</localization>')
        outside = lines[:start + 1] + lines[end:]
        wanted = work.fixture(os.path.join('expected', 'Uninstall.xml')).decode('utf-8').splitlines()
        expect(outside == wanted, 'fresh: the lines outside the localization block differ:\n%s\nwanted:\n%s' %
               ('\n'.join(outside), '\n'.join(wanted)))
        expect(not any('Cache' in line for line in outside), 'fresh: a line names Cache')
        table = lines[start + 1:end]
        expect(len(table) == len(set(table)) and set(table) == localization_lines(),
               'fresh: the localization lines differ:\nextra: %r\nmissing: %r' %
               (sorted(set(table) - localization_lines()), sorted(localization_lines() - set(table))))
    finally:
        work.close()


# ---- updated ----------------------------------------------------------------

UPDATE_SCRIPT = '''<install>
<target location="user">
<delete type="file" path="Game.lnk"/>
<create_folder path="Mods"/>
<create_folder path="New"/>
<update_uninstall_data path="Uninstall.xml"/>
</target>
</install>
'''


def updated_tree(tool, name, old):
    work = Work(tool, name)
    work.write('Game.lnk')
    work.write('Uninstall.xml', work.fixture(os.path.join('old', old)))
    return work


def folder_entries(root, path):
    return [item for item in root.iter('uninstall_folder') if item.get('path', '').lower() == path.lower()]


def check_updated_entries(work, name):
    """The run's net changes in the rewritten file; its parsed root."""
    written = work.path('Uninstall.xml')
    if not expect_well_formed(name, written):
        return None
    root = ElementTree.parse(written).getroot()
    expect(not any(item.get('path', '').lower().endswith('/game.lnk') for item in root.iter()),
           '%s: Game.lnk is still listed:\n%s' % (name, read(written)))
    for folder in ('Mods', 'New'):
        expect(len(folder_entries(root, work.path(folder))) == 1,
               '%s: %s is not listed exactly once:\n%s' % (name, folder, read(written)))
    expect(root.get('product') == 'Game 2', '%s: the product is %r' % (name, root.get('product')))
    return root


def check_updated(tool):
    work = updated_tree(tool, 'updated', 'update.xml')
    try:
        old = ElementTree.fromstring(open(work.path('Uninstall.xml'), 'rb').read())
        completed = work.run(UPDATE_SCRIPT)
        if expect_exit('updated', completed, 0):
            root = check_updated_entries(work, 'updated')
            if root is not None:
                expect(root.findtext('localization') == old.findtext('localization'),
                       'updated: the localization text changed: %r' % root.findtext('localization'))
                for tag in ('remove_registry_key', 'note'):
                    before, after = old.findall(tag), root.findall(tag)
                    expect([(item.attrib, item.text) for item in after] ==
                           [(item.attrib, item.text) for item in before],
                           'updated: %s changed: %r' % (tag, [(item.attrib, item.text) for item in after]))
                expect(root.find('note') is not None and root.find('note').get('kind') == 'a&b',
                       'updated: the note lost its attribute')
    finally:
        work.close()

    # A root written as an empty element.
    work = updated_tree(tool, 'empty-root', 'empty-root.xml')
    try:
        completed = work.run(UPDATE_SCRIPT)
        if expect_exit('empty-root', completed, 0):
            check_updated_entries(work, 'empty-root')
    finally:
        work.close()

    # (a) An old file that does not parse stays as it was.
    work = updated_tree(tool, 'malformed', 'malformed.xml')
    try:
        before = sha1(work.path('Uninstall.xml'))
        completed = work.run(UPDATE_SCRIPT)
        if expect_exit('malformed', completed, 0):
            expect(any('WARNING:' in line and 'Expat:' in line for line in completed.log.splitlines()),
                   'malformed: no warning naming the XML reader\n%s' % describe('malformed', completed))
            expect(sha1(work.path('Uninstall.xml')) == before,
                   'malformed: the old file changed:\n%s' % read(work.path('Uninstall.xml'), errors='replace'))
    finally:
        work.close()

    # (b) A removed entry nested in another removed one.
    work = updated_tree(tool, 'nested', 'nested.xml')
    try:
        completed = work.run(UPDATE_SCRIPT)
        if expect_exit('nested', completed, 0):
            root = check_updated_entries(work, 'nested')
            if root is not None:
                expect(root.find('.//kept_only_if_the_outer_entry_is') is None,
                       'nested: the dropped entry left content behind')
    finally:
        work.close()

    # (c) Names that escaping makes five times longer are written whole.
    work = Work(tool, 'long')
    try:
        name = '&' * 230
        nested = '\\'.join([escape(name)] * 4)
        script = ('<install>\n<target location="user">\n<create_folder path="%s"/>\n'
                  '<create_uninstall_data path="Uninstall.xml"/>\n</target>\n</install>\n' % nested)
        completed = work.run(script)
        if expect_exit('long', completed, 0):
            written = work.path('Uninstall.xml')
            if expect_well_formed('long', written):
                root = ElementTree.parse(written).getroot()
                paths = {item.get('path') for item in root.iter('uninstall_folder')}
                wanted = {'/'.join([work.target] + [name] * depth) for depth in range(1, 5)}
                expect(paths == wanted, 'long: the folders read back differ: %r' %
                       sorted(len(path) for path in paths))
    finally:
        work.close()


CHECKS = {
    'UninstallDataFresh': check_fresh,
    'UninstallDataUpdated': check_updated,
}


def main():
    if len(sys.argv) != 3 or sys.argv[2] not in CHECKS:
        print(__doc__)
        return 2
    tool = os.path.abspath(sys.argv[1])
    os.umask(0o022)
    CHECKS[sys.argv[2]](tool)
    if missing_elements:
        print('skipped: the tool does not register %s yet' % ', '.join(sorted(missing_elements)))
        return SKIP
    for failure in failures:
        print(failure)
    return 1 if failures else 0


if __name__ == '__main__':
    sys.exit(main())
