#!/usr/bin/env python3
"""apptool launcher against the stand-in launcher, from the shell.

  launcher_checks.py APPTOOL CHECK

CHECK is one of exchange, refused, hostile, cancel, other-user. Each starts
fake_launcher.py in a temporary folder, runs `apptool launcher` against it,
and checks what the tool prints (and when) and what the launcher logged.
Exits 0 when the check holds, 1 when it fails, 77 when it cannot run here
(other-user needs root and setpriv).
"""
import json
import os
import shutil
import socket
import struct
import subprocess
import sys
import tempfile
import threading
import time

HERE = os.path.dirname(os.path.abspath(__file__))
FAKE_LAUNCHER = os.path.join(HERE, "fake_launcher.py")
sys.dont_write_bytecode = True
sys.path.insert(0, HERE)
import fake_launcher  # noqa: E402  (its record layout, for the hostile frames)

SANITIZER_MARKS = ("ERROR: AddressSanitizer", "ERROR: LeakSanitizer", "runtime error:")
failures = []


def check(condition, what):
    if not condition:
        failures.append(what)
        print("FAILED: " + what)


class Launcher:
    def __init__(self, folder, *options, prefix=()):
        self.port_file = os.path.join(folder, "PF")
        self.log = os.path.join(folder, "LOG")
        self.process = subprocess.Popen(list(prefix) + [sys.executable, FAKE_LAUNCHER, "--port-file", self.port_file,
                                                        "--log", self.log, "--serve-for", "20"] + list(options))
        deadline = time.monotonic() + 10
        while not os.path.exists(self.port_file):
            if time.monotonic() > deadline or self.process.poll() is not None:
                raise RuntimeError("the stand-in launcher did not start")
            time.sleep(0.01)
        with open(self.port_file) as f:
            self.port = int(f.read())

    def frames(self):
        self.process.wait(timeout=30)
        if not os.path.exists(self.log):
            return []
        with open(self.log) as f:
            return [json.loads(line) for line in f if line.strip()]


class Run:
    """apptool launcher with every stdout line stamped as it arrives."""

    def __init__(self, apptool, port, *options):
        self.start = time.monotonic()
        self.process = subprocess.Popen([apptool, "launcher", "--port", str(port)] + list(options),
                                        stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
        self.lines = []
        self.stderr = ""
        reader = threading.Thread(target=self.read_stdout)
        reader.start()
        self.stderr = self.process.stderr.read()
        self.code = self.process.wait(timeout=60)
        reader.join()
        self.took = time.monotonic() - self.start

    def read_stdout(self):
        for line in self.process.stdout:
            self.lines.append((time.monotonic() - self.start, line.strip()))

    def value(self, key):
        for _, line in self.lines:
            if line.startswith(key + "="):
                return line[len(key) + 1:]
        return None

    def at(self, line):
        for when, text in self.lines:
            if text == line:
                return when
        return None

    def clean(self):
        return not any(mark in self.stderr for mark in SANITIZER_MARKS)

    def show(self):
        return "exit %d after %.2f s, stdout %s, stderr %r" % (self.code, self.took, self.lines, self.stderr[-2000:])


def exchange(apptool, folder):
    launcher = Launcher(folder)
    run = Run(apptool, launcher.port, "--progress", "500000:1000000", "--text", "Hällo", "--finished")
    frames = launcher.frames()
    check(run.code == 0 and run.clean(), "the whole exchange succeeds: " + run.show())
    for key in ("connect", "progress", "text", "finished"):
        check(run.value(key) == "1", "%s=1: %s" % (key, run.show()))
    check(all(f["length"] == 52 and f["byte0"] == 0 for f in frames), "every header is 52 bytes, byte 0 zero")
    by_code = {}
    for f in frames[1:]:
        by_code.setdefault(f["code"] & 0xFFFF, []).append(f)
    handshake = bytes.fromhex(frames[0]["raw"]) if frames else b""
    check(handshake == bytes(4) + struct.pack("<H", 0x7000) + bytes(46), "the handshake is 0x7000 and zeros")
    hello = by_code.get(0x8001, [None])[0]
    check(hello is not None and hello["params"][:2] == [1001, int(run.value("pid"))] and hello["flags"] & 1
          and 1 <= hello["id"] <= 100, "hello: %s" % hello)
    progress = by_code.get(0x8003, [None])[0]
    check(progress is not None and progress["params"][:2] == [500000, 1000000] and progress["flags"] == 0
          and progress["id"] >= 102, "progress: %s" % progress)
    text = by_code.get(0x8004, [None])[0]
    check(text is not None and text["nDataSize"] == 7 and text["payload"] == "48c3a46c6c6f00", "text: %s" % text)
    finished = by_code.get(0x8002, [None])[0]
    check(finished is not None and finished["params"][0] == 1 and finished["flags"] & 1, "finished: %s" % finished)


def refused(apptool, folder):
    launcher = Launcher(os.path.join(folder, "status"), "--hello-status", "1")
    run = Run(apptool, launcher.port)
    launcher.frames()
    check(run.value("connect") == "0" and run.code == 1 and run.took < 2 and run.clean(),
          "a hello answered with status 1 fails at once: " + run.show())

    launcher = Launcher(os.path.join(folder, "silent"), "--no-hello-reply")
    run = Run(apptool, launcher.port)
    launcher.frames()
    when = run.at("connect=0")
    check(when is not None and 1.0 <= when <= 2.5 and run.code == 1 and run.clean(),
          "an unanswered hello fails after 1 to 2.5 s: " + run.show())

    probe = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    probe.bind(("127.0.0.1", 0))
    port = probe.getsockname()[1]
    probe.close()
    run = Run(apptool, port)
    when = run.at("connect=0")
    check(when is not None and 4.5 <= when <= 7 and run.code == 1 and run.clean(),
          "nobody listening fails after 4.5 to 7 s: " + run.show())


def hostile(apptool, folder):
    cases = {
        "header of 20 bytes": struct.pack("<I", 20) + bytes(20),
        "header of 60 bytes": struct.pack("<I", 60) + bytes(60),
        "payload of 10485760": fake_launcher.frame(fake_launcher.header(0x8004, size=10485760)),
        "length word 0xFFFFFFFF": b"\xff\xff\xff\xff",
    }
    for index, (name, data) in enumerate(cases.items()):
        launcher = Launcher(os.path.join(folder, str(index)), "--after-hello", data.hex())
        run = Run(apptool, launcher.port, "--wait", "6")
        launcher.frames()
        check(run.value("connect") == "1" and run.value("lost") == "1" and run.took < 7 and run.clean(),
              "%s ends the connection: %s" % (name, run.show()))


def cancel(apptool, folder):
    launcher = Launcher(os.path.join(folder, "cancel"), "--cancel-after", "0.5")
    run = Run(apptool, launcher.port, "--wait", "3")
    launcher.frames()
    connected, cancelled = run.at("connect=1"), run.at("cancel=1")
    check(connected is not None and cancelled is not None and cancelled - connected <= 1.5 and run.clean(),
          "a cancel request stops the run: " + run.show())

    launcher = Launcher(os.path.join(folder, "toggle"), "--toggle-after", "0.5")
    run = Run(apptool, launcher.port, "--wait", "3")
    launcher.frames()
    check(run.value("toggle") == "1" and run.value("cancel") is None and run.clean(),
          "a show/hide request reaches the window: " + run.show())

    launcher = Launcher(os.path.join(folder, "gone"), "--close-after-hello")
    run = Run(apptool, launcher.port, "--progress-every", "0.2", "--for", "10")
    launcher.frames()
    cancelled = run.at("cancel=1")
    check(run.value("connect") == "1" and cancelled is not None and cancelled < 10 and run.value("lost") == "1"
          and run.took < 10 and run.clean(), "progress to a vanished launcher cancels the run: " + run.show())


def other_user(apptool, folder):
    if os.geteuid() != 0 or shutil.which("setpriv") is None:
        print("skipped: a launcher of another user needs root and setpriv")
        return 77
    os.chown(folder, 65534, 65534)
    launcher = Launcher(folder, prefix=("setpriv", "--reuid=65534", "--regid=65534", "--clear-groups"))
    run = Run(apptool, launcher.port)
    frames = launcher.frames()
    check(run.value("connect") == "0" and run.value("peer-uid") == "65534" and run.code == 1 and run.clean(),
          "a launcher of another user is refused: " + run.show())
    check(frames == [], "nothing was sent to it: %s" % frames)
    return 0


CHECKS = {"exchange": exchange, "refused": refused, "hostile": hostile, "cancel": cancel, "other-user": other_user}


def main():
    if len(sys.argv) != 3 or sys.argv[2] not in CHECKS:
        sys.exit(__doc__)
    apptool = os.path.abspath(sys.argv[1])
    folder = tempfile.mkdtemp(prefix="launcher-checks-")
    try:
        for name in ("status", "silent", "cancel", "toggle", "gone", "0", "1", "2", "3"):
            os.makedirs(os.path.join(folder, name))
        code = CHECKS[sys.argv[2]](apptool, folder)
    finally:
        shutil.rmtree(folder, ignore_errors=True)
    if code == 77:
        return 77
    print("%s: %s" % (sys.argv[2], "ok" if not failures else "%d failed" % len(failures)))
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
