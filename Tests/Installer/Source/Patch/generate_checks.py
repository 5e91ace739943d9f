#!/usr/bin/env python3
"""The patch file-list generator through `patchtool generate`, on the
product and the signed patch archives of `make_patch_fixtures.py generate`.

  generate_checks.py PATCHTOOL QPKTOOL CHECK

CHECK is one of:
  plain      a signed plain patch: code 0 and the script of
             Golden/generate-plain.xml, well-formed (xmllint), in a folder of
             mode 0700; enginetool (beside PATCHTOOL) parses it and records
             the channel-1 archives, the two new patch archives and the
             launcher
  bad        one byte of a signed member changed: code 3 naming the archive,
             no script, the product unchanged although the patch asks for
             FixFonts; with weaksignaturecheck code 2 and a script
  nothere    a candidate that does not exist: code 3 naming it
  nohd       a signed patch without hdfiles.lst: code 3 from the list
             reader, no script
  bundle     a standalone bundle over three passes: the tools patch first
             (Golden/generate-bundle-tool.xml); without the tools installed
             the cumulative folder (Golden/generate-bundle-all.xml); with
             that folder below the installed build, the installed build's
             folder; a bundle for deDE and one with nothing for this
             installation fail with code 3 and write nothing
Golden scripts hold @INSTALL@ for the product folder (followed by "/" in
the path form of the system, by "\\" in installer form), @TEMP@ for the
run's temporary folder and @PUBLICKEY@ for the test key's text. Each check
runs in a temporary folder that also holds the settings store, and prints
"ok" or what differed.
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
GOLDEN = os.path.join(HERE, "Golden")
sys.path.insert(0, HERE)
import make_patch_fixtures  # noqa: E402


def installer_form(path):
    return path.replace("/", "\\")


class Run:
    def __init__(self, patchtool, qpktool):
        self.patchtool, self.qpktool = patchtool, qpktool
        self.enginetool = os.path.join(os.path.dirname(patchtool), "enginetool")
        self.work = tempfile.mkdtemp(prefix="generate-")
        self.env = dict(os.environ, XDG_CONFIG_HOME=os.path.join(self.work, "cfg"),
                        CORVALDE_SHARED_DIR=os.path.join(self.work, "shared"), TMPDIR=self.work,
                        XDG_RUNTIME_DIR=os.path.join(self.work, "run"))
        os.makedirs(self.env["XDG_RUNTIME_DIR"], mode=0o700)
        self.failures = []
        self.vn = os.path.join(self.work, "VN")
        self.pem = os.path.join(self.work, "k.pem")
        self.key = make_patch_fixtures.make_key(self.pem)
        archives = make_patch_fixtures.versions.Archives(self.qpktool, self.work)
        try:
            make_patch_fixtures.generate(self.vn, archives, self.pem)
        finally:
            archives.done()

    def generate(self, *args, options=()):
        """The fields of each pass: a list of dicts."""
        command = [self.patchtool, "--installer-path", self.vn]
        for option in options:
            command += ["--option", option]
        command += ["generate", "--public-key-hex", *self.key, *args]
        done = subprocess.run(command, env=self.env, capture_output=True, text=True)
        passes = []
        for line in done.stdout.splitlines():
            key, _, value = line.partition("=")
            if key == "pass":
                passes.append({})
            if passes:
                passes[-1][key] = value
        return done.returncode, passes or [{}]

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

    def golden(self, name, script):
        """The script against Golden/NAME after substitution."""
        with open(os.path.join(GOLDEN, name), "rb") as f:
            want = f.read().decode("utf-8")
        for placeholder, value in (("@INSTALL@\\", installer_form(self.vn) + "\\"), ("@INSTALL@/", self.vn + "/"),
                                   ("@TEMP@", self.work), ("@PUBLICKEY@", "/".join(self.key + ["ARCHIVE"]))):
            want = want.replace(placeholder, value)
        with open(script, "rb") as f:
            got = f.read().decode("utf-8")
        if got != want:
            got_lines, want_lines = got.splitlines(), want.splitlines()
            for at, (g, w) in enumerate(zip(got_lines, want_lines)):
                if g != w:
                    self.failures.append("%s line %d:\n  got  %s\n  want %s" % (name, at + 1, g, w))
                    return
            self.failures.append("%s: %d lines, want %d" % (name, len(got_lines), len(want_lines)))

    def script_of(self, fields):
        script = fields.get("script", "")
        self.expect("script written", bool(script) and os.path.isfile(script), True)
        return script if script and os.path.isfile(script) else None


def check_plain(run):
    rc, passes = run.generate("--patchlist", "p.qpk")
    out = passes[0]
    run.expect("code", (rc, out.get("code"), out.get("message")), (0, "0", ""))
    script = run.script_of(out)
    if not script:
        return
    folder = os.stat(os.path.dirname(script))
    run.expect("folder mode and owner", (stat.S_IMODE(folder.st_mode), folder.st_uid), (0o700, os.getuid()))
    run.golden("generate-plain.xml", script)
    run.expect("xmllint", subprocess.run(["xmllint", "--noout", script]).returncode, 0)
    parsed = subprocess.run([run.enginetool, "parse", "--record", script], capture_output=True, text=True)
    run.expect("enginetool parse", parsed.returncode, 0)
    lines = parsed.stdout.splitlines()
    channel1 = [line for line in lines if line.startswith("OpenArchive origin=root channel=1 ")]
    run.expect("channel-1 archives", channel1,
               ["OpenArchive origin=root channel=1 path=%s/p.qpk signature={PublicKey}" % run.vn])
    containers = [line.split("container=", 1)[1] for line in lines if "container=" in line]
    run.expect("new patch archives", [c for c in containers if c.startswith("Versions")],
               ["Versions\\Base16755\\patch-2.VT2Archive", "Versions\\Base16755\\patch-enUS-2.VT2Archive"])
    run.expect("launcher", "LaunchOnShutdown path=Vantor II.app" in lines, True)


def check_bad(run):
    before = run.sums()
    rc, passes = run.generate("--patchlist", "p-bad.qpk")
    out = passes[0]
    run.expect("code", (rc, out.get("code"), "p-bad.qpk" in out.get("message", ""), out.get("script")),
               (1, "3", True, ""))
    run.expect("product unchanged", run.sums(), before)
    rc, passes = run.generate("--patchlist", "p-bad.qpk", options=["weaksignaturecheck=1"])
    run.expect("weak", (rc, passes[0].get("code"), bool(passes[0].get("script"))), (0, "2", True))


def check_nothere(run):
    rc, passes = run.generate("--patchlist", "nothere.qpk")
    out = passes[0]
    run.expect("code", (rc, out.get("code"), "nothere.qpk" in out.get("message", "")), (1, "3", True))


def check_nohd(run):
    rc, passes = run.generate("--patchlist", "p-nohd.qpk")
    out = passes[0]
    run.expect("code", (rc, out.get("code"), out.get("message", "").endswith("(QPKFile::OpenFromArchive)"),
                        out.get("script")), (1, "3", True, ""))


def chosen(out):
    return out.get("code"), out.get("component-folder"), out.get("restart-mode"), out.get("current-patch")


def check_bundle(run):
    rc, passes = run.generate("--patchlist", "bundle.qpk", "--passes", "3")
    run.expect("passes", len(passes), 3)
    run.expect("tools first", chosen(passes[0]), ("0", "Tool.Mac.100", "2", "1.0.0.101"))
    script = run.script_of(passes[-1])
    if script:
        run.golden("generate-bundle-tool.xml", script)

    tool = os.path.join(run.vn, *make_patch_fixtures.TOOL_VERSION_FILE.split("\\"))
    os.rename(tool, tool + ".away")
    rc, passes = run.generate("--patchlist", "bundle.qpk")
    run.expect("cumulative folder", chosen(passes[0]), ("0", "VN.Mac.All", "2", "1.0.0.16800"))
    script = run.script_of(passes[0])
    if script:
        run.golden("generate-bundle-all.xml", script)
    rc, passes = run.generate("--patchlist", "bundle-all16700.qpk")
    run.expect("installed build's folder", chosen(passes[0]), ("0", "VN.Mac.16755", "2", "1.0.0.16800"))
    os.rename(tool + ".away", tool)

    rc, passes = run.generate("--patchlist", "bundle-de.qpk")
    out = passes[0]
    message = out.get("message", "")
    run.expect("locale", (rc, out.get("code"), out.get("script")), (1, "3", ""))
    run.expect("locale message", 0 <= message.find("enUS") < message.find("deDE") or message, True)

    rc, passes = run.generate("--patchlist", "bundle-none.qpk")
    out = passes[0]
    run.expect("nothing to patch", (rc, out.get("code"), out.get("message"), out.get("script")),
               (1, "3", "<NoPatch>", ""))


CHECKS = {"plain": check_plain, "bad": check_bad, "nothere": check_nothere, "nohd": check_nohd,
          "bundle": check_bundle}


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
        sys.exit(1)
    print("ok")


if __name__ == "__main__":
    main()
