// The rotated-box refit of a merged region: its outline pixels are turned into
// the frame where sides of the region's slope are axis-parallel, the extremes
// there (with thin tails trimmed on straight sides) give the new rectangle.
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstring>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "AutoCrop/geometry/Geometry.h"
#include "AutoCrop/geometry/MergeSteps.h"
#include "AutoCrop/pipeline/Primitives.h"
#include "AutoCrop/regions/Regions.h"

namespace {

// The trims look this many bins inward from an extreme for the side's peak.
constexpr std::int32_t kTrimWindow = 10;
// A bin belongs to the side when it holds at least a tenth of the peak.
constexpr double kTrimFraction = 10.0;

// Moves extreme inward (step +1 from a minimum, -1 from a maximum) past the bins
// holding less than a tenth of the peak of the first ten bins. Bins outside the
// histogram [lo, hi] are not part of the window; an empty window changes nothing.
std::int32_t TrimExtreme(const std::int32_t* histogram, std::int32_t lo, std::int32_t hi,
                         std::int32_t extreme, std::int32_t step) {
    bool any = false;
    std::int32_t peak = 0;
    for (std::int32_t i = 0; i < kTrimWindow; ++i) {
        const std::int64_t v = static_cast<std::int64_t>(extreme) + step * i;
        if (v < lo || v > hi) continue;
        any = true;
        const std::int32_t count = histogram[v - lo];
        if (count > peak) peak = count;
    }
    if (!any) return extreme;
    const double threshold = peak / kTrimFraction;
    for (std::int32_t i = 0; i < kTrimWindow; ++i) {
        const std::int64_t v = static_cast<std::int64_t>(extreme) + step * i;
        if (v < lo || v > hi) break;
        // The peak bin meets its own threshold, so the walk ends there at the latest.
        if (!(histogram[v - lo] < threshold)) return static_cast<std::int32_t>(v);
    }
    return extreme;
}

}  // namespace

// The outline trace reads the box once, row by row, keeping per column the
// first and the last row where the label occurs and per row its first and last
// column: the same extremes as walking each column down and up and each row in
// from both sides (the straightforward form, reference/), so the same marks.
bool StartOutline(const RegionRecord& region, std::int32_t width, std::int32_t height,
                  std::uint32_t* boundaryMap, OutlineTables* tables) {
    ClearBoundaryBox(boundaryMap, width, height, region.Left(), region.Right(), region.Top(),
                     region.Bottom());
    tables->topY = AllocArray<std::int32_t>(width);
    if (!tables->topY) return false;
    tables->bottomY = AllocArray<std::int32_t>(width);
    if (!tables->bottomY) return false;
    tables->leftX = AllocArray<std::int32_t>(height);
    if (!tables->leftX) return false;
    tables->rightX = AllocArray<std::int32_t>(height);
    if (!tables->rightX) return false;
    tables->x0 = Max32(region.Left(), 0);
    tables->x1 = Min32(region.Right(), width - 1);
    tables->y0 = Max32(region.Top(), 0);
    tables->y1 = Min32(region.Bottom(), height - 1);
    return true;
}

void MarkOutline(const OutlineTables& tables, std::int32_t width, std::uint32_t* boundaryMap) {
    const std::size_t stride = width > 0 ? static_cast<std::size_t>(width) : 0;
    auto mark = [&](std::int32_t x, std::int32_t y) {
        boundaryMap[static_cast<std::size_t>(y) * stride + static_cast<std::size_t>(x)] = 1;
    };
    for (std::int32_t x = tables.x0; x <= tables.x1; ++x) {
        if (tables.topY[x] >= 0) mark(x, tables.topY[x]);
        if (tables.bottomY[x] >= 0) mark(x, tables.bottomY[x]);
    }
    for (std::int32_t y = tables.y0; y <= tables.y1; ++y) {
        if (tables.leftX[y] >= 0) mark(tables.leftX[y], y);
        if (tables.rightX[y] >= 0) mark(tables.rightX[y], y);
    }
}

std::int32_t TraceRegionOutline(const RegionRecord* region, const std::uint32_t* labelMap,
                                std::int32_t width, std::int32_t height,
                                std::uint32_t* boundaryMap) {
    const std::size_t stride = width > 0 ? static_cast<std::size_t>(width) : 0;
    OutlineTables tables;
    if (!StartOutline(*region, width, height, boundaryMap, &tables)) return -1;
    std::int32_t* const topY = tables.topY.get();
    std::int32_t* const bottomY = tables.bottomY.get();
    std::int32_t* const leftX = tables.leftX.get();
    std::int32_t* const rightX = tables.rightX.get();
    const std::int32_t x0 = tables.x0, x1 = tables.x1, y0 = tables.y0, y1 = tables.y1;
    const std::uint32_t label = region->label;

    for (std::int32_t x = x0; x <= x1; ++x) topY[x] = bottomY[x] = -1;
    for (std::int32_t y = y0; y <= y1; ++y) {
        const std::uint32_t* row = labelMap + static_cast<std::size_t>(y) * stride;
        std::int32_t first = -1, last = -1;
        auto take = [&](std::int32_t x) {
            if (first < 0) first = x;
            last = x;
            if (topY[x] < 0) topY[x] = y;
            bottomY[x] = y;
        };
        // Four labels compared at once: a group without the label is passed
        // over, the others are taken pixel by pixel from the left, so the
        // pixels are taken in the order of the plain loop below.
        std::int32_t x = x0;
#if defined(__SSE2__)
        const __m128i wanted = _mm_set1_epi32(static_cast<int>(label));
        for (; x + 4 <= x1 + 1; x += 4) {
            const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(row + x));
            unsigned hits = static_cast<unsigned>(
                _mm_movemask_ps(_mm_castsi128_ps(_mm_cmpeq_epi32(v, wanted))));
            for (; hits != 0; hits &= hits - 1)
                take(x + static_cast<std::int32_t>(__builtin_ctz(hits)));
        }
#endif
        for (; x <= x1; ++x)
            if (row[x] == label) take(x);
        leftX[y] = first;
        rightX[y] = last;
    }
    MarkOutline(tables, width, boundaryMap);
    return 1;
}

bool KeepFlatBox(RegionRecord* region) {
    const std::int32_t* bx = region->cornerX;
    const std::int32_t* by = region->cornerY;
    if (bx[1] != bx[0] && by[2] != by[0]) return false;
    for (int k = 0; k < 4; ++k) region->fitCorners[k] = IntPoint{bx[k], by[k]};
    region->state = Fitted;
    return true;
}

void MakeDeskewFrame(const RegionRecord& region, std::int32_t width, std::int32_t height,
                     DeskewFrame* frame) {
    const std::int32_t* bx = region.cornerX;
    const std::int32_t* by = region.cornerY;
    // Frame anchored at the box's top-left point: S0 -> S1 runs at slope -m and
    // S0 -> S2 at dx/dy = m; T is the same triangle made axis-parallel.
    const double m = region.slope;
    const IntPoint s0{bx[0], by[0]};
    const IntPoint s1{bx[1], RoundToNearest(-m * bx[1] + (by[0] + m * bx[0]))};
    const IntPoint s2{RoundToNearest(m * by[2] + (bx[0] - m * by[0])), by[2]};
    const std::int32_t len1 = TruncateToInt32(PointDistance(s0, s1) + 0.5);
    const std::int32_t len2 = TruncateToInt32(PointDistance(s0, s2) + 0.5);
    const std::int32_t xs[3] = {s0.x, s1.x, s2.x};
    const std::int32_t ys[3] = {s0.y, s1.y, s2.y};
    const std::int32_t us[3] = {bx[0], WrapAdd(bx[0], len1), bx[0]};
    const std::int32_t vs[3] = {by[0], by[0], WrapAdd(by[0], len2)};
    AffineFromThreePoints(xs, ys, us, vs, &frame->deskew, &frame->toImage);

    // Histogram ranges from the deskewed box points, widened to [0, width] and [0, height].
    frame->xLo = width;
    frame->xHi = 0;
    frame->yLo = height;
    frame->yHi = 0;
    for (int k = 0; k < 4; ++k) {
        const IntPoint d = ApplyAffine(IntPoint{bx[k], by[k]}, frame->deskew);
        frame->xLo = Min32(frame->xLo, d.x);
        frame->xHi = Max32(frame->xHi, d.x);
        frame->yLo = Min32(frame->yLo, d.y);
        frame->yHi = Max32(frame->yHi, d.y);
    }
}

std::int32_t StartRotatedBox(RegionRecord* region, std::int32_t width, std::int32_t height,
                             RefitTables* tables) {
    if (KeepFlatBox(region)) return 1;
    DeskewFrame& frame = tables->frame;
    MakeDeskewFrame(*region, width, height, &frame);
    tables->hx = AllocArray<std::int32_t>(static_cast<std::int64_t>(frame.xHi) - frame.xLo + 1);
    if (!tables->hx) return -1;
    tables->hy = AllocArray<std::int32_t>(static_cast<std::int64_t>(frame.yHi) - frame.yLo + 1);
    if (!tables->hy) return -1;
    return 0;
}

void FinishRotatedBox(RegionRecord* region, const DeskewFrame& frame, const std::int32_t* hx,
                      const std::int32_t* hy, DeskewExtremes e, std::uint8_t trimLeft,
                      std::uint8_t trimRight, std::uint8_t trimTop, std::uint8_t trimBottom) {
    if (trimTop != 0) e.ylo = TrimExtreme(hy, frame.yLo, frame.yHi, e.ylo, +1);
    if (trimBottom != 0) e.yhi = TrimExtreme(hy, frame.yLo, frame.yHi, e.yhi, -1);
    if (trimLeft != 0) e.xlo = TrimExtreme(hx, frame.xLo, frame.xHi, e.xlo, +1);
    if (trimRight != 0) e.xhi = TrimExtreme(hx, frame.xLo, frame.xHi, e.xhi, -1);
    region->fitCorners[0] = ApplyAffine(IntPoint{e.xlo, e.ylo}, frame.toImage);
    region->fitCorners[1] = ApplyAffine(IntPoint{e.xhi, e.ylo}, frame.toImage);
    region->fitCorners[2] = ApplyAffine(IntPoint{e.xlo, e.yhi}, frame.toImage);
    region->fitCorners[3] = ApplyAffine(IntPoint{e.xhi, e.yhi}, frame.toImage);
    region->state = Fitted;
}

// The refit rounds the deskewed points without ApplyAffine's range checks when
// the map keeps the box's points far inside them (the same values); the
// straightforward form (reference/) rotates every point with ApplyAffine.
namespace {

// The first column from x on (end when none before it) whose mark is not 0,
// four columns at a time.
inline std::int32_t SkipUnmarked(const std::uint32_t* row, std::int32_t x, std::int32_t end) {
#if defined(__SSE2__)
    const __m128i zero = _mm_setzero_si128();
    for (; x + 4 <= end; x += 4) {
        const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(row + x));
        const unsigned unmarked =
            static_cast<unsigned>(_mm_movemask_ps(_mm_castsi128_ps(_mm_cmpeq_epi32(v, zero))));
        if (unmarked != 0xFu) return x + static_cast<std::int32_t>(__builtin_ctz(~unmarked & 0xFu));
    }
#endif
    while (x < end && row[x] == 0) ++x;
    return x;
}

}  // namespace

std::int32_t FitRotatedBox(RegionRecord* region, std::int32_t width, std::int32_t height,
                           const std::uint32_t* boundaryMap, std::uint8_t trimLeft,
                           std::uint8_t trimRight, std::uint8_t trimTop, std::uint8_t trimBottom) {
    // A box without width or height spans no frame: it keeps its own corners.
    RefitTables tables;
    const std::int32_t started = StartRotatedBox(region, width, height, &tables);
    if (started != 0) return started;
    const DeskewFrame& frame = tables.frame;
    const AffineMap& deskew = frame.deskew;
    const Buffer<std::int32_t>& hx = tables.hx;
    const Buffer<std::int32_t>& hy = tables.hy;

    // Outline scan over the half-open box: the box's last column and row are
    // not counted.
    DeskewExtremes e{width, 0, height, 0};
    const std::size_t stride = static_cast<std::size_t>(width);
    const std::int32_t rowEnd = Min32(region->Bottom(), height);
    const std::int32_t colEnd = Min32(region->Right(), width);
    const bool small = MapStaysSmall(deskew, colEnd > 0 ? static_cast<double>(colEnd) : 0.0,
                                     rowEnd > 0 ? static_cast<double>(rowEnd) : 0.0);
    for (std::int32_t y = Max32(region->Top(), 0); y < rowEnd; ++y) {
        const std::uint32_t* row = boundaryMap + static_cast<std::size_t>(y) * stride;
        const double dy = static_cast<double>(y);
        for (std::int32_t x = Max32(region->Left(), 0); x < colEnd; ++x) {
            if (row[x] == 0) {
                // The marks are few (an outline), so unmarked pixels are passed
                // over four at a time; the marked ones are visited in order.
                x = SkipUnmarked(row, x, colEnd) - 1;
                continue;
            }
            const double dx = static_cast<double>(x);
            const IntPoint d = small
                                   ? IntPoint{RoundSmall(deskew.a * dx + deskew.b * dy + deskew.c),
                                              RoundSmall(deskew.d * dx + deskew.e * dy + deskew.f)}
                                   : ApplyAffine(IntPoint{x, y}, deskew);
            if (!CountDeskewedPoint(d, frame, hx.get(), hy.get(), &e)) break;
        }
    }
    FinishRotatedBox(region, frame, hx.get(), hy.get(), e, trimLeft, trimRight, trimTop,
                     trimBottom);
    return 1;
}
