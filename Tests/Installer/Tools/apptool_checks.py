#!/usr/bin/env python3
"""apptool from the shell: the command line, the life cycle under signals,
install paths from the settings store, locations, free space, the folder
walks over links and the common-archive count.

usage: apptool_checks.py APPTOOL ENGINETOOL CHECK
"""
import os
import shutil
import signal
import struct
import subprocess
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
FIXTURES = os.path.join(HERE, "..", "Fixtures", "App")


def run(tool, *args, env=None, expect=0):
    result = subprocess.run([tool, *args], capture_output=True, text=True, env=env, timeout=120)
    if result.returncode != expect:
        sys.exit(f"{' '.join([tool, *args])}: exit {result.returncode}, wanted {expect}\n"
                 f"{result.stdout}{result.stderr}")
    return result.stdout


def lines(text):
    return text.splitlines()


def check(condition, message):
    if not condition:
        sys.exit(message)


def installer_form(path):
    return path.replace("/", "\\")


def check_options(app, _et, _tmp):
    out = lines(run(app, "options", "--", "--patchlist", "a", "--tomes", "T", "--patchlist", "b",
                    "--hiddenPort", "70000", "--locale", "deDE", "--nosuch", "--destination", "/x"))
    for want in ("14=deDE", "19=b", "21=70000", "23=T", "patchlist=a,b", "foreground=1", "stopped-at=--nosuch"):
        check(want in out, f"options: {want} missing in {out}")
    check(not any(line.startswith("16=") for line in out), f"options: destination applied: {out}")
    out = lines(run(app, "options", "--", "--hiddenProcessing", "7", "--path", "/tmp/doc.qpk"))
    check("1=/tmp/doc.qpk" in out and "foreground=0" in out, f"background: {out}")
    for value in ("x", ""):
        out = lines(run(app, "options", "--", "--hiddenProcessing", value))
        check("foreground=1" in out, f"hiddenProcessing {value!r}: {out}")
    check("1=/tmp/doc.qpk" in lines(run(app, "options", "--", "/tmp/doc.qpk")), "opened document")
    out = lines(run(app, "options", "--", "--path"))
    check(not any(line.startswith("1=") for line in out) and "stopped-at=--path" in out, f"--path: {out}")


def check_lifecycle(app, _et, _tmp):
    start = time.monotonic()
    out = lines(run(app, "lifecycle", "--busy-ms", "1500", "--quit-at", "300,2000"))
    elapsed = time.monotonic() - start
    check("beeps=1" in out and "terminated=1" in out, f"busy quit: {out}")
    check(elapsed >= 2.0, f"ended after {elapsed:.2f} s")
    process = subprocess.Popen([app, "lifecycle", "--busy-ms", "60000", "--stop-ends-busy"],
                               stdout=subprocess.PIPE, text=True)
    time.sleep(0.5)
    process.send_signal(signal.SIGINT)
    time.sleep(0.5)
    sent = time.monotonic()
    process.send_signal(signal.SIGTERM)
    out, _ = process.communicate(timeout=30)
    waited = time.monotonic() - sent
    check(process.returncode == 0, f"signals: exit {process.returncode}")
    out = lines(out)
    check("stop-requested=1" in out and "terminated=1" in out, f"signals: {out}")
    check(out.index("stop-requested=1") < out.index("terminated=1"), f"signals order: {out}")
    check(waited < 2.0, f"signals: ended {waited:.2f} s after SIGTERM")


def alias_record(path, magic=b"CVAL"):
    volume = b""
    data = path.encode()
    return magic + struct.pack("<HHI", 1, len(volume), len(data)) + volume + data


def check_install_paths(app, et, tmp):
    env = dict(os.environ, XDG_CONFIG_HOME=tempfile.mkdtemp(dir=tmp), CORVALDE_SHARED_DIR=tempfile.mkdtemp(dir=tmp))
    os.makedirs(f"{tmp}/Game/Game.app")
    key = "Corvalde Sample"
    for name, value in (("InstallPath", f"{tmp}/Game/Game.app"), ("Folder", f"{tmp}/Game/Game.app"),
                        ("Gone", f"{tmp}/none")):
        run(et, "reg", "set-string", "--machine", key, name, value, env=env)
    for name, magic in (("Alias", b"CVAL"), ("BadAlias", b"CVAX")):
        hexed = ":".join(f"{b:02x}" for b in alias_record(f"{tmp}/Game", magic))
        run(et, "reg", "set-data", "--machine", key, name, hexed, env=env)
    i = installer_form(tmp)
    cases = [(["install-path", "--flags", "4", key, "InstallPath"], f"path={i}\\Game\\"),
             (["install-path", "--flags", "4", key, "Folder"], f"path={i}\\Game\\Game.app\\"),
             (["install-path", "--flags", "4", key, "Gone"], "path="),
             (["install-path-for-key", "--flags", "4", f"{key}\\InstallPath"], f"path={i}\\Game\\"),
             (["install-path", "--flags", "4", key, "Alias"], f"path={i}\\Game\\"),
             (["install-path", "--flags", "4", key, "BadAlias"], "path=")]
    for args, want in cases:
        out = lines(run(app, *args, env=env))
        check(out == [want], f"{args}: {out}, wanted {want}")


def check_locations(app, _et, tmp):
    probes = lambda: [n for n in os.listdir("/opt") if "Corvalde Installer Temporary" in n] if os.path.isdir("/opt") else []
    out = lines(run(app, "location"))
    if os.geteuid() == 0:
        check("base=\\opt\\" in out, f"root: {out}")
    else:
        home = installer_form(os.environ["HOME"]).rstrip("\\") + "\\"
        check(f"base={home}" in out, f"user: {out}")
    check(probes() == [], f"probe left in /opt: {probes()}")
    base = installer_form(tmp) + "\\"
    product = os.path.join(tmp, "p.xml")
    for location, want in ((base, base), (base + "missing\\", None)):
        with open(product, "w") as f:
            f.write("<?xml version=\"1.0\"?>\n<product_data>\n"
                    f"MacOS_BaseInstallLocation {location}\nAppendToInstallLocation Corvalde\\Sample\n"
                    "</product_data>\n")
        out = lines(run(app, "location", "--product", product))
        if want is None:
            check(not out[0].startswith(f"base={base}"), f"missing base taken: {out}")
            want = out[0][len("base="):]
        check(out == [f"base={want}", f"default={want}Corvalde\\Sample\\"], f"product {location}: {out}")
    check(os.listdir(tmp) == ["p.xml"], f"probe left behind: {os.listdir(tmp)}")


def size_text(n):
    return f"{n * 1e-6:.1f} MB" if n < 1000000000 else f"{n * 1e-9:.1f} GB"


def check_free_space(app, _et, tmp):
    check(lines(run(app, "existing-prefix", f"{tmp}/a/b/c")) == [f"{tmp}/"], "existing prefix")
    check("code=0" in lines(run(app, "free-space", f"{tmp}/a/b", "1")), "free space of a missing folder")
    free = int(subprocess.run(["df", "-B1", "--output=avail", tmp], capture_output=True, text=True,
                              check=True).stdout.split()[-1])
    need = free + 2 ** 40
    out = lines(run(app, "free-space", "--loc", os.path.join(FIXTURES, "locations", "Localization.xml"),
                    "--name", "Sample", f"{tmp}/a/b", str(need), expect=1))
    check(out[0] == "code=3", f"full: {out}")
    message = out[1][len("message="):]
    # The free space moves a little while the check runs: compare the shape
    # and the needed size exactly.
    prefix = "Not enough room for Sample: "
    suffix = f" free of {size_text(need)} needed."
    check(message.startswith(prefix) and message.endswith(suffix), f"message {message!r}")
    shown = message[len(prefix):-len(suffix)]
    check(shown.split()[-1] in ("MB", "GB") and abs(float(shown.split()[0]) - float(size_text(free).split()[0])) < 0.5,
          f"free text {shown!r} for {free}")


def build_tree(tmp):
    tree = os.path.join(tmp, "tree")
    outside = os.path.join(tmp, "O")
    os.makedirs(outside)
    open(os.path.join(outside, "x.temp"), "w").close()
    folder = tree
    for depth in range(7):
        os.makedirs(folder, exist_ok=True)
        for name in ("a.temp", "b.TEMP", "c.Temporary", "d.Trash", "e.txt"):
            open(os.path.join(folder, f"{depth}{name}" if depth else name), "w").close()
        folder = os.path.join(folder, f"level{depth + 1}")
    os.symlink(outside, os.path.join(tree, "l1"))
    os.symlink(os.path.join(outside, "x.temp"), os.path.join(tree, "k.temp"))
    os.makedirs(os.path.join(tree, "side", "deep"))
    open(os.path.join(tree, "side", "deep", "s.temp"), "w").close()
    return tree, outside


def check_walks(app, _et, tmp):
    tree, outside = build_tree(tmp)
    listed = subprocess.run(["find", tree, "-mindepth", "1", "-maxdepth", "6", "-name", "*.temp", "(", "-type", "f",
                             "-o", "-type", "l", ")"], capture_output=True, text=True, check=True).stdout.split()
    before = set(subprocess.run(["find", tree, "-mindepth", "1"], capture_output=True, text=True,
                                check=True).stdout.split())
    run(app, "list-tree", tree, "0", expect=1)
    out = lines(run(app, "list-tree", tree, "1"))
    own = {os.path.join(tree, n) for n in os.listdir(tree)}
    check({line.split("=", 1)[1].replace(tree + "\\", tree + "/") for line in out} == own, f"depth 1: {out}")
    check(lines(run(app, "clean", tree, "temp", "6")) == ["code=0"], "clean")
    after = set(subprocess.run(["find", tree, "-mindepth", "1"], capture_output=True, text=True,
                               check=True).stdout.split())
    check(before - after == set(listed), f"deleted {sorted(before - after)}, wanted {sorted(listed)}")
    check(os.path.exists(os.path.join(tree, "b.TEMP")), "b.TEMP deleted")
    check(os.path.exists(os.path.join(outside, "x.temp")), "the link's target was deleted")


def check_common_archives(app, _et, tmp):
    base = os.path.join(tmp, "B")
    for path in (f"{base}/Data/common.QPK", f"{tmp}/Data/common-3.QPK"):
        os.makedirs(os.path.dirname(path), exist_ok=True)
        open(path, "w").close()
    bi = installer_form(base) + "\\"
    check(lines(run(app, "common-archives", bi)) == ["count=2"], "count 2")
    open(f"{base}/Data/common-2.QPK", "w").close()
    check(lines(run(app, "common-archives", bi)) == ["count=4"], "count 4")


CHECKS = {"options": check_options, "lifecycle": check_lifecycle, "install-paths": check_install_paths,
          "locations": check_locations, "free-space": check_free_space, "walks": check_walks,
          "common-archives": check_common_archives}


def main():
    if len(sys.argv) != 4 or sys.argv[3] not in CHECKS:
        sys.exit(__doc__)
    tmp = tempfile.mkdtemp(prefix="apptool-")
    try:
        CHECKS[sys.argv[3]](sys.argv[1], sys.argv[2], os.path.realpath(tmp))
    finally:
        shutil.rmtree(tmp, ignore_errors=True)
    print(f"{sys.argv[3]}: ok")


if __name__ == "__main__":
    main()
