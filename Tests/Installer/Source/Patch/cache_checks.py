#!/usr/bin/env python3
"""The patch-on-demand cache through `patchtool cache`, on the fixtures of
`make_patch_fixtures.py cache` signed with a key made by openssl.

  cache_checks.py PATCHTOOL QPKTOOL CHECK

CHECK is one of:
  copy      a first run fills the three targets (each verifies, lists and
            extracts as its source's part folder) and writes an empty
            marker; a second run loads nothing and changes no target
  failures  after a good run, the 16,385-file source (the existing base
            target fills up), the damaged source (the base target keeps its
            bytes), a target folder that cannot be written (skipped as root:
            the unit test makes that failure with the fault layer) and an
            empty installer folder exit 1 with marker=0; the empty folder
            gets no archive at all
  stop      --stop-after 5 on a fresh tree: exit 1, marker=0, at most five
            files in the base target
  nodash    a value without "-" writes Data/patch_base_-1.qpk and
            ash-update--1.applied
Each runs in a temporary folder that also holds the settings store, and
prints "ok" or what differed.
"""
import filecmp
import hashlib
import os
import shutil
import subprocess
import sys
import tempfile

sys.dont_write_bytecode = True  # no __pycache__ in the checkout
HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
import make_patch_fixtures  # noqa: E402

PATTERN = "Updates\\upd-*-17.qpk"
TARGETS = {"base": "Data/patch_base_17.qpk", "nxlk": "Data/nxlk/patch_nxlk_17.qpk",
           "enUS": "Data/enUS/patch_enUS_17.qpk"}


class Run:
    def __init__(self, patchtool, qpktool):
        self.patchtool, self.qpktool = patchtool, qpktool
        self.work = tempfile.mkdtemp(prefix="patchcache-")
        self.env = dict(os.environ, XDG_CONFIG_HOME=os.path.join(self.work, "cfg"),
                        CORVALDE_SHARED_DIR=os.path.join(self.work, "shared"), TMPDIR=self.work)
        self.failures = []
        self.pem = os.path.join(self.work, "k.pem")
        self.key = make_patch_fixtures.make_key(self.pem)
        self.vn = os.path.join(self.work, "VN")
        self.fresh()

    def fresh(self):
        shutil.rmtree(self.vn, ignore_errors=True)
        archives = make_patch_fixtures.versions.Archives(self.qpktool, self.work)
        try:
            make_patch_fixtures.cache(self.vn, archives, self.pem)
        finally:
            archives.done()

    def cache(self, *args, folder=None):
        command = [self.patchtool, "--installer-path", (folder or self.vn) + "/", "cache", *args,
                   "--public-key-hex", *self.key]
        done = subprocess.run(command, env=self.env, capture_output=True, text=True)
        fields = {}
        for line in done.stdout.splitlines():
            key, _, value = line.partition("=")
            fields.setdefault(key, value)
        return done.returncode, fields, done.stderr

    def qpk(self, *args):
        return subprocess.run([self.qpktool, *args], capture_output=True, text=True)

    def names(self, archive, prefix=""):
        out = self.qpk("ls", archive).stdout
        names = [line.split("\t", 1)[1] for line in out.splitlines() if "\t" in line]
        return sorted(n[len(prefix):] for n in names if n.startswith(prefix))

    def expect(self, what, got, want):
        if got != want:
            self.failures.append("%s: got %r, want %r" % (what, got, want))

    def sha1(self, path):
        with open(path, "rb") as f:
            return hashlib.sha1(f.read()).hexdigest()

    def marker(self, number="17"):
        return os.path.join(self.vn, "ash-update-%s.applied" % number)


def same_trees(a, b):
    compared = filecmp.dircmp(a, b)
    if compared.left_only or compared.right_only or compared.diff_files or compared.funny_files:
        return False
    return all(same_trees(os.path.join(a, d), os.path.join(b, d)) for d in compared.common_dirs)


def check_copy(run):
    rc, out, err = run.cache("--optout", PATTERN)
    run.expect("first run", (rc, out.get("parts"), out.get("marker"), out.get("code")),
               (0, "base,nxlk,enUS", "1", "0"))
    for part, target in TARGETS.items():
        path = os.path.join(run.vn, target)
        source = os.path.join(run.vn, "Updates", "upd-%s-17.qpk" % part)
        run.expect(part + " verify", run.qpk("verify", path).returncode, 0)
        run.expect(part + " names", run.names(path), run.names(source, part + "\\"))
        extracted = os.path.join(run.work, "x", part)
        run.qpk("extract", path, os.path.join(extracted, "target"))
        run.qpk("extract", source, os.path.join(extracted, "source"))
        run.expect(part + " extracted", same_trees(os.path.join(extracted, "target"),
                                                    os.path.join(extracted, "source", part)), True)
    run.expect("marker", os.path.isfile(run.marker()) and os.path.getsize(run.marker()), 0)
    before = {part: run.sha1(os.path.join(run.vn, target)) for part, target in TARGETS.items()}
    rc, out, err = run.cache("--optout", PATTERN)
    run.expect("second run", (rc, out.get("loads"), out.get("marker"), out.get("code")), (0, "0", "1", "0"))
    run.expect("targets unchanged", {part: run.sha1(os.path.join(run.vn, t)) for part, t in TARGETS.items()},
               before)


def check_failures(run):
    # As the checks run one after another on one tree: first a good run,
    # then each case with the marker removed.
    run.cache("--optout", PATTERN)
    base = os.path.join(run.vn, TARGETS["base"])
    cases = [("big", "Big\\upd-*-17.qpk", "base"), ("damaged", "Damaged\\upd-*-17.qpk", "base")]
    for name, pattern, part in cases:
        if os.path.exists(run.marker()):
            os.remove(run.marker())
        before = run.sha1(base)
        rc, out, err = run.cache("--optout", pattern)
        run.expect(name, (rc, out.get("failed-part"), out.get("marker"), os.path.exists(run.marker())),
                   (1, part, "0", False))
        if name == "damaged":
            run.expect("damaged: base target unchanged", run.sha1(base), before)
    run.expect("base target verifies", run.qpk("verify", base).returncode, 0)
    if os.geteuid() != 0:
        os.remove(os.path.join(run.vn, TARGETS["enUS"]))
        os.chmod(os.path.join(run.vn, "Data", "enUS"), 0o555)
        try:
            rc, out, err = run.cache("--optout", PATTERN)
        finally:
            os.chmod(os.path.join(run.vn, "Data", "enUS"), 0o755)
        run.expect("read-only folder", (rc, out.get("failed-part"), out.get("marker"), os.path.exists(run.marker())),
                   (1, "enUS", "0", False))
    empty = os.path.join(run.work, "empty")
    os.makedirs(empty)
    rc, out, err = run.cache("--optout", PATTERN, folder=empty)
    run.expect("empty folder", (rc, out.get("code"), out.get("marker")), (1, "3", "0"))
    run.expect("nothing created", os.listdir(empty), [])


def check_stop(run):
    rc, out, err = run.cache("--optout", PATTERN, "--stop-after", "5")
    run.expect("stop", (rc, out.get("marker"), bool(out.get("failed-part")), out.get("code")), (1, "0", True, "4"))
    base = os.path.join(run.vn, TARGETS["base"])
    run.expect("base target at most five files", len(run.names(base)) <= 5, True)
    run.expect("no marker", os.path.exists(run.marker()), False)


def check_nodash(run):
    rc, out, err = run.cache("--optout", "Updates\\upd*.qpk")
    run.expect("no dash", (rc, out.get("marker"), out.get("code")), (0, "1", "0"))
    run.expect("target", run.qpk("verify", os.path.join(run.vn, "Data", "patch_base_-1.qpk")).returncode, 0)
    run.expect("marker", os.path.exists(run.marker("-1")), True)


def main():
    if len(sys.argv) != 4:
        sys.exit(__doc__)
    checks = {"copy": check_copy, "failures": check_failures, "stop": check_stop, "nodash": check_nodash}
    check = checks.get(sys.argv[3])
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
