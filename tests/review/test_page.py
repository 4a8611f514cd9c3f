"""The review page's other flows, in Debian's headless Chromium: the filters
and a failed scan's card, the keyboard, the editor (handles, the typed angle,
add and delete, blank and whole, undo and redo, previous and next), import,
every reason a scan is doubtful for, a finger's drag, and a batch of 2,000
scans. The review folders are written by `autocrop --review`; records.js is
rewritten here only for what no scan of the generator gives (a low score, two
pages of one file, a large batch)."""

import copy
import json
import math
import shutil
import time

import pytest
from selenium.webdriver.common.action_chains import ActionChains
from selenium.webdriver.common.by import By
from selenium.webdriver.common.keys import Keys
from selenium.webdriver.support.ui import WebDriverWait

from conftest import PREFIX, autocrop, cards, read_records, scan, severe_logs

# The editing batch, in input order; missing.png is not made, so that the
# batch holds a failed scan.
SCANS = [
    ("photos-a.png", ["--photos", "3", "--seed", "21"]),
    ("page.png", ["--kind", "page", "--seed", "22"]),
    ("blank.png", ["--kind", "blank", "--seed", "23"]),
    ("photos-b.png", ["--photos", "2", "--seed", "24", "--angle", "0"]),
    ("one.png", ["--photos", "1", "--seed", "25"]),
    ("missing.png", None),
]
# A batch of one-item scans with one doubt each, and the reasons the page
# gives: data-reasons, the card's text. Scans 1, 9 and 10 are changed in
# records.js after the run (a low score; two pages of one file).
REASON_SCANS = [
    (["--photos", "1", "--seed", "31"], "", ""),
    (["--photos", "1", "--seed", "32"], "lowscore", "item 1 scored 0.42"),
    (["--scene", "fullpage", "--seed", "13"], "border", "item 1 touches the border"),
    (["--scene", "overlap", "--seed", "1"], "content", "item 1 found from its content"),
    (["--scene", "fullpage", "--seed", "16"], "whole border",
     "whole image; item 1 touches the border"),
    (["--photos", "1", "--seed", "33"], "", ""),
    (["--photos", "3", "--seed", "21"], "count", "3 items, neighbours 1"),
    (["--photos", "1", "--seed", "34"], "", ""),
    (["--photos", "1", "--seed", "35"], "", ""),
    (["--photos", "1", "--seed", "36"], "", ""),
    (["--photos", "1", "--seed", "37"], "", ""),
    (["--photos", "1", "--seed", "38"], "", ""),
]
BIG = 2000


def review(folder, files, failed=0):
    run = autocrop("--review", folder, "-j", "2", *files)
    assert run.returncode == (1 if failed else 0), run.stderr.decode(errors="replace")
    return folder


def write_records(folder, doc):
    (folder / "records.js").write_text(PREFIX + json.dumps(doc) + ";\n", encoding="ascii")


@pytest.fixture(scope="module")
def batch(tmp_path_factory):
    """The editing batch as the tool reviews it."""
    folder = tmp_path_factory.mktemp("page")
    scans = folder / "scans"
    scans.mkdir()
    for name, options in SCANS:
        if options:
            scan(scans / name, options)
    return review(folder / "review", [scans / name for name, _ in SCANS], failed=1)


@pytest.fixture(scope="module")
def reasons_batch(tmp_path_factory):
    folder = tmp_path_factory.mktemp("reasons")
    files = [folder / ("s%02d.png" % i) for i in range(len(REASON_SCANS))]
    for path, (options, _, _) in zip(files, REASON_SCANS):
        scan(path, options)
    out = review(folder / "review", files)
    doc = read_records(out)
    records = doc["records"]
    assert [r["index"] for r in records] == list(range(len(files)))
    records[1]["items"][0]["score"] = 0.42
    records[10]["file"] = records[9]["file"]
    records[10]["page"] = 1
    write_records(out, doc)
    return out


@pytest.fixture(scope="module")
def big_batch(batch, tmp_path_factory):
    """The editing batch's records repeated to BIG scans, sharing its pictures."""
    folder = tmp_path_factory.mktemp("big") / "review"
    shutil.copytree(batch, folder)
    doc = read_records(folder)
    base = doc["records"]
    records = []
    for i in range(BIG):
        record = copy.deepcopy(base[i % len(base)])
        record["index"] = i
        record["file"] += ".%d" % i
        records.append(record)
    doc["records"] = records
    write_records(folder, doc)
    return folder


# ---- Helpers ---------------------------------------------------------------


def open_page(driver, folder, fresh=True):
    """Opens the review, with no corrections kept from earlier tests."""
    driver.get((folder / "index.html").as_uri())
    if fresh:
        driver.execute_script("localStorage.clear()")
        driver.get((folder / "index.html").as_uri())
    WebDriverWait(driver, 10).until(
        lambda d: d.find_elements(By.CSS_SELECTOR, "#overview .card"))


def shown_cards(driver):
    return [c for c in cards(driver) if c.is_displayed()]


def card_of(driver, end):
    found = [c for c in cards(driver) if c.find_element(By.CSS_SELECTOR, ".name")
             .get_attribute("textContent").endswith(end)]
    assert len(found) == 1, "no single card for %s" % end
    return found[0]


def index_of(driver, end):
    return int(card_of(driver, end).get_attribute("data-index"))


def selected(driver):
    return driver.execute_script(
        "const s = document.querySelector('.card.selected'); return s && +s.dataset.index")


def counts(driver):
    return {b.get_attribute("data-filter"): b.find_element(By.CSS_SELECTOR, ".count").text
            for b in driver.find_elements(By.CSS_SELECTOR, "#filters button")}


def keys(driver, *sequence):
    ActionChains(driver).send_keys(*sequence).perform()


def ctrl(driver, key, shift=False):
    chain = ActionChains(driver).key_down(Keys.CONTROL)
    if shift:
        chain = chain.key_down(Keys.SHIFT)
    chain = chain.send_keys(key)
    if shift:
        chain = chain.key_up(Keys.SHIFT)
    chain.key_up(Keys.CONTROL).perform()


def editing(driver):
    return driver.find_element(By.ID, "editor").is_displayed()


def open_card(driver, card):
    driver.execute_script("arguments[0].scrollIntoView({block: 'center'})", card)
    ActionChains(driver).double_click(card).perform()
    WebDriverWait(driver, 5).until(editing)


def open_scan(driver, folder, end):
    """A fresh page with the scan whose name ends so open in the editor;
    returns its record index."""
    open_page(driver, folder)
    open_card(driver, card_of(driver, end))
    return index_of(driver, end)


def correction(driver, index):
    return driver.execute_script("return window.kelReview.corrections()[arguments[0]]", index)


def record(driver, index):
    return driver.execute_script("return window.kelReview.records[arguments[0]]", index)


def handle(driver, item, name):
    return driver.find_element(
        By.CSS_SELECTOR, "#editor circle.handle[data-item='%d'][data-handle='%s']" % (item, name))


def drag(driver, element, dx, dy):
    ActionChains(driver).click_and_hold(element).move_by_offset(dx, dy).release().perform()


def screen_scale(driver):
    """Screen pixels per source pixel of the editor's drawing."""
    return driver.execute_script(
        "const m = document.querySelector('#editor svg').getScreenCTM(); return [m.a, m.d];")


def click(driver, button):
    driver.find_element(By.ID, button).click()


def status(driver):
    return driver.find_element(By.ID, "status").text


def type_angle(driver, value):
    box = driver.find_element(By.ID, "angle")
    box.clear()
    box.send_keys(value, Keys.ENTER)
    return box


def flat(corners):
    return [v for point in corners for v in point]


def centre(corners):
    return [sum(p[0] for p in corners) / 4, sum(p[1] for p in corners) / 4]


# ---- Overview ----------------------------------------------------------------


def test_filters_and_the_failed_card(batch, browser):
    open_page(browser, batch)
    shown = cards(browser)
    assert len(shown) == len(SCANS)
    order = [int(c.get_attribute("data-index")) for c in shown]
    doubtful = [bool(c.get_attribute("data-reasons")) for c in shown]
    first = sum(doubtful)
    # Doubtful first, each group in input order.
    assert doubtful == sorted(doubtful, reverse=True), doubtful
    assert order[:first] == sorted(order[:first]) and order[first:] == sorted(order[first:]), order
    missing = card_of(browser, "missing.png")
    assert missing.get_attribute("data-reasons") == "failed"
    assert "no such file" in missing.find_element(By.CSS_SELECTOR, ".reasons").text
    assert missing.find_element(By.CSS_SELECTOR, ".nothumb").text == "failed"
    assert counts(browser) == {"all": "6", "doubtful": "2", "corrected": "0", "failed": "1"}

    # The first card (a doubtful one) is selected at load; a filter hiding it
    # takes the selection away.
    assert selected(browser) == order[0]
    for name, want in (("failed", [missing]), ("doubtful", shown[:first]), ("corrected", []),
                       ("all", shown)):
        browser.find_element(By.CSS_SELECTOR, "#filters [data-filter='%s']" % name).click()
        assert shown_cards(browser) == want, name
        active = [b.get_attribute("data-filter")
                  for b in browser.find_elements(By.CSS_SELECTOR, "#filters button.active")]
        assert active == [name]
    # blank.png, first and selected, hidden by the failed filter.
    assert shown[0].find_element(By.CSS_SELECTOR, ".name").text.endswith("blank.png")
    browser.find_element(By.CSS_SELECTOR, "#filters [data-filter='failed']").click()
    assert selected(browser) is None, "a hidden card is still selected"

    # A failed scan has nothing to correct: it does not open, and says why.
    browser.find_element(By.CSS_SELECTOR, "#filters [data-filter='all']").click()
    ActionChains(browser).double_click(missing).perform()
    assert not editing(browser)
    assert "This scan failed" in status(browser) and "no such file" in status(browser)
    assert severe_logs(browser) == []


def test_keyboard(batch, browser):
    open_page(browser, batch)
    order = [int(c.get_attribute("data-index")) for c in cards(browser)]
    columns = browser.execute_script(
        "return getComputedStyle(document.getElementById('overview'))"
        ".gridTemplateColumns.split(' ').length")
    assert columns < len(order) <= 2 * columns, "the test needs two rows of cards"
    for sequence, want in (
            ([], 0),
            ([Keys.ARROW_RIGHT], 1),
            ([Keys.ARROW_LEFT], 0),
            ([Keys.ARROW_LEFT], 0),  # nothing before the first card: stays
            ([Keys.ARROW_DOWN], columns),
            ([Keys.ARROW_DOWN], columns),  # no row below: stays
            ([Keys.ARROW_UP], 0),
            ([Keys.END], len(order) - 1),
            ([Keys.HOME], 0)):
        if sequence:
            keys(browser, *sequence)
        assert selected(browser) == order[want], "after %r" % sequence
    keys(browser, Keys.ENTER)
    assert editing(browser), "Enter opens the selected scan"
    keys(browser, Keys.ESCAPE)
    assert not editing(browser), "Esc closes the editor"
    assert selected(browser) == order[0]
    ActionChains(browser).double_click(card_of(browser, "photos-a.png")).perform()
    assert editing(browser), "a double click opens the scan"
    assert selected(browser) == index_of(browser, "photos-a.png")
    # Esc also leaves the angle box.
    browser.find_element(By.ID, "angle").click()
    keys(browser, Keys.ESCAPE)
    assert not editing(browser)
    assert severe_logs(browser) == []


# ---- Editor ------------------------------------------------------------------


def test_the_editor_shows_the_scan(batch, browser):
    b = open_scan(browser, batch, "photos-b.png")
    rec = record(browser, b)
    viewbox = browser.execute_script(
        "return document.querySelector('#editor svg').getAttribute('viewBox')")
    assert viewbox == "0 0 %d %d" % (rec["width"], rec["height"])
    items = len(rec["items"])
    assert items == 2
    assert len(browser.find_elements(By.CSS_SELECTOR, "#editor polygon.item")) == items
    assert len(browser.find_elements(By.CSS_SELECTOR, "#editor circle.handle")) == 9 * items
    size = browser.execute_script(
        "return document.querySelector('#editor circle.handle').getBoundingClientRect().width")
    assert size >= 12, "a handle is %.1f px across" % size
    assert correction(browser, b) is None, "opening a scan corrected it"
    assert "photos-b.png" in browser.find_element(By.ID, "title").get_attribute("textContent")
    assert browser.find_element(By.ID, "undo").get_attribute("disabled")
    assert severe_logs(browser) == []


def test_side_turn_and_move_drags(batch, browser):
    b = open_scan(browser, batch, "photos-b.png")
    type_angle(browser, "0")
    sx, sy = screen_scale(browser)
    before = correction(browser, b)["items"][0]
    assert before["angle"] == 0

    # The right side: the left one stays, the right one moves along its normal.
    drag(browser, handle(browser, 0, "s1"), 25, 10)
    after = correction(browser, b)["items"][0]
    c0, c1 = before["corners"], after["corners"]
    assert flat([c1[0], c1[3]]) == pytest.approx(flat([c0[0], c0[3]]), abs=0.01)
    assert c1[1][0] - c0[1][0] == pytest.approx(25 / sx, abs=1.5)
    assert c1[1][1] == pytest.approx(c0[1][1], abs=0.01), "a side moved along itself"

    # The turn handle dragged to the right turns clockwise about the centre,
    # sizes kept.
    before = after
    drag(browser, handle(browser, 0, "rot"), 40, 0)
    after = correction(browser, b)["items"][0]
    assert after["angle"] > 1, after["angle"]
    assert centre(after["corners"]) == pytest.approx(centre(before["corners"]), abs=0.01)
    for a, z in ((0, 1), (1, 2)):
        assert math.dist(after["corners"][a], after["corners"][z]) == pytest.approx(
            math.dist(before["corners"][a], before["corners"][z]), abs=0.01)

    # The polygon dragged moves every corner by the offset.
    before = after
    polygon = browser.find_element(By.CSS_SELECTOR, "#editor polygon.item[data-item='0']")
    drag(browser, polygon, -15, 10)
    after = correction(browser, b)["items"][0]
    for p, q in zip(before["corners"], after["corners"]):
        assert [q[0] - p[0], q[1] - p[1]] == pytest.approx([-15 / sx, 10 / sy], abs=1.5)
    assert after["angle"] == pytest.approx(before["angle"], abs=1e-9)
    # The other item was not touched.
    other = record(browser, b)["items"][1]["corners"]
    assert correction(browser, b)["items"][1]["corners"] == other
    assert severe_logs(browser) == []


def test_a_typed_angle_is_normalised_and_one_undo_step(batch, browser):
    b = open_scan(browser, batch, "photos-b.png")
    type_angle(browser, "0")
    square = correction(browser, b)["items"][0]
    # 60 degrees is -30 with the sides swapped; the centre stays.
    type_angle(browser, "60")
    turned = correction(browser, b)["items"][0]
    assert turned["angle"] == pytest.approx(-30, abs=1e-9)
    assert math.dist(*turned["corners"][0:2]) == pytest.approx(
        math.dist(*square["corners"][1:3]), abs=0.01)
    assert centre(turned["corners"]) == pytest.approx(centre(square["corners"]), abs=0.01)
    # Leaving the box after Enter turns nothing again.
    box = type_angle(browser, "12.3456")
    box.send_keys(Keys.TAB)
    assert correction(browser, b)["items"][0]["angle"] == 12.3456
    assert box.get_attribute("value") == "12.346", "the box shows 3 decimals"
    click(browser, "undo")
    assert correction(browser, b)["items"][0]["angle"] == pytest.approx(-30, abs=1e-9), \
        "a typed angle is more than one undo step"
    type_angle(browser, "-45")  # -45 is out of (-45, 45]: it is 45
    assert correction(browser, b)["items"][0]["angle"] == pytest.approx(45, abs=1e-9)
    assert severe_logs(browser) == []


def test_add_and_delete(batch, browser):
    b = open_scan(browser, batch, "photos-b.png")
    rec = record(browser, b)
    width, height = rec["width"], rec["height"]
    click(browser, "add")
    items = correction(browser, b)["items"]
    assert len(items) == 3
    added = items[-1]
    # A third of the scan, in its middle.
    assert flat(added["corners"]) == pytest.approx(
        [width / 3, height / 3, 2 * width / 3, height / 3, 2 * width / 3, 2 * height / 3,
         width / 3, 2 * height / 3], abs=0.01)
    assert added["box"][0] == pytest.approx(round(width / 3), abs=1)
    assert added["box"][3] == pytest.approx(round(2 * height / 3) - 1, abs=1)
    # The added item is the selected one: the Delete key takes it away.
    keys(browser, Keys.DELETE)
    items = correction(browser, b)["items"]
    assert [i["corners"] for i in items] == [i["corners"] for i in rec["items"]]
    # The selection went to the item before; the Delete button takes it.
    click(browser, "delete")
    items = correction(browser, b)["items"]
    assert [i["corners"] for i in items] == [rec["items"][0]["corners"]]
    click(browser, "delete")
    assert correction(browser, b)["content"] == "none", "no item left is no content"
    assert browser.find_element(By.ID, "delete").get_attribute("disabled")
    assert severe_logs(browser) == []


def test_blank_whole_undo_and_redo(batch, browser):
    b = open_scan(browser, batch, "photos-b.png")
    rec = record(browser, b)
    width, height = rec["width"], rec["height"]
    type_angle(browser, "0")
    click(browser, "blank")
    assert correction(browser, b)["content"] == "none"
    assert correction(browser, b)["items"] == []
    click(browser, "whole")
    whole = correction(browser, b)
    assert whole["content"] == "whole"
    assert whole["items"] == [{"corners": [[0, 0], [width, 0], [width, height], [0, height]],
                               "angle": 0, "box": [0, 0, width - 1, height - 1]}]

    def content():
        c = correction(browser, b)
        return c and (c["content"], len(c["items"]), round(c["items"][0]["angle"], 6)
                      if c["items"] else None)

    for step, want in (
            (lambda: click(browser, "undo"), ("none", 0, None)),
            (lambda: ctrl(browser, "z"), ("found", 2, 0)),
            (lambda: ctrl(browser, "z", shift=True), ("none", 0, None)),
            (lambda: ctrl(browser, "y"), ("whole", 1, 0)),
            (lambda: ctrl(browser, "z"), ("none", 0, None)),
            (lambda: click(browser, "redo"), ("whole", 1, 0))):
        step()
        assert content() == want
    assert browser.find_element(By.ID, "redo").get_attribute("disabled")
    # Undone to the start, no correction is left; the card is as detected.
    for _ in range(3):
        click(browser, "undo")
    assert correction(browser, b) is None
    assert browser.find_element(By.ID, "undo").get_attribute("disabled")
    click(browser, "redo")
    assert content() == ("found", 2, 0), "redo gives the typed angle back"
    # A new change after an undo drops what could be redone.
    click(browser, "undo")
    click(browser, "add")
    assert browser.find_element(By.ID, "redo").get_attribute("disabled")
    click(browser, "close")
    card = card_of(browser, "photos-b.png")
    assert "corrected" in card.text and card.get_attribute("data-reasons") == ""
    assert counts(browser)["corrected"] == "1"
    assert severe_logs(browser) == []


def test_previous_and_next(batch, browser):
    b = open_scan(browser, batch, "photos-b.png")
    order = browser.execute_script(
        "return [...document.querySelectorAll('#overview .card')].map(c => +c.dataset.index)")
    p = order.index(b)
    title = browser.find_element(By.ID, "title").get_attribute("textContent")
    assert title.endswith("(%d of %d)" % (p + 1, len(order))), title

    def shown():
        return browser.find_element(By.ID, "title").get_attribute("textContent")

    click(browser, "next")
    assert shown() != title and selected(browser) == order[p + 1]
    click(browser, "prev")
    assert shown() == title and selected(browser) == b
    keys(browser, Keys.PAGE_DOWN)
    assert selected(browser) == order[p + 1]
    keys(browser, Keys.PAGE_UP)
    assert shown() == title
    # Stepping does not open a failed scan.
    missing = index_of(browser, "missing.png")
    for _ in range(len(order)):
        click(browser, "prev")
        assert selected(browser) != missing and editing(browser)
    assert severe_logs(browser) == []


def test_stepping_passes_a_failed_scan(batch, browser):
    # Doubtful first: blank.png and missing.png come before the others.
    open_scan(browser, batch, "photos-a.png")
    for _ in range(3):
        click(browser, "prev")
    title = browser.find_element(By.ID, "title").get_attribute("textContent")
    assert "blank.png" in title, "prev stopped at %s (%s)" % (title, status(browser))


# ---- Import ------------------------------------------------------------------


def test_import(batch, browser, tmp_path):
    b = open_scan(browser, batch, "photos-b.png")
    a = index_of(browser, "photos-a.png")
    file_a = record(browser, a)["file"]
    file_b = record(browser, b)["file"]
    click(browser, "close")

    def line(file, content, items=()):
        return json.dumps({"file": file, "page": 0, "content": content, "items": list(items)})

    # Applied; a blank line is nothing; a scan of another batch is left out.
    good = tmp_path / "good.jsonl"
    good.write_text(line(file_a, "none") + "\n\n" + line("/elsewhere.png", "none") + "\n")
    browser.find_element(By.ID, "import").send_keys(str(good))
    WebDriverWait(browser, 5).until(lambda d: "mported" in status(d))
    assert correction(browser, a)["content"] == "none"
    assert "Imported 1 correction" in status(browser), status(browser)
    assert "1 line names a scan not in this batch" in status(browser), status(browser)
    assert counts(browser)["corrected"] == "1"
    assert "corrected" in card_of(browser, "photos-a.png").text

    # A file with one bad line changes nothing at all.
    kept = browser.execute_script("return window.kelReview.corrections()")
    square = [[10, 10], [60, 10], [60, 60], [10, 60]]
    for n, bad_line in enumerate((
            line(file_a, "maybe"),
            "{\"file\": ",
            json.dumps({"file": file_a, "page": -1, "content": "none", "items": []}),
            line(file_a, "found", [{"corners": square[:3]}]))):
        bad = tmp_path / ("bad%d.jsonl" % n)
        bad.write_text(line(file_b, "found", [{"corners": square}]) + "\n" + bad_line + "\n")
        browser.find_element(By.ID, "import").send_keys(str(bad))
        WebDriverWait(browser, 5).until(lambda d: bad.name in status(d))
        assert "refused" in status(browser) and "line 2" in status(browser), status(browser)
        assert browser.execute_script("return window.kelReview.corrections()") == kept, bad_line
    assert counts(browser)["corrected"] == "1"

    # An import is one undo step of the scan.
    open_card(browser, card_of(browser, "photos-a.png"))
    click(browser, "undo")
    assert correction(browser, a) is None
    assert browser.find_element(By.ID, "undo").get_attribute("disabled"), "more than one step"
    assert severe_logs(browser) == []


# ---- Reasons -----------------------------------------------------------------


def test_every_reason_and_the_page_label(reasons_batch, browser):
    open_page(browser, reasons_batch)
    shown = cards(browser)
    got = {int(c.get_attribute("data-index")): (c.get_attribute("data-reasons"),
                                                c.find_element(By.CSS_SELECTOR, ".reasons").text)
           for c in shown}
    assert got == {i: (codes, text) for i, (_, codes, text) in enumerate(REASON_SCANS)}
    pages = {int(c.get_attribute("data-index")): c.find_element(By.CSS_SELECTOR, ".page").text
             for c in shown if c.find_elements(By.CSS_SELECTOR, ".page")}
    assert pages == {9: "[0]", 10: "[1]"}, "[page] only where a file gives several scans"
    assert counts(browser)["doubtful"] == str(sum(bool(codes) for _, codes, _ in REASON_SCANS))
    # The editor's heading tells the reasons and the page too.
    open_card(browser, shown[[int(c.get_attribute("data-index")) for c in shown].index(10)])
    title = browser.find_element(By.ID, "title").get_attribute("textContent")
    assert title.startswith(record(browser, 10)["file"] + " [1] ("), title
    click(browser, "close")
    open_card(browser, shown[0])
    assert browser.find_element(By.ID, "why").get_attribute("textContent") == REASON_SCANS[1][2]
    assert severe_logs(browser) == []


# ---- Touch -------------------------------------------------------------------


def test_a_finger_drags_a_corner(batch, browser):
    b = open_scan(browser, batch, "one.png")
    sx, sy = screen_scale(browser)
    x, y = browser.execute_script(
        "const r = arguments[0].getBoundingClientRect();"
        "return [r.x + r.width / 2, r.y + r.height / 2];", handle(browser, 0, "c1"))
    start = record(browser, b)["items"][0]["corners"]

    def touch(kind, points):
        browser.execute_cdp_cmd("Input.dispatchTouchEvent", {"type": kind, "touchPoints": points})

    touch("touchStart", [{"x": x, "y": y}])
    for k in range(1, 6):
        touch("touchMove", [{"x": x + 4 * k, "y": y - 3 * k}])
    touch("touchEnd", [])
    c = correction(browser, b)
    assert c is not None, "the finger's drag changed nothing"
    corners = c["items"][0]["corners"]
    assert corners[1] == pytest.approx([start[1][0] + 20 / sx, start[1][1] - 15 / sy], abs=1.5)
    assert corners[3] == pytest.approx(start[3], abs=0.01), "the opposite corner moved"
    assert severe_logs(browser) == []


# ---- A large batch -----------------------------------------------------------


def test_two_thousand_scans(big_batch, browser):
    began = time.monotonic()
    open_page(browser, big_batch, fresh=False)
    WebDriverWait(browser, 60).until(
        lambda d: d.execute_script("return document.querySelectorAll('#overview .card').length")
        == BIG)
    spent = time.monotonic() - began
    timing = browser.execute_script(
        "const n = performance.getEntriesByType('navigation')[0];"
        "return [n.domContentLoadedEventEnd, n.loadEventEnd];")
    print("%d scans shown in %.2f s (DOMContentLoaded %.0f ms, load %.0f ms)"
          % (BIG, spent, *timing))
    indices = browser.execute_script(
        "return [...document.querySelectorAll('#overview .card')].map(c => +c.dataset.index)")
    assert sorted(indices) == list(range(BIG))
    assert counts(browser)["all"] == str(BIG)
    keys(browser, Keys.END)
    assert selected(browser) == indices[-1]
    in_view = browser.execute_script(
        "const r = document.querySelector('.card.selected').getBoundingClientRect();"
        "return r.top >= 0 && r.bottom <= innerHeight;")
    assert in_view, "End did not bring the last card into view"
    assert severe_logs(browser) == []
