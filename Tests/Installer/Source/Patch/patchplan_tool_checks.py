#!/usr/bin/env python3
"""patchtool's planning groups from the shell, on trees of make_patch_fixtures.py.

  patchplan_tool_checks.py PATCHTOOL QPKTOOL CHECK

CHECK is one of: product, layout, archives, locale, components. Each runs in
a temporary folder that also holds the settings store, and prints "ok" or
what differed.
"""
import os
import shutil
import subprocess
import sys
import tempfile

sys.dont_write_bytecode = True  # no __pycache__ in the checkout
HERE = os.path.dirname(os.path.abspath(__file__))
FIXTURES = os.path.join(HERE, "Fixtures")
sys.path.insert(0, HERE)
import make_patch_fixtures  # noqa: E402


class Run:
    def __init__(self, patchtool, qpktool):
        self.patchtool, self.qpktool = patchtool, qpktool
        self.work = tempfile.mkdtemp(prefix="patchplan-")
        self.env = dict(os.environ, XDG_CONFIG_HOME=os.path.join(self.work, "cfg"),
                        CORVALDE_SHARED_DIR=os.path.join(self.work, "shared"))
        self.failures = []

    def tree(self, name, variant=None):
        out = os.path.join(self.work, name)
        archives = make_patch_fixtures.versions.Archives(self.qpktool, self.work)
        try:
            make_patch_fixtures.product(out, archives, variant)
        finally:
            archives.done()
        return out

    def tool(self, *args, installer=None, symbols=True):
        command = [self.patchtool]
        if symbols:
            command += ["--product-data", os.path.join(FIXTURES, "ProductData.xml"),
                        "--localization", os.path.join(FIXTURES, "Localization.xml")]
        if installer:
            command += ["--installer-path", installer]
        done = subprocess.run(command + list(args), env=self.env, capture_output=True, cwd=self.work)
        return done.returncode, done.stdout.decode("utf-8", "replace")

    def expect(self, what, got, want):
        if got != want:
            self.failures.append("%s: got %r, expected %r" % (what, got, want))

    def lines(self, output):
        return dict(line.split("=", 1) for line in output.splitlines() if "=" in line and " " not in line.split("=")[0])


def installer_form(path):
    return path.replace("/", "\\") + "\\"


def check_product(run):
    vn = run.tree("VN")
    elsewhere = os.path.join(run.work, "elsewhere")
    os.makedirs(elsewhere)
    rc, out = run.tool("product", installer=vn)
    run.expect("beside", (rc, run.lines(out).get("install-folder"), run.lines(out).get("code")),
               (0, installer_form(vn), "0"))
    rc, out = run.tool("product", installer=elsewhere)
    run.expect("nowhere", (rc, run.lines(out).get("code")), (1, "3"))
    run.expect("nowhere message", run.lines(out).get("message"), '"Vantor II.app" was not found. Call support.')
    run.tool("reg-path", "set", "2", "Vantor II Retail", "InstallPath", vn, symbols=False)
    rc, out = run.tool("product", installer=elsewhere)
    run.expect("recorded", (rc, run.lines(out).get("install-folder"), run.lines(out).get("code")),
               (0, installer_form(vn), "0"))


def check_layout(run):
    cases = [
        (["patch-archive-path", "--base", "0", "--index", "2", "--locale", "deDE", "--build", "16755", "--type", "1"],
         "path=Test\\Versions\\Base16755\\patch-deDE-3.VT2Archive\n"),
        (["patch-archive-path", "--base", "1", "--index", "0", "--build", "16755", "--type", "0"],
         "path=Versions\\Base16755\\patch.VT2Archive\n"),
        (["patch-archive-path", "--locale", "nxlk", "--type", "2"], "path=Test\\Nexlink\\Nexlink-patch.QPK\n"),
        (["patch-archive-path", "--base", "1", "--build", "", "--type", "0"], "path=\n"),
        (["expand", "Versions\\Base$\\Patch-*.VT2Archive", "deDE", "16755"],
         "Versions\\Base16755\\Patch-deDE.VT2Archive\n"),
        (["backup-path-range", "--code", "base", "--type", "1"], "path=Test/Mods/Core.VT2Mod/Backup.QPK\n"),
        (["component-path", "--code", "NXLK"], "path=Nexlink/Nexlink.QPK\n"),
        (["partial-name", "3"], "name=vt2-partial-3.QPK\n"),
    ]
    for args, want in cases:
        run.expect(" ".join(args), run.tool("layout", *args), (0, want))
    vn = run.tree("VN")
    run.expect("languages", run.tool("languages", "--install-path", vn + "/"),
               (0, "locales=base,nxlk,enUS,deDE\ncode=0\nmessage=\n"))
    run.expect("campaigns", run.tool("campaigns", "--install-path", vn + "/"), (0, "count=2\n"))
    rc, out = run.tool("pool", "intern", "a", "b", "a")
    run.expect("pool", (rc, out), (0, "index=1 text=a\nindex=2 text=b\nindex=1 text=a\nsize=2\n"))


def check_archives(run):
    vn = run.tree("VN")
    rc, out = run.tool("archives", "--install-path", vn + "/", "--build", "16755", "--type", "0")
    rows = out.splitlines()
    run.expect("components source", (rc, rows[0]), (0, "source=components count=5"))
    run.expect("cleaned rows", [r.split()[1:3] for r in rows[1:]],
               [["path=Mods\\Core.VT2Mod\\Base.VT2Data", "required=1"],
                ["path=Mods\\Core.VT2Mod\\*.VT2Data", "required=1"],
                ["path=Mods\\Core.VT2Mod\\*.VT2Assets", "required=0"],
                ["path=Mods\\Core.VT2Mod\\Base.VT2Assets", "required=0"],
                ["path=Nexlink\\Nexlink.QPK", "required=1"]])
    rc, out = run.tool("archives", "--install-path", vn + "/", "--build", "16755", "--type", "2")
    run.expect("test layout falls back", out.splitlines()[0], "source=components count=5")
    for variant in sorted(make_patch_fixtures.VARIANT_LINES):
        tree = run.tree(variant, variant)
        rc, out = run.tool("archives", "--install-path", tree + "/", "--build", "16755", "--type", "0")
        rows = out.splitlines()
        required = [int(r.split()[0][6:]) for r in rows[1:] if "required=1" in r]
        run.expect(variant, (rc, rows[0], required), (0, "source=built-in count=54", [1, 2, 4, 53]))


def check_locale(run):
    before = os.getcwd()
    vn = run.tree("VN")
    run.expect("enUS", run.tool("locale", "--patch-locale", "enUS", installer=vn), (0, "installed=enUS match=1\n"))
    run.expect("deDE", run.tool("locale", "--patch-locale", "deDE", installer=vn), (1, "installed=enUS match=0\n"))
    one = run.tree("one", "locale-1byte")
    run.expect("1 byte", run.tool("locale", "--patch-locale", "enUS", installer=one), (1, "installed=e match=0\n"))
    plain = run.tree("plain", "locale-plain")
    run.expect("8-bit", run.tool("locale", "--patch-locale", "deDE", installer=plain), (0, "installed=deDE match=1\n"))
    run.expect("pwd", os.getcwd(), before)


def check_components(run):
    vn = run.tree("VN")
    for line, check, code in [("VN.{Platform} 16755", "EqualTo", "0"), ("VN.1Plr 16756", "LessThan", "0"),
                              ("Nope.Mac 1", "EqualTo", "3"), ("VN.enUS 16755", "NotEqualTo", "3")]:
        rc, out = run.tool("check", "component", "--install-path", vn + "/", line, check)
        run.expect(line, (rc, run.lines(out).get("code")), (1 if code == "3" else 0, code))


CHECKS = {"product": check_product, "layout": check_layout, "archives": check_archives, "locale": check_locale,
          "components": check_components}


def main():
    if len(sys.argv) != 4 or sys.argv[3] not in CHECKS:
        sys.exit(__doc__)
    run = Run(os.path.abspath(sys.argv[1]), os.path.abspath(sys.argv[2]))
    try:
        CHECKS[sys.argv[3]](run)
    finally:
        shutil.rmtree(run.work, ignore_errors=True)
    for failure in run.failures:
        print(failure)
    print("ok" if not run.failures else "%d failed" % len(run.failures))
    return 1 if run.failures else 0


if __name__ == "__main__":
    sys.exit(main())
