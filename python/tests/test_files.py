"""hash_files() gives every file, in order, the lines of the frozen table or hashlib's digest,
and for a file that fails the exception hash_file() raises, at any number of jobs."""

import errno
import hashlib
import itertools
import os
import pathlib
import random
import threading

import pytest

import zelvohash
from test_errors import unreadable_cases

FROZEN = pathlib.Path(__file__).resolve().parents[2] / "tests" / "frozen.tsv"


def lcg_bytes(seed, size):
    """The bytes the frozen table's images hold, from its generator (tests/make_frozen.py)."""
    out, x = bytearray(size), seed
    for i in range(size):
        x = (x * 1103515245 + 12345) & 0x7FFFFFFF
        out[i] = (x >> 16) & 0xFF
    return out


def frozen_images(root):
    """(path, the lines the table froze) for the cases of the C tests' table under 1 MiB."""
    made = []
    for row in FROZEN.read_text().splitlines():
        if row.startswith("#") or row.startswith("seed\t"):
            continue
        seed, size, header, name, output = row.split("\t")[:5]
        if int(size) >= 1 << 20:
            continue
        data = lcg_bytes(int(seed), int(size))
        head = bytes.fromhex(header)
        data[: len(head)] = head[: len(data)]
        path = root / seed / name
        path.parent.mkdir(parents=True)
        path.write_bytes(data)
        made.append((path, output.replace("\\n", "\n")))
    return made


def plain_images(root, count=40):
    """(path, its plain MD5 line by hashlib) for images no extension names, some of several reads."""
    made = []
    for i in range(count):
        data = random.Random(100 + i).randbytes(random.Random(i).randrange(0, 300_000))
        path = root / f"plain{i}"
        path.write_bytes(data)
        made.append((path, f"plain MD5: {hashlib.md5(data).hexdigest()}\n" if data else ""))
    return made


def same_failure(got, want):
    assert type(got) is type(want)
    if isinstance(want, OSError):
        assert (got.errno, got.strerror, got.filename) == (want.errno, want.strerror, want.filename)
    else:
        assert str(got) == str(want)


@pytest.fixture(scope="module")
def cases(tmp_path_factory):
    """(path as given, the lines wanted, or the exception hash_file raises for it)."""
    root = tmp_path_factory.mktemp("files")
    made = [(p, text) for p, text in frozen_images(root / "frozen") + plain_images(root)]
    given = []
    for i, (path, text) in enumerate(made):
        # As open() takes them: str, bytes and os.PathLike in turn.
        given.append(([str(path), os.fsencode(path), path][i % 3], text))
    (root / "unreadable").mkdir()
    failing = list(unreadable_cases(root / "unreadable"))
    failing = [(p, None) for p, _ in failing] + [("a\0b.sfc", None), (3, None), (None, None)]
    for path, _ in failing:
        try:
            zelvohash.hash_file(path)
        except Exception as e:
            given.append((path, e))
        else:
            raise AssertionError(f"{path!r} did not fail")
    given.append((str(root), ""))  # a folder: never opened, no line
    # Failures among the images, and the same files twice.
    random.Random(7).shuffle(given)
    return given + given[:25]


@pytest.mark.parametrize("window", [None, 7])
@pytest.mark.parametrize("jobs", [1, 3, None])
def test_every_file_comes_in_order(cases, jobs, window, monkeypatch):
    if window is not None:  # calls of the library a few paths long, and a short queue
        monkeypatch.setattr(zelvohash, "_FILES_WINDOW", window)
        monkeypatch.setattr(zelvohash, "_FILES_BATCH", 2)
        monkeypatch.setattr(zelvohash, "_FILES_BATCHES_AHEAD", 1)
    got = list(zelvohash.hash_files((path for path, _ in cases), jobs=jobs))
    assert len(got) == len(cases)
    for (path, want), (got_path, result) in zip(cases, got):
        assert got_path is path
        if isinstance(want, Exception):
            same_failure(result, want)
        else:
            assert isinstance(result, zelvohash.Hashes), (path, result)
            assert str(result) == want, path


def test_a_failure_has_the_errno_even_where_the_message_is_cut(tmp_path):
    deep = str(tmp_path) + "/missing" * 40 + "/game.sfc"
    ((path, e),) = zelvohash.hash_files([deep])
    assert path == deep
    assert type(e) is FileNotFoundError
    assert (e.errno, e.strerror, e.filename) == (errno.ENOENT, os.strerror(errno.ENOENT), deep)


def workers():
    return [t for t in threading.enumerate() if t.name == "zelvohash.hash_files"]


def test_leaving_early_stops_the_hashing(tmp_path, monkeypatch):
    paths = []
    for i in range(300):
        paths.append(tmp_path / f"g{i}.sfc")  # padded to 8 MiB: slow enough to stop midway
        paths[-1].write_bytes(random.Random(i).randbytes(1000))
    files = zelvohash.hash_files(paths, jobs=1)
    taken = list(itertools.islice(files, 3))
    assert [p for p, _ in taken] == paths[:3]
    files.close()
    assert workers() == []
    # An endless iterable is taken a window at a time, and left in one whose
    # results, and its end, came in one batch.
    plain = [tmp_path / "a", tmp_path / "b"]
    for path in plain:
        path.write_bytes(path.name.encode())
    for window in (None, 10):
        if window is not None:
            monkeypatch.setattr(zelvohash, "_FILES_WINDOW", window)
        files = zelvohash.hash_files(itertools.cycle(plain))
        for i, (path, hashes) in zip(range(2025), files):
            assert path == plain[i % 2]
            assert hashes["plain MD5"] == hashlib.md5(path.name.encode()).hexdigest()
        del files
        assert workers() == []


def test_what_fails_in_handing_over_a_result_is_raised_from_the_loop(tmp_path, monkeypatch):
    paths = []
    for i in range(300):
        paths.append(tmp_path / f"p{i}")
        paths[-1].write_bytes(b"%d" % i)
    made = []

    def failing(result):  # memory running out as the fifth result is made
        made.append(result)
        if len(made) == 5:
            raise MemoryError("out of memory")
        return real(result)

    real = zelvohash._hashes
    monkeypatch.setattr(zelvohash, "_hashes", failing)
    got = []
    with pytest.raises(MemoryError):
        for path, _ in zelvohash.hash_files(paths, jobs=2):
            got.append(path)
    assert got == paths[:4]
    assert workers() == []


def test_jobs_below_one_or_not_a_number_fail_at_once():
    for jobs, kind in ((0, ValueError), (-2, ValueError), ("2", TypeError), (1.5, TypeError)):
        with pytest.raises(kind):
            zelvohash.hash_files([], jobs=jobs)
    assert list(zelvohash.hash_files([])) == []
