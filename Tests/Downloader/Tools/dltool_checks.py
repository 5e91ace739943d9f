#!/usr/bin/env python3
"""dltool's groups as a shell user runs them.

  dltool_checks.py DLTOOL settings|machine|lock|free|log|report|bad-input

Exit 0 when every check of the group holds, 1 otherwise, 77 when the group
cannot run here.
"""

import os
import shutil
import signal
import subprocess
import sys
import tempfile

HERE = os.path.dirname(os.path.abspath(__file__))
FIXTURES = os.path.join(os.path.dirname(HERE), "Fixtures")
sys.path.insert(0, HERE)
import dlref  # noqa: E402

failures = []


def check(condition, what):
    if not condition:
        failures.append(what)
        print("FAILED:", what)


def run(dltool, *args):
    p = subprocess.run([dltool] + list(args), stdout=subprocess.PIPE, stderr=subprocess.PIPE)
    return p.returncode, p.stdout.decode("utf-8", "replace"), p.stderr.decode("utf-8", "replace")


def values(out):
    result = {}
    for line in out.splitlines():
        key, _, value = line.partition("=")
        result.setdefault(key, value)
    return result


def settings(dltool):
    rc, out, _ = run(dltool, "settings", "--map", "[Downloader]maxUploads=7", "--boost1")
    v = values(out)
    check(rc == 0 and v.get("maxUploads") == "7" and v.get("maxAllowIn") == "1000"
          and v.get("bandwidthKiB") == "10000", "boost1 with a map value: " + out)
    rc, out, _ = run(dltool, "settings", "--boost2")
    v = values(out)
    check(v.get("connectsPerTick") == "75" and v.get("connectionsPerPeerId") == "75", "boost2: " + out)
    rc, out, _ = run(dltool, "settings", "--profile", "background", "--map", "[BackgroundDownloader]newThreshold=0")
    v = values(out)
    check(v.get("newThreshold") == "0" and v.get("maxRequests") == "8" and v.get("requestBacklog") == "2",
          "background: " + out)
    rc, out, _ = run(dltool, "settings")
    lines = out.splitlines()
    check(["connParameter1=300", "connParameter2=180", "connParameter3=40"] ==
          [l for l in lines if l.startswith("connParameter")], "time-outs: " + out)
    check(lines[0] == "preferredPort=3724" and lines[-1] == "uploadOnly=0", "record order")
    # --set reaches a field before the profile; with no profile it stays.
    rc, out, _ = run(dltool, "settings", "--profile", "none", "--set", "maxUploads=9", "--set", "serverUrl=http://s/")
    v = values(out)
    check(rc == 0 and v.get("maxUploads") == "9" and v.get("serverUrl") == "http://s/", "--set: " + out)
    for bad in (["--set", "nosuch=1"], ["--set", "maxUploads=-1"], ["--profile", "turbo"], ["--map", "novalue"]):
        rc, _, err = run(dltool, "settings", *bad)
        check(rc == 2 and err, "usage error for %s" % bad)


def machine(dltool):
    rc, out, _ = run(dltool, "machine")
    v = values(out)
    check(rc == 0 and [l.partition("=")[0] for l in out.splitlines()] == ["user", "host", "mac", "mac-source"],
          "machine keys: " + out)
    check(len(v.get("mac", "")) == 12 and all(c in "0123456789ABCDEF" for c in v["mac"]), "mac: " + out)
    check(v.get("mac-source") in ("platform", "ethers", "random"), "mac-source: " + out)
    check(v.get("host") and v.get("user"), "user and host")


def lock(dltool):
    name = "demo-%d" % os.getpid()
    holder = subprocess.Popen([dltool, "lock", name, "--hold", "5"], stdout=subprocess.PIPE)
    first = holder.stdout.readline().decode()  # path=
    second = holder.stdout.readline().decode()
    check(second.strip() == "owner=1", "the first process owns the lock: " + first + second)
    path = first.strip().partition("=")[2]
    rc, out, _ = run(dltool, "lock", name)
    check(rc == 1 and "owner=0" in out.splitlines() and "reason=held" in out, "a second process: %d %s" % (rc, out))
    check(os.path.isfile(path) and (os.stat(path).st_mode & 0o777) == 0o600, "the lock file is 0600")
    holder.send_signal(signal.SIGKILL)
    holder.wait()
    rc, out, _ = run(dltool, "lock", name)
    check(rc == 0 and "owner=1" in out.splitlines(), "after kill -9 the lock is free: %d %s" % (rc, out))
    os.unlink(path)

    # A link planted at the lock's path is not followed.
    folder = tempfile.mkdtemp()
    try:
        target = os.path.join(folder, "target")
        with open(target, "w") as f:
            f.write("keep")
        os.chmod(target, 0o644)
        link_name = "link-%d" % os.getpid()
        rc, out, _ = run(dltool, "lock", link_name, "--hold", "0")
        link_path = values(out)["path"]
        os.unlink(link_path)
        os.symlink(target, link_path)
        rc, out, _ = run(dltool, "lock", link_name)
        check(rc == 1 and "owner=0" in out.splitlines() and "reason=refused" in out, "planted link: " + out)
        with open(target) as f:
            check(f.read() == "keep" and (os.stat(target).st_mode & 0o777) == 0o644, "the link's target is unchanged")
        os.unlink(link_path)
    finally:
        shutil.rmtree(folder)


def free_value(dltool, path):
    rc, out, _ = run(dltool, "free", path)
    check(rc == 0, "free %s" % path)
    return int(values(out)["free"])


def df_avail(path):
    out = subprocess.run(["df", "-B1", "--output=avail", path], stdout=subprocess.PIPE, check=True).stdout
    return int(out.decode().split()[-1])


def free(dltool):
    # Other programs change the free space in between: each value must lie
    # within what df shows just before and just after it.
    folder = tempfile.mkdtemp()
    try:
        reserve = 52428800 if os.stat(folder).st_dev == os.stat("/").st_dev else 0
        for path in (folder, os.path.join(folder, "does/not/exist/yet")):
            for attempt in range(5):
                before = df_avail(folder)
                got = free_value(dltool, path)
                after = df_avail(folder)
                low, high = max(min(before, after) - reserve, 0), max(max(before, after) - reserve, 0)
                if low - (1 << 20) <= got <= high + (1 << 20):
                    break
            check(low - (1 << 20) <= got <= high + (1 << 20),
                  "free %s: %d, df %d..%d less the reserve %d" % (path, got, before, after, reserve))
    finally:
        shutil.rmtree(folder)
    # A tmpfs of 16 MiB in a private mount namespace, where that is allowed.
    if os.geteuid() != 0 or shutil.which("unshare") is None:
        return
    mount = tempfile.mkdtemp()
    try:
        script = ("mount -t tmpfs -o size=16m tmpfs \"$1\" && \"$2\" free \"$1\" && df -B1 --output=avail \"$1\"")
        p = subprocess.run(["unshare", "-m", "--propagation", "private", "sh", "-c", script, "sh", mount, dltool],
                           stdout=subprocess.PIPE, stderr=subprocess.PIPE)
        if p.returncode != 0:
            print("tmpfs check skipped:", p.stderr.decode().strip())
            return
        lines = p.stdout.decode().split()
        got, avail = int(lines[0].partition("=")[2]), int(lines[-1])
        check(got == avail, "tmpfs: free=%d, df %d" % (got, avail))
    finally:
        os.rmdir(mount)


def body_lines(path):
    """The lines after the core log's header block, without the time prefix."""
    with open(path, encoding="utf-8") as f:
        lines = f.read().splitlines()
    body = [l for l in lines if l and not l.startswith("#")]
    return [l.split(" ", 1)[1] if " " in l else "" for l in body]


def log(dltool):
    folder = tempfile.mkdtemp()
    try:
        logs = os.path.join(folder, "Logs") + "/"
        args = ["log", "--folder", logs, "--level", "2", "--sub", "peer", "--file", "peer.log",
                "--lines", "a", "--levelled", "2:b", "--levelled", "3:c"]
        rc, out, _ = run(dltool, *args)
        first = os.path.join(folder, "Logs/peer/peer.log")
        check(rc == 0 and values(out).get("path") == first, "first run: " + out)
        check(body_lines(first) == ["a", "b (L:2)"], "two lines: %s" % body_lines(first))
        rc, out, _ = run(dltool, *args)
        second = os.path.join(folder, "Logs/peer-1/peer.log")
        check(values(out).get("path") == second and os.path.isfile(second), "second run: " + out)
        rc, out, _ = run(dltool, "log", "--folder", logs, "--level", "2", "--enabled", "0", "--sub", "off",
                         "--file", "off.log", "--lines", "a")
        check(values(out).get("path") == "" and not os.path.exists(os.path.join(folder, "Logs/off")),
              "disabled: " + out)
        rc, out, _ = run(dltool, "log", "--folder", logs, "--level", "0", "--sub", "a%Tb", "--file", "x%Ty.log",
                         "--lines", "z")
        check(os.path.isfile(os.path.join(folder, "Logs/a%Tb/x%Ty.log")), "percent names: %s %s" %
              (out, os.listdir(os.path.join(folder, "Logs"))))
    finally:
        shutil.rmtree(folder)


def report(dltool):
    for name, sent in (("report-complete.json", "1"), ("report-never-started.json", "0"),
                       ("report-no-info.json", "0")):
        path = os.path.join(FIXTURES, name)
        rc, out, _ = run(dltool, "report", path)
        want = dlref.report(dlref.load(path))
        check(rc == 0 and out.splitlines() == want, "%s:\n%s\nagainst\n%s" % (name, out, "\n".join(want)))
        check(values(out).get("sent") == sent, name + " sent")
    rc, out, _ = run(dltool, "report", os.path.join(FIXTURES, "report-complete.json"))
    message = values(out)["message"]
    for part in ("bad,196614,", "mnsp,200,mxsp,300,", "td,600,", "ts,300,"):
        check(part in message, "message holds " + part)
    tail = message.rsplit(",ti,", 1)[-1]
    check(len(tail) == 40 and all(c in "0123456789ABCDEF" for c in tail), "ends with the info hash")


def bad_input(dltool):
    folder = tempfile.mkdtemp()
    try:
        with open(os.path.join(FIXTURES, "report-complete.json"), "rb") as f:
            text = f.read()
        for cut in (0, 1, len(text) // 2, len(text) - 3):
            path = os.path.join(folder, "cut.json")
            with open(path, "wb") as f:
                f.write(text[:cut])
            rc, out, err = run(dltool, "report", path)
            check(rc == 2 and err and "sent=" not in out, "truncated at %d: %d %s" % (cut, rc, out))
        rc, out, err = run(dltool, "report", os.path.join(folder, "missing.json"))
        check(rc == 2 and err, "missing file")
    finally:
        shutil.rmtree(folder)
    rc, out, err = run(dltool, "util", "base64-decode", "--size", "3", "!!!!")
    check(rc == 0 and out.splitlines() == ["result=", "count=0"] and "ERROR" not in err, "short decode: " + out + err)
    rc, _, err = run(dltool, "util", "hex", "--hex", "zz")
    check(rc == 2 and err, "bad hexadecimal")


def main(argv):
    if len(argv) != 2:
        print(__doc__, file=sys.stderr)
        return 2
    dltool, group = argv
    checks = {"settings": settings, "machine": machine, "lock": lock, "free": free, "log": log, "report": report,
              "bad-input": bad_input}
    if group not in checks:
        print(__doc__, file=sys.stderr)
        return 2
    checks[group](dltool)
    print("%s: %s" % (group, "failed" if failures else "ok"))
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
