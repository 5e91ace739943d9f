#!/usr/bin/env python3
"""The swarm benchmark's runs, for Bench/DownloaderSwarmNetBench.cpp.

  swarm_net_run.py DLTOOL --seeders N [--mib 256] [--rounds 3] [--base DIR]

A payload of two files (MiB in all), its torrent made by mktorrent -l 18,
opentracker and N libtorrent seeders, all started through realpeers.py on
loopback. Then, over the rounds in alternating order, dltool session (our
leecher: --connect-tick 50, upnpMode=0, noLocalPeers=1) and aria2c each
download the torrent into an empty folder. Every copy is compared with the
payload. Prints one line per download and then the totals:

  run=R tool=ours|aria2 seconds=S cpu=C
  ours_Bps= aria2_Bps= ratio= ours_cpu_s_per_MiB= aria2_cpu_s_per_MiB=

Exit 77 when a program is missing, 1 when a download failed.
"""
import argparse
import contextlib
import os
import shutil
import subprocess
import sys
import tempfile
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "Tests", "Downloader", "Tools"))
import realpeers  # noqa: E402


def timed(command, seconds):
    """Runs command; (exit code, wall seconds, CPU seconds of the process)."""
    started = time.monotonic()
    process = subprocess.Popen(command, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL,
                               stdin=subprocess.DEVNULL)
    deadline = started + seconds
    while True:
        pid, status, usage = os.wait4(process.pid, os.WNOHANG)
        if pid == process.pid:
            break
        if time.monotonic() > deadline:
            process.kill()
            pid, status, usage = os.wait4(process.pid, 0)
            break
        time.sleep(0.02)
    process.returncode = os.waitstatus_to_exitcode(status)
    return process.returncode, time.monotonic() - started, usage.ru_utime + usage.ru_stime


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("dltool")
    parser.add_argument("--seeders", type=int, default=1)
    parser.add_argument("--mib", type=int, default=256)
    parser.add_argument("--rounds", type=int, default=3)
    parser.add_argument("--base", default=tempfile.gettempdir())
    args = parser.parse_args()
    missing = realpeers.missing_programs("libtorrent", "opentracker", "mktorrent", "aria2c")
    if missing:
        print("missing=" + ",".join(missing))
        return 77
    work = tempfile.mkdtemp(prefix="swarm_net.", dir=args.base)
    totals = {"ours": [0.0, 0.0], "aria2": [0.0, 0.0]}
    failed = False
    try:
        source = os.path.join(work, "src")
        total = args.mib << 20
        first = total * 5 // 8
        realpeers.write_payload(source, {"pay/a.bin": first, "pay/b.bin": total - first}, seed=5)
        torrent = os.path.join(work, "t.torrent")
        tracker = realpeers.tracked_torrent(os.path.join(source, "pay"), torrent, 18)
        with tracker, contextlib.ExitStack() as seeders:
            # Each seeder entered is stopped again, also when a later one fails to start.
            for _ in range(args.seeders):
                seeders.enter_context(realpeers.LibtorrentPeer(torrent, source, seed=True, seconds=3600))
            if not tracker.wait_for_seeders(args.seeders, 60):
                print("error=the tracker does not list every seeder")
                return 1
            for run in range(args.rounds):
                order = ("ours", "aria2") if run % 2 == 0 else ("aria2", "ours")
                for tool in order:
                    out = os.path.join(work, "out")
                    os.mkdir(out)
                    if tool == "ours":
                        command = [args.dltool, "session", torrent, "--save", out, "--connect-tick", "50",
                                   "--set", "upnpMode=0", "--set", "noLocalPeers=1"]
                    else:
                        command = ["aria2c", "--enable-dht=false", "--enable-dht6=false",
                                   "--bt-enable-lpd=false", "--enable-peer-exchange=false",
                                   "--listen-port=%d" % realpeers.free_port(), "--dir=%s" % out,
                                   "--seed-time=0", "--summary-interval=0", "--console-log-level=error",
                                   "--file-allocation=none", torrent]
                    code, seconds, cpu = timed(command, 600)
                    differ = realpeers.differing_files(source, out)
                    # aria2 keeps its control file until it ends; it is not payload.
                    differ = [d for d in differ if not d.endswith(".aria2")]
                    print("run=%d tool=%s seconds=%.3f cpu=%.3f exit=%d%s" % (
                        run, tool, seconds, cpu, code, "" if not differ else " differs=" + ",".join(differ)),
                        flush=True)
                    failed |= code != 0 or bool(differ)
                    totals[tool][0] += seconds
                    totals[tool][1] += cpu
                    shutil.rmtree(out)
    finally:
        shutil.rmtree(work, ignore_errors=True)
    moved = args.rounds * total
    ours_rate = moved / totals["ours"][0] if totals["ours"][0] else 0.0
    aria2_rate = moved / totals["aria2"][0] if totals["aria2"][0] else 0.0
    mib = moved / 1048576
    print("ours_Bps=%.0f\naria2_Bps=%.0f\nratio=%.3f\nours_cpu_s_per_MiB=%.5f\naria2_cpu_s_per_MiB=%.5f" % (
        ours_rate, aria2_rate, ours_rate / aria2_rate if aria2_rate else 0.0, totals["ours"][1] / mib,
        totals["aria2"][1] / mib))
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main())
