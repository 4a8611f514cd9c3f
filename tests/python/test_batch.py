"""python3 -m kel_autocrop.batch on local dask clusters: every record equals
autocrop's for the same file, failures become records, exit codes."""

import json
import math
import os
import subprocess
import sys
from pathlib import Path

import pytest

pytest.importorskip("distributed", reason="dask.distributed is missing (Debian: python3-distributed)")

import kel_autocrop

from conftest import autocrop_records, autocrop_supports, generate

# The keys whose values must equal autocrop's (ms is a time); every record has
# autocrop's keys in autocrop's order.
COMPARED = ["file", "page", "width", "height", "dpi", "dpi_source", "rect", "content", "found",
            "crop_size", "margin_px", "items", "crop", "overlay", "split"]
TIMEOUT = 600

# A few dozen small scans: every kind, lid, band layout, grey and RGB.
KINDS = [
    ["--photos", "2"], ["--photos", "3", "--grey"], ["--lid", "grey", "--photos", "1"],
    ["--lid", "black", "--photos", "2"], ["--bands", "lb"], ["--grey", "--bands", "rt"],
    ["--kind", "blank"], ["--dust", "20", "--angle", "10"],
]


@pytest.fixture(scope="module")
def batch_dir(tmp_path_factory):
    folder = tmp_path_factory.mktemp("batch")
    names = []
    for i in range(32):
        options = KINDS[i % len(KINDS)] + ["--dpi", str((100, 150, 120)[i % 3]),
                                           "--size", "6x8", "--seed", str(100 + i)]
        names.append(generate(folder, "scan-%02d" % i, options).name)
    # Files that fail: no resolution stored, missing, not an image, truncated.
    names.append(generate(folder, "no-dpi", ["--grey", "--dpi", "100"], "pgm").name)
    names.append("missing.png")
    (folder / "notes.png").write_text("not an image\n")
    names.append("notes.png")
    whole = (folder / "scan-00.png").read_bytes()
    (folder / "cut.png").write_bytes(whole[: len(whole) // 2])
    names.append("cut.png")
    # A name that is not UTF-8 (Latin-1 "café").
    odd = os.fsdecode(b"caf\xe9.png")
    (folder / odd).write_bytes((folder / "scan-01.png").read_bytes())
    names.append(odd)
    (folder / "list.txt").write_bytes(b"".join(os.fsencode(n) + b"\n" for n in names))
    return folder, names


def shown(name):
    """A file name as a JSON record shows it: stray bytes as U+FFFD."""
    return os.fsencode(name).decode("utf-8", "replace")


def run_batch(folder, *args, stdin=None):
    env = dict(os.environ)
    return subprocess.run([sys.executable, "-m", "kel_autocrop.batch", *args], cwd=folder,
                          capture_output=True, text=True, timeout=TIMEOUT, input=stdin, env=env)


def records_of(run):
    records = [json.loads(line) for line in run.stdout.splitlines()]
    by_file = {r["file"]: r for r in records}
    assert len(by_file) == len(records), "a file reported twice"
    return by_file


def close(a, b):
    """Equal, floats within rounding of their printed forms."""
    if isinstance(a, float) or isinstance(b, float):
        return isinstance(a, (int, float)) and isinstance(b, (int, float)) and math.isclose(
            a, b, rel_tol=1e-9, abs_tol=1e-9)
    if isinstance(a, list) and isinstance(b, list):
        return len(a) == len(b) and all(close(x, y) for x, y in zip(a, b))
    if isinstance(a, dict) and isinstance(b, dict):
        return a.keys() == b.keys() and all(close(a[k], b[k]) for k in a)
    return a == b


def compare(batch, tool):
    assert batch.keys() == tool.keys()
    for file, expected in tool.items():
        got = batch[file]
        assert list(got) == list(expected), file
        for key in COMPARED:
            if key in expected:
                assert close(got[key], expected[key]), (file, key, got[key], expected[key])
        assert ("error" in got) == ("error" in expected), (file, got, expected)
        if "error" in expected:
            # libvips' own detail in brackets may differ between processes.
            assert got["error"].split(" (")[0] == expected["error"].split(" (")[0], file


def test_local_cluster_equals_autocrop(batch_dir):
    folder, names = batch_dir
    run = run_batch(folder, "--workers", "2", "--files-from", "list.txt")
    assert run.returncode == 1, run.stderr  # four files fail
    batch = records_of(run)
    assert sorted(batch) == sorted(shown(n) for n in names)
    assert "caf\ufffd.png" in batch
    compare(batch, autocrop_records(names, "-j", "2", cwd=folder))
    assert "Traceback" not in run.stderr
    assert run.stderr.strip().splitlines()[-1].startswith("kel_autocrop.batch: 37 files: ")
    assert batch["missing.png"]["error"] == "no such file"
    assert batch["no-dpi.pgm"]["width"] == 850 and batch["no-dpi.pgm"]["dpi"] is None


def test_resolution_options_equal_autocrop(batch_dir):
    folder, names = batch_dir
    chosen = names[:4] + ["no-dpi.pgm"]
    option = "--default-dpi" if autocrop_supports("--default-dpi") else "--dpi"
    run = run_batch(folder, "--workers", "2", option, "90", "--margin", "4", *chosen)
    assert run.returncode == 0, run.stderr
    batch = records_of(run)
    compare(batch, autocrop_records(chosen, option, "90", "--margin", "4", cwd=folder))
    assert batch["no-dpi.pgm"]["dpi"] == 90
    assert batch["no-dpi.pgm"]["dpi_source"] == ("default" if option == "--default-dpi"
                                                  else "option")


@pytest.mark.filterwarnings("ignore::DeprecationWarning")  # tornado, inside distributed
def test_existing_cluster_and_standard_input(batch_dir):
    from distributed import LocalCluster

    folder, names = batch_dir
    good = [n for n in names if n.startswith("scan-")][:10]
    with LocalCluster(n_workers=2, threads_per_worker=1, processes=True, host="127.0.0.1",
                      dashboard_address=None, silence_logs=40) as cluster:
        run = run_batch(folder, "--scheduler", cluster.scheduler_address, "--files-from", "-",
                        stdin="".join(n + "\n" for n in good))
    assert run.returncode == 0, run.stderr
    compare(records_of(run), autocrop_records(good, cwd=folder))


def test_items(batch_dir):
    folder, names = batch_dir
    chosen = names[:8]
    run = run_batch(folder, "--workers", "2", "--items", *chosen)
    assert run.returncode == 0, run.stderr
    batch = records_of(run)
    if autocrop_supports("--items"):
        compare(batch, autocrop_records(chosen, "--items", cwd=folder))
    for file in chosen:
        record = batch[file]
        image = kel_autocrop.open_image(str(folder / file))
        result = kel_autocrop.find_items(image.read(), image.dpi)
        assert record["content"] == result.content
        assert [item["box"] for item in record["items"]] == [list(i.box) for i in result.items]
        assert record["margin_px"] == pytest.approx(2.0 * image.dpi / 25.4)
        for item in record["items"]:
            assert set(item) == {"corners", "angle", "box", "score", "touches_border"}


# (name, arguments, part of the message)
USAGE = [
    ("no-files", [], "no input files"),
    ("dpi-zero", ["--dpi", "0", "a.png"], "--dpi"),
    ("dpi-text", ["--dpi", "many", "a.png"], "--dpi"),
    ("dpi-and-default", ["--dpi", "300", "--default-dpi", "300", "a.png"], "not allowed"),
    ("margin-nan", ["--margin", "nan", "a.png"], "--margin"),
    ("workers-zero", ["--workers", "0", "a.png"], "--workers"),
    ("workers-with-scheduler", ["--scheduler", "tcp://127.0.0.1:1", "--workers", "2", "a.png"],
     "--workers"),
    ("unknown-option", ["--crop", "x", "a.png"], "unrecognized"),
    ("list-missing", ["--files-from", "no-such-list.txt"], "no-such-list.txt"),
]


@pytest.mark.parametrize("name,args,text", USAGE, ids=[u[0] for u in USAGE])
def test_bad_usage(name, args, text, tmp_path):
    run = run_batch(tmp_path, *args)
    assert run.returncode == 2, run.stderr
    assert text in run.stderr and run.stdout == ""


def test_pillow_reader_gives_the_same_records(batch_dir):
    # The batch's reader when the package is built without the tools' one.
    pytest.importorskip("PIL", reason="Pillow is missing (Debian: python3-pil)")
    from kel_autocrop import batch

    if not kel_autocrop.HAVE_IMAGE_READER:
        pytest.skip("built without the tools' reader: Pillow is the only one")
    folder, names = batch_dir
    for name in [n for n in names if n.startswith("scan-")][:6] + ["missing.png", "notes.png"]:
        path = str(folder / name)
        try:
            native = kel_autocrop.open_image(path)
        except OSError as e:
            with pytest.raises(OSError, match=str(e).split(" (")[0]):
                batch._PillowImage(path, 0)
            continue
        pillow = batch._PillowImage(path, 0)
        assert (pillow.width, pillow.height, pillow.channels, pillow.dpi) == (
            native.width, native.height, native.channels, native.dpi), name
        assert (pillow.read() == native.read()).all(), name
