#!/usr/bin/env python3
"""Writes the example images: tiny files shaped like each format, holding no game."""
import hashlib
import pathlib
import zlib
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

# A catalogue of them, as the preservation groups write one (Logiqx XML): a
# game found whole, one found in part (its NES image known by CRC-32 and size
# alone), and one not found at all.
def rom(name, image, by_crc=False):
    data = (here / image).read_bytes()
    sums = f'crc="{zlib.crc32(data):08x}"'
    if not by_crc:
        sums += f' md5="{hashlib.md5(data).hexdigest()}"'
    return f'\t\t<rom name="{name}" size="{len(data)}" {sums}/>\n'


(here / "demo-catalogue.dat").write_text(
    '<?xml version="1.0"?>\n'
    '<!DOCTYPE datafile PUBLIC "-//Logiqx//DTD ROM Management Datafile//EN"'
    ' "http://www.logiqx.com/Dats/datafile.dtd">\n'
    "<datafile>\n\t<header>\n\t\t<name>zelvohash demo</name>\n"
    "\t\t<description>The example images</description>\n"
    "\t\t<version>1</version>\n\t</header>\n"
    '\t<game name="Demo (World)">\n\t\t<description>Demo (World)</description>\n'
    + rom("Demo (World).sfc", "demo.sfc")
    + "\t</game>\n"
    '\t<game name="Demo Pair (World)">\n\t\t<description>Demo Pair (World)</description>\n'
    + rom("Demo Pair (World).nes", "demo.nes", by_crc=True)
    + '\t\t<rom name="Demo Pair (World) (Bonus).lnx" size="384"'
    ' crc="00c0ffee" md5="00000000000000000000000000c0ffee"/>\n'
    "\t</game>\n"
    '\t<game name="Demo &amp; Sequel (World)">\n'
    "\t\t<description>Demo &amp; Sequel (World)</description>\n"
    + '\t\t<rom name="Demo &amp; Sequel (World).lnx" size="384" crc="5e9ae100"'
    ' md5="5e9ae1005e9ae1005e9ae1005e9ae100"/>\n'
    + "\t</game>\n</datafile>\n"
)

# The same images as a preservation group lists those of systems whose
# dumps carry a header: without it, by sha1 and by md5.
def headerless(name, image, skip):
    data = (here / image).read_bytes()[skip:]
    return (f'\t\t<rom name="{name}" size="{len(data)}" crc="{zlib.crc32(data):08x}"'
            f' md5="{hashlib.md5(data).hexdigest()}" sha1="{hashlib.sha1(data).hexdigest()}"/>\n')


(here / "demo-headerless.dat").write_text(
    '<?xml version="1.0"?>\n'
    "<datafile>\n\t<header>\n\t\t<name>zelvohash demo, headerless</name>\n"
    "\t\t<description>The example images without their headers</description>\n"
    "\t\t<version>1</version>\n\t</header>\n"
    '\t<game name="Demo (World)">\n\t\t<description>Demo (World)</description>\n'
    + headerless("Demo (World).nes", "demo.nes", 16)
    + "\t</game>\n"
    '\t<game name="Demo Lynx (World)">\n\t\t<description>Demo Lynx (World)</description>\n'
    + headerless("Demo Lynx (World).lnx", "demo.lnx", 64)
    + "\t</game>\n</datafile>\n"
)
