#!/usr/bin/env python3
"""Times whole zelvohash runs beside md5sum and openssl on generated files,
and zelvohash-scan beside shell loops over a generated collection.

Usage: bench/compare.py [--runs N] [--bin DIR] [--baseline ZELVOHASH] [--old-scan SCANNER]
                        [--only CASE...]

Commands of one case run alternately, N rounds, so a change in machine load
hits all of them alike. Prints the median wall time of each command, its ratio
to the case's reference (its first command), and its peak resident memory as
/usr/bin/time -f %M reports it (for the scanner: its own, or its largest
child's, whichever is larger). --baseline times an older zelvohash binary
beside the current one in every single-file case; --old-scan times an older
zelvohash-scan (with its zelvohash beside it) in the scanner's cases.
Cases "small" (30,000 files of 200 bytes in 100 folders, beside
`find . -type f -print0 | xargs -0 -P<processors> -n 2000 md5sum` among
others, then on two processors with taskset, -j 2 beside -P2), "mixed" (1,260 images of typical sizes), "bins" (30,000 .bin images
of 200 bytes, all padding; both of these once per SIMD kernel), "bigfirst"
(a 4 GiB image first, then 300 of 64 MiB, all sparse so that no disk is
read), "zips", "dats" (the mixed collection scanned with and without --dat,
and the load of a DAT of 60,000 roms) and "update" (--update of the mixed
collection's list with nothing new, and with 1 % of the images new, beside a
full scan), "hashfiles" (the Python module's hash_files() on 32 small
`.sfc` images padded to 8 MiB, with one job and with one per processor,
beside hash_file() in a loop and zelvohash-scan with -j1 and without; the
module's calls are timed in one Python process that stays up, the library
being DIR's), "organise" (the mixed collection put in a set from a DAT
that names every image: --link beside the --dat scan alone, a copy beside
the scan and `cp -r` (and, as the set's files are synced, beside those and
`sync -f`), --zip beside the scan and one core's deflate ÷ the processors),
"deflated" (one deflated zip of 300 images of 1–4 MiB and the same images
in 300 zips, beside inflating alone on one core; one zip of 300 images of
64 KiB–2 MiB beside them unpacked and its inflate ideal) and "tarzst",
"targz", "solid7z" (300 images of 64 KiB–2 MiB in one such archive, beside
its decoder alone: `zstd -dc`, `gzip -dc`, `bsdtar -xOf`, each to /dev/null)
run only when named with --only.

"zips" times 300 images of the collection's kinds and sizes, random bytes
and then bytes that deflate packs to about half, each image alone in a
deflated zip and all in one zip (stored for random bytes, deflated for the
others), beside the same images unpacked; for the deflated one zip also
inflating its members alone on one core (zlib, in Python), whose time
divided by the processors is the ideal of a scan bound by inflating; the same
images in one solid 7z beside `bsdtar -xOf` (libarchive's decode alone); 300
small .sfc, .md and .lnx images padded to about 1.47 GB of MD5 work, in one
stored zip beside unpacked; and, in one run, the peak memory of the scan of
one zip of 300 members of 64 MiB (deflated zeros).

After the table, the lines "Against the targets" state the ratios the cases
are meant to show: one zip against the images unpacked, the deflated one
against the ideal (inflate time ÷ processors) with the arithmetic, the solid
7z against its decode, the peak memory, and for the small files each
command's minimum beside its median.
"""
import argparse
import hashlib
import multiprocessing
import os
import pathlib
import random
import shutil
import statistics
import struct
import subprocess
import sys
import tempfile
import time
import zipfile
import zlib

root = pathlib.Path(__file__).resolve().parent.parent
MiB = 1 << 20


def write(path, size, head=b""):
    path.parent.mkdir(parents=True, exist_ok=True)
    with open(path, "wb") as f:
        f.write(head[:size])
        left = size - min(size, len(head))
        while left:
            n = min(left, 1 << 24)
            f.write(os.urandom(n))
            left -= n
    return str(path)


def ines(banks):
    return b"NES\x1a" + bytes([banks, 0, 0, 0]) + bytes(8)


def make_files(d):
    return {
        "plain": write(d / "plain-512MiB", 512 * MiB),
        "tiny": write(d / "tiny", 1),
        "snes1": write(d / "one-byte.sfc", 1),
        "snes2": write(d / "image-2MiB.sfc", 2 * MiB),
        "nes": write(d / "ines-2MiB.sfc", 2 * MiB, ines(64)),  # 64 banks: a 1 MiB PRG window
        "bin256": write(d / "disc-256MiB.bin", 256 * MiB),
        "disc": write(d / "disc-700MiB.bin", 700 * MiB),
    }


def collection_plan(count=300, seed=1):
    """A few hundred images of the five kinds and mixed sizes, a few big ones:
    (folder, name, size, head) each."""
    rng = random.Random(seed)
    kinds = [(".sfc", b""), (".md", b""), (".bin", b""), (".lnx", b"LYNX"),
             (".nes", ines(16)), (".dat", b"")]
    for i in range(count):
        ext, head = kinds[i % len(kinds)]
        if i % 100 == 7:
            size = 64 * MiB
        else:
            size = rng.choice([24 * 1024, 256 * 1024, 512 * 1024, 1 * MiB, 2 * MiB, 4 * MiB])
        yield pathlib.Path(f"set{i % 8}") / f"sub{i % 3}", f"image{i:04d}", ext, size, head


def make_collection(d, count=300, seed=1):
    total = 0
    for folder, stem, ext, size, head in collection_plan(count, seed):
        write(d / folder / f"{stem}{ext}", size, head)
        total += size
    return total


def compressible(n):
    """Bytes of four bits each, which deflate packs to a little over half, as it
    does many images."""
    return os.urandom(n).translate(bytes(i & 0x0F for i in range(256)))


def zip_one(job):
    image, archive = job
    with zipfile.ZipFile(archive, "w", zipfile.ZIP_DEFLATED, compresslevel=6) as z:
        z.write(image, image.name)


class RawZip:
    """A zip written from members already compressed: copying deflated data
    from other zips, or one block of deflated zeros many times over, saves
    deflating hundreds of MiB (or 19 GB of zeros) again. Each member's sizes
    fit 32 bits and so does the archive; no zip64."""

    def __init__(self, path):
        self.f = open(path, "wb")
        self.central = []

    def add(self, name, method, crc, size, data):
        name = name.encode()
        offset = self.f.tell()
        fields = (20, 0, method, 0, 0x21, crc, len(data), size, len(name), 0)
        self.f.write(struct.pack("<IHHHHHIIIHH", 0x04034B50, *fields) + name)
        self.f.write(data)
        self.central.append(struct.pack("<IHHHHHHIIIHHHHHII", 0x02014B50, 20, *fields, 0, 0, 0,
                                        0, offset) + name)

    def close(self):
        start = self.f.tell()
        for record in self.central:
            self.f.write(record)
        n = len(self.central)
        self.f.write(struct.pack("<IHHHHIIH", 0x06054B50, 0, 0, n, n, self.f.tell() - start,
                                 start, 0))
        self.f.close()


def deflated_member(archive):
    """The one member of a zip as it is stored: (crc, size, deflated bytes)."""
    with zipfile.ZipFile(archive) as z:
        info = z.infolist()[0]
    with open(archive, "rb") as f:
        f.seek(info.header_offset)
        head = f.read(30)
        f.seek(info.header_offset + 30 + int.from_bytes(head[26:28], "little")
               + int.from_bytes(head[28:30], "little"))
        return info.CRC, info.file_size, f.read(info.compress_size)


def make_zips(d, content, count=300, seed=2):
    """The collection's kinds and sizes, each image alone in a deflated zip
    under d/zips and as it is under d/unpacked, and all of them in d/one/all.zip."""
    jobs = []
    total = 0
    for folder, stem, ext, size, head in collection_plan(count, seed):
        image = d / "unpacked" / folder / f"{stem}{ext}"
        image.parent.mkdir(parents=True, exist_ok=True)
        image.write_bytes(head + content(size - len(head)))
        archive = d / "zips" / folder / f"{stem}.zip"
        archive.parent.mkdir(parents=True, exist_ok=True)
        jobs.append((image, archive))
        total += size
    with multiprocessing.Pool() as pool:
        pool.map(zip_one, jobs)
    packed = sum(archive.stat().st_size for _, archive in jobs)
    # The same images in one zip too: its members are what one archive's
    # reading spreads over the lanes and the workers. Random bytes are
    # stored, as deflate would store them; the others keep the members
    # deflated above.
    (d / "one").mkdir()
    if content is os.urandom:
        with zipfile.ZipFile(d / "one" / "all.zip", "w", zipfile.ZIP_STORED) as z:
            for image, _ in jobs:
                z.write(image, str(image.relative_to(d / "unpacked")))
    else:
        one = RawZip(d / "one" / "all.zip")
        for image, archive in jobs:
            one.add(str(image.relative_to(d / "unpacked")), zipfile.ZIP_DEFLATED,
                    *deflated_member(archive))
        one.close()
    return total, packed


# Inflates every member of a zip on one core, as zlib does in the scanner,
# and digests nothing: what inflating alone costs.
INFLATE = """
import sys, zipfile, zlib
with zipfile.ZipFile(sys.argv[1]) as z, open(sys.argv[1], "rb") as f:
    for info in z.infolist():
        f.seek(info.header_offset)
        head = f.read(30)
        f.seek(info.header_offset + 30 + int.from_bytes(head[26:28], "little")
               + int.from_bytes(head[28:30], "little"))
        left, out = info.compress_size, zlib.decompressobj(-15)
        while left:
            chunk = f.read(min(left, 1 << 20))
            left -= len(chunk)
            out.decompress(chunk, 1 << 24)
            while out.unconsumed_tail:
                out.decompress(out.unconsumed_tail, 1 << 24)
"""


def seven_zip(d):
    """The unpacked images in one solid 7z, LZMA2 at its fast level, which
    libarchive decodes in one stream."""
    (d / "seven").mkdir()
    subprocess.run(["7z", "a", "-bd", "-bso0", "-ms=on", "-mx=1", str(d / "seven" / "all.7z")]
                   + sorted(p.name for p in (d / "unpacked").iterdir()),
                   cwd=d / "unpacked", check=True)
    return d / "seven" / "all.7z"


def median(times):
    return statistics.median(times)


def zips_case(tmp, scan, processors, runs, notes, old_scan=None):
    # Random bytes, as in the collection case, are stored by deflate and
    # cost nothing to inflate; bytes of four bits each are the costly case.
    for what, content in (("random", os.urandom), ("four bits a byte", compressible)):
        d = tmp / "zips-case"
        total, packed = make_zips(d, content)
        stored = content is os.urandom
        one = d / "one" / "all.zip"
        unzip = ("find zips -name '*.zip' -print0 | xargs -0 -P " + str(processors) +
                 " -n1 sh -c 'unzip -p \"$1\" | md5sum' sh")
        whole = f"`zelvohash-scan` (-j {processors}) on one zip of them all " + \
            f"({'stored' if stored else 'deflated'}, {one.stat().st_size // MiB} MiB)"
        inflating = [] if stored else [
            ("inflate alone of the one zip's members, one core (zlib)",
             ["python3", "-c", INFLATE, str(one)])]
        times = run_case(
            f"zips: 300 images of {what}, {total // MiB} MiB, in 300 zips of "
            f"{packed // MiB} MiB",
            [(f"`zelvohash-scan` (-j {processors}) on the images unpacked",
              [scan, str(d / "unpacked")]),
             (f"`zelvohash-scan` (-j {processors}) on the zips", [scan, str(d / "zips")]),
             (whole, [scan, str(d / "one")])]
            + ([("older `zelvohash-scan` on the zips", [old_scan, str(d / "zips")]),
                ("older `zelvohash-scan` on the one zip", [old_scan, str(d / "one")])]
               if old_scan else [])
            + inflating
            + [(f"`unzip -p \\| md5sum` per zip, `xargs -P {processors}`",
                ["sh", "-c", f"cd {d}; " + unzip])], runs)
        unpacked = median(next(iter(times.values())))
        scanned = median(times[whole])
        if stored:
            notes.append(f"{what}, one stored zip: {show(scanned)} ÷ {show(unpacked)} unpacked "
                         f"= {scanned / unpacked:.2f}× (target ≤ 1.1×)")
        else:
            inflate = median(times[inflating[0][0]])
            ideal = inflate / processors
            notes.append(f"{what}, one deflated zip: {show(scanned)} ÷ {show(unpacked)} unpacked "
                         f"= {scanned / unpacked:.2f}× (target ≤ 1.5×); inflating alone takes "
                         f"{show(inflate)} on one core, ÷ {processors} cores = {show(ideal)} "
                         f"ideal; {show(scanned)} ÷ {show(ideal)} = {scanned / ideal:.2f}× the "
                         f"ideal (target ≤ 1.2× where inflating is the bound, that is where "
                         f"the ideal exceeds the unpacked scan: here "
                         f"{show(ideal)} {'>' if ideal > unpacked else '≤'} {show(unpacked)})")
        seven = seven_zip(d)
        decode = "`bsdtar -xOf` of it (libarchive's decode alone)"
        scan7 = f"`zelvohash-scan` (-j {processors}) on it"
        times = run_case(f"solid 7z of the 300 images of {what}, {seven.stat().st_size // MiB} "
                         f"MiB (`7z a -ms=on -mx=1`)",
                         [(decode, ["bsdtar", "-xOf", str(seven)]), (scan7, [scan, str(seven)])]
                         + ([("older `zelvohash-scan` on it", [old_scan, str(seven)])]
                            if old_scan else []), runs)
        notes.append(f"{what}, solid 7z: scan {show(median(times[scan7]))} ÷ decode alone "
                     f"{show(median(times[decode]))} = "
                     f"{median(times[scan7]) / median(times[decode]):.2f}× (target ≤ 1.0×)")
        shutil.rmtree(d)
    padded_case(tmp, scan, processors, runs, notes, old_scan)
    zeros_case(tmp, scan, notes)


def sized_images(d, count, low, high, seed):
    """`count` images of four bits a byte, of sizes from `low` to `high`,
    under d/unpacked, each deflated alone into a zip under d/zips, and all of
    them in d/one/all.zip: the zips' members keep those deflated bytes."""
    rng = random.Random(seed)
    jobs = []
    total = 0
    for i in range(count):
        size = rng.randrange(low, high + 1)
        image = d / "unpacked" / f"set{i % 8}" / f"image{i:04d}.gba"
        image.parent.mkdir(parents=True, exist_ok=True)
        image.write_bytes(compressible(size))
        archive = d / "zips" / f"set{i % 8}" / f"image{i:04d}.zip"
        archive.parent.mkdir(parents=True, exist_ok=True)
        jobs.append((image, archive))
        total += size
    with multiprocessing.Pool() as pool:
        pool.map(zip_one, jobs)
    (d / "one").mkdir()
    one = RawZip(d / "one" / "all.zip")
    for image, archive in jobs:
        one.add(str(image.relative_to(d / "unpacked")), zipfile.ZIP_DEFLATED,
                *deflated_member(archive))
    one.close()
    return total


def spread_of(times):
    return f"median {show(median(times))}, {show(min(times))}–{show(max(times))}"


def against(notes, what, times, ours, peer, target, divisor=1):
    ratio = median(times[ours]) / (median(times[peer]) / divisor)
    notes.append(f"{what}: {spread_of(times[ours])} against {spread_of(times[peer])}"
                 + (f" ÷ {divisor}" if divisor != 1 else "")
                 + f" = {ratio:.2f}× (target ≤ {target}×)")


def deflated_case(tmp, scan, processors, runs, notes, old_scan=None):
    """One deflated zip of 300 images of 1–4 MiB and the same images in 300
    zips, beside inflating alone on one core, whose time ÷ the processors is
    the ideal of a scan bound by inflating; then one zip of 300 images of
    64 KiB–2 MiB beside its images unpacked and its inflate ideal."""
    d = tmp / "deflated-case"
    total = sized_images(d, 300, 1 * MiB, 4 * MiB, 7)
    inflate = "inflate alone of the one zip's members, one core (zlib)"
    one = f"`zelvohash-scan` (-j {processors}) on the one zip"
    zips = f"`zelvohash-scan` (-j {processors}) on the 300 zips"
    times = run_case(f"300 images of four bits a byte, 1–4 MiB, {total // MiB} MiB, deflated",
                     [(inflate, ["python3", "-c", INFLATE, str(d / "one" / "all.zip")]),
                      (one, [scan, str(d / "one")]), (zips, [scan, str(d / "zips")]),
                      (f"`zelvohash-scan` (-j {processors}) on the images unpacked",
                       [scan, str(d / "unpacked")])]
                     + ([("older `zelvohash-scan` on the one zip", [old_scan, str(d / "one")]),
                         ("older `zelvohash-scan` on the 300 zips", [old_scan, str(d / "zips")])]
                        if old_scan else []), runs)
    against(notes, "one deflated zip against the inflate ideal", times, one, inflate, 1.3,
            processors)
    against(notes, "300 deflated zips against the inflate ideal", times, zips, inflate, 1.3,
            processors)
    shutil.rmtree(d)
    total = sized_images(d, 300, 64 << 10, 2 * MiB, 8)
    unpacked = f"`zelvohash-scan` (-j {processors}) on the images unpacked"
    times = run_case(f"300 images of four bits a byte, 64 KiB–2 MiB, {total // MiB} MiB",
                     [(unpacked, [scan, str(d / "unpacked")]), (one, [scan, str(d / "one")]),
                      (inflate, ["python3", "-c", INFLATE, str(d / "one" / "all.zip")])]
                     + ([("older `zelvohash-scan` on the one zip", [old_scan, str(d / "one")])]
                        if old_scan else []), runs)
    against(notes, "one deflated zip of 64 KiB–2 MiB images against them unpacked", times, one,
            unpacked, 1.5)
    # Where inflating alone, spread over every core, takes longer than the
    # images unpacked, that target cannot be met: this says by how much.
    against(notes, "the same zip against its inflate ideal", times, one, inflate, 1.3, processors)
    shutil.rmtree(d)


def streams_case(tmp, scan, processors, runs, notes, keys, old_scan=None):
    """300 images of 64 KiB–2 MiB in one tar.zst, one tar.gz and one solid 7z,
    each beside its decoder alone writing to /dev/null: the stream is decoded
    on one core, and the scan is bound by that decoder, not by one MD5 chain."""
    d = tmp / "streams-case"
    total = sized_images(d, 300, 64 << 10, 2 * MiB, 9)
    images = sorted(str(p.relative_to(d / "unpacked")) for p in (d / "unpacked").rglob("*.gba"))

    def tar_through(compress):
        def make(archive):
            with open(archive, "wb") as out:
                tar = subprocess.Popen(["tar", "-cf", "-", "-C", str(d / "unpacked")] + images,
                                       stdout=subprocess.PIPE)
                subprocess.run(compress, stdin=tar.stdout, stdout=out, check=True)
                tar.wait()
        return make

    def solid_7z(archive):
        subprocess.run(["7z", "a", "-bd", "-bso0", "-ms=on", "-mx=1", str(archive)] + images,
                       cwd=d / "unpacked", check=True)

    # key: (what, its decoder alone, how it is made, its name)
    rows = {"tarzst": ("tar.zst", "zstd -dc", tar_through(["zstd", "-q", "-T0", "-3"]),
                       "all.tar.zst"),
            "targz": ("tar.gz", "gzip -dc", tar_through(["gzip", "-6"]), "all.tar.gz"),
            "solid7z": ("solid 7z (`7z a -ms=on -mx=1`)", "bsdtar -xOf", solid_7z, "all.7z")}
    for key, (kind, decoder, make, name) in rows.items():
        if key not in keys:
            continue
        archive = d / name
        make(archive)
        peer = f"`{decoder} > /dev/null`"
        ours = f"`zelvohash-scan` (-j {processors})"
        times = run_case(f"one {kind} of 300 images, 64 KiB–2 MiB, {total // MiB} MiB "
                         f"({archive.stat().st_size // MiB} MiB)",
                         [(peer, ["sh", "-c", f"{decoder} {archive} > /dev/null"]),
                          (ours, [scan, str(archive)])]
                         + ([("older `zelvohash-scan`", [old_scan, str(archive)])]
                            if old_scan else []), runs)
        against(notes, f"{kind.split(' (')[0]} against `{decoder}`", times, ours, peer, 1.1)
        archive.unlink()
    shutil.rmtree(d)


def padded_plan(count=300, seed=3):
    """Small images whose methods pad them: (name, head, size, MD5 work in bytes)."""
    rng = random.Random(seed)
    for i in range(count):
        size = rng.randrange(1024, 32 * 1024)
        # SNES pads to 8 MiB, Genesis to 6 MiB; Lynx digests its 512 bytes.
        ext, head, stream = ((".sfc", b"", max(size, 8 * MiB)), (".md", b"", max(size, 6 * MiB)),
                             (".lnx", b"LYNX", 512))[i % 3]
        yield f"set{i % 8}/image{i:04d}{ext}", head, size, size + stream


def padded_case(tmp, scan, processors, runs, notes, old_scan=None):
    d = tmp / "padded"
    work = 0
    (d / "one").mkdir(parents=True)
    with zipfile.ZipFile(d / "one" / "all.zip", "w", zipfile.ZIP_STORED) as z:
        for name, head, size, cost in padded_plan():
            data = head + os.urandom(size - len(head))
            (d / "unpacked" / name).parent.mkdir(parents=True, exist_ok=True)
            (d / "unpacked" / name).write_bytes(data)
            z.writestr(name, data)
            work += cost
    unpacked = f"`zelvohash-scan` (-j {processors}) on the images unpacked"
    whole = f"`zelvohash-scan` (-j {processors}) on one stored zip of them"
    times = run_case(f"300 `.sfc`, `.md` and `.lnx` images of 1 to 32 KiB, padded to "
                     f"{work / 1e9:.2f} GB of MD5 work",
                     [(unpacked, [scan, str(d / "unpacked")]), (whole, [scan, str(d / "one")])]
                     + ([("older `zelvohash-scan` on the one zip", [old_scan, str(d / "one")])]
                        if old_scan else []), runs)
    notes.append(f"padded images, one stored zip: {show(median(times[whole]))} ÷ "
                 f"{show(median(times[unpacked]))} unpacked = "
                 f"{median(times[whole]) / median(times[unpacked]):.2f}× (target ≤ 1.1×)")
    shutil.rmtree(d)


# Times the module's calls in one process that stays up between rounds, so
# that no round pays for starting Python: a line names the call, the answer
# is its wall time in seconds.
HASHFILES_SERVER = r"""
import sys, time, zelvohash
paths = sys.argv[1:]
want = [zelvohash.hash_file(p) for p in paths]
for jobs in (1, None):
    assert [(p, h) for p, h in zelvohash.hash_files(paths, jobs)] == list(zip(paths, want))
calls = {
    "loop": lambda: [zelvohash.hash_file(p) for p in paths],
    "one": lambda: [h for _, h in zelvohash.hash_files(paths, jobs=1)],
    "all": lambda: [h for _, h in zelvohash.hash_files(paths)],
}
print("ready", flush=True)
for line in sys.stdin:
    start = time.perf_counter()
    got = calls[line.strip()]()
    took = time.perf_counter() - start
    assert got == want
    print(took, flush=True)
"""


def hashfiles_case(tmp, scan, bin_dir, processors, runs, notes, count=32):
    """The module's hash_files() on small .sfc images padded to 8 MiB, beside
    hash_file() in a loop and beside the scanner on the same files."""
    d = tmp / "hashfiles"
    paths = []
    for name, head, size, _ in padded_plan(count * 3):
        if name.endswith(".sfc"):
            path = d / name
            path.parent.mkdir(parents=True, exist_ok=True)
            path.write_bytes(head + os.urandom(size - len(head)))
            paths.append(str(path))
    paths.sort()
    env = dict(os.environ, PYTHONPATH=str(root / "python"),
               LD_LIBRARY_PATH=os.path.abspath(bin_dir), PYTHONDONTWRITEBYTECODE="1")
    server = subprocess.Popen([sys.executable, "-c", HASHFILES_SERVER] + paths, env=env,
                              stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
    if server.stdout.readline().strip() != "ready":
        raise SystemExit("the zelvohash module could not be loaded from " + bin_dir)

    def call(what):
        server.stdin.write(what + "\n")
        server.stdin.flush()
        return float(server.stdout.readline())

    os.sync()
    one = "`zelvohash.hash_files(paths, jobs=1)`"
    every = f"`zelvohash.hash_files(paths)` (jobs=None, {processors} processors)"
    scan1 = "`zelvohash-scan -j1`"
    scan_all = f"`zelvohash-scan` (-j {processors})"
    commands = [("`zelvohash.hash_file` in a loop", lambda: call("loop")),
                (one, lambda: call("one")),
                (scan1, lambda: timed([scan, "-j1", str(d)])),
                (every, lambda: call("all")),
                (scan_all, lambda: timed([scan, str(d)])),
                # What the spawned rows spend before any file: the in-process ones do not.
                ("`zelvohash-scan /dev/null` (its start alone)", lambda: timed([scan, "/dev/null"]))]
    for _, run in commands:  # warm the page cache and the process
        run()
    times = {name: [] for name, _ in commands}
    for _ in range(runs):
        for name, run in commands:
            times[name].append(run())
    server.stdin.close()
    server.wait()
    ref = median(times[scan1])
    print(f"| {len(paths)} `.sfc` images of 1 to 32 KiB, each padded to 8 MiB: the Python "
          f"module in one process, the scanner spawned | | | | | |")
    for name, _ in commands:
        m = median(times[name])
        peak = peak_kib([scan, "-j1", str(d)]) if name == scan1 else (
            peak_kib([scan, str(d)]) if name == scan_all else "")
        print(f"| | {name} | {show(m)} | {spread_of(times[name])} | {m / ref:.3f} | {peak} |",
              flush=True)

    def spread(name):
        return f"{show(median(times[name]))} ({show(min(times[name]))}–{show(max(times[name]))})"

    notes.append(f"hash_files, jobs=1: {spread(one)} ÷ {scan1} {spread(scan1)} = "
                 f"{median(times[one]) / median(times[scan1]):.2f}× (target ≤ 1.2×)")
    notes.append(f"hash_files, jobs=None: {spread(every)} ÷ {scan_all} {spread(scan_all)} = "
                 f"{median(times[every]) / median(times[scan_all]):.2f}× (target ≤ 1.2×)")
    notes.append(f"hash_file in a loop: {spread('`zelvohash.hash_file` in a loop')}, "
                 f"{median(times['`zelvohash.hash_file` in a loop']) / median(times[one]):.1f}× "
                 f"hash_files with jobs=1 (load average {os.getloadavg()[0]:.1f} after the case)")
    shutil.rmtree(d)


def zeros_case(tmp, scan, notes, count=300, size=64 * MiB):
    """Peak memory of the scan of one zip of 300 members of 64 MiB: deflated
    zeros, 19 GB inflated from about 19 MB. One run: its time is that of a
    single run, no median."""
    path = tmp / "zeros.zip"
    deflater = zlib.compressobj(9, zlib.DEFLATED, -15)
    data = deflater.compress(bytes(size)) + deflater.flush()
    crc = zlib.crc32(bytes(size))
    z = RawZip(path)
    for i in range(count):
        z.add(f"image{i:03d}", zipfile.ZIP_DEFLATED, crc, size, data)
    z.close()
    with tempfile.NamedTemporaryFile("r") as out:
        start = time.perf_counter()
        subprocess.run(["/usr/bin/time", "-f", "%M", "-o", out.name, scan, str(path)],
                       stdout=subprocess.DEVNULL, check=True)
        elapsed = time.perf_counter() - start
        peak = int(out.read().split()[-1])
    print(f"| one zip of {count} × {size // MiB} MiB of zeros, deflated to "
          f"{path.stat().st_size // MiB} MiB (one run) | | | | | |")
    print(f"| | `zelvohash-scan` on it | {show(elapsed)} | | 1.000 | {peak} |", flush=True)
    notes.append(f"one zip of {count} × {size // MiB} MiB: peak {peak} KiB = {peak / 1024:.0f} "
                 f"MiB (target < 256 MiB)")
    os.unlink(path)


def update_case(tmp, scan, processors, runs):
    mixed = tmp / "mixed-update"
    total = make_mixed(mixed)
    images = sorted(p for p in mixed.rglob("*") if p.is_file())
    # 1 % of the images, spread over the collection, missing from the older list.
    new = images[::100]
    aside = tmp / "aside"
    aside.mkdir()
    for i, p in enumerate(new):
        p.rename(aside / str(i))
    older = tmp / "older.zelvo"
    subprocess.run([scan, "--update", str(older), str(mixed)], check=True,
                   stderr=subprocess.DEVNULL)
    for i, p in enumerate(new):
        (aside / str(i)).rename(p)
    full = tmp / "full.zelvo"
    subprocess.run([scan, "--update", str(full), str(mixed)], check=True,
                   stderr=subprocess.DEVNULL)
    work = tmp / "work.zelvo"
    # Each run starts from the older list again; the copy costs a few ms.
    again = f"cp {older} {work} && exec {scan} --update {work} {mixed} 2>/dev/null"
    run_case(f"update of the mixed collection's list: 1,260 images, {total // MiB} MiB",
             [(f"full scan, `zelvohash-scan` (-j {processors})", [scan, str(mixed)]),
              ("`--update`, nothing new",
               ["sh", "-c", f"exec {scan} --update {full} {mixed} 2>/dev/null"]),
              (f"`cp` and `--update`, {len(new)} images (1 %) new", ["sh", "-c", again]),
              ("`cp` alone", ["sh", "-c", f"cp {older} {work}"])], runs)
    shutil.rmtree(mixed)
    shutil.rmtree(aside)


def make_small(d, count=30000, folders=100, ext=""):
    for i in range(count):
        folder = d / f"folder{i % folders:03d}"
        if i < folders:
            folder.mkdir(parents=True)
        with open(folder / f"file{i:05d}{ext}", "wb") as f:
            f.write(os.urandom(200))


def small_case(tmp, scan, processors, runs, notes, old_scan):
    """30,000 files of 200 bytes on every processor, then on two (taskset),
    the scanner beside the xargs peer with as many processes as it has
    workers."""
    small = tmp / "small"
    make_small(small)
    for cores in ([processors, 2] if processors > 2 else [processors]):
        pin = ["taskset", "-c", ",".join(str(c) for c in sorted(os.sched_getaffinity(0))[:cores])]
        pin = pin if cores < processors else []
        where = f"on {cores} processors" if pin else "on every processor"
        ours_small = f"`zelvohash-scan` (-j {cores})"
        peer = f"`find . -type f -print0 \\| xargs -0 -P{cores} -n 2000 md5sum`"
        commands = [(ours_small, pin + [scan, "-j", str(cores), str(small)])]
        if not pin:
            commands += [(f"`md5deep -r -j {cores}`",
                          ["md5deep", "-r", "-j", str(cores), str(small)]),
                         ("`find -exec md5sum {} +`",
                          ["find", str(small), "-type", "f", "-exec", "md5sum", "{}", "+"])]
        commands.append((peer, pin + ["sh", "-c", f"cd {small} && find . -type f -print0 | "
                                      f"xargs -0 -P{cores} -n 2000 md5sum"]))
        commands += [(name, pin + cmd[:1] + ["-j", str(cores)] + cmd[1:])
                     for name, cmd in old_scan(str(small))]
        times = run_case(f"30,000 files of 200 bytes in 100 folders, no extension, {where}",
                         commands, runs)
        for name, spent in times.items():
            label = name.replace("\\|", "|")  # a table's escape, not a list's
            notes.append(f"small files {where}, {label}: median {show(median(spent))}, "
                         f"min–max {show(min(spent))}–{show(max(spent))}, median ÷ minimum = "
                         f"{median(spent) / min(spent):.2f}"
                         + (" (target ≤ 1.5)" if name == ours_small else ""))
        notes.append(f"small files {where}: the scan's median ÷ the xargs peer's = "
                     f"{median(times[ours_small]) / median(times[peer]):.2f}× (target ≤ 1.0×)")
    shutil.rmtree(small)


def make_mixed(d, seed=2):
    """Typical sizes: 600 NES images of 24 KiB to 800 KiB, 300 SNES and 300
    Genesis images of 128 KiB to 4 MiB, 60 Lynx images."""
    rng = random.Random(seed)
    total = 0
    for i in range(600):
        banks = rng.randint(1, 50)
        size = 16 + banks * 16384
        total += size
        write(d / f"nes/n{i % 20:02d}/game{i:04d}.nes", size, ines(banks))
    for ext, folder in ((".sfc", "snes"), (".md", "genesis")):
        for i in range(300):
            size = rng.choice([128, 256, 512, 1024, 2048, 3072, 4096]) * 1024
            total += size
            write(d / f"{folder}/g{i % 10}/game{i:04d}{ext}", size)
    for i in range(60):
        size = rng.choice([128, 256, 512]) * 1024
        total += size
        write(d / f"lynx/game{i:02d}.lnx", size, b"LYNX")
    return total


def write_dat(path, roms):
    """A Logiqx DAT of games of (game, [(rom, size, crc, md5 or None)])."""
    with open(path, "w") as f:
        f.write('<?xml version="1.0"?>\n<datafile>\n\t<header>\n\t\t<name>bench</name>\n'
                "\t</header>\n")
        for game, rows in roms:
            f.write(f'\t<game name="{game}">\n\t\t<description>{game}</description>\n')
            for name, size, crc, md5 in rows:
                f.write(f'\t\t<rom name="{name}" size="{size}" crc="{crc:08x}"'
                        + (f' md5="{md5}"' if md5 else "") + "/>\n")
            f.write("\t</game>\n")
        f.write("</datafile>\n")


def collection_dat(path, d, by_crc, every=False):
    """Names every other image under d (or, with every, each one), by md5 and
    size or by crc and size alone, beside 300 games that the collection lacks."""
    roms = []
    for i, image in enumerate(sorted(p for p in d.rglob("*") if p.is_file())):
        if every or i % 2 == 0:
            data = image.read_bytes()
            md5 = None if by_crc else hashlib.md5(data).hexdigest()
            roms.append((f"Game {i}", [(image.name, len(data), zlib.crc32(data), md5)]))
    rng = random.Random(4)
    for i in range(300):
        roms.append((f"Absent {i}", [(f"absent{i}.bin", rng.randrange(1, 1 << 22),
                                      rng.getrandbits(32), f"{rng.getrandbits(128):032x}")]))
    write_dat(path, roms)


def headerless_dat(path, d):
    """Names every image under d as the preservation groups list headered
    systems: without the header (iNES 16 bytes, Lynx 64), by size, crc, md5
    and sha1, so that every image needs its headerless sums and a SHA-1."""
    with open(path, "w") as f:
        f.write('<?xml version="1.0"?>\n<datafile>\n\t<header>\n\t\t<name>bench</name>\n'
                "\t</header>\n")
        for i, image in enumerate(sorted(p for p in d.rglob("*") if p.is_file())):
            data = image.read_bytes()
            skip = {".nes": 16, ".lnx": 64}.get(image.suffix, 0)
            data = data[skip:]
            f.write(f'\t<game name="Game {i}">\n\t\t<rom name="{image.name}" size="{len(data)}"'
                    f' crc="{zlib.crc32(data):08x}" md5="{hashlib.md5(data).hexdigest()}"'
                    f' sha1="{hashlib.sha1(data).hexdigest()}"/>\n\t</game>\n')
        f.write("</datafile>\n")


def big_dat(path, roms=60000, seed=5):
    """60,000 roms in 20,000 games of three, as a large No-Intro DAT has them."""
    rng = random.Random(seed)
    games = []
    for g in range(roms // 3):
        games.append((f"Game {g} (World) (Rev {g % 7})",
                      [(f"Game {g} (World) (Rev {g % 7}) (Track {t}).bin",
                        rng.randrange(1, 1 << 25), rng.getrandbits(32),
                        f"{rng.getrandbits(128):032x}") for t in range(3)]))
    write_dat(path, games)


def dats_case(tmp, scan, processors, runs, notes):
    mixed = tmp / "mixed-dats"
    total = make_mixed(mixed)
    by_md5, by_crc = tmp / "by-md5.dat", tmp / "by-crc.dat"
    collection_dat(by_md5, mixed, by_crc=False)
    collection_dat(by_crc, mixed, by_crc=True)
    headerless = tmp / "headerless.dat"
    headerless_dat(headerless, mixed)
    big = tmp / "big.dat"
    big_dat(big)
    # Standard error (the summary) is dropped alike for every command.
    def quiet(*args):
        return ["sh", "-c", 'exec "$@" 2>/dev/null', "sh", scan] + list(args)
    times = run_case(
        f"mixed collection: 1,260 images, {total // MiB} MiB, named from a DAT of 930 roms",
        [(f"`zelvohash-scan` (-j {processors}), no DAT", quiet(str(mixed))),
         ("`--dat` (md5 and size)", quiet("--dat", str(by_md5), str(mixed))),
         ("`--dat` (md5 and size) `--names`", quiet("--dat", str(by_md5), "--names",
                                                    str(mixed))),
         ("`--dat` (crc and size alone: CRC-32 in the same read)",
          quiet("--dat", str(by_crc), str(mixed))),
         ("`--dat` (every image without its header, by crc, md5 and sha1)",
          quiet("--dat", str(headerless), str(mixed))),
         ("`--dat big.dat --dat` (md5 and size): 60,000 roms more, read while the scan starts",
          quiet("--dat", str(big), "--dat", str(by_md5), str(mixed)))], runs)
    medians = [statistics.median(t) for t in times.values()]
    notes.append(f"a DAT by md5: {medians[1] / medians[0]:.2f}x the scan without one "
                 f"(target <= 1.05x); a DAT of headerless sums and SHA-1 for every image: "
                 f"{medians[4] / medians[0]:.2f}x (target <= 1.25x); a DAT of 60,000 roms "
                 f"besides: {medians[5] / medians[0]:.2f}x (target <= 1.10x)")
    shutil.rmtree(mixed)
    run_case(f"loading a DAT of 60,000 roms ({big.stat().st_size // MiB} MiB), no file scanned",
             [("`zelvohash-scan /dev/null`, no DAT", quiet("/dev/null")),
              ("`zelvohash-scan --dat big.dat /dev/null`", quiet("--dat", str(big), "/dev/null"))],
             runs)


def organise_case(tmp, scan, processors, runs, notes):
    """--organise over the mixed collection with a DAT that names every image,
    each way, beside what it should cost: the --dat scan alone for --link;
    the scan and `cp -r` of the same bytes for a copy; the scan and one
    core's deflate of the images (zlib level 9, as --zip writes them) ÷ the
    processors for --zip. Each run starts from no set, removed untimed."""
    mixed = tmp / "mixed-organise"
    total = make_mixed(mixed)
    dat = tmp / "every.dat"
    collection_dat(dat, mixed, by_crc=False, every=True)
    out = tmp / "organised"

    def quiet(*args):
        return ["sh", "-c", 'exec "$@" >/dev/null 2>/dev/null', "sh", scan] + list(args)

    def fresh():
        shutil.rmtree(out, ignore_errors=True)

    scan_alone = quiet("--dat", str(dat), str(mixed))
    copy_peer = ["sh", "-c", f'"$0" --dat "$1" "$2" >/dev/null 2>&1 && cp -r "$2" "$3"',
                 scan, str(dat), str(mixed), str(out)]
    # The set's files are each synced before they are read back: the same
    # copy, then written to the disk, is the peer that does as much.
    synced_peer = ["sh", "-c", f'"$0" --dat "$1" "$2" >/dev/null 2>&1 && cp -r "$2" "$3" && '
                   f'sync -f "$3"', scan, str(dat), str(mixed), str(out)]
    times = run_case(
        f"mixed collection: 1,260 images, {total // MiB} MiB, put in a set from a DAT that "
        f"names every image",
        [("`--dat` scan alone", scan_alone),
         ("`--organise OUT --link`", quiet("--dat", str(dat), "--organise", str(out), "--link",
                                            str(mixed)), fresh),
         ("`--dat` scan, then `cp -r` of the images", copy_peer, fresh),
         ("`--dat` scan, then `cp -r` and `sync -f`", synced_peer, fresh),
         ("`--organise OUT` (copy)", quiet("--dat", str(dat), "--organise", str(out),
                                           str(mixed)), fresh),
         ("`--organise OUT --zip`", quiet("--dat", str(dat), "--organise", str(out), "--zip",
                                          str(mixed)), fresh)], runs)
    # One core's deflate of the same bytes, as the zips hold them.
    spent = []
    images = sorted(p for p in mixed.rglob("*") if p.is_file())
    for _ in range(max(1, min(runs, 3))):
        start = time.perf_counter()
        for image in images:
            z = zlib.compressobj(9, zlib.DEFLATED, -15, 8)
            z.compress(image.read_bytes())
            z.flush()
        spent.append(time.perf_counter() - start)
    deflate = statistics.median(spent)
    fresh()
    m = {name: statistics.median(t) for name, t in times.items()}
    names = list(m)
    base, link, cp, cp_synced, copy, zipped = (m[n] for n in names)
    ideal = base + deflate / processors
    notes.append(f"--organise --link: {link / base:.2f}x the --dat scan alone (target <= 1.2x)")
    notes.append(f"--organise (copy): {copy / cp:.2f}x the --dat scan and cp -r "
                 f"({show(cp)}; target <= 1.2x), {copy / cp_synced:.2f}x the scan, cp -r and "
                 f"sync -f ({show(cp_synced)})")
    notes.append(f"--organise --zip: {zipped / ideal:.2f}x the --dat scan + one core's deflate "
                 f"÷ {processors} ({show(base)} + {show(deflate)} / {processors} = {show(ideal)};"
                 f" target <= 1.2x)")
    shutil.rmtree(mixed)


def kernels(bin_dir):
    """The SIMD kernels this processor runs, widest first, scalar last."""
    names = []
    for name in ("avx512", "avx2", "scalar"):
        probe = subprocess.run(["env", f"ZELVOHASH_KERNEL={name}",
                                os.path.join(bin_dir, "zelvohash-scan"), "/dev/null"],
                               stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        if probe.returncode == 0:
            names.append(name)
    return names


def sparse(path, size):
    path.parent.mkdir(parents=True, exist_ok=True)
    with open(path, "wb") as f:
        f.truncate(size)


def timed(cmd):
    start = time.perf_counter()
    p = subprocess.Popen(cmd, stdout=subprocess.DEVNULL)
    _, status, _ = os.wait4(p.pid, 0)
    elapsed = time.perf_counter() - start
    if os.waitstatus_to_exitcode(status) != 0:
        raise SystemExit(f"failed: {' '.join(cmd)}")
    return elapsed


def peak_kib(cmd, before=None):
    if before:
        before()
    with tempfile.NamedTemporaryFile("r") as out:
        subprocess.run(["/usr/bin/time", "-f", "%M", "-o", out.name] + cmd,
                       stdout=subprocess.DEVNULL, check=True)
        return int(out.read().split()[-1])


def show(value):
    return f"{value:.3f} s" if value >= 0.1 else f"{value * 1000:.1f} ms"


def spread_of(times):
    """The rounds' range, as the table shows it beside the median."""
    return f"{show(min(times))}–{show(max(times))}"


def run_case(title, commands, runs):
    """Each command is (name, argv), or (name, argv, before): `before` runs
    untimed ahead of each run of the command."""
    # Fixtures just written are still being written back: the flush would
    # run beside whichever command came first.
    os.sync()
    commands = [(c[0], c[1], c[2] if len(c) > 2 else None) for c in commands]
    for _, cmd, before in commands:  # warm the page cache
        if before:
            before()
        timed(cmd)
    times = {name: [] for name, _, _ in commands}
    for _ in range(runs):
        for name, cmd, before in commands:
            if before:
                before()
            times[name].append(timed(cmd))
    ref = statistics.median(times[commands[0][0]])
    print(f"| {title} | | | | | |")
    for name, cmd, before in commands:
        m = statistics.median(times[name])
        print(f"| | {name} | {show(m)} | {spread_of(times[name])} | {m / ref:.3f} "
              f"| {peak_kib(cmd, before)} |", flush=True)
    return times


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--runs", type=int, default=7)
    ap.add_argument("--bin", default=str(root / "build/release"),
                    help="folder holding zelvohash and zelvohash-scan")
    ap.add_argument("--baseline", help="an older zelvohash to time beside this one")
    ap.add_argument("--old-scan", help="an older zelvohash-scan to time beside this one")
    ap.add_argument("--only", nargs="*", help="run only these cases (by key)")
    args = ap.parse_args()
    z = os.path.join(args.bin, "zelvohash")
    scan = os.path.join(args.bin, "zelvohash-scan")
    processors = len(os.sched_getaffinity(0))

    def ours(path):
        cmds = [("zelvohash", [z, path])]
        if args.baseline:
            cmds.append(("baseline zelvohash", [args.baseline, path]))
        return cmds

    with tempfile.TemporaryDirectory(prefix="zelvohash-bench-") as tmp:
        tmp = pathlib.Path(tmp)
        f = make_files(tmp)
        cases = [
            ("plain", "512 MiB, no extension (plain MD5 only)",
             [("md5sum", ["md5sum", f["plain"]]), ("openssl md5", ["openssl", "md5", f["plain"]])]
             + ours(f["plain"])),
            ("tiny", "1-byte file (plain MD5 only)", [("md5sum", ["md5sum", f["tiny"]])] + ours(f["tiny"])),
            ("snes1", "1-byte `.sfc` (an 8 MiB SNES stream)",
             [("md5sum", ["md5sum", f["snes1"]])] + ours(f["snes1"])),
            ("snes2", "2 MiB `.sfc` (SNES and plain MD5)",
             [("md5sum", ["md5sum", f["snes2"]])] + ours(f["snes2"])),
            ("nes", "2 MiB `.sfc` with an iNES header (SNES, NES, plain MD5)",
             [("md5sum", ["md5sum", f["nes"]])] + ours(f["nes"])),
            ("bin256", "256 MiB `.bin` (Genesis and plain MD5)",
             [("md5sum", ["md5sum", f["bin256"]])] + ours(f["bin256"])),
            ("disc", "700 MiB `.bin` (Genesis and plain MD5)",
             [("md5sum", ["md5sum", f["disc"]])] + ours(f["disc"])),
        ]
        notes = []
        print(f"{processors} processors; medians of {args.runs} alternating runs, the rounds' "
              f"range beside; load average {os.getloadavg()[0]:.2f} at the start\n")
        print("| Case | Command | Median | Rounds | Ratio | Peak KiB |\n|---|---|---|---|---|---|")
        for key, title, commands in cases:
            if not args.only or key in args.only:
                run_case(title, commands, args.runs)
        for name in f.values():
            os.unlink(name)

        def old_scan(path):
            return [("older `zelvohash-scan`", [args.old_scan, path])] if args.old_scan else []

        if not args.only or "collection" in args.only:
            roms = tmp / "roms"
            total = make_collection(roms)
            loop = ("find roms -type f -print0 | sort -z | xargs -0 -n1 sh -c "
                    "'printf \"== %s\\n\" \"$1\"; zelvohash \"$1\"' sh")
            env_path = f"PATH={args.bin}:$PATH; cd {tmp}; "
            run_case(f"collection: 300 images, {total // MiB} MiB",
                     [("README's `xargs -n1 zelvohash` loop", ["sh", "-c", env_path + loop]),
                      (f"`zelvohash-scan` (-j {processors})", [scan, str(roms)]),
                      ("`zelvohash-scan -j 1`", [scan, "-j", "1", str(roms)]),
                      ("`find -exec md5sum {} +`",
                       ["find", str(roms), "-type", "f", "-exec", "md5sum", "{}", "+"])]
                     + old_scan(str(roms)), args.runs)

        if args.only and "small" in args.only:
            small_case(tmp, scan, processors, args.runs, notes, old_scan)
        def per_kernel(path):
            return [(f"`zelvohash-scan` (-j {processors}), {k}",
                     ["env", f"ZELVOHASH_KERNEL={k}", scan, path]) for k in kernels(args.bin)]

        if args.only and "mixed" in args.only:
            mixed = tmp / "mixed"
            total = make_mixed(mixed)
            run_case(f"mixed collection: 1,260 images, {total // MiB} MiB",
                     [(f"`md5deep -r -j {processors}`",
                       ["md5deep", "-r", "-j", str(processors), str(mixed)])]
                     + per_kernel(str(mixed)) + old_scan(str(mixed)), args.runs)
        if args.only and "bins" in args.only:
            bins = tmp / "bins"
            make_small(bins, ext=".bin")
            run_case("30,000 `.bin` files of 200 bytes (6 MiB of Genesis padding each)",
                     [(f"`md5deep -r -j {processors}`",
                       ["md5deep", "-r", "-j", str(processors), str(bins)])]
                     + per_kernel(str(bins)) + old_scan(str(bins)), args.runs)
        if args.only and "zips" in args.only:
            zips_case(tmp, scan, processors, args.runs, notes, args.old_scan)
        if args.only and "deflated" in args.only:
            deflated_case(tmp, scan, processors, args.runs, notes, args.old_scan)
        streams = {"tarzst", "targz", "solid7z"} & set(args.only or [])
        if streams:
            streams_case(tmp, scan, processors, args.runs, notes, streams, args.old_scan)
        if args.only and "dats" in args.only:
            dats_case(tmp, scan, processors, args.runs, notes)
        if args.only and "organise" in args.only:
            organise_case(tmp, scan, processors, args.runs, notes)
        if args.only and "update" in args.only:
            update_case(tmp, scan, processors, args.runs)
        if args.only and "hashfiles" in args.only:
            hashfiles_case(tmp, scan, args.bin, processors, args.runs, notes)
        if args.only and "bigfirst" in args.only:
            both = tmp / "both"
            sparse(both / "a-big/image.dat", 4 << 30)
            for i in range(300):
                sparse(both / f"rest/image{i:03d}.dat", 64 * MiB)
            run_case("a 4 GiB image first, then 300 of 64 MiB (sparse, no extension)",
                     [("both", [scan, str(both)]),
                      ("the 4 GiB image alone", [scan, str(both / "a-big")]),
                      ("the 300 others alone", [scan, str(both / "rest")])], args.runs)
        if notes:
            print("\nAgainst the targets:\n")
            for note in notes:
                print(f"- {note}")


if __name__ == "__main__":
    main()
