"""What the operations check scripts share: failures, finished runs, the
temporary folder of a check with its private environment, and the
dispatch by check name.

A script imports it from its own folder:

    sys.dont_write_bytecode = True  # no __pycache__ in the checkout
    sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
    import operations_support as support

Every check records its failures with expect(); a check that finds an
element missing from the tool notes it (lacks()) and returns, and main()
then exits 77 (skipped) in place of 0.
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
SKIPPED = 77

failures = []
missing_elements = []

# Per-user folders a run would otherwise share with the user's own.
PRIVATE_FOLDERS = (('XDG_RUNTIME_DIR', 'runtime'), ('XDG_CONFIG_HOME', 'config'), ('XDG_DATA_HOME', 'data'),
                   ('XDG_CACHE_HOME', 'cache'), ('HOME', 'home'))


def expect(condition, text):
    if not condition:
        failures.append(text)


def expect_exit(result, code, outcome=None, line=None):
    """The exit code, and where given the outcome and a whole line of stdout."""
    good = result.code == code
    if outcome is not None:
        good = good and ('outcome: %s\n' % outcome) in result.out
    if line is not None:
        good = good and line in result.out.splitlines()
    expect(good, 'expected exit %d%s%s\n%s' % (code, ', outcome ' + outcome if outcome else '',
                                                ', line "%s"' % line if line else '', result.describe()))


def expect_line(result, line, where='log'):
    """A whole line of the message log (or of stdout, where='out')."""
    lines = result.log_lines() if where == 'log' else result.out.splitlines()
    expect(line in lines, 'expected the %s line %r\n%s' % (where, line, result.describe()))


def unknown_elements(text, elements):
    """Those of elements that text says the tool does not register; each is
    noted once for main()."""
    found = [element for element in elements if ('Unrecognized attribute "%s".' % element) in text]
    for element in found:
        if element not in missing_elements:
            missing_elements.append(element)
    return found


def manifest(folder):
    return subprocess.run(['sh', MANIFEST, folder], capture_output=True, text=True, check=True).stdout


class Run:
    """One finished run: exit code, output and the message log."""

    def __init__(self, name, completed, log):
        self.name = name
        self.code = completed.returncode
        self.out = completed.stdout
        self.err = completed.stderr
        self.log = open(log).read() if os.path.exists(log) else ''

    def log_lines(self):
        return self.log.splitlines()

    def text(self):
        return self.out + self.err + self.log

    def describe(self):
        head = 'exit %d' % self.code if self.name is None else '%s: exit %d' % (self.name, self.code)
        return '%s\nstdout: %s\nstderr: %s\nlog: %s' % (head, self.out, self.err, self.log)


class Work:
    """The temporary folder T of a check: T/t is the target, T/m.log the
    message log, T/xdg the run's private per-user folders. options go before
    the target on every run."""

    def __init__(self, tool, root, options=()):
        self.tool = tool
        self.qpktool = os.path.join(os.path.dirname(tool), 'qpktool')
        self.root = root
        self.target = os.path.join(root, 't')
        self.log = os.path.join(root, 'm.log')
        self.options = list(options)
        self.count = 0
        os.makedirs(self.target, exist_ok=True)
        self.env = dict(os.environ)
        for variable, folder in PRIVATE_FOLDERS:
            path = os.path.join(root, 'xdg', folder)
            os.makedirs(path, mode=0o700, exist_ok=True)
            self.env[variable] = path

    def path(self, *parts):
        return os.path.join(self.root, *parts)

    def script(self, text, name=None):
        """T/name (by default the next T/script-N.xml) holding text."""
        if name is None:
            self.count += 1
            name = 'script-%d.xml' % self.count
        path = self.path(name)
        with open(path, 'w') as out:
            out.write(text)
        return path

    def run(self, name, script, *options, errors=True, env=None, cwd=None):
        """enginetool run --operations with the localisation, the message log
        (unless errors is false) and the target; env adds to the private
        environment."""
        if os.path.exists(self.log):
            os.remove(self.log)
        command = [self.tool, 'run', '--operations', '--localization', LOCALIZATION, *self.options]
        if errors:
            command += ['--errors', self.log]
        command += ['--target', self.target, *options, script]
        environment = dict(self.env)
        environment.update(env or {})
        completed = subprocess.run(command, capture_output=True, text=True, env=environment, cwd=cwd, timeout=300)
        return Run(name, completed, self.log)

    def lacks(self, text, *elements):
        """Those of elements that the tool does not register, by a run of the
        script text; noted for main()."""
        probe = Work.run(self, 'probe ' + ', '.join(elements), self.script(text, 'probe.xml'))
        return unknown_elements(probe.log, elements)

    def make_archive(self):
        """T/t/a.qpk holding x.txt ("hello")."""
        source = self.path('src')
        os.makedirs(source)
        with open(os.path.join(source, 'x.txt'), 'w') as out:
            out.write('hello')
        archive = os.path.join(self.target, 'a.qpk')
        made = subprocess.run([self.qpktool, 'create', archive, source], capture_output=True, text=True)
        if made.returncode != 0:
            raise RuntimeError('qpktool create: %s' % (made.stdout + made.stderr))
        return archive


def main(doc, checks, make_work=Work, missing_excuses_failures=False):
    """ENGINETOOL CHECK from the command line: the check runs on
    make_work(tool, T) in a fresh T under umask 022. Exit 1 with the
    failures, 77 when an element was missing (failures then too where they
    may be its doing), otherwise 0."""
    if len(sys.argv) != 3 or sys.argv[2] not in checks:
        print(doc, file=sys.stderr)
        return 2
    tool = os.path.abspath(sys.argv[1])
    os.umask(0o022)
    root = tempfile.mkdtemp(prefix='operations-')
    try:
        checks[sys.argv[2]](make_work(tool, root))
    finally:
        shutil.rmtree(root, ignore_errors=True)
    if failures:
        print('\n\n'.join('FAIL: ' + failure for failure in failures))
        if not (missing_elements and missing_excuses_failures):
            return 1
    if missing_elements:
        print('skipped: the tool does not register %s yet' % ', '.join(missing_elements))
        return SKIPPED
    print('%s: ok' % sys.argv[2])
    return 0
