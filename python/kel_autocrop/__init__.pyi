# Types of the kel_autocrop package, for editors and type checkers.
from dataclasses import dataclass
import os
from typing import Optional, Tuple, Union

import numpy as np
import numpy.typing as npt

from ._native import ImageFile as ImageFile, ImageFileError as ImageFileError

Rect = Tuple[int, int, int, int]
Point = Tuple[float, float]

HAVE_IMAGE_READER: bool
MAX_DETECTION_THREADS: int

def set_detection_threads(n: int) -> None: ...
def detection_threads() -> int: ...

def detect(image: npt.ArrayLike, dpi: int, margin_mm: float = 2.0) -> Optional[Rect]:
    """The native detection's rectangle (left, top, right, bottom), inclusive,
    exactly as CImageAutoCrop gives it for the same pixels, resolution and
    margin, or None when no content was found.

    image: uint8, (height, width, 3) RGB or (height, width) grey, any strides.
    Raises TypeError, ValueError (refused input) or MemoryError."""
    ...

@dataclass(frozen=True)
class Lid:
    tone: float
    """The lid's grey level, 0 (black) to 255 (white)."""
    kind: str
    """"light", "mid" or "dark"."""

@dataclass(frozen=True)
class Item:
    corners: Tuple[Point, Point, Point, Point]
    """Source pixels, clockwise from the corner top-left when upright."""
    angle: float
    """Degrees from upright, positive clockwise on screen, in (-45, 45]."""
    box: Rect
    """Enclosing box, inclusive, cut to the image."""
    score: float
    """0 to 1: how clearly the item stands out from the lid."""
    touches_border: bool
    basis: str = ...
    """"edges": found by its own sides; "content": from the marks it holds."""

@dataclass(frozen=True)
class ItemsResult:
    content: str
    """"found", "none" (a blank scan) or "whole" (the content fills the scan)."""
    lid: Lid
    items: Tuple[Item, ...]
    """In reading order: top to bottom, then left to right."""
    rect: Optional[Rect]
    """The items' union widened by the margin; the whole image for "whole",
    None for "none"."""

def find_items(image: npt.ArrayLike, dpi: int, margin_mm: float = 2.0) -> ItemsResult:
    """Every item of the scan on any lid (margin in millimetres at this
    resolution). Raises TypeError, ValueError (refused input) or MemoryError."""
    ...

def open_image(path: Union[str, bytes, os.PathLike], page: int = 0) -> ImageFile:
    """Opens an image file with autocrop's reader; read() decodes it to uint8.
    Raises ImageFileError (an OSError) with autocrop's reason, ValueError for
    a path with a NUL byte or a negative page, TypeError for a page that is
    not a whole number (bools are not)."""
    ...
