#!/usr/bin/env python3
"""Runs one patch command file case through `patchtool patchcmd`.

  patchcmd_checks.py PATCHTOOL QPKTOOL CASE [--write]

CASE names Fixtures/patchcmd/CASE.cmd; its output must equal CASE.expect,
where $TREE stands for the product tree (make_patch_fixtures.py product)
that the case runs against. The exit status must be 1 exactly when the
printed code is above 2. Lines of the .cmd that begin with "#!" (a key the
reader passes over) steer the run:
  #! option NAME=VALUE   an installer option (--option)
  #! eol cr|crlf         the file is given with those line ends
  #! archive             the file is read as patch.cmd of an archive
--write stores the output as the new .expect (check it by hand).
"""
import os
import re
import shutil
import subprocess
import sys
import tempfile

sys.dont_write_bytecode = True  # no __pycache__ in the checkout
HERE = os.path.dirname(os.path.abspath(__file__))
FIXTURES = os.path.join(HERE, "Fixtures")
sys.path.insert(0, HERE)
import make_patch_fixtures  # noqa: E402


def run(patchtool, qpktool, case, write):
    with open(os.path.join(FIXTURES, "patchcmd", case + ".cmd"), "rb") as f:
        text = f.read()
    options, eol, archive = [], b"\n", False
    for line in text.split(b"\n"):
        words = line.decode().split()
        if words[:1] != ["#!"]:
            continue
        if words[1] == "option":
            options += ["--option", words[2]]
        elif words[1] == "eol":
            eol = {"cr": b"\r", "crlf": b"\r\n"}[words[2]]
        elif words[1] == "archive":
            archive = True
    text = text.replace(b"\n", eol)

    work = tempfile.mkdtemp(prefix="patchcmd-")
    try:
        env = dict(os.environ, XDG_CONFIG_HOME=os.path.join(work, "cfg"),
                   CORVALDE_SHARED_DIR=os.path.join(work, "shared"))
        tree = os.path.join(work, "VN")
        archives = make_patch_fixtures.versions.Archives(qpktool, work)
        try:
            make_patch_fixtures.product(tree, archives)
            if archive:
                source = os.path.join(work, "patch.qpk")
                archives.make(source, {"patch.cmd": text})
                what = ["--archive", source]
        finally:
            archives.done()
        if not archive:
            with open(os.path.join(work, "patch.cmd"), "wb") as f:
                f.write(text)
            what = ["--file", os.path.join(work, "patch.cmd")]
        command = [patchtool, "--product-data", os.path.join(FIXTURES, "ProductData.xml"),
                   "--localization", os.path.join(FIXTURES, "Localization.xml"),
                   "--installer-path", tree] + options + ["patchcmd"] + what + ["--install-path", tree]
        done = subprocess.run(command, env=env, capture_output=True)
        output = done.stdout.decode("utf-8", "replace")
        installer_tree = "\\".join(tree.split("/")) + "\\"
        output = output.replace(installer_tree, "$TREE\\").replace(tree, "$TREE")
    finally:
        shutil.rmtree(work, ignore_errors=True)

    expect_path = os.path.join(FIXTURES, "patchcmd", case + ".expect")
    if write:
        with open(expect_path, "w") as f:
            f.write(output)
        return 0
    with open(expect_path) as f:
        expected = f.read()
    failed = False
    if output != expected:
        print("%s: output differs from %s.expect:\n%s" % (case, case, output))
        failed = True
    code = re.search(r"^code=(-?\d+)$", output, re.M)
    want = 1 if code and int(code.group(1)) > 2 else 0
    if done.returncode != want:
        print("%s: exit %d, expected %d; stderr: %s" % (case, done.returncode, want, done.stderr.decode()))
        failed = True
    if not failed:
        print("%s: ok" % case)
    return 1 if failed else 0


def main():
    args = sys.argv[1:]
    write = "--write" in args
    args = [a for a in args if a != "--write"]
    if len(args) != 3:
        sys.exit(__doc__)
    return run(os.path.abspath(args[0]), os.path.abspath(args[1]), args[2], write)


if __name__ == "__main__":
    sys.exit(main())
