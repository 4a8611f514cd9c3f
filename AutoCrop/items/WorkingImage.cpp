#include <algorithm>
#include <cstring>

#include "AutoCrop/items/ItemsStages.h"
#include "AutoCrop/threads/Workers.h"

namespace kel {
namespace items {

namespace {
// About 50 working pixels per inch: half a millimetre per pixel, fine enough
// to keep a gap of a few millimetres open and coarse enough to stay small.
constexpr std::uint32_t kWorkingDpi = 50;
// Rows summed into 16-bit accumulators before they could overflow.
constexpr std::int32_t kMaxRowsPerBlock = 256;
// From this block size on, every second row of a block is summed.
constexpr std::int32_t kSparseFactor = 4;
// acc[i] += src[i]; the two never overlap, which lets the loop run in vectors.
// acc[i] = src[i], widened.
void CopyRow(const std::uint8_t* __restrict src, std::uint16_t* __restrict acc, std::size_t n) {
    constexpr std::size_t kChunk = 32;
    std::size_t i = 0;
    for (; i + kChunk <= n; i += kChunk)
        for (std::size_t k = 0; k < kChunk; ++k) acc[i + k] = src[i + k];
    for (; i < n; ++i) acc[i] = src[i];
}

// Blocks of a fixed size, so that the compiler's cheapest vectoriser takes them.
void AddRow(const std::uint8_t* __restrict src, std::uint16_t* __restrict acc, std::size_t n) {
    constexpr std::size_t kChunk = 32;
    std::size_t i = 0;
    for (; i + kChunk <= n; i += kChunk)
        for (std::size_t k = 0; k < kChunk; ++k)
            acc[i + k] = static_cast<std::uint16_t>(acc[i + k] + src[i + k]);
    for (; i < n; ++i) acc[i] = static_cast<std::uint16_t>(acc[i] + src[i]);
}

// Working row `by`: the block row's source rows summed into rowSum (every
// rowStep-th), then each block's mean, rounded.
void AverageBlockRow(const SourceView& view, std::int32_t f, std::int32_t rowStep, std::int32_t by,
                     std::size_t W, std::uint16_t* rowSum, std::uint8_t* pixels) {
    const std::size_t C = static_cast<std::size_t>(view.channels);
    const std::size_t rowBytes = static_cast<std::size_t>(view.width) * C;
    const std::int32_t y0 = by * f;
    // Very large blocks are averaged over their first rows only.
    const std::int32_t rows = std::min({f, view.height - y0, kMaxRowsPerBlock});
    CopyRow(view.row(y0), rowSum, rowBytes);
    for (std::int32_t y = y0 + rowStep; y < y0 + rows; y += rowStep)
        AddRow(view.row(y), rowSum, rowBytes);
    std::uint8_t* out = pixels + static_cast<std::size_t>(by) * W * C;
    for (std::size_t bx = 0; bx < W; ++bx) {
        const std::size_t x0 = bx * static_cast<std::size_t>(f);
        const std::size_t x1 =
            std::min(static_cast<std::size_t>(view.width), x0 + static_cast<std::size_t>(f));
        const std::uint64_t n = static_cast<std::uint64_t>(x1 - x0) *
                                static_cast<std::uint64_t>((rows + rowStep - 1) / rowStep);
        // The mean, rounded: a multiplication by the reciprocal, which the
        // one count of all full blocks shares.
        const double inverse = 1.0 / static_cast<double>(n);
        const double half = 0.5 * static_cast<double>(n);
        const std::uint16_t* p = rowSum + x0 * C;
        if (C == 3) {
            std::uint64_t s0 = 0, s1 = 0, s2 = 0;
            for (std::size_t x = x0; x < x1; ++x, p += 3) {
                s0 += p[0];
                s1 += p[1];
                s2 += p[2];
            }
            out[bx * 3] = static_cast<std::uint8_t>((static_cast<double>(s0) + half) * inverse);
            out[bx * 3 + 1] = static_cast<std::uint8_t>((static_cast<double>(s1) + half) * inverse);
            out[bx * 3 + 2] = static_cast<std::uint8_t>((static_cast<double>(s2) + half) * inverse);
        } else {
            std::uint64_t s0 = 0;
            for (std::size_t x = x0; x < x1; ++x) s0 += p[x - x0];
            out[bx] = static_cast<std::uint8_t>((static_cast<double>(s0) + half) * inverse);
        }
    }
}

}  // namespace

std::int64_t WorkingFactor(std::uint32_t dpi) {
    const std::uint64_t f = (std::uint64_t{dpi} + kWorkingDpi / 2) / kWorkingDpi;
    return std::max<std::int64_t>(static_cast<std::int64_t>(f), 1);
}

StageStatus MakeItemsWorkingImage(const SourceView& view, std::int32_t factor, WorkingImage* work) {
    const std::int32_t f = std::max(1, factor);
    work->factor = f;
    work->channels = view.channels;
    // In 64 bits: a width near 2^31 plus a large block would wrap.
    work->width = static_cast<std::int32_t>((std::int64_t{view.width} + f - 1) / f);
    work->height = static_cast<std::int32_t>((std::int64_t{view.height} + f - 1) / f);
    const std::size_t C = static_cast<std::size_t>(view.channels);
    const std::size_t W = static_cast<std::size_t>(work->width);
    const std::size_t rowBytes = static_cast<std::size_t>(view.width) * C;
    // Rows of blocks in bands, one per thread: every band sums into its own
    // row of accumulators and writes its own working rows.
    WorkerGroup* workers = CurrentWorkers();
    const std::int32_t bands = std::min(GroupThreads(workers), std::max(work->height, 1));
    work->pixels = AllocArray<std::uint8_t>(
        static_cast<std::int64_t>(W * static_cast<std::size_t>(work->height) * C), false);
    Buffer<std::uint16_t> rowSums =
        AllocArray<std::uint16_t>(static_cast<std::int64_t>(rowBytes) * bands, false);
    if (!work->pixels || !rowSums) return StageStatus::OutOfMemory;

    // Large blocks average every second row: the sum of half the pixels is
    // as good an estimate and reads half the source.
    const std::int32_t rowStep = f >= kSparseFactor ? 2 : 1;
    auto band = [&](std::int32_t part) {
        std::int32_t first = 0, end = 0;
        RowBand(work->height, bands, part, &first, &end);
        std::uint16_t* rowSum = rowSums.get() + static_cast<std::size_t>(part) * rowBytes;
        for (std::int32_t by = first; by < end; ++by)
            AverageBlockRow(view, f, rowStep, by, W, rowSum, work->pixels.get());
    };
    RunParts(workers, bands, band);
    return StageStatus::Done;
}

}  // namespace items
}  // namespace kel
