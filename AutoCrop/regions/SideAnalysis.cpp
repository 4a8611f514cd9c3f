// Region side analysis: the four side scans, the slope range of the straight
// sides, the rectangle fit and the absorption of what the fit covers.
#include <cstddef>
#include <cstdint>
#include <cstring>

#include "AutoCrop/pipeline/Types.h"
#include "AutoCrop/regions/Reference.h"
#include "AutoCrop/regions/Regions.h"

namespace {

// First hits are compared between columns (rows) this far apart.
constexpr std::int64_t kPairStep = 8;
// A side this close to the image border counts as straight whatever its shape.
constexpr std::int32_t kBorderDistance = 15;
// A fit longer than this one way and shorter than kThinWidth the other is a line.
constexpr std::int32_t kThinLength = 100;
constexpr std::int32_t kThinWidth = 10;

// How one side is looked at. The scan walks the cross coordinate (rows for the
// top and bottom sides, columns for the left and right) from crossStart by
// crossStep, and within it the scanned positions of the along coordinate.
struct SideGeometry {
    bool alongIsX;
    std::int64_t origin;       // box left (top) edge: slot d = along - origin
    std::int64_t alongExtent;  // W (H): first-hit slots
    std::int64_t crossExtent;  // H (W): the histogram has 2 * crossExtent counters
    std::int64_t alongBegin, alongEnd;
    std::int64_t crossStart, crossEnd, crossStep;
};

void FinishSide(SideScanResult* result, const std::int32_t* histogram, std::int64_t bins,
                const SideGeometry& g);

void ScanSideReference(SideScanResult* result, const RegionRecord* region,
                       const std::uint32_t* labelMap, std::int32_t width, std::int32_t* firstHit,
                       std::int32_t* histogram, std::uint32_t* boundaryMap,
                       const SideGeometry& g) {
    const std::int64_t bins = 2 * g.crossExtent;
    if (g.alongExtent > 0)
        std::memset(firstHit, 0, static_cast<std::size_t>(g.alongExtent) * sizeof(std::int32_t));
    if (bins > 0) std::memset(histogram, 0, static_cast<std::size_t>(bins) * sizeof(std::int32_t));

    // Offsets are always first hit of the left (upper) slot minus that of the
    // right (lower) one; they cannot leave the histogram for a box that holds
    // its region, but an odd box must not write outside it either.
    auto count = [&](std::int64_t offset) {
        const std::int64_t bin = offset + g.crossExtent;
        if (bin >= 0 && bin < bins) ++histogram[bin];
    };

    if (g.alongBegin <= g.alongEnd) {
        for (std::int64_t cross = g.crossStart;; cross += g.crossStep) {
            if (g.crossStep > 0 ? cross > g.crossEnd : cross < g.crossEnd) break;
            for (std::int64_t along = g.alongBegin; along <= g.alongEnd; ++along) {
                const std::int64_t x = g.alongIsX ? along : cross;
                const std::int64_t y = g.alongIsX ? cross : along;
                const std::size_t at = static_cast<std::size_t>(y) * static_cast<std::size_t>(width) +
                                       static_cast<std::size_t>(x);
                const std::int64_t d = along - g.origin;
                if (labelMap[at] != region->label || firstHit[d] != 0) continue;
                firstHit[d] = static_cast<std::int32_t>(cross);
                boundaryMap[at] = 1;
                if (d + kPairStep < g.alongExtent && firstHit[d + kPairStep] > 0)
                    count(static_cast<std::int64_t>(firstHit[d]) - firstHit[d + kPairStep]);
                if (d - kPairStep > 0 && firstHit[d - kPairStep] > 0)
                    count(static_cast<std::int64_t>(firstHit[d - kPairStep]) - firstHit[d]);
            }
        }
    }

    FinishSide(result, histogram, bins, g);
}

// The dominant offset and the straightness from the offset histogram.
void FinishSide(SideScanResult* result, const std::int32_t* histogram, std::int64_t bins,
                const SideGeometry& g) {
    // The lowest offset holding the largest count wins.
    std::int64_t winner = -1;
    std::int32_t peak = 0;
    for (std::int64_t bin = 0; bin < bins; ++bin) {
        if (histogram[bin] > peak) {
            peak = histogram[bin];
            winner = bin;
        }
    }
    std::int64_t support = 0;
    result->dominantOffset = 0;
    if (winner >= 0) {
        result->dominantOffset = static_cast<std::int32_t>(winner - g.crossExtent);
        const std::int32_t below = winner > 0 ? histogram[winner - 1] : 0;
        const std::int32_t above = winner + 1 < bins ? histogram[winner + 1] : 0;
        // Only the stronger neighbour counts; two equal neighbours leave the peak alone.
        support = peak;
        if (above > below) support += above;
        if (below > above) support += below;
    }
    result->straight = support > g.alongExtent / 2;
}

// The fast side scan: the same first hits, marks and offset histogram as the
// reference. The reference walks the lines of the cross coordinate and, in
// each, every scanned position; a slot takes its first hit once. The same
// first hits come from walking each slot's own line outward from the side
// (for the left and right sides a row, read in order, instead of a column per
// cross step), or, for the top and bottom sides, from the reference's order
// stopped as soon as every slot has its hit. A pair of slots eight apart is
// counted once in the reference, when the later of the two is found, with the
// offset of the left (upper) minus the right (lower) hit; the histogram holds
// the same offsets when the pairs are counted after the walk. Two cases keep
// the reference's order: a cross range that reaches line 0 (a hit there is
// stored as 0, which reads as no hit), and slots that start less than eight
// from the box's edge (where the order of discovery decides a pair).
void ScanSide(SideScanResult* result, const RegionRecord* region, const std::uint32_t* labelMap,
              std::int32_t width, std::int32_t* firstHit, std::int32_t* histogram,
              std::uint32_t* boundaryMap, const SideGeometry& g) {
    const bool crossReachesZero = g.crossStep > 0 ? g.crossStart <= 0 : g.crossEnd <= 0;
    if (crossReachesZero || g.alongBegin - g.origin < kPairStep) {
        ScanSideReference(result, region, labelMap, width, firstHit, histogram, boundaryMap, g);
        return;
    }
    const std::int64_t bins = 2 * g.crossExtent;
    if (g.alongExtent > 0)
        std::memset(firstHit, 0, static_cast<std::size_t>(g.alongExtent) * sizeof(std::int32_t));
    if (bins > 0) std::memset(histogram, 0, static_cast<std::size_t>(bins) * sizeof(std::int32_t));
    const std::uint32_t label = region->label;
    const std::size_t stride = static_cast<std::size_t>(width);
    const bool crossEmpty = g.crossStep > 0 ? g.crossStart > g.crossEnd : g.crossStart < g.crossEnd;

    if (g.alongBegin <= g.alongEnd && !crossEmpty) {
        if (g.alongIsX) {
            std::int64_t open = g.alongEnd - g.alongBegin + 1;
            for (std::int64_t y = g.crossStart; open > 0; y += g.crossStep) {
                const std::uint32_t* row = labelMap + static_cast<std::size_t>(y) * stride;
                std::uint32_t* marks = boundaryMap + static_cast<std::size_t>(y) * stride;
                for (std::int64_t x = g.alongBegin; x <= g.alongEnd; ++x) {
                    std::int32_t& hit = firstHit[x - g.origin];
                    if (row[x] != label || hit != 0) continue;
                    hit = static_cast<std::int32_t>(y);
                    marks[x] = 1;
                    --open;
                }
                if (y == g.crossEnd) break;
            }
        } else {
            for (std::int64_t y = g.alongBegin; y <= g.alongEnd; ++y) {
                const std::uint32_t* row = labelMap + static_cast<std::size_t>(y) * stride;
                for (std::int64_t x = g.crossStart;; x += g.crossStep) {
                    if (row[x] == label) {
                        firstHit[y - g.origin] = static_cast<std::int32_t>(x);
                        boundaryMap[static_cast<std::size_t>(y) * stride +
                                    static_cast<std::size_t>(x)] = 1;
                        break;
                    }
                    if (x == g.crossEnd) break;
                }
            }
        }
        for (std::int64_t d = g.alongBegin - g.origin; d + kPairStep <= g.alongEnd - g.origin; ++d) {
            if (firstHit[d] == 0 || firstHit[d + kPairStep] == 0) continue;
            const std::int64_t bin =
                static_cast<std::int64_t>(firstHit[d]) - firstHit[d + kPairStep] + g.crossExtent;
            if (bin >= 0 && bin < bins) ++histogram[bin];
        }
    }
    FinishSide(result, histogram, bins, g);
}

struct Box {
    std::int64_t left, right, top, bottom;
};

Box BoxOf(const RegionRecord* region) {
    return {region->cornerX[0], region->cornerX[1], region->cornerY[0], region->cornerY[2]};
}

std::int64_t Max64(std::int64_t a, std::int64_t b) { return a > b ? a : b; }
std::int64_t Min64(std::int64_t a, std::int64_t b) { return a < b ? a : b; }

// Top and bottom sides: columns left + 8 .. right - 8, kept inside the image.
SideGeometry ColumnScan(const Box& b, std::int32_t width, std::int32_t height, bool fromBottom) {
    SideGeometry g;
    g.alongIsX = true;
    g.origin = b.left;
    g.alongExtent = b.right - b.left + 1;
    g.crossExtent = b.bottom - b.top + 1;
    g.alongBegin = Max64(b.left + kPairStep, 0);
    g.alongEnd = Min64(b.right - kPairStep, static_cast<std::int64_t>(width) - 1);
    const std::int64_t first = Max64(b.top, 0);
    const std::int64_t last = Min64(b.bottom, static_cast<std::int64_t>(height) - 1);
    g.crossStart = fromBottom ? last : first;
    g.crossEnd = fromBottom ? first : last;
    g.crossStep = fromBottom ? -1 : 1;
    return g;
}

// Left and right sides: rows top + 8 .. bottom - 8, kept inside the image.
SideGeometry RowScan(const Box& b, std::int32_t width, std::int32_t height, bool fromRight) {
    SideGeometry g;
    g.alongIsX = false;
    g.origin = b.top;
    g.alongExtent = b.bottom - b.top + 1;
    g.crossExtent = b.right - b.left + 1;
    g.alongBegin = Max64(b.top + kPairStep, 0);
    g.alongEnd = Min64(b.bottom - kPairStep, static_cast<std::int64_t>(height) - 1);
    const std::int64_t first = Max64(b.left, 0);
    const std::int64_t last = Min64(b.right, static_cast<std::int64_t>(width) - 1);
    g.crossStart = fromRight ? last : first;
    g.crossEnd = fromRight ? first : last;
    g.crossStep = fromRight ? -1 : 1;
    return g;
}

thread_local bool fullBoundaryClears = false;

}  // namespace

void SetFullBoundaryClears(bool full) { fullBoundaryClears = full; }

bool FullBoundaryClears() { return fullBoundaryClears; }

void ClearBoundaryBox(std::uint32_t* boundaryMap, std::int32_t width, std::int32_t height,
                      std::int64_t left, std::int64_t right, std::int64_t top,
                      std::int64_t bottom) {
    if (width <= 0 || height <= 0) return;
    const std::size_t stride = static_cast<std::size_t>(width);
    if (fullBoundaryClears) {
        std::memset(boundaryMap, 0,
                    stride * static_cast<std::size_t>(height) * sizeof(std::uint32_t));
        return;
    }
    const std::int64_t x0 = Max64(left, 0);
    const std::int64_t x1 = Min64(right, static_cast<std::int64_t>(width) - 1);
    const std::int64_t y0 = Max64(top, 0);
    const std::int64_t y1 = Min64(bottom, static_cast<std::int64_t>(height) - 1);
    if (x0 > x1) return;
    const std::size_t run = static_cast<std::size_t>(x1 - x0 + 1) * sizeof(std::uint32_t);
    for (std::int64_t y = y0; y <= y1; ++y)
        std::memset(boundaryMap + static_cast<std::size_t>(y) * stride + static_cast<std::size_t>(x0),
                    0, run);
}

void ScanTopSide(SideScanResult* result, const RegionRecord* region, const std::uint32_t* labelMap,
                 std::int32_t width, std::int32_t height, std::int32_t* firstHit,
                 std::int32_t* histogram, std::uint32_t* boundaryMap) {
    const Box b = BoxOf(region);
    ScanSide(result, region, labelMap, width, firstHit, histogram, boundaryMap,
             ColumnScan(b, width, height, false));
    if (Max64(b.top, 0) < kBorderDistance) result->straight = true;
    result->side = 0;
}

void ScanBottomSide(SideScanResult* result, const RegionRecord* region,
                    const std::uint32_t* labelMap, std::int32_t width, std::int32_t height,
                    std::int32_t* firstHit, std::int32_t* histogram, std::uint32_t* boundaryMap) {
    const Box b = BoxOf(region);
    ScanSide(result, region, labelMap, width, firstHit, histogram, boundaryMap,
             ColumnScan(b, width, height, true));
    if (Min64(b.bottom, static_cast<std::int64_t>(height) - 1) >
        static_cast<std::int64_t>(height) - kBorderDistance)
        result->straight = true;
    result->side = 1;
}

void ScanLeftSide(SideScanResult* result, const RegionRecord* region, const std::uint32_t* labelMap,
                  std::int32_t width, std::int32_t height, std::int32_t* firstHit,
                  std::int32_t* histogram, std::uint32_t* boundaryMap) {
    const Box b = BoxOf(region);
    ScanSide(result, region, labelMap, width, firstHit, histogram, boundaryMap,
             RowScan(b, width, height, false));
    if (Max64(b.left, 0) < kBorderDistance) result->straight = true;
    result->side = 2;
}

void ScanRightSide(SideScanResult* result, const RegionRecord* region,
                   const std::uint32_t* labelMap, std::int32_t width, std::int32_t height,
                   std::int32_t* firstHit, std::int32_t* histogram, std::uint32_t* boundaryMap) {
    const Box b = BoxOf(region);
    ScanSide(result, region, labelMap, width, firstHit, histogram, boundaryMap,
             RowScan(b, width, height, true));
    if (Min64(b.right, static_cast<std::int64_t>(width) - 1) >
        static_cast<std::int64_t>(width) - kBorderDistance)
        result->straight = true;
    result->side = 3;
}

void ScanRegionSideReference(std::int32_t side, SideScanResult* result,
                             const RegionRecord* region, const std::uint32_t* labelMap,
                             std::int32_t width, std::int32_t height, std::int32_t* firstHit,
                             std::int32_t* histogram, std::uint32_t* boundaryMap) {
    const Box b = BoxOf(region);
    const SideGeometry g = side < 2 ? ColumnScan(b, width, height, side == 1)
                                    : RowScan(b, width, height, side == 3);
    ScanSideReference(result, region, labelMap, width, firstHit, histogram, boundaryMap, g);
    bool nearBorder = false;
    if (side == 0) nearBorder = Max64(b.top, 0) < kBorderDistance;
    if (side == 1)
        nearBorder = Min64(b.bottom, static_cast<std::int64_t>(height) - 1) >
                     static_cast<std::int64_t>(height) - kBorderDistance;
    if (side == 2) nearBorder = Max64(b.left, 0) < kBorderDistance;
    if (side == 3)
        nearBorder = Min64(b.right, static_cast<std::int64_t>(width) - 1) >
                     static_cast<std::int64_t>(width) - kBorderDistance;
    if (nearBorder) result->straight = true;
    result->side = side;
}

std::int32_t AnalyseRegionSides(RegionRecord* regions, std::int32_t index, std::int32_t count,
                                std::uint32_t* labelMap, std::int32_t width, std::int32_t height,
                                std::uint32_t* boundaryMap) {
    RegionRecord* region = &regions[index];
    const Box b = BoxOf(region);
    const std::int64_t boxWidth = b.right - b.left + 1;
    const std::int64_t boxHeight = b.bottom - b.top + 1;

    // The scans mark inside the box and the fit reads only the box.
    ClearBoundaryBox(boundaryMap, width, height, b.left, b.right, b.top, b.bottom);

    // The top and bottom scans share one pair of arrays, the left and right scans
    // the other.
    Buffer<std::int32_t> columnHits = AllocArray<std::int32_t>(boxWidth);
    if (!columnHits) return -1;
    Buffer<std::int32_t> rowOffsets = AllocArray<std::int32_t>(2 * boxHeight);
    if (!rowOffsets) return -1;
    Buffer<std::int32_t> rowHits = AllocArray<std::int32_t>(boxHeight);
    if (!rowHits) return -1;
    Buffer<std::int32_t> columnOffsets = AllocArray<std::int32_t>(2 * boxWidth);
    if (!columnOffsets) return -1;

    SideScanResult sides[4];
    ScanTopSide(&sides[0], region, labelMap, width, height, columnHits.get(), rowOffsets.get(),
                boundaryMap);
    ScanBottomSide(&sides[1], region, labelMap, width, height, columnHits.get(), rowOffsets.get(),
                   boundaryMap);
    ScanLeftSide(&sides[2], region, labelMap, width, height, rowHits.get(), columnOffsets.get(),
                 boundaryMap);
    ScanRightSide(&sides[3], region, labelMap, width, height, rowHits.get(),
                  columnOffsets.get(), boundaryMap);

    // Each straight side's dominant offset m over eight columns (rows) allows the
    // slopes within one pixel of m / 8; the range covers every straight side.
    double high = -static_cast<double>(height);
    double low = static_cast<double>(width);
    bool anyStraight = false;
    for (int s = 0; s < 4; ++s) {
        region->straightSide[s] = sides[s].straight ? 1 : 0;
        if (!sides[s].straight) continue;
        anyStraight = true;
        const double m = static_cast<double>(sides[s].dominantOffset);
        const double a = s < 2 ? (m + 1.0) / 8.0 : (1.0 - m) / 8.0;
        const double lo = s < 2 ? (m - 1.0) / 8.0 : (-m - 1.0) / 8.0;
        if (a > high) high = a;
        if (lo < low) low = lo;
    }

    if (!anyStraight) {
        region->state = Unfitted;
        for (int k = 0; k < 4; ++k)
            region->fitCorners[k] = {region->cornerX[k], region->cornerY[k]};
        region->slope = 0.0;
        region->angle = 0.0;
        return 1;
    }

    if (high > 1.0) high = 1.0;
    if (low < -1.0) low = -1.0;

    if (FitRegionRectangle(region, width, height, high, low, boundaryMap, sides[2].straight,
                           sides[3].straight, sides[0].straight, sides[1].straight) == -1)
        return -1;

    if (AbsorbOverlappingRegions(regions, index, count, labelMap, width, height) == 1) {
        region->state = Rescan;
    } else {
        const std::int64_t dx =
            static_cast<std::int64_t>(region->fitCorners[1].x) - region->fitCorners[0].x;
        const std::int64_t dy =
            static_cast<std::int64_t>(region->fitCorners[2].y) - region->fitCorners[0].y;
        if ((dx > kThinLength && dy < kThinWidth) || (dx < kThinWidth && dy > kThinLength))
            region->state = Line;
    }
    return region->state;
}
