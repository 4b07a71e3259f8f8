"""Work that must run in a process of its own: file hammering that could kill the process, and peak
memory, which the kernel only tracks per process.

Run as `python stress_child.py <command> <json arguments>`; the last line printed is a JSON report.
The parent (test_stress.py) starts it with `run_child`, which also lives here so both sides agree on
how the module is found.
"""

import io
import json
import os
import random
import re
import subprocess
import sys
import threading
import time
import zlib

import travix
from streams import BUILD_ERRORS, varint

# The closing line of every complete trace: the end reached, the first error, or bytes left over.
TRACE_END = re.compile(
    r"(Parsing stopped at offset \d+"
    r"|\[ERROR\] Parsing stopped: .*"
    r"|\[ERROR\] Corrupt data, finished at offset \d+, but still have \d+ bytes unparsed, total data length \d+)\n\Z"
)


def run_child(command, args, timeout):
    """Runs this file in a fresh interpreter that imports the same travix; returns (process, report)."""
    here = os.path.dirname(os.path.abspath(__file__))
    module_dir = os.path.dirname(os.path.abspath(travix.__file__))
    env = dict(os.environ)
    env["PYTHONPATH"] = os.pathsep.join([module_dir, here] + [p for p in [env.get("PYTHONPATH")] if p])
    proc = subprocess.run(
        [sys.executable, os.path.join(here, "stress_child.py"), command, json.dumps(args)],
        capture_output=True,
        text=True,
        timeout=timeout,
        env=env,
    )
    lines = proc.stdout.strip().splitlines()
    report = json.loads(lines[-1]) if proc.returncode == 0 and lines else None
    return proc, report


# ---------------------------------------------------------------------------------------------------
# A file rewritten and truncated under the readers


def hammer_payload():
    """A stream of some 200 KB: long non-ASCII texts (some compressed), numbers, bytes, nesting."""
    rng = random.Random(7)
    words = ["Grüße", "naïve", "日本語", "☃", "Ωμέγα", "plain", "text", "ĳ", "𝄞", "façade"]
    texts = [" ".join(rng.choice(words) for _ in range(rng.randrange(200, 3000))) for _ in range(40)]
    value = {
        "texts": texts,
        "ints": [rng.randrange(-(2**40), 2**40) for _ in range(3000)],
        "floats": [rng.randrange(-(10**9), 10**9) / 1000 for _ in range(1000)],
        "blob": rng.randbytes(20000),
        "nested": [{"k": i, "v": [texts[i % 40][:50], (i, -i)]} for i in range(300)],
    }
    return travix.pack(value, 1, 0, 2**28, 512)


def rewrite_loop(path, seed, stopped):
    """Rewrites bytes in place, truncates, re-extends with zeros and now and then restores the file,
    until stopped() says so."""
    rng = random.Random(seed)
    original = open(path, "rb").read()
    fd = os.open(path, os.O_RDWR)
    ops = 0
    try:
        while ops % 64 or not stopped():
            size = os.fstat(fd).st_size
            r = rng.random()
            if r < 0.4 and size:
                os.pwrite(fd, rng.randbytes(rng.randrange(1, 64)), rng.randrange(size))
            elif r < 0.65:
                os.ftruncate(fd, rng.randrange(size + 1))
            elif r < 0.85:
                os.ftruncate(fd, len(original) + rng.randrange(8192))
            else:
                os.pwrite(fd, original, 0)
                os.ftruncate(fd, len(original))
            ops += 1
    finally:
        os.close(fd)
    return ops


def cmd_rewrite(args):
    # Started once the file exists; told to stop by a second file, so that the reader decides when.
    print("ready", flush=True)
    return {"ops": rewrite_loop(args["path"], args["seed"], lambda: os.path.exists(args["stop"]))}


def cmd_hammer(args):
    """Reads the file in a loop while a thread or another process rewrites it; reports every outcome."""
    path = os.path.join(args["dir"], "stream.bin")
    stop_path = os.path.join(args["dir"], "stop")
    original = hammer_payload()
    with open(path, "wb") as f:
        f.write(original)
    expected_value = travix.unpack(original, 1, 0)
    expected_sum = zlib.adler32(original)
    expected_trace = travix.explains(original, 1, 0)

    if args["writer"] == "thread":
        # pwrite and ftruncate release the interpreter lock: the writer runs during the reads.
        sys.setswitchinterval(1e-5)
        result = {}
        writer = threading.Thread(
            target=lambda: result.update(ops=rewrite_loop(path, 1, lambda: os.path.exists(stop_path)))
        )
        writer.start()
    else:
        writer = subprocess.Popen(
            [sys.executable, __file__, "rewrite", json.dumps({"path": path, "seed": 2, "stop": stop_path})],
            stdout=subprocess.PIPE,
            text=True,
        )
        assert writer.stdout.readline() == "ready\n"

    fd = os.open(path, os.O_RDONLY)
    outcomes = {}
    bad = []
    changed = 0

    def note(op, what):
        outcomes[f"{op}:{what}"] = outcomes.get(f"{op}:{what}", 0) + 1

    # At least the given time and enough calls of each kind, however slow a loaded machine is.
    start = time.monotonic()
    calls = 0
    while calls < args["calls"] or time.monotonic() - start < args["seconds"]:
        op = ("unpackf", "explain", "checksum_file")[calls % 3]
        calls += 1
        try:
            if op == "unpackf":
                got = travix.unpackf(fd, 1, 0)
                if not (isinstance(got, tuple) and len(got) == 2 and got[1] >= 2):
                    bad.append(f"unpackf returned {type(got).__name__}")
                changed += got != expected_value
            elif op == "explain":
                out = io.StringIO()
                travix.explain(fd, out, 1, 0)
                text = out.getvalue()
                if not (text.startswith("Parsing started at offset 1, total length ") and TRACE_END.search(text)):
                    bad.append(f"explain trace not closed: {text[-200:]!r}")
                changed += text != expected_trace
            else:
                got = travix.checksum_file(fd)
                if not (type(got) is int and 0 <= got < 2**32):
                    bad.append(f"checksum_file returned {got!r}")
                changed += got != expected_sum
            note(op, "ok")
        except BUILD_ERRORS as e:  # the decoder's own errors are among them
            # explain and checksum_file never fail on content; only unpackf may.
            if op != "unpackf":
                bad.append(f"{op} raised {type(e).__name__}: {e}")
            note(op, type(e).__name__)
            changed += 1
        except BaseException as e:
            bad.append(f"{op} raised {type(e).__name__}: {e}")
            note(op, type(e).__name__)
        if os.lseek(fd, 0, os.SEEK_CUR) != 0:
            bad.append(f"{op} moved the descriptor")

    open(stop_path, "w").close()
    if args["writer"] == "thread":
        writer.join(30)
        writer_ops = result.get("ops", 0)
        writer_ok = not writer.is_alive()
    else:
        out, _ = writer.communicate(timeout=30)
        writer_ok = writer.returncode == 0
        writer_ops = json.loads(out.strip().splitlines()[-1])["ops"] if writer_ok else 0

    # Put the file back: a quiet file reads exactly as before.
    wfd = os.open(path, os.O_WRONLY)
    os.pwrite(wfd, original, 0)
    os.ftruncate(wfd, len(original))
    os.close(wfd)
    out = io.StringIO()
    travix.explain(fd, out, 1, 0)
    restored = {
        "unpackf": travix.unpackf(fd, 1, 0) == expected_value,
        "explain": out.getvalue() == expected_trace,
        "checksum_file": travix.checksum_file(fd) == expected_sum,
    }
    os.close(fd)
    return {
        "calls": calls,
        "changed": changed,
        "outcomes": outcomes,
        "bad": bad[:20],
        "writer_ok": writer_ok,
        "writer_ops": writer_ops,
        "restored": restored,
    }


# ---------------------------------------------------------------------------------------------------
# Peak memory


# ru_maxrss is no use here: across exec it keeps the high-water mark of the process that spawned
# this one (the test runner's whole size). The kernel's own mark for this address space is VmHWM,
# and writing 5 to clear_refs brings it down to the present size before each measurement.
def status_kib(field):
    with open("/proc/self/status") as f:
        for line in f:
            if line.startswith(field + ":"):
                return int(line.split()[1])
    raise LookupError(field)


def measured(fn):
    """Runs fn and returns (its result, growth in bytes of the resident peak over the size before)."""
    with open("/proc/self/clear_refs", "w") as f:
        f.write("5")
    before = status_kib("VmRSS")
    result = fn()
    return result, (status_kib("VmHWM") - before) * 1024


DEEP = 2**20


def deep_stream():
    # 0x51: a list of one element, nested DEEP times around None.
    return b"\x01" + b"\x51" * DEEP + b"\x00"


def cmd_deep_unpack(args):
    stream = deep_stream()
    (value, end), grown = measured(lambda: travix.unpack(stream, 1, 0))
    depth = 0
    while type(value) is list and len(value) == 1:
        value = value[0]
        depth += 1
    return {"end": end, "size": len(stream), "depth": depth, "leaf": repr(value), "grown": grown}


def last_line(text):
    # Without rstrip or rsplit, which would copy a trace of hundreds of MB.
    return text[text.rindex("\n", 0, len(text) - 1) + 1 : -1]


def cmd_deep_explains(args):
    stream = deep_stream()
    text, grown = measured(lambda: travix.explains(stream, 1, 0))
    return {
        "size": len(stream),
        "chars": len(text),
        "ascii": text.isascii(),
        "headers": text.count("] [Nesting level "),
        "deepest_header": f"[Nesting level {DEEP + 1}]" in text,
        "last_line": last_line(text),
        "grown": grown,
    }


def cmd_huge_count(args):
    stream = bytes.fromhex(args["hex"])
    error = None

    def both():
        nonlocal error
        try:
            travix.unpack(stream, 1, 0)
        except ValueError as e:
            error = str(e)
        return travix.explains(stream, 1, 0)

    trace, grown = measured(both)
    return {
        "error": error,
        "last_line": last_line(trace),
        "grown": grown,
    }


def long_text(i, size):
    """Compressible text of `size` characters, distinct per i: ASCII, Latin-1 or wider (UCS-2)."""
    extra = ("", " café naïve", " Grüße 日本 €")[i % 3]
    unit = f"[{i:05d}] the quick brown fox{extra} jumps over the lazy dog; "
    return (unit * (size // len(unit) + 1))[:size]


def compressed_stream(count, size, limit):
    """The stream pack gives for the list of texts, put together one text at a time so that the
    texts never live together in this process: long texts enter no cache, so items concatenate."""
    parts = [b"\x01\x0e" + varint(count)]
    for i in range(count):
        item = travix.pack(long_text(i, size), 1, 0, 0, limit)
        assert item[1] == 40, f"text {i} was not compressed"  # CompressedString
        parts.append(item[1:])
    return b"".join(parts)


def cmd_compressed_unpack(args):
    count, size = args["count"], args["size"]
    stream = compressed_stream(count, size, args["limit"])
    (value, end), grown = measured(lambda: travix.unpack(stream, 1, 0))
    return {
        "end_ok": end == len(stream),
        "equal": type(value) is list and len(value) == count
        and all(s == long_text(i, size) for i, s in enumerate(value)),
        "stream": len(stream),
        "result_bytes": sum(map(sys.getsizeof, value)),
        "grown": grown,
    }


def cmd_compressed_pack(args):
    count, size = args["count"], args["size"]
    expected = compressed_stream(count, size, args["limit"])
    texts = [long_text(i, size) for i in range(count)]
    input_bytes = sum(map(sys.getsizeof, texts))
    packed, grown = measured(lambda: travix.pack(texts, 1, 0, 0, args["limit"]))
    return {
        "equal": packed == expected,
        "stream": len(packed),
        "input_bytes": input_bytes,
        "utf8_bytes": sum(len(t.encode()) for t in texts),
        "grown": grown,
    }


COMMANDS = {
    "rewrite": cmd_rewrite,
    "hammer": cmd_hammer,
    "deep_unpack": cmd_deep_unpack,
    "deep_explains": cmd_deep_explains,
    "huge_count": cmd_huge_count,
    "compressed_unpack": cmd_compressed_unpack,
    "compressed_pack": cmd_compressed_pack,
}

if __name__ == "__main__":
    report = COMMANDS[sys.argv[1]](json.loads(sys.argv[2]))
    print(json.dumps(report), flush=True)
