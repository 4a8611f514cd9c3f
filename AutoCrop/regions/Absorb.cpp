// Absorption of the regions that lie inside or overlap a region's fitted
// rectangle.
#include <cstddef>
#include <cstdint>

#include "AutoCrop/pipeline/Types.h"
#include "AutoCrop/regions/Reference.h"
#include "AutoCrop/regions/Regions.h"

namespace {

// The fitted quadrilateral as four per-row and per-column bounds, all inclusive.
struct Quadrilateral {
    const std::int32_t* topY;     // per column
    const std::int32_t* bottomY;  // per column
    const std::int32_t* leftX;    // per row
    const std::int32_t* rightX;   // per row
    std::int32_t width, height;
    // Every inside point has xLo <= x <= xHi and yLo <= y <= yHi.
    std::int64_t xLo, xHi, yLo, yHi;

    bool Inside(std::int64_t x, std::int64_t y) const {
        // Boxes and centres lie inside the image; anything else is outside.
        if (x < 0 || y < 0 || x >= width || y >= height) return false;
        return leftX[y] <= x && x <= rightX[y] && topY[x] <= y && y <= bottomY[x];
    }
};

// Verdicts of the overlap test: otherwise the number of box corners inside.
constexpr int kOwnPixelInside = 3;  // the centre or one of the region's pixels is inside
constexpr int kAllCorners = 4;      // the whole box is inside but its centre is not

bool CornerOrEdgeInside(const Quadrilateral& q, const RegionRecord& r, int* corners) {
    *corners = 0;
    for (int k = 0; k < 4; ++k)
        if (q.Inside(r.cornerX[k], r.cornerY[k])) ++*corners;
    if (*corners != 0) return false;
    const std::int64_t left = r.cornerX[0], right = r.cornerX[1];
    const std::int64_t top = r.cornerY[0], bottom = r.cornerY[2];
    // Any edge point inside gives the same verdict, and no point outside the
    // image is inside, so the walk along each edge may stop at the image.
    const std::int64_t x0 = left > 0 ? left : 0;
    const std::int64_t x1 = right < q.width ? right : q.width;
    const std::int64_t y0 = top > 0 ? top : 0;
    const std::int64_t y1 = bottom < q.height ? bottom : q.height;
    for (std::int64_t x = x0; x < x1; ++x)
        if (q.Inside(x, top) || q.Inside(x, bottom)) return true;
    for (std::int64_t y = y0; y < y1; ++y)
        if (q.Inside(left, y) || q.Inside(right, y)) return true;
    return false;
}

// Rows top .. bottom - 1 and columns left .. right - 1 of a box, kept inside
// the image.
struct BoxRange {
    std::int64_t x0, x1, y0, y1;
};

BoxRange PixelRange(const RegionRecord& r, std::int32_t width, std::int32_t height) {
    BoxRange b;
    b.x0 = r.cornerX[0] > 0 ? r.cornerX[0] : 0;
    b.y0 = r.cornerY[0] > 0 ? r.cornerY[0] : 0;
    b.x1 = static_cast<std::int64_t>(r.cornerX[1]) - 1;
    if (b.x1 > static_cast<std::int64_t>(width) - 1) b.x1 = static_cast<std::int64_t>(width) - 1;
    b.y1 = static_cast<std::int64_t>(r.cornerY[2]) - 1;
    if (b.y1 > static_cast<std::int64_t>(height) - 1) b.y1 = static_cast<std::int64_t>(height) - 1;
    return b;
}

bool PixelInside(const Quadrilateral& q, const RegionRecord& r, const std::uint32_t* labelMap,
                 std::int32_t width, std::int32_t height) {
    const BoxRange b = PixelRange(r, width, height);
    for (std::int64_t y = b.y0; y <= b.y1; ++y) {
        const std::uint32_t* row =
            labelMap + static_cast<std::size_t>(y) * static_cast<std::size_t>(width);
        for (std::int64_t x = b.x0; x <= b.x1; ++x)
            if (row[x] == r.label && q.Inside(x, y)) return true;
    }
    return false;
}

// Whether the points the corner and edge tests look at (all within the span of
// the box's corners) may lie inside: false when that span misses the bounds of
// every inside point, so that no corner and no edge point is inside.
bool BoxMeetsBounds(const Quadrilateral& q, const RegionRecord& r) {
    std::int64_t left = r.cornerX[0], right = r.cornerX[0];
    std::int64_t top = r.cornerY[0], bottom = r.cornerY[0];
    for (int k = 1; k < 4; ++k) {
        left = r.cornerX[k] < left ? r.cornerX[k] : left;
        right = r.cornerX[k] > right ? r.cornerX[k] : right;
        top = r.cornerY[k] < top ? r.cornerY[k] : top;
        bottom = r.cornerY[k] > bottom ? r.cornerY[k] : bottom;
    }
    return right >= q.xLo && left <= q.xHi && bottom >= q.yLo && top <= q.yHi;
}

// The absorption; with quickReject, a region whose box lies off the bounds of
// the quadrilateral skips the corner and edge tests (their verdict is 0 there).
std::int32_t Absorb(RegionRecord* regions, std::int32_t index, std::int32_t count,
                    std::uint32_t* labelMap, std::int32_t width, std::int32_t height,
                    bool quickReject) {
    RegionRecord& absorber = regions[index];
    const double s = absorber.slope;
    const IntPoint tl = absorber.fitCorners[0];
    const IntPoint tr = absorber.fitCorners[1];
    const IntPoint bl = absorber.fitCorners[2];
    const std::uint32_t label = absorber.label;

    Buffer<std::int32_t> topY = AllocArray<std::int32_t>(width, false);
    if (!topY) return 0;
    Buffer<std::int32_t> bottomY = AllocArray<std::int32_t>(width, false);
    if (!bottomY) return 0;
    Buffer<std::int32_t> leftX = AllocArray<std::int32_t>(height, false);
    if (!leftX) return 0;
    Buffer<std::int32_t> rightX = AllocArray<std::int32_t>(height, false);
    if (!rightX) return 0;

    // Top and bottom sides: y = s * x + offset; left and right: x = -s * y + offset.
    const double topOffset = static_cast<double>(tl.y) - static_cast<double>(tl.x) * s;
    const double bottomOffset = static_cast<double>(bl.y) - static_cast<double>(bl.x) * s;
    const double leftOffset = static_cast<double>(tl.x) + static_cast<double>(tl.y) * s;
    const double rightOffset = static_cast<double>(tr.x) + static_cast<double>(tr.y) * s;
    for (std::int32_t x = 0; x < width; ++x) {
        topY[x] = RoundToNearest(s * static_cast<double>(x) + topOffset);
        bottomY[x] = RoundToNearest(s * static_cast<double>(x) + bottomOffset);
    }
    for (std::int32_t y = 0; y < height; ++y) {
        leftX[y] = RoundToNearest(-s * static_cast<double>(y) + leftOffset);
        rightX[y] = RoundToNearest(-s * static_cast<double>(y) + rightOffset);
    }
    Quadrilateral quad = {topY.get(), bottomY.get(), leftX.get(), rightX.get(), width, height,
                          INT64_MAX, INT64_MIN, INT64_MAX, INT64_MIN};
    for (std::int32_t x = 0; x < width && height > 0; ++x) {
        if (topY[x] < quad.yLo) quad.yLo = topY[x];
        if (bottomY[x] > quad.yHi) quad.yHi = bottomY[x];
    }
    for (std::int32_t y = 0; y < height && width > 0; ++y) {
        if (leftX[y] < quad.xLo) quad.xLo = leftX[y];
        if (rightX[y] > quad.xHi) quad.xHi = rightX[y];
    }

    std::int32_t result = 0;
    for (std::int32_t j = 0; j < count; ++j) {
        if (j == index) continue;
        RegionRecord& other = regions[j];
        if (other.state == Removed) continue;

        int verdict;
        if (quad.Inside(other.centreX, other.centreY)) {
            verdict = kOwnPixelInside;
        } else if (quickReject && !BoxMeetsBounds(quad, other)) {
            continue;
        } else {
            int corners;
            const bool edge = CornerOrEdgeInside(quad, other, &corners);
            verdict = edge ? 1 : corners;
            // A single touching point is not enough: one of the region's own
            // pixels must lie inside.
            if (verdict == 1 && PixelInside(quad, other, labelMap, width, height))
                verdict = kOwnPixelInside;
        }

        if (verdict == kAllCorners) {
            // Its pixels keep their label; the absorbing box does not grow.
            other.state = Removed;
        } else if (verdict == 2 || verdict == kOwnPixelInside) {
            other.state = Removed;
            const BoxRange b = PixelRange(other, width, height);
            for (std::int64_t y = b.y0; y <= b.y1; ++y) {
                std::uint32_t* row =
                    labelMap + static_cast<std::size_t>(y) * static_cast<std::size_t>(width);
                for (std::int64_t x = b.x0; x <= b.x1; ++x)
                    if (row[x] == other.label) row[x] = label;
            }
            if (absorber.cornerX[0] > other.cornerX[0]) {
                absorber.cornerX[0] = other.cornerX[0];
                absorber.cornerX[2] = other.cornerX[2];
            }
            if (absorber.cornerX[1] < other.cornerX[1]) {
                absorber.cornerX[1] = other.cornerX[1];
                absorber.cornerX[3] = other.cornerX[3];
            }
            if (absorber.cornerY[0] > other.cornerY[0]) {
                absorber.cornerY[0] = other.cornerY[0];
                absorber.cornerY[1] = other.cornerY[1];
            }
            if (absorber.cornerY[2] < other.cornerY[2]) {
                absorber.cornerY[2] = other.cornerY[2];
                absorber.cornerY[3] = other.cornerY[3];
            }
            result = 1;
        }
    }
    return result;
}

}  // namespace

std::int32_t AbsorbOverlappingRegions(RegionRecord* regions, std::int32_t index,
                                      std::int32_t count, std::uint32_t* labelMap,
                                      std::int32_t width, std::int32_t height) {
    return Absorb(regions, index, count, labelMap, width, height, true);
}

std::int32_t AbsorbOverlappingRegionsReference(RegionRecord* regions, std::int32_t index,
                                               std::int32_t count, std::uint32_t* labelMap,
                                               std::int32_t width, std::int32_t height) {
    return Absorb(regions, index, count, labelMap, width, height, false);
}
