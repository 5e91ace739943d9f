#!/usr/bin/env python3
"""Makes the seed folders of the fuzz targets from the project's own tools.

  seeds.py QPKTOOL OUT

OUT/<target>/ gets a few small inputs per target: archives from
`qpktool create` (every method list and checksum option) and from qpkref.py
(every kind it makes, every --corrupt kind), patch archives and patches made
with Debian's bsdiff and bsdiff_convert.py, codec blocks from
`qpktool codec compress` and implode_encode.py, the script and symbol
fixtures, and Ogg Vorbis streams from the repack fixture writer (Debian's
oggenc). Work files go to OUT/.work, which is removed at the end. Nothing
here is kept in the repository.
"""
import concurrent.futures
import json
import os
import random
import shutil
import struct
import subprocess
import sys

ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
QUARRY = os.path.join(ROOT, "Tests", "Source", "Packages", "Quarry")
QPKREF = os.path.join(QUARRY, "qpkref.py")
IMPLODE = os.path.join(QUARRY, "implode_encode.py")
CONVERT = os.path.join(ROOT, "Tests", "Source", "Packages", "Util", "Patch", "bsdiff_convert.py")
FIXTURES = os.path.join(ROOT, "Tests", "Installer", "Fixtures")
VERSION = os.path.join(ROOT, "Tests", "Shared", "Version")
INSTALLER_TOOLS = os.path.join(ROOT, "Tests", "Installer", "Tools")
MANIFESTS = os.path.join(ROOT, "Tests", "Source", "Packages", "Streaming", "Fixtures", "Manifests")
PARTTOOL = os.path.join(ROOT, "Tests", "Source", "Packages", "Streaming", "parttool.py")
PATCH_PLAN = os.path.join(ROOT, "Tests", "Installer", "Source", "Patch")
PATCH_CMD_CASES = os.path.join(PATCH_PLAN, "Fixtures", "patchcmd")
HTTP_SERVERS = os.path.join(ROOT, "Tests", "Source", "Packages", "Streaming", "Servers")
MAKE_PAYLOAD = os.path.join(ROOT, "Tests", "Downloader", "Tools", "make_payload.py")

sys.dont_write_bytecode = True  # no __pycache__ in the checkout, here or in the scripts run
os.environ["PYTHONDONTWRITEBYTECODE"] = "1"
sys.path.insert(0, QUARRY)
import qpkref  # noqa: E402  (the kind lists: new kinds become seeds without a change here)
sys.path.insert(0, VERSION)
import make_macho  # noqa: E402  (the Mach-O fixtures of the version reader, good and malformed)
sys.path.insert(0, PATCH_PLAN)

# Method lists of `qpktool create --methods` and `codec compress --method`.
METHOD_LISTS = ["02:0", "02:1", "02:2", "10:0", "12:0", "20:0", "22:0", "30:0", "02:1,10:0", "20:0,02:2,12:0"]
CODEC_METHODS = ["02", "02:1", "02:2", "10", "12", "20", "22", "30"]
CHECKSUMS = [0, 1, 4, 5]
# The base of every patch: Tests/Fuzz/FuzzSupport.h builds the same bytes.
BASE_NAME = "Data\\base.bin"


def fixed_old_file():
    return bytes(((i * 2654435761) & 0xFFFFFFFF) >> 24 for i in range(4096))


def run(*command):
    subprocess.run(command, check=True, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)


class Seeds:
    def __init__(self, qpktool, out):
        self.qpktool = qpktool
        self.out = out
        self.work = os.path.join(out, ".work")
        shutil.rmtree(out, ignore_errors=True)
        os.makedirs(self.work)
        self.jobs = concurrent.futures.ThreadPoolExecutor(max_workers=min(8, os.cpu_count() or 1))
        self.pending = []

    def path(self, *parts):
        p = os.path.join(self.work, *parts)
        os.makedirs(os.path.dirname(p), exist_ok=True)
        return p

    def put(self, target, name, data):
        folder = os.path.join(self.out, target)
        os.makedirs(folder, exist_ok=True)
        with open(os.path.join(folder, name), "wb") as f:
            f.write(data)

    def adopt(self, target, name, path, required=True):
        """Moves a made file into the target's seeds (a failed kind is skipped
        unless required)."""
        if not os.path.exists(path):
            if required:
                raise RuntimeError("%s was not made" % path)
            return
        with open(path, "rb") as f:
            self.put(target, name, f.read())

    def later(self, function, *args):
        self.pending.append(self.jobs.submit(function, *args))

    def finish(self):
        for job in self.pending:
            job.result()
        self.jobs.shutdown()
        shutil.rmtree(self.work)

    # -- archives -----------------------------------------------------------

    def source_tree(self):
        """A small folder of files in every shape the writer treats apart."""
        top = os.path.join(self.work, "tree")
        rng = random.Random(5)
        files = {
            "readme.txt": b"Corvalde seed archive\r\n" * 20,
            "Data/zeros.bin": bytes(9000),
            "Data/random.bin": rng.randbytes(3000),
            "Data/Sub/runs.bin": b"".join(bytes([rng.randrange(256)]) * rng.randrange(1, 200) + bytes(100)
                                          for _ in range(20)),
            "Data/empty.dat": b"",
            "Data/one.dat": b"x",
        }
        for name, data in files.items():
            p = os.path.join(top, name)
            os.makedirs(os.path.dirname(p), exist_ok=True)
            with open(p, "wb") as f:
                f.write(data)
        return top

    def qpktool_archives(self):
        tree = self.source_tree()
        target = "fuzz_archive_read"
        made = []
        for i, methods in enumerate(METHOD_LISTS):
            made.append(("create-m%d" % i, ["--methods", methods, "--checksums", str(CHECKSUMS[i % 4])]))
        for checksums in CHECKSUMS:
            made.append(("create-c%d" % checksums, ["--checksums", str(checksums), "--sector", "512"]))
        made.append(("create-rules", ["--flags-rule", "*.txt=0x30200", "--flags-rule", "Data/Sub/*=0x01000200",
                                      "--flags-rule", "Data/*.dat=0x80000000", "--user-data", "200"]))

        def create(name, options):
            out = self.path("create", name + ".qpk")
            run(self.qpktool, "create", out, tree, *options)
            self.adopt(target, name + ".qpk", out)

        for name, options in made:
            self.later(create, name, options)

    def qpkref_mk(self, target, name, *options, required=True):
        def make():
            out = self.path("mk", target, name + ".qpk")
            result = subprocess.run([sys.executable, QPKREF, "mk", *options, out], stdout=subprocess.DEVNULL,
                                    stderr=subprocess.DEVNULL)
            if result.returncode != 0 and required:
                raise RuntimeError("qpkref.py mk %s failed" % " ".join(options))
            self.adopt(target, name + ".qpk", out, required)
        self.later(make)

    def json_archive(self, target, name, desc):
        path = self.path("json", name + ".json")
        with open(path, "w") as f:
            json.dump(desc, f)
        self.qpkref_mk(target, name, "--json", path)

    def qpkref_archives(self):
        t = "fuzz_archive_read"
        small = ["--files", "5", "--seed"]
        for version in (0, 1, 2):
            self.qpkref_mk(t, "v%d" % version, *small, "1", "--version", str(version))
        for shift in (0, 1, 3, 6):
            self.qpkref_mk(t, "shift%d" % shift, *small, "2", "--sector-shift", str(shift))
        self.qpkref_mk(t, "tables-compressed", *small, "3", "--compress-hash-table", "--compress-block-table")
        self.qpkref_mk(t, "user-data", *small, "4", "--user-data-at", "1024", "--user-data-size", "100")
        self.qpkref_mk(t, "junk", *small, "5", "--junk", "700")
        self.qpkref_mk(t, "two-archives", *small, "6", "--archives", "2")
        self.qpkref_mk(t, "special-plain", *small, "7", "--special-plain")
        self.qpkref_mk(t, "delta-words", *small, "8", "--delta-form", "words", "--attributes", "0xF")
        self.qpkref_mk(t, "no-attributes", *small, "9", "--attributes", "0")
        for variant in qpkref.LISTFILE_VARIANTS:
            self.qpkref_mk(t, "listfile-" + variant, *small, "10", "--listfile-variant", variant)
        for kind in sorted(qpkref.CORRUPT_KINDS) + sorted(qpkref.HOSTILE_KINDS):
            extra = [] if kind in ("hc3", "delta-n9") or kind in qpkref.HOSTILE_KINDS else ["--files", "5"]
            self.qpkref_mk(t, "corrupt-" + kind, *extra, "--seed", "11", "--corrupt", kind)
        self.qpkref_mk(t, "corrupt-sector", "--json", self.checked_sectors_json(), "--corrupt",
                       "sector:Data\\Checked.bin:1")
        # Every storage kind one by one: enciphered, with the position key,
        # single units, imploded sectors, delete markers, sector checksums.
        rng = random.Random(12)
        data = bytes(rng.choice(b"abcdefgh \r\n") for _ in range(9000))
        kinds = [
            {"kind": "sectored", "methods": ["0x02"], "cipher": True},
            {"kind": "sectored", "methods": ["0x10"], "cipher": True, "fix_key": True},
            {"kind": "sectored", "methods": ["0x12"], "checksums": True},
            {"kind": "sectored", "methods": ["0x22"], "checksums": True, "zero_checksums": [0]},
            {"kind": "sectored", "methods": "stored", "checksums": True, "empty_checksums": True},
            {"kind": "single", "methods": ["0x30"]},
            {"kind": "single", "methods": ["0x02"], "cipher": True, "fix_key": True},
            {"kind": "imploded", "implode": [1, 6], "checksums": True},
            {"kind": "imploded", "implode": [0, 4]},
            {"kind": "raw", "time": 123456, "locales": [0, "0x409"]},
        ]
        for i, extra in enumerate(kinds):
            files = [dict({"name": "Data\\file%d.bin" % i, "hex": data[: 600 + 900 * i].hex()}, **extra),
                     {"name": "gone.txt", "kind": "delete"}]
            self.json_archive(t, "kind%d" % i, {"sector_shift": i % 3, "files": files})

    def checked_sectors_json(self):
        path = self.path("json", "checked.json")
        rng = random.Random(13)
        desc = {"sector_shift": 0, "files": [{"name": "Data\\Checked.bin", "hex": rng.randbytes(2000).hex(),
                                               "kind": "sectored", "methods": ["0x02"], "checksums": True}]}
        with open(path, "w") as f:
            json.dump(desc, f)
        return path

    # -- patches ------------------------------------------------------------

    def patch_pairs(self):
        """(name, new) pairs over the fixed old file."""
        old = fixed_old_file()
        rng = random.Random(14)
        edited = bytearray(old)
        for _ in range(40):
            edited[rng.randrange(len(edited))] = rng.randrange(256)
        grown = old[:1000] + b"inserted text " * 30 + old[1000:] + rng.randbytes(500)
        return [("edit", bytes(edited)), ("grow", grown), ("shrink", old[500:3000]), ("same", old)]

    def patches(self):
        old_path = self.path("patch", "old.bin")
        with open(old_path, "wb") as f:
            f.write(fixed_old_file())
        for name, new in self.patch_pairs():
            self.later(self.one_patch_pair, old_path, name, new)

    def one_patch_pair(self, old_path, name, new):
        new_path = self.path("patch", name + ".new")
        with open(new_path, "wb") as f:
            f.write(new)
        standard = self.path("patch", name + ".bsdiff")
        run("bsdiff", old_path, new_path, standard)
        for form in ("bsdp", "bsd0"):
            for wrap in ("v2", "legacy"):
                out = self.path("patch", "%s-%s-%s.ptch" % (name, form, wrap))
                run(sys.executable, CONVERT, "--form", form, "--wrap", wrap, old_path, new_path, standard, out)
                self.adopt("fuzz_patch", os.path.basename(out), out)
                self.adopt("fuzz_apply_patch", os.path.basename(out), out)
        # Whole new files, which the patch jobs copy out of the payload.
        for wrap in ("v2", "legacy"):
            out = self.path("patch", "%s-copy-%s.ptch" % (name, wrap))
            run(sys.executable, CONVERT, "--form", "copy", "--wrap", wrap, "--payload", new_path, old_path, new_path,
                standard, out)
            self.adopt("fuzz_apply_patch", os.path.basename(out), out)
        # Patch archives: the v2 forms, stored raw and as a sectored stream.
        for form in ("bsdp", "bsd0"):
            patch = self.path("patch", "%s-%s-v2.ptch" % (name, form))
            for sectored in (False, True):
                entry = {"name": BASE_NAME, "patch_from": os.path.abspath(patch), "target": os.path.abspath(new_path)}
                if sectored:
                    entry.update({"patch_sectors": True, "methods": ["0x02"], "checksums": True})
                label = "%s-%s-%s" % (name, form, "sectored" if sectored else "raw")
                path = self.path("json", label + ".json")
                with open(path, "w") as f:
                    json.dump({"files": [entry, {"name": "other.txt", "data": "not a patch"}]}, f)
                out = self.path("mk", "patched", label + ".qpk")
                run(sys.executable, QPKREF, "mk", "--json", path, out)
                self.adopt("fuzz_archive_patched", label + ".qpk", out)

    # -- codecs -------------------------------------------------------------

    def codec_inputs(self):
        rng = random.Random(15)
        return {
            "text": b"the quick brown fox jumps over the lazy dog\r\n" * 60,
            "zeros": bytes(5000),
            "runs": b"".join(bytes([rng.randrange(1, 256)]) * rng.randrange(1, 40) + bytes(rng.randrange(0, 90))
                             for _ in range(60)),
            "random": rng.randbytes(700),
            "short": b"ab",
        }

    def codecs(self):
        for name, data in self.codec_inputs().items():
            raw = self.path("codec", name + ".raw")
            with open(raw, "wb") as f:
                f.write(data)
            size = struct.pack("<I", len(data))
            self.put("fuzz_codec", name + "-stored", size + data)
            for method in CODEC_METHODS:
                self.later(self.one_codec, name, raw, size, method)
            # Round trips: one to three methods, chosen by the bytes ahead.
            for i, choice in enumerate([[0], [3], [4], [1, 5], [2, 6, 7]]):
                self.put("fuzz_codec_roundtrip", "%s-%d" % (name, i), bytes([len(choice) - 1] + choice) + data)
        streams = self.path("implode", "x")
        self.later(self.implode_streams, os.path.dirname(streams))

    def one_codec(self, name, raw, size, method):
        out = self.path("codec", "%s-%s.block" % (name, method.replace(":", "-")))
        run(self.qpktool, "codec", "compress", "--method", method, raw, out)
        with open(out, "rb") as f:
            self.put("fuzz_codec", os.path.basename(out), size + f.read())

    def implode_streams(self, folder):
        run(sys.executable, IMPLODE, "--seed", "7", "--count", "24", "--out", folder)
        run(sys.executable, IMPLODE, "--malformed", "--out", folder)
        for entry in sorted(os.listdir(folder)):
            if not entry.endswith(".imp"):
                continue
            stem = entry[:-4]
            with open(os.path.join(folder, entry), "rb") as f:
                stream = f.read()
            raw = os.path.join(folder, stem + ".raw")
            size = os.path.getsize(raw) if os.path.exists(raw) else 5000
            if size > 256 * 1024:
                continue
            self.put("fuzz_codec", "implode-" + stem, struct.pack("<I", size) + b"\x08" + stream)

    # -- scripts, symbols, preferences, messages -----------------------------

    def oggs(self):
        """The Ogg set of the repack checks: good, chained, six-channel,
        mixed-rate, silent and empty streams."""
        folder = os.path.join(self.work, "ogg")
        subprocess.run([sys.executable, "-B", os.path.join(INSTALLER_TOOLS, "repack_fixtures.py"), "ogg", folder],
                       check=True, stdout=subprocess.DEVNULL)
        for entry in sorted(os.listdir(folder)):
            if entry.endswith(".ogg"):
                self.adopt("fuzz_ogg_wav", entry, os.path.join(folder, entry))
                # The same stream as the Ogg transform of a patch.
                out = os.path.join(folder, entry + ".ptch")
                old = self.path("patch", "old.bin")
                run(sys.executable, CONVERT, "--form", "cpog", "--wrap", "v2", "--payload", os.path.join(folder, entry),
                    old, old, old, out)
                self.adopt("fuzz_apply_patch", entry + ".ptch", out)

    def texts(self):
        scripts = os.path.join(FIXTURES, "Scripts")
        for entry in sorted(os.listdir(scripts)):
            if entry.endswith(".xml"):
                self.adopt("fuzz_script", entry, os.path.join(scripts, entry))
                self.adopt("fuzz_script_elements", entry, os.path.join(scripts, entry))
        runs = os.path.join(FIXTURES, "Runs")
        for folder, _dirs, files in sorted(os.walk(runs)):
            for entry in sorted(files):
                if not entry.endswith(".xml"):
                    continue
                path = os.path.join(folder, entry)
                label = os.path.relpath(path, runs).replace(os.sep, "-")
                target = "fuzz_symbols" if entry == "Localization.xml" else "fuzz_script"
                self.adopt(target, "run-" + label, path)
        old = os.path.join(FIXTURES, "Operations", "old")
        for entry in sorted(os.listdir(old)):
            if entry.endswith(".xml"):
                self.adopt("fuzz_uninstall", entry, os.path.join(old, entry))
        self.adopt("fuzz_uninstall", "expected.xml", os.path.join(FIXTURES, "Operations", "expected", "Uninstall.xml"))
        self.put("fuzz_symbols", "product_data.xml",
                 b'<?xml version="1.0" encoding="UTF-8"?>\n<product_data>\n# comment\nProductName Corvalde\n'
                 b'MinimumRAM 256\nInstallPath {ProductName} Folder\n</product_data>\n')
        self.put("fuzz_prefs", "records",
                 b"#Current User\\K\\N\n-2147483648\n$Current User\\K\\S\nline%0A%break %%s\n"
                 b"@Current User\\K\\D\n%00FF7F%abc\n-Current User\\K\\X\n")
        self.put("fuzz_prefs", "numbers", b"#A\n+12\n#B\n99999999999\n#C\nx\n$D\n%%%\n")
        values = [b"Fehler %d beim \xc3\x96ffnen von %s.", b"%2$s: Fehler %1$d", b"%+05d|%-6s|%f|%c|%p|%llu|%hd",
                  b"100%% of %s", b"%5000d", b"{FuzzSecond} %s", b"%1$d %s"]
        for i, value in enumerate(values):
            self.put("fuzz_message", "value%d" % i, value + b"\0" + values[(i + 1) % len(values)])
        self.put("fuzz_user_dirs", "user-dirs.dirs",
                 b'# written by xdg-user-dirs-update\nXDG_DESKTOP_DIR="$HOME/Desktop"\n'
                 b'XDG_DOWNLOAD_DIR="$HOME/Downloads"\n  XDG_DESKTOP_DIR = "/srv/desk\\"top"\n'
                 b'XDG_DESKTOP_DIR="relative"\nXDG_DESKTOP_DIR="$HOMEWORK/x"\nXDG_DESKTOP_DIR="open\n')
        self.put("fuzz_mountinfo", "mountinfo",
                 b"20 1 0:22 / /proc rw,relatime shared:1 - proc proc rw\n"
                 b"21 1 8:17 / /media/u/My\\040Disc rw,relatime shared:2 master:7 - vfat /dev/sdb1 rw\n"
                 b"22 1 11:0 / /m/a\\011b\\012c\\134d ro - iso9660 /dev/sr0\n"
                 b"23 1 7:0 / /m/img rw - iso9660 /dev/loop0 rw\n24 1 8:x / / rw - ext4 /dev/sda1 rw\n"
                 b"Game\\x20Disc\\x202\n")
        for i, value in enumerate([b"c5d1/010001/extra", b"0g/03/x", b"abc/03/x", b"/03/x", b"ab/03",
                                   b"{Name}/" + b"0" * 512 + b"/t"]):
            self.put("fuzz_archive_signature", "key%d" % i, value)
        for i, number in enumerate([b" -2147483649", b"0x10", b"9,0", b" 0xA, 0x1F", b"FFFFFFFFF,1"]):
            self.put("fuzz_attribute_numbers", "number%d" % i, number)
        blocks = [
            b"HTTP/1.1 206 Partial Content\r\nContent-Length: 100\r\nContent-Range: bytes 100-199/1048576\r\n"
            b"Last-Modified: Sat, 19 Dec 2026 20:00:00 GMT\r\n\r\n",
            b"HTTP/1.1 100 Continue\r\n\r\nHTTP/1.1 302 Found\r\nLocation: /f.bin\r\n\r\n"
            b"HTTP/1.1 200 OK\r\ncontent-length: 5000000000\r\nX-Folded: a\r\n\tb\r\n\r\nTrailer: x\r\n",
            b"HTTP/1.1 304 Not Modified\r\nLocation: /x\r\n\r\n",
            b"HTTP/2 200\r\nContent-Range: bytes 0-0/*\r\nContent-Length: -1\r\n\r\n",
        ]
        for i, block in enumerate(blocks):
            self.put("fuzz_url_response", "block%d" % i, bytes([i & 1]) + block)
        for i, url in enumerate([b"http://127.0.0.1:8080/a b?q=\xc3\xa9#frag", b"https://[::1]/%41%2f",
                                 b"file:///etc/hostname", b"http://[", b"gopher://h/\"<>\\^`{|}",
                                 b"HTTP://user:pw@host:99999/"]):
            self.put("fuzz_url_escape", "url%d" % i, url)
        for i, line in enumerate([[b"--patchlist", b"a", b"--tomes", b"T", b"--patchlist", b"b", b"--nosuch"],
                                  [b"--hiddenProcessing", b"7", b"--path", b"/tmp/doc.qpk"],
                                  [b"--path"], [b"/tmp/doc.qpk", b"--locale=deDE", b"--"],
                                  [b"--hiddenPort", b"", b"-x", b"--PATCHLIST", b"c"]]):
            self.put("fuzz_command_line", "line%d" % i, b"\0".join(line))
        for i, (text, value) in enumerate([(b"Corvalde Sample\\InstallPath", b"/tmp/Game.app"),
                                           (b"Key\\", b"CVAL" + struct.pack("<HHI", 1, 4, 4) + b"Disc/tmp"),
                                           (b"/Value", b"CVAL" + struct.pack("<HHI", 1, 0, 99) + b"/"),
                                           (b"A/B\\C", b"/" + b"a" * 1100)]):
            self.put("fuzz_install_path", "value%d" % i, text + b"\n" + value)
        # The first byte is the output size.
        for i, (size, text) in enumerate([(64, b"aGVsbG8gd29ybGQ="), (7, b"YWJjZGVm"), (0, b"QQ=="), (3, b"!!!!"),
                                          (255, b"Q0xWAAJhYmNk+/+/" * 8), (5, b"aGVsbG8")]):
            self.put("fuzz_downloader_base64", "text%d" % i, bytes([size]) + text)
        head = struct.pack(">II", 0x00051607, 0x00020000) + bytes(16)
        self.put("fuzz_sidecar", "fork-and-info",
                 head + struct.pack(">H", 2) + struct.pack(">III", 9, 50, 32) + struct.pack(">III", 2, 82, 4)
                 + bytes(32) + b"FORK")
        self.put("fuzz_sidecar", "overlap",
                 head + struct.pack(">H", 2) + struct.pack(">III", 9, 50, 32) + struct.pack(">III", 2, 60, 4)
                 + bytes(40))


def version_seeds(seeds):
    """fuzz_version: the first byte picks the reader (0 Mach-O, 1 property
    list, 2 component XML, 3 version text, 4 base folder name)."""
    import plistlib
    work = seeds.path("macho", "x")
    make_macho.write_all(os.path.dirname(work))
    folder = os.path.dirname(work)
    for name in sorted(os.listdir(folder)):
        with open(os.path.join(folder, name), "rb") as f:
            seeds.put("fuzz_version", "macho-" + name, b"\0" + f.read())
    lists = [({"CorvaldeFileVersion": "2.0.1.8000", "CFBundleVersion": "7.1"}, plistlib.FMT_XML),
             ({"CFBundleVersion": "5"}, plistlib.FMT_BINARY),
             ({"CFBundleVersion": 12}, plistlib.FMT_BINARY),
             ({"CFBundleVersion": "1.2.3.99999999999"}, plistlib.FMT_XML)]
    for i, (values, fmt) in enumerate(lists):
        seeds.put("fuzz_version", "plist%d" % i, b"\1" + plistlib.dumps(values, fmt=fmt))
    texts = [b"<component><product>VT2</product><name>1Plr</name><version>16755</version></component>",
             b"<?xml version='1.0'?>\n<c>\n <component>\n  <product>\n   &#x56;N\n  </product>\n"
             b"  <version><![CDATA[1.2]]>.3</version>\n </component>\n</c>\n",
             b"<!DOCTYPE c [<!ENTITY x SYSTEM 'file:///etc/hostname'>]><c><component><name>&x;</name>"
             b"</component></c>"]
    for i, text in enumerate(texts):
        seeds.put("fuzz_version", "xml%d" % i, b"\2" + text)
    for i, text in enumerate([b"3.1.0.9902x", b" 1. 2.+3.4", b"4294967296.0.0.0", b"1.2.3.-4"]):
        seeds.put("fuzz_version", "text%d" % i, b"\3" + text)
    for i, text in enumerate([b"Base16755", b"base", b"Base4294967296"]):
        seeds.put("fuzz_version", "base%d" % i, b"\4" + text)


def patch_cmd_seeds(seeds):
    """fuzz_patch_cmd: byte 0 and a command file case of patch planning's
    fixtures, byte 1 and a Components.txt of its product trees."""
    import make_patch_fixtures  # noqa: E402  (its Components.txt and variants)
    for name in sorted(os.listdir(PATCH_CMD_CASES)):
        if name.endswith(".cmd"):
            with open(os.path.join(PATCH_CMD_CASES, name), "rb") as f:
                seeds.put("fuzz_patch_cmd", "cmd-" + name[:-4], b"\0" + f.read())
    for variant in ["product"] + sorted(make_patch_fixtures.VARIANT_LINES):
        seeds.put("fuzz_patch_cmd", "components-" + variant, b"\1" + make_patch_fixtures.components_txt(variant))


def patch_list_seeds(seeds):
    """fuzz_patch_lists: the patch.lst texts of patch planning's fixtures
    behind each reader's byte, and the other lists of its p3 archive."""
    import make_patch_fixtures  # noqa: E402
    texts = {"lists": make_patch_fixtures.crlf(make_patch_fixtures.LISTS_PATCH),
             "p3": make_patch_fixtures.crlf(make_patch_fixtures.P3_PATCH),
             "hostile": make_patch_fixtures.crlf(make_patch_fixtures.HOSTILE_PATCH)}
    for name, text in texts.items():
        for reader in range(6):
            seeds.put("fuzz_patch_lists", "%s-%d" % (name, reader), bytes([reader]) + text)
    p3 = make_patch_fixtures.crlf(make_patch_fixtures.P3_PATCH)
    seeds.put("fuzz_patch_lists", "p3-hdfiles", b"\2" + p3 + b"Support\\Tool.exe;base\r\nUninstall.exe;base\r\n")
    seeds.put("fuzz_patch_lists", "p3-revert", b"\4" + p3 + b"Data\\r.dat;base\r\nData\\x.dat;enUS\\Mods\\Foo\r\n")


def manifest_seeds(seeds):
    """The manifest fixtures, each behind the byte that picks its reader
    (0 item, 1 file, 2 source, 3 transport, 4 item as downloaded)."""
    readers = {"Installer.mfil": 0, "files.mfil": 1, "sources.mfil": 2, "transports.mfil": 3}
    for folder in ("basic", "bad"):
        for entry in sorted(os.listdir(os.path.join(MANIFESTS, folder))):
            with open(os.path.join(MANIFESTS, folder, entry), "rb") as f:
                data = f.read()
            reader = readers.get(entry, 0)
            seeds.put("fuzz_manifest", "%s-%s" % (folder, entry), bytes([reader]) + data)
            if reader == 0:
                seeds.put("fuzz_manifest", "%s-remote-%s" % (folder, entry), bytes([4]) + data)


def torrent_seeds(seeds):
    """fuzz_metainfo and fuzz_bencode: torrents of make_payload.py payloads
    from mktorrent and `dltool torrent make` (with the maker's keys), the
    hostile metainfo files, and tracker-answer-like values."""
    # The fuzz preset builds no dltool: take the one of another build when
    # there is one, else write the maker's keys with make_payload's encoder.
    dltool = next((path for path in [os.path.join(os.path.dirname(seeds.qpktool), "dltool")] +
                   [os.path.join(ROOT, "build", preset, "bin", "dltool") for preset in ("normal", "sanitize")]
                   if os.access(path, os.X_OK)), None)
    work = seeds.path("torrents", "x")
    folder = os.path.dirname(work)
    payload = os.path.join(folder, "payload")
    run(sys.executable, MAKE_PAYLOAD, "payload", payload, "--seed", "5", "a/one.bin:5000", "b/c/two.bin:0",
        "three.bin:20001")
    made = []
    for name, options in [("mktorrent", ["-l", "15"]), ("mktorrent-private", ["-p", "-l", "15"])]:
        out = os.path.join(folder, name + ".torrent")
        try:
            run("mktorrent", "-a", "http://127.0.0.1:1/announce", *options, "-o", out, payload)
            made.append(out)
        except (OSError, subprocess.CalledProcessError):
            pass
    keys = {"direct download": "http://10.0.0.[1-3,7]/dl|http://h/x", "disable p2p": "1", "chunk length": "65536",
            "alignment length": "4096", "announce": "http://t/a"}
    out = os.path.join(folder, "maker.torrent")
    if dltool:
        run(dltool, "torrent", "make", "--piece-length", "16384", "--out", out, payload,
            *[word for key, value in keys.items() for word in ("--key", "%s=%s" % (key, value))])
    else:
        sys.path.insert(0, os.path.dirname(MAKE_PAYLOAD))
        import make_payload
        top = make_payload.multi_file([(["a", "one.bin"], 5000), (["three.bin"], 20001)],
                                      extra={k: int(v) if v.isdigit() else v for k, v in keys.items()})
        with open(out, "wb") as f:
            f.write(make_payload.encode(top))
    made.append(out)
    hostile = os.path.join(folder, "hostile")
    run(sys.executable, MAKE_PAYLOAD, "hostile", hostile)
    made += [os.path.join(hostile, entry) for entry in sorted(os.listdir(hostile))]
    for path in made:
        seeds.adopt("fuzz_metainfo", os.path.basename(path), path)
        seeds.adopt("fuzz_bencode", os.path.basename(path), path)
    answers = [b"d8:intervali1800e5:peers12:\x7f\x00\x00\x01\x1a\xe1\x0a\x00\x00\x02\x00\x50e",
               b"d14:failure reason6:refusee", b"li-0ei007e3:abc0:lee", b"d1:bi1e1:ai2e1:bi3ee",
               b"4294967297:x", b"l" * 70 + b"e" * 70]
    for i, answer in enumerate(answers):
        seeds.put("fuzz_bencode", "answer%d" % i, answer)


def resume_trailer_seeds(seeds):
    """fuzz_resume_trailer: the trailers `dltool wrapper feed` saves on a
    64-piece download (parts of it, in and out of order), each damaged by
    every case of mutate_trailer.py as well. The fuzz preset builds no
    dltool: without one of another build, trailers of the same layout are
    written here (header, compressed places and holes, have, CRC)."""
    import struct
    import zlib
    tools = os.path.dirname(MAKE_PAYLOAD)
    dltool = next((path for path in [os.path.join(os.path.dirname(seeds.qpktool), "dltool")] +
                   [os.path.join(ROOT, "build", preset, "bin", "dltool") for preset in ("normal", "sanitize")]
                   if os.access(path, os.X_OK)), None)
    files = ["a.bin:700000", "b.bin:300000", "c.bin:48000"]  # 64 pieces of 16 KiB, the last one short
    trailers = {}
    if dltool:
        src = seeds.path("trailer", "src", "x")
        src = os.path.dirname(src)
        run(sys.executable, MAKE_PAYLOAD, "payload", src, "--seed", "3", *files)
        torrent = seeds.path("trailer", "t.torrent")
        run(dltool, "torrent", "make", "--piece-length", "16384", "--out", torrent, src)
        runs = {"quarter": ["--stop-after", "25%"], "half": ["--stop-after", "50%"],
                "reversed": ["--pieces", ",".join(str(i) for i in range(63, 20, -1))],
                "scattered": ["--pieces", "40,3,63,17,9,0,33"]}
        for name, options in runs.items():
            folder = seeds.path("trailer", name, "x")
            folder = os.path.dirname(folder)
            run(dltool, "wrapper", "feed", "--torrent", torrent, "--folder", folder, "--log", folder + "-logs",
                "--from", src, *options)
            with open(os.path.join(folder, "src", "a.bin.part"), "rb") as f:
                data = f.read()
            size = -struct.unpack("<i", data[-4:])[0]
            trailers[name] = data[-8 - size:]
    else:
        magic = b"Corvalde Downloader Meta File v1.0\x0d\x1a\x01\x02\x09\x00".ljust(128, b"\0")
        for name, had in {"quarter": range(16), "scattered": [40, 3, 63, 17, 9, 0, 33]}.items():
            had = list(had)
            places = b"".join(struct.pack("<II", piece, place) for place, piece in enumerate(had))
            holes = b"".join(struct.pack("<I", place) for place in range(len(had), 64))
            have = bytearray(9)
            for piece in had:
                have[piece // 8] |= 0x80 >> (piece % 8)
            counts = struct.pack("<IIII", len(had), 64 - len(had), 9, 64)
            crc = zlib.crc32(bytes(have), zlib.crc32(holes, zlib.crc32(places)))
            for at in (8, 12, 0, 4):
                crc = zlib.crc32(counts[at:at + 4], crc)
            zplaces, zholes = zlib.compress(places), zlib.compress(holes)
            header = (magic + bytes(20) + struct.pack("<II", crc, 0) + counts +
                      struct.pack("<II", len(zplaces), len(zholes))).ljust(256, b"\0")
            content = header + zplaces + zholes + bytes(have)
            trailers[name] = content + struct.pack("<Ii", 0x4D455441, -len(content))
    cases = subprocess.run([sys.executable, os.path.join(tools, "mutate_trailer.py"), "x", "--list"], check=True,
                           capture_output=True, text=True).stdout.split()
    for name, trailer in trailers.items():
        seeds.put("fuzz_resume_trailer", name, trailer[:-8])
        for case in cases:
            path = seeds.path("trailer", "mutated", name + "-" + case)
            with open(path, "wb") as f:
                f.write(trailer)
            run(sys.executable, os.path.join(tools, "mutate_trailer.py"), path, case)
            with open(path, "rb") as f:
                mutated = f.read()
            seeds.put("fuzz_resume_trailer", name + "-" + case, mutated[:-8])


def tracker_response_seeds(seeds):
    """fuzz_tracker_response: every scripted answer of fake_tracker.py."""
    folder = os.path.dirname(seeds.path("tracker", "x"))
    run(sys.executable, os.path.join(ROOT, "Tests", "Downloader", "Tools", "fake_tracker.py"), "seeds", folder)
    for name in sorted(os.listdir(folder)):
        seeds.adopt("fuzz_tracker_response", name, os.path.join(folder, name))


def part_container_seeds(seeds):
    """Containers of the fuzz target's item (81997 bytes, version text 1.0)
    from parttool.py: whole ones with a few present blocks, one with data
    beyond its table, and every damaged kind it makes."""
    ref = seeds.path("part", "ref.bin")
    with open(ref, "wb") as f:
        f.write(random.Random(11).randbytes(5 * 16384 + 77))
    made = [("good-none", ["--present", ""]), ("good-some", ["--present", "0,2,5"]),
            ("good-extra", ["--present", "1", "--extra", "16384"])]
    made += [("bad-" + kind, ["--present", "0,2,3", "--bad", kind]) for kind in
             ["wrong-version", "other-fileversion", "size-mismatch", "blocksize-0", "blocksize-8192",
              "offset-past-end", "overlapping-offsets", "misaligned-offset", "short-header", "cut-table"]]
    for name, options in made:
        out = seeds.path("part", name + ".part")
        run(sys.executable, PARTTOOL, "make", "--source", ref, "--out", out, *options)
        seeds.adopt("fuzz_part_container", name, out)


def comm_frame_seeds(seeds):
    """fuzz_comm_frames: what the stand-in launcher sends, good and hostile,
    alone and as one stream."""
    sys.path.insert(0, INSTALLER_TOOLS)
    import fake_launcher
    frame, header = fake_launcher.frame, fake_launcher.header
    good = {
        "handshake-answer": frame(header(0)),
        "hello-answer": frame(header(fake_launcher.ANSWER, fake_launcher.IS_REPLY, [0], 1)),
        "cancel": frame(header(fake_launcher.FINISHED, 0, [], 102)),
        "toggle": frame(header(fake_launcher.TOGGLE, fake_launcher.EXPECTS_REPLY, [], 103)),
        "text": frame(header(fake_launcher.TEXT, 0, [1, 1], 104, 7)) + frame("Hällo".encode() + b"\0"),
    }
    hostile = {
        "header-20": struct.pack("<I", 20) + bytes(20),
        "header-60": struct.pack("<I", 60) + bytes(60),
        "oversized": frame(header(fake_launcher.TEXT, size=10485760)),
        "length-ffffffff": b"\xff\xff\xff\xff",
        "payload-short": frame(header(fake_launcher.TEXT, size=8)) + frame(b"abc"),
    }
    for name, data in list(good.items()) + list(hostile.items()):
        seeds.put("fuzz_comm_frames", name, data)
    seeds.put("fuzz_comm_frames", "stream", b"".join(good.values()) + hostile["header-20"])


def http_response_seeds(seeds):
    """fuzz_http_response: the fault server's scripted answers, whole and cut
    in the middle (byte 0 the number of cuts, then each delivery's length
    less one)."""
    sys.path.insert(0, HTTP_SERVERS)
    import fault_server
    for name, data in sorted(fault_server.SCRIPTS.items()):
        data = data.replace(b"{base}", b"http://127.0.0.1:1")
        seeds.put("fuzz_http_response", name, b"\0" + data)
        half = min(len(data) // 2, 256)
        seeds.put("fuzz_http_response", name + "-cut", bytes([1, max(half - 1, 0)]) + data)


def upnp_seeds(seeds):
    """The device descriptions of the gateway tests, from the fake gateway."""
    sys.path.insert(0, os.path.join(ROOT, "Tests", "Shared", "UPNP", "Tools"))
    import fake_igd
    for kind in ("v1", "v2", "nested", "nocif"):
        seeds.put("fuzz_upnp_description", kind, fake_igd.description(kind).encode())


def range_part_seeds(seeds):
    """fuzz_range_parts: the chunk and split sizes of the stored forms the
    suites use, over aligned, unaligned and last-chunk ranges, each followed
    by a stored range with a valid digest record."""
    import hashlib
    import struct
    chunk = 64
    body = bytes(range(chunk))
    record = hashlib.md5(body).hexdigest().encode() + body + hashlib.md5(body[:10]).hexdigest().upper().encode() + body[:10]
    for name, md5size, split, size, offset, length in (
            ("plain", 0, 0, 20000, 100, 5000), ("chunked", 16384, 0, 20000, 16384, 3616),
            ("split", 65536, 1048576, 4 * 2 ** 20 + 5, 1048000, 60000), ("split-only", 0, 8388608, 9000000, 8388000, 4000)):
        seeds.put("fuzz_range_parts", name, struct.pack("<iiIIHH", md5size, split, size, offset, length, chunk) + record)


def peer_wire_seeds(seeds):
    """fuzz_peer_handshake and fuzz_peer_messages: the hostile rows of
    scripted_peer.py, against the fuzz torrent's fixed info hash (64 pieces
    of 32 KiB)."""
    info_hash = bytes([0x11, 0x22, 0x33, 0x44, 0x55, 0x66, 0x77, 0x88, 0x99, 0xAA,
                       0xBB, 0xCC, 0xDD, 0xEE, 0xFF, 1, 2, 3, 4, 5])
    good = b"\x13BitTorrent protocol" + b"\0" * 8 + info_hash + b"-SP0001-scripted0001"
    ourselves = b"-CV0001-ourself00001"
    for name, data in (("good", good), ("byte0-18", b"\x12" + good[1:]), ("short", good[:67]),
                       ("other-protocol", good[:1] + b"BitTorrent Protocol" + good[20:]),
                       ("wrong-hash", good[:28] + b"\0" * 20 + good[48:]), ("self", good[:48] + ourselves)):
        seeds.put("fuzz_peer_handshake", name, data)

    def msg(id_, payload=b""):
        return struct.pack(">IB", len(payload) + 1, id_) + payload

    def request(index, begin, length):
        return msg(6, struct.pack(">III", index, begin, length))

    interested = msg(2)
    for name, data in (
            ("have-length-6", struct.pack(">IBIB", 6, 4, 1, 0)), ("have-index-n", msg(4, struct.pack(">I", 64))),
            ("bitfield-short", msg(5, b"\xff" * 7)), ("bitfield-spare", msg(5, b"\xff" * 8 + b"\x01")),
            ("prefix-131073", struct.pack(">I", 131073)), ("id-9", msg(9)),
            ("request-wrapping", interested + request(0, 0xFFFFFFF0, 0x20)),
            ("request-length-0", interested + request(0, 0, 0)),
            ("requests", interested + b"".join(request(i % 64, i // 64 * 16384, 16384) for i in range(128))),
            ("piece-past-block", msg(7, struct.pack(">II", 0, 32767) + b"xy")),
            ("mixed", msg(0) + msg(1) + struct.pack(">I", 0) + msg(4, struct.pack(">I", 3)) + interested +
             request(1, 0, 100) + msg(8, struct.pack(">III", 1, 0, 100)) + msg(3))):
        seeds.put("fuzz_peer_messages", name, data)


def local_peer_name_seeds(seeds):
    """fuzz_local_peer_name: the instance-name table of the peer queue's
    tests, the 67-character name of a peer id whose digest bytes are all
    unprintable, and names that match the fuzz session's number (the
    Adler-32 of a zero info hash)."""
    import base64
    printable = "CVL" + "0002" + "01" * 15
    long_name = "CVDN4000000000-" + base64.b64encode(printable.encode()).decode()
    for name, text in (("plain", "CVDN12-QUJD"), ("max", "CVDN4294967295-QQ=="), ("zeros", "CVDN0000000001-QQ=="),
                       ("two-dashes", "CVDN5-QQ==-x"), ("no-dash", "CVDN12QUJD"), ("empty-after", "CVDN12-"),
                       ("no-number", "CVDN-QUJD"), ("plus", "CVDN+12-QUJD"), ("over", "CVDN4294967296-QUJD"),
                       ("eleven", "CVDN04294967297-QUJD"), ("short-group", "CVDN12-QQ"), ("nul", "CVDN12-AAAA"),
                       ("long-67", long_name), ("cut-63", long_name[:63]),
                       ("matched", "CVDN0-" + base64.b64encode(b"CVL0002ABCDEFGHIJKLMNO").decode()),
                       ("matched-unprintable", "CVDN0-" + base64.b64encode(b"\x01\x7f\xff").decode())):
        seeds.put("fuzz_local_peer_name", name, text.encode())


def installer_app_seeds(seeds):
    """fuzz_install_log and fuzz_locale: a log of one entry, an empty file,
    and the preference lists of the locale tables."""
    header = (b'<html>\r\n<head>\r\n  <meta http-equiv="Content-Type" content="text/html; charset=UTF-8">\r\n'
              b'  <title>Fuzz &lt;Log&gt;</title>\r\n  <style type="text/css">\r\n     pre { font-family: serif }\r\n'
              b'  </style>\r\n</head>\r\n<body>\r\n')
    entry = b'<h2>Sample</h2>\r\n<pre>\r\nInstalled file a\r\n</pre>\r\n'
    seeds.put("fuzz_install_log", "one-entry", header + entry + b'</body>\r\n</html>\r\n')
    seeds.put("fuzz_install_log", "empty", b'')
    for name, text in (("english", b"en_GB.UTF-8:en"), ("chinese", b"zh_HK:zh_CN"), ("posix", b"C:POSIX"),
                       ("mixed", b"pt_BR@euro::de")):
        seeds.put("fuzz_locale", name, text)


def main():
    if len(sys.argv) != 3:
        sys.exit(__doc__)
    seeds = Seeds(os.path.abspath(sys.argv[1]), os.path.abspath(sys.argv[2]))
    seeds.qpktool_archives()
    seeds.qpkref_archives()
    seeds.patches()
    seeds.codecs()
    seeds.texts()
    version_seeds(seeds)
    patch_cmd_seeds(seeds)
    patch_list_seeds(seeds)
    manifest_seeds(seeds)
    part_container_seeds(seeds)
    comm_frame_seeds(seeds)
    http_response_seeds(seeds)
    range_part_seeds(seeds)
    installer_app_seeds(seeds)
    torrent_seeds(seeds)
    resume_trailer_seeds(seeds)
    upnp_seeds(seeds)
    peer_wire_seeds(seeds)
    tracker_response_seeds(seeds)
    local_peer_name_seeds(seeds)
    seeds.oggs()
    seeds.finish()
    for target in sorted(os.listdir(seeds.out)):
        count = len(os.listdir(os.path.join(seeds.out, target)))
        print("seeds %s: %d" % (target, count))


if __name__ == "__main__":
    main()
