"""The Ogg set of the repack checks: repack_fixtures.py ogg OUT.

Python's wave module writes each sound, Debian's oggenc encodes it at
quality 0 and oggdec writes the decoded reference as raw 16-bit signed
little-endian samples (NAME.raw). OUT gets:

    mono22050.ogg    one channel at 22050 Hz
    stereo44100.ogg  two channels at 44100 Hz
    chained.ogg      two streams of the same rate and channels, one after the other
    silent.ogg       a stream with no samples
    six.ogg          six channels
    mixed.ogg        a 22050 Hz stream followed by a 44100 Hz one
    empty.ogg        no bytes at all

and NAME.raw beside mono22050, stereo44100, chained and silent. The
sounds are seeded, so every run makes the same inputs.
"""
import math
import os
import random
import shutil
import struct
import subprocess
import sys
import tempfile
import wave

# name -> (channels, rate, seconds, seed); the parts of a chained file follow.
SOUNDS = {
    "mono22050": (1, 22050, 1.5, 1),
    "stereo44100": (2, 44100, 2.0, 2),
    "silent": (2, 44100, 0.0, 3),
    "six": (6, 44100, 0.5, 4),
}
CHAINS = {
    "chained": [(2, 44100, 0.8, 5), (2, 44100, 0.6, 6)],
    "mixed": [(2, 22050, 0.5, 7), (2, 44100, 0.5, 8)],
}
REFERENCES = ["mono22050", "stereo44100", "chained", "silent"]


def samples(channels, rate, seconds, seed):
    """Interleaved 16-bit samples: a gliding tone per channel with a little noise."""
    rng = random.Random(seed)
    frames = int(rate * seconds)
    out = bytearray()
    for i in range(frames):
        t = i / rate
        for c in range(channels):
            tone = math.sin(2 * math.pi * (220 + 110 * c + 40 * t) * t)
            value = int(12000 * tone + rng.randint(-600, 600))
            out += struct.pack("<h", max(-32768, min(32767, value)))
    return bytes(out)


def write_wav(path, channels, rate, seconds, seed):
    with wave.open(path, "wb") as w:
        w.setnchannels(channels)
        w.setsampwidth(2)
        w.setframerate(rate)
        w.writeframes(samples(channels, rate, seconds, seed))


def encode(work, name, part, out_path):
    wav = os.path.join(work, name + ".wav")
    write_wav(wav, *part)
    # The serial number is fixed so that reruns give the same bytes.
    subprocess.run(["oggenc", "-Q", "-q", "0", "-s", str(1000 + part[3]), "-o", out_path, wav], check=True)


def main(argv):
    if len(argv) != 2:
        sys.stderr.write("usage: repack_fixtures.py ogg OUT\n")
        return 2
    out = argv[1]
    for tool in ("oggenc", "oggdec"):
        if shutil.which(tool) is None:
            sys.stderr.write("%s is missing (Debian package vorbis-tools)\n" % tool)
            return 1
    os.makedirs(out, exist_ok=True)
    work = tempfile.mkdtemp(prefix="oggfix.")
    try:
        for name, part in SOUNDS.items():
            encode(work, name, part, os.path.join(out, name + ".ogg"))
        for name, parts in CHAINS.items():
            with open(os.path.join(out, name + ".ogg"), "wb") as joined:
                for index, part in enumerate(parts):
                    piece = os.path.join(work, "%s%d.ogg" % (name, index))
                    encode(work, "%s%d" % (name, index), part, piece)
                    with open(piece, "rb") as f:
                        joined.write(f.read())
        open(os.path.join(out, "empty.ogg"), "wb").close()
        for name in REFERENCES:
            raw = os.path.join(out, name + ".raw")
            subprocess.run(["oggdec", "-Q", "-R", "-b", "16", "-e", "0", "-s", "1", "-o", raw,
                            os.path.join(out, name + ".ogg")], check=True)
            # oggdec writes nothing at all for a stream without samples.
            if not os.path.exists(raw):
                open(raw, "wb").close()
    finally:
        shutil.rmtree(work, ignore_errors=True)
    return 0
