#!/usr/bin/env python3
"""Registry values and the other platform's tasks, run with `enginetool run`.

    operations_registry_checks.py ENGINETOOL CHECK
        CHECK: registry-values, other-platform-tasks

Every run works in a fresh temporary folder T under umask 022, with the
settings store's folders at T/cfg (the user's) and T/shared (the
machine's), and the other XDG folders private to T. Scripts are written
into T. Exit 0 when the check holds; otherwise the failures are printed.
"""
import os
import subprocess
import sys

sys.dont_write_bytecode = True  # no __pycache__ in the checkout
sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import operations_support as support  # noqa: E402
from operations_support import expect  # noqa: E402


class Work(support.Work):
    """The folder T with T/t/data/game.bin in the target and the settings
    store's folders at T/cfg and T/shared."""

    def __init__(self, tool, root):
        super().__init__(tool, root, ('--product', support.PRODUCT))
        os.makedirs(os.path.join(self.target, 'data'))
        with open(os.path.join(self.target, 'data', 'game.bin'), 'w') as out:
            out.write('game')
        self.env['XDG_CONFIG_HOME'] = self.path('cfg')
        self.env['CORVALDE_SHARED_DIR'] = self.path('shared')

    def tool_run(self, *arguments):
        return subprocess.run([self.tool, *arguments], capture_output=True, text=True, env=self.env, timeout=300)

    def script(self, body, root='install'):
        return super().script('<?xml version="1.0" encoding="UTF-8"?>\n<%s>\n<target location="user">\n%s'
                              '</target>\n</%s>\n' % (root, body, root))

    def run(self, script, *options, errors=True):
        return super().run(None, script, *options, errors=errors)

    def manifest(self):
        return support.manifest(self.target)


def value_after(path, line):
    """The line after the first one equal to line, or None."""
    if not os.path.exists(path):
        return None
    lines = open(path).read().split('\n')
    for index, text in enumerate(lines[:-1]):
        if text == line:
            return lines[index + 1]
    return None


def writable_by_others(*folders):
    return subprocess.run(['find', *folders, '!', '-type', 'd', '-perm', '-o+w'],
                          capture_output=True, text=True).stdout


def check_registry_values(work):
    setup = work.tool_run('reg', 'set-string', 'Old', 'Stale', 'x')
    expect(setup.returncode == 0, 'set-up: %s' % setup.stderr)
    script = work.script(
        '<registry_key key_name="Game" value_name="Name" where="user" string="Vantor"/>\n'
        '<registry_key key_name="Game\\Build" value_name="Number" where="machine" dword="0x10"/>\n'
        '<registry_key key_name="Game" value_name="Big" where="machine" dword="4294967296"/>\n'
        '<registry_key key_name="Game" value_name="Dir" where="nexlink" target_path="data"/>\n'
        '<registry_key key_name="Game" value_name="Alias" where="user" target_alias="data\\game.bin"/>\n'
        '<remove_registry_key key="Old" value="Stale" flags="1"/>\n')
    result = work.run(script)
    expect(result.code == 0, 'registry run: %s' % result.describe())

    name = work.tool_run('reg', 'get-string', 'Game', 'Name')
    expect(name.returncode == 0 and name.stdout == 'Vantor', 'get-string Game Name: %r' % (name.stdout,))
    machine = os.path.join(work.root, 'shared', 'Corvalde', 'com.corvalde.Game.prefs')
    expect(value_after(machine, '#Local Machine\\Game\\Build\\Number') == '0',
           'machine file: Build\\Number is %r' % value_after(machine, '#Local Machine\\Game\\Build\\Number'))
    expect(value_after(machine, '#Local Machine\\Game\\Big') == '2147483647',
           'machine file: Big is %r' % value_after(machine, '#Local Machine\\Game\\Big'))
    nexlink = os.path.join(work.root, 'shared', 'Nexlink', 'com.corvalde.Game.prefs')
    expect(value_after(nexlink, '$Nexlink\\Game\\Dir') == work.target + '/data',
           'nexlink file: Dir is %r' % value_after(nexlink, '$Nexlink\\Game\\Dir'))
    alias = work.tool_run('reg', 'get-alias', 'Game', 'Alias')
    expect(alias.returncode == 0 and alias.stdout == work.target + '/data/game.bin\n',
           'get-alias Game Alias: exit %d, %r' % (alias.returncode, alias.stdout))
    stale = work.tool_run('reg', 'get-string', 'Old', 'Stale')
    expect(stale.returncode == 1, 'get-string Old Stale: exit %d, %r' % (stale.returncode, stale.stdout))
    left = writable_by_others(os.path.join(work.root, 'cfg'), os.path.join(work.root, 'shared'))
    expect(left == '', 'writable by others: %r' % left)

    # The alias of nothing cannot be read back.
    missing = work.tool_run('reg', 'get-alias', 'Game', 'Missing')
    expect(missing.returncode == 1 and missing.stdout == '', 'get-alias of nothing: exit %d' % missing.returncode)

    script = work.script('<remove_registry_key key="Old" value="Gone" flags="1" optional="1"/>\n')
    result = work.run(script)
    expect(result.code == 0, 'optional removal: %s' % result.describe())


def task_script(work, directx='minimum_version="9,0"'):
    return work.script(
        '<register_games_explorer guid="{G}"/>\n'
        '<play_task name="{ProductName}"/>\n'
        '<support_task/>\n'
        '<register_file_association/>\n'
        '<windows_firewall_add_app display_name="Game" executable="game"/>\n'
        '<install_directx %s/>\n' % directx)


def check_other_platform_tasks(work):
    os.makedirs(os.path.join(work.root, 'inst', 'DirectX'))
    os.makedirs(os.path.join(work.root, 'inst2'))
    html = os.path.join(work.target, 'Install.html')
    script = task_script(work)

    result = work.run(script, '--installer-dir', os.path.join(work.root, 'inst'), '--install-log', html,
                      '--define', 'G=1234')
    expect(result.code == 0, 'with the runtime folder: %s' % result.describe())
    expect('DirectX' not in result.log, 'with the runtime folder the log names it: %r' % result.log)

    result = work.run(script, '--installer-dir', os.path.join(work.root, 'inst2'), '--install-log', html,
                      '--define', 'G=1234')
    expect(result.code == 0, 'without the runtime folder: %s' % result.describe())
    expect('WARNING: Folder DirectX not found.' in result.log_lines(),
           'without the runtime folder: log %r' % result.log)
    page = open(html).read() if os.path.exists(html) else ''
    expect('The runtime was not installed. Folder DirectX not found.' in page.splitlines(),
           'install log without the line: %r' % page)

    before = work.manifest()
    result = work.run(script, '--installer-dir', os.path.join(work.root, 'inst2'), '--define', 'G=1234',
                      '--answer', '2', errors=False)
    expect(result.code == 2 and 'outcome: stopped\n' in result.out, 'answered Cancel: %s' % result.describe())
    expect(work.manifest() == before, 'answered Cancel: the tree changed')

    refused = [
        ('<add_remove_programs product="Game"/>\n', 'Path to icon file left unspecified.'),
        (None, 'No minimum version specified.'),
        ('<windows_firewall_add_app display_name="Game"/>\n', 'Executable left unspecified.'),
    ]
    for body, text in refused:
        refusal = task_script(work, 'minimum_version="0,9"') if body is None else work.script(body)
        result = work.run(refusal, '--installer-dir', os.path.join(work.root, 'inst'))
        expect(result.code == 1 and text in result.log, '%s: %s' % (text, result.describe()))


CHECKS = {
    'registry-values': check_registry_values,
    'other-platform-tasks': check_other_platform_tasks,
}


if __name__ == '__main__':
    sys.exit(support.main(__doc__, CHECKS, Work))
