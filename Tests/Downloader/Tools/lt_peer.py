#!/usr/bin/python3
"""A python3-libtorrent peer on loopback for the peer wire's tests.

  lt_peer.py make PAYLOAD OUT.torrent --piece-length N   a v1 torrent of PAYLOAD
  lt_peer.py seed T.torrent DIR --port P [--default-encryption] [--for S]
  lt_peer.py leech T.torrent DIR --peer HOST:PORT [--port P] [--default-encryption] [--timeout S]

Runs with Debian's /usr/bin/python3. DHT, local discovery, UPnP, NAT-PMP and
uTP are off, several connections per address are allowed and both encryption
policies are "disabled" unless --default-encryption. seed prints
"listening=P" once it serves the files; leech prints progress=, then
complete=0|1, one sha1:PATH=HEX line per file, and every peer disconnect
libtorrent reported as disconnect=TEXT.
"""
import argparse
import hashlib
import os
import sys
import time

import libtorrent as lt


def session(port, default_encryption):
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
    }
    if not default_encryption:
        settings["out_enc_policy"] = lt.enc_policy.disabled
        settings["in_enc_policy"] = lt.enc_policy.disabled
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


def drain(ses, disconnects):
    for alert in ses.pop_alerts():
        if isinstance(alert, (lt.peer_disconnected_alert, lt.peer_error_alert)):
            disconnects.append("%s %s" % (alert.error.message(), alert.message()))
        elif os.environ.get("LT_DEBUG") and "peer" in alert.what():
            print("alert=%s %s" % (alert.what(), alert.message()), file=sys.stderr)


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
    ses = session(args.port, args.default_encryption)
    handle = add(ses, args.torrent, args.folder, True)
    deadline = time.time() + args.seconds
    disconnects = []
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
    while time.time() < deadline:
        drain(ses, disconnects)
        time.sleep(0.2)
    return 0


def leech(args):
    ses = session(args.port, args.default_encryption)
    handle = add(ses, args.torrent, args.folder, False)
    host, port = args.peer.rsplit(":", 1)
    handle.connect_peer((host, int(port)), 0)
    deadline = time.time() + args.timeout
    disconnects = []
    last = -1.0
    while time.time() < deadline:
        drain(ses, disconnects)
        status = handle.status()
        if status.progress != last:
            last = status.progress
            print("progress=%.3f" % last, flush=True)
        if status.is_seeding:
            break
        if not handle.status().num_peers:
            handle.connect_peer((host, int(port)), 0)
        time.sleep(0.1)
    drain(ses, disconnects)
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
    for text in disconnects:
        print("disconnect=%s" % text)
    sys.stdout.flush()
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
    p.set_defaults(run=seed)
    p = sub.add_parser("leech")
    p.add_argument("torrent")
    p.add_argument("folder")
    p.add_argument("--peer", required=True)
    p.add_argument("--port", type=int, default=0)
    p.add_argument("--default-encryption", action="store_true")
    p.add_argument("--timeout", type=float, default=300)
    p.set_defaults(run=leech)
    args = parser.parse_args()
    return args.run(args)


if __name__ == "__main__":
    sys.exit(main())
