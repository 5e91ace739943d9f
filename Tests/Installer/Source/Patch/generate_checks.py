#!/usr/bin/env python3
"""The patch file-list generator through `patchtool generate`, on a product
tree of `make_patch_fixtures.py` and patch archives signed by the test signer.

  generate_checks.py PATCHTOOL QPKTOOL CHECK

CHECK is one of:
  plain      a signed plain patch: code 0, a well-formed script (xmllint when
             installed) in a folder of mode 0700
  bad        one byte of a signed member changed: code 3 naming the archive,
             no script, the product's archives unchanged; with
             weaksignaturecheck code 2 and a script
  nothere    a candidate that does not exist: code 3 naming it
  bundle     a standalone bundle chooses the installed VN build's folder and
             asks for another pass; a bundle for deDE on an enUS product
             fails with code 3 and writes nothing
Each runs in a temporary folder that also holds the settings store, and
prints "ok" or what differed.
"""
import hashlib
import os
import shutil
import stat
import subprocess
import sys
import tempfile

sys.dont_write_bytecode = True  # no __pycache__ in the checkout
HERE = os.path.dirname(os.path.abspath(__file__))
SIGNER = os.path.normpath(os.path.join(HERE, "..", "..", "..", "Source", "Packages", "Quarry", "qpksign.py"))
sys.path.insert(0, HERE)
import make_patch_fixtures  # noqa: E402

PLAIN_CMD = ["PatchIndex 2", "TargetVersion 1.0.0.16800", "SourceBaseBuildNumber 16755",
             "DestBaseBuildNumber 16755", 'SetLauncher "Vantor II.app"', "FixFonts"]


class Run:
    def __init__(self, patchtool, qpktool):
        self.patchtool, self.qpktool = patchtool, qpktool
        self.work = tempfile.mkdtemp(prefix="generate-")
        self.env = dict(os.environ, XDG_CONFIG_HOME=os.path.join(self.work, "cfg"),
                        CORVALDE_SHARED_DIR=os.path.join(self.work, "shared"), TMPDIR=self.work,
                        XDG_RUNTIME_DIR=os.path.join(self.work, "run"))
        os.makedirs(self.env["XDG_RUNTIME_DIR"], mode=0o700)
        self.failures = []
        self.vn = os.path.join(self.work, "VN")
        archives = make_patch_fixtures.versions.Archives(self.qpktool, self.work)
        try:
            make_patch_fixtures.product(self.vn, archives, None, {"Data/a.txt": b"product a\n"})
            make_patch_fixtures.patch_archive(archives, os.path.join(self.vn, "p.qpk"),
                                              ["Data\\a.txt;Patches\\a.patch;base"],
                                              **{"patch.cmd": make_patch_fixtures.crlf(PLAIN_CMD),
                                                 "delete.lst": b"", "expansion1only.lst": b"",
                                                 "expansion2only.lst": b"", "Patch.html": b"<html/>\n"})
        finally:
            archives.done()
        self.pem = os.path.join(self.work, "k.pem")
        subprocess.run(["openssl", "genrsa", "-out", self.pem, "2048"], check=True, stdout=subprocess.DEVNULL,
                       stderr=subprocess.DEVNULL)
        self.key = subprocess.run([sys.executable, "-B", SIGNER, "--pubhex", self.pem], check=True,
                                  capture_output=True, text=True).stdout.split()
        self.sign(os.path.join(self.vn, "p.qpk"))

    def sign(self, path):
        subprocess.run([sys.executable, "-B", SIGNER, "--key", self.pem, "--text", "ARCHIVE", path], check=True)

    def generate(self, *args, options=()):
        command = [self.patchtool, "--installer-path", self.vn]
        for option in options:
            command += ["--option", option]
        command += ["generate", "--public-key-hex", *self.key, *args]
        done = subprocess.run(command, env=self.env, capture_output=True, text=True)
        fields = {}
        for line in done.stdout.splitlines():
            key, _, value = line.partition("=")
            fields.setdefault(key, value)
        return done.returncode, fields

    def expect(self, what, got, want):
        if got != want:
            self.failures.append("%s: got %r, want %r" % (what, got, want))

    def sums(self):
        found = {}
        for folder, _, names in os.walk(self.vn):
            for name in names:
                path = os.path.join(folder, name)
                with open(path, "rb") as f:
                    found[path] = hashlib.sha1(f.read()).hexdigest()
        return found


def check_plain(run):
    rc, out = run.generate("--patchlist", "p.qpk")
    run.expect("code", (rc, out.get("code"), out.get("message")), (0, "0", ""))
    script = out.get("script", "")
    run.expect("script written", bool(script) and os.path.isfile(script), True)
    if not script or not os.path.isfile(script):
        return
    run.expect("folder mode", stat.S_IMODE(os.stat(os.path.dirname(script)).st_mode), 0o700)
    text = open(script, "rb").read().decode("utf-8")
    for part in ['path="', "p.qpk\" signature=\"{PublicKey}\">",
                 'container="Versions\\Base16755\\patch-2.VT2Archive">',
                 '<launch_on_shutdown path="Vantor II.app" />', "</install>"]:
        run.expect("script holds " + part, part in text, True)
    if shutil.which("xmllint"):
        run.expect("xmllint", subprocess.run(["xmllint", "--noout", script]).returncode, 0)


def check_bad(run):
    bad = os.path.join(run.vn, "p-bad.qpk")
    data = bytearray(open(os.path.join(run.vn, "p.qpk"), "rb").read())
    at = data.find(b"patch data of ")
    data[at] ^= 0x20
    open(bad, "wb").write(data)
    before = run.sums()
    rc, out = run.generate("--patchlist", "p-bad.qpk")
    run.expect("code", (rc, out.get("code"), "p-bad.qpk" in out.get("message", ""), out.get("script")),
               (1, "3", True, ""))
    run.expect("product unchanged", run.sums(), before)
    rc, out = run.generate("--patchlist", "p-bad.qpk", options=["weaksignaturecheck=1"])
    run.expect("weak", (rc, out.get("code"), bool(out.get("script"))), (0, "2", True))


def check_nothere(run):
    rc, out = run.generate("--patchlist", "nothere.qpk")
    run.expect("code", (rc, out.get("code"), "nothere.qpk" in out.get("message", "")), (1, "3", True))


def make_bundle(run, name, language):
    lists = {"patch.cmd": make_patch_fixtures.crlf(["StandaloneBundle", "Language " + language])}
    inner = make_patch_fixtures.crlf(["Language " + language, "TargetVersion 1.0.0.16800",
                                      "SourceBaseBuildNumber 16755", "DestBaseBuildNumber 16755"])
    files = {"VN.Mac.16755/patch.cmd": inner, "VN.Mac.16755/patch.lst": b"Data\\a.txt;Patches\\a.patch;base\r\n",
             "VN.Mac.16755/Patches/a.patch": b"patch data\n"}
    for list_name in ("revert.lst", "hdfiles.lst", "optional.lst", "delete.lst", "expansion1only.lst",
                      "expansion2only.lst", "expansion3only.lst"):
        files["VN.Mac.16755/" + list_name] = b""
    files.update(lists)
    archives = make_patch_fixtures.versions.Archives(run.qpktool, run.work)
    try:
        archives.make(os.path.join(run.vn, name), files)
    finally:
        archives.done()
    run.sign(os.path.join(run.vn, name))


def check_bundle(run):
    make_bundle(run, "bundle.qpk", "enUS")
    rc, out = run.generate("--patchlist", "bundle.qpk")
    run.expect("chosen", (out.get("code"), out.get("component-folder"), out.get("restart-mode"),
                          out.get("current-patch"), bool(out.get("script"))),
               ("0", "VN.Mac.16755", "2", "1.0.0.16800", True))
    make_bundle(run, "bundle-de.qpk", "deDE")
    rc, out = run.generate("--patchlist", "bundle-de.qpk")
    message = out.get("message", "")
    run.expect("locale", (rc, out.get("code"), out.get("script")), (1, "3", ""))
    run.expect("locale message", 0 <= message.find("enUS") < message.find("deDE") or message, True)


def main():
    if len(sys.argv) != 4:
        sys.exit(__doc__)
    check = {"plain": check_plain, "bad": check_bad, "nothere": check_nothere, "bundle": check_bundle}.get(sys.argv[3])
    if check is None:
        sys.exit(__doc__)
    run = Run(os.path.abspath(sys.argv[1]), os.path.abspath(sys.argv[2]))
    try:
        check(run)
    finally:
        shutil.rmtree(run.work, ignore_errors=True)
    if run.failures:
        print("\n".join(run.failures))
        sys.exit(1)
    print("ok")


if __name__ == "__main__":
    main()
