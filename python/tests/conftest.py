"""The module is judged by the zelvohash program: ZELVOHASH_BIN, or zelvohash on PATH.

Run against an install: PYTHONPATH names its module folder, ZELVOHASH_BIN its
program, and no folder of the source tree is on the path (pytest-3 from
another folder adds none).
"""

import os
import pathlib
import shutil
import subprocess
from typing import List, Sequence, Tuple, Union

import pytest

import zelvohash
from zelvohash import _library

EXAMPLES = pathlib.Path(__file__).resolve().parents[2] / "examples"


def program() -> str:
    found = os.environ.get("ZELVOHASH_BIN") or shutil.which("zelvohash")
    if not found:
        raise pytest.UsageError("set ZELVOHASH_BIN to the zelvohash program that judges the module")
    return found


def pytest_report_header(config: pytest.Config) -> List[str]:
    return [
        f"zelvohash module: {zelvohash.__file__} ({zelvohash.__version__})",
        f"libzelvohash: {zelvohash._lib._name}",
        f"judge: {program()}",
    ]


Arg = Union[str, bytes, os.PathLike]


def run(args: Sequence[Arg], **kwargs) -> Tuple[int, bytes, bytes]:
    kwargs.setdefault("stdout", subprocess.PIPE)
    kwargs.setdefault("stderr", subprocess.PIPE)
    done = subprocess.run(list(args), **kwargs)
    return done.returncode, done.stdout, done.stderr


@pytest.fixture(scope="session")
def judge():
    """The program's exit status, standard output and standard error for a path."""
    bin_ = program()
    return lambda path, **kwargs: run([bin_, path], **kwargs)


@pytest.fixture(scope="session")
def installed_library_dir():
    return _library.installed_dir()
