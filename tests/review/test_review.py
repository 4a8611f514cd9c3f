"""The review page as its users meet it, in Debian's headless Chromium: a small
batch reviewed by the tool, the overview (count, doubtful scans first, a file
name that tries to run a script), one scan opened and a corner dragged by a
known offset, the corrections kept over a reload, exported, and turned into
straightened files by `autocrop --items-from`."""

import json
import math
import os
import shutil
import time
from pathlib import Path

import pytest
from PIL import Image, ImageChops, ImageStat
from selenium.webdriver.common.action_chains import ActionChains
from selenium.webdriver.common.by import By
from selenium.webdriver.common.keys import Keys
from selenium.webdriver.support.ui import WebDriverWait

from conftest import DPI, autocrop, cards, read_records, scan, severe_logs

OUTPUTS = Path(os.environ.get("KEL_REVIEW_OUTPUTS", "review-outputs"))

# A name that would run a script if the page put it into HTML as markup.
HOSTILE = "<img src=x onerror=alert(1)> \"&'quote'.png"
# Scans of the batch: name, kel-scangen options. The blank scan is doubtful
# ("no content"); the others are found by their sides.
SCANS = [
    ("photos-a.png", ["--photos", "3", "--seed", "21"]),
    ("page.png", ["--kind", "page", "--seed", "22"]),
    ("blank.png", ["--kind", "blank", "--seed", "23"]),
    ("photos-b.png", ["--photos", "2", "--seed", "24", "--angle", "0"]),
    (HOSTILE, ["--photos", "1", "--seed", "25"]),
    # A line end and a byte that is no UTF-8 (the file system takes any byte).
    ("line\nend \udcff.png", ["--photos", "1", "--seed", "26"]),
]


@pytest.fixture(scope="module")
def batch(tmp_path_factory):
    """The scans and the review the tool writes of them."""
    folder = tmp_path_factory.mktemp("batch")
    scans = folder / "scans"
    scans.mkdir()
    for name, options in SCANS:
        scan(scans / name, options)
    files = [scans / name for name, _ in SCANS]
    review = folder / "review"
    run = autocrop("--review", review, "-j", "2", *files)
    assert run.returncode == 0, run.stderr.decode(errors="replace")
    assert b"review: " in run.stderr
    return {"folder": folder, "files": files, "review": review}


def name_of(card):
    """A card's file name as the page wrote it (also where the caption clips it)."""
    return card.find_element(By.CSS_SELECTOR, ".name").get_attribute("textContent")


def open_page(driver, review):
    driver.get((review / "index.html").as_uri())
    WebDriverWait(driver, 10).until(
        lambda d: d.find_elements(By.CSS_SELECTOR, "#overview .card"))


def test_overview_lists_every_scan_doubtful_first(batch, browser):
    open_page(browser, batch["review"])
    shown = cards(browser)
    assert len(shown) == len(SCANS)
    reasons = [c.get_attribute("data-reasons") or "" for c in shown]
    doubtful = [bool(r.strip()) for r in reasons]
    # Every doubtful card before every other one.
    assert doubtful == sorted(doubtful, reverse=True), reasons
    blank = [c for c in shown if name_of(c).endswith("blank.png")]
    assert len(blank) == 1 and "none" in blank[0].get_attribute("data-reasons").split()
    counts = {b.get_attribute("data-filter"): b.find_element(By.CSS_SELECTOR, ".count").text
              for b in browser.find_elements(By.CSS_SELECTOR, "#filters button")}
    assert counts["all"] == str(len(SCANS))
    assert counts["doubtful"] == str(sum(doubtful))
    assert counts["failed"] == "0"
    OUTPUTS.mkdir(parents=True, exist_ok=True)
    browser.save_screenshot(str(OUTPUTS / "overview.png"))
    assert severe_logs(browser) == []


def test_a_file_name_is_text_never_markup(batch, browser):
    open_page(browser, batch["review"])
    names = [c.find_element(By.CSS_SELECTOR, ".name").get_attribute("textContent")
             for c in cards(browser)]
    assert any(n.endswith(HOSTILE) for n in names), names
    # No element came of the name, and no alert ran (an open alert would
    # make every call fail).
    assert browser.find_elements(By.CSS_SELECTOR, "#overview img[src='x']") == []
    assert browser.execute_script("return document.title") is not None
    # The records' script holds only ASCII: the names' bytes are escaped, a
    # byte that is no UTF-8 shown as U+FFFD.
    records = read_records(batch["review"])
    assert any(r["file"].endswith(HOSTILE) for r in records["records"])
    assert any(n.endswith("end \ufffd.png") and "line" in n for n in names), names


def photo_card(driver):
    for card in cards(driver):
        if name_of(card).endswith("photos-b.png"):
            return card
    raise AssertionError("no card for photos-b.png")


def handle(driver, item, name):
    return driver.find_element(
        By.CSS_SELECTOR, "#editor circle.handle[data-item='%d'][data-handle='%s']" % (item, name))


def flat(corners):
    return [v for point in corners for v in point]


def screen_scale(driver):
    """Screen pixels per source pixel of the editor's drawing."""
    return driver.execute_script(
        "const m = document.querySelector('#editor svg').getScreenCTM(); return [m.a, m.d];")


def test_drag_a_corner_reload_export_and_split(batch, browser, tmp_path):
    open_page(browser, batch["review"])
    browser.execute_script("localStorage.clear()")
    open_page(browser, batch["review"])
    # Keyboard first: select the card, Enter opens it.
    photo_card(browser).click()
    ActionChains(browser).send_keys(Keys.ENTER).perform()
    WebDriverWait(browser, 5).until(
        lambda d: d.find_element(By.ID, "editor").is_displayed())
    records = browser.execute_script("return window.kelReview.records")
    index = next(i for i, r in enumerate(records) if r["file"].endswith("photos-b.png"))
    # Square to the glass first (the angle typed), so that the straightened
    # item is a plain crop of the scan.
    angle = browser.find_element(By.ID, "angle")
    angle.clear()
    angle.send_keys("0", Keys.ENTER)
    before = browser.execute_script(
        "return window.kelReview.corrections()[arguments[0]].items[0].corners", index)
    sx, sy = screen_scale(browser)
    dx, dy = 30, 20  # screen pixels
    ActionChains(browser).click_and_hold(handle(browser, 0, "c2")).move_by_offset(
        dx, dy).release().perform()
    after = browser.execute_script(
        "return window.kelReview.corrections()[arguments[0]].items[0].corners", index)
    # The dragged corner moved by the offset in source pixels, the opposite
    # one stayed.
    assert after[2][0] - before[2][0] == pytest.approx(dx / sx, abs=1.5)
    assert after[2][1] - before[2][1] == pytest.approx(dy / sy, abs=1.5)
    assert after[0] == pytest.approx(before[0], abs=0.01)
    OUTPUTS.mkdir(parents=True, exist_ok=True)
    browser.save_screenshot(str(OUTPUTS / "editor.png"))

    # A reload loses nothing.
    browser.refresh()
    WebDriverWait(browser, 10).until(lambda d: cards(d))
    kept = browser.execute_script(
        "const c = window.kelReview.corrections()[arguments[0]]; return c && c.items[0].corners",
        index)
    assert flat(kept) == pytest.approx(flat(after), abs=0.01)
    assert "corrected" in photo_card(browser).text

    # Export: the downloaded corrections name the corrected scan only.
    for old in browser.downloads.glob("*"):
        old.unlink()
    browser.find_element(By.ID, "export").click()
    target = browser.downloads / "corrections.jsonl"
    end = time.monotonic() + 10
    while not target.exists() and time.monotonic() < end:
        time.sleep(0.1)
    lines = [json.loads(l) for l in target.read_text().splitlines() if l.strip()]
    assert len(lines) == 1 and lines[0]["file"].endswith("photos-b.png")
    corners = lines[0]["items"][0]["corners"]
    assert flat(corners) == pytest.approx(flat(after), abs=0.002)
    OUTPUTS.mkdir(parents=True, exist_ok=True)
    shutil.copy(target, OUTPUTS / "corrections.jsonl")

    # The straightened file comes from the correction: its size is the
    # corrected rectangle with the margin, its pixels the scan's there.
    out = tmp_path / "split"
    run = autocrop("--json", "--items-from", target, "--split", str(out) + "/{stem}-{n}.png",
                   *batch["files"])
    assert run.returncode == 0, run.stderr.decode(errors="replace")
    record = next(json.loads(l) for l in run.stdout.decode().splitlines()
                  if json.loads(l)["file"].endswith("photos-b.png"))
    assert record["detection"] == "correction"
    width = math.dist(corners[0], corners[1])
    height = math.dist(corners[1], corners[2])
    margin = 2.0 * DPI / 25.4
    split = Image.open(out / "photos-b-1.png").convert("RGB")
    assert split.size[0] == pytest.approx(width + 2 * margin, abs=1.01)
    assert split.size[1] == pytest.approx(height + 2 * margin, abs=1.01)
    left = round(corners[0][0] - margin)
    top = round(corners[0][1] - margin)
    scan = Image.open(batch["files"][3]).convert("RGB")
    same = scan.crop((left, top, left + split.size[0], top + split.size[1]))
    difference = ImageStat.Stat(ImageChops.difference(split, same)).mean
    assert max(difference) < 3.0, difference
    # Every other scan was detected as usual.
    others = [json.loads(l) for l in run.stdout.decode().splitlines()]
    assert sum(r["detection"] == "correction" for r in others) == 1
    assert severe_logs(browser) == []


def test_corrections_name_only_the_inputs(batch, tmp_path):
    # A corrections file naming a file outside the inputs is refused before
    # anything is read or written.
    forged = tmp_path / "forged.jsonl"
    forged.write_text(json.dumps({"file": "/etc/passwd", "page": 0, "content": "none",
                                  "items": []}) + "\n")
    out = tmp_path / "out"
    run = autocrop("--items-from", forged, "--split", str(out) + "/{stem}-{n}.png",
                   *batch["files"])
    assert run.returncode == 2
    assert b"is not among the inputs" in run.stderr
    assert not out.exists()
