#!/usr/bin/python3
"""The installer's own download: the program on a product whose folder holds
Installer.mfil and Installer.tor (make_product.sh download), with the
stored form served by nginx and the torrent seeded by python3-libtorrent.

  installer_download.py BUILD [download|notor]

download  the terminal front end installs the product headless and exits 0.
          The downloader log shows the download created at start-up, before
          the install's first operation, and the session's set-up lines
          after it; while the run waits on its notes page the installer
          listens for peers. At exit nothing is reported by the sanitizers,
          and an unfinished download has left its meta data as a trailer at
          the end of Installer.tor.
notor     the same product without Installer.tor: the install still
          succeeds, and nothing of the downloader starts (no downloader log,
          no listening socket while the run waits).

Runs with Debian's /usr/bin/python3 (libtorrent). Everything is written
below a temporary folder; INSTALLER_DOWNLOAD_SHOW prints the logs.
"""
import os
import re
import subprocess
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.abspath(os.path.join(HERE, "..", "..", ".."))
MAKE_PRODUCT = os.path.join(ROOT, "Tests", "Installer", "Tools", "make_product.sh")
TRACKER = os.path.join(ROOT, "Tests", "Downloader", "Tools", "mini_tracker.py")
BRIDGE = os.path.join(HERE, "streaming_bridge.py")
sys.path.insert(0, os.path.join(ROOT, "Tests", "Downloader", "Session"))
sys.dont_write_bytecode = True
from session_common import Servers, check  # noqa: E402
from api_common import enable_logging, environment  # noqa: E402
from streaming_bridge import skip_without_servers  # noqa: E402
from realpeers import free_port, wait_for  # noqa: E402

UPLOAD_LIMIT = 256 * 1024
WAIT = 60
STAMP = re.compile(r"^(\d\d):(\d\d):(\d\d\.\d+) (.*)$")


def stamped(path):
    """(seconds of the day, text) of each time-stamped line of a core log."""
    lines = []
    if os.path.exists(path):
        with open(path, errors="replace") as f:
            for line in f:
                found = STAMP.match(line.rstrip("\n"))
                if found:
                    hours, minutes, seconds, text = found.groups()
                    lines.append((int(hours) * 3600 + int(minutes) * 60 + float(seconds), text))
    return lines


def first(lines, prefix):
    return next((at for at, text in lines if text.startswith(prefix)), None)


def listeners(pid):
    """The local addresses that process pid listens on over TCP."""
    out = subprocess.run(["ss", "-ltnpH"], capture_output=True, text=True, check=True).stdout
    return [line.split()[3] for line in out.splitlines() if "pid=%d," % pid in line]


def peer_logs(product):
    text = ""
    for folder, _, names in os.walk(os.path.join(product, "Logs")):
        if "peer.log" in names:
            with open(os.path.join(folder, "peer.log"), errors="replace") as f:
                text += f.read()
    return text


def seeder_tried(product, port):
    return "attempting to connect to 127.0.0.1:%d" % port in peer_logs(product)


def run_installer(program, env, work, product):
    """Runs the installer until it waits on its notes page; returns the
    process, its output file and the listening addresses seen then."""
    out_path = os.path.join(work, "out")
    out = open(out_path, "w")
    # Without a message log, so that the run waits for the notes page's OK.
    process = subprocess.Popen([program, "--destination", os.path.join(work, "Sample") + "/"],
                               stdin=subprocess.PIPE, stdout=out,
                               stderr=subprocess.STDOUT, env=env, cwd=work)

    def output():
        with open(out_path, errors="replace") as f:
            return f.read()

    waiting = wait_for(lambda: "ok: waiting" in output() or process.poll() is not None, WAIT)
    if not waiting or process.poll() is not None:
        process.kill()
        process.wait()
        check(False, "the installer does not wait on its notes page:\n" + output())
    return process, output, out


def main():
    build = os.path.abspath(sys.argv[1])
    mode = sys.argv[2] if len(sys.argv) > 2 else "download"
    skip_without_servers()
    with tempfile.TemporaryDirectory() as work:
        env = environment(work, CORVALDE_UI="terminal", CORVALDE_SHARED_DIR=os.path.join(work, "shared"),
                          TMPDIR=os.path.join(work, "tmp"), BUILD=build)
        os.makedirs(env["TMPDIR"])
        enable_logging(os.path.join(build, "bin", "enginetool"), env)
        www = os.path.join(work, "www")
        seed_dir = os.path.join(work, "seed")
        product = os.path.join(work, "p")
        os.makedirs(www)
        with Servers(work, www) as servers:
            seeder_port = free_port()
            tracker = subprocess.Popen([sys.executable, TRACKER, "--peers", "127.0.0.1:%d" % seeder_port],
                                       stdout=subprocess.PIPE, text=True)
            seeder = None
            try:
                tracker_port = tracker.stdout.readline().strip().split("=", 1)[1]
                made = dict(env, DOWNLOAD_URL="http://127.0.0.1:%s/" % servers.ports["nginx"], DOWNLOAD_WWW=www,
                            DOWNLOAD_ANNOUNCE="http://127.0.0.1:%s/announce" % tracker_port, DOWNLOAD_SEED=seed_dir,
                            DOWNLOAD_NOTOR="1" if mode == "notor" else "0")
                subprocess.run(["sh", MAKE_PRODUCT, "download", product], check=True, env=made)
                torrent = os.path.join(product, "Installer.tor")
                made_size = os.path.getsize(torrent) if mode == "download" else 0
                if mode == "download":
                    seeder = subprocess.Popen([sys.executable, BRIDGE, "seed", torrent, seed_dir, str(seeder_port),
                                               str(UPLOAD_LIMIT)], stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                                              text=True)
                    check(seeder.stdout.readline().startswith("listening="), "the seeder did not start")
                program = os.path.join(product, "Corvalde Sample.app", "Contents", "MacOS", "corvalde-installer")
                log = os.path.join(product, "Logs", "Downloader.log")
                process, output, out = run_installer(program, env, work, product)
                try:
                    if mode == "download":
                        # The session listens once its set-up is done, and
                        # turns to the seeder once the tracker has answered.
                        wait_for(lambda: listeners(process.pid) and seeder_tried(product, seeder_port), 10)
                    else:
                        time.sleep(1)
                    listening = listeners(process.pid)
                finally:
                    process.stdin.write(b"\n")
                    process.stdin.close()
                    code = process.wait(timeout=WAIT)
                    out.close()
            finally:
                if seeder is not None:
                    seeder.stdin.close()
                    seeder.wait(timeout=30)
                tracker.kill()
                tracker.wait()
        text = output()
        if os.environ.get("INSTALLER_DOWNLOAD_SHOW"):
            print(text)
            for folder, _, names in os.walk(os.path.join(product, "Logs")):
                for name in names:
                    with open(os.path.join(folder, name), errors="replace") as f:
                        print("== %s\n%s" % (name, f.read()))
        check(code == 0, "exit %d:\n%s" % (code, text))
        check("Sanitizer" not in text and "runtime error" not in text, text)
        check("message: Corvalde Sample was installed successfully." in text, text)
        if mode == "notor":
            check(not os.path.exists(os.path.join(product, "Logs")), "the downloader wrote logs")
            check(listening == [], "the installer listens on %s" % listening)
            print("ok")
            return
        lines = stamped(log)
        created = first(lines, "Download created for Installer.tor")
        setup = first(lines, "Downloader initializing...")
        operation = first(stamped(os.path.join(product, "Installer.log")), "CreateFolder: ")
        check(created is not None and setup is not None, "no creation or set-up line in %s" % lines)
        check(operation is not None, "the install's folder operation is not in Installer.log")
        check(created <= operation, "the download was created after the install began")
        check(setup >= created, "the session was set up before the download was created")
        check(listening, "the installer did not listen while its download ran")
        check(seeder_tried(product, seeder_port), "the download did not reach the seeder:\n" + peer_logs(product))
        data = os.path.join(product, "Data", "Extra.qpk")
        source = os.path.join(seed_dir, "Corvalde Sample", "Data", "Extra.qpk")
        finished = os.path.exists(data) and subprocess.run(["cmp", "-s", data, source]).returncode == 0
        if not finished:
            with open(torrent, "rb") as f:
                f.seek(-8, os.SEEK_END)
                check(f.read(4) == b"ATEM", "no trailer at the end of Installer.tor")
            check(os.path.getsize(torrent) > made_size, "Installer.tor did not grow by its trailer")
    print("ok")


if __name__ == "__main__":
    main()
