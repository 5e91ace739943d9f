#!/usr/bin/env python3
"""The install script's sections through `patchtool section`, on the tree of
`make_patch_fixtures.py sections`.

  section_checks.py PATCHTOOL QPKTOOL CHECK

CHECK is one of:
  golden     every case of CASES against its text in Golden/ (byte for byte,
             after the tree's folder is put for @ROOT@, installer form, and
             @POSIX@, "/" form; both end in a separator)
  leftover   the left-over walk: exactly the accepted files, no link and
             nothing behind one
  removal    the delete list: bad names refused with code 2, links not
             followed, the outside folder untouched
  partial    a gap in the partial archives' numbers opens none of them
  missing-base  the reverted file's base archive missing: code 3, exit 1
  header     CR LF line ends, the escaped version and the key's form;
             a link planted at the script's name is removed, not followed
  wellformed every section that stands inside the script parses as XML,
             also on a tree whose names hold & " < (xmllint)
Each runs in a temporary folder that also holds the settings store, and
prints "ok" or what differed.
"""
import os
import shutil
import subprocess
import sys
import tempfile

sys.dont_write_bytecode = True  # no __pycache__ in the checkout
HERE = os.path.dirname(os.path.abspath(__file__))
FIXTURES = os.path.join(HERE, "Fixtures")
GOLDEN = os.path.join(HERE, "Golden")
sys.path.insert(0, HERE)
import make_patch_fixtures  # noqa: E402

# A key of the right form for the texts; the writer does not check it.
KEY_MODULUS = "".join("%02x" % (i % 256) for i in range(256))
KEY_EXPONENT = "01000100"
KEY_ARGS = ["--public-key-hex", KEY_MODULUS, KEY_EXPONENT]

# name: (kind, extra arguments); "@ROOT@" in an argument is the tree's folder.
# The cases run without symbol tables, as the tool runs by hand, except the
# tools patch's closing, whose shortcut lines expand the localisation.
WITH_SYMBOLS = {"footer-tools"}
# Every case succeeds with code 0 but the removal, whose list names paths
# outside the folder.
CODES = {"removal": "2"}
CASES = {
    "header": ("header", KEY_ARGS),
    "removal": ("removal", []),
    "open-archives": ("open-archives", []),
    "notes": ("notes", []),
    "disk": ("disk", []),
    "disk-universal": ("disk", ["--cmd", "universal.cmd"]),
    "disk-uninstaller": ("disk", ["--uninstall-location", "@ROOT@Uninst"]),
    "disk-ignore": ("disk", ["--cmd", "ignore.cmd"]),
    "backup-type0": ("backup", []),
    "backup-type1": ("backup", ["--cmd", "type1.cmd"]),
    "backup-type2": ("backup", ["--cmd", "type2.cmd"]),
    "backup-ignore": ("backup", ["--cmd", "ignore.cmd"]),
    "post": ("post", []),
    "footer": ("footer", []),
    "footer-tools": ("footer", ["--cmd", "tools.cmd"]),
}


class Run:
    def __init__(self, patchtool, qpktool):
        self.patchtool, self.qpktool = patchtool, qpktool
        self.work = tempfile.mkdtemp(prefix="sections-")
        self.env = dict(os.environ, XDG_CONFIG_HOME=os.path.join(self.work, "cfg"),
                        CORVALDE_SHARED_DIR=os.path.join(self.work, "shared"), TMPDIR=self.work)
        self.failures = []

    def tree(self, name):
        out = os.path.join(self.work, name)
        archives = make_patch_fixtures.versions.Archives(self.qpktool, self.work)
        try:
            make_patch_fixtures.sections(out, archives)
        finally:
            archives.done()
        return out

    def tool(self, *args, symbols=True):
        command = [self.patchtool]
        if symbols:
            command += ["--product-data", os.path.join(FIXTURES, "ProductData.xml"),
                        "--localization", os.path.join(FIXTURES, "Localization.xml")]
        done = subprocess.run(command + list(args), env=self.env, capture_output=True, cwd=self.work)
        return done.returncode, done.stdout.decode("utf-8", "replace")

    def section(self, root, kind, out, *extra, archives=("sections.qpk", "second.qpk"), symbols=True):
        args = ["section", kind, "--out", out, "--install-path", root, "--archive"]
        args += [os.path.join(root, a) for a in archives]
        args += [a.replace("@ROOT@", root + "/") for a in extra]
        code, output = self.tool(*args, symbols=symbols)
        values = dict(line.split("=", 1) for line in output.splitlines() if "=" in line)
        return code, values

    def expect(self, what, got, want):
        if got != want:
            self.failures.append("%s: got %r, expected %r" % (what, got, want))

    def read(self, path):
        with open(path, "rb") as f:
            return f.read()


def installer_form(path):
    return path.replace("/", "\\")


def lines(data):
    return data.decode("utf-8").split("\r\n")


def check_golden(run):
    root = run.tree("VN")
    run.tool("reg-path", "set", "2", "Vantor II Retail", "UninstallPath", root)
    for name, (kind, extra) in CASES.items():
        out = os.path.join(run.work, name + ".txt")
        code, values = run.section(root, kind, out, *extra, symbols=name in WITH_SYMBOLS)
        run.expect(name + " exit", code, 0)
        run.expect(name + " code", values.get("code"), CODES.get(name, "0"))
        with open(os.path.join(GOLDEN, name + ".txt"), "rb") as f:
            want = f.read()
        want = want.replace(b"@ROOT@", installer_form(root + "/").encode())
        want = want.replace(b"@POSIX@", (root + "/").encode())
        got = run.read(out) if os.path.exists(out) else b""
        if got != want:
            got_lines, want_lines = got.split(b"\r\n"), want.split(b"\r\n")
            first = next((i for i, (g, w) in enumerate(zip(got_lines, want_lines)) if g != w),
                         min(len(got_lines), len(want_lines)))
            run.failures.append("%s: line %d differs:\n  got  %r\n  want %r" % (
                name, first + 1, got_lines[first] if first < len(got_lines) else None,
                want_lines[first] if first < len(want_lines) else None))


def check_leftover(run):
    root = run.tree("VN")
    out = os.path.join(run.work, "l.txt")
    code, values = run.section(root, "leftover", out)
    run.expect("exit", code, 0)
    run.expect("code", values.get("code"), "0")
    text = lines(run.read(out))
    run.expect("frame", text[:2] + text[-2:], ["  <!-- deleting left-over temporary files -->",
                                              '  <target location="root">', "  </target>", ""])
    deep = "deep/" + "/".join("d%d" % n for n in range(2, 16)) + "/f15.Trash"
    want = {"a/x.Temporary": 11, "a/b/y.TRASH": 22, "Plain.Trash": 33, deep: 15}
    want_lines = sorted('   <delete path="%s" /><!--  %d -->' % (installer_form(os.path.join(root, name)), size)
                        for name, size in want.items())
    run.expect("listed", sorted(text[2:-2]), want_lines)


def check_removal(run):
    root = run.tree("VN")
    outside = root + "-outside"
    before = subprocess.run(["ls", "-lR", outside], capture_output=True).stdout
    out = os.path.join(run.work, "r.txt")
    code, values = run.section(root, "removal", out)
    run.expect("exit", code, 0)
    run.expect("code", values.get("code"), "2")
    if "..\\..\\x" not in values.get("message", ""):
        run.failures.append("message does not name ..\\..\\x: %r" % values.get("message"))
    deletes = [line for line in lines(run.read(out)) if "<delete " in line]
    run.expect("deletes", deletes, ['   <delete type="recursive_folder" path="Good" />',
                                    '   <delete type="file" path="file.txt" />',
                                    '   <delete type="recursive_folder" path="Old.app" />'])
    run.expect("link", os.readlink(os.path.join(root, "Maps")), os.path.join(outside, "maps"))
    run.expect("outside", subprocess.run(["ls", "-lR", outside], capture_output=True).stdout, before)


def check_partial(run):
    root = run.tree("VN")
    os.remove(os.path.join(root, "vt2-partial-1.QPK"))
    out = os.path.join(run.work, "o.txt")
    code, values = run.section(root, "open-archives", out)
    run.expect("exit", code, 0)
    archives = [line for line in lines(run.read(out)) if "<archive " in line]
    run.expect("archives", [a.split('path="')[1].split('"')[0] for a in archives],
               [os.path.join(root, "sections.qpk"), os.path.join(root, "second.qpk")])
    # One archive alone, without the second.
    code, values = run.section(root, "footer", out, archives=("sections.qpk",))
    run.expect("footer", lines(run.read(out)), ["  </archive>", "", "</install>", ""])


def check_missing_base(run):
    root = run.tree("VN")
    os.remove(os.path.join(root, "Mods", "Core.VT2Mod", "Base.QPK"))
    out = os.path.join(run.work, "d.txt")
    code, values = run.section(root, "disk", out)
    run.expect("exit", code, 1)
    run.expect("code", values.get("code"), "3")
    if "Mods/Core.VT2Mod/Base.QPK" not in values.get("message", ""):
        run.failures.append("message does not name the base archive: %r" % values.get("message"))
    text = lines(run.read(out))
    run.expect("last line", text[-2:], ["\t  </repack_into>", ""])


def check_header(run):
    root = run.tree("VN")
    out = os.path.join(run.work, "h.txt")
    modulus, exponent = "ab" * 256, "03000000"
    code, values = run.section(root, "header", out, "--public-key-hex", modulus, exponent)
    run.expect("exit", code, 0)
    data = run.read(out)
    run.expect("CR LF", data.count(b"\r\n"), data.count(b"\n"))
    text = lines(data)
    run.expect("log", text[7], '  <log message="1.0 &lt;beta&gt; &amp; &quot;x&quot;" />')
    run.expect("key", text[8], '  <replace symbol="PublicKey" with="%s/%s/ARCHIVE" />' % (modulus, exponent))

    # The script's own name in the temporary data folder: a planted link
    # goes and its target stays as it was.
    planted = os.path.join(run.work, "planted.txt")
    with open(planted, "wb") as f:
        f.write(b"keep me\n")
    os.remove(out)
    os.symlink(planted, out)
    code, values = run.section(root, "header", out, "--public-key-hex", modulus, exponent)
    run.expect("over a link", code, 0)
    run.expect("link gone", os.path.islink(out), False)
    run.expect("target untouched", run.read(planted), b"keep me\n")
    run.expect("script written", run.read(out).startswith(b"<?xml"), True)


def check_wellformed(run):
    if shutil.which("xmllint") is None:
        run.failures.append("xmllint is missing (libxml2-utils)")
        return
    plain = run.tree("VN")
    hostile = run.tree('V"N&<x')
    # The file layer takes "\\" for a separator, so the value's odd
    # characters are the ones an attribute cannot hold.
    odd = os.path.join(run.work, 'C a"b<c')
    os.makedirs(odd)
    for root in (plain, hostile):
        for kind in ("removal", "leftover", "notes", "disk", "backup", "post", "footer"):
            out = os.path.join(run.work, "s.txt")
            if kind == "footer":
                # The shortcut block alone: the archive ends close elements
                # opened by other sections.
                run.tool("reg-path", "set", "2", "Vantor II Retail", "UninstallPath", odd)
                run.section(root, kind, out, "--cmd", "tools.cmd")
                body = run.read(out).replace(b"  </archive>\r\n", b"").replace(b"</install>", b"")
                if b"C a&quot;b&lt;c" not in body:
                    run.failures.append("%s: the uninstall path is not escaped" % root)
            else:
                run.section(root, kind, out)
                body = run.read(out)
            done = subprocess.run(["xmllint", "--noout", "-"], input=b"<r>\n" + body + b"</r>\n",
                                  capture_output=True)
            if done.returncode != 0:
                run.failures.append("%s %s: %s" % (root, kind, done.stderr.decode(errors="replace")[:300]))


CHECKS = {"golden": check_golden, "leftover": check_leftover, "removal": check_removal, "partial": check_partial,
          "missing-base": check_missing_base, "header": check_header, "wellformed": check_wellformed}


def main():
    if len(sys.argv) != 4 or sys.argv[3] not in CHECKS:
        sys.exit(__doc__)
    run = Run(os.path.abspath(sys.argv[1]), os.path.abspath(sys.argv[2]))
    try:
        CHECKS[sys.argv[3]](run)
    finally:
        shutil.rmtree(run.work, ignore_errors=True)
    if run.failures:
        print("\n".join(run.failures))
        return 1
    print("ok")
    return 0


if __name__ == "__main__":
    sys.exit(main())
