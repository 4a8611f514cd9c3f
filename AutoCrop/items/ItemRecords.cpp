// The records the items' steps hand each other: an item made of a turned
// rectangle (its corners, angle, box and score, and whether it touches the
// scan's border) and the rectangle back from an item's corners, the nesting
// of one item in another, the scan's area inside its bands, the lid's kind,
// and the working images that the steps after the items' rectangles share.
#include <algorithm>
#include <cmath>
#include <vector>

#include "AutoCrop/items/ItemSteps.h"
#include "AutoCrop/items/ItemsStages.h"

namespace kel {
namespace items {

namespace {

// The lid's kind by tone.
constexpr double kDarkBelow = 85.0;
// Both bounds are exclusive, so a tone of exactly 85 or 170 counts as Mid.
constexpr double kLightAbove = 170.0;

}  // namespace

LidKind KindOf(double tone) {
    if (tone < kDarkBelow) return LidKind::Dark;
    if (tone > kLightAbove) return LidKind::Light;
    return LidKind::Mid;
}

Item MakeItem(const TurnedRect& r, double score, std::int32_t width, std::int32_t height,
              const double usable[4], double borderPx) {
    Item item;
    // u and v run from the centre to the middle of a side, along the width and the height. With y
    // pointing down, the four sign pairs below go round clockwise; at angle 0 corner 0 is (cx -
    // halfWidth, cy - halfHeight).
    const double c = std::cos(r.angle), s = std::sin(r.angle);
    const double ux = c * r.halfWidth, uy = s * r.halfWidth;
    const double vx = -s * r.halfHeight, vy = c * r.halfHeight;
    item.corners[0] = Point{r.cx - ux - vx, r.cy - uy - vy};
    item.corners[1] = Point{r.cx + ux - vx, r.cy + uy - vy};
    item.corners[2] = Point{r.cx + ux + vx, r.cy + uy + vy};
    item.corners[3] = Point{r.cx - ux + vx, r.cy - uy + vy};
    double angle = r.angle * 180.0 / kPi;
    // One quarter turn at most is folded away: 60 becomes -30, -45 becomes 45 and 45 stays. The
    // result lies in (-45, 45] only if the angle came in above -135 and up to 135 degrees. The
    // corners are not renumbered to match.
    if (angle <= -45.0) angle += 90.0;
    if (angle > 45.0) angle -= 90.0;
    item.angle = angle;
    double x0 = 1e300, x1 = -1e300, y0 = 1e300, y1 = -1e300;
    for (const Point& p : item.corners) {
        x0 = std::min(x0, p.x);
        x1 = std::max(x1, p.x);
        y0 = std::min(y0, p.y);
        y1 = std::max(y1, p.y);
    }
    // The pixels whose centres lie inside, cut to the image.
    const double l = std::clamp(std::ceil(x0 - 0.5), 0.0, width - 1.0);
    // Pixel i has its centre at i + 0.5 and right is inclusive: x0 = 10.2 and x1 = 20.4 give
    // columns 10 to 19.
    const double rr = std::clamp(std::floor(x1 - 0.5), 0.0, width - 1.0);
    const double t = std::clamp(std::ceil(y0 - 0.5), 0.0, height - 1.0);
    const double b = std::clamp(std::floor(y1 - 0.5), 0.0, height - 1.0);
    item.left = static_cast<std::uint32_t>(l);
    // A rectangle too thin to hold a pixel centre (x0 = 10.6, x1 = 11.4) gives l = 11 and rr = 10;
    // it keeps column 11, so that right - left cannot wrap in unsigned arithmetic.
    item.right = static_cast<std::uint32_t>(std::max(l, rr));
    item.top = static_cast<std::uint32_t>(t);
    item.bottom = static_cast<std::uint32_t>(std::max(t, b));
    item.score = std::clamp(score, 0.0, 1.0);
    // Tested on the uncut extremes of the corners, not on the box, so a rectangle reaching past
    // the image touches too.
    item.touchesBorder = x0 <= usable[0] + borderPx || y0 <= usable[1] + borderPx ||
                         x1 >= usable[2] - borderPx || y1 >= usable[3] - borderPx;
    return item;
}

bool Inside(const Item& inner, const Item& outer, double tol) {
    const Point& o = outer.corners[0];
    const double ux = outer.corners[1].x - o.x, uy = outer.corners[1].y - o.y;
    const double vx = outer.corners[3].x - o.x, vy = outer.corners[3].y - o.y;
    const double lu = std::hypot(ux, uy), lv = std::hypot(vx, vy);
    // Guards the divisions by the side lengths below.
    if (lu <= 0.0 || lv <= 0.0) return false;
    for (const Point& p : inner.corners) {
        // Dividing by the side's length makes u and v distances in pixels along outer's sides, so
        // tol means the same at any size or turn.
        const double u = ((p.x - o.x) * ux + (p.y - o.y) * uy) / lu;
        const double v = ((p.x - o.x) * vx + (p.y - o.y) * vy) / lv;
        if (u < -tol || v < -tol || u > lu + tol || v > lv + tol) return false;
    }
    return true;
}

void DropNested(std::vector<Item>* items, std::vector<double>* inner, double tol) {
    std::vector<Item> kept;
    std::vector<double> keptInner;
    for (std::size_t i = 0; i < items->size(); ++i) {
        bool nested = false;
        // Compares with the full list, including items that are dropped themselves, so the outcome
        // does not hang on the order of removal.
        for (std::size_t j = 0; j < items->size() && !nested; ++j) {
            if (i == j) continue;
            const Item& a = (*items)[i];
            const Item& b = (*items)[j];
            // The + 1.0 is there because right and bottom are inclusive.
            const double areaA = (a.right - a.left + 1.0) * (a.bottom - a.top + 1.0);
            const double areaB = (b.right - b.left + 1.0) * (b.bottom - b.top + 1.0);
            // The order by area, then by index, keeps two identical items from dropping each
            // other: the first stays.
            nested = (areaA < areaB || (areaA == areaB && i > j)) && Inside(a, b, tol);
        }
        if (!nested) {
            kept.push_back((*items)[i]);
            // inner must run parallel to items, one entry per item.
            if (inner) keptInner.push_back((*inner)[i]);
        }
    }
    items->swap(kept);
    if (inner) inner->swap(keptInner);
}

Usable UsableOf(const Bands& bands, double f, std::int32_t width, std::int32_t height,
                double sourcePerMm) {
    // Bands are in working pixels: with f = 4, width 1000, left 5 and right 10, the area spans 20
    // to 960. Where bands overlap, the far side is held at the near one, leaving an empty area
    // rather than a reversed one.
    return Usable{{bands.left * f, bands.top * f, std::max(bands.left * f, width - bands.right * f),
                   std::max(bands.top * f, height - bands.bottom * f)},
                  std::max(f, kBorderMm * sourcePerMm)};
}

bool MakeSideImages(const WorkingImage& work, const LidModel& lid, const Bands& bands,
                    double workPerMm, SideImages* images) {
    // Stops at the first step that fails, so after false the images may be only partly made.
    return SignedLidDifference(work, lid, &images->difference, &images->planes) ==
               StageStatus::Done &&
           WorkingLuma(work, &images->luma) == StageStatus::Done &&
           BorderRing(work, bands, workPerMm, &images->ring) == StageStatus::Done;
}

TurnedRect RectOfItem(const Item& item) {
    const Point& a = item.corners[0];
    const Point& b = item.corners[1];
    const Point& d = item.corners[3];
    TurnedRect r;
    r.cx = 0.5 * (a.x + item.corners[2].x);
    r.cy = 0.5 * (a.y + item.corners[2].y);
    // Taken from the corners in radians, not from item.angle, whose fold may have turned it a
    // quarter away from the side that halfWidth measures.
    r.angle = std::atan2(b.y - a.y, b.x - a.x);
    r.halfWidth = 0.5 * std::hypot(b.x - a.x, b.y - a.y);
    r.halfHeight = 0.5 * std::hypot(d.x - a.x, d.y - a.y);
    return r;
}

std::int32_t SidesNear(const Item& item, const Usable& usable, double tol) {
    // Each comparison adds 0 or 1. The + 1.0 turns the last pixel into its outer edge: right = 999
    // reaches 1000.
    return (item.left <= usable.area[0] + tol) + (item.top <= usable.area[1] + tol) +
           (item.right + 1.0 >= usable.area[2] - tol) + (item.bottom + 1.0 >= usable.area[3] - tol);
}

}  // namespace items
}  // namespace kel
