// The grey image and the working image: tone mapping of the caller's pixels and
// bilinear resampling to the working size.
#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <utility>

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
// source pixels that carry a weight are converted: a zero fraction drops the
// right column or the lower row, and at 300 dpi that leaves about one source
// pixel in eight to read.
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

// One source row mixed horizontally at every column tap: (1024 - wx) p0 + wx p1,
// with p the grey value of the source pixel.
// ahead is the row that the next line will read at the same taps; asking for
// its bytes now lets the memory work while this row is mixed.
template <int kBytes>
void MixRow(const std::uint8_t* row, const std::uint8_t* ahead, const ColumnTap* taps,
            std::int32_t count, const GreyTables& tables, std::int32_t* out) {
    const std::int32_t one = static_cast<std::int32_t>(kOne);
    for (std::int32_t x = 0; x < count; ++x) {
        const ColumnTap& tap = taps[x];
        __builtin_prefetch(ahead + tap.left);
        std::int32_t mixed = (one - tap.weight) * GreyOf<kBytes>(row + tap.left, tables);
        if (tap.weight != 0) mixed += tap.weight * GreyOf<kBytes>(row + tap.right, tables);
        out[x] = mixed;
    }
}

// Lines first ... end - 1 of the working image, with two mixed rows of
// scratch (upperMix, lowerMix: workingWidth entries each). A band starts with
// nothing mixed, so it computes every line exactly as a run over all lines.
template <int kBytes>
void MakeWorkingLines(const std::uint8_t* pixels, std::int32_t width, std::int32_t height,
                      std::uint8_t* working, std::int32_t workingWidth, std::int32_t workingHeight,
                      const ColumnTap* taps, const GreyTables& tables, std::int32_t* upperMix,
                      std::int32_t* lowerMix, std::int32_t first, std::int32_t end) {
    // The source row each mixed row holds, so that a row shared by two lines
    // (when enlarging) is mixed once.
    std::int64_t upperRow = -1, lowerRow = -1;
    const std::size_t rowBytes = static_cast<std::size_t>(width) * kBytes;
    const std::int32_t one = static_cast<std::int32_t>(kOne);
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
        if (upperRow != sy) {
            if (lowerRow == sy) {
                std::swap(upperMix, lowerMix);
                std::swap(upperRow, lowerRow);
            } else {
                MixRow<kBytes>(pixels + static_cast<std::size_t>(sy) * rowBytes, aheadUpper, taps,
                               workingWidth, tables, upperMix);
                upperRow = sy;
            }
        }
        std::uint8_t* out =
            working + static_cast<std::size_t>(y) * static_cast<std::size_t>(workingWidth);
        if (wy == 0) {
            for (std::int32_t x = 0; x < workingWidth; ++x)
                out[x] = static_cast<std::uint8_t>((one * upperMix[x]) >> (2 * kFractionBits));
            continue;
        }
        if (lowerRow != sy1) {
            MixRow<kBytes>(pixels + static_cast<std::size_t>(sy1) * rowBytes, aheadLower, taps,
                           workingWidth, tables, lowerMix);
            lowerRow = sy1;
        }
        for (std::int32_t x = 0; x < workingWidth; ++x)
            out[x] = static_cast<std::uint8_t>(((one - wy) * upperMix[x] + wy * lowerMix[x]) >>
                                               (2 * kFractionBits));
    }
}

template <int kBytes>
std::int32_t MakeWorkingImageOf(const std::uint8_t* pixels, std::int32_t width, std::int32_t height,
                                std::uint8_t* working, std::int32_t workingWidth,
                                std::int32_t workingHeight) {
    GreyTables tables;
    BuildToneTable(tables.tone);
    for (std::int32_t sum = 0; sum < 766; ++sum)
        tables.third[sum] = static_cast<std::uint8_t>(sum / 3);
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
    for (std::int32_t x = 0; x < workingWidth; ++x) {
        const std::int64_t fx = static_cast<std::int64_t>(x) * kOne * width / workingWidth;
        const std::int64_t sx = fx >> kFractionBits;
        ColumnTap& tap = taps[x];
        tap.left = static_cast<std::size_t>(sx) * kBytes;
        tap.right = sx < width - 1 ? tap.left + kBytes : tap.left;
        tap.weight = static_cast<std::int32_t>(fx & kFractionMask);
    }
    if (bands <= 1) {
        MakeWorkingLines<kBytes>(pixels, width, height, working, workingWidth, workingHeight,
                                 taps.get(), tables, mixed.get(), mixed.get() + workingWidth, 0,
                                 workingHeight);
        return 1;
    }
    // On the run's threads the lines go in sub-bands, each taken by the next
    // thread free and mixed with that thread's own two rows. A sub-band
    // starts with nothing mixed, so each line is computed from the same
    // source rows with the same sums as in one pass over all lines, whoever
    // computes it; each line is written by one sub-band only.
    const std::int32_t subBands = std::min(bands * kBandsPerThread, workingHeight);
    std::atomic<std::int32_t> next{0};
    auto band = [&](std::int32_t part) {
        std::int32_t* upper = mixed.get() + std::int64_t{2} * part * workingWidth;
        std::int32_t sub = 0;
        while (NextBand(&next, subBands, &sub)) {
            std::int32_t first = 0, end = 0;
            RowBand(workingHeight, subBands, sub, &first, &end);
            MakeWorkingLines<kBytes>(pixels, width, height, working, workingWidth, workingHeight,
                                     taps.get(), tables, upper, upper + workingWidth, first, end);
        }
    };
    RunParts(workers, bands, band);
    return 1;
}

}  // namespace

std::int32_t MakeWorkingImage(const std::uint8_t* pixels, std::int32_t width, std::int32_t height,
                              std::int32_t bitsPerPixel, std::uint8_t* working,
                              std::int32_t workingWidth, std::int32_t workingHeight) {
    if (width <= 0 || height <= 0 || workingWidth <= 0 || workingHeight <= 0) return 1;
    if (bitsPerPixel == 24)
        return MakeWorkingImageOf<3>(pixels, width, height, working, workingWidth, workingHeight);
    if (bitsPerPixel == 8)
        return MakeWorkingImageOf<1>(pixels, width, height, working, workingWidth, workingHeight);
    return 1;
}
