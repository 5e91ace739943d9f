"""Kills qpktool at every named point of a commit (and of a restore) and
checks that the archive reopens in exactly its old state or its new one.
With "rounds", runs many rounds of replacing and removing files against a
model of the expected contents and prints how the container grows (the
space of replaced data inside the archive is not reused).

usage: commit_crash.py QPKTOOL QPKREF WORKDIR [rounds]
"""
import json
import hashlib
import os
import random
import shutil
import subprocess
import sys

POINTS = ["backup-written", "magic-zeroed", "data-appended", "listfile-written", "attributes-written",
          "hash-table-written", "block-table-written", "header-written", "truncated", "flushed",
          "backup-deleted"]


def run(*args, check=False):
    r = subprocess.run(list(args), stdout=subprocess.PIPE, stderr=subprocess.PIPE)
    if check and r.returncode != 0:
        raise SystemExit("failed: %s\n%s" % (" ".join(args), r.stderr.decode()))
    return r


def tree(folder):
    out = {}
    for root, _, files in os.walk(folder):
        for name in files:
            path = os.path.join(root, name)
            with open(path, "rb") as f:
                out[os.path.relpath(path, folder)] = hashlib.sha1(f.read()).hexdigest()
    return out


def state(tool, archive, scratch):
    names = run(tool, "names", archive)
    if names.returncode != 0:
        return None
    shutil.rmtree(scratch, ignore_errors=True)
    if run(tool, "extract", archive, scratch).returncode != 0:
        return None
    return names.stdout, tree(scratch)


def write_files(folder, seed, count):
    rnd = random.Random(seed)
    os.makedirs(folder, exist_ok=True)
    for i in range(count):
        size = rnd.choice([0, 100, 5000, 70000])
        data = bytes(rnd.getrandbits(8) for _ in range(size)) if i % 2 else (b"line %d\n" % i) * (size // 8)
        with open(os.path.join(folder, "f%d.bin" % i), "wb") as f:
            f.write(data)


def main():
    tool, ref, work = sys.argv[1:4]
    shutil.rmtree(work, ignore_errors=True)
    os.makedirs(work)
    src, more = os.path.join(work, "src"), os.path.join(work, "more")
    write_files(src, 1, 6)
    write_files(more, 2, 3)  # f0..f2 replace names of src
    with open(os.path.join(more, "g.bin"), "wb") as f:
        f.write(b"a new name\n" * 500)
    base = os.path.join(work, "base.qpk")
    run(tool, "create", base, src, check=True)
    replaced = [os.path.join(more, "f%d.bin" % i) for i in range(3)]
    ops = {
        "add": lambda a, extra: [tool, "add"] + extra + [a, os.path.join(more, "g.bin")],
        "replace": lambda a, extra: [tool, "add", "--replace"] + extra + [a] + replaced,
        "rm": lambda a, extra: [tool, "rm"] + extra + [a, "f1.bin", "f4.bin"],
    }
    failures = 0
    old = state(tool, base, os.path.join(work, "x"))
    for op, command in ops.items():
        expected_new = os.path.join(work, "new-%s.qpk" % op)
        shutil.copy(base, expected_new)
        run(*command(expected_new, []), check=True)
        new = state(tool, expected_new, os.path.join(work, "x"))
        for point in POINTS:
            target = os.path.join(work, "c.qpk")
            shutil.copy(base, target)
            r = run(*command(target, ["--crash-at", point]))
            killed = r.returncode == -9
            seen = state(tool, target, os.path.join(work, "x"))
            backup_left = os.path.exists(target + ".writeCacheBackup")
            verified = run(sys.executable, ref, "verify", target).returncode == 0
            if seen not in (old, new) or backup_left or not verified:
                failures += 1
                print("FAIL %s at %s: killed=%s old=%s new=%s backup=%s verify=%s" % (
                    op, point, killed, seen == old, seen == new, backup_left, verified))
            else:
                print("ok %s at %s: %s" % (op, point, "old" if seen == old else "new"))
        # Halfway through a restore: the next open finishes it.
        target = os.path.join(work, "r.qpk")
        shutil.copy(base, target)
        run(*command(target, ["--crash-at", "data-appended"]))
        r = run(*command(target, ["--crash-at", "restore-tail-written"]))
        seen = state(tool, target, os.path.join(work, "x"))
        if r.returncode != -9 or seen != old or os.path.exists(target + ".writeCacheBackup"):
            failures += 1
            print("FAIL %s: restore interrupted, rc=%s old=%s" % (op, r.returncode, seen == old))
        else:
            print("ok %s: interrupted restore finished" % op)
    print("failures=%d" % failures)
    return 1 if failures else 0


def rounds(tool, ref, work, count=100):
    shutil.rmtree(work, ignore_errors=True)
    os.makedirs(work)
    src, more = os.path.join(work, "src"), os.path.join(work, "more")
    write_files(src, 3, 4)
    archive = os.path.join(work, "r.qpk")
    run(tool, "create", archive, src, check=True)
    model = tree(src)
    rnd = random.Random(7)
    for r in range(count):
        shutil.rmtree(more, ignore_errors=True)
        os.makedirs(more)
        names = ["m%d.bin" % i for i in range(12)]
        chosen = rnd.sample(names, rnd.randint(1, 6))
        for name in chosen:
            data = os.urandom(rnd.choice([0, 10, 3000, 9000, 40000])) if rnd.random() < 0.5 else \
                (b"round %d %s\n" % (r, name.encode())) * rnd.randint(1, 3000)
            with open(os.path.join(more, name), "wb") as f:
                f.write(data)
        run(tool, "add", "--replace", archive, more, check=True)
        model.update(tree(more))
        gone = [n for n in rnd.sample(sorted(model), min(len(model), rnd.randint(0, 3))) if n not in chosen]
        if gone:
            run(tool, "rm", archive, *gone, check=True)
            for n in gone:
                del model[n]
        if run(sys.executable, ref, "verify", archive).returncode != 0:
            print("FAIL round %d: the reference reader rejects the archive" % r)
            return 1
        seen = os.path.join(work, "x")
        shutil.rmtree(seen, ignore_errors=True)
        run(tool, "extract", archive, seen, check=True)
        if tree(seen) != model:
            print("FAIL round %d: contents differ from the model" % r)
            return 1
        info = json.loads(run(tool, "info", "--json", archive, check=True).stdout)
        live = 0
        for line in run(tool, "records", archive, check=True).stdout.decode().splitlines():
            fields = dict(f.split("=", 1) for f in line.split()[1:] if "=" in f)
            live += int(fields.get("stored", "0"))
        tables = 16 * (info["hash-count"] + info["block-count"])
        growth = os.path.getsize(archive) / float(live + tables)
    print("rounds=%d ok, container %.2f x the live data and tables" % (count, growth))
    return 0


if __name__ == "__main__":
    if len(sys.argv) > 4 and sys.argv[4] == "rounds":
        sys.exit(rounds(*sys.argv[1:4]))
    sys.exit(main())
