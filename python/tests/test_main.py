"""python3 -m zelvohash PATH prints what zelvohash PATH prints, on both streams, with its status."""

import os
import signal
import sys

from conftest import EXAMPLES, program, run
from test_errors import unreadable_cases
from test_hashing import ODD_NAMES, image


def module(*args, **kwargs):
    return run([sys.executable, "-m", "zelvohash", *args], **kwargs)


def test_the_module_prints_what_the_program_prints(judge, tmp_path):
    paths = [EXAMPLES / name for name in ("demo.sfc", "demo.nes", "demo.lnx", "demo-set.zip")]
    for odd in ODD_NAMES:
        path = os.path.join(os.fsencode(tmp_path), odd if isinstance(odd, bytes) else odd.encode())
        with open(path, "wb") as f:
            f.write(image(7, 5000, b"NES\x1a\x01\x00\x00\x00"))
        paths.append(path)
    (tmp_path / "empty.sfc").touch()
    os.mkfifo(tmp_path / "pipe.nes")
    paths += [tmp_path / "empty.sfc", tmp_path / "pipe.nes", tmp_path, "/dev/null"]
    paths += [path for path, _ in unreadable_cases(tmp_path) if isinstance(path, bytes)]
    # A name in a message is escaped as the program escapes it: no byte of it acts on a terminal.
    paths += [os.fsencode(tmp_path) + b"/missing \x1b[2J\t\\\n\x7f.sfc"]
    for path in paths:
        assert module(path) == judge(path), path


def test_the_module_reads_its_arguments_as_the_program_does(tmp_path):
    bin_ = program()
    demo = str(EXAMPLES / "demo.nes")
    status, out, err = module()
    assert (status, out) == (1, b"")
    assert err == b"ERROR: missing argument.\nUSAGE: python3 -m zelvohash file\n"
    # Extra arguments are ignored with a warning, and the first path is hashed.
    status, out, err = module(demo, "more")
    assert (status, out) == run([bin_, demo])[:2]
    assert err == b"WARNING: ignoring extra arguments.\nUSAGE: python3 -m zelvohash file\n"
    assert module("--version") == run([bin_, "--version"])
    status, out, err = module("--help")
    assert status == 0 and out.startswith(b"USAGE: python3 -m zelvohash file\n") and err == b""
    # Only as the one argument: a file named --help is hashed as ./--help.
    (tmp_path / "--help").write_bytes(b"help")
    assert module("./--help", cwd=tmp_path) == run([bin_, "./--help"], cwd=tmp_path)


def test_a_failed_write_is_reported_as_the_program_reports_it(tmp_path):
    demo = EXAMPLES / "demo.sfc"
    with open("/dev/full", "wb") as full:
        got = module(demo, stdout=full)
        want = run([program(), demo], stdout=full)
    assert got == want and want[0] == 1
    assert want[2] == b"write error: No space left on device\n"
    # A reader gone away: both die of SIGPIPE.
    read, write = os.pipe()
    os.close(read)
    with os.fdopen(write, "wb") as pipe:
        got = module(demo, stdout=pipe)
        assert got == run([program(), demo], stdout=pipe) and got[0] == -signal.SIGPIPE
    # Standard output closed: a run with lines to print fails, one with none does not.
    closed = ["/bin/sh", "-c", 'exec "$@" >&-', "sh"]
    for path, status in ((demo, 1), (tmp_path, 0)):
        got = run(closed + [sys.executable, "-m", "zelvohash", path])
        assert got == run(closed + [program(), path]) and got[0] == status
