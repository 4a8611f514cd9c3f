// The region classification: its passes in order, each over the indices 0 ..
// n - 1, each seeing the changes the passes before it (and its own earlier
// steps) made.
#include "AutoCrop/geometry/Geometry.h"
#include "AutoCrop/pipeline/Pipeline.h"
#include "AutoCrop/pipeline/Primitives.h"
#include "AutoCrop/regions/Regions.h"

namespace {

constexpr std::int32_t kSeamPairArea = 1500;
constexpr double kSeamGapLimit = 150.0;
constexpr double kNearnessLimit = 10.0;
constexpr std::int32_t kFallbackArea = 900;

}  // namespace

std::int32_t AnalyseUntilSettled(RegionRecord* regions, std::int32_t i, std::int32_t n,
                                 std::uint32_t* labelMap, std::int32_t width, std::int32_t height,
                                 std::uint32_t* boundaryMap) {
    std::int32_t result;
    do {
        result = AnalyseRegionSides(regions, i, n, labelMap, width, height, boundaryMap);
    } while (result == Rescan);
    return result;
}

std::int32_t AnalysisPass(RegionRecord* regions, std::int32_t n, std::uint32_t* labelMap,
                          std::int32_t width, std::int32_t height, std::uint32_t* boundaryMap) {
    for (std::int32_t i = 0; i < n; ++i) {
        if (regions[i].state == Removed) continue;
        if (AnalyseUntilSettled(regions, i, n, labelMap, width, height, boundaryMap) == -1)
            return -1;
    }
    return 1;
}

std::int32_t SeamPass(const RegionRecord* regions, std::int32_t n, const std::uint32_t* labelMap,
                      std::int32_t width, std::int32_t height, std::int32_t* seamMap) {
    for (std::int32_t i = 0; i < n; ++i) {
        if (regions[i].state != Fitted || !AllSidesStraight(regions[i])) continue;
        for (std::int32_t j = i + 1; j < n; ++j) {
            // Only the later region of a pair is held to the box-area limit.
            const RegionRecord& g = regions[j];
            if (g.state != Fitted || !AllSidesStraight(g) || g.boxArea <= kSeamPairArea) continue;
            const double gap = MeasureRegionGap(regions, i, j);
            if (gap > 0.0 && gap < kSeamGapLimit &&
                MarkRegionSeam(regions, i, j, labelMap, seamMap, width, height) == -1)
                return -1;
        }
    }
    return 1;
}

std::int32_t ThinPass(RegionRecord* regions, std::int32_t n, std::uint32_t* labelMap,
                      std::int32_t width, std::int32_t height, std::int32_t mergeDistance,
                      const std::int32_t* seamMap, std::uint32_t* boundaryMap) {
    for (std::int32_t i = 0; i < n; ++i) {
        std::int32_t result = 1;
        while (regions[i].state == Line && result == 1) {
            result = MergeThinRegion(regions, i, n, labelMap, width, height, mergeDistance, seamMap,
                                     boundaryMap);
            if (result == -1) return -1;
        }
    }
    return 1;
}

std::int32_t RejectionPass(RegionRecord* regions, std::int32_t n, std::int32_t width,
                           std::int32_t height, std::int32_t minRegionSize) {
    std::int32_t smallCount = 0;
    const double side = static_cast<double>(Max32(width, height));
    for (std::int32_t i = 0; i < n; ++i) {
        RegionRecord& r = regions[i];
        if (r.state == Removed) continue;
        if (NoSideStraight(r)) {
            r.angle = NoAngle;
            if (r.Bottom() - r.Top() < minRegionSize || r.Right() - r.Left() < minRegionSize) {
                r.state = Small;
                ++smallCount;
            }
        } else if (r.fitCorners[2].y - r.fitCorners[0].y < minRegionSize ||
                   r.fitCorners[1].x - r.fitCorners[0].x < minRegionSize) {
            r.state = Small;
            ++smallCount;
        }
        if (r.state != Fitted) continue;
        // The nearest other region that is neither Removed nor Small, by the
        // closest pair of box corners.
        double best = side * side;
        std::int32_t neighbour = -1;
        for (std::int32_t j = 0; j < n; ++j) {
            if (j == i || regions[j].state == Removed || regions[j].state == Small) continue;
            if (CloserCorners(r, regions[j], &best)) neighbour = j;
        }
        if (neighbour >= 0 && best < kNearnessLimit) {
            // On equal box areas the region being examined becomes Small.
            if (r.boxArea <= regions[neighbour].boxArea)
                r.state = Small;
            else
                regions[neighbour].state = Small;
            ++smallCount;
        }
    }
    return smallCount;
}

std::int32_t SmallMergePass(RegionRecord* regions, std::int32_t n, std::int32_t smallCount,
                            std::uint32_t* labelMap, std::int32_t width, std::int32_t height,
                            std::int32_t mergeDistance, const std::int32_t* seamMap,
                            std::uint32_t* boundaryMap) {
    {
        Buffer<PairCandidate> pairs =
            AllocArray<PairCandidate>(static_cast<std::int64_t>(n) * smallCount);
        if (!pairs) return -1;
        if (MergeSmallRegions(regions, pairs.get(), n, smallCount, labelMap, width, height,
                              mergeDistance, seamMap, boundaryMap) == -1)
            return -1;
    }
    ClearBoundaryMap(boundaryMap, width, height);
    return 1;
}

bool StartFallback(RegionRecord* r) {
    if (r->state != Unfitted || r->boxArea <= kFallbackArea) return false;
    for (std::int32_t k = 0; k < 4; ++k) r->fitCorners[k] = IntPoint{r->cornerX[k], r->cornerY[k]};
    r->slope = 0.0;
    r->angle = 0.0;
    return true;
}

std::int32_t FallbackPass(RegionRecord* regions, std::int32_t n, std::uint32_t* labelMap,
                          std::int32_t width, std::int32_t height, std::uint32_t* boundaryMap) {
    for (std::int32_t i = 0; i < n; ++i) {
        RegionRecord& r = regions[i];
        if (!StartFallback(&r)) continue;
        while (AbsorbOverlappingRegions(regions, i, n, labelMap, width, height) == 1) {
            if (AnalyseUntilSettled(regions, i, n, labelMap, width, height, boundaryMap) == -1)
                return -1;
            CentreFromFitCorners(&r);
        }
        // Accepted whatever the analysis left there.
        r.state = Fitted;
    }
    return 1;
}

std::int32_t ClassifyRegions(RegionRecord* regions, std::int32_t n, std::uint32_t* labelMap,
                             std::int32_t width, std::int32_t height, std::int32_t mergeDistance,
                             std::int32_t minRegionSize, Buffer<std::int32_t>& seamMap,
                             const DebugSink* sink) {
    const std::int64_t size = static_cast<std::int64_t>(width) * height;
    Buffer<std::uint32_t> boundary = AllocArray<std::uint32_t>(size);
    if (!boundary) return -1;
    std::uint32_t* boundaryMap = boundary.get();

    if (AnalysisPass(regions, n, labelMap, width, height, boundaryMap) == -1) return -1;
    TraceRegionTable(sink, "analysis", regions, n);

    seamMap = AllocArray<std::int32_t>(size);
    if (!seamMap) return -1;
    if (SeamPass(regions, n, labelMap, width, height, seamMap.get()) == -1) return -1;
    TraceRegionTable(sink, "seam", regions, n);

    if (ThinPass(regions, n, labelMap, width, height, mergeDistance, seamMap.get(), boundaryMap) ==
        -1)
        return -1;
    TraceRegionTable(sink, "thin", regions, n);

    const std::int32_t smallCount = RejectionPass(regions, n, width, height, minRegionSize);
    TraceRegionTable(sink, "rejection", regions, n);

    if (SmallMergePass(regions, n, smallCount, labelMap, width, height, mergeDistance,
                       seamMap.get(), boundaryMap) == -1)
        return -1;
    TraceRegionTable(sink, "small", regions, n);

    if (FallbackPass(regions, n, labelMap, width, height, boundaryMap) == -1) return -1;
    TraceRegionTable(sink, "fallback", regions, n);
    return 1;
}
