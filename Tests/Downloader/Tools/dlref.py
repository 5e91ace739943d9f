#!/usr/bin/env python3
"""Reference of the downloader's encodings and of its statistics report.

Standard library only. Commands:

  dlref.py serve REQUESTS       answers one request per line (below)
  dlref.py report FILE.json     the lines that `dltool report FILE.json` prints
  dlref.py util-check DLTOOL [--count N] [--seed S]
                                random byte strings through `dltool util`,
                                compared with this reference; exit 1 on a
                                difference

A request line holds tab-separated fields, bytes in hexadecimal:
  urlescape HEX | unprintable HEX STRICT | b64enc HEX SIZE | b64dec HEX SIZE
  split HEX SEPHEX | join SEPHEX HEX... | spliturl HEX | report FILE.json
and is answered with one line of tab-separated hexadecimal fields:
  urlescape, unprintable: the text; b64enc: the characters written and
  then the bytes of the whole buffer after the call (the buffer starts as
  0xEE); b64dec: likewise; split: the pieces; join: the text; spliturl:
  scheme, host, path (each "-" when it is left unset); report: the message.
"""

import json
import random
import subprocess
import sys

KEPT_URL = set(b"ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789_.-/")
STRICT = set(b'"*/:<>?\\|')
ALPHABET = b"ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/"
HEXDIGITS = "0123456789ABCDEF"


def hexof(data):
    return "".join(HEXDIGITS[b >> 4] + HEXDIGITS[b & 15] for b in data)


def url_escape(data):
    out = bytearray()
    for b in data:
        if b in KEPT_URL:
            out.append(b)
        else:
            out += b"%" + hexof([b]).encode()
    return bytes(out)


def escape_unprintable(data, strict):
    out = bytearray()
    for b in data:
        if 32 <= b <= 126 and not (strict and b in STRICT):
            out.append(b)
        else:
            out += hexof([b]).encode()
    return bytes(out)


def split_text(data, sep):
    return data.split(sep)


def join_texts(pieces, sep):
    out = b""
    for p in pieces:
        if not p:
            continue
        if out and sep and not out.endswith(sep) and not p.startswith(sep):
            out += sep
        out += p
    return out


def split_url(url):
    """(scheme, host, path); None where the out value is left unchanged."""
    scheme = host = None
    found = b"http://" in url
    start = 0
    if found:
        scheme = url[:7]
        start = 7
    slash = url.find(b"/", start)
    if slash < 0:
        slash = 6 if found else -1
    else:
        host = url[start:slash]
    return scheme, host, url[slash + 1:]


def base64_encode(data, out_size):
    """(characters written, the buffer of out_size bytes afterwards)."""
    buf = bytearray(b"\xee" * out_size)
    if out_size == 0:
        return 0, bytes(buf)
    n = 0
    for i in range(0, len(data), 3):
        if not n + 4 < out_size:
            break
        group = data[i:i + 3]
        v = int.from_bytes(group + b"\0" * (3 - len(group)), "big")
        chars = [ALPHABET[(v >> s) & 63] for s in (18, 12, 6, 0)]
        if len(group) < 3:
            chars[3] = ord("=")
        if len(group) < 2:
            chars[2] = ord("=")
        buf[n:n + 4] = bytes(chars)
        n += 4
    buf[n] = 0
    return n, bytes(buf)


def b64value(c):
    i = ALPHABET.find(bytes([c]))
    return i if i >= 0 else 0


def base64_decode(text, out_size):
    buf = bytearray(b"\xee" * out_size)
    n = 0
    i = 0
    while i + 4 <= len(text) and n + 3 < out_size:
        v = 0
        for c in text[i:i + 4]:
            v = v << 6 | b64value(c)
        buf[n:n + 3] = v.to_bytes(3, "big")
        n += 3
        i += 4
    return n, bytes(buf)


def cut_utf8(data, limit):
    if len(data) <= limit:
        return data
    end = limit
    while end > 0 and limit - end < 3 and data[end] & 0xC0 == 0x80:
        end -= 1
    if data[end] & 0xC0 == 0x80:
        end = limit
    return data[:end]


def u32(v):
    return v & 0xFFFFFFFF


def report(description):
    """The lines of `dltool report` for a description (a dict)."""
    d = description
    lines = []
    announce = [d.get("announceAppCode", ""), d.get("announceVersion", ""), d.get("announceLocale", "")]
    info = any(k in d for k in ("appCode", "version", "locale"))
    samples = d.get("speedSamples", [])
    start = d.get("startTime", 0)
    if info and start != 0:
        mn = min(samples) if samples else 0x7FFFFFFF
        mx = max(samples + [0]) if samples else 0
        complete, end = d.get("completeTime", 0), d.get("endTime", 0)
        if complete:
            td, ts = u32(complete - start), u32(end - complete)
        else:
            td, ts = u32(end - start), 0
        bad = (u32(d.get("rechecks", 0) << 16) + (1 if d.get("brokenPieces", 0) else 0)
               + (2 if d.get("httpBadPieces", 0) else 0) + (4 if d.get("peerBadPieces", 0) else 0)
               + (8 if d.get("streamingBadPieces", 0) else 0))
        dn, p2p = d.get("downloaded", 0), d.get("downloadedP2P", 0)
        dnd = (dn - p2p) & 0xFFFFFFFFFFFFFFFF
        if dnd >= 1 << 63:
            dnd -= 1 << 64
        dev = url_escape(cut_utf8(d.get("device", "").encode("utf-8", "surrogateescape"), 20)).decode()
        parts = ["bg", d.get("background", 0), "bj", d.get("localService", 0), "nbj", d.get("maxLocalPeers", 0),
                 "bn", d.get("behindNat", -1), "upnp", d.get("upnpState", -1), "dev", dev,
                 "dn", dn, "dnp2p", p2p, "dnd", dnd, "dnb", d.get("downloadedLocal", 0),
                 "dni", d.get("downloadedFast", 0), "up", d.get("uploaded", 0), "upi", d.get("uploadedFast", 0),
                 "upb", d.get("uploadedLocal", 0)]
        if mn != 0x7FFFFFFF:
            parts += ["mnsp", mn, "mxsp", mx]
        parts += ["bad", u32(bad), "td", td, "ts", ts, "ti", d.get("infoHashText", "")]
        message = ",".join(str(p) for p in parts)
        lines += ["sent=1", "message=" + message, "app=" + d.get("appCode", ""),
                  "version=" + d.get("version", ""), "locale=" + d.get("locale", "")]
    else:
        lines.append("sent=0")
    lines += ["restored-app=" + announce[0], "restored-version=" + announce[1], "restored-locale=" + announce[2]]
    return lines


def load(path):
    """A description; bytes that are not UTF-8 (a gateway's device name) are kept."""
    with open(path, encoding="utf-8", errors="surrogateescape") as f:
        return json.load(f)


def answer(fields):
    op, args = fields[0], fields[1:]
    b = bytes.fromhex
    if op == "urlescape":
        return [hexof(url_escape(b(args[0])))]
    if op == "unprintable":
        return [hexof(escape_unprintable(b(args[0]), args[1] == "1"))]
    if op in ("b64enc", "b64dec"):
        fn = base64_encode if op == "b64enc" else base64_decode
        n, buf = fn(b(args[0]), int(args[1]))
        return [str(n), hexof(buf)]
    if op == "split":
        return [hexof(p) for p in split_text(b(args[0]), b(args[1]))]
    if op == "join":
        return [hexof(join_texts([b(a) for a in args[1:]], b(args[0])))]
    if op == "spliturl":
        return ["-" if v is None else hexof(v) for v in split_url(b(args[0]))]
    if op == "report":
        lines = report(load(args[0]))
        message = [l for l in lines if l.startswith("message=")]
        return [hexof(message[0][8:].encode()) if message else "-"]
    raise SystemExit("unknown request " + op)


def serve(path):
    with open(path) as f:
        for line in f:
            line = line.rstrip("\n")
            if line:
                print("\t".join(answer(line.split("\t"))))


def random_bytes(rng):
    kind = rng.randrange(4)
    n = rng.choice([0, 1, 2, 3, 4, 5, rng.randrange(64), rng.randrange(200)])
    if kind == 0:
        return bytes(rng.randrange(256) for _ in range(n))
    if kind == 1:  # printable, with the characters the encodings treat apart
        return bytes(rng.choice(b'ab/:.-_ %*?<>|"\\,=+') for _ in range(n))
    if kind == 2:  # URL-like
        parts = [b"http://", b"host", b"/", b"a", b"//", b"x.y", b"http:/", b""]
        return b"".join(rng.choice(parts) for _ in range(rng.randrange(6)))
    return bytes(rng.choice(ALPHABET + b"=!") for _ in range(n))


def expected_tool_lines(cmd, data, sep, size):
    """What `dltool util ... --hex` prints, as a list of lines."""
    if cmd == "urlescape":
        return ["result=" + url_escape(data).decode()]
    if cmd == "unprintable":
        return ["result=" + escape_unprintable(data, False).decode()]
    if cmd == "unprintable-strict":
        return ["result=" + escape_unprintable(data, True).decode()]
    if cmd == "base64-encode":
        n, buf = base64_encode(data, size)
        return ["result=" + buf[:n].decode(), "count=%d" % n]
    if cmd == "base64-decode":
        n, buf = base64_decode(data, size)
        return ["result=" + hexof(buf[:n]), "count=%d" % n]
    if cmd == "split":
        pieces = split_text(data, sep)
        return ["count=%d" % len(pieces)] + ["piece=" + hexof(p) for p in pieces]
    if cmd == "join":
        return ["result=" + hexof(join_texts(data, sep))]
    if cmd == "split-url":
        scheme, host, path = split_url(data)
        return ["scheme=" + hexof(scheme or b""), "host=" + hexof(host or b""), "path=" + hexof(path)]
    raise ValueError(cmd)


def tool_arguments(cmd, data, sep, size):
    if cmd == "unprintable-strict":
        return ["unprintable", "--strict", "--hex", hexof(data)]
    if cmd in ("base64-encode", "base64-decode"):
        return [cmd, "--size", str(size), "--hex", hexof(data)]
    if cmd == "split":
        return [cmd, sep.decode(), "--hex", hexof(data)]
    if cmd == "join":
        return [cmd, sep.decode(), "--hex"] + [hexof(p) for p in data]
    return [cmd, "--hex", hexof(data)]


def util_check(dltool, count, seed):
    rng = random.Random(seed)
    cases = []
    for _ in range(count):
        data = random_bytes(rng)
        sep = bytes([rng.choice(b",/;: ")])
        for cmd in ("urlescape", "unprintable", "unprintable-strict", "split", "split-url"):
            cases.append((cmd, data, sep, 0))
        cases.append(("join", split_text(data, sep) + [sep, b""], sep, 0))
        for size in range(0, 81):
            cases.append(("base64-encode", data, sep, size))
            cases.append(("base64-decode", url_escape(data)[:size % 23 * 4 + size % 4] if size % 2 else data, sep,
                          size))
    batch = "".join("\t".join(tool_arguments(*c)) + "\n" for c in cases)
    run = subprocess.run([dltool, "util", "--batch"], input=batch.encode(), stdout=subprocess.PIPE, check=False)
    if run.returncode != 0:
        print("dltool util --batch exited %d" % run.returncode)
        return 1
    outputs, current = [], []
    for line in run.stdout.decode("latin-1").splitlines():
        if line == "end":
            outputs.append(current)
            current = []
        else:
            current.append(line)
    failures = 0
    for i, case in enumerate(cases):
        got = outputs[i] if i < len(outputs) else None
        want = expected_tool_lines(*case)
        if got != want:
            failures += 1
            if failures <= 10:
                print("difference for", tool_arguments(*case), "\n  dltool:", got, "\n  dlref: ", want)
    # The single-command form answers as the batch does.
    for case in rng.sample(cases, 40):
        single = subprocess.run([dltool, "util"] + tool_arguments(*case), stdout=subprocess.PIPE, check=False)
        if single.returncode != 0 or single.stdout.decode("latin-1").splitlines() != expected_tool_lines(*case):
            failures += 1
            print("single command differs:", tool_arguments(*case), single.stdout)
    print("cases=%d failures=%d" % (len(cases), failures))
    return 1 if failures else 0


def main(argv):
    if len(argv) >= 2 and argv[0] == "serve":
        serve(argv[1])
        return 0
    if len(argv) == 2 and argv[0] == "report":
        print("\n".join(report(load(argv[1]))))
        return 0
    if len(argv) >= 2 and argv[0] == "util-check":
        count, seed = 2000, 45
        rest = argv[2:]
        while rest:
            if rest[0] == "--count":
                count = int(rest[1])
            elif rest[0] == "--seed":
                seed = int(rest[1])
            else:
                break
            rest = rest[2:]
        return util_check(argv[1], count, seed)
    print(__doc__, file=sys.stderr)
    return 2


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
