import os
import subprocess
import sys

import pytest


def run(code):
    return subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, timeout=120)


def test_other_cxx_extensions_keep_their_allocator():
    # The module's allocator must stay its own: a C++ extension imported after it (numpy has C++ parts
    # that allocate while it loads) must run on the C++ runtime's operator new/delete.
    pytest.importorskip("numpy")
    r = run("import travix, numpy; print(numpy.arange(5).sum())")
    assert r.returncode == 0, r.stderr[-2000:]
    assert r.stdout.strip() == "10"


def test_cxx_runtime_does_not_bind_to_mimalloc():
    # Every symbol is resolved while the libraries load (LD_BIND_NOW), so the list is complete, not
    # only what the import happened to call.
    env = {**os.environ, "LD_DEBUG": "bindings", "LD_BIND_NOW": "1"}
    r = subprocess.run([sys.executable, "-c", "import travix"], capture_output=True, text=True, env=env,
                       timeout=120)
    assert r.returncode == 0
    # Only mimalloc's own mi_* functions may be bound to it, and only from the module itself: never
    # malloc or operator new/delete, which belong to the interpreter and the C++ runtime.
    crossed, own, runtime_new = [], [], []
    for line in r.stderr.splitlines():
        if "binding file" not in line or " to " not in line:
            continue
        source, target = line.split(" to ", 1)
        symbol = target.rsplit("`", 1)[-1].split("'")[0]
        if "libmimalloc" in target and "libmimalloc" not in source:
            if not symbol.startswith("mi_"):
                crossed.append(line.strip())
            elif "/travix." in source:
                own.append(symbol)
        if symbol == "_Znwm" and "libstdc++" in source:
            runtime_new.append(target.split(" [")[0])
    assert crossed == []
    # The check saw what it looks at: the module's own calls into mimalloc, and the C++ runtime's
    # operator new, bound inside the runtime.
    assert "mi_malloc" in own and "mi_free" in own, own
    assert runtime_new and all("libstdc++" in t for t in runtime_new), runtime_new
