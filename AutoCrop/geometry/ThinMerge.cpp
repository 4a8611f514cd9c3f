// Thin-region merging: a thin straight line is joined to the neighbour that
// best continues it, never across a seam, and the survivor is refitted.
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstring>

#include "AutoCrop/geometry/Geometry.h"
#include "AutoCrop/geometry/MergeSteps.h"
#include "AutoCrop/pipeline/Primitives.h"
#include "AutoCrop/regions/Regions.h"

namespace {

constexpr double kPi = 3.14159265358979323846;
// Angle differences from 4.0 on are never candidates.
constexpr double kNoCandidateAngle = 4.0;
// Fitted box thin test: longer than 100 one way, narrower than 10 the other.
constexpr std::int32_t kThinLength = 100;
constexpr std::int32_t kThinWidth = 10;

bool SeamAt(const std::int32_t* seamMap, std::int64_t x, std::int64_t y, std::int32_t width,
            std::int32_t height) {
    if (x < 0 || x >= width || y < 0 || y >= height) return false;
    return seamMap[static_cast<std::size_t>(y) * static_cast<std::size_t>(width) +
                   static_cast<std::size_t>(x)] > 0;
}

}  // namespace

void MarkIfThin(RegionRecord* k) {
    const std::int64_t w = static_cast<std::int64_t>(k->fitCorners[1].x) - k->fitCorners[0].x;
    const std::int64_t h = static_cast<std::int64_t>(k->fitCorners[2].y) - k->fitCorners[0].y;
    if ((w > kThinLength && h < kThinWidth) || (w < kThinWidth && h > kThinLength)) k->state = Line;
}

double MeasurePixelGap(const RegionRecord* regions, std::int32_t first, std::int32_t second,
                       std::int32_t width, std::int32_t height, const std::uint32_t* labelMap,
                       const std::int32_t* seamMap) {
    const RegionRecord& f = regions[first];
    const RegionRecord& g = regions[second];
    const std::int32_t cxF = f.centreX, cyF = f.centreY;
    const std::int32_t cxG = g.centreX, cyG = g.centreY;

    // One above the other: the vertical distance of the boxes' facing edges.
    if (cxG == cxF) {
        const std::int64_t d1 = Abs64(static_cast<std::int64_t>(g.cornerY[0]) - f.cornerY[2]);
        const std::int64_t d2 = Abs64(static_cast<std::int64_t>(g.cornerY[2]) - f.cornerY[0]);
        return static_cast<double>(d1 < d2 ? d1 : d2);
    }

    const double m = (static_cast<double>(cyG) - cyF) / (static_cast<double>(cxG) - cxF);
    const double b = cyG - cxG * m;
    const double c = std::tan(std::atan(-m) + kPi / 2.0);
    const double d = cxG - cyG * c;

    // A seam near the centre line refuses the pair; the line is followed along
    // its longer axis with a four-pixel-wide window across it.
    const std::int64_t dy = Abs64(static_cast<std::int64_t>(cyG) - cyF);
    const std::int64_t dx = Abs64(static_cast<std::int64_t>(cxG) - cxF);
    if (dy > dx) {
        for (std::int32_t y = Min32(cyF, cyG); y < Max32(cyF, cyG); ++y) {
            const std::int64_t x = RoundToNearest(y * c + d);
            for (std::int64_t off = -2; off <= 1; ++off)
                if (SeamAt(seamMap, x + off, y, width, height)) return -1.0;
        }
    } else {
        for (std::int32_t x = Min32(cxF, cxG); x < Max32(cxF, cxG); ++x) {
            const std::int64_t y = RoundToNearest(x * m + b);
            for (std::int64_t off = -2; off <= 1; ++off)
                if (SeamAt(seamMap, x, y + off, width, height)) return -1.0;
        }
    }

    // One walk over the union box: each region's point starts at its centre and
    // moves to its pixel nearest the other's current point.
    IntPoint pF{cxF, cyF};
    IntPoint pG{cxG, cyG};
    double best = SquaredDistance32(WrapSub(cxF, cxG), WrapSub(cyF, cyG));
    const std::int32_t yBegin = Max32(Min32(f.cornerY[0], g.cornerY[0]), 0);
    const std::int32_t yEnd = Min32(Max32(f.cornerY[2], g.cornerY[2]), height);
    const std::int32_t xBegin = Max32(Min32(f.cornerX[0], g.cornerX[0]), 0);
    const std::int32_t xEnd = Min32(Max32(f.cornerX[1], g.cornerX[1]), width);
    for (std::int32_t y = yBegin; y < yEnd; ++y) {
        const std::uint32_t* row =
            labelMap + static_cast<std::size_t>(y) * static_cast<std::size_t>(width);
        for (std::int32_t x = xBegin; x < xEnd; ++x) {
            const std::uint32_t label = row[x];
            if (label == f.label) {
                const double dist = SquaredDistance32(x - pG.x, y - pG.y);
                if (dist < best) {
                    pF = IntPoint{x, y};
                    best = dist;
                }
            } else if (label == g.label) {
                const double dist = SquaredDistance32(x - pF.x, y - pF.y);
                if (dist < best) {
                    pG = IntPoint{x, y};
                    best = dist;
                }
            }
        }
    }
    return std::sqrt(best);
}

std::int32_t ChooseThinPartner(const RegionRecord* regions, std::int32_t index, std::int32_t count,
                               const std::uint32_t* labelMap, std::int32_t width,
                               std::int32_t height, std::int32_t mergeDistance,
                               const std::int32_t* seamMap, PairCandidate* table) {
    const RegionRecord& n = regions[index];
    const std::int32_t lenTop = TruncateToInt32(PointDistance(n.fitCorners[0], n.fitCorners[1]));
    const std::int32_t lenLeft = TruncateToInt32(PointDistance(n.fitCorners[0], n.fitCorners[2]));
    const bool vertical = lenLeft > lenTop;
    const std::int32_t longest = vertical ? lenLeft : lenTop;

    const double maxDim = static_cast<double>(Max32(width, height));
    for (std::int32_t b = 0; b < count; ++b) {
        PairCandidate& e = table[static_cast<std::size_t>(b)];
        e.first = index;
        e.second = b;
        e.gap = maxDim;
        // Removed and Unfitted regions are no candidates.
        if (b == index || regions[b].state <= Unfitted) continue;
        e.valid = 1;
        const double d1 = std::fabs(n.angle - regions[b].angle);
        const double d2 = std::fabs(n.angle + kPi / 2.0 - regions[b].angle);
        e.angleDiff = d2 < d1 ? d2 : d1;
        e.gap = MeasurePixelGap(regions, index, b, width, height, labelMap, seamMap);
        if (e.gap < 0.0) e.valid = 0;  // behind a seam
    }

    // Best angle first; a candidate too far away for its angle is struck off
    // and the next best is tried.
    const double limit = mergeDistance;
    const double farLimit = 1.5 * mergeDistance;
    for (;;) {
        std::int32_t pick = -1;
        double bestAngle = kNoCandidateAngle;
        for (std::int32_t b = 0; b < count; ++b) {
            const PairCandidate& e = table[static_cast<std::size_t>(b)];
            if (e.valid != 0 && e.angleDiff < bestAngle) {
                bestAngle = e.angleDiff;
                pick = b;
            }
        }
        if (pick < 0) return -1;
        PairCandidate& e = table[static_cast<std::size_t>(pick)];
        if (e.gap < limit) return pick;
        if (e.gap < farLimit && e.angleDiff < kParallelAngle) {
            const RegionRecord& cand = regions[pick];
            const std::int32_t candLen = TruncateToInt32(
                PointDistance(cand.fitCorners[0], cand.fitCorners[vertical ? 2 : 1]));
            if (cand.state == Line ||
                Abs64(static_cast<std::int64_t>(candLen) - longest) < longest / 3)
                return pick;
        }
        e.valid = 0;
    }
}

std::int32_t JoinThinPair(RegionRecord* regions, std::int32_t index, std::int32_t partner,
                          std::uint32_t* labelMap, std::int32_t width, std::int32_t height) {
    RegionRecord& n = regions[index];
    RegionRecord& p = regions[partner];
    // The region with more pixels survives; on equal counts the candidate does.
    const bool thinSurvives = n.pixelCount > p.pixelCount;
    RegionRecord& k = thinSurvives ? n : p;
    RegionRecord& r = thinSurvives ? p : n;
    UniteBoxes(&k, r);
    r.state = Removed;
    RelabelInBox(labelMap, width, height, k, r.label, k.label);
    UpdateBoxFigures(&k);
    return thinSurvives ? index : partner;
}

std::int32_t JoinThinPartner(RegionRecord* regions, std::int32_t index, std::int32_t count,
                             std::uint32_t* labelMap, std::int32_t width, std::int32_t height,
                             std::int32_t mergeDistance, const std::int32_t* seamMap,
                             std::int32_t* survivor, bool* parallel) {
    Buffer<PairCandidate> table = AllocArray<PairCandidate>(count);
    if (!table) return -1;
    const std::int32_t accepted = ChooseThinPartner(regions, index, count, labelMap, width, height,
                                                    mergeDistance, seamMap, table.get());
    if (accepted < 0) {
        regions[index].state = Unfitted;
        return 0;
    }
    *parallel = table[static_cast<std::size_t>(accepted)].angleDiff < kParallelAngle;
    *survivor = JoinThinPair(regions, index, accepted, labelMap, width, height);
    return 1;
}

std::int32_t MergeThinRegion(RegionRecord* regions, std::int32_t index, std::int32_t count,
                             std::uint32_t* labelMap, std::int32_t width, std::int32_t height,
                             std::int32_t mergeDistance, const std::int32_t* seamMap,
                             std::uint32_t* boundaryMap) {
    // Nothing here reads the boundary map; the refit's trace and the side
    // analysis that follow clear what they read.
    std::int32_t kIndex = index;
    bool parallel = false;
    const std::int32_t joined = JoinThinPartner(regions, index, count, labelMap, width, height,
                                                mergeDistance, seamMap, &kIndex, &parallel);
    if (joined != 1) return joined;
    RegionRecord& k = regions[kIndex];
    if (parallel) {
        // Same direction: keep the slope and refit the grown box, then take in
        // whatever the new rectangle overlaps.
        if (RefitAtOwnSlope(&k, labelMap, width, height, boundaryMap) < 0) return -1;
        while (AbsorbOverlappingRegions(regions, kIndex, count, labelMap, width, height) == 1) {
            if (RefitAtOwnSlope(&k, labelMap, width, height, boundaryMap) < 0) return -1;
            CentreFromFitCorners(&k);
            MarkIfThin(&k);
        }
    } else {
        k.boxArea = BoxArea(k);
        // A failed analysis leaves the region as it is; the merge stands.
        while (AnalyseRegionSides(regions, kIndex, count, labelMap, width, height, boundaryMap) ==
               Rescan) {
        }
        CentreFromFitCorners(&k);
    }
    return 1;
}
