#!/usr/bin/env python3
"""The installer's pause and resume through dltool download, and the two
outside-host settings.

  api_pause_resume.py DLTOOL ENGINETOOL keep|drop|hosts

keep   --pause-at 30 --resume-after 5 --keep-uploading 1: the run completes
       (exit 0, "outcome: complete", every file equal); no status line
       between the pause and the resume shows progress; exactly one
       completed and one finished (result 2) callback, then all-complete
       and manager-stopped. With CORVALDE_STATS_ENDPOINT pointing at a
       logger the run's statistics report reaches it.
drop   the same with --keep-uploading 0 also completes; the status lines
       while paused carry code 6 and none after the resume does. With
       CORVALDE_STATS_ENDPOINT empty the logger sees nothing.
hosts  with CORVALDE_REGION_HOSTS=region.invalid the downloader log holds
       "cannot find IP address for region.invalid"; with it empty, no such
       line.
"""
import os
import re
import subprocess
import sys
import tempfile

from api_common import QUIET, PacedServer, Swarm, check, download, enable_logging, environment, \
    NO_TRACKER

TOOLS = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "Tools")
SIZES = {"a.bin": 16 * 1048576 + 99, "b.bin": 8 * 1048576 - 99}


class Helper:
    """A Python helper that prints its port first and runs until stopped."""

    def __init__(self, *args):
        self.process = subprocess.Popen([sys.executable, "-B", *args], stdout=subprocess.PIPE, text=True)
        # "PORT N" or "listening=N".
        digits = re.findall(r"\d+", self.process.stdout.readline())
        if not digits:
            self.process.kill()
            sys.exit("%s did not start" % args[0])
        self.port = int(digits[-1])

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.process.terminate()
        self.process.wait()


def paused_and_after(output):
    """The status lines between "paused" and "resumed", and those after."""
    during, after, phase = [], [], 0
    for line in output.splitlines():
        if line.startswith("paused "):
            phase = 1
        elif line.startswith("resumed "):
            phase = 2
        elif line.startswith("status "):
            fields = dict(f.split("=", 1) for f in line.split()[1:] if "=" in f)
            (during if phase == 1 else after if phase == 2 else []).append(fields)
    return during, after


def codes(fields):
    return [c for c in fields.get("codes", "").split(",") if c]


def check_pause_resume(text, name):
    """The callbacks of a run that completed after one pause and resume, in
    their order, and its status lines while paused: code 6 on them and none
    after the resume with name "drop". The status lines while paused."""
    # The completion stops the manager, which ends the run: the run's end
    # comes after all-complete, the manager's stop last.
    order = [line for line in text.splitlines() if line.startswith("callback=")]
    check(order == ["callback=completed handle=1", "callback=all-complete",
                    "callback=finished handle=1 result=2", "callback=manager-stopped"], text)
    during, after = paused_and_after(text)
    check(len(during) >= 3, "too few status lines while paused\n" + text)
    if name == "drop":
        check(all("6" in codes(s) for s in during[1:]), "no code 6 while paused\n" + text)
        check(not any("6" in codes(s) for s in after[1:]), "code 6 after the resume\n" + text)
    return during


def main():
    dltool, enginetool, name = sys.argv[1], sys.argv[2], sys.argv[3]
    with tempfile.TemporaryDirectory() as work:
        www = os.path.join(work, "www")
        os.makedirs(www)
        stats_log = os.path.join(work, "stats.log")
        with PacedServer(www) as server, \
                Helper(os.path.join(TOOLS, "stats_logger.py"), "--log", stats_log) as stats, \
                Helper(os.path.join(TOOLS, "mini_tracker.py"), "--peers", "127.0.0.1:9") as tracker:
            swarm = Swarm(dltool, work, www, server.port, SIZES,
                          announce="http://127.0.0.1:%d/announce" % tracker.port)
            out = os.path.join(work, "out")
            if name in ("keep", "drop"):
                keep = "1" if name == "keep" else "0"
                endpoint = "127.0.0.1:%d" % stats.port if name == "keep" else ""
                env = environment(work, CORVALDE_STATS_ENDPOINT=endpoint)
                code, text, err = download(dltool, [swarm.torrent, "--save", out, "--report", "CSIM,1,enUS",
                                                    "--pause-at", "30", "--resume-after", "5", "--keep-uploading",
                                                    keep, "--stop-when-complete", "1", *QUIET], env, cwd=work)
                check(code == 0 and "outcome: complete" in text, text + err)
                check(swarm.same(out), "a file differs")
                check(text.count("callback=completed handle=1\n") == 1, text)
                check(text.count("callback=finished handle=1 result=2\n") == 1, text)
                during = check_pause_resume(text, name)
                # A piece under way at the pause may still come in.
                check(float(during[-1]["percent"]) - float(during[1]["percent"]) < 2.0, "progress while paused\n" + text)
                with open(stats_log) if os.path.exists(stats_log) else open(os.devnull) as f:
                    requests = f.read().splitlines()
                if name == "keep":
                    check(any("stats=" in r and "CSIM" in r for r in requests), "no report: %r" % requests)
                else:
                    check(not requests, "a report went out: %r" % requests)
            elif name == "hosts":
                for hosts, expected in (("region.invalid", True), ("", False)):
                    env = environment(work, CORVALDE_REGION_HOSTS=hosts)
                    enable_logging(enginetool, env)
                    logs = os.path.join(work, "logs-%d" % expected)
                    code, text, err = download(dltool, [swarm.torrent, "--save", out, "--log-dir", logs,
                                                        "--destroy-at", "1", *QUIET, *NO_TRACKER], env, cwd=work)
                    check(code == 2, text + err)
                    with open(os.path.join(logs, "Logs", "Downloader.log"), errors="replace") as f:
                        found = "cannot find IP address for region.invalid" in f.read()
                    check(found == expected, "region look-up line %s with %r" % (found, hosts))
            else:
                sys.exit("unknown check %s" % name)
    print("ok")


if __name__ == "__main__":
    main()
