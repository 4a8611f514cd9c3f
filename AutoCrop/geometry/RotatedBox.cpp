// The rotated-box refit of a merged region: its outline pixels are turned into
// the frame where sides of the region's slope are axis-parallel, the extremes
// there (with thin tails trimmed on straight sides) give the new rectangle.
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstring>

#include "AutoCrop/geometry/Geometry.h"
#include "AutoCrop/regions/Reference.h"
#include "AutoCrop/regions/Regions.h"

namespace {

// The trims look this many bins inward from an extreme for the side's peak.
constexpr std::int32_t kTrimWindow = 10;
// A bin belongs to the side when it holds at least a tenth of the peak.
constexpr double kTrimFraction = 10.0;

std::int32_t Min32(std::int32_t a, std::int32_t b) { return a < b ? a : b; }
std::int32_t Max32(std::int32_t a, std::int32_t b) { return a > b ? a : b; }

// Moves extreme inward (step +1 from a minimum, -1 from a maximum) past the bins
// holding less than a tenth of the peak of the first ten bins. Bins outside the
// histogram [lo, hi] are not part of the window; an empty window changes nothing.
std::int32_t TrimExtreme(const std::int32_t* histogram, std::int32_t lo, std::int32_t hi,
                         std::int32_t extreme, std::int32_t step) {
    bool any = false;
    std::int32_t peak = 0;
    for (std::int32_t i = 0; i < kTrimWindow; ++i) {
        const std::int64_t v = static_cast<std::int64_t>(extreme) + step * i;
        if (v < lo || v > hi) continue;
        any = true;
        const std::int32_t count = histogram[v - lo];
        if (count > peak) peak = count;
    }
    if (!any) return extreme;
    const double threshold = peak / kTrimFraction;
    for (std::int32_t i = 0; i < kTrimWindow; ++i) {
        const std::int64_t v = static_cast<std::int64_t>(extreme) + step * i;
        if (v < lo || v > hi) break;
        // The peak bin meets its own threshold, so the walk ends there at the latest.
        if (!(histogram[v - lo] < threshold)) return static_cast<std::int32_t>(v);
    }
    return extreme;
}

}  // namespace

namespace {

// The outline trace. The straightforward form walks each column down and up
// and each row in from both sides; the fast form (rowOrder) reads the box once
// row by row, keeping per column the first and the last row where the label
// occurs and per row its first and last column: the same extremes, so the
// same marks.
std::int32_t Trace(const RegionRecord* region, const std::uint32_t* labelMap, std::int32_t width,
                   std::int32_t height, std::uint32_t* boundaryMap, bool rowOrder) {
    const std::size_t stride = width > 0 ? static_cast<std::size_t>(width) : 0;
    // The outline lies inside the box, and the refit reads only the box.
    ClearBoundaryBox(boundaryMap, width, height, region->cornerX[0], region->cornerX[1],
                     region->cornerY[0], region->cornerY[2]);

    Buffer<std::int32_t> topY = AllocArray<std::int32_t>(width);
    if (!topY) return -1;
    Buffer<std::int32_t> bottomY = AllocArray<std::int32_t>(width);
    if (!bottomY) return -1;
    Buffer<std::int32_t> leftX = AllocArray<std::int32_t>(height);
    if (!leftX) return -1;
    Buffer<std::int32_t> rightX = AllocArray<std::int32_t>(height);
    if (!rightX) return -1;

    const std::uint32_t label = region->label;
    // All bounds inclusive, kept inside the image.
    const std::int32_t x0 = Max32(region->cornerX[0], 0);
    const std::int32_t x1 = Min32(region->cornerX[1], width - 1);
    const std::int32_t y0 = Max32(region->cornerY[0], 0);
    const std::int32_t y1 = Min32(region->cornerY[2], height - 1);
    auto at = [&](std::int32_t x, std::int32_t y) {
        return labelMap[static_cast<std::size_t>(y) * stride + static_cast<std::size_t>(x)];
    };

    if (rowOrder) {
        for (std::int32_t x = x0; x <= x1; ++x) topY[x] = bottomY[x] = -1;
        for (std::int32_t y = y0; y <= y1; ++y) {
            const std::uint32_t* row = labelMap + static_cast<std::size_t>(y) * stride;
            std::int32_t first = -1, last = -1;
            for (std::int32_t x = x0; x <= x1; ++x) {
                if (row[x] != label) continue;
                if (first < 0) first = x;
                last = x;
                if (topY[x] < 0) topY[x] = y;
                bottomY[x] = y;
            }
            leftX[y] = first;
            rightX[y] = last;
        }
    }
    for (std::int32_t x = x0; x <= x1 && !rowOrder; ++x) {
        topY[x] = -1;
        for (std::int32_t y = y0; y <= y1; ++y)
            if (at(x, y) == label) {
                topY[x] = y;
                break;
            }
    }
    for (std::int32_t x = x0; x <= x1 && !rowOrder; ++x) {
        bottomY[x] = -1;
        for (std::int32_t y = y1; y >= y0; --y)
            if (at(x, y) == label) {
                bottomY[x] = y;
                break;
            }
    }
    for (std::int32_t y = y0; y <= y1 && !rowOrder; ++y) {
        leftX[y] = -1;
        for (std::int32_t x = x0; x <= x1; ++x)
            if (at(x, y) == label) {
                leftX[y] = x;
                break;
            }
    }
    for (std::int32_t y = y0; y <= y1 && !rowOrder; ++y) {
        rightX[y] = -1;
        for (std::int32_t x = x1; x >= x0; --x)
            if (at(x, y) == label) {
                rightX[y] = x;
                break;
            }
    }

    auto mark = [&](std::int32_t x, std::int32_t y) {
        boundaryMap[static_cast<std::size_t>(y) * stride + static_cast<std::size_t>(x)] = 1;
    };
    for (std::int32_t x = x0; x <= x1; ++x) {
        if (topY[x] >= 0) mark(x, topY[x]);
        if (bottomY[x] >= 0) mark(x, bottomY[x]);
    }
    for (std::int32_t y = y0; y <= y1; ++y) {
        if (leftX[y] >= 0) mark(leftX[y], y);
        if (rightX[y] >= 0) mark(rightX[y], y);
    }
    return 1;
}

}  // namespace

std::int32_t TraceRegionOutline(const RegionRecord* region, const std::uint32_t* labelMap,
                                std::int32_t width, std::int32_t height,
                                std::uint32_t* boundaryMap) {
    return Trace(region, labelMap, width, height, boundaryMap, true);
}

std::int32_t TraceRegionOutlineReference(const RegionRecord* region,
                                         const std::uint32_t* labelMap, std::int32_t width,
                                         std::int32_t height, std::uint32_t* boundaryMap) {
    return Trace(region, labelMap, width, height, boundaryMap, false);
}

namespace {

// The refit; with smallRounding, a map that keeps the box's points small
// rounds them without ApplyAffine's range checks (the same values).
std::int32_t FitBox(RegionRecord* region, std::int32_t width, std::int32_t height,
                    const std::uint32_t* boundaryMap, std::uint8_t trimLeft,
                    std::uint8_t trimRight, std::uint8_t trimTop, std::uint8_t trimBottom,
                    bool smallRounding) {
    const std::int32_t* bx = region->cornerX;
    const std::int32_t* by = region->cornerY;

    // A box without width or height spans no frame: it keeps its own corners.
    if (bx[1] == bx[0] || by[2] == by[0]) {
        for (int k = 0; k < 4; ++k) region->fitCorners[k] = IntPoint{bx[k], by[k]};
        region->state = Fitted;
        return 1;
    }

    // Frame anchored at the box's top-left point: S0 -> S1 runs at slope -m and
    // S0 -> S2 at dx/dy = m; T is the same triangle made axis-parallel.
    const double m = region->slope;
    const IntPoint s0{bx[0], by[0]};
    const IntPoint s1{bx[1], RoundToNearest(-m * bx[1] + (by[0] + m * bx[0]))};
    const IntPoint s2{RoundToNearest(m * by[2] + (bx[0] - m * by[0])), by[2]};
    const std::int32_t len1 = TruncateToInt32(PointDistance(s0, s1) + 0.5);
    const std::int32_t len2 = TruncateToInt32(PointDistance(s0, s2) + 0.5);
    const std::int32_t xs[3] = {s0.x, s1.x, s2.x};
    const std::int32_t ys[3] = {s0.y, s1.y, s2.y};
    const std::int32_t us[3] = {bx[0], WrapAdd(bx[0], len1), bx[0]};
    const std::int32_t vs[3] = {by[0], by[0], WrapAdd(by[0], len2)};
    AffineMap toImage;  // F: deskewed frame to image
    AffineMap deskew;   // D: image to deskewed frame
    AffineFromThreePoints(xs, ys, us, vs, &deskew, &toImage);

    // Histogram ranges from the deskewed box points, widened to [0, width] and [0, height].
    std::int32_t xLo = width, xHi = 0, yLo = height, yHi = 0;
    for (int k = 0; k < 4; ++k) {
        const IntPoint d = ApplyAffine(IntPoint{bx[k], by[k]}, deskew);
        xLo = Min32(xLo, d.x);
        xHi = Max32(xHi, d.x);
        yLo = Min32(yLo, d.y);
        yHi = Max32(yHi, d.y);
    }
    Buffer<std::int32_t> hx = AllocArray<std::int32_t>(static_cast<std::int64_t>(xHi) - xLo + 1);
    if (!hx) return -1;
    Buffer<std::int32_t> hy = AllocArray<std::int32_t>(static_cast<std::int64_t>(yHi) - yLo + 1);
    if (!hy) return -1;

    // Outline scan over the half-open box: the box's last column and row are
    // not counted.
    std::int32_t xlo = width, xhi = 0, ylo = height, yhi = 0;
    const std::size_t stride = static_cast<std::size_t>(width);
    const std::int32_t rowEnd = Min32(by[2], height);
    const std::int32_t colEnd = Min32(bx[1], width);
    const bool small =
        smallRounding && MapStaysSmall(deskew, colEnd > 0 ? static_cast<double>(colEnd) : 0.0,
                                       rowEnd > 0 ? static_cast<double>(rowEnd) : 0.0);
    for (std::int32_t y = Max32(by[0], 0); y < rowEnd; ++y) {
        const std::uint32_t* row = boundaryMap + static_cast<std::size_t>(y) * stride;
        const double dy = static_cast<double>(y);
        for (std::int32_t x = Max32(bx[0], 0); x < colEnd; ++x) {
            if (row[x] == 0) continue;
            const double dx = static_cast<double>(x);
            const IntPoint d = small ? IntPoint{RoundSmall(deskew.a * dx + deskew.b * dy + deskew.c),
                                                RoundSmall(deskew.d * dx + deskew.e * dy + deskew.f)}
                                     : ApplyAffine(IntPoint{x, y}, deskew);
            // A point outside the range ends the row, its y included.
            if (d.x < xLo || d.x > xHi) break;
            ++hx[static_cast<std::size_t>(d.x - xLo)];
            xlo = Min32(xlo, d.x);
            xhi = Max32(xhi, d.x);
            if (d.y < yLo || d.y > yHi) break;
            ++hy[static_cast<std::size_t>(d.y - yLo)];
            ylo = Min32(ylo, d.y);
            yhi = Max32(yhi, d.y);
        }
    }

    if (trimTop != 0) ylo = TrimExtreme(hy.get(), yLo, yHi, ylo, +1);
    if (trimBottom != 0) yhi = TrimExtreme(hy.get(), yLo, yHi, yhi, -1);
    if (trimLeft != 0) xlo = TrimExtreme(hx.get(), xLo, xHi, xlo, +1);
    if (trimRight != 0) xhi = TrimExtreme(hx.get(), xLo, xHi, xhi, -1);

    region->fitCorners[0] = ApplyAffine(IntPoint{xlo, ylo}, toImage);
    region->fitCorners[1] = ApplyAffine(IntPoint{xhi, ylo}, toImage);
    region->fitCorners[2] = ApplyAffine(IntPoint{xlo, yhi}, toImage);
    region->fitCorners[3] = ApplyAffine(IntPoint{xhi, yhi}, toImage);
    region->state = Fitted;
    return 1;
}

}  // namespace

std::int32_t FitRotatedBox(RegionRecord* region, std::int32_t width, std::int32_t height,
                           const std::uint32_t* boundaryMap, std::uint8_t trimLeft,
                           std::uint8_t trimRight, std::uint8_t trimTop, std::uint8_t trimBottom) {
    return FitBox(region, width, height, boundaryMap, trimLeft, trimRight, trimTop, trimBottom,
                  true);
}

std::int32_t FitRotatedBoxReference(RegionRecord* region, std::int32_t width,
                                    std::int32_t height, const std::uint32_t* boundaryMap,
                                    std::uint8_t trimLeft, std::uint8_t trimRight,
                                    std::uint8_t trimTop, std::uint8_t trimBottom) {
    return FitBox(region, width, height, boundaryMap, trimLeft, trimRight, trimTop, trimBottom,
                  false);
}
