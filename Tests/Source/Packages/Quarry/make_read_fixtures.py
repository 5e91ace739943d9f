#!/usr/bin/env python3
"""Builds the archives of the read and enumeration suites with qpkref.py.

Every ReadFixtures/NAME.json beside this script becomes OUTDIR/NAME.qpk,
and the reference reader's copy of each of its files goes below
OUTDIR/NAME.files (the name's '\\' parts as folders), for the suites to
compare with.

usage: make_read_fixtures.py QPKREF OUTDIR
"""
import glob
import json
import os
import subprocess
import sys


def main():
    ref, out = sys.argv[1], sys.argv[2]
    os.makedirs(out, exist_ok=True)
    here = os.path.dirname(os.path.abspath(__file__))
    for desc in sorted(glob.glob(os.path.join(here, "ReadFixtures", "*.json"))):
        name = os.path.splitext(os.path.basename(desc))[0]
        archive = os.path.join(out, name + ".qpk")
        subprocess.run([sys.executable, ref, "mk", "--json", desc, archive], check=True, stdout=subprocess.DEVNULL)
        with open(desc) as f:
            files = json.load(f)["files"]
        for entry in files:
            if entry.get("kind") == "delete":
                continue
            data = subprocess.run([sys.executable, ref, "cat", archive, entry["name"]], check=True,
                                  stdout=subprocess.PIPE).stdout
            path = os.path.join(out, name + ".files", *entry["name"].split("\\"))
            os.makedirs(os.path.dirname(path), exist_ok=True)
            with open(path, "wb") as f:
                f.write(data)
    return 0


if __name__ == "__main__":
    sys.exit(main())
