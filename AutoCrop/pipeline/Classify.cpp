// The region classification: its passes in order, each over the indices 0 ..
// n - 1, each seeing the changes the passes before it (and its own earlier
// steps) made.
#include <atomic>

#include "AutoCrop/Threads.h"
#include "AutoCrop/geometry/Geometry.h"
#include "AutoCrop/pipeline/Pipeline.h"
#include "AutoCrop/pipeline/Primitives.h"
#include "AutoCrop/regions/Regions.h"
#include "AutoCrop/threads/Workers.h"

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

namespace {

// The scratch of AnalyseRegionAhead for one thread, in three blocks.
struct AheadBlocks {
    Buffer<std::int32_t> counters;
    Buffer<IntPoint> marks;
    Buffer<double> coordinates;

    bool Allocate(std::int64_t extent, AheadScratch* s) {
        const std::int64_t points = 8 * extent;
        const std::int64_t bins = 3 * extent + 8;
        counters = AllocArray<std::int32_t>(3 * extent + 2 * points + 4 * bins, false);
        if (!counters) return false;
        marks = AllocArray<IntPoint>(points, false);
        if (!marks) return false;
        coordinates = AllocArray<double>(2 * points, false);
        if (!coordinates) return false;
        std::int32_t* c = counters.get();
        auto take = [&c](std::int64_t count) {
            std::int32_t* at = c;
            c += count;
            return at;
        };
        s->extent = extent;
        s->hits = take(extent);
        s->offsets = take(2 * extent);
        s->marks = marks.get();
        s->markCapacity = points;
        s->fit.points = points;
        s->fit.bins = bins;
        s->fit.xs = coordinates.get();
        s->fit.ys = coordinates.get() + points;
        s->fit.rotatedX = take(points);
        s->fit.rotatedY = take(points);
        s->fit.xRow = take(bins);
        s->fit.yRow = take(bins);
        s->fit.copies = take(2 * bins);
        return true;
    }
};

// The analysis pass with the scans and fits of all regions done first, on the
// run's threads, and the absorptions after them in index order on this
// thread. Why that gives the one-thread pass's results:
// - Before region i's turn the pass changes, of another region j's record,
//   only its state (Removed, by an absorption); its box and label stay, and a
//   Removed region is passed over. So j's record at its turn is the one at the
//   start of the pass, apart from a state its scans and fit do not read.
// - Labels are unique to their region, and the pass changes the label map
//   only by relabelling an absorbed region's pixels to the absorber's label.
//   Until j's turn the absorber is always an earlier region, so the pixels
//   holding j's label, the only ones j's scans compare equal, are those of the
//   start (unless j was absorbed, and then it is Removed).
// - The scans and the fit read nothing else but the boundary map inside the
//   box that the same analysis has just cleared; AnalyseRegionAhead keeps the
//   marks in a list instead, the same points the map would hold there.
// So each region's first scans and fit, done ahead over the label map of the
// start (which nobody writes while the threads run), are those of its turn.
// At its turn the record takes them, and the absorption and every further
// analysis of the region (Rescan: its box has grown) run as in the
// one-thread pass. The marks of the analyses done ahead are not in the
// boundary map afterwards; every later reader of the map clears the box it
// reads first (see docs/performance.md, the boundary map's scratch
// contract), so that changes nothing. Each thread writes only the records of
// the regions it takes (one slot each) and its own scratch; all of it is
// allocated here before the split. 1, -1 on failure, or 0 when the scratch
// cannot be allocated (then the pass runs as on one thread).
std::int32_t AnalysisPassAhead(WorkerGroup* workers, RegionRecord* regions, std::int32_t n,
                               std::uint32_t* labelMap, std::int32_t width, std::int32_t height,
                               std::uint32_t* boundaryMap) {
    const std::int32_t threads = GroupThreads(workers);
    // The largest box side of the regions, for the scratch.
    std::int64_t extent = 1;
    for (std::int32_t i = 0; i < n; ++i) {
        const RegionRecord& r = regions[i];
        if (r.state == Removed) continue;
        const std::int64_t w = static_cast<std::int64_t>(r.Right()) - r.Left() + 1;
        const std::int64_t h = static_cast<std::int64_t>(r.Bottom()) - r.Top() + 1;
        const std::int64_t side = w > h ? w : h;
        if (side > extent) extent = side;
    }
    const std::int64_t largest = static_cast<std::int64_t>(Max32(width, height)) + 1;
    if (extent > largest) extent = largest;

    Buffer<RegionRecord> ahead = AllocArray<RegionRecord>(n, false);
    Buffer<std::int32_t> kinds = AllocArray<std::int32_t>(n, false);
    if (!ahead || !kinds) return 0;
    AheadBlocks blocks[kel::kMaxDetectionThreads];
    AheadScratch scratch[kel::kMaxDetectionThreads];
    for (std::int32_t p = 0; p < threads; ++p)
        if (!blocks[p].Allocate(extent, &scratch[p])) return 0;

    // Regions are taken one at a time, in index order, by whichever thread
    // is free: a region's result does not depend on the thread that makes it.
    std::atomic<std::int32_t> next{0};
    auto part = [&](std::int32_t p) {
        for (;;) {
            const std::int32_t i = next.fetch_add(1, std::memory_order_relaxed);
            if (i >= n) return;
            kinds[i] = regions[i].state == Removed
                           ? kNotAhead
                           : AnalyseRegionAhead(regions[i], labelMap, width, height, scratch[p],
                                                &ahead[i]);
        }
    };
    RunParts(workers, threads, part);

    for (std::int32_t i = 0; i < n; ++i) {
        if (regions[i].state == Removed) continue;
        std::int32_t result;
        if (kinds[i] == kNotAhead) {
            result = AnalyseUntilSettled(regions, i, n, labelMap, width, height, boundaryMap);
        } else {
            regions[i] = ahead[i];
            result =
                kinds[i] == kAheadKept ? 1 : AbsorbAfterFit(regions, i, n, labelMap, width, height);
            if (result == Rescan)
                result = AnalyseUntilSettled(regions, i, n, labelMap, width, height, boundaryMap);
        }
        if (result == -1) return -1;
    }
    return 1;
}

}  // namespace

std::int32_t AnalysisPass(RegionRecord* regions, std::int32_t n, std::uint32_t* labelMap,
                          std::int32_t width, std::int32_t height, std::uint32_t* boundaryMap) {
    WorkerGroup* const workers = CurrentWorkers();
    if (GroupThreads(workers) > 1 && n > 1) {
        const std::int32_t ahead =
            AnalysisPassAhead(workers, regions, n, labelMap, width, height, boundaryMap);
        if (ahead != 0) return ahead;
    }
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
