"""The benchmark corpora that live xz-compressed in data/corpus: the tests' one way to reach them."""

import json
import lzma
import pathlib
from typing import Any

DIR = pathlib.Path(__file__).resolve().parent.parent / "data" / "corpus"
NAMES = ("twitter", "citm_catalog", "canada")


def text(name: str, directory: pathlib.Path = DIR) -> bytes:
    """The JSON document `name`, as bytes; a plain `<name>.json` serves where no `.xz` is."""
    packed = directory / f"{name}.json.xz"
    if packed.exists():
        return lzma.decompress(packed.read_bytes())
    return (directory / f"{name}.json").read_bytes()


def load(name: str, directory: pathlib.Path = DIR) -> Any:
    return json.loads(text(name, directory))
