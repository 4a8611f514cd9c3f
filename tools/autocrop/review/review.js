// The review page of an autocrop batch: every scan with the items found on
// it, doubtful ones first; an editor to correct a scan's items; the
// corrections kept in localStorage as they are made and exported as JSON lines
// for `autocrop --items-from`.
//
// Reads window.KEL_REVIEW (records.js). Nothing from a record is ever parsed
// as markup: texts go through textContent, values through attributes.
// Coordinates are source pixels, origin at the top-left corner of the first
// pixel; angles are degrees, positive clockwise on screen, in (-45, 45].
(() => {
  "use strict";

  const kLowScore = 0.5;          // an item scored below this is doubtful
  const kNeighbours = 10;         // a scan's item count is compared with this many around it
  const kNeighboursAgree = 5;     // ... when at least this many share their median
  const kHandleRadius = 9;        // CSS pixels, for a mouse
  const kTouchHandleRadius = 14;  // CSS pixels, for a finger
  const kTurnHandleGap = 30;      // CSS pixels from the top side's middle to the turn handle
  const kLabelSize = 15;          // CSS pixels, the editor's item numbers
  const kMinSide = 2;             // source pixels: no drag makes a side shorter
  const kUndoDepth = 200;
  const kMaxLine = 1 << 20;       // bytes; longer import lines are refused
  const kMaxItems = 10000;
  const SVG = "http://www.w3.org/2000/svg";

  const $ = (id) => document.getElementById(id);
  const statusLine = $("status");
  const say = (text) => { statusLine.textContent = text; };

  const data = window.KEL_REVIEW;
  if (!data || !Array.isArray(data.records)) {
    say("records.js is missing or unreadable: there is nothing to review here.");
    return;
  }
  const records = data.records;
  const storageKey = "kel-review:" + data.batch;

  // ---- Geometry ----------------------------------------------------------

  // The item's own axes: u along its top side, v down its left side.
  function axes(angle) {
    const r = (angle * Math.PI) / 180;
    const c = Math.cos(r);
    const s = Math.sin(r);
    return { u: [c, s], v: [-s, c] };
  }

  // Keeps the angle in (-45, 45]: a quarter turn with width and height
  // swapped is the same rectangle, seen from another corner.
  function normalise(item) {
    while (item.angle > 45) {
      item.angle -= 90;
      [item.w, item.h] = [item.h, item.w];
    }
    while (item.angle <= -45) {
      item.angle += 90;
      [item.w, item.h] = [item.h, item.w];
    }
    return item;
  }

  // An item as the editor holds it: centre, sides, angle. `fixed` keeps the
  // corners as read until the item is changed, so that an untouched item is
  // exported exactly as found.
  function cornersOf(item) {
    if (item.fixed) return item.fixed;
    const { u, v } = axes(item.angle);
    const hw = item.w / 2;
    const hh = item.h / 2;
    return [[-1, -1], [1, -1], [1, 1], [-1, 1]].map(([a, b]) => [
      item.cx + a * hw * u[0] + b * hh * v[0],
      item.cy + a * hw * u[1] + b * hh * v[1],
    ]);
  }

  function itemFromCorners(corners, angle) {
    const [p0, p1, p2, p3] = corners;
    const top = [p1[0] - p0[0] + p2[0] - p3[0], p1[1] - p0[1] + p2[1] - p3[1]];
    const left = [p3[0] - p0[0] + p2[0] - p1[0], p3[1] - p0[1] + p2[1] - p1[1]];
    const item = {
      cx: (p0[0] + p1[0] + p2[0] + p3[0]) / 4,
      cy: (p0[1] + p1[1] + p2[1] + p3[1]) / 4,
      w: Math.hypot(top[0], top[1]) / 2,
      h: Math.hypot(left[0], left[1]) / 2,
      angle: (Math.atan2(top[1], top[0]) * 180) / Math.PI,
      fixed: null,
    };
    if (item.angle > -45 && item.angle <= 45) {
      // Corners already in the convention: keep them, and the angle given
      // with them when it is one.
      item.fixed = corners.map((p) => [p[0], p[1]]);
      if (Number.isFinite(angle) && angle > -45 && angle <= 45) item.angle = angle;
    } else {
      normalise(item);
    }
    return item;
  }

  function wholeItem(rec) {
    return { cx: rec.width / 2, cy: rec.height / 2, w: rec.width, h: rec.height, angle: 0, fixed: null };
  }

  // The inclusive box of the pixels whose centres lie inside the corners'
  // extent, cut to the image.
  function boxOf(corners, width, height) {
    const xs = corners.map((p) => p[0]);
    const ys = corners.map((p) => p[1]);
    const cut = (value, end) => Math.min(Math.max(value, 0), Math.max(end - 1, 0));
    const l = cut(Math.round(Math.min(...xs)), width);
    const t = cut(Math.round(Math.min(...ys)), height);
    const r = Math.max(l, cut(Math.round(Math.max(...xs)) - 1, width));
    const b = Math.max(t, cut(Math.round(Math.max(...ys)) - 1, height));
    return [l, t, r, b];
  }

  const pointsText = (corners) => corners.map((p) => p[0] + "," + p[1]).join(" ");
  const cloneItem = (it) => ({ ...it, fixed: it.fixed && it.fixed.map((p) => [p[0], p[1]]) });
  const cloneState = (s) => ({ content: s.content, items: s.items.map(cloneItem) });

  // ---- Records, corrections and their lines ------------------------------

  const failed = (rec) => rec.error !== undefined && rec.error !== null;
  const keyOf = (file, page) => file + "\u0000" + page;
  const indexOf = new Map(records.map((rec, i) => [keyOf(rec.file, rec.page), i]));

  // What the detection found, as an editable state.
  function detected(i) {
    const rec = records[i];
    const items = (rec.items || []).map((it) => itemFromCorners(it.corners, it.angle));
    return { content: rec.content || "none", items };
  }

  const corrections = new Map(); // record index -> {content, items}
  const stateOf = (i) => corrections.get(i) || detected(i);

  // A correction as a line of corrections.jsonl; `round` rounds its numbers
  // to 3 decimals, as exported.
  function lineOf(i, state, round) {
    const rec = records[i];
    const r = round ? (x) => Math.round(x * 1000) / 1000 : (x) => x;
    return {
      file: rec.file,
      page: rec.page,
      content: state.content,
      items: state.items.map((it) => {
        const corners = cornersOf(it);
        return {
          corners: corners.map((p) => [r(p[0]), r(p[1])]),
          angle: r(it.angle),
          box: boxOf(corners, rec.width, rec.height),
        };
      }),
    };
  }

  // Checks one line's object; returns {index, state}, index -1 for a scan
  // that is not in this batch, or throws with the reason.
  function parseLine(obj) {
    if (obj === null || typeof obj !== "object" || Array.isArray(obj)) throw new Error("not a JSON object");
    if (typeof obj.file !== "string") throw new Error('"file" is not a string');
    if (!Number.isInteger(obj.page) || obj.page < 0) throw new Error('"page" is not a whole number >= 0');
    if (!["found", "none", "whole"].includes(obj.content)) {
      throw new Error('"content" is not "found", "none" or "whole"');
    }
    if (!Array.isArray(obj.items)) throw new Error('"items" is not an array');
    if (obj.items.length > kMaxItems) throw new Error("more than " + kMaxItems + " items");
    const items = obj.items.map((it, k) => {
      const c = it && it.corners;
      const good = Array.isArray(c) && c.length === 4 &&
        c.every((p) => Array.isArray(p) && p.length === 2 && p.every(Number.isFinite));
      if (!good) throw new Error("item " + (k + 1) + ": corners are not 4 pairs of finite numbers");
      return itemFromCorners(c, it.angle);
    });
    const index = indexOf.get(keyOf(obj.file, obj.page));
    return { index: index === undefined ? -1 : index, state: { content: obj.content, items } };
  }

  // ---- Doubts ------------------------------------------------------------

  const detectedCount = (rec) => (rec.items || []).length;

  // The lower median of the item counts of the kNeighbours scans around
  // scan p (of those that did not fail), if at least kNeighboursAgree of
  // them have that count.
  function neighboursMedians() {
    const ok = [];
    records.forEach((rec, i) => { if (!failed(rec)) ok.push(i); });
    const medians = new Map();
    ok.forEach((i, p) => {
      const start = Math.max(0, Math.min(p - kNeighbours / 2, ok.length - kNeighbours - 1));
      const counts = [];
      for (let q = start; q < ok.length && counts.length < kNeighbours; ++q) {
        if (q !== p) counts.push(detectedCount(records[ok[q]]));
      }
      if (counts.length < kNeighboursAgree) return;
      counts.sort((a, b) => a - b);
      const median = counts[(counts.length - 1) >> 1];
      if (counts.filter((c) => c === median).length >= kNeighboursAgree) medians.set(i, median);
    });
    return medians;
  }

  const plural = (n, one, many) => n + " " + (n === 1 ? one : many);

  function findReasons() {
    const medians = neighboursMedians();
    return records.map((rec, i) => {
      const reasons = [];
      const add = (code, text) => reasons.push({ code, text });
      if (failed(rec)) {
        add("failed", String(rec.error));
        return reasons;
      }
      if (rec.content === "none") add("none", "no content");
      if (rec.content === "whole") add("whole", "whole image");
      (rec.items || []).forEach((it, k) => {
        if (it.basis === "content") add("content", "item " + (k + 1) + " found from its content");
      });
      (rec.items || []).forEach((it, k) => {
        if (typeof it.score === "number" && it.score < kLowScore) {
          add("lowscore", "item " + (k + 1) + " scored " + it.score.toFixed(2));
        }
      });
      (rec.items || []).forEach((it, k) => {
        if (it.touches_border) add("border", "item " + (k + 1) + " touches the border");
      });
      const median = medians.get(i);
      if (median !== undefined && median !== detectedCount(rec)) {
        add("count", plural(detectedCount(rec), "item", "items") + ", neighbours " + median);
      }
      return reasons;
    });
  }

  const reasons = findReasons();
  const doubtful = (i) => reasons[i].length > 0 && !corrections.has(i);

  // ---- Keeping the corrections -------------------------------------------

  function save() {
    const scans = [];
    for (const [i, state] of corrections) scans.push({ index: i, ...lineOf(i, state, false) });
    try {
      localStorage.setItem(storageKey, JSON.stringify({ version: 1, scans }));
      return true;
    } catch (err) {
      say("The corrections could not be kept in this browser (" + err.message + "): export them.");
      return false;
    }
  }

  function restore() {
    let saved = null;
    try {
      saved = JSON.parse(localStorage.getItem(storageKey) || "null");
    } catch (err) {
      say("The saved corrections are unreadable and were left aside: " + err.message);
      return;
    }
    if (!saved || !Array.isArray(saved.scans)) return;
    let kept = 0;
    for (const entry of saved.scans) {
      try {
        const { index, state } = parseLine(entry);
        if (index >= 0) {
          corrections.set(index, state);
          ++kept;
        }
      } catch (err) {
        // A saved scan the page cannot read is skipped; the others still count.
      }
    }
    if (kept) say(plural(kept, "correction", "corrections") + " restored from this browser.");
  }

  restore();

  // ---- Overview ----------------------------------------------------------

  const overview = $("overview");
  const filterButtons = [...document.querySelectorAll("#filters button[data-filter]")];
  let filter = "all";
  let selected = -1;

  function el(tag, className, text) {
    const node = document.createElement(tag);
    if (className) node.className = className;
    if (text !== undefined) node.textContent = text;
    return node;
  }

  function svgEl(tag, attrs) {
    const node = document.createElementNS(SVG, tag);
    for (const name in attrs) node.setAttribute(name, attrs[name]);
    return node;
  }

  // Show the page with the name where a file gives several scans (or a scan
  // of a page other than the first).
  const pagesOfFile = new Map();
  for (const rec of records) pagesOfFile.set(rec.file, (pagesOfFile.get(rec.file) || 0) + 1);
  const showPage = (rec) => pagesOfFile.get(rec.file) > 1 || rec.page > 0;
  const nameOf = (rec) => rec.file + (showPage(rec) ? " [" + rec.page + "]" : "");

  // Doubtful scans first, in input order; then the others. Fixed at load, so
  // that a scan does not move away while it is being corrected.
  const order = [];
  records.forEach((rec, i) => { if (doubtful(i)) order.push(i); });
  records.forEach((rec, i) => { if (!doubtful(i)) order.push(i); });

  const cards = new Array(records.length);

  function drawMarks(svg, rec, state) {
    svg.replaceChildren();
    const size = Math.max(rec.width, rec.height) / 14;
    state.items.forEach((it, k) => {
      const corners = cornersOf(it);
      svg.append(svgEl("polygon", { class: "item", points: pointsText(corners) }));
      const label = svgEl("text", { class: "label", x: it.cx, y: it.cy, "font-size": size });
      label.textContent = String(k + 1);
      svg.append(label);
    });
  }

  function buildCard(i) {
    const rec = records[i];
    const card = el("div", "card");
    card.dataset.index = i;
    const frame = el("div", "frame");
    if (rec.thumb && rec.width > 0 && rec.height > 0) {
      const pic = el("div", rec.width >= rec.height ? "pic wide" : "pic tall");
      pic.style.aspectRatio = rec.width + " / " + rec.height;
      const img = document.createElement("img");
      img.loading = "lazy";
      img.decoding = "async";
      img.alt = "";
      if (Array.isArray(rec.thumb_size)) {
        img.width = rec.thumb_size[0];
        img.height = rec.thumb_size[1];
      }
      img.src = rec.thumb;
      const marks = svgEl("svg", {
        class: "marks",
        viewBox: "0 0 " + rec.width + " " + rec.height,
        preserveAspectRatio: "none",
      });
      pic.append(img, marks);
      frame.append(pic);
    } else {
      frame.append(el("div", "nothumb", failed(rec) ? "failed" : "no picture"));
    }
    const caption = el("div", "caption");
    // The folder dimmed, the file's own name bright; the text is the full name.
    const name = el("div", "name");
    const cut = rec.file.lastIndexOf("/") + 1;
    name.append(el("span", "folder", rec.file.slice(0, cut)), rec.file.slice(cut));
    name.title = nameOf(rec);
    caption.append(name);
    if (showPage(rec)) caption.append(el("span", "page", "[" + rec.page + "]"));
    caption.append(el("div", "count"), el("div", "reasons"));
    card.append(frame, caption);
    cards[i] = card;
    updateCard(i);
    return card;
  }

  function matches(i) {
    switch (filter) {
      case "doubtful": return doubtful(i);
      case "corrected": return corrections.has(i);
      case "failed": return failed(records[i]);
      default: return true;
    }
  }

  // Brings card i up to date with its correction, without reading layout.
  function updateCard(i) {
    const card = cards[i];
    const rec = records[i];
    const corrected = corrections.has(i);
    const state = stateOf(i);
    const marks = card.querySelector("svg.marks");
    if (marks) drawMarks(marks, rec, state);
    card.querySelector(".count").textContent = failed(rec) ? "" : plural(state.items.length, "item", "items");
    const why = card.querySelector(".reasons");
    if (corrected) {
      why.textContent = "corrected";
      card.dataset.reasons = "";
    } else {
      why.textContent = reasons[i].map((r) => r.text).join("; ");
      card.dataset.reasons = reasons[i].map((r) => r.code).join(" ");
    }
    card.classList.toggle("corrected", corrected);
    card.classList.toggle("doubtful", doubtful(i));
    card.classList.toggle("failed", failed(rec));
    card.hidden = !matches(i);
  }

  function updateCounts() {
    let doubts = 0;
    let fails = 0;
    records.forEach((rec, i) => {
      if (doubtful(i)) ++doubts;
      if (failed(rec)) ++fails;
    });
    const counts = { all: records.length, doubtful: doubts, corrected: corrections.size, failed: fails };
    for (const button of filterButtons) {
      button.querySelector(".count").textContent = String(counts[button.dataset.filter]);
      button.classList.toggle("active", button.dataset.filter === filter);
    }
  }

  function setFilter(name) {
    filter = name;
    for (const i of order) cards[i].hidden = !matches(i);
    updateCounts();
    if (selected >= 0 && cards[selected].hidden) select(-1);
  }

  const visible = () => order.filter((i) => !cards[i].hidden);

  function select(i, scroll = true) {
    if (selected >= 0) cards[selected].classList.remove("selected");
    selected = i;
    if (i < 0) return;
    cards[i].classList.add("selected");
    if (scroll) cards[i].scrollIntoView({ block: "nearest" });
  }

  // Cards in a row, read from the grid's resolved columns (one read, at a
  // key press).
  function columns() {
    const tracks = getComputedStyle(overview).gridTemplateColumns.split(" ").filter(Boolean);
    return Math.max(1, tracks.length);
  }

  function moveSelection(key) {
    const shown = visible();
    if (!shown.length) return;
    let p = shown.indexOf(selected);
    if (p < 0) {
      select(shown[0]);
      return;
    }
    const step = { ArrowLeft: -1, ArrowRight: 1, ArrowUp: -columns(), ArrowDown: columns() }[key];
    if (key === "Home") p = 0;
    else if (key === "End") p = shown.length - 1;
    else if (p + step >= 0 && p + step < shown.length) p += step;
    select(shown[p]);
  }

  function buildOverview() {
    const all = document.createDocumentFragment();
    for (const i of order) all.append(buildCard(i));
    overview.append(all);
    updateCounts();
  }

  overview.addEventListener("click", (e) => {
    const card = e.target.closest(".card");
    if (card) select(Number(card.dataset.index), false);
  });
  overview.addEventListener("dblclick", (e) => {
    const card = e.target.closest(".card");
    if (card) openScan(Number(card.dataset.index));
  });
  for (const button of filterButtons) {
    button.addEventListener("click", () => setFilter(button.dataset.filter));
  }

  // ---- Editor ------------------------------------------------------------

  const editor = $("editor");
  const stage = $("stage");
  const sheet = $("sheet");
  const view = $("view");
  const drawing = $("drawing");
  const angleInput = $("angle");
  let current = -1;  // the open scan
  let chosen = -1;   // its selected item
  let scale = 1;     // CSS pixels per source pixel
  let drag = null;
  let shownAngle = "";  // the angle as the editor last wrote it into the box
  const histories = new Map(); // record index -> {undo, redo}: kept for the session only

  const handleRadius = () =>
    (window.matchMedia("(pointer: coarse)").matches ? kTouchHandleRadius : kHandleRadius) / scale;

  function historyOf(i) {
    if (!histories.has(i)) histories.set(i, { undo: [], redo: [] });
    return histories.get(i);
  }

  const snapshot = (i) => (corrections.has(i) ? cloneState(corrections.get(i)) : null);

  // Starts a change of the open scan: remembers it for undo and returns the
  // correction to change, made from the detection on the first change.
  function beginChange() {
    const h = historyOf(current);
    h.undo.push(snapshot(current));
    if (h.undo.length > kUndoDepth) h.undo.shift();
    h.redo.length = 0;
    if (!corrections.has(current)) corrections.set(current, detected(current));
    return corrections.get(current);
  }

  function endChange() {
    const state = corrections.get(current);
    if (state && state.items.length === 0 && state.content !== "none") state.content = "none";
    if (save()) say("Saved: " + plural(corrections.size, "scan", "scans") + " corrected.");
    refreshEditor();
    updateCard(current);
    updateCounts();
  }

  function change(edit) {
    edit(beginChange());
    endChange();
  }

  function travel(from, to) {
    const h = historyOf(current);
    if (!h[from].length) return;
    h[to].push(snapshot(current));
    const state = h[from].pop();
    if (state) corrections.set(current, state);
    else corrections.delete(current);
    const count = stateOf(current).items.length;
    if (chosen >= count) chosen = count - 1;
    endChange();
  }
  const undo = () => travel("undo", "redo");
  const redo = () => travel("redo", "undo");

  function fit() {
    const rec = records[current];
    const box = stage.getBoundingClientRect();
    const room = 16;
    scale = Math.max(0.01, Math.min((box.width - room) / rec.width, (box.height - room) / rec.height));
    sheet.style.width = rec.width * scale + "px";
    sheet.style.height = rec.height * scale + "px";
  }

  function refreshEditor() {
    const rec = records[current];
    const state = stateOf(current);
    const corrected = corrections.has(current);
    $("title").textContent = nameOf(rec) + " (" + (order.indexOf(current) + 1) + " of " + records.length + ")";
    const why = $("why");
    why.textContent = corrected ? "corrected" : reasons[current].map((r) => r.text).join("; ");
    why.classList.toggle("corrected", corrected);
    const item = state.items[chosen];
    angleInput.disabled = !item;
    angleInput.value = item ? String(Math.round(item.angle * 1000) / 1000) : "";
    shownAngle = angleInput.value;
    $("delete").disabled = !item;
    $("undo").disabled = !historyOf(current).undo.length;
    $("redo").disabled = !historyOf(current).redo.length;
    draw(state);
  }

  function draw(state) {
    const r = handleRadius();
    const nodes = [];
    const handles = [];
    state.items.forEach((it, k) => {
      const corners = cornersOf(it);
      const mine = k === chosen ? " chosen" : "";
      nodes.push(svgEl("polygon", { class: "item" + mine, "data-item": k, points: pointsText(corners) }));
      const { u, v } = axes(it.angle);
      const inset = (kLabelSize * 0.9) / scale;
      const label = svgEl("text", {
        class: "label" + mine,
        x: corners[0][0] + (u[0] + v[0]) * inset,
        y: corners[0][1] + (u[1] + v[1]) * inset,
        "font-size": kLabelSize / scale,
      });
      label.textContent = String(k + 1);
      nodes.push(label);
      const mid = (a, b) => [(a[0] + b[0]) / 2, (a[1] + b[1]) / 2];
      const sides = [mid(corners[0], corners[1]), mid(corners[1], corners[2]),
        mid(corners[2], corners[3]), mid(corners[3], corners[0])];
      const gap = kTurnHandleGap / scale;
      const turn = [sides[0][0] - v[0] * gap, sides[0][1] - v[1] * gap];
      handles.push(svgEl("line", {
        class: "stem" + mine, x1: sides[0][0], y1: sides[0][1], x2: turn[0], y2: turn[1],
      }));
      const handle = (name, p, kind) => handles.push(svgEl("circle", {
        class: "handle " + kind + mine, "data-item": k, "data-handle": name, cx: p[0], cy: p[1], r,
      }));
      corners.forEach((p, c) => handle("c" + c, p, "corner"));
      sides.forEach((p, s) => handle("s" + s, p, "side"));
      handle("rot", turn, "turn");
    });
    drawing.replaceChildren(...nodes, ...handles);
  }

  function openScan(i) {
    const rec = records[i];
    if (!openable(i)) {
      say("This scan failed and has no picture to correct: " + String(rec.error || "no view"));
      return;
    }
    select(i, false);
    current = i;
    chosen = stateOf(i).items.length ? 0 : -1;
    drag = null;
    drawing.setAttribute("viewBox", "0 0 " + rec.width + " " + rec.height);
    view.src = rec.view;
    editor.hidden = false;
    document.body.classList.add("editing");
    fit();
    refreshEditor();
  }

  function closeScan() {
    if (current < 0) return;
    const i = current;
    current = -1;
    drag = null;
    editor.hidden = true;
    document.body.classList.remove("editing");
    view.removeAttribute("src");
    select(i);
  }

  // Whether scan i has a picture to correct.
  function openable(i) {
    const rec = records[i];
    return !failed(rec) && Boolean(rec.view) && rec.width > 0 && rec.height > 0;
  }

  // The next scan of the shown order that can be opened, passing failed
  // ones; none past the ends.
  function step(by) {
    const shown = visible();
    const list = shown.includes(current) ? shown : order;
    for (let p = list.indexOf(current) + by; p >= 0 && p < list.length; p += by) {
      if (openable(list[p])) {
        openScan(list[p]);
        return;
      }
    }
  }

  function toSource(e) {
    const m = drawing.getScreenCTM().inverse();
    const p = new DOMPoint(e.clientX, e.clientY).matrixTransform(m);
    return [p.x, p.y];
  }

  // The item of a drag, from the item as it was at the start and the
  // pointer's travel d in source pixels.
  function dragged(kind, start, from, d, pointer) {
    const it = cloneItem(from);
    it.fixed = null;
    const { u, v } = axes(from.angle);
    const along = (w) => d[0] * w[0] + d[1] * w[1];
    if (kind === "move") {
      it.cx += d[0];
      it.cy += d[1];
    } else if (kind[0] === "c") {
      // The opposite corner stays; the dragged one follows the pointer.
      const k = Number(kind[1]);
      const corners = cornersOf(from);
      const fixed = corners[(k + 2) % 4];
      const moved = [corners[k][0] + d[0], corners[k][1] + d[1]];
      const su = k === 1 || k === 2 ? 1 : -1;
      const sv = k >= 2 ? 1 : -1;
      const rel = [moved[0] - fixed[0], moved[1] - fixed[1]];
      it.w = Math.max(kMinSide, su * (rel[0] * u[0] + rel[1] * u[1]));
      it.h = Math.max(kMinSide, sv * (rel[0] * v[0] + rel[1] * v[1]));
      it.cx = fixed[0] + (su * it.w * u[0] + sv * it.h * v[0]) / 2;
      it.cy = fixed[1] + (su * it.w * u[1] + sv * it.h * v[1]) / 2;
    } else if (kind[0] === "s") {
      // The opposite side stays; the dragged one moves along its normal.
      const s = Number(kind[1]);
      const axis = s === 0 || s === 2 ? v : u;
      const sign = s === 1 || s === 2 ? 1 : -1;
      const old = s === 0 || s === 2 ? from.h : from.w;
      const size = Math.max(kMinSide, old + sign * along(axis));
      if (s === 0 || s === 2) it.h = size;
      else it.w = size;
      it.cx = from.cx + (sign * (size - old) * axis[0]) / 2;
      it.cy = from.cy + (sign * (size - old) * axis[1]) / 2;
    } else if (kind === "rot") {
      const a0 = Math.atan2(start[1] - from.cy, start[0] - from.cx);
      const a1 = Math.atan2(pointer[1] - from.cy, pointer[0] - from.cx);
      it.angle = from.angle + ((a1 - a0) * 180) / Math.PI;
      normalise(it);
    }
    return it;
  }

  drawing.addEventListener("pointerdown", (e) => {
    if (e.button !== 0 || current < 0) return;
    const k = e.target.dataset ? e.target.dataset.item : undefined;
    if (k === undefined) {
      chosen = -1;
      refreshEditor();
      return;
    }
    e.preventDefault();
    chosen = Number(k);
    const from = cloneItem(stateOf(current).items[chosen]);
    drag = { kind: e.target.dataset.handle || "move", start: toSource(e), from, began: false };
    drawing.setPointerCapture(e.pointerId);
    refreshEditor();
  });

  drawing.addEventListener("pointermove", (e) => {
    if (!drag) return;
    const p = toSource(e);
    const d = [p[0] - drag.start[0], p[1] - drag.start[1]];
    if (!drag.began) {
      if (d[0] === 0 && d[1] === 0) return;
      drag.began = true;
      const state = beginChange();
      if (state.content === "whole") state.content = "found";
    }
    corrections.get(current).items[chosen] = dragged(drag.kind, drag.start, drag.from, d, p);
    draw(stateOf(current));
  });

  function endDrag(e) {
    if (!drag) return;
    const began = drag.began;
    drag = null;
    if (drawing.hasPointerCapture(e.pointerId)) drawing.releasePointerCapture(e.pointerId);
    if (began) endChange();
  }
  drawing.addEventListener("pointerup", endDrag);
  drawing.addEventListener("pointercancel", endDrag);

  // Enter and the change event both come here: the box still showing what
  // the editor wrote into it means nothing was typed.
  function setAngle() {
    const item = stateOf(current).items[chosen];
    const typed = angleInput.value.trim() === "" ? NaN : Number(angleInput.value);
    if (!item || !Number.isFinite(typed) || angleInput.value === shownAngle) return;
    const turned = normalise({ ...cloneItem(item), angle: typed, fixed: null });
    if (turned.angle === item.angle && turned.w === item.w && turned.h === item.h) return;
    change((state) => {
      if (state.content === "whole") state.content = "found";
      state.items[chosen] = turned;
    });
  }
  angleInput.addEventListener("change", setAngle);
  angleInput.addEventListener("keydown", (e) => {
    if (e.key === "Enter") setAngle();
  });

  function addItem() {
    const rec = records[current];
    change((state) => {
      state.items.push({ cx: rec.width / 2, cy: rec.height / 2, w: rec.width / 3, h: rec.height / 3, angle: 0, fixed: null });
      state.content = "found";
      chosen = state.items.length - 1;
    });
  }

  function deleteItem() {
    if (chosen < 0 || chosen >= stateOf(current).items.length) return;
    change((state) => {
      state.items.splice(chosen, 1);
      chosen = Math.min(chosen, state.items.length - 1);
    });
  }

  function nudge(dx, dy) {
    if (chosen < 0 || chosen >= stateOf(current).items.length) return;
    change((state) => {
      const it = state.items[chosen];
      state.items[chosen] = { ...cloneItem(it), cx: it.cx + dx, cy: it.cy + dy, fixed: null };
      if (state.content === "whole") state.content = "found";
    });
  }

  const buttons = {
    add: addItem,
    delete: deleteItem,
    blank: () => change((state) => {
      state.content = "none";
      state.items = [];
      chosen = -1;
    }),
    whole: () => change((state) => {
      state.content = "whole";
      state.items = [wholeItem(records[current])];
      chosen = 0;
    }),
    undo,
    redo,
    prev: () => step(-1),
    next: () => step(1),
    close: closeScan,
  };
  for (const id in buttons) $(id).addEventListener("click", buttons[id]);

  window.addEventListener("resize", () => {
    if (current >= 0) {
      fit();
      draw(stateOf(current));
    }
  });

  // ---- Keyboard ----------------------------------------------------------

  document.addEventListener("keydown", (e) => {
    const typing = e.target instanceof HTMLInputElement && e.target.type !== "file";
    if (current >= 0) {
      const ctrl = e.ctrlKey || e.metaKey;
      const key = e.key.length === 1 ? e.key.toLowerCase() : e.key;
      if (key === "Escape") {
        if (typing) e.target.blur();
        closeScan();
      } else if (typing) {
        return;
      } else if (ctrl && key === "z") {
        if (e.shiftKey) redo();
        else undo();
      } else if (ctrl && key === "y") {
        redo();
      } else if (key === "Delete" || key === "Backspace") {
        deleteItem();
      } else if (key === "PageUp") {
        step(-1);
      } else if (key === "PageDown") {
        step(1);
      } else if (key.startsWith("Arrow")) {
        const by = e.shiftKey ? 10 : 1;
        const d = { ArrowLeft: [-by, 0], ArrowRight: [by, 0], ArrowUp: [0, -by], ArrowDown: [0, by] }[key];
        nudge(d[0], d[1]);
      } else {
        return;
      }
      e.preventDefault();
      return;
    }
    if (typing || e.target instanceof HTMLButtonElement && e.key === "Enter") return;
    if (["ArrowLeft", "ArrowRight", "ArrowUp", "ArrowDown", "Home", "End"].includes(e.key)) {
      moveSelection(e.key);
      e.preventDefault();
    } else if (e.key === "Enter" && selected >= 0) {
      openScan(selected);
      e.preventDefault();
    }
  });

  // ---- Export and import -------------------------------------------------

  function exportText() {
    const done = [...corrections.keys()].sort((a, b) => a - b);
    return done.map((i) => JSON.stringify(lineOf(i, corrections.get(i), true)) + "\n").join("");
  }

  $("export").addEventListener("click", () => {
    if (!corrections.size) {
      say("No scan is corrected: there is nothing to export.");
      return;
    }
    const url = URL.createObjectURL(new Blob([exportText()], { type: "application/jsonl" }));
    const link = document.createElement("a");
    link.href = url;
    link.download = "corrections.jsonl";
    document.body.append(link);
    link.click();
    link.remove();
    setTimeout(() => URL.revokeObjectURL(url), 60000);
    say("Exported " + plural(corrections.size, "correction", "corrections") + " to corrections.jsonl.");
  });

  // Reads corrections.jsonl back. A file with a line the page cannot read
  // changes nothing; lines naming scans of another batch are left out.
  async function importFile(file) {
    const text = await file.text();
    const found = [];
    let others = 0;
    const lines = text.split("\n");
    for (let n = 0; n < lines.length; ++n) {
      const line = lines[n].replace(/\r$/, "");
      if (!line.trim()) continue;
      try {
        if (line.length > kMaxLine) throw new Error("longer than 1 MiB");
        let obj;
        try {
          obj = JSON.parse(line);
        } catch (err) {
          throw new Error("not JSON");
        }
        const parsed = parseLine(obj);
        if (parsed.index < 0) ++others;
        else found.push(parsed);
      } catch (err) {
        say("Import of " + file.name + " refused, nothing changed: line " + (n + 1) + ": " + err.message + ".");
        return;
      }
    }
    for (const { index, state } of found) {
      const h = historyOf(index);
      h.undo.push(snapshot(index));
      h.redo.length = 0;
      corrections.set(index, state);
    }
    save();
    for (const { index } of found) updateCard(index);
    updateCounts();
    if (current >= 0) {
      chosen = Math.min(chosen, stateOf(current).items.length - 1);
      refreshEditor();
    }
    say("Imported " + plural(found.length, "correction", "corrections") + " from " + file.name +
      (others ? "; " + plural(others, "line names a scan", "lines name scans") + " not in this batch, left out." : "."));
  }

  const importInput = $("import");
  importInput.addEventListener("change", () => {
    const file = importInput.files[0];
    importInput.value = "";
    if (file) importFile(file).catch((err) => say("Import of " + file.name + " failed: " + err.message));
  });

  // ---- Start -------------------------------------------------------------

  buildOverview();
  if (order.length) select(order[0], false);

  window.kelReview = {
    records,
    corrections: () => records.map((rec, i) => (corrections.has(i) ? lineOf(i, corrections.get(i), false) : null)),
    exportText,
  };
})();
