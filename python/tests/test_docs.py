"""The Python examples of the README and of the module's own help run as shown."""

import doctest
import pathlib
import re

import zelvohash

SOURCE = pathlib.Path(__file__).resolve().parents[2]


def run_examples(text, name, monkeypatch):
    monkeypatch.chdir(SOURCE)  # the examples name examples/demo.*
    test = doctest.DocTestParser().get_doctest(text, {}, name, None, 0)
    runner = doctest.DocTestRunner(optionflags=doctest.ELLIPSIS)
    runner.run(test)
    assert runner.summarize(verbose=False) == (0, len(test.examples))
    return len(test.examples)


def test_the_readmes_python_examples(monkeypatch):
    blocks = re.findall(r"^```python\n(.*?)^```$", (SOURCE / "README.md").read_text(), re.M | re.S)
    assert sum(run_examples(block, "README.md", monkeypatch) for block in blocks) >= 5


def test_the_modules_own_example(monkeypatch):
    assert run_examples(zelvohash.__doc__, "zelvohash", monkeypatch) >= 3
