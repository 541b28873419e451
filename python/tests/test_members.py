"""hash_members() against zelvohash-scan ARCHIVE, on archives made here by zipfile, tarfile and gzip."""

import gzip
import io
import os
import pathlib
import random
import shutil
import tarfile
import zipfile

import pytest

import zelvohash
from conftest import program, run


def scanner() -> str:
    found = os.environ.get("ZELVOHASH_SCAN_BIN")
    if not found:
        beside = pathlib.Path(program()).with_name("zelvohash-scan")
        found = str(beside) if beside.exists() else shutil.which("zelvohash-scan")
    if not found:
        raise pytest.UsageError("set ZELVOHASH_SCAN_BIN to the zelvohash-scan that judges the module")
    return found


def unescape(text: bytes) -> bytes:
    out, i = bytearray(), 0
    while i < len(text):
        if text[i : i + 1] == b"\\":
            out += {b"\\": b"\\", b"t": b"\t", b"n": b"\n", b"r": b"\r"}[text[i + 1 : i + 2]]
            i += 2
        else:
            out += text[i : i + 1]
            i += 1
    return bytes(out)


def escape(name: str) -> str:
    table = {"\\": "\\\\", "\t": "\\t", "\n": "\\n", "\r": "\\r"}
    return "".join(table.get(c, c) for c in name)


def scanned(path):
    """The scanner's members in order, (raw name, [(label, hex)...]), its messages and status."""
    status, out, err = run([scanner(), path])
    members = []
    for line in out.splitlines():
        hex_, label, _archive, member = line.split(b"\t")
        name = unescape(member)
        if not members or members[-1][0] != name:
            members.append((name, []))
        members[-1][1].append((label.decode(), hex_.decode()))
    prefix = b"zelvohash-scan: " + os.fsencode(path) + b": "
    messages = []
    for line in err.splitlines():
        assert line.startswith(prefix), line
        messages.append(line[len(prefix) :].decode("utf-8", "surrogateescape"))
    return members, messages, status


def hashed(path):
    """The module's members as the scanner gives them, and the messages the scanner would print."""
    members, messages = [], []
    try:
        for m in zelvohash.hash_members(path):
            assert m.name == os.fsdecode(m.raw_name)
            if m.damaged:
                assert m.hashes is None
                messages.append(f"{escape(os.fsdecode(m.raw_name))}: {m.error}")
            else:
                members.append((m.raw_name, [(line.label, line.hex) for line in m.hashes.lines]))
        status = 1 if messages else 0
    except zelvohash.ArchiveError as e:
        assert e.errno is None and e.filename == path
        messages.append(e.strerror)
        status = 1
    return members, messages, status


def data(seed: int, size: int) -> bytes:
    return random.Random(seed).randbytes(size)


NES = b"NES\x1a\x01" + bytes(11) + data(5, 16384)
MEMBERS = [
    ("a.sfc", data(1, 3000)),
    ("sub/b.nes", NES),
    ("empty.md", b""),
    ("tab\tname.lnx", data(2, 70000)),
    ("caf\u00e9.gen", data(3, 999)),
]


def make(tmp_path, kind: str) -> str:
    path = str(tmp_path / ("made." + kind))
    if kind == "zip":
        with zipfile.ZipFile(path, "w", zipfile.ZIP_DEFLATED) as z:
            z.writestr("sub/", b"")
            for name, blob in MEMBERS:
                z.writestr(name, blob)
    elif kind == "tar.gz":
        with tarfile.open(path, "w:gz") as t:
            for name, blob in MEMBERS:
                info = tarfile.TarInfo(name)
                info.size = len(blob)
                t.addfile(info, io.BytesIO(blob))
    else:
        path = str(tmp_path / "one.sfc.gz")
        with gzip.open(path, "wb") as g:
            g.write(MEMBERS[0][1])
    return path


def damaged(tmp_path):
    """Archives with a damaged member, cut short, or not of their kind."""
    good = make(tmp_path, "zip")
    raw = bytearray(open(good, "rb").read())
    stored = str(tmp_path / "stored.zip")
    with zipfile.ZipFile(stored, "w") as z:
        for name, blob in MEMBERS:
            z.writestr(name, blob)
    raw = bytearray(open(stored, "rb").read())
    at = raw.find(MEMBERS[3][1][:64])
    raw[at + 32] ^= 0x20
    flipped = tmp_path / "flipped.zip"
    flipped.write_bytes(bytes(raw))
    tgz = open(make(tmp_path, "tar.gz"), "rb").read()
    cut = tmp_path / "cut.tar.gz"
    cut.write_bytes(tgz[:-4])
    tar = io.BytesIO()
    with tarfile.open(fileobj=tar, mode="w") as t:
        for name, blob in MEMBERS[:2]:
            info = tarfile.TarInfo(name)
            info.size = len(blob)
            t.addfile(info, io.BytesIO(blob))
    short = tmp_path / "short.tar"
    short.write_bytes(tar.getvalue()[: 512 + 3072])
    notzip = tmp_path / "not.zip"
    notzip.write_bytes(b"no zip at all" * 100)
    return [str(p) for p in (flipped, cut, short, notzip)]


def test_members_are_the_scanners_lines(tmp_path):
    for path in [make(tmp_path, kind) for kind in ("zip", "tar.gz", "gz")] + damaged(tmp_path):
        assert hashed(path) == scanned(path), path


def test_every_damage_is_named(tmp_path):
    flipped, cut, short, notzip = damaged(tmp_path)
    names = [m.name for m in zelvohash.hash_members(flipped)]
    assert names == [name for name, _ in MEMBERS if name != "empty.md"]
    [bad] = [m for m in zelvohash.hash_members(flipped) if m.damaged]
    assert bad.name == "tab\tname.lnx" and bad.error == "CRC mismatch"
    for path in (cut, short, notzip):
        with pytest.raises(zelvohash.ArchiveError) as e:
            list(zelvohash.hash_members(path))
        assert e.value.filename == path and e.value.strerror
    # A compressed tar's check covers every member read from it: none stands.
    with pytest.raises(zelvohash.ArchiveError):
        assert not any(not m.damaged for m in zelvohash.hash_members(cut))


def test_names_as_str_bytes_and_pathlike(tmp_path):
    path = make(tmp_path, "zip")
    want = list(zelvohash.hash_members(path))
    assert want and all(not m.damaged for m in want)
    assert list(zelvohash.hash_members(os.fsencode(path))) == want
    assert list(zelvohash.hash_members(pathlib.Path(path))) == want
    odd = [m for m in want if m.name == "caf\u00e9.gen"]
    assert odd and odd[0].raw_name == "caf\u00e9.gen".encode()


def test_failures_of_the_call_raise_at_once(tmp_path):
    with pytest.raises(FileNotFoundError):
        zelvohash.hash_members(str(tmp_path / "missing.zip"))
    (tmp_path / "plain.sfc").write_bytes(b"x")
    with pytest.raises(ValueError, match="names no archive"):
        zelvohash.hash_members(str(tmp_path / "plain.sfc"))
    with pytest.raises(ValueError):
        zelvohash.hash_members("a\0.zip")
    with pytest.raises(TypeError):
        zelvohash.hash_members(3)
    (tmp_path / "folder.zip").mkdir()
    assert list(zelvohash.hash_members(str(tmp_path / "folder.zip"))) == []
