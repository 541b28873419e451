#!/usr/bin/env python3
"""Writes the example images: tiny files shaped like each format, holding no game."""
import pathlib
import zipfile

here = pathlib.Path(__file__).resolve().parent


def pattern(n, seed):
    x = seed
    out = bytearray()
    for _ in range(n):
        x = (x * 1103515245 + 12345) & 0x7FFFFFFF
        out.append(x >> 16 & 0xFF)
    return bytes(out)


# An SNES-style image: a title block like a cartridge header, then data.
title = b"ZELVOHASH DEMO".ljust(21, b" ")
(here / "demo.sfc").write_bytes(title + bytes([0x20, 0x00, 0x08, 0x00]) + pattern(487, 1))

# An iNES image: header (1 PRG bank, mapper 0, no trainer), then a short PRG.
(here / "demo.nes").write_bytes(b"NES\x1a" + bytes([1, 0, 0, 0]) + bytes(8) + pattern(240, 2))

# A Lynx image: a 64-byte "LYNX" header, then 320 bytes of data.
header = b"LYNX" + bytes([0, 1, 0, 0, 1, 0]) + b"zelvohash demo".ljust(32, b"\0")
(here / "demo.lnx").write_bytes(header.ljust(64, b"\0") + pattern(320, 3))

# A zip of two of them under other names, one in a folder: the scanner hashes
# each member as the image it holds.
with zipfile.ZipFile(here / "demo-set.zip", "w", zipfile.ZIP_DEFLATED) as z:
    for name, image in (("Demo (World).nes", "demo.nes"), ("snes/Demo (World).smc", "demo.sfc")):
        z.writestr(zipfile.ZipInfo(name, (2000, 1, 1, 0, 0, 0)), (here / image).read_bytes(),
                   zipfile.ZIP_DEFLATED)
