"""The hashes that identify a console game image (a ROM file), as zelvohash prints them.

A call gives one line per hashing method that applies, in zelvohash's order:
"SNES", "Genesis" and "Lynx" when the name's extension selects them, "NES"
when the image starts with an iNES header, and "plain MD5" for every
non-empty image. Each line is an MD5 digest over the byte stream that its
method defines (see zelvohash(1))::

    >>> import zelvohash
    >>> h = zelvohash.hash_file("examples/demo.sfc")
    >>> h["SNES"]
    '9d294d0cedd822fc35afd35d84830d33'
    >>> print(h, end="")
    SNES: 9d294d0cedd822fc35afd35d84830d33
    plain MD5: 200835ff689bbdb4d31cbf60e1435cf7

hash_file() reads a file, hash_files() many files side by side in the
SIMD lanes of several threads, hash_bytes() hashes an image in memory, a
Stream takes an image in pieces, and hash_members() reads the members of
an archive as zelvohash-scan does. A call succeeds only when every line that
applies is there and right; otherwise it raises, and gives no line.

The module calls libzelvohash (libzelvohash.so.1) and releases the GIL while
it hashes, so threads hash files in parallel. Any number of calls may run at
once; a Stream serialises the calls made on it.
"""

from __future__ import annotations

import _thread
import ctypes
import errno as _errno
import itertools
import operator
import os
from collections import namedtuple
from collections.abc import Mapping

from . import _library

# typing doubles the time of `import zelvohash` (and of python3 -m zelvohash):
# type checkers read it, the interpreter does not.
TYPE_CHECKING = False
if TYPE_CHECKING:
    import array
    import mmap
    from typing import Any, Dict, Iterable, Iterator, NamedTuple, Optional, Tuple, Union

    #: What a path or an image's name may be, as for open(): str, bytes or os.PathLike.
    Name = Union[str, bytes, os.PathLike[str], os.PathLike[bytes]]
    #: The bytes-like objects an image may come in; any C-contiguous buffer serves.
    BytesLike = Union[bytes, bytearray, memoryview, mmap.mmap, array.array[Any]]

__all__ = [
    "ArchiveError",
    "ChangedError",
    "Hashes",
    "Line",
    "Member",
    "Stream",
    "hash_bytes",
    "hash_file",
    "hash_files",
    "hash_members",
]

_lib = _library.load()

__version__: str = _lib.zelvohash_version().decode("ascii")


class ChangedError(OSError):
    """The file changed while it was read: its lines would describe no one version of it.

    ``filename`` is the file's path and ``strerror`` the library's message; ``errno``
    is None, as no system call failed.
    """

    def __str__(self) -> str:
        return f"{self.strerror}: {self.filename!r}"


class ArchiveError(OSError):
    """The archive is damaged beyond its members: a cut or corrupt header, a compressed
    layer that fails its check, data not of the kind its name says.

    ``filename`` is the archive's path and ``strerror`` the library's message, as
    zelvohash-scan prints it; ``errno`` is None.
    """

    def __str__(self) -> str:
        return f"{self.strerror}: {self.filename!r}"


if TYPE_CHECKING:

    class _LineFields(NamedTuple):
        label: str
        digest: bytes
        hex: str

else:
    _LineFields = namedtuple("Line", ["label", "digest", "hex"])


class Line(_LineFields):
    """One line of zelvohash's output: the method's label, its MD5 digest and the digest's hex."""

    __slots__ = ()

    def __str__(self) -> str:
        return f"{self.label}: {self.hex}"


class Hashes(Mapping[str, str]):
    """The lines for one image, in zelvohash's order; immutable.

    Reads as a mapping from label to hex digest (``h["plain MD5"]``, ``"NES" in h``,
    ``dict(h)``), iterating over the labels in the lines' order. ``lines`` gives each
    line with its digest as bytes, and ``str(h)`` the text that zelvohash prints.
    An empty image, or what is not a regular file, gives no line.
    """

    __slots__ = ("_lines",)
    _lines: Tuple[Line, ...]

    def __init__(self, lines: Iterable[Line] = ()) -> None:
        object.__setattr__(self, "_lines", tuple(lines))

    def __setattr__(self, name: str, value: object) -> None:
        raise AttributeError(f"{type(self).__name__} is immutable")

    def __delattr__(self, name: str) -> None:
        raise AttributeError(f"{type(self).__name__} is immutable")

    @property
    def lines(self) -> Tuple[Line, ...]:
        """The lines, in zelvohash's order."""
        return self._lines

    def __getitem__(self, label: str) -> str:
        for line in self._lines:
            if line.label == label:
                return line.hex
        raise KeyError(label)

    def __iter__(self) -> Iterator[str]:
        return (line.label for line in self._lines)

    def __len__(self) -> int:
        return len(self._lines)

    def __hash__(self) -> int:
        return hash(self._lines)

    def __str__(self) -> str:
        return "".join(f"{line}\n" for line in self._lines)

    def __repr__(self) -> str:
        return f"{type(self).__name__}({dict(self)!r})"

    def __reduce__(self) -> Tuple[type, Tuple[Tuple[Line, ...]]]:
        return (type(self), (self._lines,))


# The labels are the library's static texts: one str each, shared by all results.
_labels: Dict[bytes, str] = {}


def _hashes(result: _library.CResult) -> Hashes:
    lines = []
    for i in range(result.count):
        c = result.lines[i]
        label = _labels.get(c.label)
        if label is None:
            label = _labels.setdefault(c.label, c.label.decode("ascii"))
        lines.append(Line(label, bytes(c.digest), c.hex.decode("ascii")))
    return Hashes(lines)


def _encoded(name: Name, what: str) -> bytes:
    """The name as the bytes the system sees, as open() encodes it."""
    try:
        encoded = os.fsencode(name)
    except TypeError:
        raise TypeError(
            f"{what} must be str, bytes or os.PathLike, not {type(name).__name__}"
        ) from None
    if b"\0" in encoded:
        raise ValueError("embedded null byte")
    return encoded


_errnos: Dict[str, int] = {}


def _errno_of(reason: str) -> Optional[int]:
    """The errno whose text the library gave (it writes strerror's text)."""
    global _errnos
    if not _errnos:
        # Made whole before it is shared: another thread may look at once.
        _errnos = {os.strerror(n): n for n in sorted(_errno.errorcode, reverse=True)}
    return _errnos.get(reason)


def _failure(
    code: int, message: bytes, path: Optional[Name] = None, errnum: Optional[int] = None
) -> Exception:
    """The exception for a code of the library and its message.

    errnum is the errno the library gave beside the message (0: none); None where it
    gives none, and the failed call's errno is this thread's.
    """
    text = os.fsdecode(message)
    if code == _library.EINVAL:
        return ValueError(text)
    if code == _library.ENOMEM:
        return MemoryError(text)
    if code in (_library.EIO, _library.ECHANGED) and path is not None:
        # The message is "PATH: REASON", cut short when the path is very long.
        prefix = os.fsencode(path) + b": "
        reason = os.fsdecode(message[len(prefix) :]) if message.startswith(prefix) else None
        filename = os.fspath(path)
        if code == _library.ECHANGED:
            return ChangedError(None, reason or text, filename)
        number = _errno_of(reason) if reason is not None else None
        if number is None:
            # The failed call's errno: what the library does after it (a message,
            # frees, a close that succeeds) leaves errno as it was.
            number = (ctypes.get_errno() if errnum is None else errnum) or None
            if number is not None:
                reason = os.strerror(number)
        return OSError(number, reason or text, filename)
    # ZELVOHASH_EKERNEL (ZELVOHASH_KERNEL names a kernel this processor lacks), or
    # a code newer than this module.
    return RuntimeError(text)


def hash_file(path: Name) -> Hashes:
    """The lines zelvohash prints for the file at path (str, bytes or os.PathLike).

    Links are followed. A folder, FIFO, socket or device gives no line; it is
    never opened. Raises OSError (FileNotFoundError, PermissionError, ...) with
    the system's errno when the file cannot be looked at, opened or read, and
    ChangedError when it changed while it was read.
    """
    encoded = _encoded(path, "path")
    result = _library.CResult()
    code = _lib.zelvohash_hash_file(encoded, ctypes.byref(result))
    if code != _library.OK:
        raise _failure(code, result.error, path)
    return _hashes(result)


def hash_bytes(name: Name, data: BytesLike) -> Hashes:
    """The lines for an image called name (which selects SNES, Genesis and Lynx) holding data.

    data is any C-contiguous bytes-like object (bytes, bytearray, memoryview,
    mmap, array, ...), read in place.
    """
    encoded = _encoded(name, "name")
    result = _library.CResult()
    with _library.Borrowed(data) as buffer:
        code = _lib.zelvohash_hash_buffer(
            encoded, buffer.address, buffer.size, ctypes.byref(result)
        )
    if code != _library.OK:
        raise _failure(code, result.error)
    return _hashes(result)


# Paths given to one call of the library: its memory, and that of the results
# not yet taken, stays bounded however many paths come. A call's last files
# run with fewer beside them; this many make that a small part of the time.
_FILES_WINDOW = 1024
# Results handed over ahead of the caller's loop, in batches of at most this many.
_FILES_BATCH = 64
_FILES_BATCH_TIME = 0.002  # seconds: a batch begun that long ago goes with the next result
_FILES_BATCHES_AHEAD = 4


def hash_files(
    paths: Iterable[Name], jobs: Optional[int] = None
) -> Iterator[Tuple[Name, Union[Hashes, Exception]]]:
    """Yields (path, Hashes or exception) for each of paths, in their order.

    Each file is hashed as hash_file() hashes it, but on jobs threads at once
    (None: one per processor), each reading several files side by side, in the
    library with the GIL released: many images go several times as fast as
    hash_file() on each (files of a few hundred bytes gain little: a result's
    way into Python costs about what hashing one does). Results come in
    order, a few at a time. A file that fails comes with the exception hash_file()
    would raise for it (not raised); the others go on. paths may be any
    iterable, taken a window at a time: memory stays bounded however many
    come. Leaving the loop early stops the hashing. Raises ValueError at once
    for jobs below 1; RuntimeError (a ZELVOHASH_KERNEL this processor cannot
    run) and MemoryError from the loop.
    """
    if jobs is None:
        threads = 0
    else:
        threads = operator.index(jobs)
        if threads < 1:
            raise ValueError(f"jobs must be 1 or more, or None for one per processor, not {jobs}")
    call = getattr(_lib, "zelvohash_hash_files", None)
    if call is None:
        raise NotImplementedError(
            f"{_lib._name} ({__version__}) lacks zelvohash_hash_files: use hash_file()"
        )
    return _files(iter(paths), min(threads, 0xFFFFFFFF), call)


def _files(paths: Iterator[Name], jobs: int, call: Any) -> Iterator[Tuple[Name, Any]]:
    while True:
        window = list(itertools.islice(paths, _FILES_WINDOW))
        if not window:
            return
        yield from _files_window(window, jobs, call)


def _files_window(window: list, jobs: int, call: Any) -> Iterator[Tuple[Name, Any]]:
    # Here, not at the top: most programs never call this, and `import zelvohash` stays quick.
    import queue
    import threading
    import time

    # A path that names no file in the system's terms fails as hash_file fails
    # for it, without being passed on.
    refused: Dict[int, Exception] = {}
    passed: list = []  # the window's index of each path passed on
    encoded: list = []
    for i, path in enumerate(window):
        try:
            encoded.append(_encoded(path, "path"))
            passed.append(i)
        except (TypeError, ValueError) as e:
            refused[i] = e
    # The library calls back on the thread that called it, which is not this
    # one: this one yields meanwhile, taking from a queue that holds the
    # thread back when the loop falls behind. Results go in batches: a
    # lock and a wake-up for each would cost more than hashing a small file.
    handed: queue.Queue = queue.Queue(_FILES_BATCHES_AHEAD)
    stopping = threading.Event()
    batch: list = []  # filled on the library's thread alone
    begun = 0.0  # when its first result came
    failed: list = []  # what the callback raised, raised in the loop

    def hand(item: Tuple[Optional[int], Any], last: bool = False) -> None:
        nonlocal batch, begun
        if not batch:
            begun = time.monotonic()
        batch.append(item)
        if last or len(batch) >= _FILES_BATCH or time.monotonic() - begun >= _FILES_BATCH_TIME:
            handed.put(batch)
            batch = []

    def take(file: "ctypes._Pointer[_library.CFile]", _user: Optional[int]) -> int:
        if stopping.is_set():
            return 1
        try:
            f = file.contents
            at = passed[f.index]
            if f.status == _library.OK:
                hand((at, _hashes(f.result)))
            else:
                hand((at, _failure(f.status, f.result.error, window[at], f.error_number)))
            return 0
        except BaseException as e:  # ctypes would print it and go on
            failed.append(e)
            return 1

    callback = _library.FileFn(take)
    result = _library.CResult()
    array = (ctypes.c_char_p * len(encoded))(*encoded)

    def run() -> None:
        try:
            code = call(array, len(encoded), jobs, callback, None, ctypes.byref(result))
            # The end, after every result and in the same batch as the last ones.
            hand((None, failed[0] if failed else code), last=True)
        except BaseException as e:
            hand((None, e), last=True)

    thread = threading.Thread(target=run, name="zelvohash.hash_files", daemon=True)
    thread.start()
    ended = False
    try:
        at = 0
        while not ended:
            taken = handed.get()
            ended = taken[-1][0] is None
            for got, item in taken:
                if got is None:
                    if isinstance(item, BaseException):
                        raise item
                    if item != _library.OK:
                        raise _failure(item, result.error)
                    break
                for k in range(at, got):
                    yield window[k], refused[k]
                yield window[got], item
                at = got + 1
        for k in range(at, len(window)):
            yield window[k], refused[k]
    finally:
        # Left early: the library stops at its next file, its last results dropped.
        stopping.set()
        while not ended:
            ended = handed.get()[-1][0] is None
        thread.join()


if TYPE_CHECKING:

    class _MemberFields(NamedTuple):
        name: str
        raw_name: bytes
        hashes: Optional[Hashes]
        error: Optional[str]

else:
    _MemberFields = namedtuple("Member", ["name", "raw_name", "hashes", "error"])


class Member(_MemberFields):
    """One member of an archive: its name, and its lines or why it has none.

    ``raw_name`` is the name as the archive stores it (any bytes), ``name`` the
    same decoded as os.fsdecode() decodes a file name, so that it round-trips.
    A whole member has its ``hashes`` and ``error`` None; a damaged one (CRC
    mismatch, cut short, encrypted, a special file) has ``hashes`` None and
    ``error`` saying why, as zelvohash-scan says it.
    """

    __slots__ = ()

    @property
    def damaged(self) -> bool:
        return self.error is not None


def _members_of(path: Name, encoded: bytes) -> Tuple[int, bytes, list]:
    found: list = []
    failed: list = []

    def take(member: "ctypes._Pointer[_library.CMember]", _user: Optional[int]) -> int:
        try:
            m = member.contents
            raw = ctypes.string_at(m.name, m.name_size) if m.name_size else b""
            if m.status == _library.OK:
                found.append(Member(os.fsdecode(raw), raw, _hashes(m.result), None))
            else:
                error = os.fsdecode(m.result.error)
                found.append(Member(os.fsdecode(raw), raw, None, error))
            return 0
        except BaseException as e:  # ctypes would print it and go on
            failed.append(e)
            return 1

    result = _library.CResult()
    callback = _library.MemberFn(take)
    code = _members_call()(encoded, callback, None, ctypes.byref(result))
    if failed:
        raise failed[0]
    return code, result.error, found


def _members_call() -> Any:
    call = getattr(_lib, "zelvohash_archive_members", None)
    if call is None:
        raise NotImplementedError(
            f"{_lib._name} ({__version__}) reads no archives: it lacks zelvohash_archive_members"
        )
    return call


def hash_members(path: Name) -> Iterator[Member]:
    """The members of the archive at path, each with its lines, in the archive's order.

    The archive is read as zelvohash-scan reads it: its kind by its name (.zip, .7z,
    .tar, .tar.gz/.tgz, .tar.bz2/.tbz2, .tar.xz/.txz, .tar.zst, or .gz, one image
    named after the file less ".gz"); regular, non-empty members only, read where
    they are. The whole archive is read when this is called, so its failures raise
    here: OSError with the errno when it cannot be opened or read, ChangedError when
    it changed while read, ValueError when its name names no kind of archive. A
    folder, FIFO or device gives no member.

    A damaged member is yielded with ``error`` set and no hashes; the others still
    give their lines. When the archive is damaged beyond its members, ArchiveError
    is raised after the members that stand (none, when the damage takes back the
    members read before it, as a compressed tar's failing check does).
    """
    encoded = _encoded(path, "path")
    code, message, members = _members_of(path, encoded)
    if code not in (_library.OK, _library.EDAMAGED, _library.EARCHIVE):
        raise _failure(code, message, path)
    archive_error = None
    if code == _library.EARCHIVE:
        prefix = encoded + b": "
        reason = message[len(prefix) :] if message.startswith(prefix) else message
        archive_error = ArchiveError(None, os.fsdecode(reason), os.fspath(path))
    return _yielded(members, archive_error)


def _yielded(members: list, archive_error: Optional[ArchiveError]) -> Iterator[Member]:
    yield from members
    if archive_error is not None:
        raise archive_error


class Stream:
    """An image whose bytes come in pieces: update() any number of times, then finish().

    The name (str, bytes or os.PathLike) selects the SNES, Genesis and Lynx lines,
    as a file's name does. The size need not be known beforehand. Usable as a
    context manager, which releases the stream at the end of the block::

        with zelvohash.Stream("game.sfc") as s:
            for piece in pieces:
                s.update(piece)
            hashes = s.finish()

    A stream is finished once: update() or finish() after finish(), or after
    close(), raises ValueError. Calls from several threads on one stream are
    taken in turn.
    """

    def __init__(self, name: Name) -> None:
        encoded = _encoded(name, "name")
        self.name = os.fspath(name)
        self._lock = _thread.allocate_lock()
        self._free = _lib.zelvohash_stream_free
        self._state = "open"
        self._stream: Optional[int] = _lib.zelvohash_stream_new(encoded)
        if not self._stream:
            raise MemoryError("out of memory")

    def _check_open(self) -> int:
        if self._stream is None:
            if self._state == "finished":
                raise ValueError("the stream was finished already")
            raise ValueError("the stream was closed")
        return self._stream

    def update(self, data: BytesLike) -> None:
        """Appends the bytes of data, any C-contiguous bytes-like object, read in place."""
        with self._lock:
            stream = self._check_open()
            with _library.Borrowed(data) as buffer:
                code = _lib.zelvohash_stream_update(stream, buffer.address, buffer.size)
            if code != _library.OK:
                # The library keeps the failure: finish() fails with it too.
                raise _failure(code, b"an update of the stream failed")

    def finish(self) -> Hashes:
        """Ends the image and gives its lines; the stream is then released."""
        with self._lock:
            stream = self._check_open()
            result = _library.CResult()
            code = _lib.zelvohash_stream_finish(stream, ctypes.byref(result))
            self._release("finished")
        if code != _library.OK:
            raise _failure(code, result.error)
        return _hashes(result)

    def close(self) -> None:
        """Releases the stream, finished or not; closing again does nothing."""
        with self._lock:
            if self._stream is not None:
                self._release("closed")

    def _release(self, state: str) -> None:
        stream, self._stream = self._stream, None
        self._state = state
        self._free(stream)

    def __enter__(self) -> "Stream":
        self._check_open()
        return self

    def __exit__(self, *exc: object) -> None:
        self.close()

    def __del__(self) -> None:
        stream = getattr(self, "_stream", None)
        if stream is not None:
            self._stream = None
            self._free(stream)

    def __repr__(self) -> str:
        return f"<zelvohash.Stream {self.name!r}, {self._state}>"
