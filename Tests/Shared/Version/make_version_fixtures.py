#!/usr/bin/env python3
"""Writes the fixtures of the version locator.

  make_version_fixtures.py plists OUT
  make_version_fixtures.py tree OUT [--qpktool QPKTOOL]
  make_version_fixtures.py bad OUT [--qpktool QPKTOOL]
  make_version_fixtures.py all OUT [--qpktool QPKTOOL]
      (OUT/plists, OUT/tree, OUT/bad and OUT/macho, the last by make_macho.py)

plists: application bundles with Contents/Info.plist, written by plistlib:
  A.app  XML, CorvaldeFileVersion 2.0.1.8000 and CFBundleVersion 7.1
  B.app  binary, CFBundleVersion "5" only
  C.app  no version key
  D.app  XML, CorvaldeFileVersion 0.3.0.9000 (a test build of product A)
  E.app  binary, CFBundleVersion as an integer (not a string: no version)
  F.app  XML, CFBundleVersion 1.2.3.99999999999 (the last part does not fit)

tree: a product-B install folder; archives are made with `qpktool create`:
  Versions/Base16000/patch.VT2Archive      VN/1Plr 16000 (product "VN")
  Versions/Base16000/patch-frFR.VT2Archive VN/frFR 16000
  Versions/Base16755/patch.VT2Archive      VN/1Plr 16755 (product "VT2")
  Versions/Base99999/                      no archive
  Mods/Core.VT2Mod/Base.VT2Data            VN/base 1
  Mods/Core.VT2Mod/enUS.VT2Data            VN/enUS 2
The campaign descriptions sit at
Campaigns\\Fathom.VT2Campaign\\Base.VT2Data\\CorvaldeComponent.xml,
pretty-printed across lines.

bad: archives whose root CorvaldeComponent.xml is empty (empty.qpk), has
unbalanced tags (unbalanced.qpk) or is 5 MiB (large.qpk).

QPKTOOL defaults to $QPKTOOL, else build/normal/bin/qpktool of this checkout.
Work files go to OUT/.work, which is removed at the end.
"""
import os
import plistlib
import shutil
import subprocess
import sys

sys.dont_write_bytecode = True  # no __pycache__ in the checkout

ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__)))))


def component(product, name, version, pretty=True):
    if not pretty:
        return ("<component><product>%s</product><name>%s</name><version>%s</version></component>"
                % (product, name, version)).encode()
    return ('<?xml version="1.0" encoding="utf-8"?>\n<components>\n  <component>\n'
            '    <product>\n      %s\n    </product>\n    <name>%s</name>\n'
            '    <version>\n      %s\n    </version>\n  </component>\n</components>\n'
            % (product, name, version)).encode()


def write(path, data):
    os.makedirs(os.path.dirname(path), exist_ok=True)
    with open(path, "wb") as f:
        f.write(data)


def bundle(out, name, values, fmt):
    write(os.path.join(out, name, "Contents", "Info.plist"), plistlib.dumps(values, fmt=fmt))


def plists(out):
    base = {"CFBundleName": "Game", "CFBundleIdentifier": "com.corvalde.fixture"}
    bundle(out, "A.app", dict(base, CorvaldeFileVersion="2.0.1.8000", CFBundleVersion="7.1"), plistlib.FMT_XML)
    bundle(out, "B.app", dict(base, CFBundleVersion="5"), plistlib.FMT_BINARY)
    bundle(out, "C.app", dict(base), plistlib.FMT_XML)
    bundle(out, "D.app", dict(base, CorvaldeFileVersion="0.3.0.9000"), plistlib.FMT_XML)
    bundle(out, "E.app", dict(base, CFBundleVersion=12), plistlib.FMT_BINARY)
    bundle(out, "F.app", dict(base, CFBundleVersion="1.2.3.99999999999"), plistlib.FMT_XML)


class Archives:
    def __init__(self, qpktool, out):
        self.qpktool = qpktool
        self.work = os.path.join(out, ".work")
        shutil.rmtree(self.work, ignore_errors=True)
        self.count = 0

    def make(self, archive, files):
        """files: {archive name with "/": bytes}; the archive stores "\\"."""
        self.count += 1
        source = os.path.join(self.work, str(self.count))
        for name, data in files.items():
            write(os.path.join(source, *name.split("/")), data)
        os.makedirs(os.path.dirname(archive), exist_ok=True)
        if os.path.exists(archive):
            os.remove(archive)
        subprocess.run([self.qpktool, "create", archive, source], check=True, stdout=subprocess.DEVNULL)

    def done(self):
        shutil.rmtree(self.work, ignore_errors=True)


def tree(out, archives):
    campaign = "Campaigns/Fathom.VT2Campaign/Base.VT2Data/CorvaldeComponent.xml"
    versions = os.path.join(out, "Versions")
    archives.make(os.path.join(versions, "Base16000", "patch.VT2Archive"),
                  {campaign: component("VN", "1Plr", "16000"), "readme.txt": b"base 16000\n"})
    archives.make(os.path.join(versions, "Base16000", "patch-frFR.VT2Archive"),
                  {"Mods/Core.VT2Mod/frFR.VT2Data/CorvaldeComponent.xml": component("VN", "frFR", "16000")})
    archives.make(os.path.join(versions, "Base16755", "patch.VT2Archive"),
                  {campaign: component("VT2", "1Plr", "16755")})
    os.makedirs(os.path.join(versions, "Base99999"), exist_ok=True)
    mods = os.path.join(out, "Mods", "Core.VT2Mod")
    archives.make(os.path.join(mods, "Base.VT2Data"), {"CorvaldeComponent.xml": component("VN", "base", "1")})
    archives.make(os.path.join(mods, "enUS.VT2Data"),
                  {"CorvaldeComponent.xml": component("VN", "enUS", "2", pretty=False)})


def bad(out, archives):
    archives.make(os.path.join(out, "empty.qpk"), {"CorvaldeComponent.xml": b""})
    archives.make(os.path.join(out, "unbalanced.qpk"),
                  {"CorvaldeComponent.xml": b"<component><product>VN</name></component>"})
    filler = b"<!--" + b" " * (5 << 20) + b"-->"
    archives.make(os.path.join(out, "large.qpk"),
                  {"CorvaldeComponent.xml": b"<components>" + filler + component("VN", "base", "1", False)
                   + b"</components>"})


def main():
    args = sys.argv[1:]
    qpktool = os.environ.get("QPKTOOL", os.path.join(ROOT, "build", "normal", "bin", "qpktool"))
    if "--qpktool" in args:
        at = args.index("--qpktool")
        if at + 1 >= len(args):
            sys.exit(__doc__)
        qpktool = args[at + 1]
        del args[at:at + 2]
    if len(args) != 2 or args[0] not in ("plists", "tree", "bad", "all"):
        sys.exit(__doc__)
    what, out = args[0], os.path.abspath(args[1])
    os.makedirs(out, exist_ok=True)
    if what == "plists":
        plists(out)
        return
    archives = Archives(os.path.abspath(qpktool), out)
    try:
        if what == "tree":
            tree(out, archives)
        elif what == "bad":
            bad(out, archives)
        else:
            plists(os.path.join(out, "plists"))
            tree(os.path.join(out, "tree"), archives)
            bad(os.path.join(out, "bad"), archives)
            import make_macho  # noqa: E402  (beside this script)
            make_macho.write_all(os.path.join(out, "macho"))
    finally:
        archives.done()


if __name__ == "__main__":
    main()
