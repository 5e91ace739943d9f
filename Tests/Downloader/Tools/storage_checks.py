#!/usr/bin/env python3
"""dltool's torrent and storage groups as a shell user runs them.

  storage_checks.py DLTOOL CHECK

CHECK is one of
  hostile    refused metainfo files exit 1 with a message, the capped server
             list loads with 1024 servers and a log line, and storage init on
             the refused paths creates nothing outside its folder;
  roundtrip  init, a shuffled write of every piece, complete: the files equal
             mktorrent's source, no .part and no hidden file remain, and a
             piece written again into the completed folder succeeds;
  trailer    a held trailer is appended at exit and cut off again at the next
             init, also on an explicit meta host over three runs; blocks that
             are not ours leave their file exactly as it was;
  faults     a failed WriteAt (--fail 116:3) exits 1 with the core error code
             and the pieces written before read back intact.
Exits 77 when mktorrent is missing. Work goes to a temporary folder.
"""
import hashlib
import os
import shutil
import struct
import sys
import tempfile

sys.dont_write_bytecode = True
HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
import make_payload  # noqa: E402
from toolrun import fields_of, run_tool  # noqa: E402

PIECE = 32768


def listing(root):
    entries = []
    for folder, dirs, files in os.walk(root):
        for name in dirs + files:
            path = os.path.join(folder, name)
            entries.append((os.path.relpath(path, root), os.path.isdir(path)))
    return sorted(entries)


def sha1(path):
    with open(path, "rb") as f:
        return hashlib.sha1(f.read()).hexdigest()


def check(condition, message):
    if not condition:
        sys.exit("FAILED: " + message)


def three_file_torrent(work):
    """payload/ with a file whose name holds .hidden_file__, an empty one and
    sizes that make 32 KiB pieces cross both boundaries."""
    make_payload.write_payload(os.path.join(work, "src", "payload"), 21,
                               ["Data/one.bin:40000", "Data/x.hidden_file__:9000", "Data/Empty/zero.txt:0",
                                "Docs/three.bin:30001"])
    torrent = os.path.join(work, "t.torrent")
    run_tool("mktorrent", "-l", "15", "-a", "http://127.0.0.1:6969/announce", "-o", torrent,
        os.path.join(work, "src", "payload"))
    return torrent


def check_hostile(dltool, work):
    folder = os.path.join(work, "hostile")
    make_payload.main(["hostile", folder])
    parent = os.path.join(work, "parent")
    download = os.path.join(parent, "download")
    os.makedirs(download)
    for name in sorted(os.listdir(folder)):
        path = os.path.join(folder, name)
        if name.startswith("direct-download"):
            logs = os.path.join(work, "logs")
            out = fields_of(run_tool(dltool, "torrent", "info", "--log", logs, path).stdout)
            check(out["servers"] == "1024", "%s: %s servers" % (name, out["servers"]))
            with open(os.path.join(logs, "metainfolog.log")) as f:
                check("names more than 1024 URLs" in f.read(), "no log line for the capped list")
            print("%s: loads, servers=1024, log line written" % name)
            continue
        result = run_tool(dltool, "torrent", "info", path, expect=1)
        check(result.stderr.strip() != "", name + ": no message")
        print("%s: exit 1: %s" % (name, result.stderr.strip()))
        if name.startswith("path-") or name.startswith("name-"):
            before = listing(parent)
            run_tool(dltool, "storage", "init", "--torrent", path, "--folder", download, expect=1)
            check(listing(parent) == before, name + ": storage init changed " + parent)
            check(not os.path.exists(os.path.join(work, "escaped")), name + ": a file escaped")
            print("%s: storage init exit 1, %s unchanged (%d entries)" % (name, parent, len(before)))


def check_roundtrip(dltool, work):
    torrent = three_file_torrent(work)
    target = os.path.join(work, "dl")
    common = ["--torrent", torrent, "--folder", target]
    out = fields_of(run_tool(dltool, "storage", "init", *common).stdout)
    root = os.path.join(target, "payload")
    for part in ["Data/one.bin.part", "Docs/three.bin.part", "Data/Empty/zero.txt"]:
        check(os.path.isfile(os.path.join(root, part)), part + " missing after init")
    check(not any("hidden_file__" in p for p, _ in listing(root)), "a hidden file exists")
    print("init: total_length=%s, .part files and folders made, no hidden file" % out["total_length"])
    out = fields_of(run_tool(dltool, "storage", "write", *common, "--from", os.path.join(work, "src", "payload"),
                     "--order", "shuffle", "--seed", "7").stdout)
    print("write --order shuffle --seed 7: written=%s" % out["written"])
    out = fields_of(run_tool(dltool, "storage", "complete", *common).stdout)
    check(out["part_files"] == "0", "part files left: " + out["part_files"])
    for name in ["Data/one.bin", "Data/Empty/zero.txt", "Docs/three.bin"]:
        run_tool("cmp", os.path.join(root, name), os.path.join(work, "src", "payload", name))
    entries = listing(root)
    check(not any(p.endswith(".part") for p, _ in entries), "a .part remains")
    check(not os.path.exists(os.path.join(root, "Data/x.hidden_file__")), "the hidden path exists")
    print("complete: cmp of every file passes, no .part, hidden path absent")
    out = fields_of(run_tool(dltool, "storage", "write", *common, "--from", os.path.join(work, "src", "payload"),
                     "--pieces", "0").stdout)
    check(out["written"] == "1", "piece 0 not written again")
    run_tool("cmp", os.path.join(root, "Data/one.bin"), os.path.join(work, "src", "payload", "Data/one.bin"))
    print("second write of piece 0 into the completed folder: written=1, still equal")


def footer_block(size, magic=True, length=None):
    block = bytearray(b"f" * size)
    if not magic:
        block[:40] = b"\0" * 40
    struct.pack_into("<Ii", block, size - 8, 0x4D455441, -(size - 8) if length is None else length)
    return bytes(block)


def check_trailer(dltool, work):
    torrent = three_file_torrent(work)
    target = os.path.join(work, "dl")
    common = ["--torrent", torrent, "--folder", target]
    # The first file that holds data (the list begins with the empty one).
    host = os.path.join(target, "payload", "Data", "one.bin.part")
    run_tool(dltool, "storage", "init", *common)
    run_tool(dltool, "storage", "write", *common, "--from", os.path.join(work, "src", "payload"), "--pieces", "0")
    data_length = os.path.getsize(host)
    run_tool(dltool, "storage", "trailer", *common, "--set", "4096")
    check(os.path.getsize(host) == data_length + 4096, "no 4096 bytes appended")
    out = fields_of(run_tool(dltool, "storage", "init", *common).stdout)
    check(out["trailer"] == "4096" and out["host_size"] == str(data_length), "trailer not found: %r" % out)
    print("trailer --set 4096: host grew by 4096; next init trailer=%s host_size=%s (data length %d)"
          % (out["trailer"], out["host_size"], data_length))

    meta = os.path.join(work, "Installer.tor")
    shutil.copy(torrent, meta)
    meta_size = os.path.getsize(meta)
    with_host = common + ["--meta-host", meta]
    run_tool(dltool, "storage", "trailer", *with_host, "--set", "1000")
    check(os.path.getsize(meta) == meta_size + 1000, "meta host did not grow by 1000")
    for i in range(3):
        out = fields_of(run_tool(dltool, "storage", "init", *with_host).stdout)
        check(out["trailer"] == "1000", "run %d: trailer=%s" % (i, out["trailer"]))
        check(os.path.getsize(meta) == meta_size + 1000, "run %d: meta host size %d" % (i, os.path.getsize(meta)))
        print("meta host run %d: trailer=1000, FILE size %d unchanged" % (i + 1, os.path.getsize(meta)))
    fields_of(run_tool(dltool, "torrent", "info", meta).stdout)  # still loads with its trailer

    for name, tail in [("no magic", footer_block(300, magic=False)), ("positive length", footer_block(300, length=50))]:
        other = os.path.join(work, "other-" + name.replace(" ", "-"))
        shutil.rmtree(other, ignore_errors=True)
        part = os.path.join(other, "payload", "Data", "one.bin.part")
        os.makedirs(os.path.dirname(part))
        with open(part, "wb") as f:
            f.write(make_payload.payload_bytes(3, name, 5000) + tail)
        size, digest = os.path.getsize(part), sha1(part)
        out = fields_of(run_tool(dltool, "storage", "init", "--torrent", torrent, "--folder", other).stdout)
        check(out["trailer"] == "0", name + ": trailer=" + out["trailer"])
        check(os.path.getsize(part) == size and sha1(part) == digest, name + ": the .part changed")
        print("%s: trailer=0, size %d and sha1 %s kept" % (name, size, digest))


def check_faults(dltool, work):
    torrent = three_file_torrent(work)
    target = os.path.join(work, "dl")
    common = ["--torrent", torrent, "--folder", target]
    result = run_tool(dltool, "--fail", "116:3", "storage", "write", *common, "--from",
                 os.path.join(work, "src", "payload"), expect=1)
    out = fields_of(result.stdout)
    check(out.get("error") == "8", "error code: %r" % out)
    print("--fail 116:3: exit 1, written=%s failed_piece=%s error=%s" % (out["written"], out["failed_piece"],
                                                                         out["error"]))
    info = fields_of(run_tool(dltool, "torrent", "info", torrent).stdout)
    with open(torrent, "rb") as f:
        raw = f.read()
    pieces_at = raw.index(b"6:pieces") + len(b"6:pieces")
    colon = raw.index(b":", pieces_at)
    digests = raw[colon + 1:colon + 1 + int(raw[pieces_at:colon])]
    total = int(info["total_length"])
    for piece in range(int(out["written"])):
        length = min(PIECE, total - piece * PIECE)
        got = fields_of(run_tool(dltool, "storage", "read", *common, "--offset", str(piece * PIECE), "--length",
                         str(length)).stdout)
        expected = digests[piece * 20:piece * 20 + 20].hex()
        # The hidden file's share reads as zeros, so a piece that covers it cannot match.
        covers_hidden = piece * PIECE < 49000 and piece * PIECE + length > 40000
        check(covers_hidden or got["sha1"] == expected, "piece %d changed" % piece)
    print("pieces written before the fault read back with their digests")


def main():
    if len(sys.argv) != 3 or sys.argv[2] not in ("hostile", "roundtrip", "trailer", "faults"):
        sys.exit(__doc__)
    if shutil.which("mktorrent") is None:
        print("mktorrent is not installed")
        sys.exit(77)
    dltool = os.path.abspath(sys.argv[1])
    work = tempfile.mkdtemp(prefix="storage-checks-")
    try:
        globals()["check_" + sys.argv[2]](dltool, work)
    finally:
        shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    main()
