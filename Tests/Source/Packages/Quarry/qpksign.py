#!/usr/bin/env python3
"""Test-only signer of QPK archives, using the openssl command.

  qpksign.py --key KEY.pem [--text TEXT] [--start N --end N] ARCHIVE
      Inserts the signature block right after the archive end: "NGIS" and
      the k-byte little-endian signature (k = the modulus length). The
      archive's start and end come from the reference reader (qpkref.py
      info) unless given.
  qpksign.py --pubhex KEY.pem
      Prints the modulus and the 4-byte exponent as little-endian hex byte
      strings ("M E"), the form of qpktool auth's --modulus-hex and
      --exponent-hex.

What is signed: the SHA-1 of the bytes [archive start, archive end) followed
by the text. The block is that digest, then k - 21 bytes of 0xA5, then a
final 0x2C; read as a little-endian integer it stays below the modulus. The
signature is block^d mod n: the raw private-key operation of openssl on the
byte-reversed (big-endian) block. "openssl pkeyutl -sign" refuses an input
longer than a digest, so the same operation is asked for as "pkeyutl
-decrypt -pkeyopt rsa_padding_mode:none".
"""
import argparse
import hashlib
import os
import re
import subprocess
import sys
import tempfile

HERE = os.path.dirname(os.path.abspath(__file__))
FILLER = 0xA5
FINAL = 0x2C


def public_numbers(key):
    text = subprocess.run(["openssl", "rsa", "-in", key, "-noout", "-text"], check=True,
                          stdout=subprocess.PIPE, stderr=subprocess.DEVNULL).stdout.decode()
    modulus = subprocess.run(["openssl", "rsa", "-in", key, "-noout", "-modulus"], check=True,
                             stdout=subprocess.PIPE, stderr=subprocess.DEVNULL).stdout.decode()
    n = int(modulus.strip().split("=", 1)[1], 16)
    e = int(re.search(r"publicExponent: (\d+)", text).group(1))
    return n, e


def archive_extent(path):
    out = subprocess.run([sys.executable, os.path.join(HERE, "qpkref.py"), "info", path], check=True,
                         stdout=subprocess.PIPE).stdout.decode()
    values = dict(line.split("=", 1) for line in out.splitlines() if "=" in line)
    return int(values["archive-start"]), int(values["archive-end"])


def sign(key, text, path, start, end):
    n, _ = public_numbers(key)
    k = (n.bit_length() + 7) // 8
    with open(path, "rb") as f:
        data = f.read()
    if start is None or end is None:
        start, end = archive_extent(path)
    digest = hashlib.sha1(data[start:end] + text).digest()
    block = digest + bytes([FILLER]) * (k - 21) + bytes([FINAL])
    with tempfile.TemporaryDirectory() as folder:
        message = os.path.join(folder, "block")
        signature = os.path.join(folder, "signature")
        with open(message, "wb") as f:
            f.write(block[::-1])
        subprocess.run(["openssl", "pkeyutl", "-decrypt", "-inkey", key, "-pkeyopt", "rsa_padding_mode:none",
                        "-in", message, "-out", signature], check=True)
        with open(signature, "rb") as f:
            value = f.read()
    if len(value) != k:
        raise ValueError("openssl gave %d bytes, expected %d" % (len(value), k))
    temporary = path + ".signing"
    with open(temporary, "wb") as f:
        f.write(data[:end] + b"NGIS" + value[::-1] + data[end:])
    os.replace(temporary, path)


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    parser.add_argument("--key")
    parser.add_argument("--text", default="")
    parser.add_argument("--start", type=int)
    parser.add_argument("--end", type=int)
    parser.add_argument("--pubhex", metavar="KEY")
    parser.add_argument("archive", nargs="?")
    args = parser.parse_args()
    if args.pubhex:
        n, e = public_numbers(args.pubhex)
        k = (n.bit_length() + 7) // 8
        print(n.to_bytes(k, "little").hex(), e.to_bytes(4, "little").hex())
        return 0
    if not args.key or not args.archive:
        parser.error("--key and ARCHIVE are needed to sign")
    try:
        sign(args.key, args.text.encode(), args.archive, args.start, args.end)
    except (OSError, ValueError, subprocess.CalledProcessError) as error:
        print("qpksign: %s" % error, file=sys.stderr)
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main())
