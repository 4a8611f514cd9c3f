"""cmake --install puts the package where Debian's python3 finds it, whole."""

import os
import subprocess
import sys
from pathlib import Path

import pytest

BUILD = os.environ.get("KEL_BUILD_DIR", "")
CMAKE = os.environ.get("KEL_CMAKE", "cmake")
SITE = os.environ.get("KEL_PYTHON_INSTALL_DIR", "lib/python3/dist-packages")


def test_installed_package_is_whole_and_works(tmp_path):
    if not BUILD or not Path(BUILD, "cmake_install.cmake").is_file():
        pytest.skip("no build folder given (KEL_BUILD_DIR)")
    prefix = tmp_path / "prefix"
    run = subprocess.run([CMAKE, "--install", BUILD, "--component", "python", "--prefix",
                          str(prefix)], capture_output=True, text=True, timeout=300)
    assert run.returncode == 0, run.stdout + run.stderr
    package = prefix / SITE / "kel_autocrop"
    names = sorted(p.name for p in package.iterdir())
    assert [n for n in names if n.startswith("_native") and n.endswith(".so")], names
    for name in ("__init__.py", "__init__.pyi", "_native.pyi", "batch.py", "py.typed"):
        assert name in names
    # Only the installed folder on the path, from a folder outside the tree.
    env = {k: v for k, v in os.environ.items() if k != "PYTHONPATH"}
    env["PYTHONPATH"] = str(prefix / SITE)
    script = ("import numpy as np, kel_autocrop\n"
              "a = np.full((300, 200, 3), 250, np.uint8); a[50:200, 40:150] = 30\n"
              "print(kel_autocrop.__file__)\n"
              "print(kel_autocrop.detect(a, 75))\n")
    run = subprocess.run([sys.executable, "-c", script], cwd=tmp_path, env=env,
                         capture_output=True, text=True, timeout=120)
    assert run.returncode == 0, run.stderr
    where, rect = run.stdout.splitlines()
    assert Path(where).parent == package
    import numpy as np
    import kel_autocrop

    a = np.full((300, 200, 3), 250, np.uint8)
    a[50:200, 40:150] = 30
    assert rect == repr(kel_autocrop.detect(a, 75))
    run = subprocess.run([sys.executable, "-m", "kel_autocrop.batch", "--help"], cwd=tmp_path,
                         env=env, capture_output=True, text=True, timeout=120)
    assert run.returncode == 0 and "--scheduler" in run.stdout, run.stderr
