"""The fault catalogue of the readers (src/format/fault.hpp), read from the header itself: the tests
share its words rather than keeping copies, and never translate one reader's wording into the other's.

Each fault has the decoder's words (unpack's message) and the explainer's (its walk's error, shown in
the trace's closing line), both made from the same facts: "{0}", "{1}", "{2}" stand for them."""

import ast
import dataclasses
import pathlib
import re

HEADER = pathlib.Path(__file__).resolve().parent.parent / "src" / "format" / "fault.hpp"
_STRINGS = r'((?:"(?:[^"\\]|\\.)*"\s*)+)'
_ENTRY = re.compile(r"X\(\s*(\w+),\s*(\w+),\s*(\w+),\s*(\w+),\s*" + _STRINGS + r",\s*" + _STRINGS + r"\)")
_FACT = re.compile(r"\{([0-2])\}")


@dataclasses.dataclass(frozen=True)
class Fault:
    name: str
    kind: str  # the ErrorKind: Value, UnicodeDecode, Os
    told: str  # how the explainer tells it: Closing, Line, Trailer, Same
    cause: str  # Cut: met only where the bytes end before the stream does; Bad: wrong whatever follows
    decoder: str
    explainer: str

    def facts(self, words):
        """The facts that the words name, in order of first appearance."""
        return list(dict.fromkeys(int(i) for i in _FACT.findall(words)))


def _literal(pieces):
    return "".join(ast.literal_eval(p) for p in re.findall(r'"(?:[^"\\]|\\.)*"', pieces))


def _read():
    text = HEADER.read_text()
    block = text[text.index("#define TRAVIX_FAULTS(X)"):text.index("// clang-format on")]
    block = re.sub(r"/\*.*?\*/", "", block.replace("\\\n", "\n"), flags=re.S)
    found = [Fault(m[1], m[2], m[3], m[4], _literal(m[5]), _literal(m[6])) for m in _ENTRY.finditer(block)]
    assert len(found) == block.count("X("), "a fault of the catalogue that this reader cannot read"
    return found


FAULTS = _read()
BY_NAME = {f.name: f for f in FAULTS}


def fill(words, facts):
    """The words with the facts put in."""
    return _FACT.sub(lambda m: str(facts[int(m[1])]), words)


def _pattern(words, known):
    """A pattern of the words: known facts as they are, the others as numbers, named f0 to f2."""
    out, seen, at = [], set(), 0
    for m in _FACT.finditer(words):
        out.append(re.escape(words[at:m.start()]))
        i = int(m[1])
        if i in known:
            out.append(re.escape(str(known[i])))
        elif i in seen:
            out.append(f"(?P=f{i})")
        else:
            out.append(f"(?P<f{i}>\\d+)")
            seen.add(i)
        at = m.end()
    return "".join(out) + re.escape(words[at:])


def read_decoder(message):
    """The fault that unpack's message reports, with the facts it gives, or None."""
    for f in FAULTS:
        if f.kind == "Value" and (m := re.fullmatch(_pattern(f.decoder, {}), message)):
            return f, {int(k[1]): int(v) for k, v in m.groupdict().items()}
    return None


def explainer_pattern(fault, facts):
    """A pattern of the explainer's words for the fault, as a line (without its line end): the given
    facts as they are, those that the decoder does not give as any number."""
    return _pattern(fault.explainer.rstrip("\n"), facts)
