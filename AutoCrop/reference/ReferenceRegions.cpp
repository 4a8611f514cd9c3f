// The straightforward forms of the region stages.
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstring>

#include "AutoCrop/pipeline/Primitives.h"
#include "AutoCrop/pipeline/Types.h"
#include "AutoCrop/reference/Reference.h"
#include "AutoCrop/regions/LabelSteps.h"
#include "AutoCrop/regions/RegionSteps.h"
#include "AutoCrop/regions/Regions.h"

namespace {

// Shared body of the four side scans. The side number is 0 for top, 1 for bottom, 2 for left and 3
// for right, and it selects the scan geometry.
void ScanSideReference(std::int32_t side, SideScanResult* result, const RegionRecord* region,
                       const std::uint32_t* labelMap, std::int32_t width, std::int32_t height,
                       std::int32_t* firstHit, std::int32_t* histogram,
                       std::uint32_t* boundaryMap) {
    ScanSideInOrder(result, *region, labelMap, width, firstHit, histogram, boundaryMap,
                    SideScanGeometry(side, *region, width, height));
    // Applied after the scan so that it has the last word. It can only turn the flag on: a side
    // found straight by the scan stays straight away from the border too.
    if (SideNearBorder(side, *region, width, height)) result->straight = true;
    result->side = side;
}

}  // namespace

// Labels the 0 pixels in one pass from top to bottom, joining components when they meet and
// dropping small ones as soon as they end. Diagonal neighbours count as connected. labelMap must
// be all 0 on entry, since row 0 and the outer columns are read but not written. Returns false
// when a list or a record cannot be had.
bool LabelComponentsReference(const std::uint8_t* image, std::int32_t width, std::int32_t height,
                              std::uint32_t* labelMap, ComponentTable* table) {
    // One entry per column is enough, because a pixel adds at most one label to its row's list.
    Buffer<std::uint32_t> listA = AllocArray<std::uint32_t>(width, false);
    Buffer<std::uint32_t> listB = AllocArray<std::uint32_t>(width, false);
    if (!listA || !listB) return false;
    RowList current{listA.get(), 0};
    RowList previous{listB.get(), 0};
    const std::size_t w = static_cast<std::size_t>(width);
    const std::size_t h = height > 0 ? static_cast<std::size_t>(height) : 0;

    // Rows 1 .. H - 1, columns 1 .. W - 2: every neighbour read stays inside.
    for (std::size_t y = 1; y < h; ++y) {
        // The two buffers take turns: the row just finished becomes previous, and the list from
        // two rows back is emptied and reused.
        RowList finished = current;
        current = RowList{previous.labels, 0};
        previous = finished;
        for (std::size_t x = 1; x + 1 < w; ++x) {
            if (image[y * w + x] != 0) continue;
            // The neighbours already visited, in the order left, upper left, above, upper right.
            // The other four come later in the scan and will look back at this pixel.
            std::uint32_t* const neighbours[4] = {
                &labelMap[y * w + x - 1], &labelMap[(y - 1) * w + x - 1],
                &labelMap[(y - 1) * w + x], &labelMap[(y - 1) * w + x + 1]};
            std::size_t found = 0;
            while (found < 4 && *neighbours[found] == 0) ++found;
            const std::int32_t px = static_cast<std::int32_t>(x);
            const std::int32_t py = static_cast<std::int32_t>(y);
            // A reference into the map, not a copy, so if a merge relabels this pixel the code
            // below sees the new label.
            std::uint32_t& pixel = labelMap[y * w + x];
            if (found < 4) {
                // The first labelled neighbour decides. With 7 at the upper left, nothing above
                // and 9 at the upper right, the pixel takes 7 and the loop below merges 7 with 9.
                pixel = *neighbours[found];
                ComponentRecord* record = RecordOf(table, pixel);
                ++record->pixelCount;
                if (px < record->minX) record->minX = px;
                if (py < record->minY) record->minY = py;
                // The ends are exclusive: a pixel in column 12 gives an endX of 13.
                if (record->endX <= px) record->endX = px + 1;
                if (record->endY <= py) record->endY = py + 1;
                for (std::size_t k = found + 1; k < 4; ++k) {
                    // Read through the pointer at each step, because an earlier merge may have
                    // changed this neighbour's label, and a label already equal to the pixel's
                    // needs no merge.
                    const std::uint32_t other = *neighbours[k];
                    if (other != 0 && other != pixel)
                        Merge(pixel, other, labelMap, w, table, &current, &previous);
                }
            } else {
                ComponentRecord* record = AcquireComponentRecord(table);
                if (record == nullptr) return false;
                pixel = record->label;
                record->pixelCount = 1;
                record->minX = px;
                record->minY = py;
                record->endX = px + 1;
                record->endY = py + 1;
            }
            // Comes after the merges, so the label that goes into the list is the one that
            // survived them.
            if (!Contains(current, pixel)) current.labels[current.count++] = pixel;
        }
        // A component of the previous row with no pixel in this one has ended.
        for (std::size_t i = 0; i < previous.count; ++i)
            if (!Contains(current, previous.labels[i]))
                DropIfSmall(previous.labels[i], labelMap, w, table);
    }
    // Components that reach the last row have no following row to end them, so they get their size
    // check here.
    for (std::size_t i = 0; i < current.count; ++i)
        DropIfSmall(current.labels[i], labelMap, w, table);
    return true;
}

// Expects firstHit to have one entry per box column and histogram two per box row, as
// AnalyseRegionSidesReference allocates them.
void ScanTopSideReference(SideScanResult* result, const RegionRecord* region,
                          const std::uint32_t* labelMap, std::int32_t width, std::int32_t height,
                          std::int32_t* firstHit, std::int32_t* histogram,
                          std::uint32_t* boundaryMap) {
    ScanSideReference(0, result, region, labelMap, width, height, firstHit, histogram, boundaryMap);
}

void ScanBottomSideReference(SideScanResult* result, const RegionRecord* region,
                             const std::uint32_t* labelMap, std::int32_t width, std::int32_t height,
                             std::int32_t* firstHit, std::int32_t* histogram,
                             std::uint32_t* boundaryMap) {
    ScanSideReference(1, result, region, labelMap, width, height, firstHit, histogram, boundaryMap);
}

// The roles of the axes change for the upright sides: firstHit has one entry per box row and
// histogram two per box column.
void ScanLeftSideReference(SideScanResult* result, const RegionRecord* region,
                           const std::uint32_t* labelMap, std::int32_t width, std::int32_t height,
                           std::int32_t* firstHit, std::int32_t* histogram,
                           std::uint32_t* boundaryMap) {
    ScanSideReference(2, result, region, labelMap, width, height, firstHit, histogram, boundaryMap);
}

void ScanRightSideReference(SideScanResult* result, const RegionRecord* region,
                            const std::uint32_t* labelMap, std::int32_t width, std::int32_t height,
                            std::int32_t* firstHit, std::int32_t* histogram,
                            std::uint32_t* boundaryMap) {
    ScanSideReference(3, result, region, labelMap, width, height, firstHit, histogram, boundaryMap);
}

// Tries n candidate slopes. For each it maps the marked outline points back through the inverse
// map, fills a histogram per axis and places the four sides, and then the cheapest candidate is
// written to the region. Returns -1 when memory runs out, 1 after a fit or a fallback to the plain
// box, or the nonzero result of StartRectangleFit.
std::int32_t FitRegionRectangleReference(RegionRecord* region, std::int32_t width,
                                         std::int32_t height, double high, double low,
                                         const std::uint32_t* boundaryMap, bool leftStraight,
                                         bool rightStraight, bool topStraight,
                                         bool bottomStraight) {
    FitStart start;
    const std::int32_t started = StartRectangleFit(region, width, height, high, low, &start);
    if (started != 0) return started;
    const FitRanges& ranges = start.ranges;
    const std::int64_t n = ranges.n, xBins = ranges.xBins, yBins = ranges.yBins;
    const std::int32_t xMin = ranges.xMin, xMax = ranges.xMax, yMin = ranges.yMin,
                       yMax = ranges.yMax;
    // Holds one row of bins per candidate. The bins are only ever incremented below, so they must
    // start at zero.
    Buffer<std::int32_t> xHist = AllocArray<std::int32_t>(n * xBins);
    if (!xHist) return -1;
    Buffer<std::int32_t> yHist = AllocArray<std::int32_t>(n * yBins);
    if (!yHist) return -1;
    Buffer<CandidateFit> fits = AllocArray<CandidateFit>(n);
    if (!fits) return -1;

    // Every candidate reads the whole box of the boundary map.
    for (std::int64_t k = 0; k < n; ++k) {
        AffineMap forward, inverse;
        CandidateFit& fit = fits[static_cast<std::size_t>(k)];
        CandidateMaps(*region, ranges, k, &fit.t, &forward, &inverse);
        std::int32_t* xRow = xHist.get() + static_cast<std::size_t>(k * xBins);
        std::int32_t* yRow = yHist.get() + static_cast<std::size_t>(k * yBins);
        // The minima start high and the maxima at 0 so that points can narrow them. They do not
        // show whether there was a point at all, which is what anyX and anyY are for.
        fit.minX = width;
        fit.maxX = 0;
        fit.minY = height;
        fit.maxY = 0;
        bool anyX = false, anyY = false;
        for (std::int32_t y = start.rowBegin; y <= start.rowEnd; ++y) {
            const std::uint32_t* marks =
                boundaryMap + static_cast<std::size_t>(y) * static_cast<std::size_t>(width);
            for (std::int32_t x = start.colBegin; x <= start.colEnd; ++x) {
                if (marks[x] != 1) continue;
                const IntPoint r = ApplyAffine({x, y}, inverse);
                // The axes are tested separately, so a point outside the x range can still count
                // for y. With xMin at -5, an r.x of -3 goes to bin 2.
                if (r.x >= xMin && r.x <= xMax) {
                    ++xRow[static_cast<std::int64_t>(r.x) - xMin];
                    if (r.x < fit.minX) fit.minX = r.x;
                    if (r.x > fit.maxX) fit.maxX = r.x;
                    anyX = true;
                }
                if (r.y >= yMin && r.y <= yMax) {
                    ++yRow[static_cast<std::int64_t>(r.y) - yMin];
                    if (r.y < fit.minY) fit.minY = r.y;
                    if (r.y > fit.maxY) fit.maxY = r.y;
                    anyY = true;
                }
            }
        }
        // Both axes need at least one point, though not the same one.
        fit.eligible = anyX && anyY;
        const AxisHistogram xAxis = {xRow, xMin, xMax};
        const AxisHistogram yAxis = {yRow, yMin, yMax};
        PlaceCandidateSides(&fit, xAxis, yAxis, width, height, forward, leftStraight, rightStraight,
                            topStraight, bottomStraight);
    }

    // The smallest rectangle whose sides collect the most points; among equal
    // costs the later candidate wins. A candidate that left an axis without
    // points has no rectangle and takes no part.
    std::int64_t best =
        (static_cast<std::int64_t>(xMax) - xMin) + (static_cast<std::int64_t>(yMax) - yMin);
    // The starting cost is the sum of both ranges, so x from 0 to 99 and y from 0 to 49 set a
    // limit of 148. If no candidate stays within it, candidate 0 remains chosen.
    std::int64_t chosen = 0;
    for (std::int64_t k = 0; k < n; ++k) {
        const CandidateFit& fit = fits[static_cast<std::size_t>(k)];
        if (!fit.eligible) continue;
        const std::int64_t cost = CandidateCost(fit);
        // With costs 120, 118 and 118 the last one is taken. Changing this to a strict comparison
        // would pick the second and so another slope.
        if (cost <= best) {
            best = cost;
            chosen = k;
        }
    }
    const CandidateFit& winner = fits[static_cast<std::size_t>(chosen)];
    // Only candidate 0 can get here without being eligible, as the loop skips the others. The
    // region then gets its corners from its box.
    if (!winner.eligible) {
        FitBoxCorners(region);
        return 1;
    }
    TakeCandidate(region, winner);
    return 1;
}

// Tests every other live region against this one's quadrilateral and lets ApplyVerdict take in
// those that belong to it. Returns 1 if at least one was absorbed and 0 otherwise, also when no
// quadrilateral can be built.
std::int32_t AbsorbOverlappingRegionsReference(RegionRecord* regions, std::int32_t index,
                                               std::int32_t count, std::uint32_t* labelMap,
                                               std::int32_t width, std::int32_t height) {
    RegionRecord& absorber = regions[index];
    Quadrilateral quad;
    // Built once, before the loop, so all regions are tested against the same shape even as the
    // absorber takes others in. Callers therefore refit and call again after a 1.
    if (!BuildQuadrilateral(absorber, width, height, &quad)) return 0;
    std::int32_t result = 0;
    for (std::int32_t j = 0; j < count; ++j) {
        if (j == index) continue;
        RegionRecord& other = regions[j];
        if (other.state == Removed) continue;
        // The centre is checked first because it takes a single test. EdgeVerdict, which gets the
        // label map, is called only when the centre lies outside.
        const int verdict = quad.Inside(other.centreX, other.centreY)
                                ? kOwnPixelInside
                                : EdgeVerdict(quad, other, labelMap, width, height);
        if (ApplyVerdict(&absorber, &other, verdict, labelMap, width, height)) result = 1;
    }
    return result;
}

// Scans the four sides, derives a slope range from them, fits a rectangle and then absorbs what
// overlaps it. Returns -1 on a failure, 1 when the plain box is kept, and otherwise the region's
// state, where Rescan asks the caller to run it again.
std::int32_t AnalyseRegionSidesReference(RegionRecord* regions, std::int32_t index,
                                         std::int32_t count, std::uint32_t* labelMap,
                                         std::int32_t width, std::int32_t height,
                                         std::uint32_t* boundaryMap) {
    RegionRecord* region = &regions[index];
    // Right and Bottom are inclusive here, so Left 10 and Right 19 make 10 columns. Widening
    // before the subtraction avoids 32-bit overflow.
    const std::int64_t boxWidth = static_cast<std::int64_t>(region->Right()) - region->Left() + 1;
    const std::int64_t boxHeight = static_cast<std::int64_t>(region->Bottom()) - region->Top() + 1;
    ClearBoundaryBoxReference(boundaryMap, width, height, region->Left(), region->Right(),
                              region->Top(), region->Bottom());
    // Top and bottom share one pair of buffers, left and right the other, and the second scan of a
    // pair receives them as the first left them.
    Buffer<std::int32_t> columnHits = AllocArray<std::int32_t>(boxWidth);
    Buffer<std::int32_t> rowOffsets = AllocArray<std::int32_t>(2 * boxHeight);
    Buffer<std::int32_t> rowHits = AllocArray<std::int32_t>(boxHeight);
    Buffer<std::int32_t> columnOffsets = AllocArray<std::int32_t>(2 * boxWidth);
    if (!columnHits || !rowOffsets || !rowHits || !columnOffsets) return -1;

    // The array order matches the side numbers, and the fit below depends on it when it picks the
    // straight flags.
    SideScanResult sides[4];
    ScanTopSideReference(&sides[0], region, labelMap, width, height, columnHits.get(),
                         rowOffsets.get(), boundaryMap);
    ScanBottomSideReference(&sides[1], region, labelMap, width, height, columnHits.get(),
                            rowOffsets.get(), boundaryMap);
    ScanLeftSideReference(&sides[2], region, labelMap, width, height, rowHits.get(),
                          columnOffsets.get(), boundaryMap);
    ScanRightSideReference(&sides[3], region, labelMap, width, height, rowHits.get(),
                           columnOffsets.get(), boundaryMap);

    double high = 0.0, low = 0.0;
    // With no usable slope range the box itself becomes the fit, and nothing is absorbed in this
    // round.
    if (!SlopeRangeOfSides(sides, region, width, height, &high, &low)) {
        KeepBoxAsFit(region);
        return 1;
    }
    // The flags go in as left, right, top, bottom, hence sides 2, 3, 0, 1. Only -1 stops the
    // analysis.
    if (FitRegionRectangleReference(region, width, height, high, low, boundaryMap,
                                    sides[2].straight, sides[3].straight, sides[0].straight,
                                    sides[1].straight) == -1)
        return -1;
    // Absorption waits for the fit because its quadrilateral is built from the fitted record.
    // Whether anything was taken in is handed to SettleFittedRegion, and the state is read after
    // that.
    SettleFittedRegion(region, AbsorbOverlappingRegionsReference(regions, index, count, labelMap,
                                                                 width, height) == 1);
    return region->state;
}
