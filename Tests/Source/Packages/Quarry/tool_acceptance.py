#!/usr/bin/env python3
"""Whole-program checks of qpktool's patched reads and signature checks, run
by ctest. Fixtures are made at run time: archives by qpkref.py, patches by
Debian's bsdiff through bsdiff_convert.py, keys by openssl.

  tool_acceptance.py patched QPKTOOL CONVERTER WORKDIR
  tool_acceptance.py auth QPKTOOL WORKDIR
  tool_acceptance.py damaged QPKTOOL WORKDIR   (verify, extract and cat of damaged archives and hostile folders)
  tool_acceptance.py hostile QPKTOOL WORKDIR   (names and cat of archives whose records claim gigabytes)
"""
import json
import os
import random
import shutil
import subprocess
import sys

HERE = os.path.dirname(os.path.abspath(__file__))
REF = os.path.join(HERE, "qpkref.py")
SIGN = os.path.join(HERE, "qpksign.py")
NAME = "Data\\x.bin"
failures = []


def run(*command, **kwargs):
    return subprocess.run(command, stdout=subprocess.PIPE, stderr=subprocess.PIPE, **kwargs)


def check(ok, what, result=None):
    detail = ""
    if result is not None:
        detail = " (exit %d; %s %s)" % (result.returncode, result.stdout[-300:], result.stderr.decode(errors="replace"))
    print("%s: %s%s" % ("ok" if ok else "FAILED", what, "" if ok else detail))
    if not ok:
        failures.append(what)


def write(path, data):
    with open(path, "wb") as f:
        f.write(data)


def mk(work, name, files):
    desc = os.path.join(work, name + ".json")
    with open(desc, "w") as f:
        json.dump({"files": files}, f)
    out = os.path.join(work, name)
    subprocess.run([sys.executable, REF, "mk", "--json", desc, out], check=True)
    return out


def patch(work, converter, old, new, stem, form):
    std = os.path.join(work, stem + ".std")
    out = os.path.join(work, stem + ".ptch")
    subprocess.run(["bsdiff", os.path.join(work, old), os.path.join(work, new), std], check=True)
    subprocess.run([sys.executable, converter, "--form", form, "--wrap", "v2", os.path.join(work, old),
                    os.path.join(work, new), std, out], check=True)
    return stem + ".ptch"


def patched(qpktool, converter, work):
    rng = random.Random(117)
    # Text-like, so that the base's zlib sectors really are compressed.
    words = [b"alpha", b"beta", b"gamma", b"delta", b"sector", b"patch", b"archive", b"\r\n"]
    v1 = bytearray(b" ".join(rng.choice(words) for _ in range(70000))[:400000])
    v2 = bytearray(v1)
    v2[5000:5000] = rng.randbytes(3000)
    v2[300000:300500] = b"\x00" * 500
    v3 = bytearray(v2)
    del v3[100000:104000]
    v3 += rng.randbytes(9000)
    for name, data in (("v1", v1), ("v2", v2), ("v3", v3)):
        write(os.path.join(work, name), bytes(data))
    base = mk(work, "base.qpk", [{"name": NAME, "path": "v1", "kind": "sectored", "methods": ["0x02"]}])
    p1 = mk(work, "p1.qpk", [{"name": NAME, "patch_from": patch(work, converter, "v1", "v2", "p12", "bsd0"),
                              "target": "v2", "patch_sectors": True, "methods": ["0x02"]}])
    p2 = mk(work, "p2.qpk", [{"name": NAME, "patch_from": patch(work, converter, "v2", "v3", "p23", "bsdp"),
                              "target": "v3"}])
    opens = ["--open", base + ":0", "--open", p1 + ":10", "--open", p2 + ":20"]
    result = run(qpktool, "cat", *opens, "-", NAME)
    check(result.returncode == 0 and result.stdout == bytes(v3), "cat through two patches gives v3", result)
    raw = opens[:-1] + [p2 + ":20:0x2000"]
    result = run(qpktool, "cat", *raw, "-", NAME)
    with open(os.path.join(work, "p23.ptch"), "rb") as f:
        check(result.returncode == 0 and result.stdout == f.read(), "flag 0x2000 gives the raw patch", result)

    x = rng.randbytes(20000)
    y = bytearray(x)
    y[100:200] = b"y" * 100
    write(os.path.join(work, "x"), x)
    write(os.path.join(work, "y"), bytes(y))
    lx = mk(work, "lx.qpk", [{"name": NAME, "patch_from": patch(work, converter, "x", "y", "pxy", "bsdp"), "target": "y"}])
    ly = mk(work, "ly.qpk", [{"name": NAME, "patch_from": patch(work, converter, "y", "x", "pyx", "bsdp"), "target": "x"}])
    try:
        result = run(qpktool, "cat", "--open", lx + ":10", "--open", ly + ":20", "-", NAME, timeout=10)
        check(result.returncode != 0 and b"form a loop" in result.stderr and not result.stdout,
              "patches X->Y and Y->X fail with a clear message", result)
    except subprocess.TimeoutExpired:
        check(False, "patches X->Y and Y->X fail within 10 s")

    # A changed byte in a compressed sector is caught by zlib's own check;
    # in a sector stored as it is (random data does not compress) only the
    # patch's digests can catch it. Neither may give data.
    r1 = rng.randbytes(200000)
    r2 = bytearray(r1)
    r2[7000:7100] = b"r" * 100
    write(os.path.join(work, "r1"), r1)
    write(os.path.join(work, "r2"), bytes(r2))
    stored = mk(work, "stored.qpk", [{"name": NAME, "path": "r1", "kind": "sectored", "methods": ["0x02"]}])
    pr = mk(work, "pr.qpk", [{"name": NAME, "patch_from": patch(work, converter, "r1", "r2", "pr", "bsdp"),
                              "target": "r2"}])
    for what, archive, top, expected in (("compressed", base, p1, b"cannot read the base file"),
                                         ("stored", stored, pr, b"MD5 mismatch")):
        with open(archive, "rb") as f:
            damaged = bytearray(f.read())
        damaged[len(damaged) // 3] ^= 0x01
        bad = os.path.join(work, "bad-" + os.path.basename(archive))
        write(bad, bytes(damaged))
        result = run(qpktool, "cat", "--open", bad + ":0", "--open", top + ":10", "-", NAME)
        check(result.returncode != 0 and expected in result.stderr and not result.stdout,
              "a changed byte in a %s base sector fails the read (%s), no data" % (what, expected.decode()), result)


def auth(qpktool, work):
    key = os.path.join(work, "k.pem")
    weak = os.path.join(work, "weak.pem")
    subprocess.run(["openssl", "genrsa", "-out", key, "2048"], check=True, stderr=subprocess.DEVNULL)
    subprocess.run(["openssl", "genrsa", "-out", weak, "1024"], check=True, stderr=subprocess.DEVNULL)
    archive = mk(work, "a.qpk", [{"name": "a.txt", "size": 100000, "seed": 3}, {"name": "b.txt", "data": "bee"}])
    subprocess.run([sys.executable, SIGN, "--key", key, "--text", "extra", archive], check=True)
    m, e = run(sys.executable, SIGN, "--pubhex", key).stdout.decode().split()
    wm, we = run(sys.executable, SIGN, "--pubhex", weak).stdout.decode().split()

    def status(*options, path=archive):
        result = run(qpktool, "auth", *options, path)
        text = result.stdout.decode()
        values = dict(line.split("=", 1) for line in text.splitlines() if "=" in line)
        return result.returncode, values.get("status"), values.get("last-error"), result

    code, st, last, r = status("--modulus-hex", m, "--exponent-hex", e, "--text", "extra")
    check(code == 0 and st == "5", "valid signature: status 5, exit 0", r)
    code, st, last, r = status("--modulus-hex", m, "--exponent-hex", e, "--text", "other")
    check(code != 0 and st == "1" and last == "1244", "another text: status 1, last error 1244", r)
    code, st, last, r = status("--set-key-hex", m, e, "--text", "extra")
    check(code == 0 and st == "5", "the built-in key setting: status 5", r)
    info = dict(l.split("=", 1) for l in run(sys.executable, REF, "info", archive).stdout.decode().splitlines())
    with open(archive, "rb") as f:
        data = bytearray(f.read())
    data[(int(info["archive-start"]) + int(info["archive-end"])) // 2] ^= 0x01
    flipped = os.path.join(work, "flipped.qpk")
    write(flipped, bytes(data))
    code, st, last, r = status("--modulus-hex", m, "--exponent-hex", e, "--text", "extra", path=flipped)
    check(code != 0 and st == "1", "one byte changed inside the archive: status 1", r)
    for what, options in (("a 1024-bit key", ("--modulus-hex", wm, "--exponent-hex", we)),
                          ("exponent 1", ("--modulus-hex", m, "--exponent-hex", "01000000")),
                          ("a modulus without an exponent", ("--modulus-hex", m))):
        code, st, last, r = status(*options, "--text", "extra")
        check(code != 0 and st == "0", "%s: status 0, non-zero exit" % what, r)
    folder = os.path.join(work, "folder")
    os.makedirs(os.path.join(folder, "sub"), exist_ok=True)
    code, st, last, r = status("--modulus-hex", m, "--exponent-hex", e, path=folder)
    check(code != 0 and st == "0", "a folder archive: status 0", r)


def tree(root):
    """{relative path folded to lower case: bytes} of the files below root."""
    out = {}
    for folder, _dirs, files in os.walk(root):
        for name in files:
            path = os.path.join(folder, name)
            with open(path, "rb") as f:
                out[os.path.relpath(path, root).lower()] = f.read()
    return out


def exact_tree(root):
    return {os.path.relpath(os.path.join(d, n), root): os.path.islink(os.path.join(d, n))
            for d, dirs, files in os.walk(root) for n in dirs + files}


def counts(result):
    text = result.stdout.decode()
    return dict(kv.split("=", 1) for line in text.splitlines() for kv in line.split() if "=" in kv)


def damaged(qpktool, work):
    src = os.path.join(work, "src")
    os.makedirs(os.path.join(src, "Data", "Sub"))
    write(os.path.join(src, "Data", "a.txt"), b"line\n" * 20000)
    write(os.path.join(src, "Data", "Sub", "c.bin"), random.Random(1).randbytes(70000))
    good = os.path.join(work, "good.qpk")
    subprocess.run([qpktool, "create", good, src], check=True)
    r = run(qpktool, "verify", good)
    check(r.returncode == 0 and b"unnamed=0 unknown=0\n" in r.stdout, "a created archive verifies: unnamed=0 unknown=0", r)

    # A source that cannot be read is refused before the archive is touched.
    before = open(good, "rb").read()
    missing = os.path.join(work, "missing")
    r = run(qpktool, "add", good, os.path.join(src, "Data"), missing)
    check(r.returncode == 2 and b"cannot read" in r.stderr and open(good, "rb").read() == before,
          "add of a missing source exits 2 and leaves the archive as it was", r)
    r = run(qpktool, "create", os.path.join(work, "none.qpk"), missing)
    check(r.returncode == 2 and not os.path.exists(os.path.join(work, "none.qpk")),
          "create from a missing folder exits 2 and makes no archive", r)

    def corrupt(kind, *extra):
        path = os.path.join(work, kind + ".qpk")
        out = subprocess.run([sys.executable, REF, "mk", "--corrupt", kind] + list(extra) + [path], check=True,
                             stdout=subprocess.PIPE).stdout.decode().strip()
        return path, out

    for kind, line in (("sector-shift-23", b"(listfile): unreadable"), ("listfile-byte", b"(listfile): CRC-32 differs")):
        path, _ = corrupt(kind)
        r = run(qpktool, "verify", path)
        c = counts(r)
        check(r.returncode == 1 and int(c.get("unnamed", 0)) > 0 and line in r.stdout,
              "%s: verify fails with unnamed blocks and %s" % (kind, line.decode()), r)
    r = run(qpktool, "verify", os.path.join(work, "listfile-byte.qpk"))
    check(counts(r).get("unknown") == "1", "listfile-byte: the changed name is the one unknown name", r)

    sources = os.path.join(work, "hsrc")
    path, name = corrupt("data-byte", "--write-sources", sources)
    folded = name.replace("\\", "/").lower()
    r = run(qpktool, "verify", path)
    check(r.returncode == 1 and (name + ": CRC-32 differs").encode() in r.stdout, "data-byte: verify names the file", r)
    for threads in ("1", "4"):
        out = os.path.join(work, "x" + threads)
        r = run(qpktool, "extract", "--threads", threads, path, out)
        got, want = tree(out), tree(sources)
        check(r.returncode == 1 and ("failed %s: its CRC-32 differs" % name).encode() in r.stderr and folded not in got
              and all(got.get(k) == v for k, v in want.items() if k != folded) and len(got) == len(want) - 1,
              "data-byte, %s thread(s): extract fails that file alone and leaves nothing at its name" % threads, r)
        check(not [p for p in got if ".qpk-extract-" in p], "data-byte: no temporary is left")
        r = run(qpktool, "extract", "--no-check", "--threads", threads, path, out + "n")
        check(r.returncode == 0 and len(tree(out + "n")) == len(want), "data-byte: extract --no-check writes all", r)
    r = run(qpktool, "cat", path, name)
    check(r.returncode == 1 and b"its CRC-32 differs" in r.stderr, "data-byte: cat fails", r)
    r = run(qpktool, "cat", "--no-check", path, name)
    check(r.returncode == 0, "data-byte: cat --no-check succeeds", r)

    case = mk(work, "case.qpk", [{"name": "Dir\\a.txt", "data": "a"}, {"name": "dir\\b.txt", "data": "b"}])
    r = run(qpktool, "extract", case, os.path.join(work, "cx"))
    check(r.returncode == 0 and sorted(exact_tree(os.path.join(work, "cx"))) == ["Dir", "Dir/a.txt", "Dir/b.txt"],
          "Dir\\a.txt and dir\\b.txt extract into one folder", r)

    o, outside = os.path.join(work, "o"), os.path.join(work, "out")
    os.makedirs(o)
    os.makedirs(outside)
    write(os.path.join(outside, "t"), b"keep\n")
    os.symlink(outside, os.path.join(o, "evil"))
    os.symlink(os.path.join(outside, "t"), os.path.join(o, "lnk"))
    evil = mk(work, "evil.qpk", [{"name": "evil\\x.txt", "data": "x"}, {"name": "lnk", "data": "over"},
                                 {"name": "ok.txt", "data": "ok"}])
    r = run(qpktool, "extract", evil, o)
    check(r.returncode == 1 and os.listdir(outside) == ["t"] and tree(outside) == {"t": b"keep\n"} and
          b"failed lnk: a symbolic link is in the way" in r.stderr and sorted(os.listdir(o)) == ["evil", "lnk", "ok.txt"],
          "links in the output folder are not followed", r)

    # Generated archives with folders in mixed letter case: only the patch
    # files (whose base is not there) may fail, and any thread count writes
    # the same tree.
    for seed in range(4):
        archive = os.path.join(work, "g%d.qpk" % seed)
        gsrc = os.path.join(work, "g%d" % seed)
        subprocess.run([sys.executable, REF, "mk", "--files", "150", "--seed", str(seed), "--write-sources", gsrc,
                        archive], check=True, stdout=subprocess.DEVNULL)
        trees = []
        for threads in ("1", "0"):
            out = os.path.join(work, "go%d-%s" % (seed, threads))
            r = run(qpktool, "extract", "--threads", threads, archive, out)
            failed = [l for l in r.stderr.decode().splitlines() if l.startswith("failed ")]
            patches = r.stderr.decode().count("the patch cannot be applied")
            got, want = tree(out), tree(gsrc)
            check(len(failed) * 2 == patches and all(got.get(k) == v for k, v in want.items()),
                  "--files 150 --seed %d, threads %s: every file but the base-less patches extracts" % (seed, threads), r)
            trees.append(exact_tree(out))
        check(trees[0] == trees[1], "--seed %d: the same tree on one thread and on several" % seed)


def hostile(qpktool, work):
    # Each run's peak resident size, from its own rusage.
    def measured(*command):
        p = subprocess.Popen(command, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
        err = p.stderr.read()
        _pid, status, usage = os.wait4(p.pid, 0)
        p.returncode = os.waitstatus_to_exitcode(status)
        return p.returncode, err, usage.ru_maxrss

    for kind, names_exit in (("listfile-size-4g", 1), ("single-unit-4g", 0), ("size-4g-stored-100", 0)):
        path = os.path.join(work, kind + ".qpk")
        name = subprocess.run([sys.executable, REF, "mk", "--corrupt", kind, path], check=True,
                              stdout=subprocess.PIPE).stdout.decode().strip()
        code, err, kib = measured(qpktool, "names", path)
        check(code == names_exit and kib < 64 * 1024 and
              (names_exit == 0 or b"has an incomplete listfile" in err),
              "%s: names exits %d in %d KiB" % (kind, code, kib))
        code, err, kib = measured(qpktool, "cat", path, name)
        check(code == 1 and kib < 64 * 1024 and ("QFileReadFile - %s - %s" % (path, name)).encode() in err,
              "%s: cat %s exits %d in %d KiB" % (kind, name, code, kib))


def main():
    if len(sys.argv) == 5 and sys.argv[1] == "patched":
        mode, args = patched, sys.argv[2:4]
    elif len(sys.argv) == 4 and sys.argv[1] == "auth":
        mode, args = auth, sys.argv[2:3]
    elif len(sys.argv) == 4 and sys.argv[1] == "damaged":
        mode, args = damaged, sys.argv[2:3]
    elif len(sys.argv) == 4 and sys.argv[1] == "hostile":
        mode, args = hostile, sys.argv[2:3]
    else:
        print(__doc__, file=sys.stderr)
        return 2
    work = sys.argv[-1]
    shutil.rmtree(work, ignore_errors=True)
    os.makedirs(work)
    mode(*args, work)
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
