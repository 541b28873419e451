"""libzelvohash through ctypes: finding it, and the C declarations of zelvohash.h.

ctypes releases the GIL around every call of a CDLL, so hashing on several
threads runs on several cores. The Python C API calls that lend a buffer's
address are made through ctypes.pythonapi, which keeps the GIL, as that API
requires.
"""

from __future__ import annotations

import ctypes
import os

TYPE_CHECKING = False
if TYPE_CHECKING:
    from typing import List, Optional

SONAME = "libzelvohash.so.1"
MAX_LINES = 5  # ZELVOHASH_MAX_LINES: a larger one would come with a new soname

OK = 0
EINVAL = 1
EIO = 2
ECHANGED = 3
ENOMEM = 4
EKERNEL = 5
EDAMAGED = 6
EARCHIVE = 7
ESTOPPED = 8


class CLine(ctypes.Structure):
    _fields_ = [
        ("label", ctypes.c_char_p),
        ("digest", ctypes.c_ubyte * 16),
        ("hex", ctypes.c_char * 33),
    ]


class CResult(ctypes.Structure):
    _fields_ = [
        ("count", ctypes.c_size_t),
        ("lines", CLine * MAX_LINES),
        ("error", ctypes.c_char * 256),
    ]


class CMember(ctypes.Structure):
    _fields_ = [
        ("name", ctypes.c_void_p),  # name_size bytes, any byte a NUL too
        ("name_size", ctypes.c_size_t),
        ("status", ctypes.c_int),
        ("result", CResult),
    ]


#: zelvohash_member_fn
MemberFn = ctypes.CFUNCTYPE(ctypes.c_int, ctypes.POINTER(CMember), ctypes.c_void_p)


class CFile(ctypes.Structure):
    _fields_ = [
        ("index", ctypes.c_size_t),
        ("path", ctypes.c_char_p),
        ("status", ctypes.c_int),
        ("error_number", ctypes.c_int),
        ("result", CResult),
    ]


#: zelvohash_file_fn
FileFn = ctypes.CFUNCTYPE(ctypes.c_int, ctypes.POINTER(CFile), ctypes.c_void_p)


def installed_dir() -> Optional[str]:
    """Where `cmake --install` put the library, relative to the package; None elsewhere."""
    try:
        from ._installed import LIBRARY_DIR
    except ImportError:
        return None
    return str(LIBRARY_DIR)


def load(
    package_dir: Optional[str] = None,
    library_dir: Optional[str] = None,
    soname: str = SONAME,
) -> ctypes.CDLL:
    """Loads the library: beside the package, where it was installed with it, or by the loader.

    package_dir is the package's folder, library_dir the installed library's
    folder relative to it (by default, the note that `cmake --install` wrote).
    Raises ImportError naming every place looked at and why each failed.
    """
    if package_dir is None:
        package_dir = os.path.dirname(os.path.abspath(__file__))
        library_dir = installed_dir()
    places = [os.path.join(package_dir, soname)]
    if library_dir is not None:
        places.append(os.path.normpath(os.path.join(package_dir, library_dir, soname)))
    places.append(soname)
    tried: List[str] = []
    for place in places:
        where = place
        if place == soname:
            where = f"{soname} by the dynamic loader's search"
            where += " (LD_LIBRARY_PATH, ld.so.cache, /usr/lib)"
        elif not os.path.exists(place):
            tried.append(f"{where}: no such file")
            continue
        try:
            library = ctypes.CDLL(place, use_errno=True)
        except OSError as e:
            tried.append(f"{where}: {e}")
            continue
        try:
            declare(library)
        except AttributeError as e:
            tried.append(f"{where}: not the library zelvohash needs ({e})")
            continue
        return library
    raise ImportError(
        f"zelvohash needs the shared library {soname} (libzelvohash, Debian package "
        "libzelvohash1) and found no usable one; looked at:\n  " + "\n  ".join(tried),
        name="zelvohash",
    )


def declare(library: ctypes.CDLL) -> None:
    """Gives each call of zelvohash.h its C types; AttributeError when one is missing."""
    result_p = ctypes.POINTER(CResult)
    signatures = {
        "zelvohash_version": (ctypes.c_char_p, []),
        "zelvohash_hash_file": (ctypes.c_int, [ctypes.c_char_p, result_p]),
        "zelvohash_hash_buffer": (
            ctypes.c_int,
            [ctypes.c_char_p, ctypes.c_void_p, ctypes.c_size_t, result_p],
        ),
        "zelvohash_stream_new": (ctypes.c_void_p, [ctypes.c_char_p]),
        "zelvohash_stream_update": (
            ctypes.c_int,
            [ctypes.c_void_p, ctypes.c_void_p, ctypes.c_size_t],
        ),
        "zelvohash_stream_finish": (ctypes.c_int, [ctypes.c_void_p, result_p]),
        "zelvohash_stream_free": (None, [ctypes.c_void_p]),
    }
    for name, (restype, argtypes) in signatures.items():
        function = getattr(library, name)
        function.restype = restype
        function.argtypes = argtypes
    # Newer than 1.0.0: a library without it still serves every other call.
    members = getattr(library, "zelvohash_archive_members", None)
    if members is not None:
        members.restype = ctypes.c_int
        members.argtypes = [ctypes.c_char_p, MemberFn, ctypes.c_void_p, result_p]
    files = getattr(library, "zelvohash_hash_files", None)
    if files is not None:
        files.restype = ctypes.c_int
        files.argtypes = [
            ctypes.POINTER(ctypes.c_char_p),
            ctypes.c_size_t,
            ctypes.c_uint,
            FileFn,
            ctypes.c_void_p,
            result_p,
        ]


class PyBuffer(ctypes.Structure):
    """Py_buffer, as the buffer protocol lends it (its layout is stable since Python 3.3)."""

    _fields_ = [
        ("buf", ctypes.c_void_p),
        ("obj", ctypes.c_void_p),
        ("len", ctypes.c_ssize_t),
        ("itemsize", ctypes.c_ssize_t),
        ("readonly", ctypes.c_int),
        ("ndim", ctypes.c_int),
        ("format", ctypes.c_char_p),
        ("shape", ctypes.c_void_p),
        ("strides", ctypes.c_void_p),
        ("suboffsets", ctypes.c_void_p),
        ("internal", ctypes.c_void_p),
    ]


_get_buffer = ctypes.pythonapi.PyObject_GetBuffer
_get_buffer.restype = ctypes.c_int
_get_buffer.argtypes = [ctypes.py_object, ctypes.POINTER(PyBuffer), ctypes.c_int]
_release_buffer = ctypes.pythonapi.PyBuffer_Release
_release_buffer.restype = None
_release_buffer.argtypes = [ctypes.POINTER(PyBuffer)]
_PyBUF_SIMPLE = 0


class Borrowed:
    """The bytes of any C-contiguous bytes-like object, in place: no copy, however large.

    The exporter stays locked (a bytearray cannot be resized) until the block ends,
    so the library may read it with the GIL released.
    """

    __slots__ = ("_data", "_view", "address", "size")

    def __init__(self, data: object) -> None:
        self._data = data
        self._view: Optional[PyBuffer] = None
        self.address: Optional[int] = None
        self.size = 0

    def __enter__(self) -> "Borrowed":
        if type(self._data) is bytes:
            # An immutable bytes object lends its own storage to a c_void_p.
            self.address = ctypes.cast(ctypes.c_char_p(self._data), ctypes.c_void_p).value
            self.size = len(self._data)
            return self
        view = PyBuffer()
        # Raises TypeError for what is no bytes-like object and BufferError for
        # a buffer that is not contiguous, as hashlib does.
        _get_buffer(self._data, ctypes.byref(view), _PyBUF_SIMPLE)
        self._view = view
        self.address = view.buf
        self.size = view.len
        return self

    def __exit__(self, *exc: object) -> None:
        if self._view is not None:
            _release_buffer(ctypes.byref(self._view))
            self._view = None
