"""Every failure raises the exception Python users expect, with the library's words, and no line."""

import errno
import os
import pathlib
import shutil
import subprocess
import sys
import threading

import pytest

import zelvohash
from zelvohash import _library
from conftest import EXAMPLES


def unreadable_cases(tmp_path):
    """(path, errno) of files the system refuses, each as str and as bytes."""
    (tmp_path / "file").write_bytes(b"x")
    (tmp_path / "loop").symlink_to("loop")
    (tmp_path / "dangling.sfc").symlink_to("nowhere")
    deep = str(tmp_path) + "/missing" * 40 + "/game.sfc"  # its message is cut short
    cases = [
        (str(tmp_path / "missing.sfc"), errno.ENOENT),
        (str(tmp_path / "dangling.sfc"), errno.ENOENT),
        (deep, errno.ENOENT),
        (str(tmp_path / "file" / "game.nes"), errno.ENOTDIR),
        (str(tmp_path / "loop"), errno.ELOOP),
        (str(tmp_path / ("x" * 300 + ".sfc")), errno.ENAMETOOLONG),
    ]
    if os.geteuid() != 0:  # root reads any file
        (tmp_path / "locked.sfc").write_bytes(b"x")
        (tmp_path / "locked.sfc").chmod(0)
        cases.append((str(tmp_path / "locked.sfc"), errno.EACCES))
    return [(os.fsencode(path), number) for path, number in cases] + cases


def test_a_file_that_cannot_be_read_raises_oserror_with_its_errno(judge, tmp_path):
    for path, number in unreadable_cases(tmp_path):
        with pytest.raises(OSError) as caught:
            zelvohash.hash_file(path)
        e = caught.value
        assert (e.errno, e.strerror, e.filename) == (number, os.strerror(number), path)
        # errno picks the subclass, as open() does.
        assert type(e) is type(OSError(number, "")), path
        status, out, err = judge(path)
        assert (status, out) == (1, b"")
        assert err == os.fsencode(path) + b": " + e.strerror.encode() + b"\n"


def test_a_file_that_changes_while_read_raises_changederror(tmp_path):
    path = tmp_path / "growing.bin"
    with open(path, "wb") as f:
        f.truncate(64 << 20)
    done = threading.Event()

    def touch():  # runs while the library reads, the GIL released
        while not done.is_set():
            os.utime(path)

    toucher = threading.Thread(target=touch)
    toucher.start()
    try:
        with pytest.raises(zelvohash.ChangedError) as caught:
            zelvohash.hash_file(path)
    finally:
        done.set()
        toucher.join()
    e = caught.value
    assert isinstance(e, OSError) and e.errno is None
    assert (e.strerror, e.filename) == ("the file changed while it was read", str(path))
    assert str(e) == f"the file changed while it was read: {str(path)!r}"


def test_bad_arguments_raise_valueerror_and_typeerror():
    for call in (
        lambda: zelvohash.hash_file("game\0.sfc"),
        lambda: zelvohash.hash_file(b"game\0.sfc"),
        lambda: zelvohash.hash_bytes("game\0.sfc", b""),
        lambda: zelvohash.Stream(b"\0"),
    ):
        with pytest.raises(ValueError, match="embedded null byte"):
            call()
    for call in (
        lambda: zelvohash.hash_file(3),
        lambda: zelvohash.hash_file(None),
        lambda: zelvohash.hash_bytes(1.5, b""),
        lambda: zelvohash.Stream(["game.sfc"]),
    ):
        with pytest.raises(TypeError, match="must be str, bytes or os.PathLike"):
            call()


def test_a_stream_is_finished_once():
    data = (EXAMPLES / "demo.sfc").read_bytes()
    want = zelvohash.hash_file(EXAMPLES / "demo.sfc")
    s = zelvohash.Stream("demo.sfc")
    assert s.name == "demo.sfc" and "open" in repr(s)
    s.update(data)
    assert s.finish() == want and "finished" in repr(s)
    for late in (lambda: s.update(b"more"), s.finish, lambda: s.__enter__()):
        with pytest.raises(ValueError, match="^the stream was finished already$"):
            late()
    s.close()  # closing a finished stream does nothing

    with zelvohash.Stream(pathlib.Path("demo.sfc")) as s:
        s.update(data)
    for late in (lambda: s.update(b""), s.finish):
        with pytest.raises(ValueError, match="^the stream was closed$"):
            late()
    # A bad piece leaves the stream as it was.
    with zelvohash.Stream("demo.sfc") as s:
        with pytest.raises(TypeError):
            s.update("text")
        s.update(data)
        assert s.finish() == want
    # Dropped unfinished, a stream is released.
    zelvohash.Stream("game.sfc").update(data)


def test_a_kernel_the_processor_lacks_raises_runtimeerror(monkeypatch):
    monkeypatch.setenv("ZELVOHASH_KERNEL", "no-such-kernel")
    for call in (
        lambda: zelvohash.hash_file(EXAMPLES / "demo.nes"),
        lambda: zelvohash.hash_bytes("game.nes", b"NES\x1a"),
    ):
        with pytest.raises(RuntimeError, match="no-such-kernel"):
            call()
    stream = zelvohash.Stream("game.nes")  # the variable is read when the stream starts
    monkeypatch.delenv("ZELVOHASH_KERNEL")
    stream.update(b"NES\x1a")
    with pytest.raises(RuntimeError, match="no-such-kernel"):
        stream.finish()


MEMORY = """
import resource, sys, zelvohash
def size():
    for line in open("/proc/self/status"):
        if line.startswith("VmSize:"):
            return int(line.split()[1]) * 1024
path = sys.argv[1]
# No room to grow, and the heap filled: the library cannot have its buffers.
limit = size()
resource.setrlimit(resource.RLIMIT_AS, (limit, limit))
hold = []
for block in (1 << 15, 1 << 10):
    try:
        while True:
            hold.append(bytearray(block))
    except MemoryError:
        pass
del hold[-2:]  # room for the result that Python hands the library
try:
    zelvohash.hash_file(path)
except MemoryError as e:
    message = repr(e)
del hold
print(message)
"""


def test_memory_that_runs_out_raises_memoryerror():
    done = subprocess.run(
        [sys.executable, "-c", MEMORY, EXAMPLES / "demo.sfc"], capture_output=True, text=True
    )
    assert (done.returncode, done.stdout) == (0, "MemoryError('out of memory')\n"), done.stderr


def test_the_library_is_found_beside_the_package_or_where_installed(tmp_path):
    library = zelvohash._lib._name
    if os.sep not in library:  # the loader found it: find the file it loaded
        maps = pathlib.Path("/proc/self/maps").read_text().split()
        library = next(w for w in maps if os.path.basename(w).startswith(_library.SONAME))
    beside = tmp_path / "package"
    installed = tmp_path / "lib"
    for folder in (beside, installed):
        folder.mkdir()
    shutil.copy(library, installed / _library.SONAME)
    found = _library.load(str(beside), "../lib")
    assert found._name == str(installed / _library.SONAME)
    shutil.copy(library, beside / _library.SONAME)
    assert _library.load(str(beside), "../lib")._name == str(beside / _library.SONAME)
    with pytest.raises(ImportError) as caught:
        _library.load(str(beside), "../lib", soname="libzelvohash.so.99")
    message = str(caught.value)
    for place in (beside / "libzelvohash.so.99", installed / "libzelvohash.so.99"):
        assert f"{place}: no such file" in message
    assert "libzelvohash.so.99 by the dynamic loader's search" in message
    assert message.startswith("zelvohash needs the shared library libzelvohash.so.99")


def test_an_installed_module_loads_the_library_installed_with_it(installed_library_dir):
    if installed_library_dir is None:
        pytest.skip("this module was not installed by cmake --install")
    package = os.path.dirname(os.path.abspath(zelvohash.__file__))
    want = os.path.normpath(os.path.join(package, installed_library_dir, _library.SONAME))
    assert zelvohash._lib._name == want
