#!/usr/bin/env python3
"""repacktool ogg2wav against Debian's reference decoder and bad input.

    ogg_checks.py REPACKTOOL reference|bad-input

The Ogg set is made by repack_fixtures.py ogg in a temporary folder.
    reference  each good stream decodes to oggdec's samples behind the header
               Python's wave module writes; the silent stream gives that
               header for no samples.
    bad-input  six channels, two rates, no bytes and a program's bytes each
               exit 1 with their "3: " line and leave no output file.
"""
import io
import os
import subprocess
import sys
import tempfile
import wave

HERE = os.path.dirname(os.path.abspath(__file__))


def run(tool, *args):
    return subprocess.run([tool, *args], capture_output=True, text=True)


def fail(message):
    sys.stderr.write("FAIL: %s\n" % message)
    return 1


def python_header(channels, rate, total):
    out = io.BytesIO()
    with wave.open(out, "wb") as w:
        w.setnchannels(channels)
        w.setsampwidth(2)
        w.setframerate(rate)
        w.writeframes(b"")
    header = bytearray(out.getvalue())
    header[4:8] = (36 + total).to_bytes(4, "little")
    header[40:44] = total.to_bytes(4, "little")
    return bytes(header)


def reference(tool, ogg, work):
    for name, channels, rate in [("mono22050", 1, 22050), ("stereo44100", 2, 44100), ("chained", 2, 44100),
                                 ("silent", 2, 44100)]:
        out = os.path.join(work, name + ".wav")
        result = run(tool, "ogg2wav", os.path.join(ogg, name + ".ogg"), out)
        if result.returncode != 0 or result.stdout != "0: \n":
            return fail("%s: exit %d, %r %r" % (name, result.returncode, result.stdout, result.stderr))
        with open(out, "rb") as f:
            image = f.read()
        with open(os.path.join(ogg, name + ".raw"), "rb") as f:
            raw = f.read()
        if image[44:] != raw:
            return fail("%s: samples differ from oggdec's" % name)
        if image[:44] != python_header(channels, rate, len(raw)):
            return fail("%s: header differs from Python's" % name)
        with wave.open(out) as w:
            if (w.getnchannels(), w.getframerate(), w.getsampwidth()) != (channels, rate, 2):
                return fail("%s: wave reads %s" % (name, (w.getnchannels(), w.getframerate(), w.getsampwidth())))
    return 0


def bad_input(tool, ogg, work):
    program = os.path.join(work, "bash.ogg")
    with open("/bin/sh", "rb") as f, open(program, "wb") as g:
        g.write(f.read(4096))
    cases = [(os.path.join(ogg, "six.ogg"), "channels=6"),
             (os.path.join(ogg, "mixed.ogg"), "sample rate not constant, 22050:44100"),
             (os.path.join(ogg, "empty.ogg"), "ov_open_callbacks="),
             (program, "ov_open_callbacks=")]
    out = os.path.join(work, "x.wav")
    for path, text in cases:
        for checked in (True, False):
            args = ["ogg2wav"] + (["--checked"] if checked else []) + [path, out]
            result = run(tool, *args)
            expected = text if checked else "Couldn't decompress Ogg data. "
            line = result.stdout.splitlines()[0] if result.stdout else ""
            if result.returncode != 1 or not line.startswith("3: ") or expected not in line:
                return fail("%s: exit %d, %r" % (" ".join(args), result.returncode, result.stdout))
            if os.path.exists(out):
                return fail("%s: wrote %s" % (" ".join(args), out))
    # Usage errors and unreadable input exit 2.
    for args in (["ogg2wav", "only-one"], ["ogg2wav", os.path.join(work, "missing.ogg"), out]):
        result = run(tool, *args)
        if result.returncode != 2 or os.path.exists(out):
            return fail("%s: exit %d" % (" ".join(args), result.returncode))
    return 0


def main(argv):
    if len(argv) != 3 or argv[2] not in ("reference", "bad-input"):
        sys.stderr.write(__doc__)
        return 2
    with tempfile.TemporaryDirectory() as work:
        ogg = os.path.join(work, "ogg")
        subprocess.run([sys.executable, "-B", os.path.join(HERE, "repack_fixtures.py"), "ogg", ogg], check=True)
        check = reference if argv[2] == "reference" else bad_input
        return check(argv[1], ogg, work)


if __name__ == "__main__":
    sys.exit(main(sys.argv))
