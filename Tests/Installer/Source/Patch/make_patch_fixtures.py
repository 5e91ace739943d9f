#!/usr/bin/env python3
"""Writes the product trees and archives of patch planning.

  make_patch_fixtures.py product OUT [--variant NAME] [--qpktool QPKTOOL]
  make_patch_fixtures.py NAME OUT [--qpktool QPKTOOL]     (the same, NAME a variant)
  make_patch_fixtures.py plan OUT [--qpktool QPKTOOL]
  make_patch_fixtures.py sections OUT [--qpktool QPKTOOL]
  make_patch_fixtures.py generate OUT --key KEY.pem [--qpktool QPKTOOL]
  make_patch_fixtures.py e2e OUT --key KEY.pem [--qpktool QPKTOOL]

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

plan: the product tree, with Data/r.dat and Data/s.dat in Base.VT2Data, plus
  lists.qpk            patch.lst of every line form (code folders, nobackup, a
                       delete line) and a b.txt/a.dat/c.txt trio
  lists-nopatch.qpk    the same lists without patch.lst
  Versions/Base16755/patch.VT2Archive and Patch-2, -3, -4.VT2Archive
                       each with one unlisted Only/<name>.txt; Data/both.bin in
                       -3 and -4; Data/r.dat and Data/s.dat in -4
  p3.qpk               patch.cmd with PatchIndex 3 and base build 16755,
                       revert.lst naming Data/r.dat, hdfiles.lst naming
                       Support\Tool.exe
  hostile.qpk          patch.lst lines that leave the product folder, one
                       that holds a symbol, and one good line
  Mods/Core.VT2Mod/Backup.QPK   Support/Tool.exe and Support/Extra.dll
  fonts.qpk            the five font files stored uncompressed (one of
                       70000 bytes, the others 1000), made with qpkref.py
  fonts-short.qpk      the same without Fonts\\KVXHLJW.ttf
Every patch archive holds every list the readers need, empty where unused.

sections: the product tree, and for the install script's sections
  sections.qpk         lists of about 20 records: archive records of base and
                       enUS; hard-disk records from the backup and from the
                       disk, a reverted one, the uninstaller, an optional, a
                       run-once, a no-backup and an alternative-target one, a
                       frFR one no table names; Patch.html and Patch.txt; the
                       delete list of the removal checks; command files
                       patch.cmd and its variants tools.cmd (ComponentPatch
                       tools), universal.cmd, type1.cmd, type2.cmd and
                       ignore.cmd (IgnoreBackupQpk)
  second.qpk           a second patch archive, empty lists and no command file
  vt2-partial-1.QPK, vt2-partial-2.QPK   beside sections.qpk
  Mods/Core.VT2Mod/Backup.QPK (and Test/ the same)   Support/Tool.exe,
                       Support/Alt.ini, Support/Extra.dll
  Mods/Core.VT2Mod/Base.QPK    the base archive of the reverted file
  the removal tree: Good/ and Old.app/ folders, file.txt, Maps a link to
                       OUT-outside/maps
  the left-over tree: a/x.Temporary, a/b/y.TRASH, x.tmp, Temporary/, out a
                       link to OUT-outside/leftover (which holds z.Trash),
                       l.Trash a link to that file, {Cursed}.Trash,
                       Plain.Trash, and deep/d2/.../d15/f15.Trash and
                       .../d16/f16.Trash (folders 15 and 16 levels down)

generate: the product tree, with Data/a.txt in Base.VT2Data, Data/e.txt in
  enUS.VT2Data, Versions/Base16755/patch-enUS.VT2Archive, Support/Tool.exe
  on disk and the Tool component (Mac, build 100) in Vantor II.app's
  CorvaldeComponent.xml, plus (all signed with
  --key KEY.pem and the text "ARCHIVE"):
  p.qpk                a plain patch: PatchIndex 2, TargetVersion
                       1.0.0.16800, FixFonts, SetLauncher, a VN.Mac version
                       condition, every list file, Patch.html; records for
                       base (Data/a.txt), enUS (Data/e.txt), the hard disk
                       (Support/Tool.exe and the VN.Mac version file) and a
                       copy patch (Data/new.txt, in no product archive)
  p-bad.qpk            p.qpk with one byte of Patch.html changed
  p-nohd.qpk           p.qpk without hdfiles.lst
  bundle.qpk           a standalone bundle (Language enUS): Tool.Mac.100
                       (tools build 101), VN.Mac.16755 and VN.Mac.All (both
                       to build 16800)
  bundle-all16700.qpk  the same with VN.Mac.All targeting build 16700
  bundle-none.qpk      a bundle with folders for builds not installed
  bundle-de.qpk        bundle.qpk with Language deDE throughout
  OUT-new/             the files as the patches leave them, by product path
Patch data comes from Debian's bsdiff, converted by bsdiff_convert.py to the
form the "patch" repack type applies; copy patches carry the new file.

e2e: the same, and p.qpk and bundle.qpk also carry the installer's symbol
  files (InstallCD/Localization.xml and InstallCD/ProductData.xml: the
  sample product's, with the patch planner's keys added), which start-up
  reads from the archive a patch run names; Vantor II.app is a launcher
  that leaves OUT-launched when it runs.

QPKTOOL defaults to $QPKTOOL, else build/normal/bin/qpktool of this checkout.
"""
import os
import shutil
import subprocess
import sys
import tempfile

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


def product(out, archives, variant=None, base_extra=None):
    versions.bundle(out, "Vantor II.app", {"CFBundleName": "Vantor II", "CorvaldeFileVersion": "1.0.0.0",
                                           "CFBundleVersion": "1.0.0.0"}, versions.plistlib.FMT_XML)
    mods = os.path.join(out, "Mods", "Core.VT2Mod")
    archives.make(os.path.join(mods, "Base.VT2Data"),
                  {"ProductLocale.txt": LOCALES[variant if variant in LOCALES else None],
                   "CorvaldeComponent.xml": versions.component("VN", "base", "1"), **(base_extra or {})})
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
                       versions.component("VN", "1Plr", "16755"), **(base_extra and {"Only/Patch.txt": b"1\n"} or {})})
    versions.write(os.path.join(base, "VT2.app", "Contents", "Resources", "CorvaldeComponent.xml"),
                   versions.component("VN", "Mac", "16755"))


EMPTY_LISTS = {"patch.lst": b"", "revert.lst": b"", "hdfiles.lst": b"", "optional.lst": b"",
               "expansion3only.lst": b""}
LISTS_PATCH = [
    "Data\\a.txt;Patches\\a.txt.patch;enUS\\Sub;",
    "Data\\n.dat;Patches\\n.dat.patch;base nobackup",
    "Data\\f.txt;Patches\\f.txt.patch;base:Folder",
    "D:Old\\x.bin;base",
    "b.txt;Patches\\b.patch;base",
    "a.dat;Patches\\a.patch;base",
    "c.txt;Patches\\c.patch;base",
]
P3_PATCH = [
    "Data\\r.dat;Patches\\r.patch;base",
    "Data\\s.dat;Patches\\s.patch;base",
    "Data\\e.txt;Patches\\e.patch;enUS",
    "Support\\Tool.exe;Patches\\Tool.patch;base",
]
HOSTILE_PATCH = [
    "..\\..\\etc\\x;Patches\\x.patch;base",
    "\\abs\\y;Patches\\y.patch;base",
    "C:\\z;Patches\\z.patch;base",
    "Data\\{Symbols}.txt;Patches\\s.patch;base",
    "Data\\up.txt;Patches\\up.patch;base\\..\\..\\up",
    "Data\\good.txt;Patches\\good.patch;base",
]
FONTS = ["Fonts/KVBWJW.TTF", "Fonts/KVJZJW.TTF", "Fonts/KVLBJW.TTF", "Fonts/KVXHJW.TTF", "Fonts/KVXHLJW.ttf"]


def crlf(lines):
    return ("\r\n".join(lines) + "\r\n").encode()


def patch_archive(archives, path, patch_lines, **lists):
    files = dict(EMPTY_LISTS)
    files["patch.lst"] = crlf(patch_lines)
    for line in patch_lines:
        fields = line.split(";")
        if len(fields) > 1 and fields[1] and not line.startswith("D:"):
            files[fields[1].replace("\\", "/")] = b"patch data of " + fields[0].encode() + b"\n"
    files.update(lists)
    archives.make(path, files)


def fonts(out, name, skip, qpkref):
    source = os.path.join(out, ".fonts-" + name)
    for i, font in enumerate(FONTS):
        if i == skip:
            continue
        versions.write(os.path.join(source, *font.split("/")), bytes([0x41 + i]) * (70000 if i == 1 else 1000))
    subprocess.run([sys.executable, "-B", qpkref, "mk", "--from", source, "--kind", "raw",
                    os.path.join(out, name)], check=True, stdout=subprocess.DEVNULL)
    shutil.rmtree(source)


# The patch-on-demand cache's fixtures:
#   make_patch_fixtures.py cache OUT --key K.pem [--qpktool QPKTOOL]
# writes the product tree with the parts base, nxlk and enUS (deDE's data
# is left out) and, signed with K.pem and the text ARCHIVE:
#   Updates/upd-base-17.qpk, upd-nxlk-17.qpk, upd-enUS-17.qpk
#                        each part's files below a folder named after it
#   Updates/updbase.qpk, updnxlk.qpk, updenUS.qpk   the same, for a value
#                        without "-"
#   Big/upd-base-17.qpk  16,385 small files below base\
#   Damaged/upd-base-17.qpk   upd-base-17.qpk with one byte of a file changed
#   Damaged/upd-nxlk-17.qpk, upd-enUS-17.qpk   good copies
CACHE_FILES = {
    "base": {"Data/a.txt": b"patched a\n", "Data/Maps/m1.map": bytes(range(256)) * 400,
             "Data/b.dat": b"patched b\n" * 50},
    "nxlk": {"Nexlink/service.cfg": b"online patch\n"},
    "enUS": {"Sound/voice.ogg": b"voice of the locale " * 4000, "Data/loc.txt": b"locale text\n"},
}
CACHE_BIG_FILES = 16385


def cache_source(archives, path, part, files, key):
    archives.make(path, {part + "/" + name: data for name, data in files.items()})
    generate_sign(key, path)


def cache(out, archives, key):
    product(out, archives)
    os.remove(os.path.join(out, "Mods", "Core.VT2Mod", "deDE.VT2Data"))
    updates = os.path.join(out, "Updates")
    for part, files in CACHE_FILES.items():
        cache_source(archives, os.path.join(updates, "upd-%s-17.qpk" % part), part, files, key)
        shutil.copyfile(os.path.join(updates, "upd-%s-17.qpk" % part), os.path.join(updates, "upd%s.qpk" % part))
        if part != "base":
            os.makedirs(os.path.join(out, "Damaged"), exist_ok=True)
            shutil.copyfile(os.path.join(updates, "upd-%s-17.qpk" % part),
                            os.path.join(out, "Damaged", "upd-%s-17.qpk" % part))
    big = {"Data/s%05d.txt" % i: b"small %d\n" % i for i in range(CACHE_BIG_FILES)}
    cache_source(archives, os.path.join(out, "Big", "upd-base-17.qpk"), "base", big, key)
    data = bytearray(open(os.path.join(updates, "upd-base-17.qpk"), "rb").read())
    at = data.find(b"patched a")
    if at < 0:
        sys.exit("make_patch_fixtures.py: the base source stores its text compressed")
    data[at] ^= 0x20
    with open(os.path.join(out, "Damaged", "upd-base-17.qpk"), "wb") as damaged:
        damaged.write(data)


def cache_main(args):
    qpktool = os.environ.get("QPKTOOL", os.path.join(ROOT, "build", "normal", "bin", "qpktool"))
    key = None
    for flag in ("--qpktool", "--key"):
        if flag in args:
            at = args.index(flag)
            if at + 1 >= len(args):
                sys.exit("usage: make_patch_fixtures.py cache OUT --key K.pem [--qpktool QPKTOOL]")
            if flag == "--qpktool":
                qpktool = args[at + 1]
            else:
                key = os.path.abspath(args[at + 1])
            del args[at:at + 2]
    if len(args) != 1 or key is None:
        sys.exit("usage: make_patch_fixtures.py cache OUT --key K.pem [--qpktool QPKTOOL]")
    out = os.path.abspath(args[0])
    os.makedirs(out, exist_ok=True)
    archives = versions.Archives(os.path.abspath(qpktool), out)
    try:
        cache(out, archives, key)
    finally:
        archives.done()


def plan(out, archives):
    product(out, archives, None, {"Data/r.dat": b"product r\n", "Data/s.dat": b"product s\n"})
    patch_archive(archives, os.path.join(out, "lists.qpk"), LISTS_PATCH)
    lists = dict(EMPTY_LISTS)
    del lists["patch.lst"]
    archives.make(os.path.join(out, "lists-nopatch.qpk"), lists)
    base = os.path.join(out, "Versions", "Base16755")
    archives.make(os.path.join(base, "Patch-2.VT2Archive"), {"Only/Patch-2.txt": b"2\n"})
    archives.make(os.path.join(base, "Patch-3.VT2Archive"), {"Only/Patch-3.txt": b"3\n", "Data/both.bin": b"3\n"})
    archives.make(os.path.join(base, "Patch-4.VT2Archive"),
                  {"Only/Patch-4.txt": b"4\n", "Data/both.bin": b"four\n", "Data/r.dat": b"patch-4 r, newer\n",
                   "Data/s.dat": b"patch-4 s, newer\n"})
    patch_archive(archives, os.path.join(out, "p3.qpk"), P3_PATCH,
                  **{"patch.cmd": crlf(["PatchIndex 3", "SourceBaseBuildNumber 16755", "DestBaseBuildNumber 16755",
                                          "TargetVersion 1.0.0.1"]),
                     "revert.lst": crlf(["Data\\r.dat;base"]), "hdfiles.lst": crlf(["Support\\Tool.exe;base"])})
    patch_archive(archives, os.path.join(out, "hostile.qpk"), HOSTILE_PATCH)
    archives.make(os.path.join(out, "Mods", "Core.VT2Mod", "Backup.QPK"),
                  {"Support/Tool.exe": b"tool backup\n", "Support/Extra.dll": b"extra library backup\n"})
    qpkref = os.path.join(ROOT, "Tests", "Source", "Packages", "Quarry", "qpkref.py")
    fonts(out, "fonts.qpk", None, qpkref)
    fonts(out, "fonts-short.qpk", 4, qpkref)


SECTIONS_PATCH = [
    "Data\\a.txt;Patches\\a.txt.patch;base",
    "Data\\e.txt;Patches\\e.patch;enUS",
    "Support\\Tool.exe;Patches\\Tool.patch;base",
    "Support\\Help.dll;Patches\\Help.patch;base",
    "Support\\Readme.txt;Patches\\Readme.patch;enUS",
    "Support\\Old.exe;Patches\\Old.patch;base",
    "Uninstall.exe;Patches\\Uninstall.patch;base",
    "Support\\Opt.dat;Patches\\Opt.patch;base",
    "Settings\\RunOnce.cfg;Patches\\RunOnce.patch;base",
    "Support\\Alt.ini;Patches\\Alt.patch;base;Support\\AltNew.ini",
    "Support\\NoBack.bin;Patches\\NoBack.patch;base nobackup",
    "Support\\Far.txt;Patches\\Far.patch;frFR",
]
SECTIONS_HD = ["Support\\Tool.exe;base", "Support\\Help.dll;base", "Support\\Readme.txt;enUS",
               "Support\\Old.exe;base", "Uninstall.exe;base", "Support\\Opt.dat;base",
               "Settings\\RunOnce.cfg;base", "Support\\Alt.ini;base", "Support\\NoBack.bin;base",
               "Support\\Far.txt;frFR"]
SECTIONS_DELETE = ["..\\..\\x", "/etc", "C:\\Windows", "F:Maps", "F:Good", "Old.app", "file.txt", "Gone",
                   "{Symbols}"]
SECTIONS_CMD = ["PatchIndex 3", "SourceBaseBuildNumber 16755", "DestBaseBuildNumber 16755", "TargetVersion 1.0.0.1",
                'PatchVersion 1.0 <beta> & "x"', 'SetLauncher "Vantor II & Co.app"']
SECTIONS_CMD_VARIANTS = {"tools.cmd": ["ComponentPatch tools"], "universal.cmd": ["Universal"],
                         "type1.cmd": ["PatchType RetailToPTR"], "type2.cmd": ["PatchType PTRToPTR"],
                         "ignore.cmd": ["IgnoreBackupQpk"]}


def sections(out, archives):
    product(out, archives, None, {"Data/a.txt": b"product a\n"})
    files = {"patch.cmd": crlf(SECTIONS_CMD), "revert.lst": crlf(["Support\\Old.exe;base"]),
             "hdfiles.lst": crlf(SECTIONS_HD), "optional.lst": crlf(["Support\\Opt.dat"]),
             "delete.lst": crlf(SECTIONS_DELETE), "Patch.html": b"<html>notes</html>\n", "Patch.txt": b"notes\n"}
    for name, extra in SECTIONS_CMD_VARIANTS.items():
        files[name] = crlf(SECTIONS_CMD + extra)
    patch_archive(archives, os.path.join(out, "sections.qpk"), SECTIONS_PATCH, **files)
    archives.make(os.path.join(out, "second.qpk"), dict(EMPTY_LISTS))
    for n in (1, 2):
        archives.make(os.path.join(out, "vt2-partial-%d.QPK" % n), {"Only/partial-%d.txt" % n: b"partial\n"})
    backup = {"Support/Tool.exe": b"tool backup\n", "Support/Alt.ini": b"alt backup\n",
              "Support/Extra.dll": b"extra library backup\n"}
    archives.make(os.path.join(out, "Mods", "Core.VT2Mod", "Backup.QPK"), backup)
    archives.make(os.path.join(out, "Test", "Mods", "Core.VT2Mod", "Backup.QPK"), backup)
    archives.make(os.path.join(out, "Mods", "Core.VT2Mod", "Base.QPK"), {"Support/Old.exe": b"old tool\n"})

    outside = out + "-outside"
    versions.write(os.path.join(outside, "maps", "keep.map"), b"outside map\n")
    versions.write(os.path.join(outside, "leftover", "z.Trash"), b"outside trash\n")
    versions.write(os.path.join(out, "Good", "inside.txt"), b"good\n")
    versions.write(os.path.join(out, "Old.app", "Contents", "x"), b"old app\n")
    versions.write(os.path.join(out, "file.txt"), b"file\n")
    links = {"Maps": os.path.join(outside, "maps"), "out": os.path.join(outside, "leftover"),
             "l.Trash": os.path.join(outside, "leftover", "z.Trash")}
    for name, target in links.items():
        if os.path.lexists(os.path.join(out, name)):
            os.remove(os.path.join(out, name))
        os.symlink(target, os.path.join(out, name))
    leftovers = {"a/x.Temporary": 11, "a/b/y.TRASH": 22, "x.tmp": 3, "Temporary/inner.txt": 4,
                 "{Cursed}.Trash": 5, "Plain.Trash": 33}
    deep = "deep/" + "/".join("d%d" % n for n in range(2, 16))
    leftovers[deep + "/f15.Trash"] = 15
    leftovers[deep + "/d16/f16.Trash"] = 16
    for name, size in leftovers.items():
        versions.write(os.path.join(out, *name.split("/")), b"t" * size)


# The generator's fixtures: real patch data, so that the end-to-end checks
# can apply what the script names.
CONVERT = os.path.join(ROOT, "Tests", "Source", "Packages", "Util", "Patch", "bsdiff_convert.py")
SIGNER = os.path.join(ROOT, "Tests", "Source", "Packages", "Quarry", "qpksign.py")
GENERATE_LISTS = ("patch.lst", "revert.lst", "hdfiles.lst", "optional.lst", "delete.lst", "expansion1only.lst",
                  "expansion2only.lst", "expansion3only.lst")
VN_VERSION_FILE = "Versions\\Base16755\\VT2.app\\Contents\\Resources\\CorvaldeComponent.xml"
TOOL_VERSION_FILE = "Vantor II.app\\Contents\\Resources\\CorvaldeComponent.xml"
# Product path (backslash form) -> (component of the record, old bytes, new
# bytes); None for a file that no product archive holds.
GENERATE_FILES = {
    "Data\\a.txt": ("base", b"product a, as shipped\n" * 40, b"product a, as patched to 16800\n" * 40),
    "Data\\e.txt": ("enUS", b"english text, as shipped\n" * 20, b"english text, as patched\n" * 20),
    "Support\\Tool.exe": ("base", b"tool of build 16755\n" * 30, b"tool of build 16800\n" * 30),
    "Data\\new.txt": ("base", None, b"a file new in 16800\n"),
    VN_VERSION_FILE: ("base", versions.component("VN", "Mac", "16755"), versions.component("VN", "Mac", "16800")),
    TOOL_VERSION_FILE: ("base", versions.component("Tool", "Mac", "100"), versions.component("Tool", "Mac", "101")),
}
PLAIN_FILES = ["Data\\a.txt", "Data\\e.txt", "Support\\Tool.exe", "Data\\new.txt", VN_VERSION_FILE]
PLAIN_HD = ["Support\\Tool.exe", VN_VERSION_FILE]
PLAIN_GENERATE_CMD = ["PatchIndex 2", "SourceVersion 1.0.0.16755", "TargetVersion 1.0.0.16800",
                      "SourceBaseBuildNumber 16755", "DestBaseBuildNumber 16755",
                      "ComponentVersionEqualTo VN.Mac 1.0.0.16755",
                      'SetLauncher "Vantor II.app"', "FixFonts"]
NOTES = b"<html><body>Notes of patch 16800.</body></html>\n"


def bsdiff_patch(old, new):
    """old and new through bsdiff and bsdiff_convert.py: the "patch" form."""
    work = tempfile.mkdtemp(prefix="patchfix-")
    try:
        paths = {key: os.path.join(work, key) for key in ("old", "new", "std", "out")}
        for key, data in (("old", old or b""), ("new", new)):
            with open(paths[key], "wb") as f:
                f.write(data)
        if old is None:
            subprocess.run([sys.executable, "-B", CONVERT, "--form", "copy", "--wrap", "v2", "--payload",
                            paths["new"], paths["new"], paths["new"], paths["new"], paths["out"]], check=True)
        else:
            subprocess.run(["bsdiff", paths["old"], paths["new"], paths["std"]], check=True)
            subprocess.run([sys.executable, "-B", CONVERT, "--form", "bsdp", "--wrap", "v2", paths["old"],
                            paths["new"], paths["std"], paths["out"]], check=True)
        with open(paths["out"], "rb") as f:
            return f.read()
    finally:
        shutil.rmtree(work)


def patch_name(path):
    return "Patches\\" + path.replace("\\", "_").replace(" ", "_") + ".patch"


def patch_files(prefix, names, hd, command, patches):
    """The members of one patch (prefix "" or a bundle folder with "/")."""
    files = {prefix + name: b"" for name in GENERATE_LISTS}
    files[prefix + "patch.cmd"] = crlf(command)
    lines = []
    for name in names:
        component, old, new = GENERATE_FILES[name]
        key = (name, old, new)
        if key not in patches:
            patches[key] = bsdiff_patch(old, new)
        lines.append("%s;%s;%s" % (name, patch_name(name), component))
        files[prefix + patch_name(name).replace("\\", "/")] = patches[key]
    files[prefix + "patch.lst"] = crlf(lines)
    if hd:
        files[prefix + "hdfiles.lst"] = crlf(["%s;base" % name for name in hd])
    return files


def generate_bundle(language, all_build="16800", tool=True, builds=("16755",)):
    files = {"patch.cmd": crlf(["StandaloneBundle", "Language " + language])}
    patches = {}
    game = ["Data\\a.txt", VN_VERSION_FILE]
    if tool:
        files.update(patch_files("Tool.Mac.100/", [TOOL_VERSION_FILE], [TOOL_VERSION_FILE],
                                 ["Language " + language, "PatchIndex 2", "TargetVersion 1.0.0.101",
                                  "SourceBaseBuildNumber 16755", "DestBaseBuildNumber 16755"], patches))
    command = ["Language " + language, "PatchIndex 2", "SourceBaseBuildNumber 16755", "DestBaseBuildNumber 16755",
               "PatchVersion 1.0.16800"]
    for build in builds:
        files.update(patch_files("VN.Mac.%s/" % build, game, [VN_VERSION_FILE],
                                 command + ["TargetVersion 1.0.0.16800"], patches))
    files.update(patch_files("VN.Mac.All/", game, [VN_VERSION_FILE], command + ["TargetVersion 1.0.0." + all_build],
                             patches))
    return files


def generate_sign(key, path):
    subprocess.run([sys.executable, "-B", SIGNER, "--key", key, "--text", "ARCHIVE", path], check=True)


def make_key(pem):
    """A new signing key in pem (openssl); its modulus and exponent in hex."""
    subprocess.run(["openssl", "genrsa", "-out", pem, "2048"], check=True, stdout=subprocess.DEVNULL,
                   stderr=subprocess.DEVNULL)
    return subprocess.run([sys.executable, "-B", SIGNER, "--pubhex", pem], check=True, capture_output=True,
                          text=True).stdout.split()


def symbol_file(names, element, extra=()):
    """The key lines of every file of names (the first of a key wins) in
    one symbol file of element."""
    seen, lines = set(), []
    for name in names:
        with open(name, encoding="utf-8") as f:
            for line in f.read().splitlines():
                words = line.split()
                if not words or words[0].startswith(("<", "#")) or words[0] in seen:
                    continue
                seen.add(words[0])
                lines.append(line)
    lines += list(extra)
    return ('<?xml version="1.0" encoding="UTF-8"?>\n<%s>\n%s\n</%s>\n'
            % (element, "\n".join(lines), element)).encode()


def installer_data():
    sample = os.path.join(ROOT, "Installer", "Sample", "InstallCD")
    fixtures = os.path.join(HERE, "Fixtures")
    return {"InstallCD/Localization.xml": symbol_file([os.path.join(fixtures, "Localization.xml"),
                                                       os.path.join(sample, "Localization.xml")], "localization"),
            "InstallCD/ProductData.xml": symbol_file([os.path.join(fixtures, "ProductData.xml")], "product_data",
                                                     ["ApplicationName              Vantor II",
                                                      "LogFileName                  Vantor II Install Log"])}


def generate(out, archives, key, with_data=False):
    product(out, archives, None, {"Data/a.txt": GENERATE_FILES["Data\\a.txt"][1]})
    mods = os.path.join(out, "Mods", "Core.VT2Mod")
    archives.make(os.path.join(mods, "enUS.VT2Data"),
                  {"CorvaldeComponent.xml": versions.component("VN", "enUS", "16755"),
                   "Data/e.txt": GENERATE_FILES["Data\\e.txt"][1]})
    # The locale's earlier patch archive, so that the new one is not ignored.
    archives.make(os.path.join(out, "Versions", "Base16755", "patch-enUS.VT2Archive"),
                  {"Mods/Core.VT2Mod/enUS.VT2Data/CorvaldeComponent.xml": versions.component("VN", "enUS", "16755")})
    for name in ("Support\\Tool.exe", TOOL_VERSION_FILE):
        versions.write(os.path.join(out, *name.split("\\")), GENERATE_FILES[name][1])
    new = out + "-new"
    for name, (_, _, data) in GENERATE_FILES.items():
        versions.write(os.path.join(new, *name.split("\\")), data)

    plain = patch_files("", PLAIN_FILES, PLAIN_HD, PLAIN_GENERATE_CMD, {})
    plain["Patch.html"] = NOTES
    made = {"p.qpk": plain, "p-nohd.qpk": {k: v for k, v in plain.items() if k != "hdfiles.lst"},
            "bundle.qpk": generate_bundle("enUS"), "bundle-all16700.qpk": generate_bundle("enUS", "16700"),
            "bundle-none.qpk": generate_bundle("enUS", "16700", False, ("16000",)),
            "bundle-de.qpk": generate_bundle("deDE")}
    if with_data:
        for name in ("p.qpk", "bundle.qpk"):
            made[name].update(installer_data())
        # The launcher that the plain patch names: it leaves OUT-launched.
        versions.bundle(out, "Vantor II.app", {"CFBundleName": "Vantor II", "CorvaldeFileVersion": "1.0.0.0",
                                               "CFBundleVersion": "1.0.0.0", "CFBundleExecutable": "Vantor II"},
                        versions.plistlib.FMT_XML)
        launcher = os.path.join(out, "Vantor II.app", "Contents", "MacOS", "Vantor II")
        versions.write(launcher, b'#!/bin/sh\n: > "$(dirname "$0")/../../../../%s-launched"\n'
                       % os.path.basename(out).encode())
        os.chmod(launcher, 0o755)
    for name, files in made.items():
        archives.make(os.path.join(out, name), files)
        generate_sign(key, os.path.join(out, name))
    with open(os.path.join(out, "p.qpk"), "rb") as f:
        data = bytearray(f.read())
    at = data.find(b"Notes of patch")
    if at < 0:
        sys.exit("make_patch_fixtures.py: Patch.html is not stored plainly in p.qpk")
    data[at] ^= 0x20
    with open(os.path.join(out, "p-bad.qpk"), "wb") as f:
        f.write(data)


def main():
    args = sys.argv[1:]
    qpktool = os.environ.get("QPKTOOL", os.path.join(ROOT, "build", "normal", "bin", "qpktool"))
    variant = None
    key = None
    for flag in ("--qpktool", "--variant", "--key"):
        if flag in args:
            at = args.index(flag)
            if at + 1 >= len(args):
                sys.exit(__doc__)
            if flag == "--qpktool":
                qpktool = args[at + 1]
            elif flag == "--key":
                key = os.path.abspath(args[at + 1])
            else:
                variant = args[at + 1]
            del args[at:at + 2]
    commands = VARIANTS + ["plan", "sections", "generate", "e2e"]
    if len(args) != 2 or args[0] not in commands or (variant and variant not in VARIANTS):
        sys.exit(__doc__)
    if args[0] in ("generate", "e2e") and key is None:
        sys.exit(__doc__)
    if args[0] not in ("product", "plan", "sections", "generate", "e2e"):
        variant = args[0]
    out = os.path.abspath(args[1])
    os.makedirs(out, exist_ok=True)
    archives = versions.Archives(os.path.abspath(qpktool), out)
    try:
        if args[0] == "plan":
            plan(out, archives)
        elif args[0] == "sections":
            sections(out, archives)
        elif args[0] in ("generate", "e2e"):
            generate(out, archives, key, args[0] == "e2e")
        else:
            product(out, archives, variant)
    finally:
        archives.done()


if __name__ == "__main__":
    if sys.argv[1:2] == ["cache"]:
        cache_main(sys.argv[2:])
    else:
        main()
