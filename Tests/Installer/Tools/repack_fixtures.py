#!/usr/bin/env python3
"""Writes the fixtures of the repack checks.

    repack_fixtures.py targets OUT                 data files, scripts and sums of the target checks
    repack_fixtures.py ogg OUT                     Ogg Vorbis streams and their decoded references
    repack_fixtures.py pipe OUT [--qpktool PATH]   source archives of the pipeline checks
    repack_fixtures.py corrupt SRC DST NAME        SRC with one byte of NAME's stored data flipped

Each set lives in a module of its own beside this script, so that the sets
can grow apart; this file only chooses one.
"""
import importlib
import os
import sys

# Subcommand -> module beside this script with a main(argv) function.
COMMANDS = {
    "targets": "repack_fixtures_targets",
    "ogg": "repack_fixtures_ogg",
    "pipe": "repack_fixtures_pipe",
    "corrupt": "repack_fixtures_pipe",
}


def main(argv):
    if len(argv) < 2 or argv[1] not in COMMANDS:
        sys.stderr.write(__doc__)
        return 2
    # The sets are imported from the checkout, which a run must leave as it was.
    sys.dont_write_bytecode = True
    sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
    module = importlib.import_module(COMMANDS[argv[1]])
    return module.main(argv[1:])


if __name__ == "__main__":
    sys.exit(main(sys.argv))
