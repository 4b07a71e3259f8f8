"""The examples of docs/companion.md run, one block after another in one namespace, as the page says."""

import importlib.util
import pathlib
import re

import pytest

DOC = pathlib.Path(__file__).resolve().parent.parent / "docs" / "companion.md"
BLOCK = re.compile(r"^```python\n(.*?)^```$", re.M | re.S)


def test_the_examples_run():
    blocks = BLOCK.findall(DOC.read_text())
    assert blocks
    namespace: dict[str, object] = {}
    for number, code in enumerate(blocks, 1):
        if "distributed" in code and importlib.util.find_spec("distributed") is None:
            pytest.skip("dask.distributed is not installed")
        exec(compile(code, f"{DOC.name}, block {number}", "exec"), namespace)
