#!/usr/bin/env python3
"""End-to-end checks of the developer tool's engine commands.

    enginetool_checks.py ENGINETOOL CHECK     CHECK: symload, malformed,
                                              report, sizes, finder-info, qpk
Exit 0 when the check holds; otherwise the failures are printed.
"""
import os
import re
import shutil
import subprocess
import sys
import tempfile

# The sidecar parser beside this file, without leaving compiled copies in the checkout.
sys.dont_write_bytecode = True
import sidecar  # noqa: E402

HERE = os.path.dirname(os.path.abspath(__file__))
QPKREF = os.path.join(HERE, '..', '..', 'Source', 'Packages', 'Quarry', 'qpkref.py')
failures = []


def expect(condition, text):
    if not condition:
        failures.append(text)


def run(tool, *args, cwd):
    return subprocess.run([tool, *args], cwd=cwd, capture_output=True, text=True)


def check_symload(tool, work):
    for size in (131072, 131073):
        path = os.path.join(work, 'loc-%d.xml' % size)
        made = subprocess.run([sys.executable, os.path.join(HERE, 'make_loc_fixture.py'), str(size), path],
                              capture_output=True, text=True, check=True)
        count = int(made.stdout)
        expect(os.path.getsize(path) == size, 'fixture size')
        out = run(tool, 'symload', '--element', 'localization', path, cwd=work)
        lines = out.stdout.splitlines()
        expect(out.returncode == 0, 'symload %d exit %d' % (size, out.returncode))
        expect(lines[-1] == 'result 0: ', 'result line %r' % lines[-1])
        entries = [line for line in lines[:-1] if '\t' in line]
        expect(len(entries) == count, 'count %d != %d' % (len(entries), count))
        expect('k0001\tvalue 0001 &<' in entries, 'entity not decoded')
    dup = os.path.join(work, 'dup.xml')
    with open(dup, 'w') as f:
        f.write('<localization>\nk1 first\nk1 second\n</localization>\n')
    out = run(tool, 'symload', '--element', 'localization', dup, cwd=work)
    expect('result 2: A symbol table contains multiple entries with the key "k1". (SymbolTable::ReadTable)'
           in out.stdout, 'duplicate: %r' % out.stdout)
    expect('k1\tfirst' in out.stdout.splitlines(), 'first value kept')
    other = os.path.join(work, 'product.xml')
    with open(other, 'w') as f:
        f.write('<product_data>\nA 1\n</product_data>\n')
    out = run(tool, 'symload', '--element', 'localization', other, cwd=work)
    lines = out.stdout.splitlines()
    expect('3: Unknown element "product_data"! (SymbolTableParser::StartElement)' in lines, 'start tag')
    expect('3: Unknown element "product_data"! (SymbolTableParser::EndElement)' in lines, 'end tag')
    expect(lines[-1].startswith('result 3'), 'result 3')


def check_malformed(tool, work):
    with open(os.path.join(work, 'bad.xml'), 'w') as f:
        f.write('<localization>\nA 1\n<b></localization>\n')
    out = run(tool, 'symload', '--element', 'localization', 'bad.xml', cwd=work)
    expect(out.returncode == 1, 'exit %d' % out.returncode)
    result = [line for line in out.stdout.splitlines() if line.startswith('result ')]
    expect(len(result) == 1 and result[0].startswith('result 3: Expat: mismatched tag at line 3 of "')
           and result[0].endswith('bad.xml". <ContactTechSupport> (XMLParser::InternalLoad)'),
           'result %r' % result)
    if shutil.which('xmllint'):
        lint = subprocess.run(['xmllint', '--noout', 'bad.xml'], cwd=work, capture_output=True)
        expect(lint.returncode != 0, 'xmllint accepted the file')


def check_report(tool, work):
    for _ in range(2):
        out = run(tool, 'report', '--errors', 'm.log', '2:w', '3:e', cwd=work)
        expect(out.returncode == 0 and out.stdout == 'answer 1\n', 'report: %r' % out.stdout)
    data = open(os.path.join(work, 'm.log'), 'rb').read().decode()
    expect(data.endswith('\r\n'), 'last line end')
    lines = data.split('\r\n')[:-1]
    expect(all('\n' not in line and '\r' not in line for line in lines), 'every line ends in CR LF')
    header = re.compile(r'^====  Message Log \w{3} \w{3} [ \d]\d \d\d:\d\d:\d\d \d{4}  ====$')
    expect(len(lines) == 10, 'two blocks of five lines: %d' % len(lines))
    for block in (lines[0:5], lines[5:10]):
        expect(block[0] == '' and header.match(block[1] or '') is not None, 'header %r' % block[:2])
        expect(block[2:] == ['WARNING: w', '  ERROR: e', 'CLICKED: <OK>'], 'block %r' % block)
    out = run(tool, 'report', '2:w', '3:e', cwd=work)
    expect(out.stdout == 'answer 1\n', 'headless answer %r' % out.stdout)
    expect('WARNING: w\n  ERROR: e\n' in out.stderr, 'headless sheet %r' % out.stderr)


def check_sizes(tool, work):
    f1, f2 = os.path.join(work, 'f1'), os.path.join(work, 'f2')
    for path, size in ((f1, 4294967295), (f2, 4294967296)):
        with open(path, 'wb') as f:
            f.truncate(size)
    expect(run(tool, 'file-size', f1, cwd=work).stdout == '0 4294967295\n', 'f1 size')
    expect(run(tool, 'file-size', f2, cwd=work).stdout == '2 4294967295\n', 'f2 size')
    out = run(tool, 'read-whole', f2, cwd=work)
    expect(out.returncode == 1 and '(InstallerFile::ReadWholeFile)' in out.stderr, 'read-whole %r' % out.stderr)


def check_finder_info(tool, work):
    expected = bytes.fromhex('54455854747478740400')
    f = os.path.join(work, 'f')
    open(f, 'w').close()
    out = run(tool, 'finder-info', '--type', 'TEXT', '--creator', 'ttxt', '--flags', '0x0400', f, cwd=work)
    if out.returncode != 0 and 'Writing' not in out.stderr:
        expect(False, 'finder-info: %r' % out.stderr)
    if out.returncode == 0:
        try:
            value = os.getxattr(f, 'user.com.apple.FinderInfo')
            expect(len(value) == 32 and value.startswith(expected), 'attribute %r' % value)
        except OSError as error:
            expect(False, 'no attribute: %s' % error)
        if shutil.which('getfattr'):
            shown = subprocess.run(['getfattr', '-d', '-e', 'hex', f], capture_output=True, text=True).stdout
            expect('user.com.apple.FinderInfo=0x54455854747478740400' in shown, 'getfattr %r' % shown)
    g = os.path.join(work, 'g')
    open(g, 'w').close()
    out = run(tool, 'finder-info', '--no-xattr', '--type', 'TEXT', '--creator', 'ttxt', '--flags', '0x0400', g,
              cwd=work)
    expect(out.returncode == 0, 'sidecar finder-info: %r' % out.stderr)
    info = sidecar.entry(os.path.join(work, '._g'), 9)
    expect(info is not None and len(info) == 32 and info.startswith(expected), 'sidecar entry 9 %r' % info)
    shown = subprocess.run([sys.executable, os.path.join(HERE, 'sidecar.py'), 'entry', '9', os.path.join(work, '._g')],
                           capture_output=True)
    expect(shown.returncode == 0 and shown.stdout == info, 'sidecar.py entry 9 %r' % shown.stdout)
    missing = subprocess.run([sys.executable, os.path.join(HERE, 'sidecar.py'), 'entry', '2', os.path.join(work, '._g')],
                             capture_output=True)
    expect(missing.returncode == 1 and missing.stdout == b'', 'sidecar.py entry 2 %r' % missing.stdout)


def check_qpk(tool, work):
    src = os.path.join(work, 'src')
    files = {'InstallCD/Notes/Notes.html': b'<html>notes</html>\n', 'Data/blob.bin': bytes(range(256)) * 20,
             'readme.txt': b'hello\n'}
    for name, data in files.items():
        os.makedirs(os.path.dirname(os.path.join(src, name)) or src, exist_ok=True)
        with open(os.path.join(src, name), 'wb') as f:
            f.write(data)
    archive = os.path.join(work, 'a.qpk')
    subprocess.run([sys.executable, QPKREF, 'mk', '--from', src, archive], check=True, capture_output=True)
    out = run(tool, 'qpk-ls', archive, cwd=work)
    expect(out.returncode == 0, 'qpk-ls exit %d %r' % (out.returncode, out.stderr))
    expect(sorted(out.stdout.splitlines()) == sorted(n.replace('/', '\\') for n in files), 'names %r' % out.stdout)
    cat = subprocess.run([tool, 'qpk-cat', archive, 'InstallCD\\Notes\\Notes.html'], cwd=work, capture_output=True)
    expect(cat.returncode == 0 and cat.stdout == files['InstallCD/Notes/Notes.html'], 'qpk-cat %r' % cat.stderr)
    out = run(tool, 'qpk-cat', archive, 'absent.txt', cwd=work)
    expect(out.returncode == 1 and '(QPKFile::OpenFromArchive)' in out.stderr, 'missing name %r' % out.stderr)
    bad = os.path.join(work, 'bad.qpk')
    with open(archive, 'rb') as f:
        head = f.read(300)
    with open(bad, 'wb') as f:
        f.write(head)
    out = run(tool, 'qpk-cat', bad, 'X', cwd=work)
    expect(out.returncode == 1 and '(QPKArchive::Open)' in out.stderr, 'damaged archive %r' % out.stderr)
    with open(bad, 'rb') as f:
        expect(f.read() == head, 'damaged archive changed')


CHECKS = {'qpk': check_qpk, 'symload': check_symload, 'malformed': check_malformed, 'report': check_report, 'sizes': check_sizes,
          'finder-info': check_finder_info}


def main():
    if len(sys.argv) != 3 or sys.argv[2] not in CHECKS:
        raise SystemExit(__doc__)
    with tempfile.TemporaryDirectory() as work:
        CHECKS[sys.argv[2]](sys.argv[1], work)
    for failure in failures:
        print('FAIL:', failure)
    sys.exit(1 if failures else 0)


if __name__ == '__main__':
    main()
