"""Shared fixtures of the package tests: generated scans (kel-scangen), the
autocrop tool as the native door's witness, and the pixels of a file as the
tool reads them."""

import json
import os
import subprocess
from pathlib import Path

import numpy as np
import pytest

import kel_autocrop

SCANGEN = os.environ.get("KEL_SCANGEN", "")
AUTOCROP = os.environ.get("KEL_AUTOCROP", "")

# name: kel-scangen options. Small glass sizes keep the suite quick; the
# scenes cover RGB and grey, pages, photos, every lid, bands, dust and a blank.
SCENES = {
    "page-rgb-300": ["--dpi", "300", "--size", "5x6", "--seed", "3"],
    "page-grey-150": ["--grey", "--dpi", "150", "--seed", "4"],
    "photos2-rgb-150": ["--photos", "2", "--dpi", "150", "--seed", "5", "--angle", "8"],
    "photos3-grey-200": ["--photos", "3", "--grey", "--dpi", "200", "--seed", "6"],
    "photos4-rgb-100": ["--photos", "4", "--dpi", "100", "--seed", "7"],
    "bands-lt-rgb-150": ["--bands", "lt", "--dpi", "150", "--seed", "8"],
    "grey-lid-rgb-150": ["--lid", "grey", "--photos", "2", "--dpi", "150", "--seed", "9"],
    "black-lid-grey-150": ["--lid", "black", "--grey", "--photos", "1", "--dpi", "150"],
    "saturated-lid-rgb-120": ["--lid", "saturated", "--dpi", "120", "--dust", "12"],
    "blank-rgb-150": ["--kind", "blank", "--dpi", "150", "--seed", "10"],
    "tiny-rgb-75": ["--dpi", "75", "--size", "0.3x0.2", "--seed", "11"],
}


def _need(program: str, what: str) -> str:
    if not program:
        pytest.skip("%s is not part of this build (the tools are off or libvips is missing)"
                    % what)
    if not Path(program).is_file():
        pytest.skip("%s is not built yet (%s)" % (what, program))
    return program


def generate(folder: Path, name: str, options, extension: str = "png") -> Path:
    """Writes scene `name` with kel-scangen options into folder."""
    scangen = _need(SCANGEN, "kel-scangen")
    path = folder / ("%s.%s" % (name, extension))
    if not path.exists():
        subprocess.run([scangen, *options, "-o", str(path)], check=True,
                       stdout=subprocess.DEVNULL)
    return path


def autocrop_records(files, *options, cwd=None):
    """`autocrop --json` records of files, by file name as given."""
    tool = _need(AUTOCROP, "autocrop")
    run = subprocess.run([tool, "--json", *options, *map(str, files)], cwd=cwd,
                         capture_output=True, text=True, timeout=600)
    assert run.returncode in (0, 1), run.stderr
    records = {}
    for line in run.stdout.splitlines():
        record = json.loads(line)
        records[record["file"]] = record
    return records


def autocrop_supports(option: str) -> bool:
    tool = _need(AUTOCROP, "autocrop")
    run = subprocess.run([tool, "--help"], capture_output=True, text=True)
    return option in run.stdout


def read_pixels(path: Path) -> np.ndarray:
    """The pixels autocrop hands the detection for this file."""
    if kel_autocrop.HAVE_IMAGE_READER:
        return kel_autocrop.open_image(str(path)).read()
    from PIL import Image

    with Image.open(path) as image:
        return np.asarray(image.convert("L" if image.mode == "L" else "RGB"))


@pytest.fixture(scope="session")
def scan_dir(tmp_path_factory) -> Path:
    return tmp_path_factory.mktemp("scans")


@pytest.fixture(scope="session")
def scenes(scan_dir):
    """name -> (path, pixels, dpi) of every scene."""
    out = {}
    for name, options in SCENES.items():
        path = generate(scan_dir, name, options)
        dpi = int(options[options.index("--dpi") + 1])
        out[name] = (path, read_pixels(path), dpi)
    return out


@pytest.fixture(scope="session")
def native_rects(scenes):
    """autocrop's content box of every scene, as (left, top, right, bottom)."""
    records = autocrop_records([p for p, _, _ in scenes.values()], "--content-box")
    return {name: tuple(records[str(path)]["rect"]) for name, (path, _, _) in scenes.items()}


def pytest_report_header(config):
    return "kel_autocrop from %s (image reader: %s)" % (
        Path(kel_autocrop.__file__).parent, kel_autocrop.HAVE_IMAGE_READER)


