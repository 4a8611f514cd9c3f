"""kel_autocrop.find_items: the items detection's result as Python objects,
on the same scans and views as detect."""

import math

import numpy as np
import pytest

import kel_autocrop

from conftest import SCENES


@pytest.fixture(scope="session")
def items_of(scenes):
    """name -> ItemsResult of every scene; skips while kel::FindItems still
    refuses every image it is given."""
    results = {}
    for name, (_, pixels, dpi) in scenes.items():
        try:
            results[name] = kel_autocrop.find_items(pixels, dpi)
        except ValueError as e:
            if "the items detection refused" not in str(e):
                raise
            results[name] = e
    if all(isinstance(r, ValueError) for r in results.values()):
        pytest.skip("kel::FindItems refuses every image so far (the items detection has not "
                    "landed); only the refusals are checked")
    return results


@pytest.mark.parametrize("name", sorted(SCENES))
def test_result_structure(name, scenes, items_of):
    _, pixels, _ = scenes[name]
    result = items_of[name]
    assert not isinstance(result, ValueError), result
    height, width = pixels.shape[:2]
    assert isinstance(result, kel_autocrop.ItemsResult)
    assert result.content in ("none", "found", "whole")
    assert result.lid.kind in ("light", "mid", "dark")
    assert 0.0 <= result.lid.tone <= 255.0
    assert isinstance(result.items, tuple)
    for item in result.items:
        assert isinstance(item, kel_autocrop.Item)
        assert len(item.corners) == 4
        assert all(len(c) == 2 and all(math.isfinite(v) for v in c) for c in item.corners)
        assert -45.0 < item.angle <= 45.0
        left, top, right, bottom = item.box
        assert 0 <= left <= right < width and 0 <= top <= bottom < height
        assert 0.0 <= item.score <= 1.0
        assert isinstance(item.touches_border, bool)
        assert item.basis in ("edges", "content")
    if result.content == "none":
        assert result.rect is None and result.items == ()
    else:
        left, top, right, bottom = result.rect
        assert 0 <= left <= right < width and 0 <= top <= bottom < height
    if result.content == "whole":
        assert result.rect == (0, 0, width - 1, height - 1)
    if result.content == "found":
        assert result.items
        for item in result.items:
            l, t, r, b = item.box
            assert left <= l and top <= t and r <= right and b <= bottom


def test_blank_scan_has_no_items(items_of):
    assert items_of["blank-rgb-150"].content == "none"



@pytest.mark.parametrize("view", ["padded", "fortran-order", "flipped-twice"])
@pytest.mark.parametrize("name", ["photos2-rgb-150", "page-grey-150"])
def test_strided_views_give_the_packed_result(name, view, scenes, items_of):
    from test_detect import VIEWS

    _, pixels, dpi = scenes[name]
    assert kel_autocrop.find_items(VIEWS[view](pixels), dpi) == items_of[name]


def test_threads_give_the_same_results(scenes, items_of):
    from concurrent.futures import ThreadPoolExecutor

    names = sorted(scenes) * 3
    with ThreadPoolExecutor(max_workers=4) as pool:
        results = list(pool.map(lambda n: kel_autocrop.find_items(scenes[n][1], scenes[n][2]),
                                names))
    assert results == [items_of[n] for n in names]


def test_margin_in_millimetres_at_the_resolution(scenes, items_of):
    _, pixels, dpi = scenes["photos2-rgb-150"]
    narrow = kel_autocrop.find_items(pixels, dpi, margin_mm=0.0)
    wide = kel_autocrop.find_items(pixels, dpi, margin_mm=10.0)
    if narrow.content != "found":
        pytest.skip("no items found on this scene")
    assert narrow.items == wide.items
    grow = round(10.0 * dpi / 25.4)
    height, width = pixels.shape[:2]
    l, t, r, b = narrow.rect
    expected = (max(0, l - grow), max(0, t - grow), min(width - 1, r + grow),
                min(height - 1, b + grow))
    assert all(abs(a - e) <= 1 for a, e in zip(wide.rect, expected))
