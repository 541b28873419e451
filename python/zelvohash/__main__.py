"""python3 -m zelvohash FILE: prints what zelvohash FILE prints, with the same exit status."""

from __future__ import annotations

import ctypes
import errno
import os
import signal
import sys

from . import ChangedError, __version__, hash_file

TYPE_CHECKING = False
if TYPE_CHECKING:
    from typing import List, Optional

USAGE = "USAGE: python3 -m zelvohash file\n"

HELP = (
    "Print the hashes that identify a console game image (a ROM file), as\n"
    "zelvohash does: one line per method that applies, LABEL: 32 lowercase\n"
    "hexadecimal digits (see zelvohash(1) for the methods).\n"
    "\n"
    "  --help     show this help and exit\n"
    "  --version  show the version and exit\n"
    "These count only as the one argument: hash a file named --help as ./--help.\n"
    "\n"
    "Exit status: 0 when every line that applies was printed, each from one\n"
    "version of the file; 1 on any failure, with the cause on standard error.\n"
)


def _say(text: bytes) -> None:
    # Messages on standard error are best effort: there is nowhere else to report.
    try:
        sys.stderr.flush()
        sys.stderr.buffer.write(text)
        sys.stderr.buffer.flush()
    except OSError:
        pass


def _shown(name: bytes) -> bytes:
    """The name as zelvohash writes it: a backslash doubled, \\t, \\n, \\r, and any other
    control byte \\xHH, so that nothing in it acts on a terminal."""
    named = {0x5C: b"\\\\", 0x09: b"\\t", 0x0A: b"\\n", 0x0D: b"\\r"}
    out = bytearray()
    for c in name:
        if c in named:
            out += named[c]
        elif c < 0x20 or c == 0x7F:
            out += b"\\x%02x" % c
        else:
            out.append(c)
    return bytes(out)


def _readable(path: bytes) -> Optional[int]:
    """None when the file may be read, as access(2) tells zelvohash; else the errno."""
    libc = ctypes.CDLL(None, use_errno=True)
    libc.access.argtypes = [ctypes.c_char_p, ctypes.c_int]
    libc.access.restype = ctypes.c_int
    if libc.access(path, os.R_OK) == 0:
        return None
    return ctypes.get_errno()


def _write(out: bytes) -> int:
    if sys.stdout is None:  # started with standard output closed
        if not out:
            return 0
        _say(f"write error: {os.strerror(errno.EBADF)}\n".encode())
        return 1
    try:
        sys.stdout.buffer.write(out)
        sys.stdout.buffer.flush()
    except OSError as e:
        _say(f"write error: {e.strerror}\n".encode())
        # The interpreter's own flush at exit would fail again, and say so.
        devnull = os.open(os.devnull, os.O_WRONLY)
        os.dup2(devnull, sys.stdout.fileno())
        os.close(devnull)
        return 1
    return 0


def main(argv: Optional[List[str]] = None) -> int:
    args = sys.argv[1:] if argv is None else argv
    if not args:
        _say(b"ERROR: missing argument.\n" + USAGE.encode())
        return 1
    if len(args) > 1:
        _say(b"WARNING: ignoring extra arguments.\n" + USAGE.encode())
    path = os.fsencode(args[0])
    if len(args) == 1 and path == b"--help":
        return _write((USAGE + HELP).encode())
    if len(args) == 1 and path == b"--version":
        return _write(f"zelvohash {__version__}\n".encode())
    failed = _readable(path)
    if failed is not None:
        _say(_shown(path) + b": " + os.strerror(failed).encode() + b"\n")
        return 1
    try:
        hashes = hash_file(path)
    except (OSError, ChangedError) as e:
        _say(_shown(path) + b": " + os.fsencode(e.strerror or str(e)) + b"\n")
        return 1
    except (ValueError, MemoryError, RuntimeError) as e:
        _say(_shown(path) + b": " + os.fsencode(str(e)) + b"\n")
        return 1
    return _write(str(hashes).encode("ascii"))


if __name__ == "__main__":
    # A reader gone away ends the run as it ends zelvohash's, by SIGPIPE (Python ignores it).
    signal.signal(signal.SIGPIPE, signal.SIG_DFL)
    sys.exit(main())
