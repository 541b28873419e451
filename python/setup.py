"""The version is the project's, stated once in ../CMakeLists.txt."""
import pathlib
import re

from setuptools import setup

here = pathlib.Path(__file__).resolve().parent
text = (here.parent / "CMakeLists.txt").read_text(encoding="utf-8")
found = re.search(r"project\(zelvohash\s+VERSION\s+([0-9.]+)", text)
if found is None:
    raise SystemExit("no project(zelvohash VERSION ...) in ../CMakeLists.txt")
setup(version=found.group(1))
