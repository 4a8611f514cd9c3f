"""kel_autocrop: finds the scanned item inside a flatbed scan.

Two detections on numpy arrays of uint8, shape (height, width, 3) for RGB or
(height, width) for grey, any strides (arrays whose pixels are not packed are
copied first):

- detect(image, dpi, margin_mm=2.0): the rectangle (left, top, right, bottom),
  all four inclusive, that the native class CImageAutoCrop finds for the same
  pixels, resolution and margin, or None when the scan holds no content. The
  margin widens every side by margin_mm x 75 / 25.4 source pixels, whatever the
  resolution.
- find_items(image, dpi, margin_mm=2.0): every item of the scan on any lid
  (white, grey or black), each with its turned rectangle and angle, the lid
  that was estimated and whether the scan is blank or filled by its content
  (an ItemsResult). Here the margin means millimetres at the scan's resolution.

Both raise TypeError for arrays of another dtype, a dpi that is not a whole
number and a margin that is not a number (bools, Python's or numpy's, are
neither), ValueError for other shapes, empty arrays, a dpi of 0, a margin that
is not finite and sizes the detection refuses (a byte size above 32 bits, a
working image of the scan at 75 dpi that is empty or above 2^26 pixels; for
detect more than 2^31 - 1 pixels), and MemoryError when the detection runs out
of memory. Sizes are refused from the array's shape before any pixel is copied,
so a huge broadcast view costs nothing to refuse. They release the interpreter
lock while they run, so several threads detect at the same time.

    import numpy as np
    from PIL import Image
    import kel_autocrop

    image = Image.open("scan.png")
    pixels = np.asarray(image.convert("RGB"))
    rect = kel_autocrop.detect(pixels, 300)
    if rect is not None:
        left, top, right, bottom = rect
        image.crop((left, top, right + 1, bottom + 1)).save("crop.png")

set_detection_threads(n) lets one detection spread its work over n threads
(the results stay the same); detection_threads() gives the setting.

open_image(path, page=0) reads a file with the same reader as the autocrop
tool (where the package was built with the tools), and
``python3 -m kel_autocrop.batch`` runs batches of files on dask.distributed.
"""

from __future__ import annotations

import operator
import os
import sys
from dataclasses import dataclass
from typing import Optional, Tuple

from . import _native

__all__ = [
    "detect",
    "find_items",
    "set_detection_threads",
    "detection_threads",
    "MAX_DETECTION_THREADS",
    "open_image",
    "ImageFile",
    "ImageFileError",
    "ItemsResult",
    "Item",
    "Lid",
    "HAVE_IMAGE_READER",
]

Rect = Tuple[int, int, int, int]
Point = Tuple[float, float]

HAVE_IMAGE_READER: bool = bool(_native.HAVE_IMAGE_READER)


def _is_bool(value) -> bool:
    """Python's bool or numpy's (numpy is loaded once one of its scalars exists)."""
    if isinstance(value, bool):
        return True
    numpy = sys.modules.get("numpy")
    return numpy is not None and isinstance(value, numpy.bool_)


def _whole_number(value, name: str, what: str) -> int:
    """value as an int (anything with __index__, bools refused), or TypeError
    naming the argument."""
    if not _is_bool(value):
        try:
            return operator.index(value)
        except TypeError:
            pass
    raise TypeError("%s must be %s, not %s" % (name, what, type(value).__name__))


def _path_bytes(path, name: str = "path") -> bytes:
    """A path argument as the file system's bytes; a NUL byte is refused with
    ValueError as os refuses it (the name would end there)."""
    try:
        encoded = os.fsencode(path)
    except TypeError:
        raise TypeError("%s must be a str, bytes or os.PathLike, not %s"
                        % (name, type(path).__name__)) from None
    if b"\0" in encoded:
        raise ValueError("embedded null byte")
    return encoded


def detect(image, dpi: int, margin_mm: float = 2.0) -> Optional[Rect]:
    """The native detection's rectangle of the scan in image.

    image: numpy uint8 array, (height, width, 3) RGB or (height, width) grey.
    dpi: the scan's resolution in dots per inch (a whole number, 1 or more).
    margin_mm: added around the content, as margin_mm x 75 / 25.4 source pixels.

    Returns (left, top, right, bottom), inclusive, exactly as CImageAutoCrop
    gives it, or None when no content was found. Raises TypeError, ValueError
    (refused input) or MemoryError.
    """
    return _native.detect(image, dpi, margin_mm)


@dataclass(frozen=True)
class Lid:
    """The scanner background as the items detection estimated it.

    tone: its grey level, 0 (black) to 255 (white).
    kind: "light", "mid" or "dark".
    """

    tone: float
    kind: str


@dataclass(frozen=True)
class Item:
    """One item of the scan.

    corners: four (x, y) in source pixels (sub-pixel), clockwise from the
        corner that is top-left when the item is turned upright.
    angle: the turn from upright in degrees, positive clockwise on screen, in
        (-45, 45].
    box: the enclosing box (left, top, right, bottom), inclusive, cut to the
        image.
    score: 0 to 1, how clearly the item stands out from the lid.
    touches_border: whether the item touches the scan's border.
    basis: "edges" when the item was found by its own sides (a step of tone
        from the lid, a sheet's rim or shadow), "content" when none of them
        shows and its rectangle is that of the marks it holds (text on a white
        sheet on a white lid).
    """

    corners: Tuple[Point, Point, Point, Point]
    angle: float
    box: Rect
    score: float
    touches_border: bool
    basis: str = "edges"


@dataclass(frozen=True)
class ItemsResult:
    """What find_items found.

    content: "found" (items separate from the lid), "none" (a blank scan:
        only lid, dust, streaks, bands) or "whole" (the content fills the
        scan; nothing separates from a background).
    lid: the estimated Lid.
    items: the Items in reading order (top to bottom, then left to right).
    rect: the union of the items' boxes widened by the margin and cut to the
        image, (left, top, right, bottom) inclusive; the whole image for
        "whole", None for "none".
    """

    content: str
    lid: Lid
    items: Tuple[Item, ...]
    rect: Optional[Rect]


def find_items(image, dpi: int, margin_mm: float = 2.0) -> ItemsResult:
    """Every item of the scan in image, on any lid.

    image: numpy uint8 array, (height, width, 3) RGB or (height, width) grey.
    dpi: the scan's resolution in dots per inch (a whole number, 1 or more).
    margin_mm: added around the union rectangle, millimetres at this resolution.

    Returns an ItemsResult. Raises TypeError, ValueError (refused input) or
    MemoryError.
    """
    content, (tone, kind), items, rect = _native.find_items(image, dpi, margin_mm)
    return ItemsResult(
        content=content,
        lid=Lid(tone=tone, kind=kind),
        items=tuple(
            Item(
                corners=corners,
                angle=angle,
                box=box,
                score=score,
                touches_border=touches,
                basis=basis,
            )
            for corners, angle, box, score, touches, basis in items
        ),
        rect=None if content == "none" else rect,
    )


MAX_DETECTION_THREADS: int = int(_native.MAX_DETECTION_THREADS)


def set_detection_threads(n: int) -> None:
    """Sets the threads one detection may spread its work on.

    Every detect and find_items call that starts after this one uses up to n
    threads, the calling thread included (n below 1 counts as 1, above
    MAX_DETECTION_THREADS as MAX_DETECTION_THREADS). The results are the same
    for every number. The setting is the process's, shared with every other
    user of the library in it; calls detecting at the same time each get
    their own threads. The default is 1, or KEL_THREADS from the environment
    when it was set before the first detection.

    Raises TypeError when n is not an integer (a bool is not).
    """
    count = _whole_number(n, "n", "a whole number of threads")
    _native.set_detection_threads(max(1, min(count, MAX_DETECTION_THREADS)))


def detection_threads() -> int:
    """The current setting of set_detection_threads, 1 ... MAX_DETECTION_THREADS."""
    return int(_native.detection_threads())


if HAVE_IMAGE_READER:
    ImageFile = _native.ImageFile
    ImageFileError = _native.ImageFileError
else:

    class ImageFileError(OSError):
        """A file that cannot be opened or decoded, with the reason."""

    class ImageFile:  # type: ignore[no-redef]
        """Not available: the package was built without the tools' reader."""

        def __init__(self, path: str, page: int = 0) -> None:
            raise ImageFileError("kel_autocrop was built without the image reader (libvips)")


def open_image(path: "str | bytes | os.PathLike", page: int = 0) -> "ImageFile":
    """Opens page `page` (from 0; above 0 for TIFF only) of an image file with
    autocrop's own reader: PNG, JPEG, TIFF, WebP, PNM.

    The ImageFile has width, height, channels (1 or 3: what read() gives),
    dpi (the stored resolution rounded to a whole dpi, None when the file
    stores none) and format ("PNG", ...); read() decodes it into a uint8 array
    for detect and find_items, as autocrop does (alpha flattened on white,
    CMYK to sRGB, 16-bit to 8-bit, palettes expanded). Raises ImageFileError
    (an OSError) with autocrop's reason ("no such file", "damaged PNG file",
    ...). The path may be a str, bytes or a path object; names that are not
    UTF-8 are taken as the file system gives them. Raises ValueError for a
    path holding a NUL byte (as os does) and for a negative page, TypeError
    for a page that is not a whole number (a bool is not).
    """
    encoded = _path_bytes(path)
    return ImageFile(encoded, _whole_number(page, "page", "a whole number of pages counted from 0"))
