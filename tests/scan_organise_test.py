"""zelvohash-scan --organise, judged from outside.

Each test makes a collection as collectors keep theirs (loose images, Info-ZIP's
zip, 7-Zip's 7z, Python's zipfile) and a DAT naming it, runs the program, and
checks the set it writes against a model of its own: hashlib over every file
under OUT, compared with the files the DAT says should be there, named by the
rule the manual states, which this file writes again on its own.

ZELVOHASH_SCAN_BIN names the program.
"""

import hashlib
import os
import pathlib
import random
import re
import resource
import shutil
import signal
import struct
import subprocess
import time
import xml.etree.ElementTree as ET
import zipfile
import zlib

import pytest

SCAN = os.environ.get("ZELVOHASH_SCAN_BIN") or shutil.which("zelvohash-scan")
DAT_NAME = "Test: Set/One"
TEMPORARY = re.compile(r"^\..*\.organise-[A-Za-z0-9]{6}$")


def image(seed, size):
    return random.Random(seed).randbytes(size)


def ines(data):
    """An iNES image: its 16-byte header before the bytes a headerless DAT lists."""
    return b"NES\x1a" + bytes([len(data) // 16384, 0]) + bytes(10) + data


def safe(name):
    """The manual's rule for a catalogue's name as a file name."""
    s = "".join("_" if ord(c) < 0x20 or c == "\x7f" or c in '/\\:*?"<>|' else c for c in name)
    kept = s.rstrip(". ")
    return kept + "_" * (len(s) - len(kept))


ALPHA = image(1, 65536)
BETA_1, BETA_2 = image(2, 131072), image(3, 131072)
GAMMA = image(4, 32768)
NES = image(5, 32768)
EPSILON = image(6, 16384)
UNKNOWN = image(7, 8192)

# Each game: its roms by name and bytes. Delta is not in the collection.
GAMES = [
    ("Alpha", [("Alpha (World).bin", ALPHA)]),
    ("Beta: Two/Parts", [("Beta (Disc 1).bin", BETA_1), ("Beta (Disc 2).bin", BETA_2)]),
    ("Gamma", [("Gamma (Europe).bin", GAMMA)]),
    ("Nes Game", [("Nes Game (USA).nes", NES)]),
    ("Epsilon", [("Epsilon: Act/1.", EPSILON)]),
    ("Delta", [("Delta.bin", image(8, 4096))]),
]
PRESENT = [g for g in GAMES if g[0] != "Delta"]


def write_dat(path, games=GAMES, name=DAT_NAME):
    root = ET.Element("datafile")
    ET.SubElement(ET.SubElement(root, "header"), "name").text = name
    for game, roms in games:
        g = ET.SubElement(root, "game", name=game)
        ET.SubElement(g, "description").text = game
        for rom, data in roms:
            ET.SubElement(g, "rom", name=rom, size=str(len(data)),
                          crc="%08x" % zlib.crc32(data), md5=hashlib.md5(data).hexdigest(),
                          sha1=hashlib.sha1(data).hexdigest())
    ET.ElementTree(root).write(path, encoding="utf-8", xml_declaration=True)


def make_collection(root):
    """The collection, and which roms each source holds."""
    src = root / "src"
    (src / "loose").mkdir(parents=True)
    (src / "loose" / "alpha-misnamed.bin").write_bytes(ALPHA)
    (src / "spare alpha.bin").write_bytes(ALPHA)
    (src / "loose" / "nes game.nes").write_bytes(ines(NES))
    (src / "loose" / "epsilon.bin").write_bytes(EPSILON)
    (src / "readme.bin").write_bytes(UNKNOWN)
    # Disc 1 with a file no DAT names, by Info-ZIP's zip; disc 2 by 7-Zip.
    stage = root / "stage"
    stage.mkdir()
    (stage / "disc1.bin").write_bytes(BETA_1)
    (stage / "notes.txt").write_bytes(b"from the box\n")
    (stage / "disc2.bin").write_bytes(BETA_2)
    subprocess.run(["zip", "-q", "-9", src / "beta-1.zip", "disc1.bin", "notes.txt"], cwd=stage,
                   check=True)
    subprocess.run(["7z", "a", "-bd", "-y", "-mx=5", src / "beta-2.7z", "disc2.bin"], cwd=stage,
                   check=True, stdout=subprocess.DEVNULL)
    with zipfile.ZipFile(src / "gamma.zip", "w", zipfile.ZIP_DEFLATED) as z:
        z.writestr("gamma.bin", GAMMA)
    shutil.rmtree(stage)
    dat = root / "set.dat"
    write_dat(dat)
    return src, dat


def expected_set(keep_headers=False):
    """Every file the set should hold, by its path under OUT, and its MD5."""
    out = {}
    for game, roms in PRESENT:
        for rom, data in roms:
            parts = [safe(DAT_NAME)] + ([safe(game)] if len(roms) > 1 else []) + [safe(rom)]
            if keep_headers and data is NES:
                data = ines(NES)
            out["/".join(parts)] = hashlib.md5(data).hexdigest()
    return out


def tree(root):
    """Every file under root, by its path below it, and its MD5."""
    root = pathlib.Path(root)
    if not root.exists():
        return {}
    return {p.relative_to(root).as_posix(): hashlib.md5(p.read_bytes()).hexdigest()
            for p in sorted(root.rglob("*")) if p.is_file()}


def run(*args, preexec=None):
    return subprocess.run([SCAN, *map(str, args)], capture_output=True, text=True,
                          preexec_fn=preexec)


def actions(stdout):
    """The action lines: (action, target, source...) each."""
    return sorted(tuple(line.split("\t")) for line in stdout.splitlines())


def summary(stderr, out):
    lines = [line for line in stderr.splitlines()
             if line.startswith((f"zelvohash-scan: {out}: ", f"zelvohash-scan: {out} (a dry run"))]
    assert len(lines) == 1, stderr
    return lines[0]


@pytest.fixture
def collection(tmp_path):
    src, dat = make_collection(tmp_path)
    return tmp_path, src, dat


@pytest.mark.parametrize("keep_headers", [False, True])
def test_each_rom_is_placed_as_its_catalogue_names_it(collection, keep_headers):
    root, src, dat = collection
    before = tree(src)
    out = root / "out"
    flags = ["--keep-headers"] if keep_headers else []
    done = run("--dat", dat, "--organise", out, *flags, src)
    assert done.returncode == 0, done.stderr
    assert tree(out) == expected_set(keep_headers)
    assert tree(src) == before
    d = safe(DAT_NAME)
    assert actions(done.stdout) == sorted([
        ("copy", f"{out}/{d}/Alpha (World).bin", f"{src}/loose/alpha-misnamed.bin"),
        ("copy", f"{out}/{d}/Nes Game (USA).nes", f"{src}/loose/nes game.nes"),
        ("copy", f"{out}/{d}/Epsilon_ Act_1_", f"{src}/loose/epsilon.bin"),
        ("extract", f"{out}/{d}/Beta_ Two_Parts/Beta (Disc 1).bin", f"{src}/beta-1.zip",
         "disc1.bin"),
        ("extract", f"{out}/{d}/Beta_ Two_Parts/Beta (Disc 2).bin", f"{src}/beta-2.7z",
         "disc2.bin"),
        ("extract", f"{out}/{d}/Gamma (Europe).bin", f"{src}/gamma.zip", "gamma.bin"),
        ("duplicate", f"{out}/{d}/Alpha (World).bin", f"{src}/spare alpha.bin"),
        # Without --unknown, what no DAT names is only named.
        ("unknown", "", f"{src}/readme.bin"),
        ("unknown", "", f"{src}/beta-1.zip", "notes.txt"),
    ])
    assert re.search(r": 6 placed, 0 already in place, 0 conflicts, 0 not placed for a failure; "
                     r"1 duplicate, 2 unknown$", summary(done.stderr, out))
    # No temporary is left behind.
    assert not [p for p in out.rglob(".*")]


def test_a_second_run_finds_everything_in_place(collection):
    root, src, dat = collection
    out, again = root / "out", root / "again"
    assert run("--dat", dat, "--organise", out, src).returncode == 0
    written = tree(out)
    for sources, target in ((src, out), (out, again)):
        done = run("--dat", dat, "--organise", target, sources)
        assert done.returncode == 0, done.stderr
        if target == out:
            assert {a[0] for a in actions(done.stdout)} == {"in place", "duplicate", "unknown"}
            assert ": 0 placed, 6 already in place" in summary(done.stderr, out)
    assert tree(out) == written == tree(again) == expected_set()


def test_a_dry_run_says_what_the_run_does_and_changes_nothing(collection):
    root, src, dat = collection
    out = root / "out"
    # Part of the set there already, and a file in the way of another rom.
    first = run("--dat", dat, "--organise", out, src / "loose")
    assert first.returncode == 0, first.stderr
    (out / safe(DAT_NAME) / "Gamma (Europe).bin").write_bytes(b"not gamma")
    for how in ([], ["--link"], ["--move"]):
        before = tree(root)
        dry = run("--dat", dat, "--organise", out, "--dry-run", *how, src)
        assert tree(root) == before
        assert dry.returncode == 1
        trial = root / "trial"
        shutil.copytree(root, trial, ignore=shutil.ignore_patterns("trial"), symlinks=True)
        real = run("--dat", trial / "set.dat", "--organise", trial / "out", *how, trial / "src")
        assert real.returncode == 1
        assert actions(dry.stdout) == actions(real.stdout.replace(str(trial), str(root)))
        shutil.rmtree(trial)


def test_a_different_file_at_a_target_is_kept_and_the_rest_placed(collection):
    root, src, dat = collection
    out = root / "out"
    blocking = out / safe(DAT_NAME) / "Alpha (World).bin"
    blocking.parent.mkdir(parents=True)
    blocking.write_bytes(b"someone else's")
    done = run("--dat", dat, "--organise", out, src)
    assert done.returncode == 1
    assert blocking.read_bytes() == b"someone else's"
    assert f"{blocking}: holds another file" in done.stderr
    expected = expected_set()
    expected[blocking.relative_to(out).as_posix()] = hashlib.md5(b"someone else's").hexdigest()
    assert tree(out) == expected
    assert ("conflict", str(blocking), f"{src}/loose/alpha-misnamed.bin") in actions(done.stdout)
    assert ": 5 placed, 0 already in place, 1 conflict," in summary(done.stderr, out)


def test_an_unwritable_set_is_named_and_nothing_is_removed(collection):
    root, src, dat = collection
    out = root / "out"
    out.mkdir(mode=0o555)
    if os.access(out, os.W_OK):
        pytest.skip("the folder's mode does not bind this user (root)")
    before = tree(src)
    done = run("--dat", dat, "--organise", out, "--move", src)
    assert done.returncode == 1
    assert f"zelvohash-scan: {out}: cannot hold the set: Permission denied" in done.stderr
    assert tree(out) == {} and tree(src) == before


@pytest.mark.parametrize("zipped", [False, True])
def test_writes_that_fail_are_named_and_their_sources_kept(collection, zipped):
    root, src, dat = collection
    out = root / "out"
    before = tree(src)

    # Files past 48 KiB cannot be written, as on a disk that fills: the
    # smaller roms are placed, the others named, their sources kept. Zipped,
    # Alpha's one member goes straight into its zip, Beta's two, from two
    # sources, each into a temporary of its own first.
    def small_files():
        signal.signal(signal.SIGXFSZ, signal.SIG_IGN)
        resource.setrlimit(resource.RLIMIT_FSIZE, (49152, 49152))

    done = run("--dat", dat, "--organise", out, "--move", *(["--zip"] if zipped else []), src,
               preexec=small_files)
    assert done.returncode == 1
    fit = [g for g in PRESENT if g[0] in ("Gamma", "Nes Game", "Epsilon")]
    if zipped:
        assert read_zips(out) == zip_model(games=fit)
        failed = [f"{safe(game)}.zip" for game in ("Alpha", "Beta: Two/Parts")]
    else:
        small = {k: v for k, v in expected_set().items()
                 if k.endswith(tuple(safe(rom) for _, roms in fit for rom, _ in roms))}
        assert tree(out) == small
        failed = ["Alpha (World).bin", "Beta (Disc 1).bin", "Beta (Disc 2).bin"]
    for name in failed:
        assert re.search(rf"{re.escape(name)}: cannot be written: File too large", done.stderr)
    left = tree(src)
    assert {k: before[k] for k in left} == left
    assert set(before) - set(left) == {"gamma.zip", "loose/nes game.nes", "loose/epsilon.bin"}
    assert not [p for p in out.rglob(".*")]


def test_move_removes_only_what_the_set_holds(collection):
    root, src, dat = collection
    out = root / "out"
    # A copy of a zip the set takes whole, with an empty file beside: the
    # member reader never shows that, but the zip's directory does.
    shutil.copy(src / "gamma.zip", src / "gamma-and-empty.zip")
    with zipfile.ZipFile(src / "gamma-and-empty.zip", "a") as z:
        z.writestr("empty.txt", b"")
    before = tree(src)
    done = run("--dat", dat, "--organise", out, "--move", src)
    assert done.returncode == 0, done.stderr
    assert tree(out) == expected_set()
    # Kept: an image no DAT names, an archive that holds one beside a rom, a
    # zip that holds an empty file, and a 7z, whose reader could not show one.
    kept = ("readme.bin", "beta-1.zip", "beta-2.7z", "gamma-and-empty.zip")
    assert tree(src) == {k: before[k] for k in kept}
    assert f"{src}/beta-1.zip: notes.txt is in it and not in the set: kept" in done.stderr
    assert (f"{src}/gamma-and-empty.zip: it holds what no catalogue names (an empty file, a link):"
            " kept") in done.stderr
    assert f"{src}/beta-2.7z: an archive of this kind may hold" in done.stderr
    removed = sorted(a[1] for a in actions(done.stdout) if a[0] == "remove")
    assert removed == sorted(f"{src}/{k}" for k in set(before) - set(kept))


@pytest.mark.parametrize("aged", [False, True])
def test_link_shares_whole_loose_images_and_copies_the_rest(collection, aged):
    root, src, dat = collection
    out = root / "out"
    if aged:
        # Images whose times lie well before the scan are linked on their
        # identity alone, without a second read: the set must be the same.
        time.sleep(0.3)
    done = run("--dat", dat, "--organise", out, "--link", src)
    assert done.returncode == 0, done.stderr
    assert tree(out) == expected_set()
    d = out / safe(DAT_NAME)
    assert (d / "Alpha (World).bin").stat().st_ino == (src / "loose/alpha-misnamed.bin").stat().st_ino
    # Without its header, an image is other bytes: a copy.
    assert (d / "Nes Game (USA).nes").stat().st_nlink == 1
    assert {a[0] for a in actions(done.stdout)} == {"link", "copy", "extract", "duplicate",
                                                    "unknown"}


def test_a_kill_leaves_no_partial_file_under_a_final_name(tmp_path):
    src = tmp_path / "src"
    src.mkdir()
    roms = [(f"Game {i:02}", [(f"Game {i:02}.bin", image(100 + i, 262144))]) for i in range(40)]
    with zipfile.ZipFile(src / "half.zip", "w", zipfile.ZIP_DEFLATED) as z:
        for i, (_, [(_, data)]) in enumerate(roms):
            if i % 2 == 0:
                z.writestr(f"g{i}.bin", data)
            else:
                (src / f"g{i}.bin").write_bytes(data)
    dat = tmp_path / "many.dat"
    write_dat(dat, roms, "Many")
    model = {f"Many/Game {i:02}.bin": hashlib.md5(data).hexdigest()
             for i, (_, [(_, data)]) in enumerate(roms)}
    sources = tree(src)
    # The kills fall anywhere in the time a whole run takes.
    shutil.copytree(src, tmp_path / "whole" / "src")
    start = time.monotonic()
    done = run("--dat", dat, "--organise", tmp_path / "whole" / "out", "--move",
               tmp_path / "whole" / "src")
    took = time.monotonic() - start
    assert done.returncode == 0, done.stderr
    assert tree(tmp_path / "whole" / "out") == model and tree(tmp_path / "whole" / "src") == {}
    rng = random.Random(38)
    for attempt in range(6):
        work = tmp_path / f"try{attempt}"
        shutil.copytree(src, work / "src")
        process = subprocess.Popen([SCAN, "--dat", dat, "--organise", work / "out", "--move",
                                    work / "src"], stdout=subprocess.DEVNULL,
                                   stderr=subprocess.DEVNULL)
        time.sleep(rng.uniform(0, took))
        process.send_signal(signal.SIGKILL)
        process.wait()
        written = tree(work / "out")
        final = {k: v for k, v in written.items() if not TEMPORARY.match(k.rsplit("/", 1)[-1])}
        assert {k: model[k] for k in final} == final
        # Each source is whole, or gone with every rom it held in the set.
        left = tree(work / "src")
        assert {k: sources[k] for k in left} == left
        for gone in set(sources) - set(left):
            held = range(0, 40, 2) if gone == "half.zip" else [int(gone[1:-4])]
            assert all(f"Many/Game {i:02}.bin" in final for i in held), gone
        shutil.rmtree(work)


# --zip: one zip per game, judged by unzip -t and by Python's zipfile, which
# reads each member back for hashlib and shows the fields the manual fixes.
ZETA = [("zeta b.bin", image(9, 4096)), ("Z\u00eata (Japan).bin", image(10, 8192)),
        ("Zeta (Europe).bin", image(11, 8192))]
ZIP_GAMES = GAMES + [("Zeta", ZETA)]
ZIP_PRESENT = [g for g in ZIP_GAMES if g[0] != "Delta"]


def make_zip_collection(root, layout):
    """Every rom but Delta's, laid out one of two ways, and the DAT."""
    src = root / "src"
    src.mkdir(parents=True)
    roms = [(rom, data) for _, rs in ZIP_PRESENT for rom, data in rs]
    if layout == "loose":
        for i, (_, data) in enumerate(roms):
            (src / f"{i:02}.img").write_bytes(ines(data) if data is NES else data)
    else:
        stage = root / "stage"
        stage.mkdir()
        for i, (_, data) in enumerate(reversed(roms)):
            (stage / f"r{i}.bin").write_bytes(data)
        subprocess.run(["7z", "a", "-bd", "-y", "-mx=3", src / "all.7z", "."], cwd=stage,
                       check=True, stdout=subprocess.DEVNULL)
        shutil.rmtree(stage)
    dat = root / "set.dat"
    write_dat(dat, ZIP_GAMES)
    return src, dat


def zip_model(keep_headers=False, games=ZIP_PRESENT):
    """Each zip the set should hold, by its path under OUT: its members in
    order, by name, with the MD5 of their bytes."""
    out = {}
    for game, roms in games:
        members = sorted(((safe(r), ines(d) if keep_headers and d is NES else d)
                          for r, d in roms), key=lambda m: m[0].encode())
        out[f"{safe(DAT_NAME)}/{safe(game)}.zip"] = [
            (name, hashlib.md5(data).hexdigest()) for name, data in members]
    return out


def read_zips(out, leave=()):
    """Each zip under OUT (but those named in `leave`) as zip_model() gives
    it, after checking each by unzip -t and its fields against the layout
    the manual states."""
    found = {}
    for path in sorted(pathlib.Path(out).rglob("*.zip")):
        if path.name in leave:
            continue
        test = subprocess.run(["unzip", "-t", path], capture_output=True)
        assert test.returncode == 0 and b"No errors detected" in test.stdout, test.stdout
        raw = path.read_bytes()
        members = []
        with zipfile.ZipFile(path) as z:
            assert z.comment == b""
            for info in z.infolist():
                utf8 = any(ord(c) > 0x7f for c in info.filename)
                assert (info.date_time, info.compress_type, info.flag_bits) == (
                    (1996, 12, 24, 23, 32, 0), zipfile.ZIP_DEFLATED, 0x800 if utf8 else 0)
                assert (info.create_system, info.create_version, info.extract_version) == (
                    0, 20, 20)
                assert (info.external_attr, info.internal_attr, info.extra,
                        info.comment) == (0, 0, b"", b"")
                # The local header says all the central one says: no data
                # descriptor, no extra field.
                local = raw[info.header_offset:info.header_offset + 30]
                assert local[:4] == b"PK\x03\x04"
                assert local[4:26] == struct.pack("<HHHHHIII", 20, info.flag_bits, 8, 0xbc00,
                                                  0x2198, info.CRC, info.compress_size,
                                                  info.file_size)
                assert local[26:30] == struct.pack("<HH", len(info.filename.encode()), 0)
                members.append((info.filename, hashlib.md5(z.read(info)).hexdigest()))
        found[path.relative_to(out).as_posix()] = members
    return found


def zip_bytes(out):
    return {p.relative_to(out).as_posix(): p.read_bytes()
            for p in sorted(pathlib.Path(out).rglob("*")) if p.is_file()}


@pytest.mark.parametrize("keep_headers", [False, True])
def test_zip_writes_the_same_bytes_from_any_collection(tmp_path, keep_headers):
    flags = ["--keep-headers"] if keep_headers else []
    sets = []
    for layout in ("loose", "7z"):
        src, dat = make_zip_collection(tmp_path / layout, layout)
        out = tmp_path / layout / "out"
        done = run("--dat", dat, "--organise", out, "--zip", *flags, src)
        assert done.returncode == 0, done.stderr
        assert read_zips(out) == zip_model(keep_headers and layout == "loose")
        assert {a[0] for a in actions(done.stdout)} == {"zip"}
        assert ": 9 placed, 0 already in place, 0 conflicts" in summary(done.stderr, out)
        assert not [p for p in out.rglob(".*")]
        sets.append(zip_bytes(out))
    if keep_headers:
        # The headered NES image is other bytes in one set only.
        nes = f"{safe(DAT_NAME)}/Nes Game.zip"
        assert sets[0][nes] != sets[1][nes]
        del sets[0][nes], sets[1][nes]
    assert sets[0] == sets[1]


def test_zip_a_second_run_finds_everything_in_place_and_a_run_over_the_set_agrees(tmp_path):
    src, dat = make_zip_collection(tmp_path, "loose")
    out, again = tmp_path / "out", tmp_path / "again"
    assert run("--dat", dat, "--organise", out, "--zip", src).returncode == 0
    written = zip_bytes(out)
    stats = {p: os.stat(out / p).st_ino for p in written}
    done = run("--dat", dat, "--organise", out, "--zip", src)
    assert done.returncode == 0, done.stderr
    assert {a[0] for a in actions(done.stdout)} == {"in place"}
    assert ": 0 placed, 9 already in place, 0 conflicts" in summary(done.stderr, out)
    assert zip_bytes(out) == written and {p: os.stat(out / p).st_ino for p in written} == stats
    # The zips themselves as the sources of another set: the same bytes.
    done = run("--dat", dat, "--organise", again, "--zip", out)
    assert done.returncode == 0, done.stderr
    assert zip_bytes(again) == written


def test_zip_of_a_partial_game_holds_what_was_found_and_grows_later(tmp_path):
    src, dat = make_zip_collection(tmp_path, "loose")
    whole = tmp_path / "whole"
    assert run("--dat", dat, "--organise", whole, "--zip", src).returncode == 0
    # Zeta's roms are the last three images: two of them first, then all.
    out = tmp_path / "out"
    zeta = f"{safe(DAT_NAME)}/Zeta.zip"
    some = [src / f"{i:02}.img" for i in (6, 7)]
    done = run("--dat", dat, "--organise", out, "--zip", *some)
    assert done.returncode == 0, done.stderr
    model = zip_model(games=[("Zeta", ZETA[:2])])
    assert read_zips(out) == model
    done = run("--dat", dat, "--organise", out, "--zip", src)
    assert done.returncode == 0, done.stderr
    assert ": 7 placed, 2 already in place, 0 conflicts" in summary(done.stderr, out)
    assert zip_bytes(out) == zip_bytes(whole)
    assert sorted(a[0] for a in actions(done.stdout) if a[1].endswith("/Zeta.zip")) == [
        "in place", "in place", "zip"]


def test_zip_a_different_file_at_a_zip_is_a_conflict_and_left_as_it_is(tmp_path):
    src, dat = make_zip_collection(tmp_path, "7z")
    out = tmp_path / "out"
    folder = out / safe(DAT_NAME)
    folder.mkdir(parents=True)
    # Not the game's roms alone: another file beside them; another game's zip;
    # no zip at all.
    with zipfile.ZipFile(folder / "Gamma.zip", "w") as z:
        z.writestr("Gamma (Europe).bin", GAMMA)
        z.writestr("cover.png", b"png")
    with zipfile.ZipFile(folder / "Alpha.zip", "w") as z:
        z.writestr("Alpha (World).bin", EPSILON)
    (folder / "Epsilon.zip").write_bytes(b"not a zip")
    blocked = {name: (folder / name).read_bytes()
               for name in ("Gamma.zip", "Alpha.zip", "Epsilon.zip")}
    done = run("--dat", dat, "--organise", out, "--zip", src)
    assert done.returncode == 1
    assert {name: (folder / name).read_bytes() for name in blocked} == blocked
    conflicts = sorted(a[1] for a in actions(done.stdout) if a[0] == "conflict")
    assert conflicts == sorted(str(folder / name) for name in blocked)
    assert re.search(r"Alpha\.zip: holds another Alpha \(World\)\.bin \(its \w+ differs\)",
                     done.stderr)
    assert "Gamma.zip: holds cover.png, which is none of the roms found" in done.stderr
    assert ": 6 placed, 0 already in place, 3 conflicts" in summary(done.stderr, out)
    model = zip_model()
    assert read_zips(out, blocked) == {k: v for k, v in model.items()
                                       if k.rsplit("/", 1)[1] not in blocked}


def test_zip_dry_run_prints_the_runs_lines_and_changes_nothing(tmp_path):
    src, dat = make_zip_collection(tmp_path, "loose")
    out = tmp_path / "out"
    # A zip there already, in the way of another.
    assert run("--dat", dat, "--organise", out, "--zip", src / "00.img").returncode == 0
    (out / safe(DAT_NAME) / "Gamma.zip").write_bytes(b"in the way")
    before = zip_bytes(tmp_path)
    dry = run("--dat", dat, "--organise", out, "--zip", "--dry-run", src)
    assert zip_bytes(tmp_path) == before and dry.returncode == 1
    lines = actions(dry.stdout)
    assert all(len(a) == 3 for a in lines)
    assert {a[0] for a in lines} == {"zip", "in place", "conflict"}
    real = run("--dat", dat, "--organise", out, "--zip", src)
    assert real.returncode == 1 and actions(real.stdout) == lines


@pytest.mark.parametrize("args, message", [
    (["--zip"], "need --organise"),
    (["--organise", "OUT", "--zip", "--link"], "--link and --zip exclude each other"),
])
def test_zip_options_that_do_not_go_together_are_refused(tmp_path, args, message):
    write_dat(tmp_path / "set.dat")
    done = run("--dat", tmp_path / "set.dat", *args, tmp_path)
    assert done.returncode == 2 and message in done.stderr
    assert not (pathlib.Path.cwd() / "OUT").exists()


# --unknown DIR: what no DAT names, beside the set. The collection above has
# two such images: a loose one and a member of an archive that holds a rom;
# these add an archive of each kind that holds none.
EXTRA_1, EXTRA_2 = image(20, 12288), image(21, 4000)


def add_unknown_archives(src):
    with zipfile.ZipFile(src / "extras.zip", "w", zipfile.ZIP_DEFLATED) as z:
        z.writestr("docs/manual.bin", EXTRA_1)
        z.writestr("docs/map.bin", EXTRA_2[:3000])
    stage = src.parent / "stage-extras"
    stage.mkdir()
    (stage / "patch.bin").write_bytes(EXTRA_2)
    subprocess.run(["7z", "a", "-bd", "-y", src / "extras.7z", "patch.bin"], cwd=stage,
                   check=True, stdout=subprocess.DEVNULL)
    shutil.rmtree(stage)


def unknown_model(src):
    """DIR as the manual says it is made: a file whole under its own name, an
    archive that held no rom whole, a member of one that did as ARCHIVE/MEMBER."""
    return {"readme.bin": hashlib.md5(UNKNOWN).hexdigest(),
            "beta-1.zip/notes.txt": hashlib.md5(b"from the box\n").hexdigest(),
            "extras.zip": hashlib.md5((src / "extras.zip").read_bytes()).hexdigest(),
            "extras.7z": hashlib.md5((src / "extras.7z").read_bytes()).hexdigest()}


@pytest.mark.parametrize("how", ["copy", "link", "move"])
def test_unknown_images_go_to_their_folder_and_sources_only_once_copied(collection, how):
    root, src, dat = collection
    add_unknown_archives(src)
    out, unk = root / "out", root / "unknown"
    before, model = tree(src), unknown_model(src)
    flags = {"copy": [], "link": ["--link"], "move": ["--move"]}[how]
    done = run("--dat", dat, "--organise", out, "--unknown", unk, *flags, src)
    assert done.returncode == 0, done.stderr
    assert tree(out) == expected_set()
    assert tree(unk) == model
    assert not [p for p in unk.rglob(".*")]
    lines = [a for a in actions(done.stdout) if a[0] == "unknown"]
    assert lines == sorted([
        ("unknown", f"{unk}/readme.bin", f"{src}/readme.bin"),
        ("unknown", f"{unk}/beta-1.zip/notes.txt", f"{src}/beta-1.zip", "notes.txt"),
        ("unknown", f"{unk}/extras.zip", f"{src}/extras.zip"),
        ("unknown", f"{unk}/extras.7z", f"{src}/extras.7z"),
    ])
    assert re.search(rf"; {re.escape(str(unk))}: 4 unknown placed, 0 already in place, "
                     r"0 conflicts, 0 not placed for a failure", summary(done.stderr, out))
    left = tree(src)
    if how == "move":
        # All gone but the 7z that held a rom: its reader could not show an
        # empty file or a link beside its members.
        assert left == {"beta-2.7z": before["beta-2.7z"]}
    else:
        assert left == before
    if how == "link":
        assert (unk / "readme.bin").stat().st_ino == (src / "readme.bin").stat().st_ino
    # A second run, over the sources and DIR itself, finds all in place.
    again = run("--dat", dat, "--organise", out, "--unknown", unk, src, unk)
    assert again.returncode == 0, again.stderr
    assert {a[0] for a in actions(again.stdout)} <= {"in place", "duplicate"}
    assert tree(unk) == model


def test_unknown_images_under_one_name_and_a_file_in_the_way_are_conflicts(collection):
    root, src, dat = collection
    out, unk = root / "out", root / "unknown"
    # Two unknown images of one name in two folders, and, in DIR, the same
    # bytes as one unknown image and other bytes where another goes.
    (src / "a").mkdir()
    (src / "b").mkdir()
    (src / "a" / "same.bin").write_bytes(b"first")
    (src / "b" / "same.bin").write_bytes(b"second")
    unk.mkdir()
    (unk / "readme.bin").write_bytes(UNKNOWN)
    (unk / "beta-1.zip").mkdir()
    (unk / "beta-1.zip" / "notes.txt").write_bytes(b"someone else's")
    before = tree(src)
    done = run("--dat", dat, "--organise", out, "--unknown", unk, "--move", src)
    assert done.returncode == 1
    lines = actions(done.stdout)
    assert ("in place", f"{unk}/readme.bin", f"{src}/readme.bin") in lines
    assert ("conflict", f"{unk}/beta-1.zip/notes.txt", f"{src}/beta-1.zip", "notes.txt") in lines
    same = [a for a in lines if a[1] == f"{unk}/same.bin"]
    assert sorted(a[0] for a in same) == ["conflict", "unknown"]
    copied = next(a[2] for a in same if a[0] == "unknown")
    conflicted = next(a[2] for a in same if a[0] == "conflict")
    assert f"{unk}/beta-1.zip/notes.txt: holds another file" in done.stderr
    # Nothing in DIR replaced; the set placed all the same.
    assert tree(unk) == {"readme.bin": hashlib.md5(UNKNOWN).hexdigest(),
                         "beta-1.zip/notes.txt": hashlib.md5(b"someone else's").hexdigest(),
                         "same.bin": before[os.path.relpath(copied, src)]}
    assert tree(out) == expected_set()
    assert re.search(r": 1 unknown placed, 1 already in place, 2 conflicts, 0 not placed",
                     summary(done.stderr, out))
    # The sources of what is not in DIR stay, whole.
    left = tree(src)
    assert {k: before[k] for k in left} == left
    for kept in ("beta-1.zip", os.path.relpath(conflicted, src)):
        assert left.get(kept) == before[kept]
    assert "readme.bin" not in left and os.path.relpath(copied, src) not in left


@pytest.mark.parametrize("how", [[], ["--move"], ["--link"]])
def test_a_dry_run_with_unknown_changes_nothing_and_says_what_the_run_does(collection, how):
    root, src, dat = collection
    add_unknown_archives(src)
    out, unk = root / "out", root / "unknown"
    unk.mkdir()
    (unk / "extras.zip").write_bytes(b"in the way")
    (src / "twin").mkdir()
    (src / "twin" / "readme.bin").write_bytes(UNKNOWN)  # the same name and bytes again
    before = tree(root)
    dry = run("--dat", dat, "--organise", out, "--unknown", unk, "--dry-run", *how, src)
    assert tree(root) == before
    assert dry.returncode == 1
    assert {"unknown", "in place", "conflict"} <= {a[0] for a in actions(dry.stdout)}
    trial = root / "trial"
    shutil.copytree(root, trial, ignore=shutil.ignore_patterns("trial"), symlinks=True)
    real = run("--dat", trial / "set.dat", "--organise", trial / "out", "--unknown",
               trial / "unknown", *how, trial / "src")
    assert real.returncode == 1
    assert actions(dry.stdout) == actions(real.stdout.replace(str(trial), str(root)))
    shutil.rmtree(trial)


def test_a_kill_with_unknown_leaves_every_source_whole_or_in_place(tmp_path):
    src = tmp_path / "src"
    src.mkdir()
    known = [(f"Game {i:02}", [(f"Game {i:02}.bin", image(200 + i, 131072))]) for i in range(8)]
    strays = {f"u{i:02}.bin": image(300 + i, 131072) for i in range(24)}
    # Half of the unknown images loose, half in one zip with the known roms.
    with zipfile.ZipFile(src / "mixed.zip", "w", zipfile.ZIP_DEFLATED) as z:
        for _, [(rom, data)] in known:
            z.writestr(rom.lower(), data)
        for i, (name, data) in enumerate(strays.items()):
            if i % 2:
                z.writestr(name, data)
            else:
                (src / name).write_bytes(data)
    dat = tmp_path / "few.dat"
    write_dat(dat, known, "Few")
    out_model = {f"Few/{rom}": hashlib.md5(data).hexdigest() for _, [(rom, data)] in known}
    unk_model = {(f"mixed.zip/{name}" if i % 2 else name): hashlib.md5(data).hexdigest()
                 for i, (name, data) in enumerate(strays.items())}
    sources = tree(src)
    shutil.copytree(src, tmp_path / "whole" / "src")
    start = time.monotonic()
    done = run("--dat", dat, "--organise", tmp_path / "whole" / "out", "--move", "--unknown",
               tmp_path / "whole" / "unk", tmp_path / "whole" / "src")
    took = time.monotonic() - start
    assert done.returncode == 0, done.stderr
    assert tree(tmp_path / "whole" / "out") == out_model
    assert tree(tmp_path / "whole" / "unk") == unk_model
    assert tree(tmp_path / "whole" / "src") == {}
    rng = random.Random(3838)
    for attempt in range(6):
        work = tmp_path / f"try{attempt}"
        shutil.copytree(src, work / "src")
        process = subprocess.Popen([SCAN, "--dat", dat, "--organise", work / "out", "--move",
                                    "--unknown", work / "unk", work / "src"],
                                   stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        time.sleep(rng.uniform(0, took))
        process.send_signal(signal.SIGKILL)
        process.wait()
        final = {}
        for folder, model in (("out", out_model), ("unk", unk_model)):
            written = {k: v for k, v in tree(work / folder).items()
                       if not TEMPORARY.match(k.rsplit("/", 1)[-1])}
            assert {k: model[k] for k in written} == written
            final.update({f"{folder}/{k}": v for k, v in written.items()})
        left = tree(work / "src")
        assert {k: sources[k] for k in left} == left
        for gone in set(sources) - set(left):
            held = ([f"out/{k}" for k in out_model] +
                    [f"unk/{k}" for k in unk_model if k.startswith("mixed.zip/")]
                    if gone == "mixed.zip" else [f"unk/{gone}"])
            assert all(h in final for h in held), gone
        shutil.rmtree(work)


def test_unknown_needs_organise(tmp_path):
    write_dat(tmp_path / "set.dat")
    done = run("--dat", tmp_path / "set.dat", "--unknown", tmp_path / "unk", tmp_path)
    assert done.returncode == 2 and "need --organise" in done.stderr
    assert not (tmp_path / "unk").exists()


def test_an_unknown_image_that_cannot_be_copied_keeps_its_source(collection):
    root, src, dat = collection
    out, unk = root / "out", root / "unknown"
    (src / "big unknown.bin").write_bytes(image(22, 65536))
    before = tree(src)

    # Files past 48 KiB cannot be written, as on a disk that fills.
    def small_files():
        signal.signal(signal.SIGXFSZ, signal.SIG_IGN)
        resource.setrlimit(resource.RLIMIT_FSIZE, (49152, 49152))

    done = run("--dat", dat, "--organise", out, "--unknown", unk, "--move", src,
               preexec=small_files)
    assert done.returncode == 1
    assert re.search(r"big unknown\.bin: cannot be written: File too large; an unknown image "
                     r"not copied from ", done.stderr)
    assert tree(unk) == {"readme.bin": hashlib.md5(UNKNOWN).hexdigest(),
                         "beta-1.zip/notes.txt": hashlib.md5(b"from the box\n").hexdigest()}
    left = tree(src)
    assert {k: before[k] for k in left} == left
    assert left["big unknown.bin"] == before["big unknown.bin"]
    assert "readme.bin" not in left
    assert not [p for p in unk.rglob(".*")]
