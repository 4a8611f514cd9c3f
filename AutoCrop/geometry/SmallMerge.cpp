// Small-region merging: Small regions are absorbed into their nearest
// neighbours one merge per pass, then the large enough ones are accepted.
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstring>

#include "AutoCrop/geometry/Geometry.h"
#include "AutoCrop/geometry/MergeSteps.h"
#include "AutoCrop/regions/Regions.h"

namespace {

constexpr double kPi = 3.14159265358979323846;
// Pair angle difference when the Small region has no angle.
constexpr double kNoAngleDiff = -10.0;
// A merged pair of similar size stays Small below this box area; Small regions
// above it are accepted at the end.
constexpr std::int32_t kSmallArea = 900;
// Box areas within this factor make a pair similar.
constexpr std::int64_t kSimilarRatio = 3;
// The survivor is refitted at its own slope when it is this many times the
// absorbed region's box area.
constexpr std::int64_t kRefitRatio = 10;

}  // namespace

bool FindSmallMergePair(const RegionRecord* regions, PairCandidate* pairs, std::int32_t count,
                        std::int32_t rows, std::int32_t width, std::int32_t height,
                        std::int32_t mergeDistance, std::size_t* dirtyRows, PairCandidate* out) {
    const double maxDim = static_cast<double>(Max32(width, height));
    const double limit = mergeDistance;
    const double farLimit = 1.5 * mergeDistance;
    const std::size_t stride = count > 0 ? static_cast<std::size_t>(count) : 0;
    if (rows > 0 && stride > 0) std::memset(pairs, 0, *dirtyRows * stride * sizeof(PairCandidate));
    double bestGap = maxDim;
    bool haveBest = false;
    PairCandidate best{};

    // The scan stops at the first pair closer than the merge distance: every
    // pair before it was at least that far apart.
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
            if (row < rows)
                pairs[static_cast<std::size_t>(row) * stride + static_cast<std::size_t>(b)] = e;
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
    *dirtyRows = row < rows ? static_cast<std::size_t>(row) : static_cast<std::size_t>(rows);

    if (!haveBest) return false;
    *out = best;
    return best.gap < limit || (best.gap < farLimit && best.angleDiff < kParallelAngle &&
                                best.angleDiff != kNoAngleDiff);
}

SmallJoin JoinSmallPair(RegionRecord* regions, const PairCandidate& pair, std::uint32_t* labelMap,
                        std::int32_t width, std::int32_t height) {
    // The smaller box is absorbed; on equal areas the Small region (first).
    RegionRecord& first = regions[pair.first];
    RegionRecord& second = regions[pair.second];
    const bool firstSurvives = first.boxArea > second.boxArea;
    RegionRecord& s = firstSurvives ? second : first;
    RegionRecord& t = firstSurvives ? first : second;
    SmallJoin join;
    join.survivor = firstSurvives ? pair.first : pair.second;
    // Integer ratio, taken before the boxes change; an empty box is never similar.
    const std::int64_t ratio =
        s.boxArea != 0 ? static_cast<std::int64_t>(t.boxArea) / s.boxArea : kSimilarRatio;
    join.similar = ratio < kSimilarRatio;

    UniteBoxes(&t, s);
    RelabelInBox(labelMap, width, height, s, s.label, t.label);
    s.state = Removed;
    UpdateBoxFigures(&t);
    join.oldState = t.state;
    join.keepSlope =
        t.angle != NoAngle && static_cast<std::int64_t>(t.boxArea) > kRefitRatio * s.boxArea;
    return join;
}

void SettleSmallSurvivor(RegionRecord* t, const SmallJoin& join) {
    t->state =
        join.similar && t->boxArea < kSmallArea ? static_cast<std::int32_t>(Small) : join.oldState;
    if (t->angle == NoAngle)
        CentreFromBoxCorners(t);
    else
        CentreFromFitCorners(t);
}

void AcceptLargeSmallRegions(RegionRecord* regions, std::int32_t count) {
    for (std::int32_t i = 0; i < count; ++i)
        if (regions[i].state == Small && regions[i].boxArea > kSmallArea) regions[i].state = Fitted;
}

std::int32_t MergeSmallRegions(RegionRecord* regions, PairCandidate* pairs, std::int32_t count,
                               std::int32_t rows, std::uint32_t* labelMap, std::int32_t width,
                               std::int32_t height, std::int32_t mergeDistance,
                               const std::int32_t* /*seamMap*/, std::uint32_t* boundaryMap) {
    // The whole table is cleared once; afterwards a pass clears only the rows
    // the pass before it wrote (the rest is still clear).
    std::size_t dirtyRows = rows > 0 ? static_cast<std::size_t>(rows) : 0;
    PairCandidate best;
    while (FindSmallMergePair(regions, pairs, count, rows, width, height, mergeDistance, &dirtyRows,
                              &best)) {
        const SmallJoin join = JoinSmallPair(regions, best, labelMap, width, height);
        RegionRecord& t = regions[join.survivor];
        if (join.keepSlope) {
            // A much larger survivor keeps its slope: refit, then take in what
            // the new rectangle overlaps.
            if (RefitAtOwnSlope(&t, labelMap, width, height, boundaryMap) < 0) return -1;
            while (AbsorbOverlappingRegions(regions, join.survivor, count, labelMap, width,
                                            height) == 1)
                if (RefitAtOwnSlope(&t, labelMap, width, height, boundaryMap) < 0) return -1;
        } else {
            t.boxArea = BoxArea(t);
            // A failed analysis leaves the region as it is; the merge stands.
            while (AnalyseRegionSides(regions, join.survivor, count, labelMap, width, height,
                                      boundaryMap) == Rescan) {
            }
        }
        SettleSmallSurvivor(&t, join);
    }
    AcceptLargeSmallRegions(regions, count);
    return 1;
}
