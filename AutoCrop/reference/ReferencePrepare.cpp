// The straightforward forms of the image preparation.
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstring>

#include "AutoCrop/pipeline/Types.h"
#include "AutoCrop/prepare/Prepare.h"
#include "AutoCrop/reference/Reference.h"

// Converts the entire source to grey at full size before any scaling. The only failure is lack of
// memory: a size or pixel depth it does not handle returns 1 with working unwritten, so 1 alone
// does not prove that there is an image.
std::int32_t MakeWorkingImageReference(const std::uint8_t* pixels, std::int32_t width,
                                       std::int32_t height, std::int32_t bitsPerPixel,
                                       std::uint8_t* working, std::int32_t workingWidth,
                                       std::int32_t workingHeight) {
    // Other pixel sizes write nothing, like ConvertToGrey.
    if (width <= 0 || height <= 0 || workingWidth <= 0 || workingHeight <= 0) return 1;
    if (bitsPerPixel != 8 && bitsPerPixel != 24) return 1;
    Buffer<std::uint8_t> grey =
        AllocArray<std::uint8_t>(static_cast<std::int64_t>(width) * height, false);
    if (!grey) return -1;
    ConvertToGrey(pixels, grey.get(), width, height, bitsPerPixel);
    // Equal sizes are copied, so the grey values reach the working image unchanged by any
    // resampling.
    if (workingWidth == width && workingHeight == height)
        std::memcpy(working, grey.get(),
                    static_cast<std::size_t>(width) * static_cast<std::size_t>(height));
    else
        ResampleGrey(grey.get(), width, height, working, workingWidth, workingHeight);
    return 1;
}

// Computes a Sobel gradient for the inner pixels, picks a threshold from its histogram and
// rewrites the map as 0 for an edge and 255 for none. Returns the threshold, or 0 for an empty
// image.
std::int32_t BuildEdgeMapReference(const std::uint8_t* working, std::uint8_t* edgeMap,
                                   std::int32_t height, std::int32_t width) {
    if (width <= 0 || height <= 0) return 0;
    const std::size_t w = static_cast<std::size_t>(width);
    const std::size_t h = static_cast<std::size_t>(height);
    const std::size_t total = w * h;
    // Border pixels keep magnitude 0.
    std::memset(edgeMap, 0, total);

    // Only inner pixels are counted, so the zeros of the border do not weigh on the threshold.
    std::uint32_t histogram[256] = {};
    // Written as y + 1 < h because h - 1 would be risky in unsigned arithmetic. An image under 3
    // pixels high or wide has no inner pixels.
    for (std::size_t y = 1; y + 1 < h; ++y) {
        const std::uint8_t* above = working + (y - 1) * w;
        const std::uint8_t* row = working + y * w;
        const std::uint8_t* below = working + (y + 1) * w;
        std::uint8_t* out = edgeMap + y * w;
        for (std::size_t x = 1; x + 1 < w; ++x) {
            const std::int32_t gy = (below[x - 1] + 2 * below[x] + below[x + 1]) -
                                    (above[x - 1] + 2 * above[x] + above[x + 1]);
            const std::int32_t gx = (above[x + 1] + 2 * row[x + 1] + below[x + 1]) -
                                    (above[x - 1] + 2 * row[x - 1] + below[x - 1]);
            // At most 2 * 1020^2: no overflow in 32 bits.
            const std::int32_t squared = gx * gx + gy * gy;
            // Dividing by 4 undoes the kernel's weights 1, 2, 1. A vertical step from 0 to 100
            // gives gx 400 and gy 0, hence a magnitude of 100.
            const double m = std::sqrt(static_cast<double>(squared)) / 4.0;
            // The clamp keeps the value in a byte and in the histogram: gx 1020 with gy 510 gives
            // about 285, stored as 255.
            const std::uint8_t magnitude =
                m >= 255.0 ? std::uint8_t{255} : static_cast<std::uint8_t>(RoundToNearest(m));
            out[x] = magnitude;
            ++histogram[magnitude];
        }
    }

    // The comparison below is strict, so a magnitude equal to the threshold is an edge: with t at
    // 20, 19 becomes 255 and 20 becomes 0.
    const std::int32_t t = EdgeThreshold(histogram);
    // The border, magnitude 0, becomes "no edge" whenever t > 0.
    for (std::size_t i = 0; i < total; ++i)
        edgeMap[i] =
            static_cast<std::int32_t>(edgeMap[i]) < t ? std::uint8_t{255} : std::uint8_t{0};
    return t;
}

// Writes 0 where the whole 3 by 3 window is 255 and 255 elsewhere, so a single pass also swaps the
// meaning of the two values.
void ClosingPassReference(std::uint8_t* image, std::uint8_t* scratch, std::int32_t width,
                          std::int32_t height) {
    if (width <= 0 || height <= 0) return;
    std::memcpy(scratch, image, static_cast<std::size_t>(width) * static_cast<std::size_t>(height));
    const std::size_t w = static_cast<std::size_t>(width);
    for (std::int32_t y = 0; y < height; ++y) {
        // The window is cut at the image edge instead of padded, so in a larger image a corner
        // looks at 4 pixels and needs a sum of 1020, while an inner pixel looks at 9 and needs
        // 2295.
        const std::int32_t y0 = y > 0 ? y - 1 : 0, y1 = y + 1 < height ? y + 1 : height - 1;
        for (std::int32_t x = 0; x < width; ++x) {
            const std::int32_t x0 = x > 0 ? x - 1 : 0, x1 = x + 1 < width ? x + 1 : width - 1;
            // The window's sum reaches its pixel count times 255 exactly when
            // every pixel of the window is 255.
            std::int32_t sum = 0, pixels = 0;
            for (std::int32_t v = y0; v <= y1; ++v)
                for (std::int32_t u = x0; u <= x1; ++u) {
                    sum += scratch[static_cast<std::size_t>(v) * w + static_cast<std::size_t>(u)];
                    ++pixels;
                }
            image[static_cast<std::size_t>(y) * w + static_cast<std::size_t>(x)] =
                sum >= pixels * 255 ? std::uint8_t{0} : std::uint8_t{255};
        }
    }
}
