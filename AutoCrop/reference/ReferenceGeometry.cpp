// The straightforward forms of the region-geometry stages.
#include <cstddef>
#include <cstdint>

#include "AutoCrop/geometry/Geometry.h"
#include "AutoCrop/geometry/MergeSteps.h"
#include "AutoCrop/pipeline/Primitives.h"
#include "AutoCrop/pipeline/Types.h"
#include "AutoCrop/reference/Reference.h"
#include "AutoCrop/regions/Regions.h"

namespace {

// The refit at the region's own slope with the whole boundary map cleared
// first, on the straightforward trace and refit.
std::int32_t RefitAtOwnSlopeReference(RegionRecord* r, const std::uint32_t* labelMap,
                                      std::int32_t width, std::int32_t height,
                                      std::uint32_t* boundaryMap) {
    // The box arguments have no effect on this form of the clear, which wipes the whole map. The
    // wipe has to come first because the fit below counts each nonzero mark inside the region's
    // box, so marks left by another region would be taken for outline points.
    ClearBoundaryBoxReference(boundaryMap, width, height, r->Left(), r->Right(), r->Top(),
                              r->Bottom());
    // The trace writes the marks that the fit reads, so the two cannot be swapped. A failed trace
    // leaves nothing to fit and is passed on as -1.
    if (TraceRegionOutlineReference(r, labelMap, width, height, boundaryMap) < 0) return -1;
    // The flags change order here. straightSide is stored as top, bottom, left, right, while the
    // fit takes left, right, top, bottom, hence the indexes 2, 3, 0, 1.
    return FitRotatedBoxReference(r, width, height, boundaryMap, r->straightSide[2],
                                  r->straightSide[3], r->straightSide[0], r->straightSide[1]);
}

}  // namespace

// Finds the outline by brute force: from both ends of every row and column of the box it walks
// inward to the first pixel with the region's label, then has MarkOutline turn the four tables
// into marks. It does not clear boundaryMap itself, so the caller must do that first. Returns 1,
// or -1 when StartOutline fails.
std::int32_t TraceRegionOutlineReference(const RegionRecord* region, const std::uint32_t* labelMap,
                                         std::int32_t width, std::int32_t height,
                                         std::uint32_t* boundaryMap) {
    // A negative width cast straight to size_t would become a huge stride, so it is cut to 0
    // first.
    const std::size_t stride = width > 0 ? static_cast<std::size_t>(width) : 0;
    OutlineTables tables;
    if (!StartOutline(*region, width, height, boundaryMap, &tables)) return -1;
    const OutlineTables& t = tables;
    const std::uint32_t label = region->label;
    // From (x, y) in steps of (dx, dy) while inside the box: the column (for a
    // walk along a row) or the row (along a column) of the first pixel with the
    // label, or -1.
    auto walk = [&](std::int32_t x, std::int32_t y, std::int32_t dx, std::int32_t dy) {
        // All four bounds are tested so that one loop serves the four directions, although a given
        // walk can leave the box only on the side it is heading for.
        for (; x >= t.x0 && x <= t.x1 && y >= t.y0 && y <= t.y1; x += dx, y += dy)
            if (labelMap[static_cast<std::size_t>(y) * stride + static_cast<std::size_t>(x)] ==
                label)
                return dx != 0 ? x : y;
        return -1;
    };
    // The tables are indexed by the image column itself, not by its distance from x0. If column 5
    // has the label in rows 3, 4 and 9, topY[5] becomes 3 and bottomY[5] becomes 9, and the gap
    // between them goes unnoticed.
    for (std::int32_t x = t.x0; x <= t.x1; ++x) {
        tables.topY[x] = walk(x, t.y0, 0, 1);
        tables.bottomY[x] = walk(x, t.y1, 0, -1);
    }
    // The row walks find edge pixels that the column walks miss, such as those facing a notch in
    // the left or right side. A hole closed in on all sides stays out of the tables, since each
    // walk stops at its first hit.
    for (std::int32_t y = t.y0; y <= t.y1; ++y) {
        tables.leftX[y] = walk(t.x0, y, 1, 0);
        tables.rightX[y] = walk(t.x1, y, -1, 0);
    }
    MarkOutline(tables, width, boundaryMap);
    return 1;
}

// Turns the marked outline points by the deskew map, tallies them in one histogram per axis along
// with their extremes, and leaves it to FinishRotatedBox to set the box from those. The marks must
// already be in boundaryMap. Returns 1 after a full fit, otherwise whatever StartRotatedBox
// reported.
std::int32_t FitRotatedBoxReference(RegionRecord* region, std::int32_t width, std::int32_t height,
                                    const std::uint32_t* boundaryMap, std::uint8_t trimLeft,
                                    std::uint8_t trimRight, std::uint8_t trimTop,
                                    std::uint8_t trimBottom) {
    RefitTables tables;
    // Only 0 means that the tables are ready. Any other value is already the final result and goes
    // back unchanged, so callers can still tell a negative failure from an early finish.
    const std::int32_t started = StartRotatedBox(region, width, height, &tables);
    if (started != 0) return started;
    const DeskewFrame& frame = tables.frame;
    std::int32_t* const hx = tables.hx.get();
    std::int32_t* const hy = tables.hy.get();
    // The outline scan over the half-open box, cut to the image.
    DeskewExtremes e{width, 0, height, 0};
    // The limits are cut before any read, so a box that hangs over the image is harmless: with
    // Left -2, Right 10 and width 8, x runs from 0 to 7.
    for (std::int32_t y = Max32(region->Top(), 0); y < Min32(region->Bottom(), height); ++y)
        for (std::int32_t x = Max32(region->Left(), 0); x < Min32(region->Right(), width); ++x) {
            // Any nonzero mark counts here, whereas FitRegionRectangleReference accepts only the
            // value 1.
            if (boundaryMap[static_cast<std::size_t>(y) * static_cast<std::size_t>(width) +
                            static_cast<std::size_t>(x)] == 0)
                continue;
            // A refused point ends just the current row, because the break leaves the inner loop
            // only. The scan goes on with the next row.
            if (!CountDeskewedPoint(ApplyAffine(IntPoint{x, y}, frame.deskew), frame, hx, hy, &e))
                break;
        }
    FinishRotatedBox(region, frame, hx, hy, e, trimLeft, trimRight, trimTop, trimBottom);
    return 1;
}

// Joins a thin region to a partner and then refits the record that JoinThinPartner names. A result
// other than 1 from the join is returned as it is, which ends the caller's loop for this region.
std::int32_t MergeThinRegionReference(RegionRecord* regions, std::int32_t index, std::int32_t count,
                                      std::uint32_t* labelMap, std::int32_t width,
                                      std::int32_t height, std::int32_t mergeDistance,
                                      const std::int32_t* seamMap, std::uint32_t* boundaryMap) {
    ClearBoundaryBoxReference(boundaryMap, width, height, 0, width - 1, 0, height - 1);
    std::int32_t kIndex = index;
    bool parallel = false;
    const std::int32_t joined = JoinThinPartner(regions, index, count, labelMap, width, height,
                                                mergeDistance, seamMap, &kIndex, &parallel);
    if (joined != 1) return joined;
    // kIndex starts as index but may have been changed by the join, so from here on the work must
    // use regions[kIndex] and not regions[index].
    RegionRecord& k = regions[kIndex];
    // With parallel set the slope is kept and just the box is refitted. Otherwise the side
    // analysis looks for a new slope.
    if (parallel) {
        if (RefitAtOwnSlopeReference(&k, labelMap, width, height, boundaryMap) < 0) return -1;
        // An absorption can change what belongs to the region, so it is followed by a new trace
        // and fit, and the new shape is tested again until nothing more is taken in.
        while (AbsorbOverlappingRegionsReference(regions, kIndex, count, labelMap, width, height) ==
               1) {
            if (RefitAtOwnSlopeReference(&k, labelMap, width, height, boundaryMap) < 0) return -1;
            CentreFromFitCorners(&k);
            MarkIfThin(&k);
        }
    } else {
        k.boxArea = BoxArea(k);
        while (AnalyseRegionSidesReference(regions, kIndex, count, labelMap, width, height,
                                           boundaryMap) == Rescan) {
        }
        CentreFromFitCorners(&k);
    }
    return 1;
}

// Joins one pair at a time until FindSmallMergePair finds no more, refitting the survivor before
// the next search so that pairs are chosen on current shapes. The pairs table needs room for count
// times rows entries.
std::int32_t MergeSmallRegionsReference(RegionRecord* regions, PairCandidate* pairs,
                                        std::int32_t count, std::int32_t rows,
                                        std::uint32_t* labelMap, std::int32_t width,
                                        std::int32_t height, std::int32_t mergeDistance,
                                        const std::int32_t* /*seamMap*/,
                                        std::uint32_t* boundaryMap) {
    // Starts at the full number of rows, with a negative count cut to 0 before the unsigned cast.
    // It is passed by address, so the search may change it, which is why the loop sets it again.
    std::size_t dirtyRows = rows > 0 ? static_cast<std::size_t>(rows) : 0;
    PairCandidate best;
    while (FindSmallMergePair(regions, pairs, count, rows, width, height, mergeDistance, &dirtyRows,
                              &best)) {
        // Every pass starts from a clear table.
        dirtyRows = rows > 0 ? static_cast<std::size_t>(rows) : 0;
        // The survivor may be either record of the pair, so the code below reaches it through
        // join.survivor alone.
        const SmallJoin join = JoinSmallPair(regions, best, labelMap, width, height);
        RegionRecord& t = regions[join.survivor];
        if (join.keepSlope) {
            if (RefitAtOwnSlopeReference(&t, labelMap, width, height, boundaryMap) < 0) return -1;
            while (AbsorbOverlappingRegionsReference(regions, join.survivor, count, labelMap, width,
                                                     height) == 1)
                if (RefitAtOwnSlopeReference(&t, labelMap, width, height, boundaryMap) < 0)
                    return -1;
        } else {
            t.boxArea = BoxArea(t);
            while (AnalyseRegionSidesReference(regions, join.survivor, count, labelMap, width,
                                               height, boundaryMap) == Rescan) {
            }
        }
        // Runs after either branch, once the fit is final, because it takes the refitted record
        // together with the facts of the join.
        SettleSmallSurvivor(&t, join);
    }
    // Reached when no pair is left, even if none was ever joined, but not after a failed refit.
    AcceptLargeSmallRegions(regions, count);
    return 1;
}
