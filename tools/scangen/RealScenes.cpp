// Scenes of real flatbeds, their finish, and the truth beyond the corners.
#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <vector>

#include "tools/scangen/ItemContent.h"
#include "tools/scangen/ScanGenerator.h"

using namespace scangen_detail;

namespace {

constexpr double kMmPerInch = 25.4;
constexpr double kGlassWidth = 8.5;  // an A4 glass
constexpr double kGlassHeight = 11.7;

// ---- polygons in source pixels ------------------------------------------------

using Polygon = std::vector<Point2>;

// Order is top-left, top-right, bottom-right, bottom-left of the unturned item. As y points down,
// a positive angle turns clockwise on the scan. A 2 x 1 inch item centred at (3, 3) at 100 dpi and
// 0 degrees starts at (200, 250); at 90 degrees that corner is at (350, 200).
Polygon Corners(const ScanSpec& plan, const ScanItem& item) {
    const double dpi = plan.dpi;
    const double a = item.angleDegrees * kPi / 180.0;
    const double c = std::cos(a), s = std::sin(a);
    const double hw = item.width * dpi * 0.5, hh = item.height * dpi * 0.5;
    const double lx[4] = {-hw, hw, hw, -hw}, ly[4] = {-hh, -hh, hh, hh};
    Polygon p;
    for (std::size_t k = 0; k < 4; ++k)
        p.push_back({item.centreX * dpi + c * lx[k] - s * ly[k],
                     item.centreY * dpi + s * lx[k] + c * ly[k]});
    return p;
}

// Shoelace sum: positive for the corner order of Corners and ScanRect, negative for the reverse, 0
// for an empty polygon. (0,0), (2,0), (2,1), (0,1) gives 4 / 2 = 2.
double SignedArea(const Polygon& p) {
    double a = 0.0;
    for (std::size_t i = 0; i < p.size(); ++i) {
        const Point2& q = p[i];
        const Point2& r = p[(i + 1) % p.size()];
        a += q.x * r.y - r.x * q.y;
    }
    return 0.5 * a;
}

// Sutherland-Hodgman: the part of subject inside the convex polygon clip.
Polygon Clip(const Polygon& subject, const Polygon& clip) {
    Polygon out = subject;
    // Makes side() positive on the inside whichever way round clip runs.
    const double orientation = SignedArea(clip) >= 0.0 ? 1.0 : -1.0;
    for (std::size_t e = 0; e < clip.size() && !out.empty(); ++e) {
        const Point2 a = clip[e], b = clip[(e + 1) % clip.size()];
        // Cross product of the edge with the vector to p: zero on the edge's line, and larger the
        // farther p lies inside.
        auto side = [&](const Point2& p) {
            return orientation * ((b.x - a.x) * (p.y - a.y) - (b.y - a.y) * (p.x - a.x));
        };
        Polygon in;
        for (std::size_t i = 0; i < out.size(); ++i) {
            const Point2 p = out[i], q = out[(i + 1) % out.size()];
            const double sp = side(p), sq = side(q);
            // Points on the line count as inside, so polygons that only share a side leave a flat
            // remainder of zero area instead of nothing. Callers must therefore look at the area,
            // not just the point count.
            if (sp >= 0.0) in.push_back(p);
            if ((sp >= 0.0) != (sq >= 0.0)) {
                // One end is inside and the other is not, so sp - sq cannot be zero. With sp = 3
                // and sq = -1 the crossing is at t = 0.75 of the way from p to q.
                const double t = sp / (sp - sq);
                in.push_back({p.x + t * (q.x - p.x), p.y + t * (q.y - p.y)});
            }
        }
        out.swap(in);
    }
    return out;
}

double SegmentDistance(const Point2& p, const Point2& a, const Point2& b) {
    const double dx = b.x - a.x, dy = b.y - a.y;
    const double len2 = dx * dx + dy * dy;
    // Position of p's projection along the segment, held to 0 ... 1 below so that the nearest
    // point is an end where the projection falls outside. A segment of no length counts as the
    // point a.
    double t = len2 > 0.0 ? ((p.x - a.x) * dx + (p.y - a.y) * dy) / len2 : 0.0;
    t = std::clamp(t, 0.0, 1.0);
    return std::hypot(p.x - a.x - t * dx, p.y - a.y - t * dy);
}

// The nearest points of two separate polygons include a corner of one of them, so testing corners
// against sides both ways is enough. Outlines that cross can still give a distance above zero,
// which is why FactsOf tests for overlap first.
double PolygonDistance(const Polygon& p, const Polygon& q) {
    double d = 1e300;
    for (std::size_t i = 0; i < p.size(); ++i)
        for (std::size_t j = 0; j < q.size(); ++j) {
            d = std::min(d, SegmentDistance(p[i], q[j], q[(j + 1) % q.size()]));
            d = std::min(d, SegmentDistance(q[j], p[i], p[(i + 1) % p.size()]));
        }
    return d;
}

Polygon ScanRect(const ScanSpec& plan) {
    std::int32_t w, h;
    ScanPixelSize(plan, &w, &h);
    return {{0.0, 0.0}, {double(w), 0.0}, {double(w), double(h)}, {0.0, double(h)}};
}

// ---- placing items ----------------------------------------------------------------

// The extents of a turned item, half width and half height, inches.
void Extents(const ScanItem& item, double* ex, double* ey) {
    // The absolute values make the extents the same for turns to either side. A 4 x 6 item turned
    // by 90 degrees gives 3 and 2.
    const double a = item.angleDegrees * kPi / 180.0;
    const double c = std::fabs(std::cos(a)), s = std::fabs(std::sin(a));
    *ex = 0.5 * (c * item.width + s * item.height);
    *ey = 0.5 * (s * item.width + c * item.height);
}

// Puts the items (sizes and turns set) one per cell of a grid of columns over
// the glass, at least gap inches apart, somewhere in their cells; an item too
// large for its cell shrinks (its frame with it).
void PlaceOnGrid(std::vector<ScanItem>* items, std::size_t columns, double width, double height,
                 double gap, Random& rnd) {
    const std::size_t n = items->size();
    if (n == 0) return;
    // Fewer items than columns get wider cells instead of empty ones.
    columns = std::max<std::size_t>(1, std::min(columns, n));
    // Rounds up: five items in two columns need three rows, the last one half empty.
    const std::size_t rows = (n + columns - 1) / columns;
    // Each cell includes the gap after it, and one more gap goes before the first. For 8.5 inches,
    // two columns and a gap of 0.3, cells are 4.1 wide and items may lie in 0.3 ... 4.1 and 4.4
    // ... 8.2.
    const double cellW = (width - gap) / static_cast<double>(columns);
    const double cellH = (height - gap) / static_cast<double>(rows);
    for (std::size_t i = 0; i < n; ++i) {
        ScanItem& item = (*items)[i];
        const double x0 = gap + cellW * static_cast<double>(i % columns);
        const double y0 = gap + cellH * static_cast<double>(i / columns);
        const double cw = cellW - gap, ch = cellH - gap;
        double ex, ey;
        Extents(item, &ex, &ey);
        // Extents grow in proportion to the size at a fixed turn, so one factor fits both
        // directions and keeps the item's proportions.
        const double shrink = std::min({1.0, 0.5 * cw / ex, 0.5 * ch / ey});
        if (shrink < 1.0) {
            item.width *= shrink;
            item.height *= shrink;
            for (double& f : item.frame) f *= shrink;
            // The centre's range below depends on the extents, so they must be those of the shrunk
            // item.
            Extents(item, &ex, &ey);
        }
        // An item that fills its cell leaves no room to move; the max keeps rounding from putting
        // the upper limit below the lower one.
        item.centreX = rnd.Uniform(x0 + ex, std::max(x0 + ex, x0 + cw - ex));
        item.centreY = rnd.Uniform(y0 + ey, std::max(y0 + ey, y0 + ch - ey));
    }
}

ScanItem Sized(ItemKind kind, double width, double height, double angle) {
    // Just these four fields are set; the centre is left for the code that places the item.
    ScanItem item{};
    item.kind = kind;
    item.width = width;
    item.height = height;
    item.angleDegrees = angle;
    return item;
}

// A page of a common small size (A5, B5, half letter, 7 x 10 inches; now and
// then across), which leaves lid around it on an A4 glass.
ScanItem SmallPage(ItemKind kind, Random& rnd) {
    static const double kSizes[][2] = {{5.83, 8.27}, {6.93, 9.84}, {5.5, 8.5}, {7.0, 10.0}};
    const std::int32_t k = rnd.Int(0, 3);
    double w = kSizes[k][0], h = kSizes[k][1];
    // Lying across, an A5 page is 8.27 inches wide, more than the 7.9 that PlaceOnGrid leaves in a
    // single column with a gap of 0.3, so it comes out slightly smaller.
    if (k == 0 && rnd.Unit() < 0.25) std::swap(w, h);
    return Sized(kind, w, h, rnd.Uniform(-3.0, 3.0));
}

// A print in a frame: white or cream borders all round, or an instant film
// (wide bottom), standard or mini.
ScanItem FramedPrint(Random& rnd) {
    const std::int32_t style = rnd.Int(0, 3);
    ScanItem item{};
    item.kind = ItemKind::FramedPrint;
    item.angleDegrees = rnd.Uniform(-10.0, 10.0);
    // Styles 0 and 1 share the plain border, so half of the prints have one; style 1 adds the
    // cream tint.
    if (style <= 1) {
        static const double kPrints[][2] = {{4.0, 6.0}, {3.5, 5.0}, {5.0, 7.0}};
        const std::int32_t k = rnd.Int(0, 2);
        const double border = rnd.Uniform(0.12, 0.3);
        // The size is that of the whole print, and the border is taken out of it: 4 x 6 with a
        // border of 0.2 leaves a picture of 3.6 x 5.6.
        item.width = kPrints[k][0];
        item.height = kPrints[k][1];
        if (rnd.Int(0, 1)) std::swap(item.width, item.height);
        for (double& f : item.frame) f = border;
        if (style == 1) item.tint = rnd.Int(8, 18);
    } else if (style == 2) {
        item.width = 3.5;
        item.height = 4.2;
        // The frame's order is left, top, right, bottom, as FactsOf reads it. These values leave a
        // square picture of 3.1 x 3.1 inches.
        item.frame[0] = item.frame[2] = 0.2;
        item.frame[1] = 0.25;
        item.frame[3] = 0.85;
    } else {
        item.width = 2.13;
        item.height = 3.37;
        // Leaves an upright picture of 1.81 x 2.44 inches.
        item.frame[0] = item.frame[2] = 0.16;
        item.frame[1] = 0.26;
        item.frame[3] = 0.67;
    }
    return item;
}

ScanItem Receipt(Random& rnd, double maxLength) {
    // The inner max keeps the range of lengths valid when maxLength is below 4 inches.
    ScanItem item = Sized(ItemKind::Receipt, rnd.Uniform(2.25, 3.15),
                          rnd.Uniform(4.0, std::max(4.0, maxLength)), rnd.Uniform(-8.0, 8.0));
    if (rnd.Unit() < 0.4) item.curlDepth = rnd.Int(8, 25);
    return item;
}

ScanItem BusinessCard(Random& rnd) {
    const bool iso = rnd.Int(0, 1) == 1;
    ScanItem item = Sized(ItemKind::BusinessCard, iso ? 3.37 : 3.5, iso ? 2.125 : 2.0,
                          rnd.Uniform(-15.0, 15.0));
    if (rnd.Unit() < 0.2) std::swap(item.width, item.height);
    if (rnd.Unit() < 0.3) item.tint = rnd.Int(6, 14);
    return item;
}

// Turns the item about pivot (inches) by its angle: the centre moves with it.
void TurnAbout(ScanItem* item, double px, double py) {
    const double a = item->angleDegrees * kPi / 180.0;
    const double c = std::cos(a), s = std::sin(a);
    const double dx = item->centreX - px, dy = item->centreY - py;
    item->centreX = px + c * dx - s * dy;
    item->centreY = py + s * dx + c * dy;
}

// A page filling the scan (variant 0) or running off three (1), two (2) or
// one (3) of its edges; the edges it should reach in *edges.
ScanItem FullPage(std::int32_t variant, Random& rnd, std::uint32_t* edges) {
    ScanItem item{};
    item.kind = rnd.Unit() < 0.6 ? ItemKind::Letter : ItemKind::Page;
    const double W = kGlassWidth, H = kGlassHeight;
    // In order round the glass, so that the next index, modulo 4, is a neighbouring side and never
    // the opposite one.
    const std::uint32_t sides[4] = {kBandLeft, kBandTop, kBandRight, kBandBottom};
    if (variant <= 1) {
        item.angleDegrees = rnd.Uniform(-1.0, 1.0);
        // At 1 degree, a side seen from a pivot at the far end of the 11.7 inch glass moves by
        // about 0.2 inch, less than the smallest overhang of 0.25.
        const double b = rnd.Uniform(0.25, 0.5);  // over the edges, more than a turn moves them
        double x0 = -b, y0 = -b, x1 = W + b, y1 = H + b;
        double px = 0.5 * W, py = 0.5 * H;
        *edges = kBandLeft | kBandTop | kBandRight | kBandBottom;
        if (variant == 1) {
            // The side that stops short of the glass's edge and leaves a strip of lid t inches
            // wide.
            const std::int32_t strip = rnd.Int(0, 3);
            const double t = rnd.Uniform(0.2, 1.2);
            *edges &= ~sides[strip];
            // The pivot moves to the middle of that side, so the strip keeps its width t there.
            // Over half the glass's height a turn of 1 degree shifts the side by about 0.1 inch,
            // so even a strip of 0.2 stays open at both ends.
            if (strip == 0) x0 = t, px = t;
            if (strip == 1) y0 = t, py = t;
            if (strip == 2) x1 = W - t, px = W - t;
            if (strip == 3) y1 = H - t, py = H - t;
        }
        item.width = x1 - x0;
        item.height = y1 - y0;
        item.centreX = 0.5 * (x0 + x1);
        item.centreY = 0.5 * (y0 + y1);
        // Must follow the centre of the unturned page, which it rotates.
        TurnAbout(&item, px, py);
        return item;
    }
    static const double kSizes[][2] = {{8.27, 11.69}, {8.5, 11.0}, {6.93, 9.84}, {5.83, 8.27}};
    const std::int32_t k = rnd.Int(0, 3);
    item.width = kSizes[k][0];
    item.height = kSizes[k][1];
    item.angleDegrees = rnd.Uniform(-2.0, 2.0);
    const double margin = 0.6;
    // Over which edges: a corner (two neighbouring sides) or one side.
    const std::int32_t first = rnd.Int(0, 3);
    *edges = sides[first];
    // Variant 2 takes the next side too, for instance right and bottom, or bottom and left.
    // Opposite sides are never paired, so place gets at most one of low and high for an axis.
    if (variant == 2) *edges |= sides[(first + 1) % 4];
    // Along each axis: over the low edge, over the high edge, or inside.
    auto place = [&](double size, double glass, bool low, bool high) {
        // The page's near side lies 0.3 to 3 inches outside the glass. An 8.27 inch wide page that
        // runs 1 inch over the left edge gets its centre at -1 + 4.135 = 3.135.
        if (low) return -rnd.Uniform(0.3, std::max(0.4, std::min(3.0, size - 1.5))) + 0.5 * size;
        if (high)
            return glass + rnd.Uniform(0.3, std::max(0.4, std::min(3.0, size - 1.5))) - 0.5 * size;
        // Inside, the page keeps the margin at both ends, or is centred when it leaves no room to
        // move.
        const double lo = margin + 0.5 * size, hi = glass - margin - 0.5 * size;
        return hi > lo ? rnd.Uniform(lo, hi) : 0.5 * glass;
    };
    // Along an axis where it should reach neither edge, a page that is too large is cut down in
    // that direction alone. The width becomes 8.5 - 1.2 - 0.4 = 6.9; the extra 0.4 leaves place a
    // range and allows for the turn.
    if (!(*edges & (kBandLeft | kBandRight)) && item.width > W - 2.0 * margin) {
        item.width = W - 2.0 * margin - 0.4;
    }
    // The same for the height, which becomes 11.7 - 1.2 - 0.4 = 10.1.
    if (!(*edges & (kBandTop | kBandBottom)) && item.height > H - 2.0 * margin) {
        item.height = H - 2.0 * margin - 0.4;
    }
    item.centreX = place(item.width, W, (*edges & kBandLeft) != 0, (*edges & kBandRight) != 0);
    item.centreY = place(item.height, H, (*edges & kBandTop) != 0, (*edges & kBandBottom) != 0);
    return item;
}

// Touching or overlapping items (variant 0: cards in a row sharing sides, 1:
// a receipt lying over a page's side, 2: a print over another's corner, 3:
// two prints edge to edge).
std::vector<ScanItem> Overlapping(std::int32_t variant, Random& rnd) {
    std::vector<ScanItem> items;
    const double W = kGlassWidth, H = kGlassHeight;
    if (variant == 0) {
        const std::int32_t n = rnd.Int(2, 3);
        const double angle = rnd.Uniform(-5.0, 5.0);
        const bool iso = rnd.Int(0, 1) == 1;
        const double cw = iso ? 3.37 : 3.5, chh = iso ? 2.125 : 2.0;
        const double a = angle * kPi / 180.0;
        // The upper limit for the first card's centre depends on the number of cards, so that the
        // last one stays on the glass: three of 2.125 inches leave 1.5 ... 3.825.
        const double cx = rnd.Uniform(2.5, W - 2.5), cy0 = rnd.Uniform(1.5, H - 1.5 - n * chh);
        for (std::int32_t k = 0; k < n; ++k) {
            // One angle and one size for the whole row, or neighbouring sides would not coincide.
            ScanItem item = Sized(ItemKind::BusinessCard, cw, chh, angle);
            // Along the cards' own down direction, one card height apart.
            item.centreX = cx - std::sin(a) * chh * k;
            // At 5 degrees and a card height of 2 inches, each card lies 0.17 inch further left
            // and 1.99 inches further down than the one before.
            item.centreY = cy0 + std::cos(a) * chh * k;
            items.push_back(item);
        }
    } else if (variant == 1) {
        // An A5 or half-letter page against one side of the glass, the receipt
        // over its other side, reaching out onto the lid.
        ScanItem page = Sized(ItemKind::Letter, rnd.Int(0, 1) ? 5.83 : 5.5,
                              rnd.Int(0, 1) ? 8.27 : 8.5, rnd.Uniform(-3.0, 3.0));
        // The side of the page that the receipt lies over; the page stands 0.4 to 0.6 inch from
        // the opposite edge of the glass, which leaves lid on the receipt's side.
        const bool right = rnd.Int(0, 1) == 1;
        double ex, ey;
        Extents(page, &ex, &ey);
        page.centreX =
            right ? rnd.Uniform(0.4 + ex, 0.6 + ex) : rnd.Uniform(W - 0.6 - ex, W - 0.4 - ex);
        page.centreY = rnd.Uniform(0.4 + ey, std::max(0.4 + ey, H - 0.4 - ey));
        // Even the narrowest receipt, 2.25 inches, centred the full 0.9 inch inside the page's
        // side, reaches 0.225 inch past it before any turn.
        ScanItem receipt = Receipt(rnd, 7.0);
        // Replaces the receipt's own turn by one relative to the page, at most 12 degrees away
        // from it.
        receipt.angleDegrees = page.angleDegrees + rnd.Uniform(-12.0, 12.0);
        // Its centre near the page's side, so that part of it lies on the lid.
        receipt.centreX =
            page.centreX + (right ? 1.0 : -1.0) * (0.5 * page.width - rnd.Uniform(0.3, 0.9));
        receipt.centreY = page.centreY + rnd.Uniform(-0.3, 0.3) * page.height;
        items.push_back(page);
        items.push_back(receipt);
    } else {
        // Two prints: the second over the first's bottom-right corner by 0.5
        // ... 1.5 inch (2), or beside or below it sharing a side (3); both
        // shrunk together where the pair would not fit the glass.
        static const double kPrints[][2] = {
            {4.0, 6.0}, {3.5, 5.0}, {6.0, 4.0}, {5.0, 3.5}, {4.0, 4.0}};
        const std::int32_t ka = rnd.Int(0, 4), kb = rnd.Int(0, 4);
        ScanItem first =
            Sized(ItemKind::Photo, kPrints[ka][0], kPrints[ka][1], rnd.Uniform(-6.0, 6.0));
        // In variant 3 the second print is a copy, so size and turn agree and the shared side
        // matches along its full length.
        ScanItem second = variant == 2 ? Sized(ItemKind::Photo, kPrints[kb][0], kPrints[kb][1],
                                               rnd.Uniform(-10.0, 10.0))
                                       : first;
        double dx, dy;  // the second's centre from the first's, in the first's frame
        if (variant == 2) {
            // At half the sum of the widths the prints would just touch; coming closer by 0.5 to
            // 1.5 makes the overlap. Widths 4 and 5 touch at 4.5, so a distance of 3.5 overlaps by
            // 1 inch, measured before the second print's own turn.
            dx = 0.5 * (first.width + second.width) - rnd.Uniform(0.5, 1.5);
            dy = 0.5 * (first.height + second.height) - rnd.Uniform(0.5, 1.5);
        } else {
            // Prints narrower than about 0.73 of their height, the glass's own proportion, always
            // go side by side; the others do so half of the time.
            const bool across =
                first.width * 2.0 < first.height * 2.0 * (W / H) || rnd.Int(0, 1) == 1;
            dx = across ? first.width : 0.0;
            dy = across ? 0.0 : first.height;
        }
        // From the first print's left side to the second's right side, in the first's frame. Two 4
        // x 6 prints side by side give 8 x 6, so the scale is 7.1 / 8 = 0.8875. Turns are left out
        // of this; MakeRealScene tries again when a print still reaches an edge.
        const double pairW = 0.5 * (first.width + second.width) + dx;
        const double pairH = 0.5 * (first.height + second.height) + dy;
        const double scale = std::min({1.0, (W - 1.4) / pairW, (H - 1.4) / pairH});
        for (ScanItem* p : {&first, &second}) {
            p->width *= scale;
            p->height *= scale;
        }
        // The offset must shrink with the sizes, or touching prints would come apart.
        dx *= scale;
        dy *= scale;
        const double left = 0.7 + 0.5 * first.width, top = 0.7 + 0.5 * first.height;
        // From the first print 0.7 inch off the left edge to the second 0.7 inch off the right
        // one. first.width is already scaled here, pairW is not.
        first.centreX =
            rnd.Uniform(left, std::max(left, W - 0.7 - pairW * scale + 0.5 * first.width));
        first.centreY =
            rnd.Uniform(top, std::max(top, H - 0.7 - pairH * scale + 0.5 * first.height));
        const double t = first.angleDegrees * kPi / 180.0;
        // The offset was measured in the first print's frame, so it turns by the first's angle,
        // whatever the second's own is.
        second.centreX = first.centreX + std::cos(t) * dx - std::sin(t) * dy;
        second.centreY = first.centreY + std::sin(t) * dx + std::cos(t) * dy;
        items.push_back(first);
        items.push_back(second);
    }
    return items;
}

std::uint32_t EdgesReached(const ScanSpec& plan, std::size_t i) { return FactsOf(plan, i).edges; }

}  // namespace

const char* RealKindName(RealKind kind) {
    switch (kind) {
        case RealKind::LidSheet:
            return "lidsheet";
        case RealKind::Letter:
            return "letter";
        case RealKind::Framed:
            return "framed";
        case RealKind::Receipts:
            return "receipts";
        case RealKind::Cards:
            return "bcards";
        case RealKind::FullPage:
            return "fullpage";
        case RealKind::Overlap:
            return "overlap";
        case RealKind::Blank:
            return "realblank";
    }
    // Reached only by a value outside the enumerators; without a default label, a compiler can
    // warn when a new one has no case.
    return "?";
}

// Some strings, such as "letter" and "framed", also come from RealKindName, so a name alone does
// not tell a scene from an item.
const char* ItemKindName(ItemKind kind) {
    switch (kind) {
        case ItemKind::Scan:
            return "scan";
        case ItemKind::Page:
            return "page";
        case ItemKind::Photo:
            return "photo";
        case ItemKind::BorderedPhoto:
            return "bordered";
        case ItemKind::Card:
            return "card";
        case ItemKind::Letter:
            return "letter";
        case ItemKind::Receipt:
            return "receipt";
        case ItemKind::BusinessCard:
            return "bcard";
        case ItemKind::FramedPrint:
            return "framed";
    }
    return "?";
}

void ApplyRealisticFinish(ScanSpec* plan, std::uint32_t seed) {
    // A generator of its own, so the finish does not depend on how many numbers the layout used
    // up.
    Random rnd(Mix(seed, 0x4EA11));
    plan->noiseSigma = rnd.Uniform(1.0, 4.0);
    // In pixels, scaled so that the blur keeps its size on paper: 0.3 ... 0.9 at 300 dpi is 0.6
    // ... 1.8 at 600.
    plan->blurSigma = rnd.Uniform(0.3, 0.9) * plan->dpi / 300.0;
    // Drawn even where it goes unused, so that a build without libjpeg gets the same numbers for
    // everything after it.
    const std::int32_t quality = rnd.Int(60, 95);
    plan->jpegQuality = JpegAvailable() ? quality : 0;
    static const std::uint32_t kShadowSides[] = {
        kBandBottom | kBandRight, kBandBottom,           kBandRight, kBandTop | kBandLeft,
        kBandBottom | kBandLeft,  kBandTop | kBandRight, kBandTop,   kBandLeft};
    plan->shadowSides = kShadowSides[rnd.Int(0, 7)];
    plan->shadowDepth = rnd.Int(1, 6);
    // Drawn in millimetres and stored in inches: 0.1 ... 0.5 mm is about 0.004 ... 0.02 inch.
    plan->shadowInches = rnd.Uniform(0.1, 0.5) / kMmPerInch;
    plan->lighting = rnd.Uniform(0.0, 0.03);
    plan->dustSpecks = rnd.Int(0, 12);
    plan->streaks = rnd.Unit() < 0.1 ? 1 : 0;
    const std::int32_t lid = LidGrey(*plan);
    for (ScanItem& item : plan->items) {
        item.rimDepth = rnd.Int(1, 6);
        item.rimInches = rnd.Uniform(0.1, 0.5) / kMmPerInch;
        // Both are drawn for each item although at most one is used, so the lid and the item's
        // kind do not shift the numbers of later items.
        const std::int32_t below = rnd.Int(0, 12), white = rnd.Int(236, 250);
        ItemKind kind = item.kind;
        // The same resolution of Scan as in FactsOf; the two must agree on what such an item is.
        if (kind == ItemKind::Scan)
            kind = plan->kind == ScanKind::Page ? ItemKind::Page : ItemKind::Photo;
        const bool paper = kind == ItemKind::Page || kind == ItemKind::Letter ||
                           kind == ItemKind::Receipt || kind == ItemKind::BusinessCard ||
                           kind == ItemKind::FramedPrint;
        // A tone of 0 means not chosen yet; others are kept. On a light lid the paper is at most
        // 12 darker than the lid and no lighter than 252: lid 245 and below 5 give 240. On a
        // darker lid it is plain white paper.
        if (paper && item.paperTone == 0)
            item.paperTone = lid >= 200 ? std::min(252, lid - below) : white;
    }
}

ScanSpec MakeRealScene(const RealScene& scene) {
    ScanSpec plan;
    plan.kind = scene.kind == RealKind::Blank ? ScanKind::Blank : ScanKind::Photos;
    plan.dpi = scene.dpi;
    // Each kind and lid its own content and noise for the same seed.
    plan.seed = static_cast<std::uint32_t>(
        Mix(Mix(scene.seed, 0x5EED),
            static_cast<std::uint64_t>(scene.kind) * 16u + static_cast<std::uint64_t>(scene.lid)));
    plan.channels = scene.channels;
    plan.lid = scene.lid;
    plan.widthInches = kGlassWidth;
    plan.heightInches = kGlassHeight;
    // Draws the layout, apart from plan.seed. Kind and lid share one number, distinct for each
    // pair while lid values stay below 16.
    Random rnd(Mix(Mix(scene.seed, 0x4EA15CE), static_cast<std::uint64_t>(scene.kind) * 16u +
                                                   static_cast<std::uint64_t>(scene.lid)));
    const double gap = 0.3;
    // Drawn once before the attempts, so that a retry changes the layout but not the variant.
    const std::int32_t variant = rnd.Int(0, 3);
    // A few tries for a layout whose items reach the scan's edges as meant.
    for (std::int32_t attempt = 0; attempt < 20; ++attempt) {
        std::vector<ScanItem> items;
        std::uint32_t edges = 0;
        switch (scene.kind) {
            case RealKind::LidSheet:
            case RealKind::Letter: {
                items.push_back(SmallPage(
                    scene.kind == RealKind::Letter ? ItemKind::Letter : ItemKind::Page, rnd));
                PlaceOnGrid(&items, 1, kGlassWidth, kGlassHeight, gap, rnd);
                break;
            }
            case RealKind::Framed: {
                const std::int32_t n = rnd.Int(1, 4);
                for (std::int32_t k = 0; k < n; ++k) items.push_back(FramedPrint(rnd));
                // A single print has the whole glass to move in; more share two columns.
                PlaceOnGrid(&items, n == 1 ? 1 : 2, kGlassWidth, kGlassHeight, gap, rnd);
                break;
            }
            case RealKind::Receipts: {
                const std::int32_t n = rnd.Int(1, 3);
                for (std::int32_t k = 0; k < n; ++k) items.push_back(Receipt(rnd, 11.0));
                // All receipts go in one row, which leaves them nearly the full height. Three
                // columns leave about 2.43 inches each, so wider or strongly turned receipts
                // shrink.
                PlaceOnGrid(&items, static_cast<std::size_t>(n), kGlassWidth, kGlassHeight, gap,
                            rnd);
                break;
            }
            case RealKind::Cards: {
                const std::int32_t n = rnd.Int(2, 8);
                for (std::int32_t k = 0; k < n; ++k) items.push_back(BusinessCard(rnd));
                // Eight cards make four rows with 2.55 inches of room each: a card lying flat
                // fits, an upright one of 3.5 inches shrinks.
                PlaceOnGrid(&items, 2, kGlassWidth, kGlassHeight, gap, rnd);
                break;
            }
            case RealKind::FullPage:
                items.push_back(FullPage(variant, rnd, &edges));
                break;
            case RealKind::Overlap:
                items = Overlapping(variant, rnd);
                break;
            case RealKind::Blank:
                break;
        }
        // Set before the check, as FactsOf works on plan.items.
        plan.items = items;
        bool ok = true;
        // The first item must reach exactly the edges in edges and the others none. Only FullPage
        // sets edges, so in the other scenes no item may reach an edge. A blank scene passes at
        // once.
        for (std::size_t i = 0; i < plan.items.size(); ++i)
            ok = ok && EdgesReached(plan, i) == (i == 0 ? edges : 0u);
        if (ok) break;
    }
    // A full page gets no band, and the draw is skipped for it as well. Bands are at most 0.14
    // inch wide, narrower than the 0.3 that PlaceOnGrid keeps free along the glass.
    if (scene.kind != RealKind::FullPage && rnd.Unit() < 0.2) {
        static const std::uint32_t kBands[] = {kBandLeft | kBandTop, kBandTop,
                                               kBandRight | kBandBottom, kBandLeft};
        plan.bandSides = kBands[rnd.Int(0, 3)];
        plan.bandInches = rnd.Uniform(0.06, 0.14);
        plan.bandTone = 30;
    }
    // Comes last because it sets rims and paper tones on the final items. Its seed leaves out the
    // lid, so one scene on different lids gets the same noise, shadow and dust settings, while
    // paper tones still follow the lid.
    ApplyRealisticFinish(
        &plan, static_cast<std::uint32_t>(Mix(scene.seed, static_cast<std::uint64_t>(scene.kind))));
    return plan;
}

ItemFacts FactsOf(const ScanSpec& plan, std::size_t index) {
    ItemFacts f;
    // An index past the end gives facts with their default values.
    if (index >= plan.items.size()) return f;
    const ScanItem& item = plan.items[index];
    f.kind = item.kind;
    if (f.kind == ItemKind::Scan)
        f.kind = plan.kind == ScanKind::Page ? ItemKind::Page : ItemKind::Photo;
    std::int32_t w, h;
    ScanPixelSize(plan, &w, &h);
    const Polygon rect = Corners(plan, item);
    // A rectangle leaves the scan exactly when one of its corners does, so testing the corners is
    // enough.
    for (const Point2& p : rect)
        if (p.x < 0.0 || p.y < 0.0 || p.x > w || p.y > h) f.cut = true;
    f.inScan = Clip(rect, ScanRect(plan));
    if (!f.inScan.empty()) {
        double x0 = 1e300, y0 = 1e300, x1 = -1e300, y1 = -1e300;
        for (const Point2& p : f.inScan) {
            x0 = std::min(x0, p.x);
            y0 = std::min(y0, p.y);
            x1 = std::max(x1, p.x);
            y1 = std::max(y1, p.y);
        }
        // Within half a pixel counts as reaching the edge, so a side flush with it is not lost to
        // rounding. For w = 2550 the right edge is reached from 2549.5 on.
        if (x0 <= 0.5) f.edges |= kBandLeft;
        if (y0 <= 0.5) f.edges |= kBandTop;
        if (x1 >= w - 0.5) f.edges |= kBandRight;
        if (y1 >= h - 0.5) f.edges |= kBandBottom;
    }
    for (std::size_t j = 0; j < plan.items.size(); ++j) {
        if (j == index) continue;
        const Polygon other = Corners(plan, plan.items[j]);
        // Uses the whole rectangles, not their parts in the scan, so items may also overlap or
        // touch outside it.
        const Polygon common = Clip(rect, other);
        // Items that share a side can leave a flat polygon of three or more points, so more than
        // half a square pixel must be common. Below that they count as touching when they are at
        // most one pixel apart.
        if (common.size() >= 3 && std::fabs(SignedArea(common)) > 0.5)
            f.overlaps.push_back(j);
        else if (PolygonDistance(rect, other) <= 1.0)
            f.touches.push_back(j);
    }
    if (f.kind == ItemKind::FramedPrint) {
        // A copy, so that the picture keeps the print's turn and only size and centre change.
        ScanItem picture = item;
        picture.width = item.width - item.frame[0] - item.frame[2];
        picture.height = item.height - item.frame[1] - item.frame[3];
        // The picture's centre, moved from the frame's by the uneven borders.
        const double du = 0.5 * (item.frame[0] - item.frame[2]);
        // For an instant film with 0.25 above and 0.85 below this is -0.3: the picture's centre
        // lies 0.3 inch above the print's.
        const double dv = 0.5 * (item.frame[1] - item.frame[3]);
        const double a = item.angleDegrees * kPi / 180.0;
        // The offset is along the print's own axes and has to turn with it.
        picture.centreX = item.centreX + std::cos(a) * du - std::sin(a) * dv;
        picture.centreY = item.centreY + std::sin(a) * du + std::cos(a) * dv;
        // Unlike inScan, this outline is not clipped and may run outside the scan.
        f.picture = Corners(plan, picture);
    }
    return f;
}

TrueContent ExpectedContent(const ScanSpec& plan) {
    if (plan.kind == ScanKind::Blank) return TrueContent::None;
    bool any = false;
    for (std::size_t i = 0; i < plan.items.size(); ++i) {
        const ItemFacts f = FactsOf(plan, i);
        if (f.inScan.size() >= 3) any = true;
        // Three edges are enough, so a page that leaves a strip of lid along one side still counts
        // as the whole scan, while one running off a corner or a single side is Found.
        std::int32_t reached = 0;
        for (std::uint32_t bit : {kBandLeft, kBandTop, kBandRight, kBandBottom})
            reached += (f.edges & bit) ? 1 : 0;
        // Every other item must lie on it, or lid would show between them.
        if (reached >= 3 && f.overlaps.size() + 1 == plan.items.size()) return TrueContent::Whole;
    }
    // Found needs at least one item with a part inside the scan; items lying wholly outside it
    // give None.
    return any ? TrueContent::Found : TrueContent::None;
}
