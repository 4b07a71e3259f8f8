"""The C++ sources are layered, and every include runs down the layers:

    src/module                           the extension modules and their entry points
    src/enc, src/dec, src/shadow, src/fileio   the engines (a Python-free half and a Python-side half,
                                         whose files are named py_*)
    src/pyapi                            the Python C API helpers
    src/format, src/checksum             the wire format and the checksum

The Python-free core (what CMake compiles into travix_core), its C++ tests and its fuzz targets never
reach the Python side, so that they build without Python headers. The readers of a stream word its
faults only through the catalogue of src/format/fault.hpp.
"""

import pathlib
import re

ROOT = pathlib.Path(__file__).resolve().parent.parent
SRC = ROOT / "src"
INCLUDE = re.compile(r'^\s*#\s*include\s*([<"])([^>"]+)[>"]', re.M)
RANK = {"module": 3, "enc": 2, "dec": 2, "shadow": 2, "fileio": 2, "pyapi": 1, "format": 0, "checksum": 0}
# The test oracle (tests/oracle) is a module of its own beside the extension, never part of it: it sits
# with the engines, so it may use them and pyapi but not src/module.
ORACLE_RANK = 2
PYTHON_HEADERS = {"Python.h", "datetime.h"}


def cpp_files(top):
    return sorted(p for p in top.rglob("*") if p.suffix in (".cpp", ".hpp"))


def includes(path):
    return INCLUDE.findall(path.read_text())


def test_includes_run_down():
    wrong = []
    folders = set()
    files = [(p, RANK[p.relative_to(SRC).parts[0]]) for p in cpp_files(SRC)]
    files += [(p, ORACLE_RANK) for p in cpp_files(ROOT / "tests" / "oracle")]
    for path, rank in files:
        folders.add(path.parent.name)
        for kind, target in includes(path):
            layer = target.split("/")[0]
            if kind == '"' and layer in RANK and RANK[layer] > rank:
                wrong.append(f"{path.relative_to(ROOT)}: {target}")
    assert set(RANK) <= folders
    assert wrong == []


def core_sources():
    """The sources of travix_core, as the CMake files of src/ list them."""
    for cmake in SRC.glob("*/CMakeLists.txt"):
        for m in re.finditer(r"target_sources\(travix_core\s+PRIVATE([^)]*)\)", cmake.read_text()):
            yield from (cmake.parent / name for name in m.group(1).split())


def resolve(target, including):
    for base in (SRC, ROOT / "tests", including.parent):
        if (base / target).is_file():
            return base / target
    return None


def test_core_stays_python_free():
    start = list(core_sources())
    assert SRC / "dec" / "reader.cpp" in start
    start += cpp_files(ROOT / "tests" / "cpp") + cpp_files(ROOT / "tests" / "fuzz")
    seen, todo, wrong = set(), start, []
    while todo:
        path = todo.pop()
        if path in seen:
            continue
        seen.add(path)
        if path.is_relative_to(SRC) and path.relative_to(SRC).parts[0] in ("pyapi", "module"):
            wrong.append(f"{path.relative_to(ROOT)} is on the Python side")
        for kind, target in includes(path):
            if target in PYTHON_HEADERS:
                wrong.append(f"{path.relative_to(ROOT)}: {target}")
            elif kind == '"' and (found := resolve(target, path)):
                todo.append(found)
    assert wrong == []


def test_fault_words_live_in_the_catalogue():
    """Every way a stream can be wrong is worded once, in src/format/fault.hpp: no reader (the decoder,
    the explainer, the test oracle) keeps words of its own for a fault, and no C++ test or fuzz target
    does either: they compare the fault and its facts, or the words that the catalogue makes of them.
    (The faults made by code that the readers share, invalid UTF-8 and inflating, have words that other
    failures use too.)"""
    import faults

    catalogue = SRC / "format" / "fault.hpp"
    # The fixed text of each wording up to its first fact; the shortest are still whole phrases.
    texts = {re.split(r"\{\d\}", words)[0].rstrip("\n") for f in faults.FAULTS if f.told != "Same" for words in (f.decoder, f.explainer)}
    wrong = []
    tests = ROOT / "tests"
    for path in cpp_files(SRC) + cpp_files(tests / "oracle") + cpp_files(tests / "cpp") + cpp_files(tests / "fuzz"):
        if path == catalogue:
            continue
        source = path.read_text()
        wrong += [f"{path.relative_to(ROOT)}: {t!r}" for t in sorted(texts) if f'"{t}' in source]
    assert wrong == []


def test_python_halves_are_named_so():
    """In the engines, a file is named py_* exactly when it reaches the Python side (the C API helpers
    or the Python headers), so that the two halves can be told apart at a glance."""
    python_side = {}

    def reaches_python(path, seen=()):
        if path in python_side:
            return python_side[path]
        python_side[path] = False  # an include cycle ends here
        found = path.is_relative_to(SRC) and path.relative_to(SRC).parts[0] in ("pyapi", "module")
        for kind, target in includes(path):
            if found:
                break
            if target in PYTHON_HEADERS:
                found = True
            elif kind == '"' and (resolved := resolve(target, path)):
                found = reaches_python(resolved)
        python_side[path] = found
        return found

    wrong = []
    for folder in ("enc", "dec", "shadow", "fileio"):
        for path in cpp_files(SRC / folder):
            if reaches_python(path) != path.name.startswith("py_"):
                wrong.append(str(path.relative_to(ROOT)))
    assert wrong == []
