#!/usr/bin/env python3
"""Writes the Mach-O fixtures of the version reader (standard library only).

  make_macho.py OUT

Thin executables x86_64, i386 (little-endian), ppc and ppc64 (big-endian);
universal files fat-ppc-i386, fat-ppc-only and fat-i386-ppc-i386; and the
malformed files bad-*. Each good slice carries a __TEXT,CORVALDECOMPONEN
section with a component description whose build number names the slice
(see VERSIONS), and a decoy section of the same name in __DATA. The
section name field holds 16 bytes, so "CORVALDECOMPONENT" is stored cut.
"""
import os
import struct
import sys

SECTION = b"CORVALDECOMPONEN"
# Build numbers by slice, so a reader of the wrong slice is seen at once.
VERSIONS = {"x86_64": 64, "i386": 386, "ppc": 750, "ppc64": 970}
ARCHES = {
    # name: (cputype, cpusubtype, 64-bit, big-endian)
    "x86_64": (0x01000007, 3, True, False),
    "i386": (7, 3, False, False),
    "ppc": (18, 0, False, True),
    "ppc64": (0x01000012, 0, True, True),
}
LC_SEGMENT, LC_SEGMENT_64 = 0x1, 0x19


def component_xml(arch):
    return ('<?xml version="1.0" encoding="utf-8"?>\n<components>\n  <component>\n'
            '    <product>Nxlk</product>\n    <name>Mac</name>\n    <version>1.0.0.%d</version>\n'
            '  </component>\n</components>\n' % VERSIONS[arch]).encode()


def name16(text):
    return text.ljust(16, b"\0")[:16]


def thin(arch, text=None, overrides=None):
    """A thin executable; overrides may replace named fields to damage it."""
    o = overrides or {}
    cputype, subtype, is64, big = ARCHES[arch]
    e = ">" if big else "<"
    text = component_xml(arch) if text is None else text
    header_size = 32 if is64 else 28
    seg_size = 72 if is64 else 56
    sect_size = 80 if is64 else 68
    code = b"\x90" * 16
    body = text + b"\0" * (16 - len(text) % 16 + 16)   # zero padding after the text
    decoy = b"<component><product>Bad</product></component>\0\0"

    commands_size = seg_size + (seg_size + 2 * sect_size) + (seg_size + sect_size)
    data_start = (header_size + commands_size + 15) // 16 * 16
    code_off = data_start
    text_off = code_off + len(code)
    decoy_off = text_off + len(body)
    file_size = decoy_off + len(decoy)

    base = 0x100000000 if is64 else 0x1000

    def segment(name, nsects, fileoff, filesize, cmdsize=None):
        cmdsize = seg_size + nsects * sect_size if cmdsize is None else cmdsize
        # __PAGEZERO maps nothing of the file and covers everything below base.
        vmaddr, vmsize = (0, base) if name == b"__PAGEZERO" else (base + fileoff, filesize)
        if is64:
            return struct.pack(e + "II16sQQQQiiII", LC_SEGMENT_64, cmdsize, name16(name), vmaddr, vmsize,
                               fileoff, filesize, 7, 5, nsects, 0)
        return struct.pack(e + "II16sIIIIiiII", LC_SEGMENT, cmdsize, name16(name), vmaddr, vmsize, fileoff,
                           filesize, 7, 5, nsects, 0)

    def section(sect, seg, offset, size):
        if is64:
            return struct.pack(e + "16s16sQQIIIIIIII", name16(sect), name16(seg), base + offset, size,
                               offset, 4, 0, 0, 0, 0, 0, 0)
        return struct.pack(e + "16s16sIIIIIIIII", name16(sect), name16(seg), base + offset, size, offset, 4,
                           0, 0, 0, 0, 0)

    text_size = o.get("section_size", len(body))
    text_offset = o.get("section_offset", text_off)
    nsects = o.get("nsects", 2)
    commands = (segment(b"__PAGEZERO", 0, 0, 0)
                + segment(b"__TEXT", nsects, 0, decoy_off, cmdsize=seg_size + 2 * sect_size)
                + section(b"__text", b"__TEXT", code_off, len(code))
                + section(SECTION, b"__TEXT", text_offset, text_size)
                + segment(b"__DATA", 1, decoy_off, len(decoy))
                + section(SECTION, b"__DATA", decoy_off, len(decoy)))
    assert len(commands) == commands_size
    ncmds = o.get("ncmds", 3)
    sizeofcmds = o.get("sizeofcmds", commands_size)
    magic = 0xFEEDFACF if is64 else 0xFEEDFACE
    header = struct.pack(e + "IiiIIII", magic, cputype, subtype, 2, ncmds, sizeofcmds, 0)
    if is64:
        header += b"\0" * 4
    if "first_cmdsize" in o:
        commands = commands[:4] + struct.pack(e + "I", o["first_cmdsize"]) + commands[8:]
    image = header + commands
    image += b"\0" * (data_start - len(image)) + code + body + decoy
    assert len(image) == file_size
    return image


def fat(slices, overrides=None):
    o = overrides or {}
    count = o.get("nfat", len(slices))
    table = b""
    data = b""
    offset = 4096
    images = []
    for arch in slices:
        image = thin(arch)
        cputype, subtype, _, _ = ARCHES[arch]
        slice_offset = o.get("slice_offset", offset)
        table += struct.pack(">iiIII", cputype, subtype, slice_offset, len(image), 12)
        images.append((offset, image))
        offset = (offset + len(image) + 4095) // 4096 * 4096
    out = bytearray(struct.pack(">II", 0xCAFEBABE, count) + table)
    for at, image in images:
        out += b"\0" * (at - len(out))
        out += image
    return bytes(out)


def bad_files():
    return {
        "bad-cmdsize-0": thin("x86_64", overrides={"first_cmdsize": 0}),
        "bad-cmdsize-4": thin("x86_64", overrides={"first_cmdsize": 4}),
        "bad-cmdsize-7": thin("i386", overrides={"first_cmdsize": 7}),
        "bad-ncmds-max": thin("x86_64", overrides={"ncmds": 0xFFFFFFFF}),
        "bad-sizeofcmds-past-end": thin("ppc", overrides={"sizeofcmds": 0x7FFFFFF0}),
        "bad-nfat-huge": fat(["ppc", "i386"], overrides={"nfat": 10 ** 9}),
        "bad-nfat-zero": fat(["i386"], overrides={"nfat": 0}),
        "bad-slice-past-end": fat(["i386"], overrides={"slice_offset": 1 << 30}),
        "bad-section-past-end": thin("ppc64", overrides={"section_offset": 1 << 20}),
        "bad-section-huge": thin("i386", overrides={"section_size": 0xFFFFFFFF}),
        "bad-truncated-header": struct.pack("<I", 0xFEEDFACF) + b"\x07\0\0\x01\3\0",
        "bad-million-sections": thin("x86_64", overrides={"nsects": 10 ** 6}),
        "bad-magic": b"\x7fELF" + b"\0" * 60,
        "bad-no-section": thin("i386", text=b"x", overrides={"ncmds": 1}),
    }


def write_all(out):
    os.makedirs(out, exist_ok=True)
    files = {arch: thin(arch) for arch in ARCHES}
    files["fat-ppc-i386"] = fat(["ppc", "i386"])
    files["fat-ppc-only"] = fat(["ppc"])
    files["fat-i386-ppc-i386"] = fat(["i386", "ppc", "i386"])
    files.update(bad_files())
    for name, data in files.items():
        with open(os.path.join(out, name), "wb") as f:
            f.write(data)
    return len(files)


def main():
    if len(sys.argv) != 2:
        sys.exit(__doc__)
    print("macho fixtures: %d" % write_all(sys.argv[1]))


if __name__ == "__main__":
    main()
