"""zelvohash-scan --dat with images that carry a header, judged from outside.

The images are made as the run starts, with the headers their dumpers write,
loose and in zips made by Python's zipfile and Info-ZIP's zip. The catalogues
list them as the preservation groups do, without their headers, and what the
program must name is worked out here by a model of its own (hashlib and zlib
over the bytes below a header this file knows how to find), never taken from
the program.

ZELVOHASH_SCAN_BIN names the program.
"""

import hashlib
import json
import os
import random
import shutil
import subprocess
import xml.etree.ElementTree as ET
import zipfile
import zlib

import pytest

SCAN = os.environ.get("ZELVOHASH_SCAN_BIN") or shutil.which("zelvohash-scan")

KIB = 1024
COPIER_NAMES = (".sfc", ".smc", ".swc", ".fig")


def noise(seed, size):
    return random.Random(seed).randbytes(size)


def ines(seed, prg_banks, chr_banks, nes2=False):
    flags7 = 0x08 if nes2 else 0x00
    header = b"NES\x1a" + bytes([prg_banks, chr_banks, 0x01, flags7]) + bytes(8)
    return header + noise(seed, prg_banks * 16 * KIB + chr_banks * 8 * KIB)


def fds(seed):
    return b"FDS\x1a\x01" + bytes(11) + noise(seed, 65500)


def lynx(seed):
    header = (b"LYNX" + (512).to_bytes(2, "little") + bytes(2) + (1).to_bytes(2, "little")
              + b"VANE".ljust(32, b"\0") + b"ZELVO".ljust(16, b"\0") + bytes(6))
    return header + noise(seed, 128 * KIB)


def atari7800(seed):
    # Byte 0 is the header's version, which no detector may rely on.
    header = (b"\x03ATARI7800" + bytes(7) + b"WISP".ljust(32, b"\0")
              + (32 * KIB).to_bytes(4, "big")).ljust(100, b"\0") + b"ACTUAL CART DATA STARTS HERE"
    return header + noise(seed, 32 * KIB)


def copier(seed):
    body = noise(seed, 256 * KIB)
    return ((len(body) // (8 * KIB)).to_bytes(2, "little") + bytes(510)) + body


SOLA = ines(1, 2, 0)
TARN = ines(2, 2, 1, nes2=True)
ULMO = fds(3)
VANE = lynx(4)
WISP = atari7800(5)
XENO = copier(6)
YARROW = noise(7, 32 * KIB)
# Shaped as a copier's dump, but its name says it is no SNES image.
ZIRCON = copier(8)
# Named as a SNES image, but no copier's header leaves its size.
QUILL = noise(13, 128 * KIB + 256)
STRAY = noise(9, 16 * KIB)
ULMO_B = fds(10)

# Headers as this file finds them: name, whether an image (by its name and
# bytes) carries it, and the bytes it takes.
BUILT_IN = [
    ("iNES", lambda n, d: d[:4] == b"NES\x1a", 16),
    ("FDS", lambda n, d: d[:4] == b"FDS\x1a", 16),
    ("Lynx", lambda n, d: d[:4] == b"LYNX", 64),
    ("Atari 7800", lambda n, d: d[1:10] == b"ATARI7800", 128),
    ("copier", lambda n, d: n.endswith(COPIER_NAMES) and len(d) % KIB == 512, 512),
]

SUM_KEYS = ("size", "crc", "md5", "sha1", "sha256")


def sums(data):
    return {"size": str(len(data)), "crc": "%08x" % zlib.crc32(data),
            "md5": hashlib.md5(data).hexdigest(), "sha1": hashlib.sha1(data).hexdigest(),
            "sha256": hashlib.sha256(data).hexdigest()}


def rom(name, data, keys, wrong=()):
    """A rom's attributes as a DAT gives them, the keys in wrong spoilt."""
    values = sums(data)
    for key in wrong:
        values[key] = (str(len(data) + 1) if key == "size"
                       else "%0*x" % (len(values[key]), int(values[key], 16) ^ 1))
    return {"name": name, **{k: values[k] for k in keys}}


def body(data, length):
    return data[length:]


# Game, its roms (the sums of the image without its header).
MAIN_GAMES = [
    ("Sola (USA)", [rom("Sola (USA).nes", body(SOLA, 16), ("md5",))]),
    ("Tarn (Europe)", [rom("Tarn (Europe).nes", body(TARN, 16), ("size", "crc"))]),
    ("Ulmo (Japan)", [rom("Ulmo (Japan) (Side A).fds", body(ULMO, 16), ("size", "sha1")),
                      rom("Ulmo (Japan) (Side B).fds", body(ULMO_B, 16), ("size", "sha1"))]),
    ("Vane (World)", [rom("Vane (World).lnx", body(VANE, 64), ("sha256",))]),
    ("Wisp (USA)", [rom("Wisp (USA).a78", body(WISP, 128), ("size", "md5"))]),
    ("Xeno (USA)", [rom("Xeno (USA).sfc", body(XENO, 512), ("size", "crc"))]),
    ("Yarrow (World)", [rom("Yarrow (World).gb", YARROW, SUM_KEYS)]),
    ("Zircon (USA)", [rom("Zircon (USA).sfc", body(ZIRCON, 512), ("size", "crc"))]),
    ("Quill (USA)", [rom("Quill (USA).sfc", body(QUILL, 512), ("size", "md5"))]),
]

LOOSE = [("Sola (USA).nes", SOLA), ("Tarn (Europe).nes", TARN), ("Ulmo (Japan).fds", ULMO),
         ("Vane (World).lnx", VANE), ("Wisp (USA).a78", WISP), ("Xeno (USA).smc", XENO),
         ("Yarrow (World).gb", YARROW), ("Zircon (USA).bin", ZIRCON), ("Quill (USA).swc", QUILL),
         ("stray.bin", STRAY)]
# Out of byte order, so that archive order is seen kept; one Lynx image under
# a name that says nothing of its header.
PACKED = [("snes/Xeno (USA).smc", XENO), ("Wisp (USA).a78", WISP), ("nes/Tarn (Europe).nes", TARN),
          ("nes/Sola (USA).nes", SOLA), ("misc/vane.rom", VANE), ("Yarrow (World).gb", YARROW)]
INFO_ZIPPED = [("Vane (World).lnx", VANE), ("Ulmo (Japan).fds", ULMO), ("stray.bin", STRAY)]

RULES_NAME = "No-Intro_NES.xml"
# A header of the test's own, which only the rule file below knows: "ZELV"
# at offset 4, and 32 bytes to take.
ZELV = noise(11, 4) + b"ZELV" + bytes(24) + noise(12, 16 * KIB)
RULES_XML = """<?xml version="1.0"?>
<detector>
  <name>No-Intro NES and a test's own</name>
  <author>scan_headers_test</author>
  <version>1</version>
  <rule start_offset="10" end_offset="EOF" operation="none">
    <data offset="0" value="4E45531A" result="true"/>
  </rule>
  <rule start_offset="20" end_offset="EOF" operation="none">
    <data offset="4" value="5A454C56" result="true"/>
  </rule>
</detector>
"""
RULES_MODEL = [(RULES_NAME, lambda n, d: d[:4] == b"NES\x1a", 16),
               (RULES_NAME, lambda n, d: d[4:8] == b"ZELV", 32)]
RULE_GAMES = [MAIN_GAMES[0], MAIN_GAMES[1],
              ("Zelv (World)", [rom("Zelv (World).bin", body(ZELV, 32), ("size", "md5"))])]


# The catalogue forms: each writes a DAT of (name, header rule file, games) to a path.
def write_logiqx(path, name, header, games, utf16=None):
    root = ET.Element("datafile")
    head = ET.SubElement(root, "header")
    ET.SubElement(head, "name").text = name
    ET.SubElement(head, "version").text = "20240601"
    if header:
        ET.SubElement(head, "clrmamepro", header=header)
    for game_name, roms in games:
        game = ET.SubElement(root, "game", name=game_name)
        ET.SubElement(game, "description").text = game_name
        for attributes in roms:
            ET.SubElement(game, "rom", attributes)
    document = '<?xml version="1.0" encoding="%s"?>\n%s\n' % (
        "UTF-16" if utf16 else "UTF-8", ET.tostring(root, encoding="unicode"))
    if utf16:
        path.write_bytes(("\ufeff" + document).encode(utf16))
    else:
        path.write_bytes(document.encode("utf-8"))


def write_clrmamepro(path, name, header, games):
    lines = ["clrmamepro (", '\tname "%s"' % name, '\tversion "20240601"']
    if header:
        lines.append('\theader "%s"' % header)
    lines.append(")")
    for game_name, roms in games:
        lines += ["", "game (", '\tname "%s"' % game_name, '\tdescription "%s"' % game_name]
        for attributes in roms:
            fields = ['name "%s"' % attributes["name"]]
            fields += ["%s %s" % (k, attributes[k]) for k in SUM_KEYS if k in attributes]
            lines.append("\trom ( %s )" % " ".join(fields))
        lines.append(")")
    path.write_text("\n".join(lines) + "\n", encoding="utf-8")


FORMS = {
    "logiqx": write_logiqx,
    "clrmamepro": write_clrmamepro,
    "utf-16-le": lambda p, n, h, g: write_logiqx(p, n, h, g, "utf-16-le"),
    "utf-16-be": lambda p, n, h, g: write_logiqx(p, n, h, g, "utf-16-be"),
}


def write_zip(path, members):
    with zipfile.ZipFile(path, "w", zipfile.ZIP_DEFLATED) as z:
        for name, data in members:
            z.writestr(name, data)


@pytest.fixture(scope="module")
def root(tmp_path_factory):
    if not SCAN:
        pytest.fail("set ZELVOHASH_SCAN_BIN to the zelvohash-scan under test")
    top = tmp_path_factory.mktemp("headers")
    loose = top / "set" / "loose"
    loose.mkdir(parents=True)
    for name, data in LOOSE:
        (loose / name).write_bytes(data)
    write_zip(top / "set" / "packed.zip", PACKED)
    staging = top / "staging"
    staging.mkdir()
    for name, data in INFO_ZIPPED:
        (staging / name).write_bytes(data)
    subprocess.run(["zip", "-q", "-X", "-D", str(top / "set" / "zz-info.zip"),
                    *(name for name, _ in INFO_ZIPPED)], cwd=staging, check=True)
    rules = top / "rules"
    rules.mkdir()
    (rules / RULES_NAME).write_text(RULES_XML, encoding="utf-8")
    (top / "zelv").mkdir()
    ((top / "zelv") / "Zelv (World).bin").write_bytes(ZELV)
    (top / "zelv" / "Sola (USA).nes").write_bytes(SOLA)
    return top


def scan(root, *args):
    done = subprocess.run([SCAN, *args], cwd=root, stdout=subprocess.PIPE, stderr=subprocess.PIPE)
    return done.returncode, done.stdout.decode("utf-8"), done.stderr.decode("utf-8")


def images(root, top):
    """(path, member, bytes) of every image under top, in the program's walk
    order: depth-first, names in byte order, members in archive order."""
    out = []

    def walk(rel):
        full = root / rel
        if full.is_dir():
            for name in sorted(os.listdir(os.fsencode(full))):
                walk(rel + "/" + os.fsdecode(name))
        elif rel.endswith(".zip"):
            with zipfile.ZipFile(full) as z:
                out.extend((rel, info.filename, z.read(info)) for info in z.infolist())
        else:
            out.append((rel, None, full.read_bytes()))

    walk(top)
    return out


def forms(name, data, headers):
    """The image whole, then as each header it carries leaves it."""
    yield None, data
    for header, carries, length in headers:
        if carries(name, data) and len(data) > length:
            yield header, data[length:]


def judge(attributes, data):
    """found, or (the sum that finds, the one that denies), or None."""
    have = sums(data)
    given = [k for k in SUM_KEYS if k in attributes]
    finders = [k for k in ("md5", "sha1", "sha256") if k in given]
    if "crc" in given and "size" in given:
        finders.append("crc")
    finding = [k for k in finders if attributes[k] == have[k]]
    if not finding:
        return None
    if "crc" in finding and attributes["size"] != have["size"]:
        finding.remove("crc")
        if not finding:
            return None
    denying = [k for k in given if attributes[k] != have[k]]
    return "found" if not denying else (finding[0], denying[0])


class Model:
    """What one scan of top with some catalogues must tell."""

    def __init__(self, root, top, dats):
        # dats: (name, games, headers)
        self.lines, self.notes, self.places = [], [], {}
        self.per_dat = {name: {"matched": 0, "headerless": 0, "unknown": 0} for name, _, _ in dats}
        for path, member, data in images(root, top):
            shown = path if member is None else path + "\t" + member
            told = path if member is None else path + ": " + member
            name = member or path
            any_match = False
            for dat, games, headers in dats:
                counted, headerless = False, False
                for header, cut in forms(name, data, headers):
                    for game, roms in games:
                        for attributes in roms:
                            verdict = judge(attributes, cut)
                            if verdict == "found":
                                suffix = "" if header is None else " (without its header: %s)" % header
                                self.lines.append("%s\t%s\t%s%s\t%s" % (dat, game, attributes["name"],
                                                                          suffix, shown))
                                self.places.setdefault((dat, game, attributes["name"]), []).append(
                                    {"path": path, "member": member, "without_header": header})
                                counted, headerless = True, headerless or header is not None
                            elif verdict:
                                cutting = "" if header is None else " without its header (%s)" % header
                                self.notes.append(
                                    "zelvohash-scan: %s%s: has the %s of %s: %s: %s but not its %s: "
                                    "a bad dump, or a wrong catalogue"
                                    % (told, cutting, verdict[0], dat, game, attributes["name"],
                                       verdict[1]))
                counts = self.per_dat[dat]
                counts["matched" if counted else "unknown"] += 1
                counts["headerless"] += headerless
                any_match = any_match or counted
            if not any_match:
                self.lines.append("?\t?\t?\t" + shown)
        self.statuses = {}
        for dat, games, _ in dats:
            for game, roms in games:
                found = sum(bool(self.places.get((dat, game, r["name"]))) for r in roms)
                self.statuses[(dat, game)] = (
                    "complete" if found == len(roms) else "partial" if found else "missing",
                    found, len(roms))

    def summary(self, dat, mismatched=0):
        counts = self.per_dat[dat]
        games = [s for (d, _), (s, _, _) in self.statuses.items() if d == dat]
        line = "zelvohash-scan: %s: %d games complete, %d partial, %d missing; %d files matched" % (
            dat, games.count("complete"), games.count("partial"), games.count("missing"),
            counts["matched"])
        if counts["headerless"]:
            line += " (%d without their header)" % counts["headerless"]
        line += ", %d unknown" % counts["unknown"]
        if mismatched:
            line += "; %d games with a mismatch" % mismatched
        return line


def stderr_lines(err, needle):
    return [line for line in err.splitlines() if needle in line and SLOW_NAME not in line]


# A catalogue named first that takes long enough to read for the images to be
# hashed before the others are known, and names none of them: with no SHA,
# an image a later rom wants one of is hashed again; with SHA-1s, every
# image takes one from the start.
SLOW_NAME = "Slow Set"
SLOW = {"read first": None, "after a slow DAT": "slow.dat",
        "after a slow DAT with SHA-1s": "slow-sha1.dat"}


def write_slow(path, sha1, roms=30000):
    rng = random.Random(7)
    with open(path, "w", encoding="utf-8") as f:
        f.write('<?xml version="1.0"?>\n<datafile>\n<header><name>%s</name></header>\n'
                % SLOW_NAME)
        for i in range(roms):
            # Sizes no image has: the model need not look at it.
            f.write('<game name="Slow %d"><rom name="slow%d.bin" size="%d" crc="%08x" md5="%032x"%s/>'
                    "</game>\n" % (i, i, 3 + 2 * rng.randrange(1 << 20), rng.getrandbits(32),
                                    rng.getrandbits(128),
                                    ' sha1="%040x"' % rng.getrandbits(160) if sha1 else ""))
        f.write("</datafile>\n")


def slow_args(root, slow):
    if slow is None:
        return []
    if not (root / slow).exists():
        write_slow(root / slow, sha1="sha1" in slow)
    return ["--dat", slow]


@pytest.mark.parametrize("slow", SLOW.values(), ids=SLOW.keys())
@pytest.mark.parametrize("form", FORMS)
def test_headered_images_are_named_without_their_headers_whatever_the_catalogue_form(root, form,
                                                                                      slow):
    dat = root / ("main-%s.dat" % form)
    FORMS[form](dat, "Headerless Set", None, MAIN_GAMES)
    model = Model(root, "set", [("Headerless Set", MAIN_GAMES, BUILT_IN)])
    # A header the model never takes off would go unchecked.
    assert {line.rsplit("header: ", 1)[-1].split(")")[0]
            for line in model.lines if "without its header" in line} == {h for h, _, _ in BUILT_IN}
    status, out, err = scan(root, *slow_args(root, slow), "--dat", dat.name, "--names",
                            "--report", "r-%s.json" % form, "set")
    assert status == 0, err
    assert out.splitlines() == model.lines
    assert stderr_lines(err, "games complete") == [model.summary("Headerless Set")]
    assert "bad dump" not in err

    report = json.loads((root / ("r-%s.json" % form)).read_text(encoding="utf-8"))
    (dat_report,) = [d for d in report["dats"] if d["name"] != SLOW_NAME]
    assert [g["name"] for g in dat_report["games"]] == [g for g, _ in MAIN_GAMES]
    for game, (game_name, roms) in zip(dat_report["games"], MAIN_GAMES):
        assert (game["status"], game["found"], game["matchable"]) == \
            model.statuses[("Headerless Set", game_name)]
        for got, attributes in zip(game["roms"], roms):
            places = model.places.get(("Headerless Set", game_name, attributes["name"]), [])
            assert got["name"] == attributes["name"]
            assert got["status"] == ("found" if places else "missing")
            assert got["found_at"] == places
            for key in SUM_KEYS:
                want = attributes.get(key)
                assert got[key] == (int(want) if key == "size" and want else want)


@pytest.mark.parametrize("slow", SLOW.values(), ids=SLOW.keys())
@pytest.mark.parametrize("form", FORMS)
@pytest.mark.parametrize("loaded", [True, False], ids=["rules loaded", "rules not loaded"])
def test_a_rule_file_cuts_the_images_of_the_dat_whose_header_names_it(root, form, loaded, slow):
    ruled = root / ("ruled-%s.dat" % form)
    FORMS[form](ruled, "Ruled Set", RULES_NAME, RULE_GAMES)
    rules = ["--header-rules", "rules/" + RULES_NAME] if loaded else []
    model = Model(root, "zelv", [("Ruled Set", RULE_GAMES, RULES_MODEL if loaded else BUILT_IN)])
    assert ("Ruled Set\tSola (USA)\tSola (USA).nes (without its header: %s)\tzelv/Sola (USA).nes"
            % (RULES_NAME if loaded else "iNES")) in model.lines
    status, out, err = scan(root, *slow_args(root, slow), "--dat", ruled.name, *rules, "--names",
                            "zelv")
    assert status == 0, err
    assert out.splitlines() == model.lines
    assert stderr_lines(err, "games complete") == [model.summary("Ruled Set")]
    notices = stderr_lines(err, "which --header-rules did not load")
    assert len(notices) == (0 if loaded else 1)
    assert all("Ruled Set" in n and RULES_NAME in n for n in notices)


@pytest.mark.parametrize("ruled_first", [True, False], ids=["ruled DAT first", "plain DAT first"])
def test_the_rules_leave_a_dat_that_names_none_as_the_built_in_headers_cut_it(root, ruled_first):
    write_logiqx(root / "ruled.dat", "Ruled Set", RULES_NAME, RULE_GAMES)
    # The same roms: an image the two DATs share must still be cut apart.
    write_logiqx(root / "plain.dat", "Plain Set", None, RULE_GAMES)
    dats = [("ruled.dat", ("Ruled Set", RULE_GAMES, RULES_MODEL)),
            ("plain.dat", ("Plain Set", RULE_GAMES, BUILT_IN))]
    if not ruled_first:
        dats.reverse()
    model = Model(root, "zelv", [d for _, d in dats])
    args = [a for name, _ in dats for a in ("--dat", name)]
    status, out, err = scan(root, *args, "--header-rules", "rules/" + RULES_NAME, "--names", "zelv")
    assert status == 0, err
    assert out.splitlines() == model.lines
    assert stderr_lines(err, "games complete") == [model.summary(d[0]) for _, d in dats]


# A rom found by one sum and denied by another; every image of it gets a note.
MISMATCHES = [
    ("Sola (USA)", "Sola (USA).nes", body(SOLA, 16), ("md5", "sha1"), "sha1"),
    ("Vane (World)", "Vane (World).lnx", body(VANE, 64), ("sha256", "md5"), "md5"),
    ("Wisp (USA)", "Wisp (USA).a78", body(WISP, 128), ("sha1", "sha256"), "sha256"),
    ("Xeno (USA)", "Xeno (USA).sfc", body(XENO, 512), ("size", "crc", "sha1"), "sha1"),
    ("Yarrow (World)", "Yarrow (World).gb", YARROW, ("md5", "crc"), "crc"),
]


@pytest.mark.parametrize("slow", SLOW.values(), ids=SLOW.keys())
@pytest.mark.parametrize("spoilt", [True, False], ids=["a sum spoilt", "every sum right"])
def test_a_rom_one_sum_finds_and_another_denies_is_said_and_never_found(root, spoilt, slow):
    games = [(g, [rom(r, data, keys, (wrong,) if spoilt else ())])
             for g, r, data, keys, wrong in MISMATCHES]
    dat = root / ("mismatch-%s.dat" % spoilt)
    write_logiqx(dat, "Mismatch Set", None, games)
    model = Model(root, "set", [("Mismatch Set", games, BUILT_IN)])
    assert bool(model.notes) == spoilt and all(
        model.statuses[("Mismatch Set", g)][0] == ("missing" if spoilt else "complete")
        for g, _ in games)
    # The slow DAT's games are missing, every one.
    for fail_on_missing, want in ((False, 0), (True, 3 if spoilt or slow else 0)):
        status, out, err = scan(root, *slow_args(root, slow), "--dat", dat.name, "--names",
                                *(["--fail-on-missing"] if fail_on_missing else []), "set")
        assert status == want, err
        assert out.splitlines() == model.lines
        assert sorted(stderr_lines(err, "a bad dump")) == sorted(model.notes)
        assert stderr_lines(err, "games complete") == [
            model.summary("Mismatch Set", len(games) if spoilt else 0)]


BAD_RULES = {
    "not XML": "<detector><rule",
    "not hex": '<detector><name>x</name><rule start_offset="zz" end_offset="EOF">'
               '<data offset="0" value="4E45531A" result="true"/></rule></detector>',
    "an odd value": '<detector><name>x</name><rule start_offset="10" end_offset="EOF">'
                    '<data offset="0" value="4E4" result="true"/></rule></detector>',
    "an unknown operation": '<detector><name>x</name><rule start_offset="10" end_offset="EOF" '
                            'operation="rot13"><data offset="0" value="4E" result="true"/></rule>'
                            '</detector>',
    "an unknown test": '<detector><name>x</name><rule start_offset="10" end_offset="EOF">'
                       '<when offset="0" value="4E"/></rule></detector>',
    "a DAT": "<datafile/>",
}


def exit_cases():
    for what, text in BAD_RULES.items():
        yield ("a rule file with " + what, {"bad/" + RULES_NAME: text},
               ["--dat", "main.dat", "--header-rules", "bad/" + RULES_NAME, "set"], 2, RULES_NAME)
    yield ("no rule file", {}, ["--dat", "main.dat", "--header-rules", "bad/none.xml", "set"], 2,
           "none.xml")
    yield ("a DAT of neither form", {"neither.dat": "games ahoy\n"},
           ["--dat", "neither.dat", "set"], 2, "neither.dat")
    yield ("no DAT", {}, ["--dat", "absent.dat", "set"], 2, "absent.dat")
    yield ("--header-rules without --dat", {}, ["--header-rules", "rules/" + RULES_NAME, "set"], 2,
           "")
    yield ("every game complete", {}, ["--dat", "yarrow.dat", "--fail-on-missing", "set"], 0, "")
    yield ("games missing", {}, ["--dat", "main.dat", "set"], 0, "")
    yield ("games missing, --fail-on-missing", {}, ["--dat", "main.dat", "--fail-on-missing", "set"],
           3, "")
    yield ("a path absent", {}, ["--dat", "yarrow.dat", "set", "absent"], 1, "absent")
    # Trouble wins over a game missing.
    yield ("a broken zip, --fail-on-missing", {"broken/cut.zip": None},
           ["--dat", "main.dat", "--fail-on-missing", "set", "broken"], 1, "cut.zip")


@pytest.mark.parametrize("what,files,args,want,named", list(exit_cases()),
                         ids=[c[0] for c in exit_cases()])
def test_exit_status(root, tmp_path, what, files, args, want, named):
    write_logiqx(tmp_path / "main.dat", "Headerless Set", None, MAIN_GAMES)
    write_logiqx(tmp_path / "yarrow.dat", "Yarrow Set", None,
                 [g for g in MAIN_GAMES if g[0] == "Yarrow (World)"])
    (tmp_path / "rules").mkdir()
    (tmp_path / "rules" / RULES_NAME).write_text(RULES_XML, encoding="utf-8")
    (tmp_path / "set").mkdir()
    (tmp_path / "set" / "Yarrow (World).gb").write_bytes(YARROW)
    for name, text in files.items():
        (tmp_path / name).parent.mkdir(exist_ok=True)
        if text is None:
            whole = (root / "set" / "packed.zip").read_bytes()
            (tmp_path / name).write_bytes(whole[:len(whole) // 2])
        else:
            (tmp_path / name).write_text(text, encoding="utf-8")
    status, _, err = scan(tmp_path, *args)
    assert status == want, err
    assert named in err
