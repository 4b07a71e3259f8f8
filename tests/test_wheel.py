"""The wheels that tools/wheel makes, for CPython 3.14 and 3.15, work on a machine without mimalloc.

The plain wheel that pip builds needs the system's libmimalloc.so.3; the repaired one carries its own
copy. Both are tried in a private mount namespace in which every libmimalloc file of the system is
covered by an empty file, so that the dynamic loader finds nothing it can load. Each wheel is built from
the same sources with its interpreter and tried with it; the 3.14 run of the suite tries both (tools/py315
leaves this file out).
"""

import fcntl
import hashlib
import os
import pathlib
import shutil
import subprocess
import sys
import zipfile

import pytest

ROOT = pathlib.Path(__file__).resolve().parent.parent
CACHE = ROOT / "build" / "wheel-test"
# What goes into the wheel: when none of it changed, the wheels of the last run are still good.
INPUTS = ["CMakeLists.txt", "pyproject.toml", "README.md", "tools/wheel", "src", "python"]
LIB_DIRS = ["/lib", "/usr/lib", "/usr/local/lib", "/lib64", "/usr/lib64"]
SAMPLE = {"name": "Zürich", "n": [1, -2, 2**62], "f": [0.1, 1e300], "s": {1, "a"}, "text": "long " * 80}

# The wheel's ABI tag and the interpreter it is built with and tried with.
INTERPRETERS = {"cp314": "python3.14", "cp315": "python3.15"}

pytestmark = pytest.mark.skipif(
    not all(shutil.which(t) for t in ("auditwheel", "patchelf", "unshare", "mount")),
    reason="needs auditwheel, patchelf (Debian: python3-auditwheel patchelf) and unshare, mount (util-linux)",
)


def sources_digest():
    h = hashlib.sha256()
    for name in INPUTS:
        top = ROOT / name
        files = sorted(p for p in top.rglob("*") if p.is_file()) if top.is_dir() else [top]
        for p in files:
            if "__pycache__" in p.parts:
                continue
            h.update(str(p.relative_to(ROOT)).encode() + b"\0" + p.read_bytes() + b"\0")
    return h.hexdigest()


def only_wheel(directory):
    wheels = list(directory.glob("travix-*.whl"))
    assert len(wheels) == 1, wheels
    return wheels[0]


@pytest.fixture(scope="module", params=sorted(INTERPRETERS))
def abi(request):
    return request.param


@pytest.fixture(scope="module")
def python(abi):
    """The interpreter of the wheel: where it is built, and where it is tried."""
    path = shutil.which(INTERPRETERS[abi])
    assert path, f"{INTERPRETERS[abi]} not found (the build root has it: tools/devroot)"
    return path


@pytest.fixture(scope="module")
def wheels(abi, python, tmp_path_factory):
    """(repaired, plain) wheels of the current sources, copied out of the cache of earlier runs."""
    cache = CACHE / abi
    cache.mkdir(parents=True, exist_ok=True)
    dist, raw, stamp = cache / "dist", cache / "raw", cache / "stamp"
    out = tmp_path_factory.mktemp("wheels")
    with open(CACHE.parent / "wheel-test.lock", "w") as lock:
        fcntl.flock(lock, fcntl.LOCK_EX)
        digest = sources_digest()
        fresh = stamp.is_file() and stamp.read_text() == digest
        if not (fresh and list(dist.glob("*.whl")) and list(raw.glob("*.whl"))):
            stamp.unlink(missing_ok=True)
            shutil.rmtree(dist, ignore_errors=True)
            shutil.rmtree(raw, ignore_errors=True)
            # The build sees none of the test run's module path. Where there is ccache, it compiles with
            # the dev build's compiler and flags through it (tools/test), and so takes the objects that
            # build made.
            env = {k: v for k, v in os.environ.items() if k != "PYTHONPATH"} | {
                "TRAVIX_WHEEL_RAW": str(raw), "TRAVIX_WHEEL_PYTHON": python}
            if shutil.which("ccache"):
                env |= {"CCACHE_BASEDIR": str(ROOT), "SKBUILD_CMAKE_ARGS": ";".join([
                    "-DTRAVIX_WERROR=ON", "-DCMAKE_C_COMPILER=gcc", "-DCMAKE_CXX_COMPILER=g++",
                    "-DCMAKE_C_COMPILER_LAUNCHER=ccache", "-DCMAKE_CXX_COMPILER_LAUNCHER=ccache"])}
            r = subprocess.run([ROOT / "tools" / "wheel", dist], cwd=ROOT, env=env, capture_output=True,
                               text=True, timeout=1500)
            assert r.returncode == 0, r.stderr
            assert pathlib.Path(r.stdout.strip()) == only_wheel(dist)
            stamp.write_text(digest)
        repaired = shutil.copy(only_wheel(dist), out)
        plain = shutil.copy(only_wheel(raw), out)
    return pathlib.Path(repaired), pathlib.Path(plain)


def extension_of(wheel, into):
    with zipfile.ZipFile(wheel) as z:
        z.extractall(into)
    (so,) = into.glob("travix.cpython-*.so")
    return so


def system_mimalloc_files():
    """The real files behind every libmimalloc name the loader could find, through its cache or a path."""
    names = set()
    for d in LIB_DIRS:
        if os.path.isdir(d):
            names.update(pathlib.Path(d).glob("libmimalloc*.so*"))
            names.update(pathlib.Path(d).glob("*/libmimalloc*.so*"))
    if ldconfig := shutil.which("ldconfig") or shutil.which("/sbin/ldconfig"):
        r = subprocess.run([ldconfig, "-p"], capture_output=True, text=True)
        names.update(pathlib.Path(line.rsplit("=> ", 1)[1]) for line in r.stdout.splitlines()
                     if "libmimalloc" in line and "=> " in line)
    return sorted({p.resolve() for p in names if p.exists()})


@pytest.fixture(scope="module")
def without_mimalloc(tmp_path_factory):
    """Runs a command where no libmimalloc of the system can be loaded, with a clean environment."""
    hidden = system_mimalloc_files()
    empty = tmp_path_factory.mktemp("hide") / "empty"
    empty.write_bytes(b"")
    unshare = ["unshare", "-m"] if os.geteuid() == 0 else ["unshare", "-r", "-m"]
    with open("/proc/self/mountinfo") as f:
        if " shared:" not in f.read():
            # In a chroot the root is no mount point, so unshare cannot make it private; with no shared
            # mount in sight nothing mounted in the new namespace can reach another one anyway.
            unshare += ["--propagation", "unchanged"]
    cover = ('e=$1; shift; while [ "$1" != -- ]; do mount --bind "$e" "$1" || exit 97; shift; done; '
             'shift; exec "$@"')
    env = {k: v for k, v in os.environ.items() if not k.startswith(("PYTHON", "LD_"))}

    def run(*argv, cwd):
        r = subprocess.run([*unshare, "sh", "-c", cover, "sh", empty, *hidden, "--", *map(str, argv)],
                           cwd=cwd, env=env, capture_output=True, text=True, timeout=120)
        assert r.returncode != 97, f"could not cover the system's libmimalloc: {r.stderr}"
        return r

    return run


def test_repaired_wheel_carries_mimalloc(abi, wheels, tmp_path):
    repaired, _ = wheels
    # The tag that the README states: glibc 2.34, libstdc++ of GCC 11 (GLIBCXX_3.4.29), the CPython of
    # the wheel.
    assert repaired.name.endswith(f"-{abi}-{abi}-manylinux_2_34_x86_64.whl"), repaired.name
    with zipfile.ZipFile(repaired) as z:
        names = set(z.namelist())
        version = repaired.name.split("-")[1]
        entry_points = z.read(f"travix-{version}.dist-info/entry_points.txt").decode()
    for member in ("pytravix/__init__.py", "pytravix/__main__.py", "pytravix/dask.py", "pytravix/py.typed",
                   "travix-stubs/__init__.pyi"):
        assert member in names
    bundled = [n for n in names if n.startswith("travix.libs/libmimalloc")]
    assert len(bundled) == 1, names
    assert "travix = pytravix.__main__:main" in entry_points

    so = extension_of(repaired, tmp_path)
    needed = subprocess.run(["patchelf", "--print-needed", so], capture_output=True, text=True,
                            check=True).stdout.split()
    mimalloc = [n for n in needed if "mimalloc" in n]
    assert mimalloc == [pathlib.PurePath(bundled[0]).name], needed
    # The C++ runtime stays ahead of mimalloc, which exports operator new and delete.
    assert needed.index("libstdc++.so.6") < needed.index(mimalloc[0]), needed
    rpath = subprocess.run(["patchelf", "--print-rpath", so], capture_output=True, text=True, check=True)
    assert rpath.stdout.strip() == "$ORIGIN/travix.libs"


def test_plain_wheel_needs_the_system_mimalloc(python, wheels, without_mimalloc, tmp_path):
    # Without this the other tests could pass on a wheel that never needed the bundled copy.
    _, plain = wheels
    so = extension_of(plain, tmp_path)
    needed = subprocess.run(["patchelf", "--print-needed", so], capture_output=True, text=True,
                            check=True).stdout.split()
    assert "libmimalloc.so.3" in needed
    code = "import travix; print(travix.__file__)"
    env = {k: v for k, v in os.environ.items() if not k.startswith("PYTHON")}
    r = subprocess.run([python, "-c", code], cwd=tmp_path, env=env, capture_output=True, text=True)
    assert r.returncode == 0 and pathlib.Path(r.stdout.strip()) == so, r.stderr
    r = without_mimalloc(python, "-c", code, cwd=tmp_path)
    assert r.returncode != 0
    assert "ImportError" in r.stderr and "libmimalloc.so.3" in r.stderr, r.stderr


ROUND_TRIP = f"""
import pathlib, pydoc, sys
import pytravix, travix
value = {SAMPLE!r}
assert pytravix.loads(pytravix.dumps(value)) == value
assert travix.unpack(travix.pack(value, 1, 0, 2.0**51, 64), 1, 0)[0] == value
assert pathlib.Path(travix.__file__).is_relative_to(sys.prefix), travix.__file__
# What help() shows of the companion's functions once installed.
for f in (pytravix.dumps, pytravix.loads, pytravix.dump, pytravix.load):
    assert f.__doc__ and f.__doc__.split("\\n")[0] in pydoc.render_doc(f), f
maps = pathlib.Path("/proc/self/maps").read_text().splitlines()
print("\\n".join(sorted({{line.split()[-1] for line in maps if "mimalloc" in line}})))
"""


def test_installed_wheel_runs_without_the_system_mimalloc(abi, python, wheels, without_mimalloc, tmp_path):
    repaired, _ = wheels
    venv = tmp_path / "venv"
    subprocess.run([python, "-m", "venv", "--without-pip", venv], check=True)
    python = venv / "bin" / "python"
    r = subprocess.run([sys.executable, "-m", "pip", "--python", python, "install", "--quiet", "--no-index",
                        "--no-deps", repaired], capture_output=True, text=True, timeout=300)
    assert r.returncode == 0, r.stderr

    r = without_mimalloc(python, ROOT / "examples" / "demo.py", cwd=tmp_path)
    assert r.returncode == 0, r.stderr
    for line in ("pytravix.loads gives back the same value:", "dump + load through a file:",
                 "unpack gives back the same value:", "packf + unpackf round trip:",
                 "checksum_file equals checksum:"):
        assert any(s.startswith(line) and s.endswith(" True") for s in r.stdout.splitlines()), r.stdout
    assert "    Parsing stopped at offset 10" in r.stdout.splitlines(), r.stdout

    r = without_mimalloc(venv / "bin" / "travix", "--help", cwd=tmp_path)
    assert r.returncode == 0, r.stderr
    assert r.stdout.startswith("usage: travix ")
    # The version in the wheel's name and metadata is the one the package reports.
    r = without_mimalloc(venv / "bin" / "travix", "--version", cwd=tmp_path)
    assert r.stdout == f"travix {repaired.name.split('-')[1]}\n", r.stderr

    r = without_mimalloc(python, "-c", ROUND_TRIP, cwd=tmp_path)
    assert r.returncode == 0, r.stderr
    (loaded,) = r.stdout.split()
    assert pathlib.Path(loaded).parent == next((venv / "lib").glob("python3*/site-packages/travix.libs"))
    r = without_mimalloc(python, "-c", "import sys; print('cp%d%d' % sys.version_info[:2])", cwd=tmp_path)
    assert r.stdout.strip() == abi
