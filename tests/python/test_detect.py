"""kel_autocrop.detect: the native door's rectangle for the same pixels,
every refusal, strided views and threads."""

import math
import os
import subprocess
import sys
import textwrap
from concurrent.futures import ThreadPoolExecutor

import numpy as np
import pytest

import kel_autocrop
from kel_autocrop import _native

from conftest import SCENES, autocrop_records


def expected(rect):
    """detect's answer for the rectangle CImageAutoCrop stored."""
    left, top, right, bottom = rect
    return None if left > right or top > bottom else tuple(rect)


@pytest.mark.parametrize("name", sorted(SCENES))
def test_equals_native_door(name, scenes, native_rects):
    _, pixels, dpi = scenes[name]
    assert pixels.dtype == np.uint8 and pixels.ndim == (2 if "--grey" in SCENES[name] else 3)
    assert _native.detect_rect(pixels, dpi) == native_rects[name]
    assert kel_autocrop.detect(pixels, dpi) == expected(native_rects[name])


@pytest.mark.parametrize("margin", [0.0, 5.5, -1.0])
def test_margin_as_the_tool_gives_it(margin, scenes):
    files = {name: scenes[name] for name in ("page-grey-150", "photos2-rgb-150")}
    records = autocrop_records([p for p, _, _ in files.values()], "--content-box",
                               "--margin", repr(margin))
    for name, (path, pixels, dpi) in files.items():
        assert kel_autocrop.detect(pixels, dpi, margin_mm=margin) == expected(
            records[str(path)]["rect"]), name


def test_nothing_found_is_none():
    # A plain image smaller than the detection's smallest region: the
    # detection stores an inverted rectangle, and detect says None.
    flat = np.full((20, 30, 3), 255, np.uint8)
    rect = _native.detect_rect(flat, 75)
    assert rect[0] > rect[2] or rect[1] > rect[3]
    assert kel_autocrop.detect(flat, 75) is None
    assert kel_autocrop.detect(flat[:, :, 0], 75) is None


def padded(pixels):
    """The same pixels inside a larger array: rows further apart, and for RGB
    a fourth channel between pixels."""
    h, w = pixels.shape[:2]
    if pixels.ndim == 3:
        canvas = np.zeros((h + 3, w + 5, 4), np.uint8)
        canvas[1:h + 1, 2:w + 2, :3] = pixels
        return canvas[1:h + 1, 2:w + 2, :3]
    canvas = np.zeros((h + 3, w + 5), np.uint8)
    canvas[1:h + 1, 2:w + 2] = pixels
    return canvas[1:h + 1, 2:w + 2]


VIEWS = {
    "padded": padded,
    "rows-apart": lambda a: np.concatenate([a, np.zeros_like(a)], axis=1)[:, : a.shape[1]],
    "flipped-twice": lambda a: a[::-1, ::-1][::-1, ::-1],
    "fortran-order": np.asfortranarray,
    "every-second-column": lambda a: np.repeat(a, 2, axis=1)[:, ::2],
    "read-only": lambda a: np.frombuffer(a.tobytes(), np.uint8).reshape(a.shape),
}


@pytest.mark.parametrize("view", sorted(VIEWS))
@pytest.mark.parametrize("name", ["page-grey-150", "photos2-rgb-150", "bands-lt-rgb-150"])
def test_strided_views_give_the_packed_result(name, view, scenes, native_rects):
    _, pixels, dpi = scenes[name]
    strided = VIEWS[view](pixels)
    assert np.array_equal(strided, pixels)
    if view not in ("read-only",):
        assert not strided.flags.c_contiguous or view == "flipped-twice"
    assert _native.detect_rect(strided, dpi) == native_rects[name]


def test_channel_views():
    # One channel of an RGB array is a grey image with a pixel stride of 3.
    rgb = np.full((120, 160, 3), 250, np.uint8)
    rgb[30:90, 40:120] = (20, 200, 120)
    for c in range(3):
        grey = rgb[:, :, c]
        assert kel_autocrop.detect(grey, 75) == kel_autocrop.detect(grey.copy(), 75)
    # The channel order does not matter to the native detection.
    assert kel_autocrop.detect(rgb[:, :, ::-1], 75) == kel_autocrop.detect(rgb, 75)


HUGE = np.lib.stride_tricks.as_strided(np.zeros(1, np.uint8), (70000, 70000), (0, 0))

# (name, image, dpi, margin, exception, part of the message)
REFUSALS = [
    ("float-array", np.zeros((10, 10, 3)), 300, 2.0, TypeError, "uint8"),
    ("int16-array", np.zeros((10, 10), np.int16), 300, 2.0, TypeError, "uint8"),
    ("int8-array", np.zeros((10, 10), np.int8), 300, 2.0, TypeError, "uint8"),
    ("bool-array", np.zeros((10, 10), bool), 300, 2.0, TypeError, "uint8"),
    ("a-list", [[1, 2], [3, 4]], 300, 2.0, TypeError, "uint8"),
    ("not-an-array", "scan.png", 300, 2.0, TypeError, ""),
    ("four-channels", np.zeros((10, 10, 4), np.uint8), 300, 2.0, ValueError, "shape"),
    ("one-channel-axis", np.zeros((10, 10, 1), np.uint8), 300, 2.0, ValueError, "shape"),
    ("one-dimension", np.zeros(100, np.uint8), 300, 2.0, ValueError, "shape"),
    ("four-dimensions", np.zeros((2, 10, 10, 3), np.uint8), 300, 2.0, ValueError, "shape"),
    ("no-rows", np.zeros((0, 10, 3), np.uint8), 300, 2.0, ValueError, "empty"),
    ("no-columns", np.zeros((10, 0), np.uint8), 300, 2.0, ValueError, "empty"),
    ("dpi-0", np.zeros((10, 10), np.uint8), 0, 2.0, ValueError, "dpi"),
    ("dpi-negative", np.zeros((10, 10), np.uint8), -300, 2.0, ValueError, "dpi"),
    ("dpi-above-32-bits", np.zeros((10, 10), np.uint8), 2**32, 2.0, ValueError, "dpi"),
    ("dpi-float", np.zeros((10, 10), np.uint8), 300.0, 2.0, TypeError, "dpi"),
    ("dpi-text", np.zeros((10, 10), np.uint8), "300", 2.0, TypeError, "dpi"),
    ("dpi-bool", np.zeros((10, 10), np.uint8), True, 2.0, TypeError, "dpi"),
    ("dpi-numpy-bool", np.zeros((10, 10), np.uint8), np.bool_(True), 2.0, TypeError, "^dpi "),
    ("dpi-numpy-bool-false", np.zeros((10, 10), np.uint8), np.bool_(False), 2.0, TypeError,
     "^dpi "),
    ("dpi-huge", np.zeros((10, 10), np.uint8), 10**5000, 2.0, ValueError, "^dpi must be"),
    ("margin-nan", np.zeros((10, 10), np.uint8), 300, math.nan, ValueError, "margin"),
    ("margin-infinite", np.zeros((10, 10), np.uint8), 300, math.inf, ValueError, "margin"),
    ("margin-text", np.zeros((10, 10), np.uint8), 300, "2", TypeError, "^margin_mm "),
    ("margin-none", np.zeros((10, 10), np.uint8), 300, None, TypeError, "^margin_mm "),
    ("margin-bool", np.zeros((10, 10), np.uint8), 300, True, TypeError, "^margin_mm "),
    ("margin-numpy-bool", np.zeros((10, 10), np.uint8), 300, np.bool_(True), TypeError,
     "^margin_mm "),
    ("margin-complex", np.zeros((10, 10), np.uint8), 300, 2j, TypeError, "^margin_mm "),
    ("bytes-above-32-bits", HUGE, 300, 2.0, ValueError, "32 bits"),
    ("working-image-empty", np.zeros((2, 2), np.uint8), 4294967295, 2.0, ValueError, "working"),
    ("working-image-above-2^26", np.zeros((2000, 2000), np.uint8), 10, 2.0, ValueError,
     "working"),
]


@pytest.mark.parametrize("entry", [kel_autocrop.detect, kel_autocrop.find_items],
                         ids=["detect", "find_items"])
@pytest.mark.parametrize("name,image,dpi,margin,error,text", REFUSALS,
                         ids=[r[0] for r in REFUSALS])
def test_refusals(entry, name, image, dpi, margin, error, text):
    with pytest.raises(error, match=text) as refused:
        entry(image, dpi, margin)
    # One short line naming what was wrong, never the array's pixels.
    message = str(refused.value)
    assert "\n" not in message and "array(" not in message and len(message) < 250, message


# Views of a few bytes whose shapes the detection refuses, each as large as a
# real scan: (name, the view, dpi, the doors that refuse it, part of the message).
# Refused from the shape alone, they cost nothing; a copy would take gigabytes.
BROADCAST_REFUSALS = [
    ("rgb-working-image-above-2^26",
     "np.broadcast_to(np.zeros((1, 1, 3), np.uint8), (20000, 27000, 3))", 100,
     ("detect", "find_items"), "working image"),
    ("grey-working-image-empty", "np.broadcast_to(np.zeros((1, 1), np.uint8), (40000, 40000))",
     4294967295, ("detect", "find_items"), "empty working image"),
    ("columns-repeated", "np.broadcast_to(np.zeros((30000, 1, 3), np.uint8), (30000, 30000, 3))",
     90, ("detect", "find_items"), "working image"),
    ("grey-above-2^31-pixels", "np.broadcast_to(np.zeros(1, np.uint8), (50000, 50000))", 600,
     ("detect",), "2^31 - 1"),
]


@pytest.mark.parametrize("name,view,dpi,doors,text", BROADCAST_REFUSALS,
                         ids=[r[0] for r in BROADCAST_REFUSALS])
def test_huge_views_refused_before_any_copy(name, view, dpi, doors, text):
    if os.environ.get("KEL_SANITIZED"):
        pytest.skip("the address sanitizer reserves more address space than the limit allows")
    # A child whose address space ends 200 MB above what it holds: a copy of
    # the view would be a MemoryError, the refusal by shape a ValueError.
    script = textwrap.dedent("""
        import resource, sys
        import numpy as np
        import kel_autocrop
        view = %s
        with open("/proc/self/statm") as f:
            held = int(f.read().split()[0]) * resource.getpagesize()
        limit = held + 200 * 1024 * 1024
        resource.setrlimit(resource.RLIMIT_AS, (limit, limit))
        for door in %r:
            try:
                getattr(kel_autocrop, door)(view, %d)
                print(door, "ran")
            except Exception as e:
                print(door, type(e).__name__, e)
    """) % (view, doors, dpi)
    run = subprocess.run([sys.executable, "-c", script], capture_output=True, text=True,
                         timeout=300, env=dict(os.environ))
    assert run.returncode == 0, run.stderr
    lines = run.stdout.splitlines()
    assert len(lines) == len(doors), run.stdout
    for door, line in zip(doors, lines):
        assert line.startswith(door + " ValueError ") and text in line, line


def test_rows_far_apart_are_copied_for_find_items():
    # Two rows 2^32 bytes apart in a buffer that holds them: the view's span is
    # above 32 bits though its pixels are few, so find_items reads a packed
    # copy (the buffer's pages between the rows are never touched).
    if os.environ.get("KEL_SANITIZED"):
        pytest.skip("the address sanitizer maps shadow memory for the whole 4 GB buffer")
    try:
        buffer = np.zeros(2**32 + 64, np.uint8)
    except MemoryError:
        pytest.skip("no address space for a buffer of 4 GB")
    view = np.lib.stride_tricks.as_strided(buffer, (2, 64), (2**32, 1))
    view[:] = 255
    view[1, 20:40] = 0
    assert kel_autocrop.find_items(view, 75) == kel_autocrop.find_items(view.copy(), 75)


def test_numpy_integers_and_uint8_flavours_are_taken():
    image = np.full((60, 80), 250, np.uint8)
    image[10:50, 20:60] = 0
    rect = kel_autocrop.detect(image, 75)
    for dpi in (np.int32(75), np.uint16(75), np.int64(75)):
        assert kel_autocrop.detect(image, dpi) == rect
    for margin in (np.float32(2.0), np.int16(2), 2):
        assert kel_autocrop.detect(image, 75, margin) == rect
    # A uint8 dtype that is not numpy's own instance (metadata, byte order).
    for dtype in (np.dtype("u1", metadata={"source": "scanner"}), np.dtype(">u1")):
        assert kel_autocrop.detect(image.view(dtype), 75) == rect


def test_out_of_memory_is_memory_error(tmp_path):
    if os.environ.get("KEL_SANITIZED"):
        pytest.skip("the address sanitizer reserves more address space than the limit allows")
    # A child with its address space limited just above what it holds: the
    # image fits, the detection's working buffers do not.
    script = textwrap.dedent("""
        import resource, sys
        import numpy as np
        import kel_autocrop
        image = np.full((8000, 8000), 250, np.uint8)
        image[1000:7000, 1000:7000] = 0
        with open("/proc/self/statm") as f:
            pages = int(f.read().split()[0])
        held = pages * resource.getpagesize()
        limit = held + 40 * 1024 * 1024
        resource.setrlimit(resource.RLIMIT_AS, (limit, limit))
        for entry in (kel_autocrop.detect, kel_autocrop.find_items):
            try:
                entry(image, 75)
                print(entry.__name__, "ran")
            except MemoryError:
                print(entry.__name__, "MemoryError")
            except ValueError as e:
                print(entry.__name__, "ValueError", e)
    """)
    run = subprocess.run([sys.executable, "-c", script], capture_output=True, text=True,
                         timeout=300, env=dict(os.environ))
    assert run.returncode == 0, run.stderr
    lines = run.stdout.splitlines()
    assert lines[0] == "detect MemoryError"
    if lines[1].startswith("find_items ValueError the items detection refused"):
        pytest.skip("kel::FindItems refuses every image so far; its memory failure is not reached")
    assert lines[1] == "find_items MemoryError"


def test_threads_give_the_same_results(scenes, native_rects):
    names = sorted(scenes) * 4
    with ThreadPoolExecutor(max_workers=4) as pool:
        rects = list(pool.map(lambda n: _native.detect_rect(scenes[n][1], scenes[n][2]), names))
    assert rects == [native_rects[n] for n in names]


def test_detection_threads_setting_keeps_every_result(scenes, native_rects):
    before = kel_autocrop.detection_threads()
    try:
        one = {n: kel_autocrop.find_items(scenes[n][1], scenes[n][2]) for n in sorted(scenes)}
        for given, setting in [(4, 4), (0, 1), (-3, 1), (10**30, kel_autocrop.MAX_DETECTION_THREADS),
                               (np.int64(8), 8)]:
            kel_autocrop.set_detection_threads(given)
            assert kel_autocrop.detection_threads() == setting
        kel_autocrop.set_detection_threads(4)
        for n in sorted(scenes):
            assert _native.detect_rect(scenes[n][1], scenes[n][2]) == native_rects[n], n
            assert kel_autocrop.find_items(scenes[n][1], scenes[n][2]) == one[n], n
        for bad in (2.0, "4", None, True, np.bool_(True), np.bool_(False)):
            with pytest.raises(TypeError, match="^n must be a whole number"):
                kel_autocrop.set_detection_threads(bad)
            with pytest.raises(TypeError, match="^n must be a whole number"):
                _native.set_detection_threads(bad)
        assert kel_autocrop.detection_threads() == 4
    finally:
        kel_autocrop.set_detection_threads(before)


def test_documented():
    assert "detect(image, dpi" in kel_autocrop.__doc__
    for entry in (kel_autocrop.detect, kel_autocrop.find_items, kel_autocrop.open_image,
                  kel_autocrop.set_detection_threads):
        assert entry.__doc__ and "Raises" in entry.__doc__
    stubs = os.path.join(os.path.dirname(kel_autocrop.__file__), "__init__.pyi")
    assert os.path.isfile(stubs)
    assert os.path.isfile(os.path.join(os.path.dirname(stubs), "py.typed"))


@pytest.mark.parametrize("entry", [kel_autocrop.detect, kel_autocrop.find_items],
                         ids=["detect", "find_items"])
def test_releases_the_interpreter_lock(entry, scenes):
    # With a switch interval far longer than the run, a thread that holds the
    # interpreter lock keeps it until it lets it go: the main thread gets to
    # run before the detection has returned only when the detection released
    # the lock. A loaded machine may leave the main thread unscheduled for a
    # whole run, so a few tries are made; without the release none could pass.
    import threading

    _, pixels, dpi = scenes["page-rgb-300"]

    def main_ran_first():
        started = threading.Event()
        state = {"returned": False}

        def run():
            started.set()
            entry(pixels, dpi)
            state["returned"] = True

        worker = threading.Thread(target=run)
        worker.start()
        started.wait()
        returned_before_main_ran = state["returned"]
        worker.join()
        return not returned_before_main_ran

    interval = sys.getswitchinterval()
    sys.setswitchinterval(100.0)
    try:
        assert any(main_ran_first() for _ in range(5))
    finally:
        sys.setswitchinterval(interval)


def test_pillow_images_are_taken(scenes, native_rects):
    # numpy turns a Pillow image into a new array, which the detection must
    # keep alive while it reads it.
    Image = pytest.importorskip("PIL.Image", reason="Pillow is missing (Debian: python3-pil)")
    for name in ("photos2-rgb-150", "page-grey-150"):
        _, pixels, dpi = scenes[name]
        image = Image.fromarray(pixels)
        assert _native.detect_rect(image, dpi) == native_rects[name]
        assert kel_autocrop.find_items(image, dpi) == kel_autocrop.find_items(pixels, dpi)


# (name, the path given for a file named x.png): a NUL byte ends the name
# for the C library, so the path is refused, as os refuses it.
NUL_PATHS = [
    ("str", lambda p: str(p) + "\0.jpg"),
    ("str-nul-last", lambda p: str(p) + "\0"),
    ("bytes", lambda p: os.fsencode(p) + b"\0.jpg"),
    ("path-object", lambda p: type(p)(str(p) + "\0.jpg")),
]
OPENERS = {
    "open_image": lambda path: kel_autocrop.open_image(path),
    "ImageFile": lambda path: _native.ImageFile(path if isinstance(path, (str, bytes))
                                                else os.fsencode(path)),
}


@pytest.fixture
def png_file(tmp_path, scenes):
    path = tmp_path / "x.png"
    path.write_bytes(scenes["tiny-rgb-75"][0].read_bytes())
    return path


@pytest.mark.parametrize("opener", sorted(OPENERS))
@pytest.mark.parametrize("name,given", NUL_PATHS, ids=[n for n, _ in NUL_PATHS])
def test_paths_with_a_nul_byte_are_refused(opener, name, given, png_file):
    if opener == "ImageFile" and not kel_autocrop.HAVE_IMAGE_READER:
        pytest.skip("built without the tools' reader")
    path = given(png_file)
    with pytest.raises(ValueError) as by_python:
        open(path, "rb")
    with pytest.raises(ValueError) as refused:
        OPENERS[opener](path)
    assert str(refused.value) == str(by_python.value)


# (name, page, exception, start of the message)
BAD_PAGES = [
    ("bool", True, TypeError, "page must be a whole number"),
    ("numpy-bool-false", np.bool_(False), TypeError, "page must be a whole number"),
    ("numpy-bool-true", np.bool_(True), TypeError, "page must be a whole number"),
    ("float", 0.0, TypeError, "page must be a whole number"),
    ("text", "0", TypeError, "page must be a whole number"),
    ("negative", -1, ValueError, "page must be from 0"),
    ("above-31-bits", 2**31, ValueError, "page must be from 0"),
]


@pytest.mark.parametrize("opener", ["open_image", "ImageFile"])
@pytest.mark.parametrize("name,page,error,text", BAD_PAGES, ids=[p[0] for p in BAD_PAGES])
def test_pages_that_are_no_whole_number_are_refused(opener, name, page, error, text, png_file):
    if not kel_autocrop.HAVE_IMAGE_READER:
        pytest.skip("built without the tools' reader")
    open_page = kel_autocrop.open_image if opener == "open_image" else _native.ImageFile
    with pytest.raises(error, match="^" + text):
        open_page(str(png_file), page)
    assert open_page(str(png_file), np.int64(0)).width == open_page(str(png_file)).width
