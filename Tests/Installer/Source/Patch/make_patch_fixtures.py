#!/usr/bin/env python3
"""Writes the product trees and archives of patch planning.

  make_patch_fixtures.py product OUT [--variant NAME] [--qpktool QPKTOOL]
  make_patch_fixtures.py NAME OUT [--qpktool QPKTOOL]     (the same, NAME a variant)

product: a product-B install folder:
  Vantor II.app/Contents/Info.plist          version 1.0.0.0
  Mods/Core.VT2Mod/Base.VT2Data              archive: ProductLocale.txt ("enSG" in
                                             UTF-16 after FF FE, as `iconv -t UTF-16`
                                             writes it) and VN/base 1
  Mods/Core.VT2Mod/enUS.VT2Data, deDE.VT2Data  archives: VN/enUS, VN/deDE
  Nexlink/Nexlink.QPK                        archive
  Campaigns/{Marrow,Thistle}.VT2Campaign/Base.VT2Assets   (Fathom's is missing)
  Versions/Base16755/patch.VT2Archive        archive: Components.txt below
                                             Mods\\Core.VT2Mod\\Base.VT2Data and
                                             VN/1Plr 16755 in the Fathom campaign data
  Versions/Base16755/VT2.app/Contents/Resources/CorvaldeComponent.xml   VN/Mac 16755

Components.txt has quoted paths, blanks, doubled backslashes, an empty line
and CR LF line ends. Variants change one thing:
  components-empty-field    an archive line with an empty fourth field
  components-unknown-first  a line whose first field is neither version nor archive
  components-dotdot         an archive path that climbs out of the install folder
  components-absolute       an absolute archive path
  locale-1byte              ProductLocale.txt of one byte
  locale-plain              ProductLocale.txt "deDE" in 8-bit text

QPKTOOL defaults to $QPKTOOL, else build/normal/bin/qpktool of this checkout.
"""
import os
import sys

sys.dont_write_bytecode = True  # no __pycache__ in the checkout
HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.dirname(HERE))))
sys.path.insert(0, os.path.join(ROOT, "Tests", "Shared", "Version"))
import make_version_fixtures as versions  # noqa: E402

COMPONENTS = [
    "version,1",
    'archive, "Mods\\\\Core.VT2Mod\\\\Base.VT2Data" ,true,1,1',
    "archive,Mods\\Core.VT2Mod\\*.VT2Data, true ,1,1",
    "",
    'archive,"Mods\\\\Core.VT2Mod\\\\*.VT2Assets",true,1,1',
    "archive,Mods\\Core.VT2Mod\\Base.VT2Assets,false,1,1",
    "archive,Nexlink\\Nexlink.QPK,true,1,1",
]
VARIANT_LINES = {
    "components-empty-field": "archive,Mods\\Marrow.VT2Mod\\Base.VT2Data,true,1,",
    "components-unknown-first": "patch,Mods\\Marrow.VT2Mod\\Base.VT2Data,true,1,1",
    "components-dotdot": "archive,Mods\\..\\..\\outside.VT2Data,true,1,1",
    "components-absolute": "archive,/etc/passwd,true,1,1",
}
LOCALES = {
    None: b"\xff\xfe" + "enSG".encode("utf-16-le"),
    "locale-1byte": b"e",
    "locale-plain": b"deDE",
}
VARIANTS = ["product"] + sorted(VARIANT_LINES) + sorted(k for k in LOCALES if k)


def components_txt(variant):
    lines = list(COMPONENTS)
    if variant in VARIANT_LINES:
        lines.insert(3, VARIANT_LINES[variant])
    return ("\r\n".join(lines) + "\r\n").encode()


def product(out, archives, variant=None):
    versions.bundle(out, "Vantor II.app", {"CFBundleName": "Vantor II", "CorvaldeFileVersion": "1.0.0.0",
                                           "CFBundleVersion": "1.0.0.0"}, versions.plistlib.FMT_XML)
    mods = os.path.join(out, "Mods", "Core.VT2Mod")
    archives.make(os.path.join(mods, "Base.VT2Data"),
                  {"ProductLocale.txt": LOCALES[variant if variant in LOCALES else None],
                   "CorvaldeComponent.xml": versions.component("VN", "base", "1")})
    for locale in ("enUS", "deDE"):
        archives.make(os.path.join(mods, locale + ".VT2Data"),
                      {"CorvaldeComponent.xml": versions.component("VN", locale, "16755")})
    archives.make(os.path.join(out, "Nexlink", "Nexlink.QPK"),
                  {"CorvaldeComponent.xml": versions.component("Nxlk", "base", "3")})
    for campaign in ("Marrow", "Thistle"):
        versions.write(os.path.join(out, "Campaigns", campaign + ".VT2Campaign", "Base.VT2Assets"), b"assets\n")
    base = os.path.join(out, "Versions", "Base16755")
    archives.make(os.path.join(base, "patch.VT2Archive"),
                  {"Mods/Core.VT2Mod/Base.VT2Data/Components.txt": components_txt(variant),
                   "Campaigns/Fathom.VT2Campaign/Base.VT2Data/CorvaldeComponent.xml":
                       versions.component("VN", "1Plr", "16755")})
    versions.write(os.path.join(base, "VT2.app", "Contents", "Resources", "CorvaldeComponent.xml"),
                   versions.component("VN", "Mac", "16755"))


def main():
    args = sys.argv[1:]
    qpktool = os.environ.get("QPKTOOL", os.path.join(ROOT, "build", "normal", "bin", "qpktool"))
    variant = None
    for flag in ("--qpktool", "--variant"):
        if flag in args:
            at = args.index(flag)
            if at + 1 >= len(args):
                sys.exit(__doc__)
            if flag == "--qpktool":
                qpktool = args[at + 1]
            else:
                variant = args[at + 1]
            del args[at:at + 2]
    if len(args) != 2 or args[0] not in VARIANTS or (variant and variant not in VARIANTS):
        sys.exit(__doc__)
    if args[0] != "product":
        variant = args[0]
    out = os.path.abspath(args[1])
    os.makedirs(out, exist_ok=True)
    archives = versions.Archives(os.path.abspath(qpktool), out)
    try:
        product(out, archives, variant)
    finally:
        archives.done()


if __name__ == "__main__":
    main()
