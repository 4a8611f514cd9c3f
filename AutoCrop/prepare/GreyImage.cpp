// The grey image and the working image: tone mapping of the caller's pixels and
// bilinear resampling to the working size.
#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <utility>

#if defined(__x86_64__) && defined(__GNUC__)
#include <immintrin.h>
#define KEL_WORKING_WIDE 1
#endif

#include "AutoCrop/pipeline/Types.h"
#include "AutoCrop/prepare/Prepare.h"
#include "AutoCrop/threads/Workers.h"

namespace {

constexpr double kToneExponent = 7.0;
// Just short of one half, so that an exact half of the curve is not rounded up.
constexpr double kToneOffset = 0.499999;

// T[i] = 255 * (i / 255)^7 + 0.499999, truncated: everything but the brightest
// values falls towards 0.
void BuildToneTable(std::uint8_t table[256]) {
    for (int i = 0; i < 256; ++i) {
        const double v =
            255.0 * std::pow(static_cast<double>(i) / 255.0, kToneExponent) + kToneOffset;
        table[i] = static_cast<std::uint8_t>(TruncateToInt32(v));
    }
}

constexpr std::int32_t kFractionBits = 10;
constexpr std::int64_t kOne = 1 << kFractionBits;  // 1024 units = one source pixel
constexpr std::int64_t kFractionMask = kOne - 1;

}  // namespace

void ConvertToGrey(const std::uint8_t* pixels, std::uint8_t* grey, std::int32_t width,
                   std::int32_t height, std::int32_t bitsPerPixel) {
    if (bitsPerPixel != 8 && bitsPerPixel != 24) return;
    std::uint8_t tone[256];
    BuildToneTable(tone);
    if (width <= 0 || height <= 0) return;

    // A 24-bit source may hold more than 2^31 bytes, so every index is a size_t.
    const std::size_t count = static_cast<std::size_t>(width) * static_cast<std::size_t>(height);
    if (bitsPerPixel == 8) {
        for (std::size_t i = 0; i < count; ++i) grey[i] = tone[pixels[i]];
        return;
    }
    // Rows of exactly width * 3 bytes, no padding; the channels are treated
    // alike, each mapped before the average.
    for (std::size_t i = 0; i < count; ++i) {
        const std::uint8_t* p = pixels + 3 * i;
        const std::int32_t sum = tone[p[0]] + tone[p[1]] + tone[p[2]];
        grey[i] = static_cast<std::uint8_t>(sum / 3);
    }
}

void ResampleGrey(const std::uint8_t* src, std::int32_t srcWidth, std::int32_t srcHeight,
                  std::uint8_t* dst, std::int32_t dstWidth, std::int32_t dstHeight) {
    if (srcWidth <= 0 || srcHeight <= 0 || dstWidth <= 0 || dstHeight <= 0) return;
    const std::size_t srcRow = static_cast<std::size_t>(srcWidth);
    const std::size_t dstRow = static_cast<std::size_t>(dstWidth);
    for (std::int32_t y = 0; y < dstHeight; ++y) {
        // Destination pixel 0 samples source pixel 0 exactly: no half-pixel offset.
        const std::int64_t fy = static_cast<std::int64_t>(y) * kOne * srcHeight / dstHeight;
        const std::int64_t sy = fy >> kFractionBits;
        const std::int32_t wy = static_cast<std::int32_t>(fy & kFractionMask);
        const std::uint8_t* upper = src + static_cast<std::size_t>(sy) * srcRow;
        // Beyond the last source row the edge row repeats.
        const std::uint8_t* lower = sy < srcHeight - 1 ? upper + srcRow : upper;
        std::uint8_t* out = dst + static_cast<std::size_t>(y) * dstRow;
        for (std::int32_t x = 0; x < dstWidth; ++x) {
            const std::int64_t fx = static_cast<std::int64_t>(x) * kOne * srcWidth / dstWidth;
            const std::size_t sx = static_cast<std::size_t>(fx >> kFractionBits);
            const std::int32_t wx = static_cast<std::int32_t>(fx & kFractionMask);
            const std::int32_t p00 = upper[sx];
            const std::int32_t p10 = lower[sx];
            std::int32_t p01 = p00;
            std::int32_t p11 = p10;
            if (static_cast<std::int64_t>(sx) < srcWidth - 1) {
                p01 = upper[sx + 1];
                p11 = lower[sx + 1];
            }
            const std::int32_t one = static_cast<std::int32_t>(kOne);
            // At most 1024 * 1024 * 255: fits in 32 bits.
            const std::int32_t sum = (one - wy) * (one - wx) * p00 + wy * (one - wx) * p10 +
                                     (one - wy) * wx * p01 + wy * wx * p11;
            out[x] = static_cast<std::uint8_t>(sum >> (2 * kFractionBits));
        }
    }
}

// The fused path: the same working image as ConvertToGrey followed by
// ResampleGrey (or by the plain copy of equal sizes, which the resampling
// reproduces exactly because every fraction is 0), without the grey image. A
// destination pixel is the integer sum
//   (1024 - wy) * ((1024 - wx) p00 + wx p01) + wy * ((1024 - wx) p10 + wx p11)
// regrouped without any rounding, so every result is bit-identical. Only the
// source rows that carry a weight are converted: a zero fraction drops the
// lower row. One column at a time, only the source pixels that carry a weight
// are converted too; on a machine with byte permutes in 64-byte registers the
// whole row is converted 64 pixels at a time and the columns picked from it.
namespace {

// Where destination column x samples: byte offsets of its left and right source
// pixels (the same pixel at the last column) and the right pixel's weight.
struct ColumnTap {
    std::size_t left;
    std::size_t right;
    std::int32_t weight;
};

// The grey value of a source pixel from tables: for 24 bits the first two
// channels through one look-up of their tone sum (pair[b0 + 256 b1] = T[b0] +
// T[b1]), the third through the tone table, and the division by 3 through a
// table of the quotients of every sum 0 ... 765.
struct GreyTables {
    std::uint8_t tone[256];
    std::uint8_t third[766];
    const std::uint16_t* pair;  // 65536 entries, 24 bits only
};

template <int kBytes>
inline std::int32_t GreyOf(const std::uint8_t* p, const GreyTables& t) {
    if (kBytes == 1) return t.tone[p[0]];
    const std::size_t firstTwo =
        static_cast<std::size_t>(p[0]) | (static_cast<std::size_t>(p[1]) << 8);
    return t.third[t.pair[firstTwo] + t.tone[p[2]]];
}

// Two mixed rows into a line: ((1024 - wy) upper + wy lower) >> 20, or the
// upper row alone when wy is 0, at columns first ... count - 1.
void BlendLine(const std::int32_t* upper, const std::int32_t* lower, std::int32_t wy,
               std::int32_t first, std::int32_t count, std::uint8_t* out) {
    const std::int32_t one = static_cast<std::int32_t>(kOne);
    if (wy == 0) {
        for (std::int32_t x = first; x < count; ++x)
            out[x] = static_cast<std::uint8_t>((one * upper[x]) >> (2 * kFractionBits));
        return;
    }
    for (std::int32_t x = first; x < count; ++x)
        out[x] = static_cast<std::uint8_t>(((one - wy) * upper[x] + wy * lower[x]) >>
                                           (2 * kFractionBits));
}

// The rows one column at a time. Mix: one source row mixed horizontally at
// every column tap, (1024 - wx) p0 + wx p1 with p the grey value of the source
// pixel. Grey: a line whose every weight is 0 straight from its source row
// (the sum is 1024 * 1024 p, shifted back to p). ahead is the row that the
// next line will read at the same taps; asking for its bytes now lets the
// memory work while this row is mixed.
template <int kBytes>
struct ColumnSteps {
    const ColumnTap* taps;
    const GreyTables* tables;
    std::int32_t count;

    void Mix(const std::uint8_t* row, const std::uint8_t* ahead, std::int32_t* out) const {
        const std::int32_t one = static_cast<std::int32_t>(kOne);
        for (std::int32_t x = 0; x < count; ++x) {
            const ColumnTap& tap = taps[x];
            __builtin_prefetch(ahead + tap.left);
            std::int32_t mixed = (one - tap.weight) * GreyOf<kBytes>(row + tap.left, *tables);
            if (tap.weight != 0) mixed += tap.weight * GreyOf<kBytes>(row + tap.right, *tables);
            out[x] = mixed;
        }
    }
    void Grey(const std::uint8_t* row, const std::uint8_t* ahead, std::uint8_t* out) const {
        for (std::int32_t x = 0; x < count; ++x) {
            __builtin_prefetch(ahead + taps[x].left);
            out[x] = static_cast<std::uint8_t>(GreyOf<kBytes>(row + taps[x].left, *tables));
        }
    }
    void Blend(const std::int32_t* upper, const std::int32_t* lower, std::int32_t wy,
               std::uint8_t* out) const {
        BlendLine(upper, lower, wy, 0, count, out);
    }
};

#if defined(KEL_WORKING_WIDE)
// The rows 64 source pixels and 16 columns at a time, for machines with byte
// permutes (AVX-512 VBMI). A source row becomes a row of grey values first:
// the tone table as four 64-byte registers indexed by permutes, the three
// channels of 24 bits taken apart by permutes, summed in 16 bits and divided
// by 3 as (sum * 43691) >> 17, which is the quotient of every sum below 2^17.
// The columns are then picked from the grey row: 16 columns whose left and
// right pixels lie within 128 grey values of the first left pixel come out of
// one permute of two registers, and (1024 - wx) p0 + wx p1 is computed as
// 1024 p0 + wx (p1 - p0).
constexpr std::int32_t kChunk = 16;     // columns per permute
constexpr std::int32_t kWindow = 128;   // grey values one permute picks from
constexpr std::int32_t kPadding = 128;  // grey values readable beyond a row

// Where the columns sample, for the permutes: per chunk of 16 columns the
// source column of its first left pixel and 32 byte indices from there (the
// left pixels, then the right ones); per column the left and right source
// columns and the weight, for the columns after the last whole chunk.
struct WideColumns {
    const std::int32_t* base;
    const std::uint8_t* picks;
    const std::int32_t* left;
    const std::int32_t* right;
    const std::int32_t* weight;
    std::int32_t count;
    std::int32_t chunks;
    bool weighted;
};

// GCC 12 takes the intrinsics' undefined registers (_mm512_undefined_*) for
// uninitialized values.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#define KEL_WIDE_TARGET __attribute__((target("avx2,avx512f,avx512bw,avx512vbmi")))

struct WideTone {
    __m512i quarter[4];  // tone[0 ... 63], [64 ... 127], [128 ... 191], [192 ... 255]
};

KEL_WIDE_TARGET inline __m512i ToneOf64(__m512i bytes, const WideTone& t) {
    const __m512i low = _mm512_permutex2var_epi8(t.quarter[0], bytes, t.quarter[1]);
    const __m512i high = _mm512_permutex2var_epi8(t.quarter[2], bytes, t.quarter[3]);
    return _mm512_mask_blend_epi8(_mm512_movepi8_mask(bytes), low, high);
}

// The grey values of source pixels 0 ... width - 1 of row into grey, asking for
// the same bytes of ahead.
template <int kBytes>
KEL_WIDE_TARGET void GreyRowWide(const std::uint8_t* row, const std::uint8_t* ahead,
                                 std::int32_t width, const GreyTables& tables, std::uint8_t* grey) {
    WideTone t;
    for (int q = 0; q < 4; ++q) t.quarter[q] = _mm512_loadu_si512(tables.tone + 64 * q);
    std::int32_t x = 0;
    if (kBytes == 1) {
        for (; x + 64 <= width; x += 64) {
            __builtin_prefetch(ahead + x);
            _mm512_storeu_si512(grey + x, ToneOf64(_mm512_loadu_si512(row + x), t));
        }
    } else {
        // Channel c of pixel i is byte 3 i + c of the three registers: from the
        // first two by one permute, from the third (bytes 128 on) by another.
        alignas(64) std::uint8_t firstTwo[3][64], last[3][64];
        __mmask64 fromLast[3];
        for (int c = 0; c < 3; ++c) {
            fromLast[c] = 0;
            for (int i = 0; i < 64; ++i) {
                const int at = 3 * i + c;
                firstTwo[c][i] = static_cast<std::uint8_t>(at & 127);
                last[c][i] = static_cast<std::uint8_t>(at & 63);
                if (at >= 128) fromLast[c] |= __mmask64{1} << i;
            }
        }
        __m512i pickFirst[3], pickLast[3];
        for (int c = 0; c < 3; ++c) {
            pickFirst[c] = _mm512_load_si512(firstTwo[c]);
            pickLast[c] = _mm512_load_si512(last[c]);
        }
        const __m512i divide = _mm512_set1_epi16(static_cast<short>(43691));
        for (; x + 64 <= width; x += 64) {
            const std::uint8_t* p = row + 3 * static_cast<std::size_t>(x);
            const std::uint8_t* a = ahead + 3 * static_cast<std::size_t>(x);
            __builtin_prefetch(a);
            __builtin_prefetch(a + 64);
            __builtin_prefetch(a + 128);
            const __m512i v0 = ToneOf64(_mm512_loadu_si512(p), t);
            const __m512i v1 = ToneOf64(_mm512_loadu_si512(p + 64), t);
            const __m512i v2 = ToneOf64(_mm512_loadu_si512(p + 128), t);
            __m512i sumLow = _mm512_setzero_si512(), sumHigh = _mm512_setzero_si512();
            for (int c = 0; c < 3; ++c) {
                const __m512i channel = _mm512_mask_permutexvar_epi8(
                    _mm512_permutex2var_epi8(v0, pickFirst[c], v1), fromLast[c], pickLast[c], v2);
                sumLow =
                    _mm512_add_epi16(sumLow, _mm512_cvtepu8_epi16(_mm512_castsi512_si256(channel)));
                sumHigh = _mm512_add_epi16(
                    sumHigh, _mm512_cvtepu8_epi16(_mm512_extracti64x4_epi64(channel, 1)));
            }
            const __m256i low =
                _mm512_cvtepi16_epi8(_mm512_srli_epi16(_mm512_mulhi_epu16(sumLow, divide), 1));
            const __m256i high =
                _mm512_cvtepi16_epi8(_mm512_srli_epi16(_mm512_mulhi_epu16(sumHigh, divide), 1));
            _mm256_storeu_si256(reinterpret_cast<__m256i*>(grey + x), low);
            _mm256_storeu_si256(reinterpret_cast<__m256i*>(grey + x + 32), high);
        }
    }
    for (; x < width; ++x) {
        const std::uint8_t* p = row + static_cast<std::size_t>(x) * kBytes;
        grey[x] =
            kBytes == 1
                ? tables.tone[p[0]]
                : tables.third[tables.tone[p[0]] + tables.tone[p[1]] + tables.tone[p[kBytes - 1]]];
    }
}

// The 32 picked grey values of chunk c: the left pixels in bytes 0 ... 15, the
// right ones in bytes 16 ... 31.
KEL_WIDE_TARGET inline __m512i PickChunk(const std::uint8_t* grey, const WideColumns& columns,
                                         std::int32_t c) {
    const std::uint8_t* window = grey + columns.base[c];
    const __m512i picks = _mm512_zextsi256_si512(
        _mm256_loadu_si256(reinterpret_cast<const __m256i*>(columns.picks + 32 * c)));
    return _mm512_permutex2var_epi8(_mm512_loadu_si512(window), picks,
                                    _mm512_loadu_si512(window + 64));
}

// One grey row mixed at every column: (1024 - wx) p0 + wx p1.
KEL_WIDE_TARGET void MixGreyRow(const std::uint8_t* grey, const WideColumns& columns,
                                std::int32_t* out) {
    for (std::int32_t c = 0; c < columns.chunks; ++c) {
        const __m512i picked = PickChunk(grey, columns, c);
        const __m512i p0 = _mm512_cvtepu8_epi32(_mm512_castsi512_si128(picked));
        __m512i mixed = _mm512_slli_epi32(p0, kFractionBits);
        if (columns.weighted) {
            const __m512i p1 = _mm512_cvtepu8_epi32(_mm512_extracti32x4_epi32(picked, 1));
            const __m512i weight = _mm512_loadu_si512(columns.weight + kChunk * c);
            mixed = _mm512_add_epi32(mixed, _mm512_mullo_epi32(weight, _mm512_sub_epi32(p1, p0)));
        }
        _mm512_storeu_si512(out + kChunk * c, mixed);
    }
    const std::int32_t one = static_cast<std::int32_t>(kOne);
    for (std::int32_t x = kChunk * columns.chunks; x < columns.count; ++x) {
        const std::int32_t weight = columns.weight[x];
        out[x] = (one - weight) * grey[columns.left[x]] + weight * grey[columns.right[x]];
    }
}

// A line whose every weight is 0: the left pixels of the grey row.
KEL_WIDE_TARGET void PickGreyRow(const std::uint8_t* grey, const WideColumns& columns,
                                 std::uint8_t* out) {
    for (std::int32_t c = 0; c < columns.chunks; ++c)
        _mm_storeu_si128(reinterpret_cast<__m128i*>(out + kChunk * c),
                         _mm512_castsi512_si128(PickChunk(grey, columns, c)));
    for (std::int32_t x = kChunk * columns.chunks; x < columns.count; ++x)
        out[x] = grey[columns.left[x]];
}

KEL_WIDE_TARGET void BlendLineWide(const std::int32_t* upper, const std::int32_t* lower,
                                   std::int32_t wy, std::int32_t count, std::uint8_t* out) {
    // With wy = 0 the lower row is not mixed: the upper row stands in for it.
    if (wy == 0) lower = upper;
    const __m512i upperWeight = _mm512_set1_epi32(static_cast<std::int32_t>(kOne) - wy);
    const __m512i lowerWeight = _mm512_set1_epi32(wy);
    std::int32_t x = 0;
    for (; x + kChunk <= count; x += kChunk) {
        const __m512i sum =
            _mm512_add_epi32(_mm512_mullo_epi32(_mm512_loadu_si512(upper + x), upperWeight),
                             _mm512_mullo_epi32(_mm512_loadu_si512(lower + x), lowerWeight));
        _mm_storeu_si128(reinterpret_cast<__m128i*>(out + x),
                         _mm512_cvtepi32_epi8(_mm512_srli_epi32(sum, 2 * kFractionBits)));
    }
    BlendLine(upper, lower, wy, x, count, out);
}

bool MachineHasWide() {
    static const bool has = __builtin_cpu_supports("avx512f") != 0 &&
                            __builtin_cpu_supports("avx512bw") != 0 &&
                            __builtin_cpu_supports("avx512vbmi") != 0;
    return has;
}

// The rows through a grey row of the source width (and kPadding more bytes)
// per band.
template <int kBytes>
struct WideSteps {
    const WideColumns* columns;
    const GreyTables* tables;
    std::int32_t width;
    std::uint8_t* grey;

    void Mix(const std::uint8_t* row, const std::uint8_t* ahead, std::int32_t* out) const {
        GreyRowWide<kBytes>(row, ahead, width, *tables, grey);
        MixGreyRow(grey, *columns, out);
    }
    void Grey(const std::uint8_t* row, const std::uint8_t* ahead, std::uint8_t* out) const {
        GreyRowWide<kBytes>(row, ahead, width, *tables, grey);
        PickGreyRow(grey, *columns, out);
    }
    void Blend(const std::int32_t* upper, const std::int32_t* lower, std::int32_t wy,
               std::uint8_t* out) const {
        BlendLineWide(upper, lower, wy, columns->count, out);
    }
};
#pragma GCC diagnostic pop
#endif

// Lines first ... end - 1 of the working image, with two mixed rows of
// scratch (upperMix, lowerMix: workingWidth entries each). A band starts with
// nothing mixed, so it computes every line exactly as a run over all lines.
// weighted: some column has a weight other than 0.
template <int kBytes, class Steps>
void MakeWorkingLines(const std::uint8_t* pixels, std::int32_t width, std::int32_t height,
                      std::uint8_t* working, std::int32_t workingWidth, std::int32_t workingHeight,
                      const Steps& steps, bool weighted, std::int32_t* upperMix,
                      std::int32_t* lowerMix, std::int32_t first, std::int32_t end) {
    // The source row each mixed row holds, so that a row shared by two lines
    // (when enlarging) is mixed once.
    std::int64_t upperRow = -1, lowerRow = -1;
    const std::size_t rowBytes = static_cast<std::size_t>(width) * kBytes;
    for (std::int32_t y = first; y < end; ++y) {
        const std::int64_t fy = static_cast<std::int64_t>(y) * kOne * height / workingHeight;
        const std::int64_t sy = fy >> kFractionBits;
        const std::int32_t wy = static_cast<std::int32_t>(fy & kFractionMask);
        const std::int64_t sy1 = sy < height - 1 ? sy + 1 : sy;
        // The rows of the next line are far from these in a large source; asking
        // for them now lets the memory work while this line is mixed.
        const std::int64_t next =
            y + 1 < workingHeight
                ? (static_cast<std::int64_t>(y + 1) * kOne * height / workingHeight) >>
                      kFractionBits
                : sy;
        const std::uint8_t* aheadUpper = pixels + static_cast<std::size_t>(next) * rowBytes;
        const std::uint8_t* aheadLower = next < height - 1 ? aheadUpper + rowBytes : aheadUpper;
        std::uint8_t* out =
            working + static_cast<std::size_t>(y) * static_cast<std::size_t>(workingWidth);
        if (wy == 0 && !weighted && upperRow != sy) {
            steps.Grey(pixels + static_cast<std::size_t>(sy) * rowBytes, aheadUpper, out);
            continue;
        }
        if (upperRow != sy) {
            if (lowerRow == sy) {
                std::swap(upperMix, lowerMix);
                std::swap(upperRow, lowerRow);
            } else {
                steps.Mix(pixels + static_cast<std::size_t>(sy) * rowBytes, aheadUpper, upperMix);
                upperRow = sy;
            }
        }
        if (wy != 0 && lowerRow != sy1) {
            steps.Mix(pixels + static_cast<std::size_t>(sy1) * rowBytes, aheadLower, lowerMix);
            lowerRow = sy1;
        }
        steps.Blend(upperMix, lowerMix, wy, out);
    }
}

// All lines, in one pass or on the run's threads. stepsOf(part) gives the
// steps of band part; mixed holds two mixed rows per band.
template <int kBytes, class StepsOf>
void MakeWorkingBands(const std::uint8_t* pixels, std::int32_t width, std::int32_t height,
                      std::uint8_t* working, std::int32_t workingWidth, std::int32_t workingHeight,
                      WorkerGroup* workers, std::int32_t bands, bool weighted, std::int32_t* mixed,
                      StepsOf stepsOf) {
    if (bands <= 1) {
        MakeWorkingLines<kBytes>(pixels, width, height, working, workingWidth, workingHeight,
                                 stepsOf(0), weighted, mixed, mixed + workingWidth, 0,
                                 workingHeight);
        return;
    }
    // On the run's threads the lines go in sub-bands, each taken by the next
    // thread free and mixed with that thread's own two rows. A sub-band
    // starts with nothing mixed, so each line is computed from the same
    // source rows with the same sums as in one pass over all lines, whoever
    // computes it; each line is written by one sub-band only.
    const std::int32_t subBands = std::min(bands * kBandsPerThread, workingHeight);
    std::atomic<std::int32_t> next{0};
    auto band = [&](std::int32_t part) {
        std::int32_t* upper = mixed + std::int64_t{2} * part * workingWidth;
        const auto steps = stepsOf(part);
        std::int32_t sub = 0;
        while (NextBand(&next, subBands, &sub)) {
            std::int32_t first = 0, end = 0;
            RowBand(workingHeight, subBands, sub, &first, &end);
            MakeWorkingLines<kBytes>(pixels, width, height, working, workingWidth, workingHeight,
                                     steps, weighted, upper, upper + workingWidth, first, end);
        }
    };
    RunParts(workers, bands, band);
}

void BuildGreyTables(GreyTables* tables) {
    BuildToneTable(tables->tone);
    for (std::int32_t sum = 0; sum < 766; ++sum)
        tables->third[sum] = static_cast<std::uint8_t>(sum / 3);
    tables->pair = nullptr;
}

// Column x's source position: x * width / workingWidth in 1024ths.
std::int64_t ColumnPosition(std::int32_t x, std::int32_t width, std::int32_t workingWidth) {
    return static_cast<std::int64_t>(x) * kOne * width / workingWidth;
}

template <int kBytes>
std::int32_t MakeWorkingImageOf(const std::uint8_t* pixels, std::int32_t width, std::int32_t height,
                                std::uint8_t* working, std::int32_t workingWidth,
                                std::int32_t workingHeight) {
    GreyTables tables;
    BuildGreyTables(&tables);
    // Two mixed rows for each thread.
    WorkerGroup* const workers = CurrentWorkers();
    const std::int32_t bands = std::min(GroupThreads(workers), workingHeight);
    Buffer<ColumnTap> taps = AllocArray<ColumnTap>(workingWidth, false);
    // Two mixed rows per band: the upper and the lower source row of its line.
    Buffer<std::int32_t> mixed =
        AllocArray<std::int32_t>(std::int64_t{2} * bands * workingWidth, false);
    Buffer<std::uint16_t> pair = AllocArray<std::uint16_t>(kBytes == 3 ? 65536 : 0, false);
    if (!taps || !mixed || !pair) return -1;
    tables.pair = pair.get();
    if (kBytes == 3)
        for (std::size_t second = 0; second < 256; ++second)
            for (std::size_t first = 0; first < 256; ++first)
                pair[first | (second << 8)] =
                    static_cast<std::uint16_t>(tables.tone[first] + tables.tone[second]);
    // The column positions repeat on every row: one 64-bit division per column.
    bool weighted = false;
    for (std::int32_t x = 0; x < workingWidth; ++x) {
        const std::int64_t fx = ColumnPosition(x, width, workingWidth);
        const std::int64_t sx = fx >> kFractionBits;
        ColumnTap& tap = taps[x];
        tap.left = static_cast<std::size_t>(sx) * kBytes;
        tap.right = sx < width - 1 ? tap.left + kBytes : tap.left;
        tap.weight = static_cast<std::int32_t>(fx & kFractionMask);
        if (tap.weight != 0) weighted = true;
    }
    const ColumnSteps<kBytes> steps{taps.get(), &tables, workingWidth};
    MakeWorkingBands<kBytes>(pixels, width, height, working, workingWidth, workingHeight, workers,
                             bands, weighted, mixed.get(), [&](std::int32_t) { return steps; });
    return 1;
}

#if defined(KEL_WORKING_WIDE)
// Grey rows up to this width: beyond it the columns go one at a time.
constexpr std::int32_t kMaxWideWidth = 1 << 24;

// The working image through grey rows: 0 when some chunk of 16 columns spans
// more than the permute's window (a source of more than about 8 pixels per
// working column) or the source is wider than kMaxWideWidth, and the columns
// go one at a time instead.
template <int kBytes>
std::int32_t MakeWorkingImageWide(const std::uint8_t* pixels, std::int32_t width,
                                  std::int32_t height, std::uint8_t* working,
                                  std::int32_t workingWidth, std::int32_t workingHeight) {
    if (width > kMaxWideWidth) return 0;
    const std::int32_t chunks = workingWidth / kChunk;
    for (std::int32_t c = 0; c < chunks; ++c) {
        const std::int64_t first = ColumnPosition(kChunk * c, width, workingWidth) >> kFractionBits;
        const std::int64_t last =
            ColumnPosition(kChunk * c + kChunk - 1, width, workingWidth) >> kFractionBits;
        // The right pixel of the last column is at most last + 1.
        if (last + 1 - first >= kWindow) return 0;
    }
    GreyTables tables;
    BuildGreyTables(&tables);
    WorkerGroup* const workers = CurrentWorkers();
    const std::int32_t bands = std::min(GroupThreads(workers), workingHeight);
    // The left columns, the right columns, the weights and the chunks' bases;
    // two mixed rows per band.
    const std::int64_t columnEntries = std::int64_t{3} * workingWidth + chunks;
    Buffer<std::int32_t> words =
        AllocArray<std::int32_t>(columnEntries + std::int64_t{2} * bands * workingWidth, false);
    // The chunks' picks, then one grey row per band.
    const std::int64_t greyRow = std::int64_t{width} + kPadding;
    Buffer<std::uint8_t> bytes =
        AllocArray<std::uint8_t>(std::int64_t{32} * chunks + bands * greyRow, false);
    if (!words || !bytes) return -1;
    std::int32_t* const left = words.get();
    std::int32_t* const right = left + workingWidth;
    std::int32_t* const weight = right + workingWidth;
    std::int32_t* const base = weight + workingWidth;
    std::int32_t* const mixed = words.get() + columnEntries;
    std::uint8_t* const picks = bytes.get();
    std::uint8_t* const greyRows = bytes.get() + std::int64_t{32} * chunks;
    bool weighted = false;
    for (std::int32_t x = 0; x < workingWidth; ++x) {
        const std::int64_t fx = ColumnPosition(x, width, workingWidth);
        const std::int64_t sx = fx >> kFractionBits;
        left[x] = static_cast<std::int32_t>(sx);
        right[x] = sx < width - 1 ? left[x] + 1 : left[x];
        weight[x] = static_cast<std::int32_t>(fx & kFractionMask);
        if (weight[x] != 0) weighted = true;
    }
    for (std::int32_t c = 0; c < chunks; ++c) {
        base[c] = left[kChunk * c];
        for (std::int32_t i = 0; i < kChunk; ++i) {
            picks[32 * c + i] = static_cast<std::uint8_t>(left[kChunk * c + i] - base[c]);
            picks[32 * c + kChunk + i] = static_cast<std::uint8_t>(right[kChunk * c + i] - base[c]);
        }
    }
    // The padding is read by the permutes but never picked.
    for (std::int32_t b = 0; b < bands; ++b)
        std::fill(greyRows + b * greyRow + width, greyRows + (b + 1) * greyRow, std::uint8_t{0});
    const WideColumns columns{base, picks, left, right, weight, workingWidth, chunks, weighted};
    MakeWorkingBands<kBytes>(
        pixels, width, height, working, workingWidth, workingHeight, workers, bands, weighted,
        mixed, [&](std::int32_t part) {
            return WideSteps<kBytes>{&columns, &tables, width, greyRows + part * greyRow};
        });
    return 1;
}
#endif

template <int kBytes>
std::int32_t MakeWorkingImageFastest(const std::uint8_t* pixels, std::int32_t width,
                                     std::int32_t height, std::uint8_t* working,
                                     std::int32_t workingWidth, std::int32_t workingHeight) {
#if defined(KEL_WORKING_WIDE)
    if (MachineHasWide()) {
        const std::int32_t result = MakeWorkingImageWide<kBytes>(pixels, width, height, working,
                                                                 workingWidth, workingHeight);
        if (result != 0) return result;
    }
#endif
    return MakeWorkingImageOf<kBytes>(pixels, width, height, working, workingWidth, workingHeight);
}

}  // namespace

std::int32_t MakeWorkingImage(const std::uint8_t* pixels, std::int32_t width, std::int32_t height,
                              std::int32_t bitsPerPixel, std::uint8_t* working,
                              std::int32_t workingWidth, std::int32_t workingHeight) {
    if (width <= 0 || height <= 0 || workingWidth <= 0 || workingHeight <= 0) return 1;
    if (bitsPerPixel == 24)
        return MakeWorkingImageFastest<3>(pixels, width, height, working, workingWidth,
                                          workingHeight);
    if (bitsPerPixel == 8)
        return MakeWorkingImageFastest<1>(pixels, width, height, working, workingWidth,
                                          workingHeight);
    return 1;
}

std::int32_t MakeWorkingImageBaseline(const std::uint8_t* pixels, std::int32_t width,
                                      std::int32_t height, std::int32_t bitsPerPixel,
                                      std::uint8_t* working, std::int32_t workingWidth,
                                      std::int32_t workingHeight) {
    if (width <= 0 || height <= 0 || workingWidth <= 0 || workingHeight <= 0) return 1;
    if (bitsPerPixel == 24)
        return MakeWorkingImageOf<3>(pixels, width, height, working, workingWidth, workingHeight);
    if (bitsPerPixel == 8)
        return MakeWorkingImageOf<1>(pixels, width, height, working, workingWidth, workingHeight);
    return 1;
}
