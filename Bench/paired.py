"""Paired timing of our tool against a peer, for the comparison scripts.

Each round runs both commands, alternating which goes first so that neither
always meets a fresher page cache, and takes the ratio peer time / our
time (above 1.0: ours is faster).
"""
import statistics
import subprocess
import time


def timed(command):
    start = time.perf_counter()
    subprocess.run(command, check=True, stdout=subprocess.DEVNULL)
    return time.perf_counter() - start


def paired_rounds(rounds, ours_name, peer_name, commands, same, clean):
    """commands(r) gives (our command, peer command) for round r; same(r)
    says whether round r's outputs are right (checked in round 0), clean(r)
    removes them. Prints each round and the median; returns the exit code."""
    ratios = []
    for r in range(rounds):
        ours, peer = commands(r)
        runs = [("ours", ours), ("peer", peer)]
        if r % 2:
            runs.reverse()
        t = {name: timed(command) for name, command in runs}
        ratios.append(t["peer"] / t["ours"])
        print("round %d: %s %.3f s, %s %.3f s, ratio %.2f" % (r, ours_name, t["ours"], peer_name, t["peer"],
                                                               ratios[-1]))
        if r == 0 and not same(r):
            print("an output differs from what it should be")
            return 1
        clean(r)
    print("ratio (%s / %s, median of %d): %.2f" % (peer_name, ours_name, len(ratios), statistics.median(ratios)))
    return 0
