#!/usr/bin/env python3
"""dltool's wrapper group as a shell user runs it.

  wrapper_checks.py DLTOOL CHECK

CHECK is one of
  resume  feed --stop-after 50% on 64 pieces saves a trailer on the first
          data file; resume loads it without hashing and with the same have;
          after the second data file is touched, resume hashes every place
          on disk instead;
  bad     feed --corrupt 7 stopped right after the damaged copy saves a
          trailer that does not mark piece 7; run to the end, it counts one
          bad copy and still completes, and the files equal the source;
  relocation  leftover files of every place but the last one, with pieces 5
          and 2 swapped and the short last piece at place 0
          (permute_payload.py): check finds the untouched pieces and the
          last one at place 0 by the digest of its length (N-3 of N), feed
          completes the rest and the files equal the source; the same with
          only 40 places on disk;
  faults  feed under --fail 116:5 stops with io_error=1 and the next check
          finds exactly the pieces had before the fault;
  hostile the trailer of feed --stop-after 50% damaged by each case of
          mutate_trailer.py: resume refuses it (meta_loaded=0), hashes every
          place on disk, finds the same have and leaves every data file as
          it was; the tool's rebuild without damage still loads; a host
          whose data is complete keeps it behind a damaged footer.
Work goes to a temporary folder.
"""
import filecmp
import hashlib
import os
import shutil
import subprocess
import sys
import tempfile

sys.dont_write_bytecode = True
from toolrun import check, run  # noqa: E402
HERE = os.path.dirname(os.path.abspath(__file__))
MAKE_PAYLOAD = os.path.join(HERE, "make_payload.py")
MUTATE = os.path.join(HERE, "mutate_trailer.py")
FILES = ["a.bin:700000", "b.bin:300000", "c.bin:48000"]  # 64 pieces of 16 KiB, the last one short


def hashed_lines(logs):
    count = 0
    for folder, _, files in os.walk(logs):
        if "storageinit.log" in files:
            with open(os.path.join(folder, "storageinit.log"), encoding="latin-1") as log:
                count += log.read().count("\t")
    return count


def main():
    dltool, name = sys.argv[1], sys.argv[2]
    with tempfile.TemporaryDirectory() as work:
        src = os.path.join(work, "src")
        subprocess.run([sys.executable, MAKE_PAYLOAD, "payload", src, "--seed", "3"] + FILES, check=True,
                       capture_output=True)
        torrent = os.path.join(work, "t.torrent")
        run(dltool, "torrent", "make", "--piece-length", "16384", "--out", torrent, src)
        dl = os.path.join(work, "dl")
        logs = os.path.join(work, "logs")
        common = ["--torrent", torrent, "--folder", dl, "--log", logs]
        if name == "resume":
            fed = run(dltool, "wrapper", "feed", *common, "--from", src, "--stop-after", "50%")
            check(fed["have"] == "32/64" and fed["io_error"] == "0", "feed: %r" % fed)
            host = os.path.join(dl, "src", "a.bin.part")
            check(os.path.getsize(host) - 32 * 16384 == int(fed["trailer"]), "host size %d" % os.path.getsize(host))
            before = hashed_lines(logs)
            again = run(dltool, "wrapper", "resume", *common)
            check(again["meta_loaded"] == "1" and again["have"] == fed["have"], "resume: %r" % again)
            check(hashed_lines(logs) == before, "resume hashed pieces")
            os.utime(os.path.join(dl, "src", "b.bin.part"), (0, os.path.getmtime(host) - 3600))
            touched = run(dltool, "wrapper", "resume", *common)
            check(touched["meta_loaded"] == "0" and touched["have"] == fed["have"], "touched: %r" % touched)
            check(hashed_lines(logs) == before + 32, "touched: %d lines" % (hashed_lines(logs) - before))
        elif name == "bad":
            # Stopped right after the damaged copy: the trailer saved then does not mark piece 7.
            early = run(dltool, "wrapper", "feed", *common, "--from", src, "--pieces", "7", "--corrupt", "7",
                        "--stop-after", "1")
            check(early["bad_pieces"] == "1" and early["have"] == "0/64" and int(early["trailer"]) > 0,
                  "early: %r" % early)
            again = run(dltool, "wrapper", "resume", *common)
            check(again["meta_loaded"] == "1" and again["have"] == "0/64", "resume: %r" % again)
            shutil.rmtree(dl)
            fed = run(dltool, "wrapper", "feed", *common, "--from", src, "--source", "peer", "--corrupt", "7")
            check(fed["bad_pieces"] == "1" and fed["have"] == "64/64" and fed["complete"] == "1", "feed: %r" % fed)
            for entry in FILES:
                path = entry.split(":")[0]
                check(filecmp.cmp(os.path.join(dl, "src", path), os.path.join(src, path), shallow=False), path)
        elif name == "relocation":
            # Every place but the last on disk; then only 40, which leaves 24 holes to fill and moves.
            for places, have, holes in ((63, "61/64", "1"), (40, "38/64", "24")):
                shutil.rmtree(dl, ignore_errors=True)
                subprocess.run([sys.executable, os.path.join(HERE, "permute_payload.py"), src,
                                os.path.join(dl, "src"), "--piece-length", "16384", "--files", "a.bin,b.bin,c.bin",
                                "--swap", "5:2", "--copy", "63:0", "--places", str(places)], check=True)
                checked = run(dltool, "wrapper", "check", *common)
                check(checked["have"] == have and checked["relocated"] == "1" and checked["holes"] == holes,
                      "check: %r" % checked)
                fed = run(dltool, "wrapper", "feed", *common, "--from", src, "--pieces", "missing")
                check(fed["have"] == "64/64" and fed["complete"] == "1", "feed: %r" % fed)
                for entry in FILES:
                    path = entry.split(":")[0]
                    check(filecmp.cmp(os.path.join(dl, "src", path), os.path.join(src, path), shallow=False), path)
        elif name == "faults":
            fed = run(dltool, "--fail", "116:5", "wrapper", "feed", *common, "--from", src)
            check(fed["io_error"] == "1" and fed["have"] == "2/64", "feed: %r" % fed)
            checked = run(dltool, "wrapper", "check", *common)
            check(checked["have"] == "2/64", "check: %r" % checked)
        elif name == "hostile":
            fed = run(dltool, "wrapper", "feed", *common, "--from", src, "--stop-after", "50%")
            check(fed["have"] == "32/64", "feed: %r" % fed)
            host = os.path.join(dl, "src", "a.bin.part")
            saved = os.path.join(work, "host.saved")
            shutil.copyfile(host, saved)
            parts = [os.path.join(dl, "src", entry.split(":")[0] + ".part") for entry in FILES]
            cases = subprocess.run([sys.executable, MUTATE, host, "--list"], check=True, capture_output=True,
                                   text=True).stdout.split()
            for case in cases:
                # Only the host is rewritten: the others keep the times the stamp was taken over.
                with open(saved, "rb") as source, open(host, "r+b") as target:
                    target.write(source.read())
                    target.truncate()
                subprocess.run([sys.executable, MUTATE, host, case], check=True, capture_output=True)
                before = [hashlib.sha1(open(path, "rb").read()).hexdigest() for path in parts]
                lines = hashed_lines(logs)
                again = run(dltool, "wrapper", "resume", *common)
                loads = case == "rebuild"
                check(again["meta_loaded"] == ("1" if loads else "0") and again["have"] == fed["have"],
                      "%s: %r" % (case, again))
                check(hashed_lines(logs) - lines == (0 if loads else 32), "%s: hashed %d" % (case, hashed_lines(logs) - lines))
                after = [hashlib.sha1(open(path, "rb").read()).hexdigest() for path in parts]
                check(before == after, "%s: data files changed" % case)
            # A host whose data is all there, behind a footer that is not a trailer's: only the bytes beyond
            # its length go, and the check finds every piece again.
            full = os.path.join(work, "full")
            common = ["--torrent", torrent, "--folder", full, "--log", logs]
            fed = run(dltool, "wrapper", "feed", *common, "--from", src, "--stop-after", "50")
            check(fed["have"] == "50/64", "feed: %r" % fed)
            host = os.path.join(full, "src", "a.bin.part")
            with open(host, "r+b") as f:
                f.seek(-8, os.SEEK_END)
                f.write(b"XTEM")
            again = run(dltool, "wrapper", "check", *common)
            check(again["have"] == "50/64" and os.path.getsize(host) == 700000, "damaged footer: %r" % again)
        else:
            sys.exit("unknown check " + name)


if __name__ == "__main__":
    main()
