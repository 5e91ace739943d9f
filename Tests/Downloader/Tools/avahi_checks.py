#!/usr/bin/env python3
"""dltool dnssd and dltool machine against avahi-daemon in a namespace.

    avahi_checks.py DLTOOL

Needs root (ip netns) and Debian's avahi-daemon, avahi-utils and dbus;
without them exits 77 (skipped). Everything it starts is stopped at the end.
"""
import os
import shutil
import subprocess
import sys
import tempfile
import time

NETNS = os.path.join(os.path.dirname(os.path.abspath(__file__)), "avahi_netns.sh")


def fail(message):
    sys.exit("FAIL: " + message)


def main():
    if len(sys.argv) != 2:
        sys.exit(__doc__)
    if os.geteuid() != 0:
        print("skipped: the avahi checks make a network namespace and need root")
        sys.exit(77)
    for tool in ("avahi-daemon", "avahi-browse", "avahi-publish", "dbus-daemon", "ip"):
        if shutil.which(tool) is None:
            print("skipped: %s is not installed" % tool)
            sys.exit(77)
    dltool = os.path.abspath(sys.argv[1])
    folder = tempfile.mkdtemp(prefix="cv-avahi-")
    procs = []
    try:
        subprocess.run(["sh", NETNS, "up", folder], check=True)
        env = dict(line.strip().split("=", 1) for line in open(os.path.join(folder, "env")))
        child_env = dict(os.environ, DBUS_SYSTEM_BUS_ADDRESS=env["BUS"])

        def start(*command, **kwargs):
            proc = subprocess.Popen(["ip", "netns", "exec", env["NS"]] + list(command), env=child_env,
                                    stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True, **kwargs)
            procs.append(proc)
            return proc

        def run(*command):
            return subprocess.run(["ip", "netns", "exec", env["NS"]] + list(command), env=child_env,
                                  capture_output=True, text=True, timeout=60).stdout

        register = start(dltool, "dnssd", "register", "CVDN7-QQ==", "--port", "7000")
        time.sleep(1.5)
        listing = run("avahi-browse", "-rpt", "_cvdn._tcp")
        print(listing)
        # avahi-browse -p writes "=" as "\\061".
        if not any(line.startswith("=;") and line.split(";")[3] in ("CVDN7-QQ==", "CVDN7-QQ\\061\\061")
                   and line.split(";")[8] == "7000"
                   for line in listing.splitlines()):
            fail("avahi-browse does not list CVDN7-QQ== with port 7000")
        print("ok: avahi-browse lists CVDN7-QQ== port 7000")

        browse = start(dltool, "dnssd", "browse", "--for", "8")
        publish = start("avahi-publish", "-s", "CVDN9-QkI= x", "_cvdn._tcp", "7001")
        time.sleep(4)
        publish.terminate()
        publish.wait()
        out, _ = browse.communicate(timeout=30)
        print(out)
        lines = out.splitlines()
        if "added=CVDN9-QkI= x host=%s port=7001" % env["ADDR"] not in lines:
            fail("browse did not report CVDN9-QkI= x at %s port 7001" % env["ADDR"])
        print("ok: browse reported the published instance with the veth address")
        if "removed=CVDN9-QkI= x" not in lines:
            fail("browse did not report the removal")
        print("ok: killing avahi-publish reported removed=")

        machine = run(dltool, "machine")
        mac = [line[4:] for line in machine.splitlines() if line.startswith("mac=")]
        sys_mac = run("cat", "/sys/class/net/%s/address" % env["IF"]).strip().replace(":", "")
        print("mac=%s /sys=%s" % (mac, sys_mac))
        if [m.lower() for m in mac] != [sys_mac.lower()]:
            fail("dltool machine's mac= is not the veth's address")
        print("ok: dltool machine prints the veth's MAC")
    finally:
        for proc in procs:
            if proc.poll() is None:
                proc.terminate()
                proc.wait()
        subprocess.run(["sh", NETNS, "down", folder], check=False)
        shutil.rmtree(folder, ignore_errors=True)
    print("1 passed, 0 failed")


if __name__ == "__main__":
    main()
