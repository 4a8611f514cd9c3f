"""cmake --install puts the package, whole, where the interpreter reads
packages under the prefix given at install time (or says which directory to
add to PYTHONPATH), with kel-autocrop-batch beside the tools; the installed
programs run with a clean environment."""

import json
import math
import os
import subprocess
import sys
from pathlib import Path

import numpy as np
import pytest

import kel_autocrop

from conftest import AUTOCROP, autocrop_records, generate

BUILD = os.environ.get("KEL_BUILD_DIR", "")
CMAKE = os.environ.get("KEL_CMAKE", "cmake")
GIVEN = os.environ.get("KEL_PYTHON_INSTALL_DIR", "")
FILES = ("__init__.py", "__init__.pyi", "_native.pyi", "batch.py", "py.typed")
DETECT = ("import numpy as np, kel_autocrop\n"
          "a = np.full((300, 200, 3), 250, np.uint8); a[50:200, 40:150] = 30\n"
          "print(kel_autocrop.__file__)\n"
          "print(kel_autocrop.detect(a, 75))\n")


def clean_env(**extra):
    """No inherited variables, except what a sanitized build needs to load."""
    env = {}
    if os.environ.get("KEL_SANITIZED"):
        env = {k: os.environ[k] for k in ("LD_PRELOAD", "ASAN_OPTIONS") if k in os.environ}
    env.update(extra)
    return env


def install(*args, env=None):
    if not BUILD or not Path(BUILD, "cmake_install.cmake").is_file():
        pytest.skip("no build folder given (KEL_BUILD_DIR)")
    run = subprocess.run([CMAKE, "--install", BUILD, *args], capture_output=True, text=True,
                         timeout=300, env=None if env is None else {**os.environ, **env})
    assert run.returncode == 0, run.stdout + run.stderr
    return run.stdout + run.stderr


def ask(code, env):
    """What the interpreter itself says, started with env alone."""
    run = subprocess.run([sys.executable, "-c", code], env=env, capture_output=True, text=True,
                         timeout=60)
    assert run.returncode == 0, run.stderr
    return run.stdout.strip()


def same(a, b):
    """Equal, floats within rounding of their printed forms."""
    if isinstance(a, float) or isinstance(b, float):
        return math.isclose(a, b, rel_tol=1e-12, abs_tol=1e-12)
    if isinstance(a, dict) and isinstance(b, dict):
        return a.keys() == b.keys() and all(same(a[k], b[k]) for k in a)
    if isinstance(a, list) and isinstance(b, list):
        return len(a) == len(b) and all(same(x, y) for x, y in zip(a, b))
    return a == b


def scan_and_record(folder):
    """A generated scan and autocrop's record of it (the build's autocrop)."""
    if not AUTOCROP:
        pytest.skip("autocrop is not part of this build")
    scan = generate(folder, "photos", ["--photos", "2", "--dpi", "100", "--size", "6x8"])
    return scan, autocrop_records([scan])[str(scan)]


def without_time(record):
    return {k: v for k, v in record.items() if k != "ms"}


# name: how the prefix is laid out. "root" is a DESTDIR, "home" a HOME; the
# expected directory is the interpreter's own answer for that prefix, or None
# for a prefix it does not read.
CASES = {
    "usr-local": {"prefix": "/usr/local", "root": "root", "home": None,
                  "ask": "import site; print([d for d in site.getsitepackages() "
                         "if d.startswith('/usr/local/')][0])"},
    "user-site": {"prefix": "home/.local", "root": None, "home": "home",
                  "ask": "import site; print(site.getusersitepackages() "
                         "if site.ENABLE_USER_SITE else '')"},
    "other": {"prefix": "opt/kel", "root": None, "home": None, "ask": None},
}


@pytest.mark.parametrize("case", CASES)
def test_package_goes_where_the_interpreter_reads(case, tmp_path):
    if GIVEN:
        pytest.skip("KEL_PYTHON_INSTALL_DIR is given (%s)" % GIVEN)
    c = CASES[case]
    prefix = c["prefix"] if c["root"] else str(tmp_path / c["prefix"])
    root = str(tmp_path / c["root"]) if c["root"] else ""
    home = {"HOME": str(tmp_path / c["home"])} if c["home"] else {}
    output = install("--component", "python", "--prefix", prefix,
                     env={**home, "DESTDIR": root} if root else home)
    if c["ask"]:
        site = ask(c["ask"], clean_env(**home))
        if not site:
            pytest.skip("the interpreter reads no user site")
        assert "PYTHONPATH" not in output, output
        env = clean_env(**home, PYTHONPATH=root + site) if root else clean_env(**home)
    else:
        said = [line for line in output.splitlines() if "PYTHONPATH" in line]
        assert len(said) == 1, output
        site = said[0].split("add ")[1].split(" to PYTHONPATH")[0]
        assert site.startswith(prefix + "/"), said
        reads = ask("import sys; print([p for p in sys.path if p.startswith(%r)])"
                    % (prefix + "/"), clean_env())
        assert reads == "[]", "%s is read after all" % prefix
        env = clean_env(PYTHONPATH=site)
    package = Path(root + site, "kel_autocrop")
    names = sorted(p.name for p in package.iterdir())
    assert [n for n in names if n.startswith("_native") and n.endswith(".so")], names
    assert set(FILES) <= set(names), names

    run = subprocess.run([sys.executable, "-c", DETECT], cwd=tmp_path, env=env,
                         capture_output=True, text=True, timeout=120)
    assert run.returncode == 0, run.stderr
    where, rect = run.stdout.splitlines()
    assert Path(where).parent == package
    a = np.full((300, 200, 3), 250, np.uint8)
    a[50:200, 40:150] = 30
    assert rect == repr(kel_autocrop.detect(a, 75))

    # The program finds the package it came with, without PYTHONPATH.
    program = Path(root + prefix, "bin", "kel-autocrop-batch")
    assert program.read_text().startswith("#!%s\n" % sys.executable)
    pytest.importorskip("distributed", reason="dask.distributed is missing")
    scan, expected = scan_and_record(tmp_path)
    run = subprocess.run([str(program), "--workers", "1", str(scan)], cwd=tmp_path,
                         env=clean_env(**home), capture_output=True, text=True, timeout=300)
    assert run.returncode == 0, run.stderr
    (line,) = run.stdout.splitlines()
    record = json.loads(line)
    assert same(without_time(record), without_time(expected)), (record, expected)


def test_installed_autocrop_runs_with_a_clean_environment(tmp_path):
    """The whole tree, laid out as under /usr/local in a DESTDIR: the program
    finds what it needs from where it lies."""
    root = tmp_path / "root"
    install("--prefix", "/usr/local", env={"DESTDIR": str(root)})
    scan, expected = scan_and_record(tmp_path)
    run = subprocess.run([str(root / "usr/local/bin/autocrop"), "--json", str(scan)],
                         cwd=tmp_path, env=clean_env(), capture_output=True, text=True,
                         timeout=120)
    assert run.returncode == 0, run.stderr
    assert same(without_time(json.loads(run.stdout)), without_time(expected))
