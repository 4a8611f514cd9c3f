// Region side analysis: the four side scans, the slope range of the straight
// sides, the rectangle fit and the absorption of what the fit covers.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>

#include "AutoCrop/pipeline/Primitives.h"
#include "AutoCrop/pipeline/Types.h"
#include "AutoCrop/regions/RegionSteps.h"
#include "AutoCrop/regions/Regions.h"

namespace {

// A side this close to the image border counts as straight whatever its shape.
constexpr std::int32_t kBorderDistance = 15;
// A fit longer than this one way and shorter than kThinWidth the other is a line.
constexpr std::int32_t kThinLength = 100;
constexpr std::int32_t kThinWidth = 10;

struct Box {
    std::int64_t left, right, top, bottom;
};

Box BoxOf(const RegionRecord& region) {
    return {region.Left(), region.Right(), region.Top(), region.Bottom()};
}

// The scan along alongLo .. alongHi (the box's ends on the along coordinate,
// alongSize positions in the image) across crossLo .. crossHi (crossSize in the
// image): positions alongLo + 8 .. alongHi - 8 and the cross lines, both kept
// inside the image, walked from crossHi down when fromFar is set.
SideGeometry LineScan(bool alongIsX, std::int64_t alongLo, std::int64_t alongHi,
                      std::int64_t alongSize, std::int64_t crossLo, std::int64_t crossHi,
                      std::int64_t crossSize, bool fromFar) {
    SideGeometry g;
    g.alongIsX = alongIsX;
    g.origin = alongLo;
    g.alongExtent = alongHi - alongLo + 1;
    g.crossExtent = crossHi - crossLo + 1;
    g.alongBegin = Max64(alongLo + kPairStep, 0);
    g.alongEnd = Min64(alongHi - kPairStep, alongSize - 1);
    const std::int64_t first = Max64(crossLo, 0);
    const std::int64_t last = Min64(crossHi, crossSize - 1);
    g.crossStart = fromFar ? last : first;
    g.crossEnd = fromFar ? first : last;
    g.crossStep = fromFar ? -1 : 1;
    return g;
}

// Top and bottom sides: columns left + 8 .. right - 8, kept inside the image.
SideGeometry ColumnScan(const Box& b, std::int32_t width, std::int32_t height, bool fromBottom) {
    return LineScan(true, b.left, b.right, width, b.top, b.bottom, height, fromBottom);
}

// Left and right sides: rows top + 8 .. bottom - 8, kept inside the image.
SideGeometry RowScan(const Box& b, std::int32_t width, std::int32_t height, bool fromRight) {
    return LineScan(false, b.top, b.bottom, height, b.left, b.right, width, fromRight);
}

// Where a scan puts its marks: the boundary map (every scan of the run), or a
// list of the marked points in the order they are marked (the side analysis
// ahead of its turn, on a worker, which must not write the shared map).
struct MapMarks {
    std::uint32_t* map;
    std::size_t stride;
    void Mark(std::int64_t x, std::int64_t y) {
        map[static_cast<std::size_t>(y) * stride + static_cast<std::size_t>(x)] = 1;
    }
};

struct ListMarks {
    IntPoint* points;
    std::int64_t capacity;
    std::int64_t count;
    bool overflow;
    void Mark(std::int64_t x, std::int64_t y) {
        if (count == capacity) {
            overflow = true;
            return;
        }
        points[count++] = IntPoint{static_cast<std::int32_t>(x), static_cast<std::int32_t>(y)};
    }
};

// The in-order scan (ScanSideInOrder) with its marks given to `marks`.
template <class Marks>
void ScanSideInOrderTo(SideScanResult* result, const RegionRecord& region,
                       const std::uint32_t* labelMap, std::int32_t width, std::int32_t* firstHit,
                       std::int32_t* histogram, Marks& marks, const SideGeometry& g) {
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
                const std::size_t at =
                    static_cast<std::size_t>(y) * static_cast<std::size_t>(width) +
                    static_cast<std::size_t>(x);
                const std::int64_t d = along - g.origin;
                if (labelMap[at] != region.label || firstHit[d] != 0) continue;
                firstHit[d] = static_cast<std::int32_t>(cross);
                marks.Mark(x, y);
                if (d + kPairStep < g.alongExtent && firstHit[d + kPairStep] > 0)
                    count(static_cast<std::int64_t>(firstHit[d]) - firstHit[d + kPairStep]);
                if (d - kPairStep > 0 && firstHit[d - kPairStep] > 0)
                    count(static_cast<std::int64_t>(firstHit[d - kPairStep]) - firstHit[d]);
            }
        }
    }

    FinishSideScan(result, histogram, bins, g);
}

// The fast side scan: the same first hits, marks and offset histogram as the
// in-order scan. That scan walks the lines of the cross coordinate and, in
// each, every scanned position; a slot takes its first hit once. The same first
// hits come from walking each slot's own line outward from the side (for the
// left and right sides a row, read in order, instead of a column per cross
// step), or, for the top and bottom sides, from the in-order walk stopped as
// soon as every slot has its hit. A pair of slots eight apart is counted once
// in the in-order scan, when the later of the two is found, with the offset of
// the left (upper) minus the right (lower) hit; the histogram holds the same
// offsets when the pairs are counted after the walk. Two cases need the
// in-order scan itself: a cross range that reaches line 0 (a hit there is
// stored as 0, which reads as no hit), and slots that start less than eight
// from the box's edge (where the order of discovery decides a pair).
template <class Marks>
void ScanSide(SideScanResult* result, const RegionRecord& region, const std::uint32_t* labelMap,
              std::int32_t width, std::int32_t* firstHit, std::int32_t* histogram, Marks& marks,
              const SideGeometry& g) {
    const bool crossReachesZero = g.crossStep > 0 ? g.crossStart <= 0 : g.crossEnd <= 0;
    if (crossReachesZero || g.alongBegin - g.origin < kPairStep) {
        ScanSideInOrderTo(result, region, labelMap, width, firstHit, histogram, marks, g);
        return;
    }
    const std::int64_t bins = 2 * g.crossExtent;
    if (g.alongExtent > 0)
        std::memset(firstHit, 0, static_cast<std::size_t>(g.alongExtent) * sizeof(std::int32_t));
    if (bins > 0) std::memset(histogram, 0, static_cast<std::size_t>(bins) * sizeof(std::int32_t));
    const std::uint32_t label = region.label;
    const std::size_t stride = static_cast<std::size_t>(width);
    const bool crossEmpty = g.crossStep > 0 ? g.crossStart > g.crossEnd : g.crossStart < g.crossEnd;

    if (g.alongBegin <= g.alongEnd && !crossEmpty) {
        if (g.alongIsX) {
            std::int64_t open = g.alongEnd - g.alongBegin + 1;
            for (std::int64_t y = g.crossStart; open > 0; y += g.crossStep) {
                const std::uint32_t* row = labelMap + static_cast<std::size_t>(y) * stride;
                for (std::int64_t x = g.alongBegin; x <= g.alongEnd; ++x) {
                    std::int32_t& hit = firstHit[x - g.origin];
                    if (row[x] != label || hit != 0) continue;
                    hit = static_cast<std::int32_t>(y);
                    marks.Mark(x, y);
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
                        marks.Mark(x, y);
                        break;
                    }
                    if (x == g.crossEnd) break;
                }
            }
        }
        for (std::int64_t d = g.alongBegin - g.origin; d + kPairStep <= g.alongEnd - g.origin;
             ++d) {
            if (firstHit[d] == 0 || firstHit[d + kPairStep] == 0) continue;
            const std::int64_t bin =
                static_cast<std::int64_t>(firstHit[d]) - firstHit[d + kPairStep] + g.crossExtent;
            if (bin >= 0 && bin < bins) ++histogram[bin];
        }
    }
    FinishSideScan(result, histogram, bins, g);
}

template <class Marks>
void ScanOneSideTo(std::int32_t side, SideScanResult* result, const RegionRecord* region,
                   const std::uint32_t* labelMap, std::int32_t width, std::int32_t height,
                   std::int32_t* firstHit, std::int32_t* histogram, Marks& marks) {
    ScanSide(result, *region, labelMap, width, firstHit, histogram, marks,
             SideScanGeometry(side, *region, width, height));
    if (SideNearBorder(side, *region, width, height)) result->straight = true;
    result->side = side;
}

void ScanOneSide(std::int32_t side, SideScanResult* result, const RegionRecord* region,
                 const std::uint32_t* labelMap, std::int32_t width, std::int32_t height,
                 std::int32_t* firstHit, std::int32_t* histogram, std::uint32_t* boundaryMap) {
    MapMarks marks{boundaryMap, static_cast<std::size_t>(width)};
    ScanOneSideTo(side, result, region, labelMap, width, height, firstHit, histogram, marks);
}

}  // namespace

SideGeometry SideScanGeometry(std::int32_t side, const RegionRecord& region, std::int32_t width,
                              std::int32_t height) {
    const Box b = BoxOf(region);
    return side < 2 ? ColumnScan(b, width, height, side == 1)
                    : RowScan(b, width, height, side == 3);
}

bool SideNearBorder(std::int32_t side, const RegionRecord& region, std::int32_t width,
                    std::int32_t height) {
    const Box b = BoxOf(region);
    switch (side) {
        case 0:
            return Max64(b.top, 0) < kBorderDistance;
        case 1:
            return Min64(b.bottom, static_cast<std::int64_t>(height) - 1) >
                   static_cast<std::int64_t>(height) - kBorderDistance;
        case 2:
            return Max64(b.left, 0) < kBorderDistance;
        default:
            return Min64(b.right, static_cast<std::int64_t>(width) - 1) >
                   static_cast<std::int64_t>(width) - kBorderDistance;
    }
}

void ScanSideInOrder(SideScanResult* result, const RegionRecord& region,
                     const std::uint32_t* labelMap, std::int32_t width, std::int32_t* firstHit,
                     std::int32_t* histogram, std::uint32_t* boundaryMap, const SideGeometry& g) {
    MapMarks marks{boundaryMap, static_cast<std::size_t>(width)};
    ScanSideInOrderTo(result, region, labelMap, width, firstHit, histogram, marks, g);
}

void FinishSideScan(SideScanResult* result, const std::int32_t* histogram, std::int64_t bins,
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

void ScanTopSide(SideScanResult* result, const RegionRecord* region, const std::uint32_t* labelMap,
                 std::int32_t width, std::int32_t height, std::int32_t* firstHit,
                 std::int32_t* histogram, std::uint32_t* boundaryMap) {
    ScanOneSide(0, result, region, labelMap, width, height, firstHit, histogram, boundaryMap);
}

void ScanBottomSide(SideScanResult* result, const RegionRecord* region,
                    const std::uint32_t* labelMap, std::int32_t width, std::int32_t height,
                    std::int32_t* firstHit, std::int32_t* histogram, std::uint32_t* boundaryMap) {
    ScanOneSide(1, result, region, labelMap, width, height, firstHit, histogram, boundaryMap);
}

void ScanLeftSide(SideScanResult* result, const RegionRecord* region, const std::uint32_t* labelMap,
                  std::int32_t width, std::int32_t height, std::int32_t* firstHit,
                  std::int32_t* histogram, std::uint32_t* boundaryMap) {
    ScanOneSide(2, result, region, labelMap, width, height, firstHit, histogram, boundaryMap);
}

void ScanRightSide(SideScanResult* result, const RegionRecord* region,
                   const std::uint32_t* labelMap, std::int32_t width, std::int32_t height,
                   std::int32_t* firstHit, std::int32_t* histogram, std::uint32_t* boundaryMap) {
    ScanOneSide(3, result, region, labelMap, width, height, firstHit, histogram, boundaryMap);
}

bool SlopeRangeOfSides(const SideScanResult sides[4], RegionRecord* region, std::int32_t width,
                       std::int32_t height, double* highOut, double* lowOut) {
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
    if (!anyStraight) return false;
    *highOut = high > 1.0 ? 1.0 : high;
    *lowOut = low < -1.0 ? -1.0 : low;
    return true;
}

void KeepBoxAsFit(RegionRecord* region) {
    region->state = Unfitted;
    for (int k = 0; k < 4; ++k) region->fitCorners[k] = {region->cornerX[k], region->cornerY[k]};
    region->slope = 0.0;
    region->angle = 0.0;
}

void SettleFittedRegion(RegionRecord* region, bool absorbed) {
    if (absorbed) {
        region->state = Rescan;
        return;
    }
    const std::int64_t dx =
        static_cast<std::int64_t>(region->fitCorners[1].x) - region->fitCorners[0].x;
    const std::int64_t dy =
        static_cast<std::int64_t>(region->fitCorners[2].y) - region->fitCorners[0].y;
    if ((dx > kThinLength && dy < kThinWidth) || (dx < kThinWidth && dy > kThinLength))
        region->state = Line;
}

std::int32_t AnalyseRegionSides(RegionRecord* regions, std::int32_t index, std::int32_t count,
                                std::uint32_t* labelMap, std::int32_t width, std::int32_t height,
                                std::uint32_t* boundaryMap) {
    RegionRecord* region = &regions[index];
    const Box b = BoxOf(*region);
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
    ScanRightSide(&sides[3], region, labelMap, width, height, rowHits.get(), columnOffsets.get(),
                  boundaryMap);

    double high = 0.0, low = 0.0;
    if (!SlopeRangeOfSides(sides, region, width, height, &high, &low)) {
        KeepBoxAsFit(region);
        return 1;
    }
    if (FitRegionRectangle(region, width, height, high, low, boundaryMap, sides[2].straight,
                           sides[3].straight, sides[0].straight, sides[1].straight) == -1)
        return -1;
    return AbsorbAfterFit(regions, index, count, labelMap, width, height);
}

std::int32_t AbsorbAfterFit(RegionRecord* regions, std::int32_t index, std::int32_t count,
                            std::uint32_t* labelMap, std::int32_t width, std::int32_t height) {
    RegionRecord* region = &regions[index];
    SettleFittedRegion(
        region, AbsorbOverlappingRegions(regions, index, count, labelMap, width, height) == 1);
    return region->state;
}

// The same scans and fit as AnalyseRegionSides, on a copy of the record, with
// the marks kept in a list: the fit reads the marked pixels of the box in row
// order, each once, and those are the listed points sorted by row and column
// without repeats (the box is cleared before the scans, and the scans mark
// only inside it, so the map's box holds exactly the listed points).
std::int32_t AnalyseRegionAhead(const RegionRecord& region, const std::uint32_t* labelMap,
                                std::int32_t width, std::int32_t height, const AheadScratch& s,
                                RegionRecord* out) {
    *out = region;
    const Box b = BoxOf(region);
    const std::int64_t boxWidth = b.right - b.left + 1;
    const std::int64_t boxHeight = b.bottom - b.top + 1;
    if (boxWidth <= 0 || boxHeight <= 0 || boxWidth > s.extent || boxHeight > s.extent)
        return kNotAhead;

    ListMarks marks{s.marks, s.markCapacity, 0, false};
    SideScanResult sides[4];
    for (std::int32_t side = 0; side < 4; ++side)
        ScanOneSideTo(side, &sides[side], out, labelMap, width, height, s.hits, s.offsets, marks);
    if (marks.overflow) return kNotAhead;

    double high = 0.0, low = 0.0;
    if (!SlopeRangeOfSides(sides, out, width, height, &high, &low)) {
        KeepBoxAsFit(out);
        return kAheadKept;
    }
    IntPoint* const points = s.marks;
    std::sort(points, points + marks.count,
              [](IntPoint p, IntPoint q) { return p.y != q.y ? p.y < q.y : p.x < q.x; });
    const std::int64_t marked =
        std::unique(points, points + marks.count,
                    [](IntPoint p, IntPoint q) { return p.x == q.x && p.y == q.y; }) -
        points;
    if (FitRegionRectangleOfPoints(out, width, height, high, low, points, marked, s.fit,
                                   sides[2].straight, sides[3].straight, sides[0].straight,
                                   sides[1].straight) != 1)
        return kNotAhead;
    return kAheadFitted;
}
