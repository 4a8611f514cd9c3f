#include <algorithm>
#include <cstring>

#include "AutoCrop/pipeline/Pipeline.h"
#include "AutoCrop/prepare/Prepare.h"
#include "AutoCrop/threads/Workers.h"

namespace {

inline std::size_t At(std::int32_t x, std::int32_t y, std::int32_t width) {
    return static_cast<std::size_t>(y) * static_cast<std::size_t>(width) +
           static_cast<std::size_t>(x);
}

// Lines that touch foreground within the band depth of each side. A line stops
// at its first 0; images narrower than the depth are scanned over their width.
void CountBorderLines(const std::uint8_t* map, std::int32_t width, std::int32_t height,
                      BorderBands* bands) {
    const std::int32_t dx = std::min(kBandDepth, width);
    const std::int32_t dy = std::min(kBandDepth, height);
    std::int32_t left = 0, right = 0, top = 0, bottom = 0;
    for (std::int32_t y = 0; y < height; ++y) {
        for (std::int32_t x = 0; x < dx; ++x)
            if (map[At(x, y, width)] == 0) {
                ++left;
                break;
            }
        for (std::int32_t x = width - 1; x >= width - dx; --x)
            if (map[At(x, y, width)] == 0) {
                ++right;
                break;
            }
    }
    for (std::int32_t x = 0; x < width; ++x) {
        for (std::int32_t y = 0; y < dy; ++y)
            if (map[At(x, y, width)] == 0) {
                ++top;
                break;
            }
        for (std::int32_t y = height - 1; y >= height - dy; --y)
            if (map[At(x, y, width)] == 0) {
                ++bottom;
                break;
            }
    }
    bands->count[kBorderLeft] = left;
    bands->count[kBorderRight] = right;
    bands->count[kBorderTop] = top;
    bands->count[kBorderBottom] = bottom;
}

// Sets the band of one side to background; a band wider than the image is
// erased over the whole image.
void EraseBand(std::uint8_t* map, std::int32_t width, std::int32_t height, std::int32_t side,
               std::int32_t bandWidth) {
    if (bandWidth <= 0) return;
    if (side == kBorderLeft || side == kBorderRight) {
        const std::int32_t n = std::min(bandWidth, width);
        const std::int32_t x0 = side == kBorderLeft ? 0 : width - n;
        for (std::int32_t y = 0; y < height; ++y)
            std::memset(map + At(x0, y, width), 255, static_cast<std::size_t>(n));
    } else {
        const std::int32_t n = std::min(bandWidth, height);
        const std::int32_t y0 = side == kBorderTop ? 0 : height - n;
        std::memset(map + At(0, y0, width), 255,
                    static_cast<std::size_t>(n) * static_cast<std::size_t>(width));
    }
}

// Loops of this fixed length over buffers that do not overlap (__restrict)
// become vector code.
constexpr std::size_t kLanes = 16;

// Sets foreground where the working image is dark.
void MarkDarkPixels(const std::uint8_t* __restrict working, std::uint8_t* __restrict map,
                    std::size_t size) {
    std::size_t i = 0;
    for (; i + kLanes <= size; i += kLanes)
        for (std::size_t j = 0; j < kLanes; ++j)
            map[i + j] = working[i + j] < kDarkThreshold ? std::uint8_t{0} : map[i + j];
    for (; i < size; ++i)
        if (working[i] < kDarkThreshold) map[i] = 0;
}

// One row of the horizontal step of the closing: 0xFF where the pixel and its
// left and right neighbours (those inside the row) are all 255, else 0.
void AllBackgroundAcross(const std::uint8_t* __restrict in, std::uint8_t* __restrict out,
                         std::size_t w) {
    if (w == 1) {
        out[0] = in[0] == 255 ? 0xFF : 0;
        return;
    }
    out[0] = in[0] == 255 && in[1] == 255 ? 0xFF : 0;
    out[w - 1] = in[w - 2] == 255 && in[w - 1] == 255 ? 0xFF : 0;
    std::size_t x = 1;
    for (; x + kLanes < w; x += kLanes)
        for (std::size_t j = 0; j < kLanes; ++j) {
            const std::size_t i = x + j;
            out[i] = (in[i - 1] & in[i] & in[i + 1]) == 255 ? 0xFF : 0;
        }
    for (; x + 1 < w; ++x) out[x] = (in[x - 1] & in[x] & in[x + 1]) == 255 ? 0xFF : 0;
}

// out = 0 where all three rows hold 0xFF, else 255.
void AllBackgroundDown(const std::uint8_t* __restrict a, const std::uint8_t* __restrict b,
                       const std::uint8_t* __restrict c, std::uint8_t* __restrict out,
                       std::size_t w) {
    std::size_t x = 0;
    for (; x + kLanes <= w; x += kLanes)
        for (std::size_t j = 0; j < kLanes; ++j)
            out[x + j] = static_cast<std::uint8_t>(~(a[x + j] & b[x + j] & c[x + j]));
    for (; x < w; ++x) out[x] = static_cast<std::uint8_t>(~(a[x] & b[x] & c[x]));
}

// The two steps of the closing over rows first ... end - 1.
void ClosingAcross(const std::uint8_t* image, std::uint8_t* scratch, std::size_t w,
                   std::size_t first, std::size_t end) {
    for (std::size_t y = first; y < end; ++y)
        AllBackgroundAcross(image + y * w, scratch + y * w, w);
}

void ClosingDown(const std::uint8_t* scratch, std::uint8_t* image, std::size_t w, std::size_t h,
                 std::size_t first, std::size_t end) {
    for (std::size_t y = first; y < end; ++y) {
        const std::uint8_t* above = scratch + (y > 0 ? y - 1 : y) * w;
        const std::uint8_t* below = scratch + (y + 1 < h ? y + 1 : y) * w;
        AllBackgroundDown(above, scratch + y * w, below, image + y * w, w);
    }
}

// Below this many pixels a map's row work keeps to the caller's thread.
constexpr std::int64_t kSplitPixels = std::int64_t{1} << 14;

// The row bands a map of width x height is cut into for the run's threads:
// one per thread, 1 (no split) without a group or for a small map.
std::int32_t MapBands(const WorkerGroup* workers, std::int32_t width, std::int32_t height) {
    if (static_cast<std::int64_t>(width) * height < kSplitPixels) return 1;
    return std::max(1, std::min(GroupThreads(workers), height));
}

}  // namespace

// The window test is separable: all nine pixels are 255 exactly when, in each
// of the three rows, the pixel and its row neighbours are. The first step
// writes that row test into scratch, the second combines three rows of it into
// the image. The straightforward form (reference/) sums each window.
//
// On the run's threads each step goes in row bands: the first step's row y
// reads only image row y and writes only scratch row y; the second starts when
// the whole scratch is written, reads only scratch and writes only image row
// y. So every byte is computed from the same bytes as in the loops on one
// thread, and no band reads what another writes in the same step.
void ClosingPass(std::uint8_t* image, std::uint8_t* scratch, std::int32_t width,
                 std::int32_t height) {
    if (width <= 0 || height <= 0) return;
    const std::size_t w = static_cast<std::size_t>(width);
    const std::size_t h = static_cast<std::size_t>(height);
    WorkerGroup* const workers = CurrentWorkers();
    const std::int32_t bands = MapBands(workers, width, height);
    if (bands <= 1) {
        ClosingAcross(image, scratch, w, 0, h);
        ClosingDown(scratch, image, w, h, 0, h);
        return;
    }
    auto across = [&](std::int32_t first, std::int32_t end) {
        ClosingAcross(image, scratch, w, static_cast<std::size_t>(first),
                      static_cast<std::size_t>(end));
    };
    RunRowBands(workers, height, bands, across);
    auto down = [&](std::int32_t first, std::int32_t end) {
        ClosingDown(scratch, image, w, h, static_cast<std::size_t>(first),
                    static_cast<std::size_t>(end));
    };
    RunRowBands(workers, height, bands, down);
}

void EraseBorderBands(std::uint8_t* map, std::int32_t width, std::int32_t height,
                      BorderBands* bands) {
    CountBorderLines(map, width, height, bands);
    const std::int32_t quarter = std::min(width, height) / 4;
    typedef std::int32_t (*Detector)(const std::uint8_t*, std::int32_t, std::int32_t, std::int32_t,
                                     std::int32_t*);
    const Detector detectors[4] = {FindLeftBand, FindRightBand, FindTopBand, FindBottomBand};
    // Each detector sees the bands of the sides before it already erased.
    for (std::int32_t side = 0; side < 4; ++side) {
        if (bands->count[side] <= quarter) continue;
        std::int32_t offset = 0;
        const std::int32_t band = detectors[side](map, width, height, kBandDepth, &offset);
        bands->bandWidth[side] = band;
        bands->edgeOffset[side] = offset;
        EraseBand(map, width, height, side, band);
    }
}

std::int32_t PrepareForegroundMap(const std::uint8_t* working, std::int32_t width,
                                  std::int32_t height, Buffer<std::uint8_t>& edgeMap,
                                  BorderBands* bands, std::int32_t* edgeThreshold,
                                  const DebugSink* sink) {
    *bands = BorderBands{};
    const std::int64_t size = static_cast<std::int64_t>(width) * height;
    edgeMap = AllocArray<std::uint8_t>(size, false);
    if (!edgeMap) return -1;
    std::uint8_t* map = edgeMap.get();

    const std::int32_t t = BuildEdgeMap(working, map, height, width);
    if (edgeThreshold != nullptr) *edgeThreshold = t;
    TraceImage(sink, "edges", map, width, height);

    // Pixel by pixel, so in row bands on the run's threads, each band reading
    // and writing only its own rows.
    WorkerGroup* const workers = CurrentWorkers();
    const std::int32_t rowBands = MapBands(workers, width, height);
    if (rowBands <= 1) {
        MarkDarkPixels(working, map, static_cast<std::size_t>(size));
    } else {
        auto dark = [&](std::int32_t first, std::int32_t end) {
            const std::size_t at =
                static_cast<std::size_t>(first) * static_cast<std::size_t>(width);
            MarkDarkPixels(working + at, map + at,
                           static_cast<std::size_t>(end - first) * static_cast<std::size_t>(width));
        };
        RunRowBands(workers, height, rowBands, dark);
    }
    EraseBorderBands(map, width, height, bands);

    Buffer<std::uint8_t> scratch = AllocArray<std::uint8_t>(size, false);
    if (!scratch) return -1;
    ClosingPass(map, scratch.get(), width, height);
    ClosingPass(map, scratch.get(), width, height);
    return 1;
}
