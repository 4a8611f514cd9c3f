// An item lying over the side of a larger one (a receipt over a page's edge,
// a card over a print's) comes out of the groups as its part on the lid
// alone: the foreground of the item beneath takes in the rest, and the
// refinement stops at that item's side. Where it goes on over the item
// beneath, its far side shows across it as a straight line over the paper
// there: the faint dark line of its rim or a sharp step between its paper's
// tone and the one beneath (DivisionAt, as between touching items). The item
// grows to the first such line.
#include <algorithm>
#include <cmath>
#include <cstring>
#include <vector>

#include "AutoCrop/items/ItemSteps.h"
#include "AutoCrop/items/SideLines.h"

namespace kel {
namespace items {

namespace {

// The side that lies on the item beneath comes this near its outline (or
// inside it).
constexpr double kOnItemMm = 2.0;
// The far side lies at least this far beyond it (past the lines that hold
// the item beneath's own rim and shadow) and at most kFarthestOverMm.
constexpr double kLeastOverMm = 6.0;
constexpr double kFarthestOverMm = 120.0;
// The line shows in this many of the segments at least: fewer than a split
// asks, as the paper beneath holds the lines of its own text.
constexpr std::int32_t kOverSegments = 5;
// The item lies turned unlike the one beneath by this many degrees at least:
// the parts of touching items cut apart are turned alike, and their sides
// lie on each other.
constexpr double kLeastTurnDegrees = 1.0;
// An item this long at least (its longer side): a heading's line or a logo
// beside a page's marks is none of a receipt's or a card's parts.
constexpr double kLeastOverItemMm = 30.0;

// Whether point (x, y) lies within grow of rectangle r (source pixels).
bool Within(const TurnedRect& r, double x, double y, double grow) {
    const double c = std::cos(r.angle), s = std::sin(r.angle);
    const double dx = x - r.cx, dy = y - r.cy;
    return std::fabs(c * dx + s * dy) <= r.halfWidth + grow &&
           std::fabs(-s * dx + c * dy) <= r.halfHeight + grow;
}

// How far the lines from side s of frame fr (working pixels) may go before
// they leave rectangle beneath (source pixels), measured at the side's middle.
double DepthInside(const Frame& fr, std::int32_t s, const TurnedRect& beneath, double f) {
    double nx, ny, ex, ey, h, l;
    SideOf(fr, s, &nx, &ny, &ex, &ey, &h, &l);
    double depth = 0.0;
    const double step = 1.0;
    while (depth < 4.0 * std::hypot(beneath.halfWidth, beneath.halfHeight) / f &&
           Within(beneath, (fr.cx + nx * (h + depth + step)) * f,
                  (fr.cy + ny * (h + depth + step)) * f, 0.0))
        depth += step;
    return depth;
}

}  // namespace

bool ExtendOverItems(const SourceView& source, const WorkingImage& work, const LidModel& lid,
                     const Bands& bands, double sourcePerMm, const SideImages& images,
                     std::vector<Item>* found) {
    const double f = work.factor;
    const double workPerMm = sourcePerMm / f;
    const Usable usable = UsableOf(bands, f, source.width, source.height, sourcePerMm);
    const std::size_t n = found->size();
    std::vector<TurnedRect> rects(n);
    for (std::size_t i = 0; i < n; ++i) rects[i] = RectOfItem((*found)[i]);
    for (std::size_t i = 0; i < n; ++i) {
        if ((*found)[i].basis != ItemBasis::Edges) continue;
        const TurnedRect over = rects[i];
        if (2.0 * std::max(over.halfWidth, over.halfHeight) < kLeastOverItemMm * sourcePerMm)
            continue;
        const Frame fr = FrameOf(over, f);
        double grow[4] = {0, 0, 0, 0};
        bool grown = false;
        for (std::size_t j = 0; j < n; ++j) {
            const TurnedRect& beneath = rects[j];
            if (j == i ||
                beneath.halfWidth * beneath.halfHeight <= over.halfWidth * over.halfHeight)
                continue;
            // Most of the item lies off the one beneath: its centre does.
            if (Within(beneath, over.cx, over.cy, 0.0)) continue;
            if (QuarterTurnApart(over.angle, beneath.angle) < kLeastTurnDegrees * kPi / 180.0)
                continue;
            for (std::int32_t s = 0; s < 4; ++s) {
                if (grow[s] > 0.0) continue;
                double nx, ny, ex, ey, h, l;
                SideOf(fr, s, &nx, &ny, &ex, &ey, &h, &l);
                const double mx = (fr.cx + nx * h) * f, my = (fr.cy + ny * h) * f;
                if (!Within(beneath, mx, my, kOnItemMm * sourcePerMm)) continue;
                const std::int32_t dLeast =
                    static_cast<std::int32_t>(std::ceil(kLeastOverMm * workPerMm));
                const std::int32_t dMost = static_cast<std::int32_t>(
                    std::min(kFarthestOverMm * workPerMm, DepthInside(fr, s, beneath, f)));
                if (dMost <= dLeast) continue;
                const std::int32_t dMin = dLeast - kDivisionReach;
                const std::int64_t count = dMost - dMin + kDivisionReach + 1;
                Buffer<float> means = AllocArray<float>(count * kSegments, false);
                Buffer<std::uint8_t> valid = AllocArray<std::uint8_t>(count * kSegments, true);
                if (!means || !valid) return false;
                std::memset(valid.get(), 0, static_cast<std::size_t>(count) * kSegments);
                SideLines lines(fr, s, -l, l, work, images.difference.get(), images.ring.get(),
                                lid.noise, dMin, means.get(), valid.get(), count);
                for (std::int32_t d = dMin; d < dMin + count; ++d) lines.Compute(d);
                for (std::int32_t d = dLeast; d <= dMost; ++d) {
                    if (DivisionAt(lines, d).agree < kOverSegments) continue;
                    grow[s] = d + 0.5;
                    grown = true;
                    break;
                }
            }
        }
        if (!grown) continue;
        Item& item = (*found)[i];
        const double score = item.score;
        item = MakeItem(RectOfFrame(Grown(fr, grow), over, f), score, source.width, source.height,
                        usable.area, usable.borderPx);
    }
    return true;
}

}  // namespace items
}  // namespace kel
