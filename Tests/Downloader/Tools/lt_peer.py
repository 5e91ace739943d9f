#!/usr/bin/python3
"""A python3-libtorrent peer on loopback for the peer wire's tests.

  lt_peer.py make PAYLOAD OUT.torrent --piece-length N   a v1 torrent of PAYLOAD
  lt_peer.py seed T.torrent DIR --port P [--default-encryption] [--for S]
  lt_peer.py leech T.torrent DIR [--peer HOST:PORT] [--port P] [--default-encryption] [--timeout S]

Both roles also take --upload-rate-limit BYTES (per second, applied to
loopback peers too) and --connect HOST:PORT (repeatable: dialled once at
the start, as a tracker's peer would be).

Runs with Debian's /usr/bin/python3. DHT, local discovery, UPnP, NAT-PMP and
uTP are off, several connections per address are allowed and both encryption
policies are "disabled" unless --default-encryption. seed prints
"listening=P" once it serves the files; leech prints listening=P once its
socket is up, progress=, torrent_finished
when libtorrent says so, then complete=0|1 and one sha1:PATH=HEX line per file.
Every peer disconnect libtorrent reports is printed as it happens as
disconnect=TEXT. Both end (leech when complete or timed out, seed after --for
seconds or on SIGTERM) with the line "downloaded=N uploaded=N disconnects=N":
payload bytes, and the disconnects of peers that had completed a handshake
(not counting connections to ourselves) until torrent_finished.
"""
import argparse
import hashlib
import os
import signal
import sys
import time

import libtorrent as lt


def session(port, default_encryption, upload_rate_limit=0):
    settings = {
        "listen_interfaces": "127.0.0.1:%d" % port,
        "enable_dht": False,
        "enable_lsd": False,
        "enable_upnp": False,
        "enable_natpmp": False,
        "allow_multiple_connections_per_ip": True,
        # TCP only: a uTP attempt would go to a port nobody serves over UDP.
        "enable_outgoing_utp": False,
        "enable_incoming_utp": False,
        "alert_mask": lt.alert.category_t.all_categories,
        "outgoing_interfaces": "127.0.0.1",
        # A peer that was not ready yet is dialled again soon, not after a minute.
        "min_reconnect_time": 1,
    }
    if not default_encryption:
        settings["out_enc_policy"] = lt.enc_policy.disabled
        settings["in_enc_policy"] = lt.enc_policy.disabled
    if upload_rate_limit:
        settings["upload_rate_limit"] = upload_rate_limit
        # Otherwise loopback peers are exempt from the limit.
        settings["ignore_limits_on_local_network"] = False
    return lt.session(settings)


def add(ses, torrent, folder, seed):
    params = lt.add_torrent_params()
    params.ti = lt.torrent_info(torrent)
    params.save_path = folder
    # Not queued behind the auto manager, which starts torrents late.
    params.flags &= ~(lt.torrent_flags.auto_managed | lt.torrent_flags.paused)
    if seed:
        params.flags |= lt.torrent_flags.seed_mode
    return ses.add_torrent(params)


class Peers:
    """What the alerts told about the peers: disconnects and the finish."""

    def __init__(self):
        self.disconnects = 0
        self.finished = False


def drain(ses, peers):
    for alert in ses.pop_alerts():
        if isinstance(alert, (lt.peer_disconnected_alert, lt.peer_error_alert)):
            print("disconnect=%s %s" % (alert.error.message(), alert.message()), flush=True)
            # A refused or failed dial never had a peer id, our own address
            # from the tracker is no peer, and once finished libtorrent
            # drops seeds itself: none of those is a peer that was dropped.
            if isinstance(alert, lt.peer_disconnected_alert) and not alert.pid.is_all_zeros() and \
                    "ourselves" not in alert.error.message() and not peers.finished:
                peers.disconnects += 1
        elif isinstance(alert, lt.torrent_finished_alert) and not peers.finished:
            peers.finished = True
            print("torrent_finished", flush=True)
        elif os.environ.get("LT_DEBUG") and "peer" in alert.what():
            print("alert=%s %s" % (alert.what(), alert.message()), file=sys.stderr)


def closing_line(handle, peers):
    status = handle.status()
    print("downloaded=%d uploaded=%d disconnects=%d" % (status.total_payload_download, status.total_payload_upload,
                                                        peers.disconnects), flush=True)


def connect(handle, targets):
    for target in targets:
        host, port = target.rsplit(":", 1)
        handle.connect_peer((host, int(port)), 0)


def wait_listening(ses, seconds=30):
    deadline = time.time() + seconds
    while time.time() < deadline:
        for alert in ses.pop_alerts():
            if isinstance(alert, lt.listen_succeeded_alert):
                return True
            if isinstance(alert, lt.listen_failed_alert):
                return False
        ses.wait_for_alert(50)
    return False


class Terminated(Exception):
    pass


def on_term(signum, frame):
    raise Terminated()


def make(args):
    fs = lt.file_storage()
    lt.add_files(fs, args.payload)
    t = lt.create_torrent(fs, args.piece_length, flags=lt.create_torrent.v1_only)
    lt.set_piece_hashes(t, os.path.dirname(os.path.abspath(args.payload)))
    if args.announce:
        t.add_tracker(args.announce)
    with open(args.out, "wb") as f:
        f.write(lt.bencode(t.generate()))
    return 0


def seed(args):
    ses = session(args.port, args.default_encryption, args.upload_rate_limit)
    handle = add(ses, args.torrent, args.folder, True)
    deadline = time.time() + args.seconds
    peers = Peers()
    # Incoming connections are refused until the listen socket is up and
    # the torrent has started.
    listening = False
    while time.time() < deadline:
        for alert in ses.pop_alerts():
            if isinstance(alert, lt.listen_succeeded_alert):
                listening = True
        status = handle.status()
        if listening and status.is_seeding and status.state == lt.torrent_status.seeding and \
                not (status.flags & lt.torrent_flags.paused):
            break
        ses.wait_for_alert(50)
    print("listening=%d" % ses.listen_port(), flush=True)
    connect(handle, args.connect)
    try:
        while time.time() < deadline:
            drain(ses, peers)
            ses.wait_for_alert(200)
    except Terminated:
        pass
    drain(ses, peers)
    closing_line(handle, peers)
    return 0


def leech(args):
    ses = session(args.port, args.default_encryption, args.upload_rate_limit)
    handle = add(ses, args.torrent, args.folder, False)
    if not wait_listening(ses):
        print("listen failed", flush=True)
        return 1
    print("listening=%d" % ses.listen_port(), flush=True)
    targets = args.connect + ([args.peer] if args.peer else [])
    connect(handle, targets)
    redial = time.time() + 2
    deadline = time.time() + args.timeout
    peers = Peers()
    last = -1.0
    try:
        while time.time() < deadline:
            drain(ses, peers)
            status = handle.status()
            if status.progress != last:
                last = status.progress
                print("progress=%.3f" % last, flush=True)
            if status.is_seeding:
                break
            # A peer that was not ready yet is dialled again.
            if targets and not status.num_peers and time.time() >= redial:
                connect(handle, targets)
                redial = time.time() + 2
            ses.wait_for_alert(100)
    except Terminated:
        pass
    drain(ses, peers)
    done = handle.status().is_seeding
    print("complete=%d" % (1 if done else 0))
    info = lt.torrent_info(args.torrent)
    files = info.files()
    for i in range(files.num_files()):
        path = os.path.join(args.folder, files.file_path(i))
        digest = hashlib.sha1()
        if not os.path.exists(path):
            print("sha1:%s=missing" % files.file_path(i))
            continue
        with open(path, "rb") as f:
            for block in iter(lambda: f.read(1 << 20), b""):
                digest.update(block)
        print("sha1:%s=%s" % (files.file_path(i), digest.hexdigest()))
    closing_line(handle, peers)
    return 0 if done else 1


def main():
    parser = argparse.ArgumentParser()
    sub = parser.add_subparsers(dest="command", required=True)
    p = sub.add_parser("make")
    p.add_argument("payload")
    p.add_argument("out")
    p.add_argument("--piece-length", type=int, default=262144)
    p.add_argument("--announce")
    p.set_defaults(run=make)
    p = sub.add_parser("seed")
    p.add_argument("torrent")
    p.add_argument("folder")
    p.add_argument("--port", type=int, required=True)
    p.add_argument("--default-encryption", action="store_true")
    p.add_argument("--for", dest="seconds", type=float, default=300)
    p.add_argument("--upload-rate-limit", type=int, default=0)
    p.add_argument("--connect", action="append", default=[])
    p.set_defaults(run=seed)
    p = sub.add_parser("leech")
    p.add_argument("torrent")
    p.add_argument("folder")
    p.add_argument("--peer")
    p.add_argument("--port", type=int, default=0)
    p.add_argument("--default-encryption", action="store_true")
    p.add_argument("--timeout", type=float, default=300)
    p.add_argument("--upload-rate-limit", type=int, default=0)
    p.add_argument("--connect", action="append", default=[])
    p.set_defaults(run=leech)
    args = parser.parse_args()
    signal.signal(signal.SIGTERM, on_term)
    return args.run(args)


if __name__ == "__main__":
    sys.exit(main())
