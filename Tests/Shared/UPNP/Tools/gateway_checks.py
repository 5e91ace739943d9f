#!/usr/bin/env python3
"""dltool upnp against real and fake gateways in network namespaces.

    gateway_checks.py DLTOOL miniupnpd-v1|miniupnpd-v2|fake

Needs root (ip netns); without it exits 77 (skipped). Every namespace and
process it makes is removed at the end, on failure too.
"""
import json
import os
import re
import shutil
import subprocess
import sys
import tempfile
import time

TOOLS = os.path.dirname(os.path.abspath(__file__))
NETNS = os.path.join(TOOLS, "gateway_netns.sh")
FAKE = os.path.join(TOOLS, "fake_igd.py")


def fail(message):
    sys.exit("FAIL: " + message)


class Net:
    def __init__(self, folder, mode):
        self.folder = folder
        subprocess.run(["sh", NETNS, "up", folder, mode], check=True)
        self.env = {}
        with open(os.path.join(folder, "env")) as source:
            for line in source:
                key, _, value = line.strip().partition("=")
                self.env[key] = value

    def close(self):
        subprocess.run(["sh", NETNS, "down", self.folder], check=False)

    def run(self, ns, *command, check=False):
        result = subprocess.run(["ip", "netns", "exec", self.env[ns]] + list(command), capture_output=True,
                                text=True, timeout=60)
        if check and result.returncode != 0:
            fail("%s: %s" % (command, result.stderr))
        return result.stdout

    def upnpc_entries(self, ns):
        text = self.run(ns, "upnpc", "-l")
        return [line for line in text.splitlines() if re.match(r"\s*\d+\s+TCP\s", line)]


def values(text):
    out = {}
    reports = []
    for line in text.splitlines():
        key, _, value = line.partition("=")
        if key == "report":
            reports.append(value)
        else:
            out[key] = value
    out["reports"] = reports
    return out


def expect(condition, message, detail=""):
    if not condition:
        fail(message + ("\n" + detail if detail else ""))
    print("ok: " + message)


def miniupnpd(dltool, folder, version):
    net = Net(folder, version)
    try:
        c1, c2 = net.env["C1_ADDR"], net.env["C2_ADDR"]
        out = net.run("C1", dltool, "upnp", "map", "--port", "6881")
        got = values(out)
        print(out)
        expect(got.get("mapped") == "1" and got.get("existed_before") == "0", "%s: mapped=1 existed_before=0" % version)
        expect(got.get("internal_client") == c1, "%s: internal_client is the client's veth address" % version)
        listed = net.upnpc_entries("C1")
        expect(any("6881->%s:6881" % c1 in line for line in listed), "%s: upnpc -l lists 6881 -> %s" % (version, c1),
               "\n".join(listed))
        net.run("C1", dltool, "upnp", "unmap", "--port", "6881", "--existed-before", "0", "--was-enabled", "0")
        listed = net.upnpc_entries("C1")
        expect(not any("6881->" in line for line in listed), "%s: unmap removed it" % version, "\n".join(listed))

        # An entry of ours made beforehand stays as it was.
        net.run("C1", "upnpc", "-e", "keep", "-a", c1, "6881", "6881", "TCP", check=True)
        got = values(net.run("C1", dltool, "upnp", "map", "--port", "6881"))
        expect(got.get("mapped") == "1" and got.get("existed_before") == "1", "%s: own entry existed_before=1" % version)
        expect(not any(r.startswith("Add UPnP Device port forward") for r in got["reports"]),
               "%s: no add for our own entry" % version)
        net.run("C1", dltool, "upnp", "unmap", "--port", "6881", "--existed-before", "1", "--was-enabled",
                got.get("was_enabled", "1"), "--description", "keep")
        listed = net.upnpc_entries("C1")
        expect(any("6881->%s:6881" % c1 in line and "'keep'" in line for line in listed),
               "%s: after unmap upnpc -l still lists it with description keep" % version, "\n".join(listed))
        net.run("C1", "upnpc", "-d", "6881", "TCP")

        # Another host's entry is left untouched.
        net.run("C2", "upnpc", "-e", "theirs", "-a", c2, "6881", "6881", "TCP", check=True)
        before = net.upnpc_entries("C2")
        got = values(net.run("C1", dltool, "upnp", "map", "--port", "6881"))
        expect(got.get("mapped") == "0" and "Port-mapping belongs to another host." in got["reports"],
               "%s: another host's entry reported, mapped=0" % version)
        net.run("C1", dltool, "upnp", "unmap", "--port", "6881", "--existed-before", "0", "--was-enabled", "0")
        after = [re.sub(r"\s\d+$", "", line) for line in net.upnpc_entries("C2")]
        before = [re.sub(r"\s\d+$", "", line) for line in before]
        expect(after == before and len(after) == 1, "%s: the other host's entry unchanged after map and unmap" % version,
               "\n".join(after))
    finally:
        net.close()


def fake(dltool, folder):
    net = Net(folder, "none")
    procs = []
    try:
        def serve(case, name):
            case["log"] = os.path.join(folder, name + ".log")
            path = os.path.join(folder, name + ".json")
            with open(path, "w") as out:
                json.dump(case, out)
            port_file = os.path.join(folder, name + ".port")
            proc = subprocess.Popen(["ip", "netns", "exec", net.env["GW"], sys.executable, FAKE, "serve", path,
                                     "--bind", net.env["GW_ADDR"], "--port-file", port_file, "--ssdp"])
            procs.append(proc)
            for _ in range(100):
                if os.path.exists(port_file):
                    break
                time.sleep(0.05)
            return case["log"], proc

        def stop(proc):
            proc.terminate()
            proc.wait()

        c1 = net.env["C1_ADDR"]
        log, proc = serve({"entries": [{"port": 6881, "client": c1, "enabled": "0", "description": "mine"}]}, "disabled")
        out = net.run("C1", dltool, "upnp", "map", "--port", "6881")
        got = values(out)
        expect(got.get("mapped") == "1" and got.get("was_enabled") == "0", "fake: disabled own entry added enabled", out)
        net.run("C1", dltool, "upnp", "unmap", "--port", "6881", "--existed-before", "1", "--was-enabled", "0",
                "--description", "mine")
        text = open(log).read()
        expect('"NewEnabled": "0", "NewPortMappingDescription": "mine"' in text,
               "fake: written back disabled with its own description")
        stop(proc)

        log, proc = serve({"only_permanent": True}, "permanent")
        got = values(net.run("C1", dltool, "upnp", "map", "--port", "6881"))
        text = open(log).read()
        expect(got.get("lease") == "0" and '"NewLeaseDuration": "3600"' in text and '"NewLeaseDuration": "0"' in text,
               "fake: 725 to a finite lease, retried with 0")
        stop(proc)

        log, proc = serve({"hang": ["AddPortMapping"]}, "hang")
        got = values(net.run("C1", dltool, "upnp", "map", "--port", "6881", "--give-up-after", "100"))
        print("elapsed_ms=%s (SOAP hangs)" % got.get("elapsed_ms"))
        expect(int(got.get("elapsed_ms", "9999")) < 300 and got.get("mapped") == "0",
               "fake: give-up ends a hanging request within 300 ms")
        stop(proc)

        for name, case in (("description-1MiB", {"description_size": 1 << 20}), ("soap-8KiB", {"soap_size": 8192})):
            log, proc = serve(case, name)
            got = values(net.run("C1", dltool, "upnp", "map", "--port", "6881"))
            expect(got.get("mapped") == "0" and "No UPnP Device Found." in got["reports"],
                   "fake: %s fails its step with a report" % name)
            stop(proc)

        got = values(net.run("C1", dltool, "upnp", "map", "--port", "6881", "--give-up-after", "100"))
        print("elapsed_ms=%s (no gateway)" % got.get("elapsed_ms"))
        expect(int(got.get("elapsed_ms", "9999")) < 300 and got.get("mapped") == "0",
               "fake: give-up ends discovery with no gateway within 300 ms")
    finally:
        for proc in procs:
            if proc.poll() is None:
                proc.terminate()
                proc.wait()
        net.close()


def main():
    if len(sys.argv) != 3:
        sys.exit(__doc__)
    if os.geteuid() != 0 or shutil.which("ip") is None:
        print("skipped: the gateway checks make network namespaces and need root")
        sys.exit(77)
    dltool, check = os.path.abspath(sys.argv[1]), sys.argv[2]
    if check.startswith("miniupnpd") and (shutil.which("miniupnpd") is None or shutil.which("upnpc") is None):
        print("skipped: miniupnpd or upnpc is not installed")
        sys.exit(77)
    folder = tempfile.mkdtemp(prefix="cv-gateway-")
    try:
        if check == "miniupnpd-v1":
            miniupnpd(dltool, folder, "v1")
        elif check == "miniupnpd-v2":
            miniupnpd(dltool, folder, "v2")
        elif check == "fake":
            fake(dltool, folder)
        else:
            sys.exit(__doc__)
    finally:
        shutil.rmtree(folder, ignore_errors=True)
    print("1 passed, 0 failed")


if __name__ == "__main__":
    main()
