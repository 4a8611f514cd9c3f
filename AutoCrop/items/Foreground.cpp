// The foreground map: a working pixel is foreground where it differs from the
// lid model by more than the lid's threshold. The scanner's and a book's edges
// show as bands along the border that differ from the lid along their whole
// length in one tone of their own; they are found and cleared, all but what
// an item lying over a band shows against the band's tone.
#include <algorithm>
#include <cstdlib>
#include <cstring>

#include "AutoCrop/items/ItemsStages.h"
#include "AutoCrop/items/LidFit.h"
#include "AutoCrop/threads/Workers.h"

namespace kel {
namespace items {

namespace {

// A border line is part of a band when this share of it differs from the lid.
constexpr double kBandShare = 0.9;
// ... and at least this share of it (an item may lie over the rest) lies
// within kBandUniformRange levels (or two thresholds) of the line's median.
constexpr double kBandUniformShare = 0.5;
constexpr double kBandUniformRange = 6.0;

}  // namespace

StageStatus MakeForeground(const WorkingImage& work, const LidModel& lid, std::int32_t maxBandPx,
                           Buffer<std::uint8_t>* foreground, Bands* bands) {
    const std::int32_t W = work.width, H = work.height;
    const std::size_t w = static_cast<std::size_t>(W);
    *foreground = AllocArray<std::uint8_t>(static_cast<std::int64_t>(W) * H, false);
    if (!*foreground) return StageStatus::OutOfMemory;
    std::uint8_t* fg = foreground->get();
    // Each row on its own: in bands, one per thread.
    WorkerGroup* workers = CurrentWorkers();
    auto differs = [&](std::int32_t first, std::int32_t end) {
        for (std::int32_t y = first; y < end; ++y)
            for (std::int32_t x = 0; x < W; ++x)
                fg[static_cast<std::size_t>(y) * w + static_cast<std::size_t>(x)] =
                    LidDifference(work, lid, x, y) > lid.threshold ? 1 : 0;
    };
    RunRowBands(workers, H, std::min(GroupThreads(workers), std::max(H, 1)), differs);

    // Bands: border lines that differ from the lid along nearly all their
    // length (the ends are left out, where a band of the next side crosses).
    const std::int32_t limitX = std::min(maxBandPx, W / 4), limitY = std::min(maxBandPx, H / 4);
    // A band line differs from the lid along nearly all its length and keeps
    // one tone along it (prints that fill the border lines do not).
    const double uniformRange = std::max(kBandUniformRange, 2.0 * lid.threshold);
    auto bandLine = [&](bool row, std::int32_t line) {
        const std::int32_t k0 = row ? std::min(limitX, W / 4) : std::min(limitY, H / 4);
        const std::int32_t k1 = (row ? W : H) - k0;
        if (k1 <= k0) return false;
        std::int32_t differ = 0, hist[256] = {};
        for (std::int32_t k = k0; k < k1; ++k) {
            const std::size_t i =
                row ? static_cast<std::size_t>(line) * w + static_cast<std::size_t>(k)
                    : static_cast<std::size_t>(k) * w + static_cast<std::size_t>(line);
            differ += fg[i];
            ++hist[Luma(row ? work.at(k, line) : work.at(line, k), work.channels)];
        }
        const std::int32_t n = k1 - k0;
        if (differ < kBandShare * n) return false;
        std::int32_t median = 0, seen = 0;
        while (median < 255 && 2 * (seen + hist[median]) < n) seen += hist[median++];
        std::int32_t near = 0;
        for (std::int32_t v = 0; v < 256; ++v)
            if (std::abs(v - median) <= uniformRange) near += hist[v];
        return near >= kBandUniformShare * n;
    };
    *bands = Bands();
    while (bands->top < limitY && bandLine(true, bands->top)) ++bands->top;
    while (bands->bottom < limitY && bandLine(true, H - 1 - bands->bottom)) ++bands->bottom;
    while (bands->left < limitX && bandLine(false, bands->left)) ++bands->left;
    while (bands->right < limitX && bandLine(false, W - 1 - bands->right)) ++bands->right;
    // A band's inner edge falls inside a block: one more line is cleared.
    auto clearRows = [&](std::int32_t y0, std::int32_t y1) {
        for (std::int32_t y = std::max(0, y0); y < std::min(H, y1); ++y)
            std::memset(fg + static_cast<std::size_t>(y) * w, 0, w);
    };
    auto clearColumns = [&](std::int32_t x0, std::int32_t x1) {
        for (std::int32_t y = 0; y < H; ++y)
            for (std::int32_t x = std::max(0, x0); x < std::min(W, x1); ++x)
                fg[static_cast<std::size_t>(y) * w + static_cast<std::size_t>(x)] = 0;
    };
    const Bands found = *bands;
    if (bands->top > 0) clearRows(0, ++bands->top);
    if (bands->bottom > 0) clearRows(H - (++bands->bottom), H);
    if (bands->left > 0) clearColumns(0, ++bands->left);
    if (bands->right > 0) clearColumns(W - (++bands->right), W);

    // Items lying over a band: on each band line, from the inside out, what
    // differs from the line's own tone (its median per channel) and touches
    // foreground on the line further in (across the cleared line for the
    // first) is foreground again.
    const std::int32_t C = work.channels;
    auto at = [&](bool row, std::int32_t line, std::int32_t k) -> std::uint8_t& {
        return row ? fg[static_cast<std::size_t>(line) * w + static_cast<std::size_t>(k)]
                   : fg[static_cast<std::size_t>(k) * w + static_cast<std::size_t>(line)];
    };
    auto overBand = [&](bool row, std::int32_t line, std::int32_t inner) {
        const std::int32_t length = row ? W : H;
        std::int32_t hist[3][256] = {};
        for (std::int32_t k = 0; k < length; ++k) {
            const std::uint8_t* p = row ? work.at(k, line) : work.at(line, k);
            for (std::int32_t ch = 0; ch < C; ++ch) ++hist[ch][p[ch]];
        }
        std::int32_t median[3] = {0, 0, 0};
        for (std::int32_t ch = 0; ch < C; ++ch) {
            std::int32_t seen = 0;
            while (median[ch] < 255 && 2 * (seen + hist[ch][median[ch]]) < length)
                seen += hist[ch][median[ch]++];
        }
        for (std::int32_t k = 0; k < length; ++k) {
            bool touches = false;
            for (std::int32_t d = -1; d <= 1; ++d)
                if (k + d >= 0 && k + d < length && at(row, inner, k + d)) touches = true;
            if (!touches) continue;
            const std::uint8_t* p = row ? work.at(k, line) : work.at(line, k);
            std::int32_t worst = 0;
            for (std::int32_t ch = 0; ch < C; ++ch)
                worst = std::max(worst, std::abs(p[ch] - median[ch]));
            // What matches the lid is no item over the band but the lid
            // beside it: a page along the border passes for a band of its own
            // tone, and the lid next to it differs from that.
            if (worst > lid.threshold &&
                LidDifference(work, lid, row ? k : line, row ? line : k) > lid.threshold)
                at(row, line, k) = 1;
        }
    };
    // The first band line looks across the cleared line; the others at the
    // line just inside them.
    if (found.top > 0 && found.top + 1 < H)
        for (std::int32_t y = found.top - 1; y >= 0; --y)
            overBand(true, y, y == found.top - 1 ? y + 2 : y + 1);
    if (found.bottom > 0 && found.bottom + 1 < H)
        for (std::int32_t y = H - found.bottom; y < H; ++y)
            overBand(true, y, y == H - found.bottom ? y - 2 : y - 1);
    if (found.left > 0 && found.left + 1 < W)
        for (std::int32_t x = found.left - 1; x >= 0; --x)
            overBand(false, x, x == found.left - 1 ? x + 2 : x + 1);
    if (found.right > 0 && found.right + 1 < W)
        for (std::int32_t x = W - found.right; x < W; ++x)
            overBand(false, x, x == W - found.right ? x - 2 : x - 1);
    return StageStatus::Done;
}

}  // namespace items
}  // namespace kel
