// The edge map: Sobel magnitudes of the working image, thresholded at two
// thirds of the midpoint between the weak and the strong class of magnitudes.
#include <algorithm>
#include <atomic>
#include <climits>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstring>

#if defined(__x86_64__) && defined(__GNUC__)
#include <immintrin.h>
#define KEL_EDGES_WIDE 1
#endif

#include "AutoCrop/pipeline/Types.h"
#include "AutoCrop/prepare/Prepare.h"
#include "AutoCrop/threads/Workers.h"

namespace {

constexpr std::uint8_t kEdge = 0;
constexpr std::uint8_t kNoEdge = 255;

// J(k) of the split after k entries. The caller keeps the class sums; a split
// with an empty class has no criterion and never wins.
double SplitCriterion(std::uint32_t sumA, std::uint32_t countA, std::uint32_t sum,
                      std::uint32_t count) {
    const std::uint32_t sumB = sum - sumA;
    const std::uint32_t countB = count - countA;
    if (countA == 0 || countB == 0 || count == 0) return 0.0;
    const double n = static_cast<double>(count);
    const double diff = static_cast<double>(sumA) / static_cast<double>(countA) -
                        static_cast<double>(sumB) / static_cast<double>(countB);
    return (static_cast<double>(countA) / n) * (static_cast<double>(countB) / n) * (diff * diff);
}

}  // namespace

ClassMeans SplitTwoClasses(const std::uint32_t* values, const std::uint32_t* counts,
                           std::uint32_t n) {
    if (n == 0) return {0, 0};
    if (n == 1) return {values[0], values[0]};
    if (n == 2) return {values[0], values[1]};

    // All sums in unsigned 32-bit, as the population is described.
    std::uint32_t sum = 0;
    std::uint32_t count = 0;
    for (std::uint32_t i = 0; i < n; ++i) {
        sum += values[i] * counts[i];
        count += counts[i];
    }

    // Class sums of the middle split; the first class is entries 0 .. k - 1.
    const std::uint32_t middle = n / 2;
    std::uint32_t middleSum = 0;
    std::uint32_t middleCount = 0;
    for (std::uint32_t i = 0; i < middle; ++i) {
        middleSum += values[i] * counts[i];
        middleCount += counts[i];
    }

    double best = SplitCriterion(middleSum, middleCount, sum, count);
    std::uint32_t bestSum = middleSum;
    std::uint32_t bestCount = middleCount;

    // Downward climb: a split moves only while the criterion rises strictly.
    std::uint32_t sumA = middleSum;
    std::uint32_t countA = middleCount;
    for (std::uint32_t k = middle - 1; k >= 1; --k) {
        sumA -= values[k] * counts[k];
        countA -= counts[k];
        if (countA == 0 || count - countA == 0) break;
        const double j = SplitCriterion(sumA, countA, sum, count);
        if (j <= best) break;
        best = j;
        bestSum = sumA;
        bestCount = countA;
    }

    // Upward climb: restarts from the middle but must beat the best so far.
    sumA = middleSum;
    countA = middleCount;
    for (std::uint32_t k = middle + 1; k <= n; ++k) {
        sumA += values[k - 1] * counts[k - 1];
        countA += counts[k - 1];
        if (countA == 0 || count - countA == 0) break;
        const double j = SplitCriterion(sumA, countA, sum, count);
        if (j <= best) break;
        best = j;
        bestSum = sumA;
        bestCount = countA;
    }

    const std::uint32_t restSum = sum - bestSum;
    const std::uint32_t restCount = count - bestCount;
    return {bestCount == 0 ? 0u : bestSum / bestCount, restCount == 0 ? 0u : restSum / restCount};
}

std::int32_t EdgeThreshold(const std::uint32_t* histogram) {
    std::uint32_t values[256];
    std::uint32_t counts[256];
    std::uint32_t n = 0;
    for (std::uint32_t v = 0; v < 256; ++v) {
        if (histogram[v] == 0) continue;
        values[n] = v;
        counts[n] = histogram[v];
        ++n;
    }
    const ClassMeans means = SplitTwoClasses(values, counts, n);
    // Both means are magnitudes 0 .. 255, so the sum is safe in signed 32-bit.
    return (static_cast<std::int32_t>(means.first) + static_cast<std::int32_t>(means.second)) / 3;
}

namespace {

// The magnitude of one gradient, as RoundToNearest(sqrt(squared) / 4.0) capped
// at 255, without a branch: m is never negative, so the rounding is the
// truncation plus one exactly when the remainder exceeds one half. The square
// root and the division are the same double operations as in the straightforward
// form (reference/).
inline std::uint8_t Magnitude(std::int32_t squared) {
    const double m = std::sqrt(static_cast<double>(squared)) / 4.0;
    const std::int32_t t = static_cast<std::int32_t>(m);
    const std::int32_t k = t + static_cast<std::int32_t>(m - static_cast<double>(t) > 0.5);
    return static_cast<std::uint8_t>(k > 255 ? 255 : k);
}

// The magnitude as a function of the squared gradient is a staircase: it steps
// up by one at the thresholds first[k], the smallest squared gradient of
// magnitude k. Below kSmallSquares the steps lie closer together than
// kBlockSquares, so a direct table serves them; above, a block of kBlockSquares
// squares holds at most one step, and the block's first magnitude plus one
// comparison with the next threshold gives the magnitude. Both tables are made
// with the double formula, so they agree with it everywhere.
constexpr std::int32_t kSmallSquares = 16384;
constexpr std::int32_t kBlockShift = 10;
constexpr std::int32_t kLargestSquare = 2 * 1020 * 1020;
constexpr std::int32_t kBlocks = (kLargestSquare >> kBlockShift) + 1;

struct MagnitudeTables {
    std::int32_t first[257];  // first[256]: beyond every square
    std::uint8_t small[kSmallSquares];
    std::uint8_t block[kBlocks];
};

void BuildMagnitudeTables(MagnitudeTables* t) {
    // Magnitude k starts near (4k - 2)^2; the exact start is found from there.
    t->first[0] = 0;
    for (std::int32_t k = 1; k < 256; ++k) {
        std::int32_t c = (4 * k - 2) * (4 * k - 2) + 1;
        while (c > 0 && Magnitude(c - 1) >= k) --c;
        while (Magnitude(c) < k) ++c;
        t->first[k] = c;
    }
    t->first[256] = INT32_MAX;
    std::int32_t k = 0;
    for (std::int32_t q = 0; q < kSmallSquares; ++q) {
        while (q >= t->first[k + 1]) ++k;
        t->small[q] = static_cast<std::uint8_t>(k);
    }
    k = 0;
    for (std::int32_t b = 0; b < kBlocks; ++b) {
        const std::int32_t q = b << kBlockShift;
        while (q >= t->first[k + 1]) ++k;
        t->block[b] = static_cast<std::uint8_t>(k);
    }
}

inline std::uint8_t LookUpMagnitude(const MagnitudeTables& t, std::int32_t q) {
    const std::uint8_t direct = t.small[q < kSmallSquares ? q : kSmallSquares - 1];
    const std::int32_t base = t.block[q >> kBlockShift];
    const std::int32_t stepped = base + static_cast<std::int32_t>(q >= t.first[base + 1]);
    // Chosen by a mask rather than a branch: strong and weak gradients mix
    // without pattern along a row.
    const std::int32_t large = -static_cast<std::int32_t>(q >= kSmallSquares);
    return static_cast<std::uint8_t>(direct + ((stepped - direct) & large));
}

// Squared gradients of a run of n pixels of one row, starting at column x0.
inline std::int32_t SquaredGradient(const std::uint8_t* above, const std::uint8_t* row,
                                    const std::uint8_t* below, std::size_t x) {
    const std::int32_t gy =
        (below[x - 1] + 2 * below[x] + below[x + 1]) - (above[x - 1] + 2 * above[x] + above[x + 1]);
    const std::int32_t gx = (above[x + 1] + 2 * row[x + 1] + below[x + 1]) -
                            (above[x - 1] + 2 * row[x - 1] + below[x - 1]);
    // At most 2 * 1020^2: no overflow in 32 bits.
    return gx * gx + gy * gy;
}

// Histogram tables per band: the baseline counts into the first four, the
// rows 32 pixels at a time into all eight.
constexpr int kTables = 8;

// Columns worked on at once: the squared gradients of a run wait in a small
// array on the stack.
constexpr std::size_t kRun = 256;
// Loops of this fixed length become vector code.
constexpr std::size_t kLanes = 16;

// Rows first ... end - 1 of the map (inner rows only), their magnitudes
// counted into four interleaved histogram tables.
void EdgeRows(const std::uint8_t* working, std::uint8_t* edgeMap, std::size_t w, std::size_t first,
              std::size_t end, const MagnitudeTables& tables, std::uint32_t partial[kTables][256]) {
    std::int32_t squared[kRun];
    for (std::size_t y = first; y < end; ++y) {
        const std::uint8_t* above = working + (y - 1) * w;
        const std::uint8_t* row = working + y * w;
        const std::uint8_t* below = working + (y + 1) * w;
        std::uint8_t* out = edgeMap + y * w;
        out[0] = 0;
        out[w - 1] = 0;
        for (std::size_t x0 = 1; x0 + 1 < w; x0 += kRun) {
            const std::size_t n = std::min(kRun, w - 1 - x0);
            std::size_t i = 0;
            for (; i + kLanes <= n; i += kLanes)
                for (std::size_t j = 0; j < kLanes; ++j)
                    squared[i + j] = SquaredGradient(above, row, below, x0 + i + j);
            for (; i < n; ++i) squared[i] = SquaredGradient(above, row, below, x0 + i);
            std::uint8_t* o = out + x0;
            for (i = 0; i < n; ++i) {
                o[i] = LookUpMagnitude(tables, squared[i]);
            }
            for (i = 0; i + 4 <= n; i += 4) {
                ++partial[0][o[i]];
                ++partial[1][o[i + 1]];
                ++partial[2][o[i + 2]];
                ++partial[3][o[i + 3]];
            }
            for (; i < n; ++i) ++partial[0][o[i]];
        }
    }
}

#if defined(KEL_EDGES_WIDE)
// The rows 32 pixels at a time, for machines with AVX-512 (F, BW, VBMI2). The
// gradients in 16-bit lanes (each within +-1020), interleaved in pairs and
// multiplied with themselves pairwise (vpmaddwd): gx^2 + gy^2 in 32-bit lanes,
// the pixels of each 128-bit quarter split over two registers, which the
// saturating pack (vpackusdw) puts back in order.
//
// The magnitude without the tables: RoundToNearest(sqrt(q) / 4) rounds down at
// a tie, so magnitude k is reached exactly when q > (4k - 2)^2, that is when
// 4k - 2 <= s for s = isqrt(q - 1). So the magnitude is (s + 2) / 4, capped
// at 255 by the saturating packs. q - 1 < 2^24 is exact in a float, and its
// float square root (correctly rounded) truncates to isqrt(q - 1): below
// 1443^2 a square root just below an integer m lies more than two float steps
// under m. The tests check every q of 0 ... 2 x 1020^2 against the tables.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#define KEL_WIDE_TARGET __attribute__((target("avx2,avx512f,avx512bw,avx512vbmi2,popcnt")))

KEL_WIDE_TARGET inline __m512i WideMagnitudes(__m512i squared) {
    const __m512i below =
        _mm512_max_epi32(_mm512_sub_epi32(squared, _mm512_set1_epi32(1)), _mm512_setzero_si512());
    const __m512i root = _mm512_cvttps_epi32(_mm512_sqrt_ps(_mm512_cvtepi32_ps(below)));
    return _mm512_srli_epi32(_mm512_add_epi32(root, _mm512_set1_epi32(2)), 2);
}

KEL_WIDE_TARGET inline __m512i Widen(const std::uint8_t* p) {
    return _mm512_cvtepu8_epi16(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(p)));
}

// Magnitudes of the 32 pixels x ... x + 31 (x - 1 ... x + 32 readable in the
// three rows) into out[x ...].
KEL_WIDE_TARGET inline void WideBlock(const std::uint8_t* above, const std::uint8_t* row,
                                      const std::uint8_t* below, std::size_t x, std::uint8_t* out) {
    const __m512i aL = Widen(above + x - 1), aC = Widen(above + x), aR = Widen(above + x + 1);
    const __m512i bL = Widen(below + x - 1), bC = Widen(below + x), bR = Widen(below + x + 1);
    const __m512i rL = Widen(row + x - 1), rR = Widen(row + x + 1);
    const __m512i gy =
        _mm512_sub_epi16(_mm512_add_epi16(_mm512_add_epi16(bL, bR), _mm512_add_epi16(bC, bC)),
                         _mm512_add_epi16(_mm512_add_epi16(aL, aR), _mm512_add_epi16(aC, aC)));
    const __m512i gx =
        _mm512_sub_epi16(_mm512_add_epi16(_mm512_add_epi16(aR, bR), _mm512_add_epi16(rR, rR)),
                         _mm512_add_epi16(_mm512_add_epi16(aL, bL), _mm512_add_epi16(rL, rL)));
    const __m512i low = _mm512_unpacklo_epi16(gx, gy);
    const __m512i high = _mm512_unpackhi_epi16(gx, gy);
    const __m512i mLow = WideMagnitudes(_mm512_madd_epi16(low, low));
    const __m512i mHigh = WideMagnitudes(_mm512_madd_epi16(high, high));
    const __m256i bytes = _mm512_cvtusepi16_epi8(_mm512_packus_epi32(mLow, mHigh));
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(out + x), bytes);
}

KEL_WIDE_TARGET void WideMagnitudeRun(const std::int32_t* squared, std::uint8_t* magnitudes,
                                      std::size_t count) {
    std::size_t i = 0;
    for (; i + 16 <= count; i += 16) {
        const __m512i m = WideMagnitudes(_mm512_loadu_si512(squared + i));
        _mm_storeu_si128(reinterpret_cast<__m128i*>(magnitudes + i), _mm512_cvtusepi32_epi8(m));
    }
    if (i < count) {
        const __mmask16 mask = static_cast<__mmask16>((1u << (count - i)) - 1u);
        const __m512i m = WideMagnitudes(_mm512_maskz_loadu_epi32(mask, squared + i));
        alignas(16) std::uint8_t last[16];
        _mm_store_si128(reinterpret_cast<__m128i*>(last), _mm512_cvtusepi32_epi8(m));
        std::memcpy(magnitudes + i, last, count - i);
    }
}

// n bytes counted eight at a time out of one 64-bit word.
void CountBytes(const std::uint8_t* o, std::size_t n, std::uint32_t partial[kTables][256]) {
    std::size_t i = 0;
    for (; i + 8 <= n; i += 8) {
        std::uint64_t v;
        std::memcpy(&v, o + i, sizeof v);
        ++partial[0][v & 255];
        ++partial[1][(v >> 8) & 255];
        ++partial[2][(v >> 16) & 255];
        ++partial[3][(v >> 24) & 255];
        ++partial[4][(v >> 32) & 255];
        ++partial[5][(v >> 40) & 255];
        ++partial[6][(v >> 48) & 255];
        ++partial[7][v >> 56];
    }
    for (; i < n; ++i) ++partial[0][o[i]];
}

// EdgeRows with the magnitudes of a row 32 at a time (the last block moved
// back to end at the last inner pixel, writing some bytes twice, the same
// values), then the row's magnitudes counted: those below 16 by compares and
// counts of bits 64 at a time (on a page most are), the others packed together
// (vpcompressb) and counted eight to a word. A map where most magnitudes are 16
// or more counts a little slower so than eight to a word alone. Rows narrower
// than one block go the baseline way.
KEL_WIDE_TARGET void EdgeRowsWide(const std::uint8_t* working, std::uint8_t* edgeMap, std::size_t w,
                                  std::size_t first, std::size_t end, const MagnitudeTables& tables,
                                  std::uint32_t partial[kTables][256]) {
    constexpr std::size_t kBlock = 32;
    if (w < kBlock + 2) {
        EdgeRows(working, edgeMap, w, first, end, tables, partial);
        return;
    }
    constexpr int kSmall = 16;
    std::uint64_t small[kSmall] = {};
    alignas(64) std::uint8_t spill[4096];
    std::size_t spilled = 0;
    for (std::size_t y = first; y < end; ++y) {
        const std::uint8_t* above = working + (y - 1) * w;
        const std::uint8_t* row = working + y * w;
        const std::uint8_t* below = working + (y + 1) * w;
        std::uint8_t* out = edgeMap + y * w;
        std::size_t x = 1;
        for (; x + kBlock + 1 <= w; x += kBlock) WideBlock(above, row, below, x, out);
        if (x + 1 < w) WideBlock(above, row, below, w - 1 - kBlock, out);
        out[0] = 0;
        out[w - 1] = 0;
        // The small magnitudes (most of a page's) by compares and counts of
        // bits, 64 at a time; the others packed together to be counted.
        const std::uint8_t* o = out + 1;
        const std::size_t n = w - 2;
        for (std::size_t i = 0; i < n; i += 64) {
            const __mmask64 in = n - i >= 64 ? ~__mmask64{0} : (__mmask64{1} << (n - i)) - 1;
            const __m512i m = _mm512_maskz_loadu_epi8(in, o + i);
            for (int v = 0; v < kSmall; ++v)
                small[v] += static_cast<std::uint64_t>(_mm_popcnt_u64(
                    _mm512_mask_cmpeq_epi8_mask(in, m, _mm512_set1_epi8(static_cast<char>(v)))));
            const __mmask64 rest = _mm512_mask_cmpge_epu8_mask(in, m, _mm512_set1_epi8(kSmall));
            _mm512_storeu_si512(spill + spilled, _mm512_maskz_compress_epi8(rest, m));
            spilled += static_cast<std::size_t>(_mm_popcnt_u64(rest));
            if (spilled > sizeof spill - 64) {
                CountBytes(spill, spilled, partial);
                spilled = 0;
            }
        }
    }
    CountBytes(spill, spilled, partial);
    for (int v = 0; v < kSmall; ++v) partial[0][v] += static_cast<std::uint32_t>(small[v]);
}
#pragma GCC diagnostic pop

bool MachineHasWide() {
    static const bool has =
        __builtin_cpu_supports("avx512f") != 0 && __builtin_cpu_supports("avx512bw") != 0 &&
        __builtin_cpu_supports("avx512vbmi2") != 0 && __builtin_cpu_supports("popcnt") != 0;
    return has;
}
#endif

// Bytes below limit become "no edge", the others "edge". limit is a copy, so
// the stores cannot change it and the loop becomes vector code.
void ThresholdBytes(std::uint8_t* map, std::size_t size, std::uint8_t limit) {
    std::size_t i = 0;
    for (; i + kLanes <= size; i += kLanes)
        for (std::size_t j = 0; j < kLanes; ++j) map[i + j] = map[i + j] < limit ? kNoEdge : kEdge;
    for (; i < size; ++i) map[i] = map[i] < limit ? kNoEdge : kEdge;
}

struct BandHistogram {
    std::uint32_t counts[kTables][256];
};

// The bands of the edge map, at most: their histograms live on the stack.
constexpr std::int32_t kMaxEdgeBands = 8;

// The same map as the straightforward form (pixel by pixel with the square
// root, in reference/), row by row and run by run: the squared
// gradients of a run (plain integer arithmetic, in blocks that compile to vector
// code), their magnitudes from the staircase tables (no square root), the
// histogram in four interleaved tables (a run of
// equal magnitudes would otherwise wait on one counter), and at the end the
// threshold over the whole map. wide: the rows 32 pixels at a time
// (EdgeRowsWide) where the machine has them and the map is wide enough.
std::int32_t BuildEdgeMapOf(const std::uint8_t* working, std::uint8_t* edgeMap, std::int32_t height,
                            std::int32_t width, bool wide) {
    if (width <= 0 || height <= 0) return 0;
    const std::size_t w = static_cast<std::size_t>(width);
    const std::size_t h = static_cast<std::size_t>(height);
    // Border pixels keep magnitude 0.
    std::memset(edgeMap, 0, w);
    std::memset(edgeMap + (h - 1) * w, 0, w);

    // The rows 32 pixels at a time need no tables.
    MagnitudeTables tables;
#if defined(KEL_EDGES_WIDE)
    wide = wide && w >= 34;
#else
    wide = false;
#endif
    if (!wide) BuildMagnitudeTables(&tables);
    auto rows = [&](std::size_t first, std::size_t end, std::uint32_t partial[kTables][256]) {
#if defined(KEL_EDGES_WIDE)
        if (wide) {
            EdgeRowsWide(working, edgeMap, w, first, end, tables, partial);
            return;
        }
#endif
        EdgeRows(working, edgeMap, w, first, end, tables, partial);
    };

    // On the run's threads (at most kMaxEdgeBands) the inner rows go in
    // sub-bands, each taken by the next thread free and counted into that
    // thread's own four histogram tables; a row's magnitudes depend only on
    // the working image, and the counts are added up afterwards (integers, so
    // in any order and cut the sum is the same). One band without a group.
    WorkerGroup* const workers = CurrentWorkers();
    const std::int32_t inner = height > 2 ? height - 2 : 0;
    const std::int32_t bands = std::max(1, std::min({GroupThreads(workers), inner, kMaxEdgeBands}));
    BandHistogram histograms[kMaxEdgeBands] = {};
    if (bands <= 1) {
        rows(1, static_cast<std::size_t>(inner) + 1, histograms[0].counts);
    } else {
        const std::int32_t subBands = std::min(bands * kBandsPerThread, inner);
        std::atomic<std::int32_t> next{0};
        auto band = [&](std::int32_t part) {
            std::int32_t sub = 0;
            while (NextBand(&next, subBands, &sub)) {
                std::int32_t first = 0, end = 0;
                RowBand(inner, subBands, sub, &first, &end);
                rows(static_cast<std::size_t>(first) + 1, static_cast<std::size_t>(end) + 1,
                     histograms[part].counts);
            }
        };
        RunParts(workers, bands, band);
    }
    std::uint32_t histogram[256] = {};
    for (std::int32_t k = 0; k < bands; ++k)
        for (int c = 0; c < kTables; ++c)
            for (int v = 0; v < 256; ++v) histogram[v] += histograms[k].counts[c][v];
    const std::int32_t t = EdgeThreshold(histogram);

    // t is 0 ... 170, so the comparison is one of bytes.
    const std::uint8_t limit = static_cast<std::uint8_t>(t);
    const std::int32_t thresholdBands = std::max(1, std::min(GroupThreads(workers), height));
    auto threshold = [&](std::int32_t first, std::int32_t end) {
        ThresholdBytes(edgeMap + static_cast<std::size_t>(first) * w,
                       static_cast<std::size_t>(end - first) * w, limit);
    };
    RunRowBands(workers, height, thresholdBands, threshold);
    return t;
}

}  // namespace

std::int32_t BuildEdgeMap(const std::uint8_t* working, std::uint8_t* edgeMap, std::int32_t height,
                          std::int32_t width) {
#if defined(KEL_EDGES_WIDE)
    return BuildEdgeMapOf(working, edgeMap, height, width, MachineHasWide());
#else
    return BuildEdgeMapOf(working, edgeMap, height, width, false);
#endif
}

std::int32_t BuildEdgeMapBaseline(const std::uint8_t* working, std::uint8_t* edgeMap,
                                  std::int32_t height, std::int32_t width) {
    return BuildEdgeMapOf(working, edgeMap, height, width, false);
}

void EdgeMagnitudes(const std::int32_t* squared, std::uint8_t* magnitudes, std::size_t count) {
    MagnitudeTables tables;
    BuildMagnitudeTables(&tables);
    for (std::size_t i = 0; i < count; ++i) magnitudes[i] = LookUpMagnitude(tables, squared[i]);
}

void EdgeMagnitudesOfMachine(const std::int32_t* squared, std::uint8_t* magnitudes,
                             std::size_t count) {
#if defined(KEL_EDGES_WIDE)
    if (MachineHasWide()) {
        WideMagnitudeRun(squared, magnitudes, count);
        return;
    }
#endif
    EdgeMagnitudes(squared, magnitudes, count);
}
