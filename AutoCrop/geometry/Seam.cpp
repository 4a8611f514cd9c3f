// The seam between two neighbouring fitted regions: a one-pixel line down the
// middle of the empty strip between their facing straight sides, which the thin
// merge never crosses.
#include <cmath>
#include <cstddef>
#include <cstdint>

#include "AutoCrop/geometry/Geometry.h"

namespace {

enum Side { kTop = 0, kBottom = 1, kLeft = 2, kRight = 3 };
enum Corner { kTopLeft = 0, kTopRight = 1, kBottomLeft = 2, kBottomRight = 3 };

// Stand-in slope of a vertical or horizontal centre line.
constexpr double kSteep = 100000.0;
// Foreign pixels in the strip from which the two regions are not separated.
constexpr std::int32_t kForeignLimit = 10;
constexpr double kPi = 3.14159265358979323846;

// The line through both centres, as y = a*x + b and as x = c*y + d.
struct CentreLine {
    double a, b, c, d;
};

double Distance32(IntPoint p, IntPoint q) {
    const std::int32_t dx = static_cast<std::int32_t>(static_cast<std::uint32_t>(p.x) -
                                                      static_cast<std::uint32_t>(q.x));
    const std::int32_t dy = static_cast<std::int32_t>(static_cast<std::uint32_t>(p.y) -
                                                      static_cast<std::uint32_t>(q.y));
    return std::sqrt(SquaredDistance32(dx, dy));
}

// The side of region crossed by the centre line nearest to reference: left,
// then right, bottom and top, a later side winning on equal distances. A side
// the line misses (or runs parallel to) is placed at (far, far).
std::int32_t FacingSide(const RegionRecord& region, const CentreLine& line, IntPoint reference,
                        std::int32_t far) {
    const double m = region.slope;
    const double k = -m;
    const IntPoint& tl = region.fitCorners[kTopLeft];
    const IntPoint& tr = region.fitCorners[kTopRight];
    const IntPoint& bl = region.fitCorners[kBottomLeft];
    const IntPoint& br = region.fitCorners[kBottomRight];
    const IntPoint farPoint{far, far};

    IntPoint crossing[4];
    // Top and bottom sides: y = m*x + c.
    const double cT = tl.y - m * tl.x;
    const double cB = bl.y - m * bl.x;
    if (line.a - m == 0.0) {
        crossing[kTop] = farPoint;
        crossing[kBottom] = farPoint;
    } else {
        const double xT = (cT - line.b) / (line.a - m);
        crossing[kTop] = IntPoint{RoundToNearest(xT), RoundToNearest(line.a * xT + line.b)};
        const double xB = (cB - line.b) / (line.a - m);
        crossing[kBottom] = IntPoint{RoundToNearest(xB), RoundToNearest(line.a * xB + line.b)};
    }
    if (!(tl.x <= crossing[kTop].x && crossing[kTop].x <= tr.x)) crossing[kTop] = farPoint;
    if (!(bl.x <= crossing[kBottom].x && crossing[kBottom].x <= br.x)) crossing[kBottom] = farPoint;

    // Left and right sides: x = k*y + c.
    const double cL = tl.x - k * tl.y;
    const double cR = tr.x - k * tr.y;
    if (line.c - k == 0.0) {
        crossing[kLeft] = farPoint;
        crossing[kRight] = farPoint;
    } else {
        const double yL = (cL - line.d) / (line.c - k);
        crossing[kLeft] = IntPoint{RoundToNearest(line.c * yL + line.d), RoundToNearest(yL)};
        const double yR = (cR - line.d) / (line.c - k);
        crossing[kRight] = IntPoint{RoundToNearest(line.c * yR + line.d), RoundToNearest(yR)};
    }
    if (!(tl.y <= crossing[kLeft].y && crossing[kLeft].y <= bl.y)) crossing[kLeft] = farPoint;
    if (!(tr.y <= crossing[kRight].y && crossing[kRight].y <= br.y)) crossing[kRight] = farPoint;

    std::int32_t side = kLeft;
    double best = Distance32(crossing[kLeft], reference);
    const std::int32_t order[3] = {kRight, kBottom, kTop};
    for (std::int32_t s : order) {
        const double d = Distance32(crossing[s], reference);
        if (d <= best) {
            best = d;
            side = s;
        }
    }
    return side;
}

bool InRange(std::int64_t v, std::int32_t lo, std::int32_t hi) { return v >= lo && v < hi; }

}  // namespace

std::int32_t MarkRegionSeam(const RegionRecord* regions, std::int32_t first, std::int32_t second,
                            const std::uint32_t* labelMap, std::int32_t* seamMap,
                            std::int32_t width, std::int32_t height) {
    const RegionRecord& f = regions[first];
    const RegionRecord& g = regions[second];
    const std::int32_t far = 2 * width;

    CentreLine line;
    if (g.centreX == f.centreX) {
        line.a = kSteep;
        line.b = g.centreY - g.centreX * kSteep;
        line.c = 0.0;
        line.d = g.centreX;
    } else if (g.centreY == f.centreY) {
        line.a = 0.0;
        line.b = g.centreY;
        line.c = kSteep;
        line.d = g.centreX - g.centreY * kSteep;
    } else {
        line.a = (static_cast<double>(g.centreY) - f.centreY) /
                 (static_cast<double>(g.centreX) - f.centreX);
        line.b = g.centreY - g.centreX * line.a;
        line.c = std::tan(std::atan(-line.a) + kPi / 2.0);
        line.d = g.centreX - g.centreY * line.c;
    }

    const std::int32_t sideG = FacingSide(g, line, IntPoint{f.centreX, f.centreY}, far);
    const std::int32_t sideF = FacingSide(f, line, IntPoint{g.centreX, g.centreY}, far);
    if (f.straightSide[sideF] == 0 || g.straightSide[sideG] == 0) return 1;

    // The gap quadrilateral: P-Q its upper edge, R-S its lower edge, P-R its
    // left edge and Q-S its right edge.
    IntPoint p, q, r, s;
    if (sideG == kLeft && sideF == kRight) {
        p = f.fitCorners[kTopRight];
        q = g.fitCorners[kTopLeft];
        r = f.fitCorners[kBottomRight];
        s = g.fitCorners[kBottomLeft];
    } else if (sideG == kRight && sideF == kLeft) {
        p = g.fitCorners[kTopRight];
        q = f.fitCorners[kTopLeft];
        r = g.fitCorners[kBottomRight];
        s = f.fitCorners[kBottomLeft];
    } else if (sideG == kTop && sideF == kBottom) {
        p = f.fitCorners[kBottomLeft];
        q = f.fitCorners[kBottomRight];
        r = g.fitCorners[kTopLeft];
        s = g.fitCorners[kTopRight];
    } else if (sideG == kBottom && sideF == kTop) {
        p = g.fitCorners[kBottomLeft];
        q = g.fitCorners[kBottomRight];
        r = f.fitCorners[kTopLeft];
        s = f.fitCorners[kTopRight];
    } else {
        return 1;
    }

    // Gap box, columns [xmin, xmax) and rows [ymin, ymax): the image's last
    // column and row are never part of it.
    std::int32_t xmin = p.x < r.x ? p.x : r.x;
    std::int32_t xmax = q.x > s.x ? q.x : s.x;
    std::int32_t ymin = p.y < q.y ? p.y : q.y;
    std::int32_t ymax = r.y > s.y ? r.y : s.y;
    if (xmin < 0) xmin = 0;
    if (xmax >= width) xmax = width - 1;
    if (ymin < 0) ymin = 0;
    if (ymax >= height) ymax = height - 1;
    if (xmax <= xmin || ymax <= ymin) return 1;

    const std::int64_t columns = static_cast<std::int64_t>(xmax) - xmin;
    const std::int64_t rows = static_cast<std::int64_t>(ymax) - ymin;
    Buffer<std::int32_t> upper = AllocArray<std::int32_t>(columns);
    if (!upper) return -1;
    Buffer<std::int32_t> lower = AllocArray<std::int32_t>(columns);
    if (!lower) return -1;
    Buffer<std::int32_t> leftB = AllocArray<std::int32_t>(rows);
    if (!leftB) return -1;
    Buffer<std::int32_t> rightB = AllocArray<std::int32_t>(rows);
    if (!rightB) return -1;

    // Edge tables. An edge whose slope has a zero denominator (the regions
    // touch or overlap) does not bound the inside test: its table holds the
    // gap box's own bound on that side.
    if (p.x == q.x) {
        for (std::int64_t i = 0; i < columns; ++i) upper[i] = ymin;
    } else {
        const double s1 = (static_cast<double>(p.y) - q.y) / (static_cast<double>(p.x) - q.x);
        const double b1 = p.y - p.x * s1;
        for (std::int64_t i = 0; i < columns; ++i)
            upper[i] = RoundToNearest(static_cast<double>(xmin + i) * s1 + b1);
    }
    if (r.x == s.x) {
        for (std::int64_t i = 0; i < columns; ++i) lower[i] = ymax - 1;
    } else {
        const double s2 = (static_cast<double>(r.y) - s.y) / (static_cast<double>(r.x) - s.x);
        const double b2 = r.y - r.x * s2;
        for (std::int64_t i = 0; i < columns; ++i)
            lower[i] = RoundToNearest(static_cast<double>(xmin + i) * s2 + b2);
    }
    if (r.y == p.y) {
        for (std::int64_t i = 0; i < rows; ++i) leftB[i] = xmin;
    } else {
        const double s3 = (static_cast<double>(r.x) - p.x) / (static_cast<double>(r.y) - p.y);
        const double b3 = p.x - p.y * s3;
        for (std::int64_t i = 0; i < rows; ++i)
            leftB[i] = RoundToNearest(static_cast<double>(ymin + i) * s3 + b3);
    }
    if (s.y == q.y) {
        for (std::int64_t i = 0; i < rows; ++i) rightB[i] = xmax - 1;
    } else {
        const double s4 = (static_cast<double>(s.x) - q.x) / (static_cast<double>(s.y) - q.y);
        const double b4 = q.x - q.y * s4;
        for (std::int64_t i = 0; i < rows; ++i)
            rightB[i] = RoundToNearest(static_cast<double>(ymin + i) * s4 + b4);
    }

    // Pixels of other regions inside the strip.
    const std::size_t stride = static_cast<std::size_t>(width);
    std::int32_t foreign = 0;
    for (std::int32_t y = ymin; y < ymax; ++y) {
        const std::int32_t left = leftB[y - ymin];
        const std::int32_t right = rightB[y - ymin];
        const std::uint32_t* row = labelMap + static_cast<std::size_t>(y) * stride;
        for (std::int32_t x = xmin; x < xmax; ++x) {
            if (!(upper[x - xmin] <= y && y <= lower[x - xmin] && left <= x && x <= right))
                continue;
            const std::uint32_t label = row[x];
            if (label != 0 && label != f.label && label != g.label) ++foreign;
        }
    }
    if (foreign >= kForeignLimit) return 1;

    if (sideG == kLeft || sideG == kRight) {
        // Side by side: one seam pixel per row, halfway between the left and right edges.
        for (std::int32_t y = ymin; y < ymax; ++y) {
            const std::int64_t left = leftB[y - ymin];
            const std::int64_t mid = left + (rightB[y - ymin] - left) / 2;
            if (!InRange(mid, xmin, xmax)) continue;
            const std::size_t i = static_cast<std::size_t>(mid - xmin);
            if (upper[i] <= y && y <= lower[i])
                seamMap[static_cast<std::size_t>(y) * stride + static_cast<std::size_t>(mid)] = 1;
        }
    } else {
        // One above the other: one seam pixel per column, halfway between the
        // upper and lower edges.
        for (std::int32_t x = xmin; x < xmax; ++x) {
            const std::int64_t top = upper[x - xmin];
            const std::int64_t mid = top + (lower[x - xmin] - top) / 2;
            if (!InRange(mid, ymin, ymax)) continue;
            const std::size_t i = static_cast<std::size_t>(mid - ymin);
            if (leftB[i] <= x && x <= rightB[i])
                seamMap[static_cast<std::size_t>(mid) * stride + static_cast<std::size_t>(x)] = 1;
        }
    }
    return 1;
}
