// Small-region merging: Small regions are absorbed into their nearest
// neighbours one merge per pass, then the large enough ones are accepted.
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstring>

#include "AutoCrop/geometry/Geometry.h"
#include "AutoCrop/regions/Regions.h"

namespace {

constexpr double kPi = 3.14159265358979323846;
// Pair angle difference when the Small region has no angle.
constexpr double kNoAngleDiff = -10.0;
// Below this angle difference a pair may merge up to 1.5 merge distances apart.
constexpr double kParallelAngle = 0.02;
// A merged pair of similar size stays Small below this box area; Small regions
// above it are accepted at the end.
constexpr std::int32_t kSmallArea = 900;
// Box areas within this factor make a pair similar.
constexpr std::int64_t kSimilarRatio = 3;
// The survivor is refitted at its own slope when it is this many times the
// absorbed region's box area.
constexpr std::int64_t kRefitRatio = 10;

std::int32_t Min32(std::int32_t a, std::int32_t b) { return a < b ? a : b; }
std::int32_t Max32(std::int32_t a, std::int32_t b) { return a > b ? a : b; }

std::int32_t WrapSub(std::int32_t a, std::int32_t b) {
    return static_cast<std::int32_t>(static_cast<std::uint32_t>(a) - static_cast<std::uint32_t>(b));
}

std::int32_t BoxArea(const RegionRecord& r) {
    return WrapMul(WrapSub(r.cornerX[1], r.cornerX[0]), WrapSub(r.cornerY[2], r.cornerY[0]));
}

std::int32_t Refit(RegionRecord* t, const std::uint32_t* labelMap, std::int32_t width,
                   std::int32_t height, std::uint32_t* boundaryMap) {
    if (TraceRegionOutline(t, labelMap, width, height, boundaryMap) < 0) return -1;
    return FitRotatedBox(t, width, height, boundaryMap, t->straightSide[2], t->straightSide[3],
                         t->straightSide[0], t->straightSide[1]);
}

}  // namespace

std::int32_t MergeSmallRegions(RegionRecord* regions, PairCandidate* pairs, std::int32_t count,
                               std::int32_t stride, std::int32_t rows, std::uint32_t* labelMap,
                               std::int32_t width, std::int32_t height, std::int32_t mergeDistance,
                               const std::int32_t* /*seamMap*/, std::uint32_t* boundaryMap) {
    const double maxDim = static_cast<double>(Max32(width, height));
    const double limit = mergeDistance;
    const double farLimit = 1.5 * mergeDistance;
    const std::size_t tableSize =
        rows > 0 && stride > 0 ? static_cast<std::size_t>(rows) * static_cast<std::size_t>(stride)
                               : 0;
    const std::size_t mapStride = width > 0 ? static_cast<std::size_t>(width) : 0;

    // The whole table is cleared once; afterwards a pass clears only the rows
    // the pass before it wrote (the rest is still clear).
    std::size_t dirtyRows = rows > 0 ? static_cast<std::size_t>(rows) : 0;
    for (;;) {
        if (tableSize != 0)
            std::memset(pairs, 0,
                        dirtyRows * static_cast<std::size_t>(stride) * sizeof(PairCandidate));
        double bestGap = maxDim;
        bool haveBest = false;
        PairCandidate best{};

        // The scan stops at the first pair closer than the merge distance:
        // every pair before it was at least that far apart.
        std::int32_t row = 0;
        bool stop = false;
        for (std::int32_t a = 0; a < count && !stop; ++a) {
            if (regions[a].state != Small) continue;
            const RegionRecord& ra = regions[a];
            for (std::int32_t b = 0; b < count; ++b) {
                if (b == a || regions[b].state == Removed) continue;
                PairCandidate e;
                e.valid = 1;
                e.first = a;
                e.second = b;
                e.gap = maxDim;
                if (ra.angle == NoAngle) {
                    e.angleDiff = kNoAngleDiff;
                } else {
                    const double d1 = std::fabs(ra.angle - regions[b].angle);
                    const double d2 = std::fabs(ra.angle + kPi / 2.0 - regions[b].angle);
                    e.angleDiff = d2 < d1 ? d2 : d1;
                }
                e.gap = MeasureRegionGap(regions, a, b);
                if (row < rows && b < stride)
                    pairs[static_cast<std::size_t>(row) * static_cast<std::size_t>(stride) +
                          static_cast<std::size_t>(b)] = e;
                if (e.gap < bestGap) {
                    bestGap = e.gap;
                    best = e;
                    haveBest = true;
                    if (e.gap < limit) {
                        stop = true;
                        break;
                    }
                }
            }
            ++row;
        }
        dirtyRows = row < rows ? static_cast<std::size_t>(row) : static_cast<std::size_t>(rows);

        if (!haveBest) break;
        const bool merge =
            best.gap < limit || (best.gap < farLimit && best.angleDiff < kParallelAngle &&
                                 best.angleDiff != kNoAngleDiff);
        if (!merge) break;

        // The smaller box is absorbed; on equal areas the Small region (first).
        RegionRecord& first = regions[best.first];
        RegionRecord& second = regions[best.second];
        const bool firstSurvives = first.boxArea > second.boxArea;
        RegionRecord& s = firstSurvives ? second : first;
        RegionRecord& t = firstSurvives ? first : second;
        const std::int32_t tIndex = firstSurvives ? best.first : best.second;
        // Integer ratio, taken before the boxes change; an empty box is never similar.
        const std::int64_t ratio =
            s.boxArea != 0 ? static_cast<std::int64_t>(t.boxArea) / s.boxArea : kSimilarRatio;
        const bool similar = ratio < kSimilarRatio;

        t.cornerX[0] = Min32(t.cornerX[0], s.cornerX[0]);
        t.cornerY[0] = Min32(t.cornerY[0], s.cornerY[0]);
        t.cornerX[1] = Max32(t.cornerX[1], s.cornerX[1]);
        t.cornerY[1] = Min32(t.cornerY[1], s.cornerY[1]);
        t.cornerX[2] = Min32(t.cornerX[2], s.cornerX[2]);
        t.cornerY[2] = Max32(t.cornerY[2], s.cornerY[2]);
        t.cornerX[3] = Max32(t.cornerX[3], s.cornerX[3]);
        t.cornerY[3] = Max32(t.cornerY[3], s.cornerY[3]);

        const std::int32_t yEnd = Min32(s.cornerY[2], height);
        const std::int32_t xEnd = Min32(s.cornerX[1], width);
        for (std::int32_t y = Max32(s.cornerY[0], 0); y < yEnd; ++y) {
            std::uint32_t* line = labelMap + static_cast<std::size_t>(y) * mapStride;
            for (std::int32_t x = Max32(s.cornerX[0], 0); x < xEnd; ++x)
                if (line[x] == s.label) line[x] = t.label;
        }
        s.state = Removed;

        t.boxArea = BoxArea(t);
        t.centreX =
            static_cast<std::int32_t>((static_cast<std::int64_t>(t.cornerX[1]) + t.cornerX[0]) / 2);
        t.centreY =
            static_cast<std::int32_t>((static_cast<std::int64_t>(t.cornerY[2]) + t.cornerY[0]) / 2);

        const std::int32_t oldState = t.state;
        if (t.angle != NoAngle && static_cast<std::int64_t>(t.boxArea) > kRefitRatio * s.boxArea) {
            // A much larger survivor keeps its slope: refit, then take in what
            // the new rectangle overlaps.
            if (Refit(&t, labelMap, width, height, boundaryMap) < 0) return -1;
            while (AbsorbOverlappingRegions(regions, tIndex, count, labelMap, width, height) == 1)
                if (Refit(&t, labelMap, width, height, boundaryMap) < 0) return -1;
        } else {
            t.boxArea = BoxArea(t);
            // A failed analysis leaves the region as it is; the merge stands.
            while (AnalyseRegionSides(regions, tIndex, count, labelMap, width, height,
                                      boundaryMap) == Rescan) {
            }
        }

        t.state = similar && t.boxArea < kSmallArea ? static_cast<std::int32_t>(Small) : oldState;

        double sx = 0.0, sy = 0.0;
        for (int k = 0; k < 4; ++k) {
            if (t.angle == NoAngle) {
                sx += t.cornerX[k];
                sy += t.cornerY[k];
            } else {
                sx += t.fitCorners[k].x;
                sy += t.fitCorners[k].y;
            }
        }
        t.centreX = TruncateToInt32(sx / 4.0 + 0.5);
        t.centreY = TruncateToInt32(sy / 4.0 + 0.5);
    }

    for (std::int32_t i = 0; i < count; ++i)
        if (regions[i].state == Small && regions[i].boxArea > kSmallArea) regions[i].state = Fitted;
    return 1;
}
