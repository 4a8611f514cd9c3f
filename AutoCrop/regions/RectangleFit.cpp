// Rectangle fit over candidate slopes, and the affine helpers it is built on.
#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <utility>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif
#if defined(__x86_64__) && defined(__GNUC__)
#include <immintrin.h>
#define KEL_ROTATE_AVX2 1
#endif

#include "AutoCrop/Threads.h"
#include "AutoCrop/pipeline/Types.h"
#include "AutoCrop/regions/RegionSteps.h"
#include "AutoCrop/regions/Regions.h"
#include "AutoCrop/threads/Workers.h"

namespace {

// A side is placed at the strongest histogram bin among the ten next to the
// extreme of the rotated points.
constexpr std::int64_t kSideWindow = 10;
// The edge moves from the extreme towards the peak past bins below a tenth of it.
constexpr double kEdgeFraction = 10.0;

// Places one straight side. extreme is the raw extreme of the rotated points,
// step +1 (top, left) or -1 (bottom, right), limit the first position outside
// the image in that direction (height or width going up, 0 going down). Returns
// the score and moves extreme to the side's edge.
std::int32_t PlaceSide(const AxisHistogram& h, std::int32_t* extreme, std::int64_t step,
                       std::int64_t limit) {
    std::int64_t peakPos = 0;
    std::int32_t peak = 0;
    for (std::int64_t i = 0; i < kSideWindow; ++i) {
        const std::int64_t pos = static_cast<std::int64_t>(*extreme) + step * i;
        if (step > 0 ? pos >= limit : pos <= limit) break;
        if (!h.Inside(pos)) continue;
        if (h.At(pos) > peak) {
            peak = h.At(pos);
            peakPos = pos;
        }
    }
    if (peak == 0) return 0;
    std::int32_t score = peak;
    if (h.Inside(peakPos - 1)) score += h.At(peakPos - 1);
    if (h.Inside(peakPos + 1)) score += h.At(peakPos + 1);
    // The extreme is a counted position whenever a peak exists, so the walk stays
    // inside the range; a position outside would count as empty.
    std::int64_t pos = *extreme;
    while (pos != peakPos && static_cast<double>(h.Inside(pos) ? h.At(pos) : 0) <
                                 static_cast<double>(peak) / kEdgeFraction)
        pos += step;
    *extreme = static_cast<std::int32_t>(pos);
    return score;
}

bool MulFits(std::int64_t a, std::int64_t b) {
    return a >= 0 && b >= 0 && (a == 0 || b <= INT64_MAX / a);
}

}  // namespace

void FitBoxCorners(RegionRecord* region) {
    for (int k = 0; k < 4; ++k) region->fitCorners[k] = {region->cornerX[k], region->cornerY[k]};
    region->slope = 0.0;
    region->angle = 0.0;
    region->state = Fitted;
}

void TakeCandidate(RegionRecord* region, const CandidateFit& winner) {
    for (int c = 0; c < 4; ++c) region->fitCorners[c] = winner.corners[c];
    region->slope = -winner.t;
    region->angle = std::atan(region->slope);
    region->state = Fitted;
}

bool FitTablesFit(const FitRanges& ranges) {
    return MulFits(ranges.n, ranges.xBins) && MulFits(ranges.n, ranges.yBins);
}

std::int32_t StartRectangleFit(RegionRecord* region, std::int32_t width, std::int32_t height,
                               double high, double low, FitStart* start) {
    const std::int32_t xTL = region->cornerX[0], xTR = region->cornerX[1];
    const std::int32_t yTL = region->cornerY[0], yBL = region->cornerY[2];
    if (xTR == xTL || yBL == yTL) {
        FitBoxCorners(region);
        return 1;
    }
    start->ranges = CandidateRanges(*region, high, low);
    if (!FitTablesFit(start->ranges)) return -1;
    start->rowBegin = yTL > 0 ? yTL : 0;
    start->rowEnd = yBL < height - 1 ? yBL : height - 1;
    start->colBegin = xTL > 0 ? xTL : 0;
    start->colEnd = xTR < width - 1 ? xTR : width - 1;
    return 0;
}

void CandidateMaps(const RegionRecord& region, const FitRanges& ranges, std::int64_t k, double* t,
                   AffineMap* forward, AffineMap* inverse) {
    const std::int32_t xTL = region.cornerX[0], xTR = region.cornerX[1];
    const std::int32_t yTL = region.cornerY[0], yBL = region.cornerY[2];
    const double dxTL = xTL, dxTR = xTR;
    const double dyTL = yTL, dyBL = yBL;
    const double boxRun = static_cast<double>(xTL) - static_cast<double>(xTR);
    *t = (dyTL - static_cast<double>(ranges.y0 + k)) / boxRun;
    const double slope = *t;
    // Reference triangle: the top-left corner, the top side's end at xTR and the
    // left side's end at yBL for slope t; its target is the same triangle turned
    // axis-parallel about the top-left corner.
    const IntPoint p0 = {xTL, yTL};
    const IntPoint p1 = {xTR, RoundToNearest(dxTR * slope + (dyTL - dxTL * slope))};
    const IntPoint p2 = {RoundToNearest(dxTL - slope * (dyBL - dyTL)), yBL};
    const std::int32_t d1 = TruncateToInt32(PointDistance(p0, p1) + 0.5);
    const std::int32_t d2 = TruncateToInt32(PointDistance(p0, p2) + 0.5);
    const std::int32_t px[3] = {p0.x, p1.x, p2.x};
    const std::int32_t py[3] = {p0.y, p1.y, p2.y};
    const std::int32_t qx[3] = {xTL, WrapAdd(xTL, d1), xTL};
    const std::int32_t qy[3] = {yTL, yTL, WrapAdd(yTL, d2)};
    AffineFromThreePoints(px, py, qx, qy, inverse, forward);
}

void PlaceCandidateSides(CandidateFit* fit, const AxisHistogram& xAxis, const AxisHistogram& yAxis,
                         std::int32_t width, std::int32_t height, const AffineMap& forward,
                         bool leftStraight, bool rightStraight, bool topStraight,
                         bool bottomStraight) {
    fit->score[0] = topStraight ? PlaceSide(yAxis, &fit->minY, +1, height) : 0;
    fit->score[1] = bottomStraight ? PlaceSide(yAxis, &fit->maxY, -1, 0) : 0;
    fit->score[2] = leftStraight ? PlaceSide(xAxis, &fit->minX, +1, width) : 0;
    fit->score[3] = rightStraight ? PlaceSide(xAxis, &fit->maxX, -1, 0) : 0;
    fit->corners[0] = ApplyAffine({fit->minX, fit->minY}, forward);
    fit->corners[1] = ApplyAffine({fit->maxX, fit->minY}, forward);
    fit->corners[2] = ApplyAffine({fit->minX, fit->maxY}, forward);
    fit->corners[3] = ApplyAffine({fit->maxX, fit->maxY}, forward);
}

std::int64_t CandidateCost(const CandidateFit& fit) {
    const std::int64_t extents = (static_cast<std::int64_t>(fit.maxX) - fit.minX) +
                                 (static_cast<std::int64_t>(fit.maxY) - fit.minY);
    const std::int64_t scores =
        static_cast<std::int64_t>(fit.score[0]) + fit.score[1] + fit.score[2] + fit.score[3];
    return extents - scores;
}

IntPoint ApplyAffine(IntPoint point, const AffineMap& map) {
    const double x = static_cast<double>(point.x);
    const double y = static_cast<double>(point.y);
    return {RoundToNearest(map.a * x + map.b * y + map.c),
            RoundToNearest(map.d * x + map.e * y + map.f)};
}

double PointDistance(IntPoint p, IntPoint q) {
    // Differences and squares in signed 32-bit, as the rest of the detection forms them.
    const std::int32_t dx = WrapAdd(p.x, WrapMul(q.x, -1));
    const std::int32_t dy = WrapAdd(p.y, WrapMul(q.y, -1));
    return std::sqrt(SquaredDistance32(dx, dy));
}

std::int32_t AffineFromThreePoints(const std::int32_t* xs, const std::int32_t* ys,
                                   const std::int32_t* us, const std::int32_t* vs,
                                   AffineMap* inverse, AffineMap* forward) {
    const double x0 = xs[0], y0 = ys[0];
    const double u0 = us[0], v0 = vs[0];
    const double X1 = static_cast<double>(xs[1]) - x0;
    const double X2 = static_cast<double>(xs[2]) - x0;
    const double Y1 = static_cast<double>(ys[1]) - y0;
    const double Y2 = static_cast<double>(ys[2]) - y0;
    const double D = Y2 - Y1 * X2 / X1;

    const double U1 = static_cast<double>(us[1]) - u0;
    const double U2 = static_cast<double>(us[2]) - u0;
    const double b = (U2 - U1 * X2 / X1) / D;
    const double a = (U1 - Y1 * b) / X1;
    const double c = u0 - x0 * a - y0 * b;

    const double V1 = static_cast<double>(vs[1]) - v0;
    const double V2 = static_cast<double>(vs[2]) - v0;
    const double e = (V2 - V1 * X2 / X1) / D;
    const double d = (V1 - Y1 * e) / X1;
    const double f = v0 - x0 * d - y0 * e;

    *forward = {a, b, c, d, e, f};
    const double det = a * e - d * b;
    *inverse = {e / det, -b / det, (f * b - c * e) / det, -d / det, a / det, (d * c - f * a) / det};
    return 0;
}

FitRanges CandidateRanges(const RegionRecord& region, double high, double low) {
    const double dxTL = region.cornerX[0], dxTR = region.cornerX[1];
    const double dxBL = region.cornerX[2], dxBR = region.cornerX[3];
    const double dyTL = region.cornerY[0], dyTR = region.cornerY[1];
    const double dyBL = region.cornerY[2], dyBR = region.cornerY[3];
    const std::int32_t xTL = region.cornerX[0], xBR = region.cornerX[3];
    const std::int32_t yTL = region.cornerY[0], yBR = region.cornerY[3];
    const std::int32_t yA = RoundToNearest(dxTR * low + (dyTL - dxTL * low));
    const std::int32_t yB = RoundToNearest(dxTR * high + (dyTL - dxTL * high));
    const std::int32_t y0 = yA < yB ? yA : yB;
    const std::int32_t y1 = yA < yB ? yB : yA;
    std::int64_t n = static_cast<std::int64_t>(y1) - y0;
    if (n == 0) n = 1;

    // Histogram ranges of the rotated coordinates.
    std::int32_t yMin = y0 < yTL ? y0 : yTL;
    std::int32_t yMax = RoundToNearest(dxBR * high + (dyBL - dxBL * high));
    if (yBR > yMax) yMax = yBR;
    const double A = -high > -low ? -high : -low;
    const double B = -high < -low ? -high : -low;
    std::int32_t xMin = RoundToNearest(dyBL * B + (dxTL - dyTL * B));
    const std::int32_t xMinA = RoundToNearest(dyBL * A + (dxTL - dyTL * A));
    if (xMinA < xMin) xMin = xMinA;
    if (xTL < xMin) xMin = xTL;
    std::int32_t xMax = RoundToNearest(dyBR * A + (dxTR - dyTR * A));
    if (xBR > xMax) xMax = xBR;

    const std::int64_t xBins = static_cast<std::int64_t>(xMax) - xMin + 1;
    const std::int64_t yBins = static_cast<std::int64_t>(yMax) - yMin + 1;
    return FitRanges{y0, n, yMin, yMax, xMin, xMax, xBins, yBins};
}

// ---- the fast form -----------------------------------------------------------
//
// The same candidates, histograms, sides and choice as the straightforward
// form (reference/: every candidate rescans the box and keeps its own
// histogram rows), with
// three differences that leave every result as it is: the marked pixels are
// collected once, in scan order, instead of rescanning the box for every
// candidate; each candidate's histograms are one row of each axis, cleared and
// reused, since a candidate reads only its own row; and the choice is made as
// the candidates are fitted, keeping candidate 0 (the choice when no later one
// wins) and the best so far.

namespace {

// The straightforward form keeps n rows of each histogram and n candidate
// records in one block each; a block of more than 2^31 - 1 bytes cannot exist,
// and the fast form refuses the same requests so that both give the same
// results.
constexpr std::int64_t kMaxBlockBytes = 0x7FFFFFFF;

bool FitsOneBlock(std::int64_t count, std::int64_t elementSize) {
    return count <= kMaxBlockBytes / elementSize;
}

#if defined(KEL_ROTATE_AVX2)
// RotateSmall four points at a time, for machines with AVX2. The rounding adds
// the step (0 or +-1) to the truncation as doubles, exactly, before converting.
__attribute__((target("avx2"))) std::int64_t RotateSmallWide(const AffineMap& g, const double* xs,
                                                             const double* ys, std::int64_t count,
                                                             std::int32_t* us, std::int32_t* vs) {
    const __m256d a = _mm256_set1_pd(g.a), b = _mm256_set1_pd(g.b), c = _mm256_set1_pd(g.c);
    const __m256d d = _mm256_set1_pd(g.d), e = _mm256_set1_pd(g.e), f = _mm256_set1_pd(g.f);
    const __m256d half = _mm256_set1_pd(0.5), minusHalf = _mm256_set1_pd(-0.5);
    const __m256d one = _mm256_set1_pd(1.0);
    std::int64_t i = 0;
    for (; i + 4 <= count; i += 4) {
        const __m256d x = _mm256_loadu_pd(xs + i);
        const __m256d y = _mm256_loadu_pd(ys + i);
        const __m256d u = _mm256_add_pd(_mm256_add_pd(_mm256_mul_pd(a, x), _mm256_mul_pd(b, y)), c);
        const __m256d v = _mm256_add_pd(_mm256_add_pd(_mm256_mul_pd(d, x), _mm256_mul_pd(e, y)), f);
        const __m256d tu = _mm256_cvtepi32_pd(_mm256_cvttpd_epi32(u));
        const __m256d tv = _mm256_cvtepi32_pd(_mm256_cvttpd_epi32(v));
        const __m256d ru = _mm256_sub_pd(u, tu);
        const __m256d rv = _mm256_sub_pd(v, tv);
        const __m256d upU = _mm256_and_pd(_mm256_cmp_pd(ru, half, _CMP_GT_OQ), one);
        const __m256d upV = _mm256_and_pd(_mm256_cmp_pd(rv, half, _CMP_GT_OQ), one);
        const __m256d downU = _mm256_and_pd(_mm256_cmp_pd(ru, minusHalf, _CMP_LT_OQ), one);
        const __m256d downV = _mm256_and_pd(_mm256_cmp_pd(rv, minusHalf, _CMP_LT_OQ), one);
        _mm_storeu_si128(reinterpret_cast<__m128i*>(us + i),
                         _mm256_cvttpd_epi32(_mm256_sub_pd(_mm256_add_pd(tu, upU), downU)));
        _mm_storeu_si128(reinterpret_cast<__m128i*>(vs + i),
                         _mm256_cvttpd_epi32(_mm256_sub_pd(_mm256_add_pd(tv, upV), downV)));
    }
    return i;
}

bool MachineHasAvx2() {
    static const bool has = __builtin_cpu_supports("avx2") != 0;
    return has;
}
#endif

// Rotates count points: us[i], vs[i] = RoundSmall(a x + b y + c), RoundSmall(d x +
// e y + f), the products and sums in the same order as ApplyAffine. Two points
// at a time in vector registers where the machine has them: the same IEEE
// operations on each lane, so the same values.
void RotateSmall(const AffineMap& g, const double* xs, const double* ys, std::int64_t count,
                 std::int32_t* us, std::int32_t* vs) {
    std::int64_t i = 0;
#if defined(KEL_ROTATE_AVX2)
    if (MachineHasAvx2()) i = RotateSmallWide(g, xs, ys, count, us, vs);
#endif
#if defined(__SSE2__)
    const __m128d a = _mm_set1_pd(g.a), b = _mm_set1_pd(g.b), c = _mm_set1_pd(g.c);
    const __m128d d = _mm_set1_pd(g.d), e = _mm_set1_pd(g.e), f = _mm_set1_pd(g.f);
    const __m128d half = _mm_set1_pd(0.5), minusHalf = _mm_set1_pd(-0.5);
    auto round = [&](__m128d v) {
        const __m128i t = _mm_cvttpd_epi32(v);
        const __m128d r = _mm_sub_pd(v, _mm_cvtepi32_pd(t));
        // Each comparison fills a 64-bit lane; lanes 0 and 2 hold the two results.
        const __m128i up =
            _mm_shuffle_epi32(_mm_castpd_si128(_mm_cmpgt_pd(r, half)), _MM_SHUFFLE(3, 1, 2, 0));
        const __m128i down = _mm_shuffle_epi32(_mm_castpd_si128(_mm_cmplt_pd(r, minusHalf)),
                                               _MM_SHUFFLE(3, 1, 2, 0));
        return _mm_add_epi32(_mm_sub_epi32(t, up), down);
    };
    for (; i + 2 <= count; i += 2) {
        const __m128d x = _mm_loadu_pd(xs + i);
        const __m128d y = _mm_loadu_pd(ys + i);
        const __m128d u = _mm_add_pd(_mm_add_pd(_mm_mul_pd(a, x), _mm_mul_pd(b, y)), c);
        const __m128d v = _mm_add_pd(_mm_add_pd(_mm_mul_pd(d, x), _mm_mul_pd(e, y)), f);
        _mm_storel_epi64(reinterpret_cast<__m128i*>(us + i), round(u));
        _mm_storel_epi64(reinterpret_cast<__m128i*>(vs + i), round(v));
    }
#endif
    for (; i < count; ++i) {
        us[i] = RoundSmall(g.a * xs[i] + g.b * ys[i] + g.c);
        vs[i] = RoundSmall(g.d * xs[i] + g.e * ys[i] + g.f);
    }
}

// Counts positions into two interleaved copies of a histogram over lo .. lo +
// bins - 1 (positions outside are not counted), so that points falling into
// one bin one after another (a side's points on its own axis) do not wait for
// each other's increment; copies holds 2 * bins counters, all zero on entry
// (AxisCounts leaves them so). A bin's count is the sum of its two copies; the
// copies are not summed here, since a candidate reads only the bins near its
// extremes.
void CountPositions(const std::int32_t* positions, std::int64_t count, std::int64_t lo,
                    std::int64_t bins, std::int32_t* copies) {
    std::int32_t* const first = copies;
    std::int32_t* const second = copies + bins;
    const std::uint64_t range = static_cast<std::uint64_t>(bins);
    std::int64_t i = 0;
    for (; i + 2 <= count; i += 2) {
        const std::uint64_t p = static_cast<std::uint64_t>(positions[i] - lo);
        const std::uint64_t q = static_cast<std::uint64_t>(positions[i + 1] - lo);
        if (p < range) ++first[p];
        if (q < range) ++second[q];
    }
    if (i < count) {
        const std::uint64_t p = static_cast<std::uint64_t>(positions[i] - lo);
        if (p < range) ++first[p];
    }
}

// The extremes of the counted positions, as the per-point minimum and maximum
// starting from low and high give them; false when nothing was counted. A bin
// is filled when either copy is, the counts being never negative; *filled
// gets the first and last filled bins' indices (every nonzero counter of both
// copies lies between them).
bool HistogramExtremes(const std::int32_t* copies, std::int64_t lo, std::int64_t bins,
                       std::int32_t low, std::int32_t high, std::int32_t* minimum,
                       std::int32_t* maximum, std::int64_t* filled) {
    const std::int32_t* const first = copies;
    const std::int32_t* const second = copies + bins;
    std::int64_t k0 = 0;
    while (k0 < bins && (first[k0] | second[k0]) == 0) ++k0;
    if (k0 == bins) {
        *minimum = low;
        *maximum = high;
        filled[0] = 0;
        filled[1] = -1;
        return false;
    }
    std::int64_t k1 = bins - 1;
    while ((first[k1] | second[k1]) == 0) --k1;
    filled[0] = k0;
    filled[1] = k1;
    const std::int64_t first0 = lo + k0, last = lo + k1;
    *minimum = first0 < low ? static_cast<std::int32_t>(first0) : low;
    *maximum = last > high ? static_cast<std::int32_t>(last) : high;
    return true;
}

// Sums the two copies into histogram over the positions from .. to (cut to the
// row); the rest of histogram is left as it was.
void SumCopies(const std::int32_t* copies, std::int64_t lo, std::int64_t bins, std::int64_t from,
               std::int64_t to, std::int32_t* histogram) {
    const std::int64_t k0 = from - lo > 0 ? from - lo : 0;
    const std::int64_t k1 = to - lo < bins - 1 ? to - lo : bins - 1;
    for (std::int64_t k = k0; k <= k1; ++k) histogram[k] = copies[k] + copies[bins + k];
}

// One axis of a candidate from its two copies: the extremes, and the summed
// counts of the bins that placing its sides reads. PlaceSide, from an extreme
// e with step +1, reads e .. e + kSideWindow - 1, the peak's neighbours and the
// walk between e and the peak, so only e - 1 .. e + kSideWindow; with step -1
// the mirror image e - kSideWindow .. e + 1. Those bins hold the same counts as
// the fully summed row, and no other bin of it is read, so the sides, scores
// and corners are the same. Then the filled bins of both copies are cleared,
// which leaves every counter zero again for the next count: instead of
// clearing all 2 * bins counters before each count, a fit clears its copies
// once and each count clears only what it filled.
bool AxisCounts(std::int32_t* copies, std::int64_t lo, std::int64_t bins, std::int32_t low,
                std::int32_t high, std::int32_t* minimum, std::int32_t* maximum,
                std::int32_t* histogram) {
    std::int64_t filled[2];
    const bool any = HistogramExtremes(copies, lo, bins, low, high, minimum, maximum, filled);
    SumCopies(copies, lo, bins, static_cast<std::int64_t>(*minimum) - 1,
              static_cast<std::int64_t>(*minimum) + kSideWindow, histogram);
    SumCopies(copies, lo, bins, static_cast<std::int64_t>(*maximum) - kSideWindow,
              static_cast<std::int64_t>(*maximum) + 1, histogram);
    if (any) {
        std::fill(copies + filled[0], copies + filled[1] + 1, 0);
        std::fill(copies + bins + filled[0], copies + bins + filled[1] + 1, 0);
    }
    return any;
}

// What every candidate of one fit shares: the region and its ranges, the
// marked points (as points and as doubles) and which sides are straight.
struct CandidateContext {
    const RegionRecord* region;
    const FitRanges* ranges;
    std::int32_t width, height;
    double maxX, maxY;  // the box's last column and row in the image, for MapStaysSmall
    const IntPoint* points;
    const double* pointXs;
    const double* pointYs;
    std::int64_t marked;
    bool leftStraight, rightStraight, topStraight, bottomStraight;
};

// The histogram rows one candidate counts into, the rotated points and the
// counting copies.
struct CandidateRows {
    std::int32_t *xRow, *yRow, *rotatedX, *rotatedY, *copies;
};

// One set of rows for each thread that fits candidates.
struct CandidateScratch {
    Buffer<std::int32_t> xRow, yRow, rotatedX, rotatedY, copies;
    bool Allocate(std::int64_t marked, std::int64_t xBins, std::int64_t yBins) {
        xRow = AllocArray<std::int32_t>(xBins, false);
        yRow = AllocArray<std::int32_t>(yBins, false);
        rotatedX = AllocArray<std::int32_t>(marked, false);
        rotatedY = AllocArray<std::int32_t>(marked, false);
        const std::int64_t counters = 2 * (xBins > yBins ? xBins : yBins);
        copies = AllocArray<std::int32_t>(counters, false);
        if (copies) std::fill(copies.get(), copies.get() + counters, 0);
        return xRow && yRow && rotatedX && rotatedY && copies;
    }
    CandidateRows Rows() const {
        return {xRow.get(), yRow.get(), rotatedX.get(), rotatedY.get(), copies.get()};
    }
};

// The choice, candidate by candidate in order: a later one wins a tie.
struct CandidateChoice {
    std::int64_t best;
    CandidateFit first{};
    CandidateFit chosen{};
    bool anyChosen = false;

    explicit CandidateChoice(const FitRanges& r)
        : best((static_cast<std::int64_t>(r.xMax) - r.xMin) +
               (static_cast<std::int64_t>(r.yMax) - r.yMin)) {}
    void Consider(std::int64_t k, const CandidateFit& fit) {
        if (k == 0) first = fit;
        if (!fit.eligible) return;
        const std::int64_t cost = CandidateCost(fit);
        if (cost <= best) {
            best = cost;
            chosen = fit;
            anyChosen = true;
        }
    }
    void Take(RegionRecord* region) const {
        const CandidateFit& winner = anyChosen ? chosen : first;
        if (!winner.eligible)
            FitBoxCorners(region);
        else
            TakeCandidate(region, winner);
    }
};

// Below this many point rotations (marked points x candidates) a fit keeps to
// the caller's thread: handing candidates to other threads would cost more
// than it saves.
constexpr std::int64_t kSplitWork = 32768;

// Candidate k: its maps, the histograms of the rotated points, the sides
// placed and the corners mapped back.
void FitCandidate(const CandidateContext& c, std::int64_t k, const CandidateRows* s,
                  CandidateFit* out) {
    double t;
    AffineMap forward, inverse;
    CandidateMaps(*c.region, *c.ranges, k, &t, &forward, &inverse);

    const std::int32_t xMin = c.ranges->xMin, xMax = c.ranges->xMax;
    const std::int32_t yMin = c.ranges->yMin, yMax = c.ranges->yMax;
    const std::int64_t xBins = c.ranges->xBins, yBins = c.ranges->yBins;
    std::int32_t* const xCount = s->xRow;
    std::int32_t* const yCount = s->yRow;
    CandidateFit fit;
    fit.t = t;
    std::int32_t minX = c.width, maxXr = 0, minY = c.height, maxYr = 0;
    bool anyX = false, anyY = false;
    // Each point lands on each axis independently; the counts and the
    // extremes do not depend on the order of the points.
    auto count = [&](IntPoint r) {
        if (r.x >= xMin && r.x <= xMax) {
            ++xCount[static_cast<std::int64_t>(r.x) - xMin];
            minX = r.x < minX ? r.x : minX;
            maxXr = r.x > maxXr ? r.x : maxXr;
            anyX = true;
        }
        if (r.y >= yMin && r.y <= yMax) {
            ++yCount[static_cast<std::int64_t>(r.y) - yMin];
            minY = r.y < minY ? r.y : minY;
            maxYr = r.y > maxYr ? r.y : maxYr;
            anyY = true;
        }
    };
    if (MapStaysSmall(inverse, c.maxX, c.maxY)) {
        // Rotate all points, then count each axis; the extremes are the
        // first and last filled bins (kept by the starting values).
        RotateSmall(inverse, c.pointXs, c.pointYs, c.marked, s->rotatedX, s->rotatedY);
        CountPositions(s->rotatedX, c.marked, xMin, xBins, s->copies);
        anyX = AxisCounts(s->copies, xMin, xBins, c.width, 0, &minX, &maxXr, xCount);
        CountPositions(s->rotatedY, c.marked, yMin, yBins, s->copies);
        anyY = AxisCounts(s->copies, yMin, yBins, c.height, 0, &minY, &maxYr, yCount);
    } else {
        std::fill(xCount, xCount + xBins, 0);
        std::fill(yCount, yCount + yBins, 0);
        for (std::int64_t i = 0; i < c.marked; ++i) count(ApplyAffine(c.points[i], inverse));
    }
    fit.minX = minX;
    fit.maxX = maxXr;
    fit.minY = minY;
    fit.maxY = maxYr;
    fit.eligible = anyX && anyY;

    const AxisHistogram xAxis = {xCount, xMin, xMax};
    const AxisHistogram yAxis = {yCount, yMin, yMax};
    PlaceCandidateSides(&fit, xAxis, yAxis, c.width, c.height, forward, c.leftStraight,
                        c.rightStraight, c.topStraight, c.bottomStraight);
    *out = fit;
}

}  // namespace

std::int32_t FitRegionRectangle(RegionRecord* region, std::int32_t width, std::int32_t height,
                                double high, double low, const std::uint32_t* boundaryMap,
                                bool leftStraight, bool rightStraight, bool topStraight,
                                bool bottomStraight) {
    FitStart start;
    const std::int32_t started = StartRectangleFit(region, width, height, high, low, &start);
    if (started != 0) return started;
    const FitRanges& ranges = start.ranges;
    const std::int64_t n = ranges.n;
    const std::int64_t xBins = ranges.xBins, yBins = ranges.yBins;
    const std::int64_t counter = static_cast<std::int64_t>(sizeof(std::int32_t));
    if (!FitsOneBlock(n * xBins, counter) || !FitsOneBlock(n * yBins, counter) ||
        !FitsOneBlock(n, static_cast<std::int64_t>(sizeof(CandidateFit))))
        return -1;

    const std::int32_t rowBegin = start.rowBegin, rowEnd = start.rowEnd;
    const std::int32_t colBegin = start.colBegin, colEnd = start.colEnd;

    // The marked pixels of the box, once.
    std::int64_t marked = 0;
    for (std::int32_t y = rowBegin; y <= rowEnd; ++y) {
        const std::uint32_t* marks =
            boundaryMap + static_cast<std::size_t>(y) * static_cast<std::size_t>(width);
        for (std::int32_t x = colBegin; x <= colEnd; ++x) marked += marks[x] == 1;
    }
    Buffer<IntPoint> points = AllocArray<IntPoint>(marked, false);
    Buffer<std::int32_t> xRow = AllocArray<std::int32_t>(xBins, false);
    Buffer<std::int32_t> yRow = AllocArray<std::int32_t>(yBins, false);
    // The points' coordinates as doubles, their rotations and the two copies
    // of each histogram row, for the maps that keep the points small.
    Buffer<double> pointXs = AllocArray<double>(marked, false);
    Buffer<double> pointYs = AllocArray<double>(marked, false);
    Buffer<std::int32_t> rotatedX = AllocArray<std::int32_t>(marked, false);
    Buffer<std::int32_t> rotatedY = AllocArray<std::int32_t>(marked, false);
    Buffer<std::int32_t> copies =
        AllocArray<std::int32_t>(2 * (xBins > yBins ? xBins : yBins), false);
    if (!points || !xRow || !yRow || !pointXs || !pointYs || !rotatedX || !rotatedY || !copies)
        return -1;
    std::fill(copies.get(), copies.get() + 2 * (xBins > yBins ? xBins : yBins), 0);
    {
        std::int64_t next = 0;
        for (std::int32_t y = rowBegin; y <= rowEnd; ++y) {
            const std::uint32_t* marks =
                boundaryMap + static_cast<std::size_t>(y) * static_cast<std::size_t>(width);
            for (std::int32_t x = colBegin; x <= colEnd; ++x)
                if (marks[x] == 1) {
                    const std::size_t at = static_cast<std::size_t>(next++);
                    points[at] = IntPoint{x, y};
                    pointXs[at] = static_cast<double>(x);
                    pointYs[at] = static_cast<double>(y);
                }
        }
    }
    const CandidateContext context = {region,
                                      &ranges,
                                      width,
                                      height,
                                      colEnd > 0 ? static_cast<double>(colEnd) : 0.0,
                                      rowEnd > 0 ? static_cast<double>(rowEnd) : 0.0,
                                      points.get(),
                                      pointXs.get(),
                                      pointYs.get(),
                                      marked,
                                      leftStraight,
                                      rightStraight,
                                      topStraight,
                                      bottomStraight};

    CandidateChoice choice(ranges);
    WorkerGroup* const workers = CurrentWorkers();
    const std::int64_t parts = std::min<std::int64_t>(GroupThreads(workers), n);
    if (parts > 1 && marked * n >= kSplitWork) {
        // The candidates are fitted on the run's threads, every thread with
        // scratch of its own, into one record per candidate; the choice then
        // goes over the records in candidate order, as in the loop below.
        // Each candidate reads only the points and writes only its record, so
        // the records are the loop's.
        Buffer<CandidateFit> fits = AllocArray<CandidateFit>(n, false);
        if (!fits) return -1;
        CandidateScratch scratch[kel::kMaxDetectionThreads];
        for (std::int64_t p = 0; p < parts; ++p)
            if (!scratch[p].Allocate(marked, xBins, yBins)) return -1;
        auto part = [&](std::int32_t p) {
            const CandidateRows rows = scratch[p].Rows();
            for (std::int64_t k = p; k < n; k += parts)
                FitCandidate(context, k, &rows, &fits[static_cast<std::size_t>(k)]);
        };
        RunParts(workers, static_cast<std::int32_t>(parts), part);
        for (std::int64_t k = 0; k < n; ++k) choice.Consider(k, fits[static_cast<std::size_t>(k)]);
    } else {
        const CandidateRows rows = {xRow.get(), yRow.get(), rotatedX.get(), rotatedY.get(),
                                    copies.get()};
        for (std::int64_t k = 0; k < n; ++k) {
            CandidateFit fit;
            FitCandidate(context, k, &rows, &fit);
            choice.Consider(k, fit);
        }
    }
    choice.Take(region);
    return 1;
}

std::int32_t FitRegionRectangleOfPoints(RegionRecord* region, std::int32_t width,
                                        std::int32_t height, double high, double low,
                                        IntPoint* points, std::int64_t marked,
                                        const FitPointScratch& s, bool leftStraight,
                                        bool rightStraight, bool topStraight, bool bottomStraight) {
    FitStart start;
    const std::int32_t started = StartRectangleFit(region, width, height, high, low, &start);
    if (started == 1) return 1;
    if (started != 0) return 0;
    const FitRanges& ranges = start.ranges;
    const std::int64_t n = ranges.n;
    const std::int64_t counter = static_cast<std::int64_t>(sizeof(std::int32_t));
    if (!FitsOneBlock(n * ranges.xBins, counter) || !FitsOneBlock(n * ranges.yBins, counter) ||
        !FitsOneBlock(n, static_cast<std::int64_t>(sizeof(CandidateFit))))
        return 0;
    // The points FitRegionRectangle collects from the map: those inside the
    // box cut to the image, in the same order.
    std::int64_t kept = 0;
    for (std::int64_t i = 0; i < marked; ++i) {
        const IntPoint p = points[i];
        if (p.y >= start.rowBegin && p.y <= start.rowEnd && p.x >= start.colBegin &&
            p.x <= start.colEnd)
            points[kept++] = p;
    }
    if (kept > s.points || ranges.xBins > s.bins || ranges.yBins > s.bins) return 0;
    if (!MulFits(kept, n) || kept * n >= kSplitWork) return 0;
    for (std::int64_t i = 0; i < kept; ++i) {
        s.xs[i] = static_cast<double>(points[i].x);
        s.ys[i] = static_cast<double>(points[i].y);
    }
    const std::int32_t rowEnd = start.rowEnd, colEnd = start.colEnd;
    const CandidateContext context = {region,
                                      &ranges,
                                      width,
                                      height,
                                      colEnd > 0 ? static_cast<double>(colEnd) : 0.0,
                                      rowEnd > 0 ? static_cast<double>(rowEnd) : 0.0,
                                      points,
                                      s.xs,
                                      s.ys,
                                      kept,
                                      leftStraight,
                                      rightStraight,
                                      topStraight,
                                      bottomStraight};
    // The counting copies start zero (AxisCounts keeps them so).
    std::fill(s.copies, s.copies + 2 * (ranges.xBins > ranges.yBins ? ranges.xBins : ranges.yBins),
              0);
    const CandidateRows rows = {s.xRow, s.yRow, s.rotatedX, s.rotatedY, s.copies};
    CandidateChoice choice(ranges);
    for (std::int64_t k = 0; k < n; ++k) {
        CandidateFit fit;
        FitCandidate(context, k, &rows, &fit);
        choice.Consider(k, fit);
    }
    choice.Take(region);
    return 1;
}
