#!/usr/bin/env python3
"""dltool's swarm group as a shell user runs it.

  swarm_checks.py DLTOOL CHECK

CHECK is one of
  seeds      50 seeds of 997 pieces of 32 KiB from 40 peers (5 seeds) with
             chokes, disconnects, repeated bitfields and bad blocks: each run
             completes without a violation, with cancels and bad pieces, and
             its sha1= equals the SHA-1 of the payload the peers served;
  endgame    40 pieces of 16 KiB from 8 peers: endgame requests are sent and
             no more blocks come twice than cancels went out;
  repeat     the same seed with repeated bitfields twice: the same ticks=;
  bad-input  refused options exit 2 and write nothing.
Work goes to a temporary folder.
"""
import hashlib
import os
import sys
import tempfile

sys.dont_write_bytecode = True
from toolrun import run  # noqa: E402


def sha1_of(path):
    with open(path, "rb") as f:
        return hashlib.sha1(f.read()).hexdigest()


def check_seeds(tool, work):
    for seed in range(1, 51):
        folder = os.path.join(work, "sw%d" % seed)
        out = run(tool, "swarm", "--pieces", "997", "--piece-length", "32768", "--peers", "40", "--seeds", "5",
                  "--seed", str(seed), "--chokes", "--disconnects", "--bitfield-repeats", "--bad-block-rate", "0.002",
                  "--folder", folder)
        if out.get("complete") != "1" or out.get("violations") != "0":
            sys.exit("seed %d: %s" % (seed, out))
        if int(out["cancels"]) <= 0 or int(out["bad-pieces"]) <= 0:
            sys.exit("seed %d: no cancels or no bad pieces: %s" % (seed, out))
        if out["sha1"] != sha1_of(folder + ".ref"):
            sys.exit("seed %d: sha1 %s differs from the payload's" % (seed, out["sha1"]))


def check_endgame(tool, work):
    out = run(tool, "swarm", "--pieces", "40", "--piece-length", "16384", "--peers", "8", "--seed", "3",
              "--folder", os.path.join(work, "endgame"))
    if int(out["endgame-requests"]) <= 0 or int(out["duplicate-blocks"]) > int(out["cancels"]):
        sys.exit("endgame: %s" % out)


def check_repeat(tool, work):
    ticks = []
    for run_number in range(2):
        out = run(tool, "swarm", "--pieces", "200", "--piece-length", "32768", "--peers", "20", "--seed", "1",
                  "--bitfield-repeats", "--folder", os.path.join(work, "repeat%d" % run_number))
        ticks.append(out["ticks"])
    if ticks[0] != ticks[1]:
        sys.exit("two runs of seed 1 took %s ticks" % ticks)


def check_bad_input(tool, work):
    base = {"--pieces": "10", "--piece-length": "16384", "--peers": "4", "--seed": "1"}
    for change in ({"--pieces": "0"}, {"--piece-length": "2"}, {"--peers": "0"}, {"--bad-block-rate": "1.5"},
                   {"--bad-block-rate": "x"}, {"--backlog": "0"}, {"--pieces": "-3"}, {"--seed": None},
                   {"--pieces": "70000", "--piece-length": "16777216"}):
        options = dict(base, **change)
        args = [tool, "swarm", "--folder", os.path.join(work, "bad")]
        for name, value in options.items():
            if value is not None:
                args += [name, value]
        run(*args, expect=2)
    run(tool, "swarm", "--unknown", *sum(([k, v] for k, v in base.items()), []), expect=2)
    if os.path.exists(os.path.join(work, "bad")) or os.path.exists(os.path.join(work, "bad.ref")):
        sys.exit("a refused run wrote files")


CHECKS = {"seeds": check_seeds, "endgame": check_endgame, "repeat": check_repeat, "bad-input": check_bad_input}


def main():
    if len(sys.argv) != 3 or sys.argv[2] not in CHECKS:
        sys.exit(__doc__)
    with tempfile.TemporaryDirectory() as work:
        CHECKS[sys.argv[2]](sys.argv[1], work)


if __name__ == "__main__":
    main()
