"""zelvohash-scan's JSON Lines and its catalogue reports, judged from outside.

A collection and two DATs are made as each run starts, with Python's zipfile
and Info-ZIP's zip as collectors make theirs; jsonschema judges every line and
report by the schemas installed with the program, Python's csv reads the CSV
report, and headless Chromium reads the page as a browser shows it.

ZELVOHASH_SCAN_BIN names the program, ZELVOHASH_SCHEMA_DIR the schemas, and
ZELVOHASH_ARTIFACT_DIR, if set, where the page's screenshot is kept.
"""

import copy
import csv
import hashlib
import html.parser
import io
import json
import os
import pathlib
import random
import re
import shutil
import struct
import subprocess
import xml.etree.ElementTree as ET
import zipfile
import zlib

import jsonschema
import pytest

SCAN = os.environ.get("ZELVOHASH_SCAN_BIN") or shutil.which("zelvohash-scan")
SCHEMAS = pathlib.Path(
    os.environ.get("ZELVOHASH_SCHEMA_DIR")
    or pathlib.Path(__file__).resolve().parents[1] / "share" / "zelvohash")
REPORT, LINE = "report.schema.json", "scan-line.schema.json"
CHROMIUM = shutil.which("chromium") or shutil.which("chromium-browser")

# The name of a file that is no UTF-8, as a collection copied from an old
# FAT disk may hold.
LATIN1_NAME = b"eta-caf\xe9.md"
# Markup, quotes and a spreadsheet formula in one game's name.
ODD_GAME = '=Eta & <b>Sons</b> "&amp;" \'n\' <script>x()</script>'


def image(seed, size):
    return random.Random(seed).randbytes(size)


class Rom:
    def __init__(self, name, data, keys=("size", "crc", "md5"), status=None):
        self.name, self.data, self.keys, self.status = name, data, keys, status

    def attributes(self):
        values = {
            "size": str(len(self.data)),
            "crc": "%08x" % zlib.crc32(self.data),
            "md5": hashlib.md5(self.data).hexdigest(),
            "sha1": hashlib.sha1(self.data).hexdigest(),
        }
        out = {"name": self.name}
        out.update((k, values[k]) for k in self.keys)
        if self.status:
            out["status"] = self.status
        return out


ALPHA = image(1, 4096)
BETA_1, BETA_2 = image(2, 8192), image(3, 16384)
GAMMA_A, GAMMA_B = image(4, 2048), image(5, 2048)
DELTA = image(6, 1024)
EPSILON = image(7, 32768)
ETA = image(8, 1024)
ZETA = image(9, 1024)
IOTA = image(10, 65536)
KAPPA_1, KAPPA_2 = image(12, 1024), image(13, 1024)
LAMBDA = image(14, 2048)

# Each game with the status it must get from the collection below.
MAIN_GAMES = [
    ("Alpha (World)", "complete", [Rom("alpha.sfc", ALPHA, ("size", "crc", "md5", "sha1"))]),
    ("Beta (World)", "complete", [Rom("beta-1.nes", BETA_1), Rom("beta-2.nes", BETA_2)]),
    ("Gamma (World)", "partial", [Rom("gamma-a.bin", GAMMA_A), Rom("gamma-b.bin", GAMMA_B)]),
    ("Delta (World)", "missing", [Rom("delta.gg", DELTA)]),
    ("Epsilon (World)", "complete", [Rom("epsilon.pce", EPSILON, ("size", "crc"))]),
    ("Zeta (World)", "unmatchable",
     [Rom("zeta.bin", ZETA, ("size", "md5"), "nodump"), Rom("zeta.txt", ZETA, ("size",))]),
    (ODD_GAME, "complete", [Rom("eta.md", ETA)]),
    # A spare copy of one rom found before another rom's only one.
    ("Kappa (World)", "complete", [Rom("kappa-1.bin", KAPPA_1), Rom("kappa-2.bin", KAPPA_2)]),
    # Two roms of one content: one image holds both.
    ("Lambda (World)", "complete", [Rom("lambda-a.bin", LAMBDA), Rom("lambda-b.bin", LAMBDA)]),
]
# A second set with no version, sharing an image with the first.
EXTRA_GAMES = [
    ("Theta (Japan)", "complete", [Rom("theta.sfc", ALPHA, ("md5",))]),
    ("Iota (Japan)", "missing", [Rom("iota.sfc", IOTA)]),
]


def write_dat(path, name, version, games):
    root = ET.Element("datafile")
    header = ET.SubElement(root, "header")
    ET.SubElement(header, "name").text = name
    ET.SubElement(header, "description").text = name + ", as made by the test"
    if version:
        ET.SubElement(header, "version").text = version
    for game_name, _, roms in games:
        game = ET.SubElement(root, "game", name=game_name)
        ET.SubElement(game, "description").text = game_name
        for rom in roms:
            ET.SubElement(game, "rom", rom.attributes())
    ET.ElementTree(root).write(path, encoding="UTF-8", xml_declaration=True)


@pytest.fixture(scope="module")
def collection(tmp_path_factory):
    if not SCAN:
        pytest.fail("set ZELVOHASH_SCAN_BIN to the zelvohash-scan under test")
    root = tmp_path_factory.mktemp("collection")
    s = root / "set"
    (s / "copies").mkdir(parents=True)
    (s / "alpha.sfc").write_bytes(ALPHA)
    with zipfile.ZipFile(s / "copies" / "alpha-copy.zip", "w", zipfile.ZIP_DEFLATED) as z:
        z.writestr("alpha.sfc", ALPHA)
    with zipfile.ZipFile(s / "beta.zip", "w", zipfile.ZIP_DEFLATED) as z:
        z.writestr("beta-1.nes", BETA_1)
        z.writestr("sub/beta-2.nes", BETA_2)
    loose = root / "loose"
    loose.mkdir()
    (loose / "gamma-a.bin").write_bytes(GAMMA_A)
    subprocess.run(["zip", "-q", "-X", str(s / "gamma.zip"), "gamma-a.bin"], cwd=loose, check=True)
    # A tab in a name, which every form must keep apart from its own tabs.
    (s / "eps\tilon.pce").write_bytes(EPSILON)
    with open(os.fsencode(s) + b"/" + LATIN1_NAME, "wb") as f:
        f.write(ETA)
    (s / "unknown.bin").write_bytes(image(11, 2048))
    for name, data in (("k1.bin", KAPPA_1), ("k2.bin", KAPPA_1), ("k3.bin", KAPPA_2),
                       ("lambda.bin", LAMBDA)):
        (s / name).write_bytes(data)
    with zipfile.ZipFile(s / "copies" / "lambda.zip", "w", zipfile.ZIP_STORED) as z:
        z.writestr("lambda.bin", LAMBDA)
    (s / "empty.bin").write_bytes(b"")
    write_dat(root / "main.dat", "Test Set", "20240101", MAIN_GAMES)
    write_dat(root / "extra.dat", "Extra Set", None, EXTRA_GAMES)
    return root


def scan(root, *args):
    done = subprocess.run([SCAN, *args], cwd=root, stdout=subprocess.PIPE, stderr=subprocess.PIPE)
    return done.returncode, done.stdout, done.stderr


def catalogue_scan(root, report):
    """The JSON lines, standard error and report of a scan of the set with both DATs."""
    status, out, err = scan(root, "--format", "json", "--dat", "main.dat", "--dat", "extra.dat",
                            "--report", report, "set")
    assert status == 0, err
    lines = [json.loads(line) for line in out.decode("utf-8").splitlines()]
    return lines, err.decode("utf-8"), (root / report).read_bytes()


def schema(name):
    s = json.loads((SCHEMAS / name).read_text(encoding="utf-8"))
    jsonschema.Draft202012Validator.check_schema(s)
    return jsonschema.Draft202012Validator(s)


@pytest.fixture(scope="module")
def runs(collection):
    return {form: catalogue_scan(collection, "report." + form) for form in ("json", "csv", "html")}


def read_image(root, path, member):
    """The bytes of a file, or of a member of the zip at path, below root."""
    held = os.fsdecode(os.path.join(os.fsencode(root), os.fsencode(path)))
    if member is None:
        return pathlib.Path(held).read_bytes()
    with zipfile.ZipFile(held) as z:
        return z.read(member)


def test_every_json_line_is_as_its_schema_says_and_tells_its_image(collection, runs):
    validator = schema(LINE)
    lines, _, _ = runs["json"]
    # With a catalogue or without, the lines are the same.
    status, out, err = scan(collection, "--format", "json", "set")
    assert status == 0, err
    assert [json.loads(line) for line in out.decode("utf-8").splitlines()] == lines
    for line in lines:
        validator.validate(line)
        data = read_image(collection, line["path"], line["member"])
        assert line["size"] == len(data)
        plain = [h["hash"] for h in line["lines"] if h["label"] == "plain MD5"]
        assert plain == ([hashlib.md5(data).hexdigest()] if data else [])
    files = {(os.fsencode(line["path"]), line["member"]) for line in lines}
    assert {(b"set/" + LATIN1_NAME, None), (b"set/empty.bin", None),
            (b"set/beta.zip", "sub/beta-2.nes"), (b"set/eps\tilon.pce", None)} <= files


# Changes that make a valid document invalid: the schema must see each.
def first_game(doc):
    return doc["dats"][0]["games"][0]


def first_rom(doc):
    return first_game(doc)["roms"][0]


def first_line(lines):
    return next(line for line in lines if line["size"] > 0)


BREAKS = [
    (REPORT, "a key unknown", lambda d: d["dats"][0].update(extra=1)),
    (REPORT, "no counts", lambda d: d["dats"][0].pop("counts")),
    (REPORT, "a status unknown", lambda d: first_game(d).update(status="done")),
    (REPORT, "a negative count", lambda d: d["dats"][0]["counts"].update(missing=-1)),
    (REPORT, "an upper-case md5",
     lambda d: first_rom(d).update(md5=first_rom(d)["md5"].upper())),
    (REPORT, "a short crc", lambda d: first_rom(d).update(crc="abc")),
    (REPORT, "found nowhere", lambda d: first_rom(d).update(found_at=[])),
    (REPORT, "missing yet found", lambda d: first_rom(d).update(status="missing")),
    (REPORT, "a size as text", lambda d: first_rom(d).update(size="4096")),
    (REPORT, "an empty version", lambda d: d["dats"][0].update(version="")),
    (REPORT, "a place with no member", lambda d: first_rom(d)["found_at"][0].pop("member")),
    (LINE, "a label unknown", lambda line: line["lines"][0].update(label="MD5")),
    (LINE, "a short hash", lambda line: line["lines"][0].update(hash="00")),
    (LINE, "no plain MD5", lambda line: line.update(lines=line["lines"][:-1])),
    (LINE, "an empty file with lines", lambda line: line.update(size=0)),
    (LINE, "a key unknown", lambda line: line.update(extra=True)),
]


@pytest.mark.parametrize("name,what,change", BREAKS, ids=[f"{n}: {w}" for n, w, _ in BREAKS])
def test_the_schemas_refuse_what_the_program_never_writes(runs, name, what, change):
    lines, _, report = runs["json"]
    validator = schema(name)
    doc = copy.deepcopy(first_line(lines) if name == LINE else json.loads(report))
    validator.validate(doc)
    change(doc)
    with pytest.raises(jsonschema.ValidationError):
        validator.validate(doc)


def summary_counts(err):
    """Per catalogue, from standard error: complete, partial, missing, matched, unknown."""
    found = re.findall(r"zelvohash-scan: (.*): (\d+) games complete, (\d+) partial, (\d+) missing; "
                       r"(\d+) files matched, (\d+) unknown", err)
    return {name: tuple(int(n) for n in numbers) for name, *numbers in found}


def test_the_json_report_tells_every_game_and_rom_of_each_dat(collection, runs):
    _, err, report = runs["json"]
    doc = json.loads(report.decode("utf-8"))
    schema(REPORT).validate(doc)
    assert [(d["name"], d["file"], d["version"]) for d in doc["dats"]] == [
        ("Test Set", "main.dat", "20240101"), ("Extra Set", "extra.dat", None)]
    summary = summary_counts(err)
    for dat, games in zip(doc["dats"], (MAIN_GAMES, EXTRA_GAMES)):
        assert dat["description"] == dat["name"] + ", as made by the test"
        assert [(g["name"], g["status"]) for g in dat["games"]] == [(n, s) for n, s, _ in games]
        counts = dat["counts"]
        for status in counts:
            assert counts[status] == sum(g["status"] == status for g in dat["games"])
        assert summary[dat["name"]] == (counts["complete"], counts["partial"], counts["missing"],
                                        dat["images"]["matched"], dat["images"]["unknown"])
        for game, (_, _, roms) in zip(dat["games"], games):
            assert [r["name"] for r in game["roms"]] == [r.name for r in roms]
            looked_for = [r for r in game["roms"] if r["status"] in ("found", "missing")]
            assert game["matchable"] == len(looked_for)
            assert game["found"] == sum(r["status"] == "found" for r in looked_for)
            for got, made in zip(game["roms"], roms):
                given = made.attributes()
                for key in ("size", "crc", "md5", "sha1"):
                    want = given.get(key)
                    assert got[key] == (int(want) if key == "size" and want else want), key
                for place in got["found_at"]:
                    assert read_image(collection, place["path"], place["member"]) == made.data
    # What each rom's status is, and where the test put it.
    by_name = {r["name"]: r for d in doc["dats"] for g in d["games"] for r in g["roms"]}
    places = {name: [(os.fsencode(p["path"]), p["member"]) for p in r["found_at"]]
              for name, r in by_name.items()}
    assert places["alpha.sfc"] == [(b"set/alpha.sfc", None),
                                   (b"set/copies/alpha-copy.zip", "alpha.sfc")]
    assert places["theta.sfc"] == places["alpha.sfc"]
    assert places["beta-2.nes"] == [(b"set/beta.zip", "sub/beta-2.nes")]
    assert places["gamma-a.bin"] == [(b"set/gamma.zip", "gamma-a.bin")]
    assert places["eta.md"] == [(b"set/" + LATIN1_NAME, None)]
    assert places["epsilon.pce"] == [(b"set/eps\tilon.pce", None)]
    assert {n: by_name[n]["status"] for n in ("gamma-b.bin", "zeta.bin", "zeta.txt", "iota.sfc")
            } == {"gamma-b.bin": "missing", "zeta.bin": "nodump", "zeta.txt": "nohash",
                  "iota.sfc": "missing"}
    # What the report calls unknown holds none of the roms that are looked for.
    looked_for = {hashlib.md5(r.data).hexdigest() for _, _, roms in MAIN_GAMES + EXTRA_GAMES
                  for r in roms if by_name[r.name]["status"] in ("found", "missing")}
    assert doc["unknown"]
    for u in doc["unknown"]:
        data = read_image(collection, u["path"], u["member"])
        assert data and hashlib.md5(data).hexdigest() not in looked_for


def hash_line_name(raw):
    """A name as hash lines escape it."""
    out = []
    for b in raw:
        c = bytes([b])
        out.append(b"\\\\" if c == b"\\" else b"\\t" if c == b"\t" else b"\\n" if c == b"\n"
                   else b"\\r" if c == b"\r" else b"\\x%02x" % b if b < 0x20 or b == 0x7f else c)
    return b"".join(out)


def csv_cell(raw):
    """A cell as the CSV report writes it, before RFC 4180's quoting."""
    text = raw.decode("utf-8", errors="backslashreplace")
    return "'" + text if text[:1] in ("=", "+", "-", "@", "\t", "\r") else text


def test_the_json_report_agrees_with_the_csv_one(runs):
    lines, _, report = runs["json"]
    _, _, table = runs["csv"]
    assert runs["csv"][0] == lines
    doc = json.loads(report)
    walk = {(line["path"], line["member"]): i for i, line in enumerate(lines)}
    rows = list(csv.reader(io.StringIO(table.decode("utf-8"), newline="")))
    # Rows end in CRLF; a newline inside a cell stands alone.
    assert table.endswith(b"\r\n") and table.count(b"\r\n") == len(rows)
    assert rows[0] == ["dat", "game", "status", "found", "roms", "paths", "duplicates",
                       "dat_file", "dat_version"]
    def where(p):
        return (hash_line_name(os.fsencode(p["path"])) +
                (b"" if p["member"] is None else b"\t" + hash_line_name(os.fsencode(p["member"]))))

    expected, spares = [], []
    for dat in doc["dats"]:
        for game in dat["games"]:
            at = [[walk[(p["path"], p["member"])] for p in r["found_at"]] for r in game["roms"]]
            first = sorted({held[0] for held in at if held})
            further = sorted({i for held in at for i in held[1:]} - set(first))
            places = [lines[i] for i in first + further]
            paths = b"\n".join(where(p) for p in places)
            expected.append([
                csv_cell(dat["name"].encode()), csv_cell(game["name"].encode()), game["status"],
                str(game["found"]), str(game["matchable"]), csv_cell(paths),
                str(sum(max(len(held) - 1, 0) for held in at)), csv_cell(dat["file"].encode()),
                csv_cell((dat["version"] or "").encode())])
            # Each spare copy of the game's roms has a row of its own after the games.
            spares += [[csv_cell(dat["name"].encode()), csv_cell(game["name"].encode()),
                        "duplicate", "", "", csv_cell(where(lines[i])), "",
                        csv_cell(dat["file"].encode()), csv_cell((dat["version"] or "").encode())]
                       for i in further]
    # Then each image that holds no rom (an empty one is no image), in walk order.
    held = {walk[(p["path"], p["member"])] for d in doc["dats"] for g in d["games"]
            for r in g["roms"] for p in r["found_at"]}
    unknown = [line for i, line in enumerate(lines) if i not in held and line["size"]]
    assert unknown and spares
    assert doc["unknown"] == [{"path": u["path"], "member": u["member"], "without_header": None}
                              for u in unknown]
    assert rows[1:] == expected + spares + [
        ["", "", "unknown", "", "", csv_cell(where(u)), "", "", ""] for u in unknown]
    # The JSON's duplicates: each rom's found_at but its first, with that first.
    assert doc["duplicates"] == [
        {"dat": d["name"], "file": d["file"], "game": g["name"], "rom": r["name"],
         "place": p, "copy_of": r["found_at"][0]}
        for d in doc["dats"] for g in d["games"] for r in g["roms"] for p in r["found_at"][1:]]
    cells = {row[1]: (row[5], row[6]) for row in rows[1:1 + len(expected)]}
    assert cells["Kappa (World)"] == ("set/k1.bin\nset/k3.bin\nset/k2.bin", "1")
    assert cells["Lambda (World)"] == ("set/copies/lambda.zip\tlambda.bin\nset/lambda.bin", "2")
    assert cells["'" + ODD_GAME] == ("set/eta-caf\\xe9.md", "0")
    assert cells["Epsilon (World)"] == ("set/eps\\tilon.pce", "0")


@pytest.mark.parametrize("name,form", [
    ("r.json", "json"), ("R.JSON", "json"), ("r.html", "html"), ("r.htm", "html"),
    ("r.HTM", "html"), ("r.csv", "csv"), ("r.txt", "csv"), ("report", "csv"), (".json", "csv"),
    ("r.json.csv", "csv"), ("r.csv.json", "json"),
])
def test_the_extension_picks_the_form(collection, name, form):
    status, _, err = scan(collection, "--dat", "main.dat", "--report", name, "set")
    assert status == 0, err
    written = (collection / name).read_bytes()
    starts = {"json": b'{"dats":[', "html": b"<!DOCTYPE html>\n", "csv": b"dat,game,status,"}
    assert written.startswith(starts[form])
    if form == "json":
        schema(REPORT).validate(json.loads(written))


class Page(html.parser.HTMLParser):
    """What a test reads of the page: its sections, game rows and every reference out."""

    def __init__(self, text):
        super().__init__(convert_charrefs=True)
        self.sections, self.rows, self.references, self.scripts = [], [], [], 0
        self.form_hidden = None
        self._in_name = False
        self.feed(text)

    def handle_starttag(self, tag, attrs):
        a = dict(attrs)
        for key in ("src", "href", "action", "srcset", "data", "poster"):
            if key in a:
                self.references.append(a[key])
        if tag == "script":
            self.scripts += 1
        if tag == "link":
            self.references.append(a.get("href", "<link>"))
        if tag == "form" and a.get("id") == "filter":
            self.form_hidden = "hidden" in a
        if tag == "section" and "dat" in a.get("class", "").split():
            self.sections.append(dict(a, rows=[]))
        if tag == "tr" and "game" in a.get("class", "").split():
            row = dict(a, name="")
            self.rows.append(row)
            self.sections[-1]["rows"].append(row)
        if tag == "span" and a.get("class") == "game-name":
            self._in_name = True

    def handle_endtag(self, tag):
        if tag == "span":
            self._in_name = False

    def handle_data(self, data):
        if self._in_name:
            self.rows[-1]["name"] += data


def dump_dom(url, profile):
    done = subprocess.run(
        [CHROMIUM, "--headless", "--no-sandbox", "--disable-gpu", "--user-data-dir=" + str(profile),
         "--dump-dom", url], stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, timeout=300)
    assert done.returncode == 0
    return done.stdout.decode("utf-8")


def test_the_page_reads_whole_without_script_and_reaches_nothing(runs):
    _, _, report = runs["json"]
    doc = json.loads(report)
    text = runs["html"][2].decode("utf-8")
    page = Page(text)
    assert page.references == []
    assert not re.search(r"https?://", text, re.I)
    assert page.scripts == 1 and page.form_hidden is True
    assert not any("hidden" in row for row in page.rows)
    assert [[(r["name"], r["data-status"]) for r in s["rows"]] for s in page.sections] == [
        [(g["name"], g["status"]) for g in d["games"]] for d in doc["dats"]]
    # Markup in a name stays text: the page's own script is its only one.
    assert ODD_GAME in [r["name"] for r in page.rows]
    assert "<script>x()" not in text
    # A name that is no UTF-8 is shown as the CSV report and hash lines show it.
    assert "<code class=\"path\">set/eta-caf\\xe9.md</code>" in text


# The filter as the page's address gives it, and the statuses it leaves shown.
FILTERS = [
    ("", {"complete", "partial", "missing", "unmatchable"}, None),
    ("#status=partial", {"partial"}, None),
    ("#status=missing", {"missing"}, None),
    ("#name=ALPHA", None, "alpha"),
    ("#status=complete&name=e", {"complete"}, "e"),
]


@pytest.mark.skipif(not CHROMIUM, reason="no chromium to load the page in")
@pytest.mark.parametrize("fragment,statuses,needle", FILTERS,
                         ids=[f or "none" for f, _, _ in FILTERS])
def test_chromium_shows_the_counts_and_filters_the_games(collection, runs, tmp_path, fragment,
                                                         statuses, needle):
    doc = json.loads(runs["json"][2])
    page_path = collection / "report.html"
    page = Page(dump_dom(page_path.as_uri() + fragment, tmp_path / "profile"))
    assert page.form_hidden is False
    assert len(page.sections) == len(doc["dats"])
    for section, dat in zip(page.sections, doc["dats"]):
        for status, n in dat["counts"].items():
            assert int(section["data-" + status]) == n
        assert section["data-mismatched"] == "0"
        assert int(section["data-matched"]) == dat["images"]["matched"]
        shown = [r for r in section["rows"] if "hidden" not in r]
        want = [g for g in dat["games"]
                if (statuses is None or g["status"] in statuses)
                and (needle is None or needle in g["name"].lower())]
        assert [(r["name"], r["data-status"]) for r in shown] == [
            (g["name"], g["status"]) for g in want]
        assert int(section["data-shown"]) == len(want)


@pytest.mark.skipif(not CHROMIUM, reason="no chromium to load the page in")
def test_chromium_draws_the_page(collection, runs, tmp_path):
    kept = pathlib.Path(os.environ.get("ZELVOHASH_ARTIFACT_DIR") or tmp_path)
    kept.mkdir(parents=True, exist_ok=True)
    shot = kept / "report.png"
    shot.unlink(missing_ok=True)
    subprocess.run(
        [CHROMIUM, "--headless", "--no-sandbox", "--disable-gpu", "--hide-scrollbars",
         "--user-data-dir=" + str(tmp_path / "profile"), "--screenshot=" + str(shot),
         "--window-size=1200,900", (collection / "report.html").as_uri()],
        stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, check=True, timeout=300)
    png = shot.read_bytes()
    assert png[:8] == b"\x89PNG\r\n\x1a\n"
    assert struct.unpack(">II", png[16:24]) == (1200, 900)


def test_the_page_lists_the_duplicates_and_the_unknown_images(runs):
    _, _, report = runs["json"]
    _, _, page = runs["html"]
    doc = json.loads(report)
    for kind in ("duplicates", "unknown"):
        count = re.search(rb'<section class="%s" data-count="(\d+)">' % kind.encode(), page)
        assert count and int(count[1]) == len(doc[kind]) > 0, kind
    section = page[page.index(b'<section class="unknown"'):]
    section = section[:section.index(b"</section>")]
    plain = [u for u in doc["unknown"] if u["path"].isascii() and u["path"].isprintable()]
    assert plain
    for u in plain:
        assert b'<code class="path">%s</code>' % html.escape(u["path"]).encode() in section
