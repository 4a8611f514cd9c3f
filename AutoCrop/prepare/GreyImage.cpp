// The grey image and the working image: tone mapping of the caller's pixels and
// bilinear resampling to the working size.
#include "AutoCrop/prepare/Prepare.h"

#include <cmath>
#include <cstddef>
#include <cstdint>

#include "AutoCrop/pipeline/Types.h"

namespace {

constexpr double kToneExponent = 7.0;
// Just short of one half, so that an exact half of the curve is not rounded up.
constexpr double kToneOffset = 0.499999;

// T[i] = 255 * (i / 255)^7 + 0.499999, truncated: everything but the brightest
// values falls towards 0.
void BuildToneTable(std::uint8_t table[256]) {
    for (int i = 0; i < 256; ++i) {
        const double v = 255.0 * std::pow(static_cast<double>(i) / 255.0, kToneExponent) + kToneOffset;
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
