"""Every way in gives the lines the zelvohash program prints, whatever the name or the threads."""

import array
import concurrent.futures
import mmap
import os
import pathlib
import pickle
import random
import threading

import pytest

import zelvohash
from conftest import EXAMPLES

FROZEN = pathlib.Path(__file__).resolve().parents[2] / "tests" / "frozen.tsv"


def frozen_cases():
    """The names, sizes and headers of the frozen table of the C tests: every method's edges."""
    cases = []
    for row in FROZEN.read_text().splitlines():
        if row.startswith("#") or row.startswith("seed\t"):
            continue
        seed, size, header, name = row.split("\t")[:4]
        cases.append((int(seed), int(size), bytes.fromhex(header), name))
    return cases


def image(seed, size, header=b""):
    data = bytearray(random.Random(seed).randbytes(size))
    data[: len(header)] = header[:size]
    return bytes(data)


def pieces(data, seed):
    """data cut at random points, as bytes, bytearrays and read-only memoryviews in turn."""
    rng = random.Random(seed)
    view = memoryview(data)
    at, kinds = 0, [bytes, bytearray, lambda piece: piece]
    while at < len(data):
        n = rng.randrange(0, 70000)
        yield kinds[at % 3](view[at : at + n])
        at += n


def check_lines(hashes, expected_text):
    assert str(hashes) == expected_text
    assert list(hashes) == [line.split(": ")[0] for line in expected_text.splitlines()]
    for line in hashes.lines:
        assert line.digest == bytes.fromhex(line.hex) and hashes[line.label] == line.hex
        assert str(line) == f"{line.label}: {line.hex}"


def expected(judge, path):
    status, out, err = judge(path)
    assert (status, err) == (0, b"")
    return out.decode()


@pytest.fixture(scope="module")
def images(tmp_path_factory):
    """(path, name, bytes) of every frozen case, written under their names, and the examples."""
    root = tmp_path_factory.mktemp("images")
    made = []
    for seed, size, header, name in frozen_cases():
        path = root / str(seed) / name
        path.parent.mkdir(parents=True)
        data = image(seed, size, header)
        path.write_bytes(data)
        made.append((path, f"{seed}/{name}", data))
    for example in ("demo.sfc", "demo.nes", "demo.lnx", "demo-set.zip"):
        made.append((EXAMPLES / example, example, (EXAMPLES / example).read_bytes()))
    return made


def test_every_call_gives_the_programs_lines(images, judge):
    for path, name, data in images:
        want = expected(judge, path)
        assert want or not data  # only the empty image gives no line
        check_lines(zelvohash.hash_file(path), want)
        check_lines(zelvohash.hash_file(str(path)), want)
        check_lines(zelvohash.hash_file(os.fsencode(path)), want)
        # The name alone selects the methods, as the path does.
        check_lines(zelvohash.hash_bytes(path, data), want)
        check_lines(zelvohash.hash_bytes(name.split("/", 1)[-1], bytearray(data)), want)
        with zelvohash.Stream(os.fsencode(path)) as s:
            for piece in pieces(data, len(data)):
                s.update(piece)
            check_lines(s.finish(), want)
        if data:
            with open(path, "rb") as f, mmap.mmap(f.fileno(), 0, access=mmap.ACCESS_READ) as m:
                check_lines(zelvohash.hash_bytes(path, m), want)


def test_bytes_like_objects_are_read_in_place_whatever_their_item_size(judge, tmp_path):
    data = image(3, 1 << 20)
    path = tmp_path / "words.smd"
    path.write_bytes(data)
    want = expected(judge, path)
    words = array.array("I")
    words.frombytes(data)
    check_lines(zelvohash.hash_bytes("words.smd", words), want)
    check_lines(zelvohash.hash_bytes("words.smd", memoryview(words)), want)
    with zelvohash.Stream("words.smd") as s:
        s.update(memoryview(data)[:100])
        s.update(memoryview(words)[25:])
        check_lines(s.finish(), want)
    # A bytearray lent to the library cannot be resized under it.
    with zelvohash.Stream("x") as s:
        s.update(bytearray(b"abc"))
        check_lines(s.finish(), "plain MD5: 900150983cd24fb0d6963f7d28e17f72\n")
    with pytest.raises(BufferError):
        zelvohash.hash_bytes("x", memoryview(data)[::2])
    for not_bytes in ("text", 12, None, [1, 2]):
        with pytest.raises(TypeError):
            zelvohash.hash_bytes("x", not_bytes)


ODD_NAMES = [
    "space name.sfc",
    "--help",
    "-v.nes",
    "new\nline.lnx",
    "tab\tand\\back.md",
    "ゲーム (Japan).sfc",
    b"\xff\xfe latin-1 \xe9.smc",
    "colon: name.sfc",
    "quote'\"$(x).gen",
    "two.lnx|sfc",
]


@pytest.mark.parametrize("odd", ODD_NAMES, ids=repr)
def test_odd_names_as_str_and_bytes(odd, judge, tmp_path):
    as_bytes = odd if isinstance(odd, bytes) else os.fsencode(odd)
    as_str = os.fsdecode(as_bytes)
    path = os.path.join(os.fsencode(tmp_path), as_bytes)
    data = image(len(as_bytes), 3000, b"NES\x1a\x01\x00\x00\x00")
    with open(path, "wb") as f:
        f.write(data)
    want = expected(judge, path)
    assert "NES: " in want
    for name in (as_bytes, as_str, pathlib.Path(as_str)):
        in_folder = os.path.join(os.fsencode(tmp_path), os.fsencode(name))
        check_lines(zelvohash.hash_file(in_folder), want)
        check_lines(zelvohash.hash_file(os.fsdecode(in_folder)), want)
        check_lines(zelvohash.hash_bytes(name, data), want)
        with zelvohash.Stream(name) as s:
            s.update(data)
            check_lines(s.finish(), want)
    # A missing file of that name is named in its error as it was given.
    for missing in (path + b".gone", os.fsdecode(path + b".gone")):
        with pytest.raises(FileNotFoundError) as caught:
            zelvohash.hash_file(missing)
        assert caught.value.filename == missing
        assert caught.value.strerror == os.strerror(caught.value.errno)


def test_what_is_no_regular_file_gives_no_line(judge, tmp_path):
    fifo = tmp_path / "pipe.sfc"
    os.mkfifo(fifo)
    empty = tmp_path / "empty.sfc"
    empty.touch()
    link = tmp_path / "link.nes"
    link.symlink_to(EXAMPLES / "demo.nes")
    for path in (tmp_path, fifo, "/dev/null", empty):
        assert expected(judge, path) == ""
        assert zelvohash.hash_file(path) == {} and str(zelvohash.hash_file(path)) == ""
    check_lines(zelvohash.hash_file(link), expected(judge, EXAMPLES / "demo.nes"))


def test_hashes_read_as_an_immutable_mapping():
    h = zelvohash.hash_file(EXAMPLES / "demo.nes")
    assert h == {"NES": h["NES"], "plain MD5": h["plain MD5"]}
    assert dict(h) == dict(h.items()) and "NES" in h and "SNES" not in h and len(h) == 2
    assert h.get("SNES") is None
    with pytest.raises(KeyError):
        h["SNES"]
    for change in (lambda: setattr(h, "lines", ()), lambda: delattr(h, "_lines")):
        with pytest.raises(AttributeError):
            change()
    with pytest.raises(TypeError):
        h["NES"] = "0" * 32
    with pytest.raises(AttributeError):
        h.lines[0].hex = "0" * 32
    again = zelvohash.hash_bytes("demo.nes", (EXAMPLES / "demo.nes").read_bytes())
    assert hash(again) == hash(h) and {h: 1}[again] == 1
    assert pickle.loads(pickle.dumps(h)) == h
    assert repr(h) == f"Hashes({dict(h)!r})"


def test_version_is_the_librarys_and_the_programs(judge):
    status, out, _ = judge("--version")
    assert status == 0 and out == f"zelvohash {zelvohash.__version__}\n".encode()
    assert zelvohash.__version__ == zelvohash._lib.zelvohash_version().decode()


def test_eight_threads_give_every_image_its_own_lines(judge, tmp_path):
    names = ["a.sfc", "b.md", "c.lnx", "d.nes", "e", "f.bin", "g.smc", "h.gen"]
    work = []
    for i in range(48):
        name = f"{i}-{names[i % len(names)]}"
        header = b"NES\x1a\x02\x00\x00\x00" if i % 3 == 0 else b""
        data = image(100 + i, random.Random(i).randrange(1, 3 << 20), header)
        (tmp_path / name).write_bytes(data)
        work.append((tmp_path / name, data, expected(judge, tmp_path / name)))

    def one(item):
        path, data, want = item
        check_lines(zelvohash.hash_file(path), want)
        check_lines(zelvohash.hash_bytes(path, data), want)
        with zelvohash.Stream(path) as s:
            for piece in pieces(data, 1):
                s.update(piece)
            check_lines(s.finish(), want)
        return path

    with concurrent.futures.ThreadPoolExecutor(8) as pool:
        assert list(pool.map(one, work)) == [path for path, _, _ in work]


def test_threads_feeding_one_stream_take_turns(judge, tmp_path):
    piece = image(5, 65536)
    rounds = 40
    (tmp_path / "shared.sfc").write_bytes(piece * 8 * rounds)
    want = expected(judge, tmp_path / "shared.sfc")
    with zelvohash.Stream("shared.sfc") as s:
        start = threading.Barrier(8)

        def feed():
            start.wait()
            for _ in range(rounds):
                s.update(piece)

        threads = [threading.Thread(target=feed) for _ in range(8)]
        for t in threads:
            t.start()
        for t in threads:
            t.join()
        check_lines(s.finish(), want)
