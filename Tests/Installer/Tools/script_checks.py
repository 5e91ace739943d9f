#!/usr/bin/env python3
"""End-to-end checks of the developer tool's parse and conditions commands.

    script_checks.py ENGINETOOL CHECK      CHECK: fixtures, reuse, conditions,
                                           unregistered
Exit 0 when the check holds; otherwise the failures are printed.
"""
import glob
import os
import subprocess
import sys
import tempfile

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.abspath(os.path.join(HERE, "..", "..", ".."))
QPKREF = os.path.join(ROOT, "Tests", "Source", "Packages", "Quarry", "qpkref.py")
failures = []


def expect(condition, text):
    if not condition:
        failures.append(text)


def run(tool, *args, cwd):
    return subprocess.run([tool, *args], cwd=cwd, capture_output=True, text=True)


def check_fixtures(tool, work):
    for script in sorted(glob.glob(os.path.join(ROOT, "Tests/Installer/Fixtures/Scripts/*.xml"))):
        base = script[:-4]
        args = open(base + ".args").read().split() if os.path.exists(base + ".args") else []
        relative = os.path.relpath(script, ROOT)
        got = run(tool, "parse", "--record", *args, relative, cwd=ROOT).stdout
        expect(got == open(base + ".expected").read(), f"{relative}: got\n{got}")


def check_reuse(tool, work):
    os.makedirs(os.path.join(work, "src"))
    os.makedirs(os.path.join(work, "D"))
    with open(os.path.join(work, "src", "a.txt"), "w") as f:
        f.write("alpha")
    subprocess.run([sys.executable, QPKREF, "mk", "--from", "src", os.path.join("D", "a.qpk")], cwd=work,
                   check=True, capture_output=True)
    with open(os.path.join(work, "reuse.xml"), "w") as f:
        f.write('<then>\n<reuse_archive path="a.qpk"/>\n</then>\n')
    out = run(tool, "parse", "--record", "--define", "OriginalInstallPath=D", "--show-state", "reuse.xml",
              cwd=work).stdout
    expect("common archives: 1\n" in out and "archive priority counter: 6001\n" in out, out)


def megabytes():
    for line in open("/proc/meminfo"):
        if line.startswith("MemTotal"):
            return int(line.split()[1]) // 1024
    return 0


def check_conditions(tool, work):
    m = megabytes()
    for name, body, want, unwanted in (
            ("p.xml", f"SuggestedRAM {m}\n", {"IsAdmin", "EnoughRAM", "MacOS"}, set()),
            ("p1.xml", f"SuggestedRAM {m + 1}\n", {"IsAdmin", "MacOS"}, {"EnoughRAM"}),
            ("p0.xml", "", {"EnoughCPU"}, set())):
        with open(os.path.join(work, name), "w") as f:
            f.write("<product_data>\n" + body + "</product_data>\n")
        listed = set(run(tool, "conditions", "--product", name, cwd=work).stdout.split())
        expect(want <= listed and not (unwanted & listed), f"{name}: {sorted(listed)}")


def check_unregistered(tool, work):
    with open(os.path.join(work, "s.xml"), "w") as f:
        f.write('<then><repack input0="a"/></then>\n')
    result = run(tool, "parse", "s.xml", cwd=work)
    expect(result.stdout == 'result 3: Unrecognized attribute "repack". (AttributeParser::Parse)\n'
           and result.returncode == 1, result.stdout)


CHECKS = {"fixtures": check_fixtures, "reuse": check_reuse, "conditions": check_conditions,
          "unregistered": check_unregistered}


def main():
    if len(sys.argv) != 3 or sys.argv[2] not in CHECKS:
        print(__doc__)
        return 2
    with tempfile.TemporaryDirectory() as work:
        CHECKS[sys.argv[2]](os.path.abspath(sys.argv[1]), work)
    for failure in failures:
        print("FAIL:", failure)
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
