// The straightforward forms of the driver and its stages.
#include <cstddef>
#include <cstdint>
#include <cstring>

#include "AutoCrop/geometry/Geometry.h"
#include "AutoCrop/pipeline/Pipeline.h"
#include "AutoCrop/pipeline/Primitives.h"
#include "AutoCrop/prepare/Prepare.h"
#include "AutoCrop/reference/Reference.h"
#include "AutoCrop/regions/Regions.h"

namespace {

// Repeats the side analysis for as long as it asks for another scan. What comes back is -1 for a
// failure or the last result of the analysis, never Rescan.
std::int32_t AnalyseUntilSettledReference(RegionRecord* regions, std::int32_t i, std::int32_t n,
                                          std::uint32_t* labelMap, std::int32_t width,
                                          std::int32_t height, std::uint32_t* boundaryMap) {
    std::int32_t result;
    do {
        // Each round clears the boundary map and scans the sides again, so nothing from the
        // previous round's outline is carried over.
        result = AnalyseRegionSidesReference(regions, i, n, labelMap, width, height, boundaryMap);
    } while (result == Rescan);
    return result;
}

}  // namespace

// Ignores the box and clears the whole map. Marks of other regions disappear too, so callers must
// not expect an outline to outlive the next clear.
void ClearBoundaryBoxReference(std::uint32_t* boundaryMap, std::int32_t width, std::int32_t height,
                               std::int64_t /*left*/, std::int64_t /*right*/, std::int64_t /*top*/,
                               std::int64_t /*bottom*/) {
    ClearBoundaryMap(boundaryMap, width, height);
}

// Builds the map in which 0 is foreground and 255 is background: edges first, then dark pixels,
// then the border bands, and last a closing that fills small gaps. Returns 1, or -1 when memory
// runs out.
std::int32_t PrepareForegroundMapReference(const std::uint8_t* working, std::int32_t width,
                                           std::int32_t height, Buffer<std::uint8_t>& edgeMap,
                                           BorderBands* bands, std::int32_t* edgeThreshold,
                                           const DebugSink* sink) {
    *bands = BorderBands{};
    // The product is taken in 64 bits, since two 32-bit sides can overflow an int.
    const std::int64_t size = static_cast<std::int64_t>(width) * height;
    edgeMap = AllocArray<std::uint8_t>(size, false);
    if (!edgeMap) return -1;
    std::uint8_t* map = edgeMap.get();
    // This call takes height before width, unlike its neighbours. Swapping them would still
    // compile but would read the rows with the wrong stride.
    const std::int32_t t = BuildEdgeMapReference(working, map, height, width);
    if (edgeThreshold != nullptr) *edgeThreshold = t;
    TraceImage(sink, "edges", map, width, height);
    // A flat dark area has no edges inside and would otherwise count as background. Setting its
    // pixels to 0 makes it foreground, and it must happen before the closing, which inverts the
    // values on its first pass.
    for (std::int64_t i = 0; i < size; ++i)
        if (working[i] < kDarkThreshold) map[i] = 0;
    EraseBorderBands(map, width, height, bands);
    // The closing overwrites the map while it still needs the old neighbours, so it reads them
    // from this copy.
    Buffer<std::uint8_t> scratch = AllocArray<std::uint8_t>(size, false);
    if (!scratch) return -1;
    // One pass spreads the 0 pixels and inverts the map, and the second shrinks them again and
    // inverts it back, so the passes must stay paired. A lone 0 among 255s becomes a 3 by 3 block
    // of 255 after the first pass and a single 0 again after the second.
    ClosingPassReference(map, scratch.get(), width, height);
    ClosingPassReference(map, scratch.get(), width, height);
    return 1;
}

// Labels the foreground, turns the components into a sorted region table and folds small regions
// into others. The count is set to 0 before anything can fail. Returns 1 or -1.
std::int32_t BuildRegionTableReference(const std::uint8_t* foreground, std::int32_t width,
                                       std::int32_t height, Buffer<std::uint32_t>& labelMap,
                                       Buffer<RegionRecord>& regions, std::int32_t* count) {
    *count = 0;
    // The component table lives only for this call, so whatever later stages need must be in
    // regions or labelMap by the time it returns.
    ComponentTableOwner components;
    if (!StartRegionTable(width, height, labelMap, &components.table)) return -1;
    if (!LabelComponentsReference(foreground, width, height, labelMap.get(), &components.table))
        return -1;
    if (SortedRegionsFromComponents(&components.table, width, height, regions, count) != 1)
        return -1;
    // Has to follow the sort, because the merge walks up from the end of the table and stops at
    // the first region that is large enough.
    MergeSmallTableRegionsReference(regions.get(), *count, labelMap.get(), width, height);
    return 1;
}

// Works from the last region towards the first, dropping tiny ones and joining other small ones to
// a target. Region 0 is never dropped or joined to another, though it can be a target.
void MergeSmallTableRegionsReference(RegionRecord* regions, std::int32_t n, std::uint32_t* labelMap,
                                     std::int32_t width, std::int32_t height) {
    // The early stop relies on areas that fall along the table: a small region placed before a
    // large one would not be reached.
    for (std::int32_t idx = n - 1; idx >= 1 && regions[idx].boxArea < kSmallRegionStopArea; --idx) {
        RegionRecord& s = regions[idx];
        // Only the record is retired. The region's pixels keep their label in labelMap.
        if (s.boxArea < kSmallRegionDropArea) {
            s.state = Removed;
            continue;
        }
        const std::int32_t target = FindSmallRegionTarget(regions, n, idx, width, height);
        // Without a target the region stays in the table unchanged.
        if (target < 0) continue;
        RegionRecord& t = regions[target];
        // The boxes are united first, because the area, the relabelling and the centre below all
        // work from t and its box must already cover the pixels of s.
        UniteBoxes(&t, s);
        t.boxArea = BoxArea(t);
        s.state = Removed;
        // The relabelled pixels now belong to t. If t had 500 pixels and 40 changed label, its
        // count becomes 540.
        t.pixelCount +=
            static_cast<std::int32_t>(RelabelInBox(labelMap, width, height, t, s.label, t.label));
        CentreFromBox(&t);
    }
}

// Runs the stages in a fixed order on the shared region table and label map: side analysis, seams,
// thin regions, rejection, small regions, fallback. Each relies on the states and fits left by the
// ones before. Returns 1, or -1 as soon as a stage reports a failure.
std::int32_t ClassifyRegionsReference(RegionRecord* regions, std::int32_t n,
                                      std::uint32_t* labelMap, std::int32_t width,
                                      std::int32_t height, std::int32_t mergeDistance,
                                      std::int32_t minRegionSize, Buffer<std::int32_t>& seamMap,
                                      const DebugSink* sink) {
    const std::int64_t size = static_cast<std::int64_t>(width) * height;
    Buffer<std::uint32_t> boundary = AllocArray<std::uint32_t>(size);
    if (!boundary) return -1;
    std::uint32_t* boundaryMap = boundary.get();

    // Analysis.
    for (std::int32_t i = 0; i < n; ++i) {
        // The state is read afresh for each region, because the analysis of one region tests the
        // whole table for others to absorb and may have retired this one.
        if (regions[i].state == Removed) continue;
        if (AnalyseUntilSettledReference(regions, i, n, labelMap, width, height, boundaryMap) == -1)
            return -1;
    }
    TraceRegionTable(sink, "analysis", regions, n);

    // Seams.
    seamMap = AllocArray<std::int32_t>(size);
    if (!seamMap) return -1;
    // The seam map has to be filled before the thin stage, which hands it to JoinThinPartner.
    if (SeamPass(regions, n, labelMap, width, height, seamMap.get()) == -1) return -1;
    TraceRegionTable(sink, "seam", regions, n);

    // Thin regions.
    for (std::int32_t i = 0; i < n; ++i) {
        std::int32_t result = 1;
        // A merged region may still be thin, so it is tried again. The loop ends when its state
        // changes or when the merge returns something other than 1.
        while (regions[i].state == Line && result == 1) {
            result = MergeThinRegionReference(regions, i, n, labelMap, width, height, mergeDistance,
                                              seamMap.get(), boundaryMap);
            if (result == -1) return -1;
        }
    }
    TraceRegionTable(sink, "thin", regions, n);

    // Rejection.
    const std::int32_t smallCount = RejectionPass(regions, n, width, height, minRegionSize);
    TraceRegionTable(sink, "rejection", regions, n);

    // Small regions.
    {
        // One row per small region and one column per region: 100 regions with 12 small ones need
        // 1200 entries. The enclosing block frees the table before the fallback starts.
        Buffer<PairCandidate> pairs =
            AllocArray<PairCandidate>(static_cast<std::int64_t>(n) * smallCount);
        if (!pairs) return -1;
        if (MergeSmallRegionsReference(regions, pairs.get(), n, smallCount, labelMap, width, height,
                                       mergeDistance, seamMap.get(), boundaryMap) == -1)
            return -1;
    }
    ClearBoundaryBoxReference(boundaryMap, width, height, 0, width - 1, 0, height - 1);
    TraceRegionTable(sink, "small", regions, n);

    // Fallback.
    for (std::int32_t i = 0; i < n; ++i) {
        RegionRecord& r = regions[i];
        if (!StartFallback(&r)) continue;
        // Unlike the earlier stages, this one tries to absorb first and repeats the analysis only
        // if something was taken in.
        while (AbsorbOverlappingRegionsReference(regions, i, n, labelMap, width, height) == 1) {
            if (AnalyseUntilSettledReference(regions, i, n, labelMap, width, height, boundaryMap) ==
                -1)
                return -1;
            CentreFromFitCorners(&r);
        }
        // Set last, because the analysis in the loop also settles the state and would overwrite
        // it.
        r.state = Fitted;
    }
    TraceRegionTable(sink, "fallback", regions, n);
    return 1;
}

// Runs the whole detection: scale to a grey working image, build the foreground map, build the
// region table, classify the regions, and compute the bounds. Returns 1 with four values in
// bounds, or -1 with bounds untouched.
std::int32_t DetectCropRectReference(const std::uint8_t* pixels, std::uint32_t width,
                                     std::uint32_t height, std::int32_t bitsPerPixel,
                                     const AutoCropParams* params, std::uint32_t* bounds,
                                     const DebugSink* sink) {
    WorkingGeometry geometry;
    if (!DeriveWorkingGeometry(width, height, params, &geometry)) return -1;
    const std::int32_t W = geometry.width, H = geometry.height;
    TraceWorkingGeometry(sink, geometry);

    // One block cannot hold a grey image of more than 2^31 - 1 pixels.
    if (static_cast<std::uint64_t>(width) * height > kMaxSourcePixels) return -1;
    // W and H are the working size, and all maps and region coordinates from here on use it, not
    // the source size.
    Buffer<std::uint8_t> working =
        AllocArray<std::uint8_t>(static_cast<std::int64_t>(W) * H, false);
    if (!working) return -1;
    if (MakeWorkingImageReference(pixels, static_cast<std::int32_t>(width),
                                  static_cast<std::int32_t>(height), bitsPerPixel, working.get(), W,
                                  H) != 1)
        return -1;
    TraceImage(sink, "working", working.get(), W, H);

    Buffer<std::uint8_t> foreground;
    BorderBands bands;
    std::int32_t edgeThreshold = 0;
    if (PrepareForegroundMapReference(working.get(), W, H, foreground, &bands, &edgeThreshold,
                                      sink) != 1)
        return -1;
    TraceForeground(sink, edgeThreshold, bands, foreground.get(), W, H);

    Buffer<std::uint32_t> labelMap;
    Buffer<RegionRecord> regions;
    std::int32_t n = 0;
    if (BuildRegionTableReference(foreground.get(), W, H, labelMap, regions, &n) != 1) return -1;
    TraceBuiltTable(sink, regions.get(), n, labelMap.get(), W, H);

    Buffer<std::int32_t> seamMap;
    if (ClassifyRegionsReference(regions.get(), n, labelMap.get(), W, H,
                                 static_cast<std::int32_t>(params->mergeDistance),
                                 geometry.minRegionSize, seamMap, sink) != 1)
        return -1;
    TraceFitted(sink, regions.get(), n, working.get(), W, H);

    std::uint32_t result[4];
    // The regions are in working pixels, so the source width and height are passed along with the
    // geometry.
    ComputeCropBounds(regions.get(), n, bands, geometry, width, height, result);
    TraceBounds(sink, result);
    // The result is built locally and copied at the end, so the caller's array is written in full
    // or not at all.
    std::memcpy(bounds, result, sizeof result);
    return 1;
}
