// A card on a lid of nearly its paper's tone may come out as two pieces: its
// name and logo above, its contact lines and the stripe along its foot
// below, each with sides of its own. A piece thinner than any item the split
// of touching items leaves (25 mm), turned like a larger item, lying against
// one of its sides with the same ends along it, is the rest of that item,
// not an item of its own: the larger item grows over it.
#include <algorithm>
#include <cmath>
#include <vector>

#include "AutoCrop/items/ItemSteps.h"
#include "AutoCrop/items/SideLines.h"

namespace kel {
namespace items {

namespace {

// It lies at most this far from the item's side (or over it by as much)...
constexpr double kPieceGapMm = 4.0;
// ...its ends along that side within this of the side's own...
constexpr double kPieceEndsMm = 3.0;
// ...and it turns with the item within this many degrees.
constexpr double kPieceTurnDegrees = 1.5;

// The extent of item's corners in frame's axes (u along its width, v along
// its height, from its centre).
void Spans(const TurnedRect& frame, const Item& item, double* u0, double* u1, double* v0,
           double* v1) {
    const double c = std::cos(frame.angle), s = std::sin(frame.angle);
    *u0 = *v0 = 1e300;
    *u1 = *v1 = -1e300;
    for (const Point& p : item.corners) {
        const double dx = p.x - frame.cx, dy = p.y - frame.cy;
        const double u = c * dx + s * dy, v = -s * dx + c * dy;
        *u0 = std::min(*u0, u), *u1 = std::max(*u1, u);
        *v0 = std::min(*v0, v), *v1 = std::max(*v1, v);
    }
}

// Whether piece is the rest of item (its rectangle r): then *whole is the
// rectangle over both, turned as r.
bool RestOf(const TurnedRect& r, const Item& piece, double perMm, TurnedRect* whole) {
    const TurnedRect p = RectOfItem(piece);
    if (QuarterTurnApart(p.angle, r.angle) > kPieceTurnDegrees * kPi / 180.0) return false;
    double u0, u1, v0, v1;
    Spans(r, piece, &u0, &u1, &v0, &v1);
    const double gap = kPieceGapMm * perMm, ends = kPieceEndsMm * perMm;
    const double hu = r.halfWidth, hv = r.halfHeight;
    // Against the top or bottom side (the piece spans u like the item), or
    // against the left or right side (it spans v like the item).
    for (const bool acrossV : {true, false}) {
        const double a0 = acrossV ? u0 : v0, a1 = acrossV ? u1 : v1;  // along the side
        const double n0 = acrossV ? v0 : u0, n1 = acrossV ? v1 : u1;  // across it
        const double h = acrossV ? hu : hv, k = acrossV ? hv : hu;
        if (std::fabs(a0 + h) > ends || std::fabs(a1 - h) > ends) continue;
        // Thinner than any part of a split.
        if (n1 - n0 >= kLeastPartMm * perMm) continue;
        double lo = -k, hi = k;
        if (std::fabs(n0 - k) <= gap) {
            hi = std::max(hi, n1);
        } else if (std::fabs(n1 + k) <= gap) {
            lo = std::min(lo, n0);
        } else {
            continue;
        }
        *whole =
            acrossV ? RectOfSpans(r.angle, -hu, hu, lo, hi) : RectOfSpans(r.angle, lo, hi, -hv, hv);
        whole->cx += r.cx;
        whole->cy += r.cy;
        return true;
    }
    return false;
}

}  // namespace

void JoinThinPieces(const SourceView& source, const Bands& bands, double f, double sourcePerMm,
                    std::vector<Item>* found, std::vector<char>* ranOff) {
    const Usable usable = UsableOf(bands, f, source.width, source.height, sourcePerMm);
    const std::size_t n = found->size();
    std::vector<char> gone(n, 0);
    auto area = [&](std::size_t i) {
        const TurnedRect r = RectOfItem((*found)[i]);
        return r.halfWidth * r.halfHeight;
    };
    for (std::size_t i = 0; i < n; ++i) {
        if (gone[i] || (*found)[i].basis != ItemBasis::Edges) continue;
        for (std::size_t j = 0; j < n; ++j) {
            if (j == i || gone[j] || (*found)[j].basis != ItemBasis::Edges || area(j) >= area(i))
                continue;
            TurnedRect whole;
            if (!RestOf(RectOfItem((*found)[i]), (*found)[j], sourcePerMm, &whole)) continue;
            Item& item = (*found)[i];
            item = MakeItem(whole, item.score, source.width, source.height, usable.area,
                            usable.borderPx);
            gone[j] = 1;
        }
    }
    std::vector<Item> kept;
    std::vector<char> keptRanOff;
    for (std::size_t i = 0; i < n; ++i) {
        if (gone[i]) continue;
        kept.push_back((*found)[i]);
        keptRanOff.push_back((*ranOff)[i]);
    }
    found->swap(kept);
    ranOff->swap(keptRanOff);
}

}  // namespace items
}  // namespace kel
