#include <algorithm>
#include <cstdio>
#include <cstring>

#include "AutoCrop/geometry/Geometry.h"
#include "AutoCrop/pipeline/Pipeline.h"
#include "AutoCrop/regions/Regions.h"

namespace {

constexpr std::int32_t kSeamPairArea = 1500;
constexpr double kSeamGapLimit = 150.0;
constexpr double kNearnessLimit = 10.0;
constexpr std::int32_t kFallbackArea = 900;

bool AllSidesStraight(const RegionRecord& r) {
    return r.straightSide[0] && r.straightSide[1] && r.straightSide[2] && r.straightSide[3];
}

bool NoSideStraight(const RegionRecord& r) {
    return !r.straightSide[0] && !r.straightSide[1] && !r.straightSide[2] && !r.straightSide[3];
}

// Repeats the side analysis while it asks for another pass; -1 on failure.
std::int32_t AnalyseUntilSettled(RegionRecord* regions, std::int32_t i, std::int32_t n,
                                 std::uint32_t* labelMap, std::int32_t width, std::int32_t height,
                                 std::uint32_t* boundaryMap) {
    std::int32_t result;
    do {
        result = AnalyseRegionSides(regions, i, n, labelMap, width, height, boundaryMap);
    } while (result == 10);
    return result;
}

void TraceTable(const DebugSink* sink, const char* pass, const RegionRecord* regions,
                std::int32_t n) {
    if (sink == nullptr || sink->text == nullptr) return;
    char line[512];
    std::snprintf(line, sizeof line, "table %s n=%d", pass, n);
    sink->text(sink->user, line);
    for (std::int32_t i = 0; i < n; ++i) {
        FormatRegionLine(regions[i], i, line, sizeof line);
        sink->text(sink->user, line);
    }
}

// The rejection pass: regions smaller than an inch, and the smaller of two
// regions whose box corners nearly meet, become Small. Returns the number of
// times a region was set to Small.
std::int32_t RejectRegions(RegionRecord* regions, std::int32_t n, std::int32_t width,
                           std::int32_t height, std::int32_t minRegionSize) {
    std::int32_t smallCount = 0;
    const double side = static_cast<double>(std::max(width, height));
    for (std::int32_t i = 0; i < n; ++i) {
        RegionRecord& r = regions[i];
        if (r.state == Removed) continue;
        if (NoSideStraight(r)) {
            r.angle = NoAngle;
            if (r.cornerY[2] - r.cornerY[0] < minRegionSize ||
                r.cornerX[1] - r.cornerX[0] < minRegionSize) {
                r.state = Small;
                ++smallCount;
            }
        } else if (r.fitCorners[2].y - r.fitCorners[0].y < minRegionSize ||
                   r.fitCorners[1].x - r.fitCorners[0].x < minRegionSize) {
            r.state = Small;
            ++smallCount;
        }
        if (r.state != Fitted) continue;
        double best = side * side;
        std::int32_t neighbour = -1;
        for (std::int32_t j = 0; j < n; ++j) {
            if (j == i || regions[j].state == Removed || regions[j].state == Small) continue;
            for (std::int32_t a = 0; a < 4; ++a)
                for (std::int32_t b = 0; b < 4; ++b) {
                    const double d = SquaredDistance32(r.cornerX[a] - regions[j].cornerX[b],
                                                       r.cornerY[a] - regions[j].cornerY[b]);
                    if (d < best) {
                        best = d;
                        neighbour = j;
                    }
                }
        }
        if (neighbour >= 0 && best < kNearnessLimit) {
            if (r.boxArea <= regions[neighbour].boxArea)
                r.state = Small;
            else
                regions[neighbour].state = Small;
            ++smallCount;
        }
    }
    return smallCount;
}

}  // namespace

std::int32_t ClassifyRegions(RegionRecord* regions, std::int32_t n, std::uint32_t* labelMap,
                             std::int32_t width, std::int32_t height, std::int32_t mergeDistance,
                             std::int32_t minRegionSize, Buffer<std::int32_t>& seamMap,
                             const DebugSink* sink) {
    const std::int64_t size = static_cast<std::int64_t>(width) * height;
    Buffer<std::uint32_t> boundary = AllocArray<std::uint32_t>(size);
    if (!boundary) return -1;
    std::uint32_t* boundaryMap = boundary.get();

    for (std::int32_t i = 0; i < n; ++i) {
        if (regions[i].state == Removed) continue;
        if (AnalyseUntilSettled(regions, i, n, labelMap, width, height, boundaryMap) == -1)
            return -1;
    }
    TraceTable(sink, "analysis", regions, n);

    seamMap = AllocArray<std::int32_t>(size);
    if (!seamMap) return -1;
    for (std::int32_t i = 0; i < n; ++i) {
        if (regions[i].state != Fitted || !AllSidesStraight(regions[i])) continue;
        for (std::int32_t j = i + 1; j < n; ++j) {
            const RegionRecord& g = regions[j];
            if (g.state != Fitted || !AllSidesStraight(g) || g.boxArea <= kSeamPairArea) continue;
            const double gap = MeasureRegionGap(regions, i, j);
            if (gap > 0.0 && gap < kSeamGapLimit &&
                MarkRegionSeam(regions, i, j, labelMap, seamMap.get(), width, height) == -1)
                return -1;
        }
    }
    TraceTable(sink, "seam", regions, n);

    for (std::int32_t i = 0; i < n; ++i) {
        std::int32_t result = 1;
        while (regions[i].state == Line && result == 1) {
            result = MergeThinRegion(regions, i, n, labelMap, width, height, mergeDistance,
                                     seamMap.get(), boundaryMap);
            if (result == -1) return -1;
        }
    }
    TraceTable(sink, "thin", regions, n);

    const std::int32_t smallCount = RejectRegions(regions, n, width, height, minRegionSize);
    TraceTable(sink, "rejection", regions, n);

    {
        Buffer<PairCandidate> pairs =
            AllocArray<PairCandidate>(static_cast<std::int64_t>(n) * smallCount);
        if (!pairs) return -1;
        if (MergeSmallRegions(regions, pairs.get(), n, n, smallCount, labelMap, width, height,
                              mergeDistance, seamMap.get(), boundaryMap) == -1)
            return -1;
    }
    std::memset(boundaryMap, 0, static_cast<std::size_t>(size) * sizeof(std::uint32_t));
    TraceTable(sink, "small", regions, n);

    for (std::int32_t i = 0; i < n; ++i) {
        RegionRecord& r = regions[i];
        if (r.state != Unfitted || r.boxArea <= kFallbackArea) continue;
        for (std::int32_t k = 0; k < 4; ++k) r.fitCorners[k] = IntPoint{r.cornerX[k], r.cornerY[k]};
        r.slope = 0.0;
        r.angle = 0.0;
        while (AbsorbOverlappingRegions(regions, i, n, labelMap, width, height) == 1) {
            if (AnalyseUntilSettled(regions, i, n, labelMap, width, height, boundaryMap) == -1)
                return -1;
            double sx = 0.0, sy = 0.0;
            for (std::int32_t k = 0; k < 4; ++k) {
                sx += r.fitCorners[k].x;
                sy += r.fitCorners[k].y;
            }
            r.centreX = TruncateToInt32(sx / 4.0 + 0.5);
            r.centreY = TruncateToInt32(sy / 4.0 + 0.5);
        }
        r.state = Fitted;
    }
    TraceTable(sink, "fallback", regions, n);
    return 1;
}
