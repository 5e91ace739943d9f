#!/usr/bin/env python3
"""patchtool end to end, one check per run:

  patchtool_checks.py PATCHTOOL QPKTOOL CHECK

versions  version parse and compare
plists    plist version and decode --kind 5 on the bundles of make_version_fixtures.py
tree      reg-path, component and blueprints on a product-B tree
macho     macho section on make_macho.py's files, offsets and sizes against
          llvm-objdump-14 (exit 77 when it is missing)
bad-xml   decode --kind 6 on damaged descriptions leaves each archive as it was

Everything is written below a temporary folder, which is also where the
settings store keeps its values for the run.
"""
import hashlib
import os
import re
import shutil
import subprocess
import sys
import tempfile

sys.dont_write_bytecode = True
HERE = os.path.dirname(os.path.abspath(__file__))
FIXTURES = os.path.join(HERE, "make_version_fixtures.py")
MACHO = os.path.join(HERE, "make_macho.py")


class Check:
    def __init__(self, patchtool, qpktool, temp):
        self.patchtool = patchtool
        self.qpktool = qpktool
        self.temp = temp
        self.env = dict(os.environ, XDG_CONFIG_HOME=os.path.join(temp, "cfg"),
                        CORVALDE_SHARED_DIR=os.path.join(temp, "shared"), QPKTOOL=qpktool)
        self.failures = []

    def run(self, *args):
        p = subprocess.run([self.patchtool, *args], capture_output=True, text=True, env=self.env)
        return p.returncode, p.stdout, p.stderr

    def expect(self, condition, what):
        if not condition:
            self.failures.append(what)

    def fixtures(self, what, out):
        subprocess.run([sys.executable, FIXTURES, what, out], check=True, env=self.env)

    def versions(self):
        rc, out, _ = self.run("version", "parse", "3.1.0.9902x", "1.2.3", "1.2.3.-4", "0.0.0.0", "",
                              "4294967296.0.0.0")
        invalid = "version=-1.-1.-1.-1 valid=0"
        self.expect(rc == 0 and out.splitlines() == ["version=3.1.0.9902 valid=1", invalid, invalid,
                                                      "version=0.0.0.0 valid=1", invalid, invalid],
                    "version parse: %d %r" % (rc, out))
        rc, out, _ = self.run("version", "compare", "1.2.3.4", "1.10.0.0")
        self.expect(rc == 0 and out.split() == ["less=1", "equal=0", "first-difference=1"], "compare: %r" % out)
        rc, _, _ = self.run("version", "frobnicate")
        self.expect(rc == 2, "usage error: %d" % rc)

    def plists(self):
        p = os.path.join(self.temp, "p")
        self.fixtures("plists", p)
        for bundle, version in (("A.app", "2.0.1.8000"), ("B.app", "5.0.0.0")):
            rc, out, _ = self.run("plist", "version", os.path.join(p, bundle))
            self.expect(rc == 0 and out.strip() == "version=" + version, "plist %s: %d %r" % (bundle, rc, out))
        rc, _, err = self.run("plist", "version", os.path.join(p, "C.app"))
        self.expect(rc == 1 and err, "plist C.app: %d" % rc)
        for bundle, product, build in (("A.app", "Ash", "8000"), ("D.app", "AshT", "9000")):
            rc, out, _ = self.run("decode", "--kind", "5", os.path.join(p, bundle))
            lines = out.splitlines()
            self.expect(rc == 0 and len(lines) == 2 and lines[0].startswith(
                "product=%s name=Game version=%s " % (product, build)) and lines[1] == "count=1",
                "decode %s: %d %r" % (bundle, rc, out))

    def tree(self):
        vn = os.path.join(self.temp, "VN")
        self.fixtures("tree", vn)
        rc, _, err = self.run("reg-path", "set", "2", "Vantor II Retail", "InstallPath", vn)
        self.expect(rc == 0, "reg-path set: %d %s" % (rc, err))
        rc, out, _ = self.run("reg-path", "get", "2", "Vantor II Retail", "InstallPath")
        self.expect(rc == 0 and out.strip() == "path=" + vn, "reg-path get: %r" % out)
        rc, out, _ = self.run("component", "--kind", "1", "VN", "1Plr")
        self.expect(rc == 0 and "found=1" in out.split() and "version=16755" in out.split()
                    and re.search(r"^path=.*Versions/Base16755/patch\.VT2Archive#Campaigns/Fathom\.VT2Campaign/"
                                  r"Base\.VT2Data$", out, re.M), "component 16755: %r" % out)
        os.remove(os.path.join(vn, "Versions", "Base16755", "patch.VT2Archive"))
        rc, out, _ = self.run("component", "--kind", "1", "VN", "1Plr")
        self.expect(rc == 0 and "version=16000" in out.split(), "component 16000: %r" % out)
        rc, out, _ = self.run("component", "--kind", "1", "VN", "deDE")
        self.expect(rc == 1 and out.strip() == "found=0", "component deDE: %d %r" % (rc, out))

        def count(*args):
            rc, out, _ = self.run("blueprints", *args)
            lines = out.splitlines()
            return rc, lines[-1] if lines else "", lines

        rc, last, _ = count("--kind", "0")
        self.expect(rc == 0 and last == "count=35", "blueprints 0: %s" % last)
        rc, last, _ = count("--kind", "1", "--install-path", vn)
        self.expect(rc == 0 and last == "count=33", "blueprints 1: %s" % last)
        os.makedirs(os.path.join(vn, "Versions", "Base16000", "VT2.app"))
        rc, last, lines = count("--kind", "1", "--install-path", vn)
        self.expect(rc == 0 and last == "count=35", "blueprints 1 with the application: %s" % last)
        mac = [line for line in lines if line.startswith("product=VN name=Mac ")]
        self.expect(len(mac) == 1 and mac[0].endswith("Versions/Base16000/VT2.app"), "VN/Mac: %r" % mac)
        self.expect(any(line.startswith("product=VNB name=Mac ") for line in lines), "VNB/Mac missing")
        rc, _, _ = self.run("component", "--kind", "3", "VN", "1Plr")
        self.expect(rc == 2, "kind 3: %d" % rc)

    def macho(self):
        objdump = shutil.which("llvm-objdump-14")
        if objdump is None:
            print("llvm-objdump-14 is missing")
            sys.exit(77)
        m = os.path.join(self.temp, "m")
        subprocess.run([sys.executable, MACHO, m], check=True, stdout=subprocess.DEVNULL)
        for name in ("x86_64", "i386", "ppc", "ppc64"):
            path = os.path.join(m, name)
            rc, out, err = self.run("macho", "section", path, "__TEXT", "CORVALDECOMPONENT")
            fields = dict(line.split("=", 1) for line in out.splitlines() if "=" in line and not line.startswith(" "))
            dump = subprocess.run([objdump, "--macho", "--private-headers", path], capture_output=True,
                                  text=True).stdout
            # The section record that names our segment.
            want = None
            for block in dump.split("Section\n")[1:]:
                if re.search(r"sectname CORVALDECOMPONEN\b", block) and re.search(r"segname __TEXT\b", block):
                    want = (int(re.search(r"\boffset (\d+)", block).group(1)),
                            int(re.search(r"\bsize (0x[0-9a-f]+)", block).group(1), 16))
            self.expect(rc == 0 and want is not None and (int(fields.get("offset", -1)),
                                                          int(fields.get("size", -1))) == want,
                        "%s: %d %r against %r %s" % (name, rc, fields, want, err))
            with open(path, "rb") as f:
                f.seek(want[0] if want else 0)
                raw = f.read(want[1] if want else 0).rstrip(b"\0").decode()
            self.expect(out.split("text=", 1)[-1].rstrip("\n") == raw.rstrip("\n"), "%s: text differs" % name)
        for name, build in (("fat-ppc-i386", "386"), ("fat-ppc-only", "750")):
            rc, out, _ = self.run("macho", "section", os.path.join(m, name), "__TEXT", "CORVALDECOMPONENT")
            self.expect(rc == 0 and "<version>1.0.0.%s</version>" % build in out, "%s: %r" % (name, out))
        for name in sorted(os.listdir(m)):
            if name.startswith("bad-"):
                rc, out, err = self.run("macho", "section", os.path.join(m, name), "__TEXT", "CORVALDECOMPONENT")
                self.expect(rc == 1 and err.strip() and "ERROR" not in err and "runtime error" not in err,
                            "%s: %d %r" % (name, rc, err))

    def bad_xml(self):
        b = os.path.join(self.temp, "b")
        self.fixtures("bad", b)
        for name in ("empty.qpk", "unbalanced.qpk", "large.qpk"):
            path = os.path.join(b, name)
            with open(path, "rb") as f:
                before = hashlib.sha1(f.read()).hexdigest()
            rc, out, err = self.run("decode", "--kind", "6", path + "#")
            with open(path, "rb") as f:
                after = hashlib.sha1(f.read()).hexdigest()
            self.expect(rc == 1 and before == after, "%s: %d %s" % (name, rc, err))


def main():
    if len(sys.argv) != 4:
        sys.exit(__doc__)
    patchtool, qpktool, name = sys.argv[1:]
    checks = {"versions": Check.versions, "plists": Check.plists, "tree": Check.tree, "macho": Check.macho,
              "bad-xml": Check.bad_xml}
    if name not in checks:
        sys.exit(__doc__)
    with tempfile.TemporaryDirectory(prefix="patchtool-") as temp:
        check = Check(os.path.abspath(patchtool), os.path.abspath(qpktool), temp)
        checks[name](check)
    for failure in check.failures:
        print("FAILED:", failure)
    print("%s: %s" % (name, "ok" if not check.failures else "%d failures" % len(check.failures)))
    sys.exit(1 if check.failures else 0)


if __name__ == "__main__":
    main()
