"""The items detection judged on the real scans: runs autocrop --items on every
scan of the corpus at its true resolution and compares the items with the
objects recorded in tests/items/real-scans.json.

Per scan: the items (count, content), the IoU of the union of the items' boxes
with the union of the objects' boxes, the same for the native rectangle, and the
items matched one-to-one to objects at box IoU >= 0.9. With --floors, exits 1
when a scan's items-union IoU is below the floor stored for it, or fewer of
its objects are matched than its matched_floor."""

import argparse
import json
import os
import subprocess
import sys
from concurrent.futures import ThreadPoolExecutor

MATCH_IOU = 0.9
SKIP = 77  # what --floors returns without the corpus; the test counts it as skipped


def area_iou(boxes_a, boxes_b):
    """IoU of the pixel sets covered by two lists of inclusive boxes."""
    edges_x = sorted({v for l, t, r, b in boxes_a + boxes_b for v in (l, r + 1)})
    edges_y = sorted({v for l, t, r, b in boxes_a + boxes_b for v in (t, b + 1)})

    def covers(boxes, x, y):
        return any(l <= x <= r and t <= y <= b for l, t, r, b in boxes)

    inter = union = 0
    for x0, x1 in zip(edges_x, edges_x[1:]):
        for y0, y1 in zip(edges_y, edges_y[1:]):
            in_a, in_b = covers(boxes_a, x0, y0), covers(boxes_b, x0, y0)
            cell = (x1 - x0) * (y1 - y0)
            inter += cell if in_a and in_b else 0
            union += cell if in_a or in_b else 0
    return inter / union if union else 1.0


def match(items, objects):
    """Items paired one-to-one with objects, best IoU first, at IoU >= MATCH_IOU."""
    pairs = sorted(((area_iou([i], [o]), n, m) for n, i in enumerate(items)
                    for m, o in enumerate(objects)), reverse=True)
    used_i, used_o, count = set(), set(), 0
    for iou, n, m in pairs:
        if iou >= MATCH_IOU and n not in used_i and m not in used_o:
            used_i.add(n)
            used_o.add(m)
            count += 1
    return count


def run(autocrop, path, dpi, extra):
    cmd = [autocrop, "--json", "-q", "-j", "1", "--dpi", str(dpi)] + extra + [path]
    out = subprocess.run(cmd, capture_output=True, text=True, check=False)
    if out.returncode != 0:
        raise SystemExit(f"{' '.join(cmd)} failed ({out.returncode}): {out.stderr.strip()}")
    return json.loads(out.stdout.splitlines()[0])


def result_boxes(record, with_items):
    """The boxes an answer stands for: its items, or for whole the whole scan."""
    if with_items and record.get("items"):
        return [it["box"] for it in record["items"]]
    if record["content"] == "whole" or (not with_items and record["found"]):
        return [record["rect"]]
    return []


def judge(scan, args):
    path = os.path.join(args.corpus, scan["file"])
    extra = []
    if args.overlay:
        stem = os.path.splitext(scan["file"])[0]
        extra = ["--overlay", os.path.join(args.overlay, stem + ".overlay.png"), "--force"]
    items = run(args.autocrop, path, scan["dpi"], ["--items"] + extra)
    native = run(args.autocrop, path, scan["dpi"], ["--content-box"])
    truth = [o["box"] for o in scan["objects"]]
    found = result_boxes(items, True)
    matched = match([it["box"] for it in items.get("items") or []], truth)
    return {
        "name": os.path.splitext(scan["file"])[0],
        "items": len(items.get("items") or []),
        "objects": len(truth),
        "content": items["content"],
        "expected": scan["content"],
        "union_iou": area_iou(found, truth) if found else 0.0,
        "native_iou": area_iou(result_boxes(native, False), truth) if native["found"] else 0.0,
        "matched": matched,
        "floor": scan.get("floor"),
        "matched_floor": scan.get("matched_floor"),
    }


def main():
    here = os.path.dirname(os.path.abspath(__file__))
    root = os.path.dirname(here)
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("--autocrop", required=True, help="the autocrop program")
    ap.add_argument("--corpus", default=os.path.join(root, "..", "shared", "corpus", "real"))
    ap.add_argument("--truth", default=os.path.join(root, "tests", "items", "real-scans.json"))
    ap.add_argument("--overlay", metavar="DIR", help="write autocrop's item overlays into DIR")
    ap.add_argument("--floors", action="store_true",
                    help="check every scan's items-union IoU and matched objects against"
                         " its floors")
    ap.add_argument("-j", "--jobs", type=int, default=4)
    args = ap.parse_args()

    if not os.path.isdir(args.corpus):
        print(f"real scans: {args.corpus} is absent; nothing judged")
        return SKIP if args.floors else 0
    with open(args.truth, encoding="utf-8") as f:
        scans = json.load(f)["scans"]
    if args.overlay:
        os.makedirs(args.overlay, exist_ok=True)
    with ThreadPoolExecutor(max(1, args.jobs)) as pool:
        rows = list(pool.map(lambda s: judge(s, args), scans))

    print(f"{'scan':<28} {'items':>5} {'truth':>5} {'content':>8} {'expected':>8}"
          f" {'union':>6} {'native':>6} {'match':>5} {'floor':>6}")
    below = []
    for r in rows:
        floor = "" if r["floor"] is None else f"{r['floor']:.3f}"
        mark = ""
        if r["floor"] is not None and r["union_iou"] < r["floor"]:
            below.append(r["name"])
            mark = "  below floor"
        elif r["matched_floor"] is not None and r["matched"] < r["matched_floor"]:
            below.append(r["name"])
            mark = f"  {r['matched']} matched, below {r['matched_floor']}"
        print(f"{r['name']:<28} {r['items']:>5} {r['objects']:>5} {r['content']:>8} {r['expected']:>8}"
              f" {r['union_iou']:>6.3f} {r['native_iou']:>6.3f} {r['matched']:>5} {floor:>6}{mark}")
    n = len(rows)
    items = sum(r["items"] for r in rows)
    objects = sum(r["objects"] for r in rows)
    matched = sum(r["matched"] for r in rows)
    print(f"\naverage items-union IoU {sum(r['union_iou'] for r in rows) / n:.3f},"
          f" native rectangle {sum(r['native_iou'] for r in rows) / n:.3f} over {n} scans")
    print(f"items matched at box IoU >= {MATCH_IOU}: {matched} of {objects} objects"
          f" (recall {matched / objects:.2f}), of {items} items"
          f" (precision {matched / items if items else 0:.2f})")
    print(f"content right on {sum(r['content'] == r['expected'] for r in rows)} of {n} scans")
    if args.overlay:
        print(f"overlays in {args.overlay}")
    if args.floors:
        if below:
            print("below their floors: " + ", ".join(below))
            return 1
        print("every scan at or above its floor")
    return 0


if __name__ == "__main__":
    sys.exit(main())
