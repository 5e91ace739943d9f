#!/usr/bin/python3
"""A streaming download that serves the streaming file layer, through dltool
download, against nginx and a python3-libtorrent seeder.

  streaming_bridge.py DLTOOL [clean|corrupt]

The product folder holds Installer.mfil and its manifests (the streaming
layer serves Data/a.qpk from nginx in its stored form) and the download's
metainfo has alignment length 16384. A libtorrent seeder with a shaped
upload serves the same file, found through a fixed-answer tracker.

clean    reads of given ranges through the file stack complete while the
         download runs and equal the source; the peer log shows the
         requested pieces and a merge of priorities after them; the
         download completes and every block of the layer's container
         equals the source.
stop     SIGTERM once the reads are done: dltool ends through
         Downloader_Shutdown within 5 s with exit 2, and the meta data
         lands as a trailer at the end of the metainfo file (--meta-host).
corrupt  nginx serves a stored form made from a copy with one piece
         changed (its chunk digests fit the changed bytes, so the layer
         keeps them): the piece fails the downloader's SHA-1 check, is
         logged as such, and the download still completes from the seeder.

Runs with Debian's /usr/bin/python3 (libtorrent). Everything is written
below a temporary folder. STREAMING_BRIDGE_TIMEOUT bounds dltool's run (240
s); STREAMING_BRIDGE_SHOW prints its output and logs.
"""
import os
import random
import signal
import subprocess
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.abspath(os.path.join(HERE, "..", "..", ".."))
STREAMING = os.path.join(ROOT, "Tests", "Source", "Packages", "Streaming")
STORE = os.path.join(STREAMING, "make_stored_form.py")
PARTTOOL = os.path.join(STREAMING, "parttool.py")
TRACKER = os.path.join(ROOT, "Tests", "Downloader", "Tools", "mini_tracker.py")
sys.path.insert(0, os.path.join(ROOT, "Tests", "Downloader", "Session"))
sys.path.insert(0, os.path.join(ROOT, "Tests", "Downloader", "Tools"))
sys.dont_write_bytecode = True
from session_common import Servers, check  # noqa: E402
from realpeers import free_port  # noqa: E402
from api_common import QUIET, environment  # noqa: E402

PIECE = 65536
SIZE = 3 * 1048576 + 5000
UPLOAD_LIMIT = 192 * 1024
BAD_PIECE = 20
TIMEOUT = int(os.environ.get("STREAMING_BRIDGE_TIMEOUT", "240"))
# Ranges a reader asks for early: across piece borders, one inside a block.
RANGES = [(100000, 70000), (1048576 + 12345, 40000), (2 * 1048576 + 3, 300000)]


def stop_on_reads(command, env, work, torrent):
    process = subprocess.Popen(command, stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True, env=env,
                               cwd=work)
    lines = []
    sent = None
    for line in process.stdout:
        lines.append(line)
        if sent is None and line.startswith("reads="):
            process.send_signal(signal.SIGTERM)
            sent = time.monotonic()
    code = process.wait(timeout=60)
    took = time.monotonic() - sent if sent is not None else None
    err = process.stderr.read()
    out = "".join(lines) + err
    check(sent is not None and code == 2 and "outcome: stopped" in out, out)
    check(took < 5, "%.1f s from SIGTERM to the exit" % took)
    check("Sanitizer" not in err and "runtime error" not in err, err)
    with open(torrent, "rb") as f:
        f.seek(-8, os.SEEK_END)
        check(f.read(4) == b"ATEM", "no trailer at the end of the metainfo")


def log_text(logs):
    text = ""
    for folder, _, names in os.walk(logs):
        for name in sorted(names):
            with open(os.path.join(folder, name), errors="replace") as f:
                text += "== %s\n%s" % (name, f.read())
    return text


def seed(torrent, save, port, limit):
    """The seeder, in a process of its own: prints listening=P, then serves
    until its standard input closes."""
    import libtorrent as lt
    session = lt.session({
        "listen_interfaces": "127.0.0.1:%d" % port, "enable_dht": False, "enable_lsd": False,
        "enable_upnp": False, "enable_natpmp": False, "enable_outgoing_utp": False,
        "enable_incoming_utp": False, "allow_multiple_connections_per_ip": True,
        "outgoing_interfaces": "127.0.0.1", "upload_rate_limit": limit,
        # On loopback libtorrent ignores its limits unless told otherwise.
        "ignore_limits_on_local_network": False,
        "out_enc_policy": lt.enc_policy.disabled, "in_enc_policy": lt.enc_policy.disabled,
    })
    params = lt.add_torrent_params()
    params.ti = lt.torrent_info(torrent)
    params.save_path = save
    handle = session.add_torrent(params)
    # libtorrent checks the files first: a peer that comes before it seeds
    # is dropped, and the tracker is asked again only a minute later.
    deadline = time.monotonic() + 30
    while handle.status().state != lt.torrent_status.seeding and time.monotonic() < deadline:
        time.sleep(0.05)
    print("listening=%d" % session.listen_port(), flush=True)
    sys.stdin.read()


def skip_without_servers():
    """Skips the check (77) without nginx or python3-libtorrent."""
    if not os.path.exists("/usr/sbin/nginx"):
        print("nginx is not installed")
        sys.exit(77)
    try:
        import libtorrent  # noqa: F401
    except ImportError:
        print("python3-libtorrent is not installed")
        sys.exit(77)


def main():
    dltool = sys.argv[1]
    mode = sys.argv[2] if len(sys.argv) > 2 else "clean"
    skip_without_servers()
    with tempfile.TemporaryDirectory() as work:
        env = environment(work)
        source = os.path.join(work, "src", "inst", "Data", "a.qpk")
        os.makedirs(os.path.dirname(source))
        data = random.Random(55).randbytes(SIZE)
        with open(source, "wb") as f:
            f.write(data)
        served = source
        if mode == "corrupt":
            # The chunk digests are made from the changed copy, so the layer
            # accepts its bytes; only the torrent's piece hash tells.
            served = os.path.join(work, "bad", "a.qpk")
            os.makedirs(os.path.dirname(served))
            changed = bytearray(data)
            for at in range(BAD_PIECE * PIECE, (BAD_PIECE + 1) * PIECE, 997):
                changed[at] ^= 0x5A
            with open(served, "wb") as f:
                f.write(changed)
        product = os.path.join(work, "inst")
        www = os.path.join(work, "www")
        os.makedirs(www)
        torrent = os.path.join(work, "Installer.tor")
        with Servers(work, www) as servers:
            nginx = servers.ports["nginx"]
            subprocess.run([sys.executable, STORE, "--chunk", "16384", "--location", "http://127.0.0.1:%s/" % nginx,
                            "--out-server", www, "--out-manifest", product, served], check=True)
            seeder_port = free_port()
            tracker = subprocess.Popen([sys.executable, TRACKER, "--peers", "127.0.0.1:%d" % seeder_port],
                                       stdout=subprocess.PIPE, text=True)
            tracker_port = tracker.stdout.readline().strip().split("=", 1)[1]
            subprocess.run([dltool, "torrent", "make", "--piece-length", str(PIECE), "--key",
                            "alignment length=16384", "--key",
                            "announce=http://127.0.0.1:%s/announce" % tracker_port, "--out", torrent,
                            os.path.join(work, "src", "inst")], check=True, stdout=subprocess.DEVNULL)
            seeder = subprocess.Popen([sys.executable, __file__, "seed", torrent, os.path.join(work, "src"),
                                       str(seeder_port), str(UPLOAD_LIMIT)], stdin=subprocess.PIPE,
                                      stdout=subprocess.PIPE, text=True)
            try:
                check(seeder.stdout.readline().startswith("listening="), "the seeder did not start")
                logs = os.path.join(work, "Logs")
                reads = os.path.join(work, "reads")
                ranges = RANGES if mode == "clean" else [(BAD_PIECE * PIECE, PIECE), ((BAD_PIECE + 2) * PIECE, 10)]
                read_ranges = "Data/a.qpk:" + ",".join("%d+%d" % r for r in ranges)
                command = [dltool, "download", torrent, "--streaming", "--meta-host", torrent,
                           "--mfil", os.path.join(product, "Installer.mfil"), "--save", product,
                           "--read", read_ranges, "--read-out", reads, "--log-dir", logs, *QUIET]
                if mode == "stop":
                    stop_on_reads(command, env, work, torrent)
                    print("ok")
                    return
                try:
                    done = subprocess.run(command, capture_output=True, text=True, timeout=TIMEOUT, env=env, cwd=work)
                except subprocess.TimeoutExpired as expired:
                    head = (expired.stdout or b"").decode(errors="replace").splitlines()[:40]
                    check(False, "dltool download did not end:\n%s\n%s" % ("\n".join(head), log_text(logs)[-6000:]))
            finally:
                seeder.stdin.close()
                seeder.wait(timeout=30)
                tracker.kill()
                tracker.wait()
            out = done.stdout + done.stderr
            if os.environ.get("STREAMING_BRIDGE_SHOW"):
                print(out + log_text(logs))
            check(done.returncode == 0 and "outcome: complete" in done.stdout, out)
            check("streaming=started" in done.stdout, out)
            check("reads=%d " % len(ranges) in done.stdout, out)
            peer_log = log_text(logs)
            if mode == "clean":
                with open(reads, "rb") as f:
                    got = f.read()
                check(got == b"".join(data[o:o + n] for o, n in ranges), "the reads differ from the source")
                requested = peer_log.find("streaming: requested pieces")
                check(requested >= 0, "no requested pieces in the peer log")
                check(peer_log.find("streaming: merged", requested) > requested, "no merge after the requests")
                part = os.path.join(product, "Data", "a.qpk.part")
                checked = subprocess.run([sys.executable, PARTTOOL, "check", part, "--source", source],
                                         capture_output=True, text=True)
                fields = dict(line.split("=", 1) for line in checked.stdout.split() if "=" in line)
                blocks = (SIZE + 16383) // 16384
                check(checked.returncode == 0 and fields.get("present") == str(blocks)
                      and "mismatch" not in fields, checked.stdout + checked.stderr)
            else:
                check("streaming: piece %d from the streaming layer failed its check" % BAD_PIECE in peer_log,
                      "the bad piece is not in the peer log")
    print("ok")


if __name__ == "__main__":
    if len(sys.argv) > 1 and sys.argv[1] == "seed":
        seed(sys.argv[2], sys.argv[3], int(sys.argv[4]), int(sys.argv[5]))
    else:
        main()
