#!/usr/bin/env python3
"""patchtool's planning groups from the shell, on trees of make_patch_fixtures.py.

  patchplan_tool_checks.py PATCHTOOL QPKTOOL CHECK

CHECK is one of: product, layout, archives, locale, components, plan-lists,
plan-carry, plan-backup, plan-hostile, fonts. Each runs in
a temporary folder that also holds the settings store, and prints "ok" or
what differed.
"""
import hashlib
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


def plan_tree(run):
    out = os.path.join(run.work, "VN")
    archives = make_patch_fixtures.versions.Archives(run.qpktool, run.work)
    try:
        make_patch_fixtures.plan(out, archives)
    finally:
        archives.done()
    return out


def records(output):
    """{key: fields} of the record lines, in order, as a list of (key, fields)."""
    rows = []
    for line in output.splitlines():
        if line.startswith("record ") or line.startswith("hd "):
            fields = dict(word.split("=", 1) for word in line.split()[1:])
            rows.append((line.split()[0], fields))
    return rows


def check_plan_lists(run):
    vn = plan_tree(run)
    rc, out = run.tool("plan", "--lists-only", "--install-path", vn + "/", "--archive", vn + "/lists.qpk")
    rows = {f["key"]: f for kind, f in records(out)}
    run.expect("exit", (rc, run.lines(out).get("code")), (0, "0"))
    a = rows.get("Sub/Data/a.txt", {})
    run.expect("code folder", (a.get("target"), a.get("code"), a.get("sub")), ("Data/a.txt", "enUS", "Sub\\"))
    n = rows.get("Data/n.dat", {})
    run.expect("nobackup", (n.get("code"), n.get("sub"), n.get("flags")), ("base", "", "no-backup"))
    f = rows.get("Folder/Data/f.txt", {})
    run.expect("colon folder", (f.get("sub"), f.get("target")), ("", "Data/f.txt"))
    run.expect("delete line", rows.get("Old/x.bin", {}).get("flags"), "placed,delete")
    trio = [f["key"] for kind, f in records(out) if f["key"] in ("a.dat", "b.txt", "c.txt")]
    run.expect("extension first", trio, ["a.dat", "b.txt", "c.txt"])
    rc, out = run.tool("plan", "--lists-only", "--install-path", vn + "/", "--archive", vn + "/lists-nopatch.qpk")
    ending = run.lines(out).get("message", "").endswith("(QPKFile::OpenFromArchive)")
    run.expect("no patch.lst", (rc, run.lines(out).get("code"), ending), (1, "3", True))


def carried(output):
    return sorted((f["key"], f["archive"]) for kind, f in records(output) if "carried" in f.get("flags", ""))


def check_plan_carry(run):
    vn = plan_tree(run)
    base = "Versions\\Base16755\\"
    rc, out = run.tool("plan", "--install-path", vn + "/", "--archive", vn + "/p3.qpk")
    run.expect("exit", (rc, run.lines(out).get("code"), run.lines(out).get("locales")), (0, "0", "base,enUS"))
    run.expect("carried", carried(out),
               [("Data/both.bin", base + "Patch-4.VT2Archive"), ("Only/Patch-3.txt", base + "Patch-3.VT2Archive"),
                ("Only/Patch-4.txt", base + "Patch-4.VT2Archive")])
    rows = {f["key"]: f for kind, f in records(out) if kind == "record"}
    r = rows.get("Data/r.dat", {})
    run.expect("revert", (r.get("flags"), r.get("archive")), ("placed,revert", "Mods\\Core.VT2Mod\\Base.VT2Data"))
    run.expect("newest copy", rows.get("Data/s.dat", {}).get("archive"), base + "Patch-4.VT2Archive")
    os.remove(os.path.join(vn, "Versions", "Base16755", "Patch-3.VT2Archive"))
    rc, out = run.tool("plan", "--install-path", vn + "/", "--archive", vn + "/p3.qpk")
    run.expect("without Patch-3", carried(out),
               [("Data/both.bin", base + "Patch-4.VT2Archive"), ("Only/Patch-4.txt", base + "Patch-4.VT2Archive")])


def check_plan_backup(run):
    vn = plan_tree(run)
    rc, out = run.tool("plan", "--install-path", vn + "/", "--archive", vn + "/p3.qpk")
    hd = {f["key"]: f for kind, f in records(out) if kind == "hd"}
    run.expect("flags", run.lines(out).get("backup-flags"), "1")
    run.expect("listed", {k: (f["code"], f["in-backup"], f["size"]) for k, f in hd.items()},
               {"Support/Tool.exe": ("base", "1", "12"), "Support/Extra.dll": ("base", "1", "21")})
    backup = os.path.join(vn, "Mods", "Core.VT2Mod", "Backup.QPK")
    rc, out = run.tool("backup", backup, "base")
    run.expect("backup", (rc, out), (0, "name=Support/Extra.dll size=21\nname=Support/Tool.exe size=12\n"
                                        "code=0\nmessage=\n"))
    empty = os.path.join(run.work, "empty")
    os.makedirs(empty)
    os.remove(backup)
    subprocess.run([run.qpktool, "create", backup, empty], check=True, stdout=subprocess.DEVNULL)
    rc, out = run.tool("plan", "--install-path", vn + "/", "--archive", vn + "/p3.qpk")
    run.expect("empty backup", run.lines(out).get("backup-flags"), "0")


def check_plan_hostile(run):
    vn = plan_tree(run)
    rc, out = run.tool("plan", "--lists-only", "--install-path", vn + "/", "--archive", vn + "/hostile.qpk")
    run.expect("exit", (rc, run.lines(out).get("code")), (0, "2"))
    run.expect("first named", "\"..\\..\\etc\\x\"" in run.lines(out).get("message", ""), True)
    run.expect("only the good line", [f["key"] for kind, f in records(out)], ["Data/good.txt"])


def sha1(path):
    with open(path, "rb") as f:
        return hashlib.sha1(f.read()).hexdigest()


def check_fonts(run):
    vn = plan_tree(run)
    fonts = os.path.join(vn, "fonts.qpk")
    size = os.path.getsize(fonts)
    if shutil.which("strace"):
        # Writes of at most 32768 bytes: the 70000-byte font takes three. The
        # leak checker of a sanitizer build cannot run under a tracer.
        env = dict(run.env, ASAN_OPTIONS=(run.env.get("ASAN_OPTIONS", "") + ":detect_leaks=0").lstrip(":"))
        traced = subprocess.run(["strace", "-f", "-e", "trace=pwrite64", "-o", os.path.join(run.work, "trace"),
                                 run.patchtool, "blank-fonts", fonts], env=env, capture_output=True)
        with open(os.path.join(run.work, "trace")) as f:
            counts = [int(line.rsplit(",", 2)[1]) for line in f if "pwrite64(" in line and "= " in line]
        run.expect("traced", (traced.returncode, counts), (0, [1000, 32768, 32768, 4464, 1000, 1000, 1000]))
    else:
        run.expect("blanked", run.tool("blank-fonts", fonts), (0, "blanked=5\nok=1\n"))
    run.expect("size kept", os.path.getsize(fonts), size)
    qpkref = os.path.join(make_patch_fixtures.ROOT, "Tests", "Source", "Packages", "Quarry", "qpkref.py")
    for font in make_patch_fixtures.FONTS:
        data = subprocess.run([sys.executable, "-B", qpkref, "cat", fonts, font.replace("/", "\\")],
                              capture_output=True, check=True).stdout
        run.expect(font, (len(data), data.count(0)), (len(data), len(data)))
    short = os.path.join(vn, "fonts-short.qpk")
    before = sha1(short)
    run.expect("missing font", run.tool("blank-fonts", short), (1, "blanked=0\nok=0\n"))
    run.expect("untouched", sha1(short), before)


CHECKS = {"plan-lists": check_plan_lists, "plan-carry": check_plan_carry, "plan-backup": check_plan_backup,
          "plan-hostile": check_plan_hostile, "fonts": check_fonts, "product": check_product, "layout": check_layout,
          "archives": check_archives, "locale": check_locale,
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
