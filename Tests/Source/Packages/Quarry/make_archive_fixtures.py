#!/usr/bin/env python3
"""Builds the archive test fixtures with qpkref.py into a folder.

For each fixture NAME it writes NAME.qpk and, for the readable ones,
NAME.names and NAME.records: the reference reader's listings, which the
archive suites compare with the library's.

usage: make_archive_fixtures.py QPKREF OUTDIR
"""
import os
import subprocess
import sys

FIXTURES = [
    ("junk-userdata", ["--junk", "1000", "--user-data-at", "1024", "--header-offset", "512",
                       "--files", "300", "--seed", "1"], []),
    ("version0", ["--files", "60", "--seed", "2", "--version", "0"], []),
    ("version2", ["--files", "60", "--seed", "3", "--version", "2"], []),
    ("compressed-hash", ["--files", "60", "--seed", "4", "--compress-hash-table"], []),
    ("compressed-block", ["--files", "60", "--seed", "5", "--compress-block-table"], []),
    ("three-archives", ["--files", "40", "--seed", "6", "--archives", "3"], ["--flags", "0x20"]),
]
for variant in ["crlf", "lf", "cr", "missing", "incomplete", "duplicate", "empty-lines",
                "long-line", "no-final-eol"]:
    FIXTURES.append(("listfile-" + variant, ["--files", "30", "--seed", "7", "--listfile-variant", variant], []))
for kind in ["bad-hash-index", "deleted-hash-entry", "hc0", "hc3", "hc-huge", "userdata-offset0",
             "cut-block-table", "attributes-too-long", "delta-n9"]:
    FIXTURES.append(("corrupt-" + kind, ["--files", "20", "--seed", "8", "--corrupt", kind], None))


def main():
    ref, out = sys.argv[1], sys.argv[2]
    os.makedirs(out, exist_ok=True)
    py = sys.executable
    for name, options, read_options in FIXTURES:
        path = os.path.join(out, name + ".qpk")
        subprocess.run([py, ref, "mk", "--special-plain"] + options + [path], check=True,
                       stdout=subprocess.DEVNULL)
        if read_options is None:
            continue
        for listing in ("names", "records"):
            text = subprocess.run([py, ref, listing] + read_options + [path], check=True,
                                  stdout=subprocess.PIPE, stderr=subprocess.DEVNULL).stdout
            with open(os.path.join(out, name + "." + listing), "wb") as f:
                f.write(text)
    return 0


if __name__ == "__main__":
    sys.exit(main())
