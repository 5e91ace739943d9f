#!/usr/bin/env python3
"""Our session holds the complete files of a 16 MiB torrent (checked at
start) and seeds with --seed-for 300; an aria2 leecher finds it through
opentracker and completes within 120 s with equal files, without our
session dropping it before it had every piece. SIGTERM then ends our session
with result=2.

  seed_to_aria2.py DLTOOL
"""
import sys

from interop_common import seed_to

if __name__ == "__main__":
    sys.exit(seed_to(sys.argv[1], "aria2"))
