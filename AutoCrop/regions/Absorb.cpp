// Absorption of the regions that lie inside or overlap a region's fitted
// rectangle.
#include <cstddef>
#include <cstdint>

#include "AutoCrop/pipeline/Primitives.h"
#include "AutoCrop/pipeline/Types.h"
#include "AutoCrop/regions/RegionSteps.h"
#include "AutoCrop/regions/Regions.h"

bool BuildQuadrilateral(const RegionRecord& absorber, std::int32_t width, std::int32_t height,
                        Quadrilateral* quad) {
    const double s = absorber.slope;
    const IntPoint tl = absorber.fitCorners[0];
    const IntPoint tr = absorber.fitCorners[1];
    const IntPoint bl = absorber.fitCorners[2];

    quad->topY = AllocArray<std::int32_t>(width, false);
    if (!quad->topY) return false;
    quad->bottomY = AllocArray<std::int32_t>(width, false);
    if (!quad->bottomY) return false;
    quad->leftX = AllocArray<std::int32_t>(height, false);
    if (!quad->leftX) return false;
    quad->rightX = AllocArray<std::int32_t>(height, false);
    if (!quad->rightX) return false;
    std::int32_t* topY = quad->topY.get();
    std::int32_t* bottomY = quad->bottomY.get();
    std::int32_t* leftX = quad->leftX.get();
    std::int32_t* rightX = quad->rightX.get();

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
    quad->width = width;
    quad->height = height;
    quad->xLo = INT64_MAX;
    quad->xHi = INT64_MIN;
    quad->yLo = INT64_MAX;
    quad->yHi = INT64_MIN;
    for (std::int32_t x = 0; x < width && height > 0; ++x) {
        if (topY[x] < quad->yLo) quad->yLo = topY[x];
        if (bottomY[x] > quad->yHi) quad->yHi = bottomY[x];
    }
    for (std::int32_t y = 0; y < height && width > 0; ++y) {
        if (leftX[y] < quad->xLo) quad->xLo = leftX[y];
        if (rightX[y] > quad->xHi) quad->xHi = rightX[y];
    }
    return true;
}

namespace {

// Whether a corner or an edge point of r's closed box lies inside; *corners
// receives the number of corners inside (the edges are walked only when none is).
bool CornerOrEdgeInside(const Quadrilateral& q, const RegionRecord& r, int* corners) {
    *corners = 0;
    for (int k = 0; k < 4; ++k)
        if (q.Inside(r.cornerX[k], r.cornerY[k])) ++*corners;
    if (*corners != 0) return false;
    const std::int64_t left = r.Left(), right = r.Right();
    const std::int64_t top = r.Top(), bottom = r.Bottom();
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

// Whether one of r's own pixels (its half-open box, cut to the image) is inside.
bool PixelInside(const Quadrilateral& q, const RegionRecord& r, const std::uint32_t* labelMap,
                 std::int32_t width, std::int32_t height) {
    const std::int32_t x0 = Max32(r.Left(), 0), x1 = Min32(r.Right(), width);
    const std::int32_t y0 = Max32(r.Top(), 0), y1 = Min32(r.Bottom(), height);
    for (std::int32_t y = y0; y < y1; ++y) {
        const std::uint32_t* row =
            labelMap + static_cast<std::size_t>(y) * static_cast<std::size_t>(width);
        for (std::int32_t x = x0; x < x1; ++x)
            if (row[x] == r.label && q.Inside(x, y)) return true;
    }
    return false;
}

}  // namespace

int EdgeVerdict(const Quadrilateral& quad, const RegionRecord& other, const std::uint32_t* labelMap,
                std::int32_t width, std::int32_t height) {
    int corners;
    const bool edge = CornerOrEdgeInside(quad, other, &corners);
    const int verdict = edge ? 1 : corners;
    // A single touching point is not enough: one of the region's own pixels
    // must lie inside.
    if (verdict == 1 && PixelInside(quad, other, labelMap, width, height)) return kOwnPixelInside;
    return verdict;
}

// The points the corner and edge tests look at all lie within the span of the
// box's corners.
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

bool ApplyVerdict(RegionRecord* absorber, RegionRecord* other, int verdict, std::uint32_t* labelMap,
                  std::int32_t width, std::int32_t height) {
    if (verdict == kAllCorners) {
        // Its pixels keep their label; the absorbing box does not grow.
        other->state = Removed;
        return false;
    }
    if (verdict != 2 && verdict != kOwnPixelInside) return false;
    other->state = Removed;
    RelabelInBox(labelMap, width, height, *other, other->label, absorber->label);
    UniteBoxes(absorber, *other);
    return true;
}

// The fast form skips the corner and edge tests of a region whose box lies off
// the bounds of the quadrilateral, where they find nothing; the straightforward
// form (reference/) tests every region.
std::int32_t AbsorbOverlappingRegions(RegionRecord* regions, std::int32_t index, std::int32_t count,
                                      std::uint32_t* labelMap, std::int32_t width,
                                      std::int32_t height) {
    RegionRecord& absorber = regions[index];
    Quadrilateral quad;
    if (!BuildQuadrilateral(absorber, width, height, &quad)) return 0;
    std::int32_t result = 0;
    for (std::int32_t j = 0; j < count; ++j) {
        if (j == index) continue;
        RegionRecord& other = regions[j];
        if (other.state == Removed) continue;
        int verdict;
        if (quad.Inside(other.centreX, other.centreY))
            verdict = kOwnPixelInside;
        else if (!BoxMeetsBounds(quad, other))
            continue;
        else
            verdict = EdgeVerdict(quad, other, labelMap, width, height);
        if (ApplyVerdict(&absorber, &other, verdict, labelMap, width, height)) result = 1;
    }
    return result;
}
