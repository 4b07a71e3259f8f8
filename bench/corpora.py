"""What the benchmark scripts share: the standard corpora, the codecs under their plain names, the
timing of interleaved rounds and markdown tables."""

from __future__ import annotations

import json
import lzma
import marshal
import pathlib
import pickle
import statistics
import time
from collections.abc import Callable, Iterable, Sequence
from typing import Any

import travix

HERE = pathlib.Path(__file__).resolve().parent
CORPUS = HERE.parent / "data" / "corpus"
NAMES = ("twitter", "citm_catalog", "canada")
FL = 2.0**51  # the float_limit under which every scaled float reads back exactly


def text(name: str) -> bytes:
    """The JSON document of a corpus; the repository keeps them xz-compressed."""
    return lzma.decompress((CORPUS / f"{name}.json.xz").read_bytes())


def load(name: str) -> Any:
    return json.loads(text(name))


def pack(value: Any) -> bytes:
    return travix.pack(value, 1, 0, FL, 0)


def unpack(blob: Any) -> Any:
    return travix.unpack(blob, 1, 0)[0]


def encoders() -> dict[str, Callable[[Any], Any]]:
    """Encoders by plain name; peers that are not installed are left out."""
    out: dict[str, Callable[[Any], Any]] = {
        "pack": pack,
        "marshal": marshal.dumps,
        "pickle 5": lambda v: pickle.dumps(v, protocol=5),
    }
    try:
        import msgspec

        out["msgspec"] = msgspec.msgpack.Encoder().encode
    except ImportError:
        pass
    try:
        import orjson

        out["orjson"] = orjson.dumps
    except ImportError:
        pass
    return out


def decoders() -> dict[str, tuple[str, Callable[[Any], Any]]]:
    """Decoders by plain name, each with the name of the encoder whose output it reads."""
    out: dict[str, tuple[str, Callable[[Any], Any]]] = {
        "unpack": ("pack", unpack),
        "marshal": ("marshal", marshal.loads),
        "pickle 5": ("pickle 5", pickle.loads),
    }
    try:
        import msgspec

        out["msgspec"] = ("msgspec", msgspec.msgpack.Decoder().decode)
    except ImportError:
        pass
    try:
        import orjson

        out["orjson"] = ("orjson", orjson.loads)
    except ImportError:
        pass
    return out


def interleaved(cases: dict[str, tuple[Callable[[Any], Any], Any]], rounds: int,
                budget: float) -> dict[str, list[float]]:
    """Seconds per call of each case, one sample per round; every round runs every case once, in an
    order that rotates from round to round, so that a burst of load on the machine hits them alike.
    The garbage collector stays on: it is part of what a caller pays."""
    loops = {}
    for name, (fn, arg) in cases.items():
        fn(arg)
        t0 = time.perf_counter()
        fn(arg)
        loops[name] = max(1, int(budget / max(time.perf_counter() - t0, 1e-7)))
    names = list(cases)
    samples: dict[str, list[float]] = {name: [] for name in names}
    for r in range(rounds):
        k = r % len(names)
        for name in names[k:] + names[:k]:
            fn, arg = cases[name]
            n = loops[name]
            t0 = time.perf_counter()
            for _ in range(n):
                fn(arg)
            samples[name].append((time.perf_counter() - t0) / n)
    return samples


def best_of(fn: Callable[[], Any], repeat: int = 5) -> float:
    """The shortest of `repeat` timed calls of fn, in seconds."""
    times = []
    for _ in range(repeat):
        t = time.perf_counter()
        fn()
        times.append(time.perf_counter() - t)
    return min(times)


def median_ratio(a: Sequence[float], b: Sequence[float]) -> float:
    """Median over rounds of a/b: the ratio of two cases measured side by side."""
    return statistics.median(x / y for x, y in zip(a, b, strict=True))


def md_table(header: Sequence[str], rows: Iterable[Sequence[object]], align: str | None = None) -> str:
    """A markdown table; `align` has one letter per column, l or r (default: first left, rest right)."""
    align = align or "l" + "r" * (len(header) - 1)
    lines = ["| " + " | ".join(header) + " |",
             "|" + "|".join("---" if a == "l" else "---:" for a in align) + "|"]
    lines += ["| " + " | ".join(str(c) for c in row) + " |" for row in rows]
    return "\n".join(lines)


def report(text: str, md: str | None) -> None:
    """Prints a script's markdown, and writes it to `md` as well when one is given (tools/bench)."""
    print(text)
    if md:
        pathlib.Path(md).write_text(text)
