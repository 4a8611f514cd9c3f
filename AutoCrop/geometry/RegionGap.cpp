// Distance of two fitted quadrilaterals from their closest corner pair and the
// perpendicular distances of that pair's corners to the other region's sides.
#include <cmath>
#include <cstdint>

#include "AutoCrop/geometry/Geometry.h"
#include "AutoCrop/pipeline/Primitives.h"

namespace {

enum Corner { kTopLeft = 0, kTopRight = 1, kBottomLeft = 2, kBottomRight = 3 };

double Square32(std::int32_t d) { return static_cast<double>(WrapMul(d, d)); }

// Lowers best by the distances of p to the four sides of region, a side counting
// only when p lies strictly within its coordinate span (the span is taken on the
// corner coordinates, not projected onto a slanted side).
void ClosestSideDistance(IntPoint p, const RegionRecord& region, double* best) {
    const IntPoint& tl = region.fitCorners[kTopLeft];
    const IntPoint& tr = region.fitCorners[kTopRight];
    const IntPoint& bl = region.fitCorners[kBottomLeft];
    const IntPoint& br = region.fitCorners[kBottomRight];
    const bool inLeft = tl.y < p.y && p.y < bl.y;
    const bool inRight = tr.y < p.y && p.y < br.y;
    const bool inTop = tl.x < p.x && p.x < tr.x;
    const bool inBottom = bl.x < p.x && p.x < br.x;

    if (region.angle == NoAngle) {
        // Without a measured angle the sides are axis-parallel lines through the corners.
        if (inLeft) {
            const double c = Square32(WrapSub(p.x, tl.x));
            if (c < *best) *best = c;
        }
        if (inRight) {
            const double c = Square32(WrapSub(p.x, tr.x));
            if (c < *best) *best = c;
        }
        if (inTop) {
            const double c = Square32(WrapSub(p.y, tl.y));
            if (c < *best) *best = c;
        }
        if (inBottom) {
            const double c = Square32(WrapSub(p.y, bl.y));
            if (c < *best) *best = c;
        }
        return;
    }

    const double m = region.slope;
    const double px = p.x;
    const double py = p.y;
    const double norm = m * m + 1.0;
    const double cL = tl.x + m * tl.y;
    const double cR = tr.x + m * tr.y;
    const double cT = tl.y - m * tl.x;
    const double cB = bl.y - m * bl.x;
    if (inLeft) {
        const double e = -m * py - px + cL;
        const double c = e * e / norm;
        if (c < *best) *best = c;
    }
    if (inRight) {
        const double e = -m * py - px + cR;
        const double c = e * e / norm;
        if (c < *best) *best = c;
    }
    if (inTop) {
        const double e = m * px - py + cT;
        const double c = e * e / norm;
        if (c < *best) *best = c;
    }
    if (inBottom) {
        const double e = m * px - py + cB;
        const double c = e * e / norm;
        if (c < *best) *best = c;
    }
}

}  // namespace

double MeasureRegionGap(const RegionRecord* regions, std::int32_t first, std::int32_t second) {
    const RegionRecord& f = regions[first];
    const RegionRecord& g = regions[second];

    // Closest corner pair; on equal distances the earlier pair in (TL..BR) x
    // (TL..BR) order is kept.
    IntPoint p = f.fitCorners[0];
    IntPoint q = g.fitCorners[0];
    double best = 0.0;
    bool firstPair = true;
    for (int a = 0; a < 4; ++a) {
        for (int b = 0; b < 4; ++b) {
            const IntPoint& pa = f.fitCorners[a];
            const IntPoint& qb = g.fitCorners[b];
            const double d = SquaredDistance32(WrapSub(qb.x, pa.x), WrapSub(qb.y, pa.y));
            if (firstPair || d < best) {
                best = d;
                p = pa;
                q = qb;
                firstPair = false;
            }
        }
    }

    ClosestSideDistance(p, g, &best);
    ClosestSideDistance(q, f, &best);
    return std::sqrt(best);
}
