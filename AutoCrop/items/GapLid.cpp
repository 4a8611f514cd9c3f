// The lid between items that fill the glass: prints laid edge to edge up to
// the scan's border leave no lid along it, only in the gaps between them. A
// gap runs straight across the whole scan, so lines across it, turned by a
// few degrees, whose pixels are flat along nearly their whole length are
// lid; cut into segments they give samples for the border lid's surface fit
// (LidFit.h), which fits only the terms the lines' spread can tell.
#include <algorithm>
#include <cmath>
#include <new>
#include <vector>

#include "AutoCrop/items/ItemsStages.h"
#include "AutoCrop/items/LidFit.h"
#include "AutoCrop/threads/Workers.h"

namespace kel {
namespace items {

namespace {

// A working pixel is flat when its 3 x 3 neighbourhood spans at most this many levels.
constexpr std::int32_t kFlatRange = 3;
// The lid between items that reach every side: lines across the scan, turned
// by up to kGapAngleSteps steps of kGapAngleStepDegrees either way, whose
// working pixels are flat along this share of their length.
constexpr std::int32_t kGapAngleSteps = 6;
constexpr double kGapAngleStepDegrees = 0.5;
constexpr double kGapLineShare = 0.8;
// The channels of a pixel side by side in fields of this many bits of a
// 64-bit word, so that one addition sums them all: a field holds the sum of
// kMaxInFields bytes without carrying into the next.
constexpr std::int32_t kValueBits = 21;
constexpr std::uint64_t kValueMask = (std::uint64_t(1) << kValueBits) - 1;
constexpr std::int32_t kMaxInFields = static_cast<std::int32_t>(kValueMask / 255);

}  // namespace

StageStatus EstimateLidFromGaps(const WorkingImage& work, double pixelsPerMm, LidModel* lid) {
    const std::int32_t W = work.width, H = work.height, C = work.channels;
    lid->channels = C;
    lid->width = W;
    lid->height = H;
    lid->agreement = 0.0;
    lid->columnOffset = AllocArray<float>(W);
    lid->rowOffset = AllocArray<float>(H);
    const std::size_t w = static_cast<std::size_t>(W);
    Buffer<std::uint8_t> flat = AllocArray<std::uint8_t>(static_cast<std::int64_t>(W) * H);
    if (!lid->columnOffset || !lid->rowOffset || !flat) return StageStatus::OutOfMemory;
    // The lumas once (kept for the samples), then the 3 x 3 spans: the range
    // of three rows' minima and maxima over three columns.
    Buffer<std::uint8_t> luma;
    {
        const std::size_t size = w * static_cast<std::size_t>(H);
        luma = AllocArray<std::uint8_t>(static_cast<std::int64_t>(size), false);
        Buffer<std::uint8_t> rowLo =
            AllocArray<std::uint8_t>(static_cast<std::int64_t>(size), false);
        Buffer<std::uint8_t> rowHi =
            AllocArray<std::uint8_t>(static_cast<std::int64_t>(size), false);
        if (!luma || !rowLo || !rowHi) return StageStatus::OutOfMemory;
        for (std::int32_t y = 0; y < H; ++y)
            for (std::int32_t x = 0; x < W; ++x)
                luma[static_cast<std::size_t>(y) * w + static_cast<std::size_t>(x)] =
                    static_cast<std::uint8_t>(Luma(work.at(x, y), C));
        for (std::size_t y = 0; y < static_cast<std::size_t>(H); ++y)
            for (std::size_t x = 1; x + 1 < w; ++x) {
                const std::uint8_t* p = luma.get() + y * w + x;
                rowLo[y * w + x] = std::min(std::min(p[-1], p[0]), p[1]);
                rowHi[y * w + x] = std::max(std::max(p[-1], p[0]), p[1]);
            }
        for (std::size_t y = 1; y + 1 < static_cast<std::size_t>(H); ++y)
            for (std::size_t x = 1; x + 1 < w; ++x) {
                const std::size_t i = y * w + x;
                const std::int32_t lo = std::min(std::min(rowLo[i - w], rowLo[i]), rowLo[i + w]);
                const std::int32_t hi = std::max(std::max(rowHi[i - w], rowHi[i]), rowHi[i + w]);
                flat[i] = hi - lo <= kFlatRange ? 1 : 0;
            }
    }
    // Lines across the whole scan, turned by up to kGapAngleSteps steps of
    // kGapAngleStepDegrees, that are flat along nearly all their length: the
    // lid between items that reach the scan's sides. Each gives samples of
    // about kSegmentMm.
    const std::int32_t segment = std::max(4, static_cast<std::int32_t>(kSegmentMm * pixelsPerMm));
    // Per direction, the flat pixels of the lines' first l pixels per
    // position across: a stretch of a turned line that keeps its position
    // costs one difference.
    Buffer<std::int32_t> sums =
        AllocArray<std::int32_t>((static_cast<std::int64_t>(std::max(W, H)) + 1) * std::max(W, H));
    if (!sums) return StageStatus::OutOfMemory;
    // Per direction, the lines' pixels one after the other (pixel l of the
    // line at b across at b * length + l): the luma of a flat pixel (-1 where
    // not flat) and the channels in fields of kValueBits.
    const std::size_t size = w * static_cast<std::size_t>(H);
    Buffer<std::int16_t> lineLuma =
        AllocArray<std::int16_t>(static_cast<std::int64_t>(size), false);
    Buffer<std::uint64_t> lineValue =
        AllocArray<std::uint64_t>(static_cast<std::int64_t>(size), false);
    if (!lineLuma || !lineValue) return StageStatus::OutOfMemory;
    // Every turn of the lines on its own (in parallel when a group of threads
    // is current): first which of its lines are flat and how many samples
    // they give, from the sums; then, the samples' place known, the samples,
    // in the order of the directions and their turns.
    constexpr std::int32_t kTurns = 2 * kGapAngleSteps + 1;
    // A stretch of a turned line that keeps its position across, within one segment.
    struct Piece {
        std::int32_t l0, l1, at, segment;
    };
    struct Turn {
        std::vector<Piece> pieces;
        std::vector<char> flatLine;  // per line across
        std::size_t count = 0;       // its samples
        std::size_t first = 0;       // where they start
        bool failed = false;
    };
    Turn turns[2][kTurns];
    WorkerGroup* workers = CurrentWorkers();
    auto lengthOf = [&](std::int32_t rows) { return rows ? W : H; };
    auto acrossOf = [&](std::int32_t rows) { return rows ? H : W; };
    for (std::int32_t rows = 0; rows < 2; ++rows) {
        const std::int32_t length = lengthOf(rows), across = acrossOf(rows);
        const std::size_t cross = static_cast<std::size_t>(across);
        // Each line on its own: in bands of lines, one per thread.
        auto sumLines = [&](std::int32_t first, std::int32_t end) {
            for (std::int32_t b = first; b < end; ++b) {
                std::int32_t flatSoFar = 0;
                sums[static_cast<std::size_t>(b)] = 0;
                for (std::int32_t l = 0; l < length; ++l) {
                    flatSoFar +=
                        flat[rows ? static_cast<std::size_t>(b) * w + static_cast<std::size_t>(l)
                                  : static_cast<std::size_t>(l) * w + static_cast<std::size_t>(b)];
                    sums[static_cast<std::size_t>(l + 1) * cross + static_cast<std::size_t>(b)] =
                        flatSoFar;
                }
            }
        };
        RunRowBands(workers, across, std::min(GroupThreads(workers), std::max(across, 1)),
                    sumLines);
        auto measure = [&](std::int32_t part) {
            Turn& turn = turns[rows][part];
            try {
                const std::int32_t k = part - kGapAngleSteps;
                std::vector<std::int32_t> shift(static_cast<std::size_t>(length));
                const double t = std::tan(k * kGapAngleStepDegrees * kPi / 180.0);
                for (std::int32_t l = 0; l < length; ++l)
                    shift[static_cast<std::size_t>(l)] =
                        static_cast<std::int32_t>(std::lround((l - 0.5 * length) * t));
                for (std::int32_t l0 = 0; l0 < length;) {
                    const std::int32_t at = shift[static_cast<std::size_t>(l0)];
                    const std::int32_t end = std::min(length, (l0 / segment + 1) * segment);
                    std::int32_t l1 = l0 + 1;
                    while (l1 < end && shift[static_cast<std::size_t>(l1)] == at) ++l1;
                    turn.pieces.push_back(Piece{l0, l1, at, l0 / segment});
                    l0 = l1;
                }
                turn.flatLine.assign(cross, 0);
                const std::int32_t* const S = sums.get();
                auto flatIn = [&](const Piece& q, std::int32_t b) {
                    return S[static_cast<std::size_t>(q.l1) * cross + static_cast<std::size_t>(b)] -
                           S[static_cast<std::size_t>(q.l0) * cross + static_cast<std::size_t>(b)];
                };
                for (std::int32_t a = 0; a < across; ++a) {
                    // Line a reads position a + at, where that lies in the scan.
                    std::int32_t flats = 0;
                    for (const Piece& q : turn.pieces) {
                        const std::int32_t b = a + q.at;
                        if (b >= 0 && b < across) flats += flatIn(q, b);
                    }
                    if (flats < kGapLineShare * length) continue;
                    turn.flatLine[static_cast<std::size_t>(a)] = 1;
                    // A segment gives a sample when half its pixels are flat.
                    for (std::size_t p = 0; p < turn.pieces.size();) {
                        const std::int32_t seg = turn.pieces[p].segment;
                        const std::int32_t l0 = seg * segment;
                        const std::int32_t l1 = std::min(length, l0 + segment);
                        std::int32_t n = 0;
                        for (; p < turn.pieces.size() && turn.pieces[p].segment == seg; ++p) {
                            const std::int32_t b = a + turn.pieces[p].at;
                            if (b >= 0 && b < across) n += flatIn(turn.pieces[p], b);
                        }
                        if (n > 0 && 2 * n >= l1 - l0) ++turn.count;
                    }
                }
            } catch (const std::bad_alloc&) {
                turn.failed = true;
            }
        };
        RunParts(workers, kTurns, measure);
    }
    std::size_t total = 0;
    for (std::int32_t rows = 0; rows < 2; ++rows)
        for (Turn& turn : turns[rows]) {
            if (turn.failed) return StageStatus::OutOfMemory;
            turn.first = total;
            total += turn.count;
        }
    sums.reset();
    if (total == 0) return StageStatus::Done;
    Buffer<Sample> samples = AllocArray<Sample>(static_cast<std::int64_t>(total), false);
    // A segment's flat pixels, gathered: one segment's worth per turn, taken
    // here on the caller's thread before the turns split.
    struct Gathered {
        std::int32_t luma, l, b;
        std::uint64_t value;
    };
    Buffer<Gathered> gatheredAll =
        AllocArray<Gathered>(static_cast<std::int64_t>(kTurns) * segment, false);
    if (!samples || !gatheredAll) return StageStatus::OutOfMemory;
    for (std::int32_t rows = 0; rows < 2; ++rows) {
        const std::int32_t length = lengthOf(rows), across = acrossOf(rows);
        // Each line on its own: in bands of lines, one per thread.
        auto copyLines = [&](std::int32_t first, std::int32_t end) {
            for (std::int32_t b = first; b < end; ++b)
                for (std::int32_t l = 0; l < length; ++l) {
                    const std::size_t i =
                        rows ? static_cast<std::size_t>(b) * w + static_cast<std::size_t>(l)
                             : static_cast<std::size_t>(l) * w + static_cast<std::size_t>(b);
                    const std::size_t o =
                        static_cast<std::size_t>(b) * static_cast<std::size_t>(length) +
                        static_cast<std::size_t>(l);
                    const std::uint8_t* p = work.pixels.get() + i * static_cast<std::size_t>(C);
                    std::uint64_t value = 0;
                    for (std::int32_t ch = 0; ch < C; ++ch)
                        value |= static_cast<std::uint64_t>(p[ch]) << (kValueBits * ch);
                    lineLuma[o] = flat[i] ? static_cast<std::int16_t>(luma[i]) : std::int16_t(-1);
                    lineValue[o] = value;
                }
        };
        RunRowBands(workers, across, std::min(GroupThreads(workers), std::max(across, 1)),
                    copyLines);
        auto sample = [&](std::int32_t part) {
            const Turn& turn = turns[rows][part];
            Sample* out = samples.get() + turn.first;
            // Per segment, its flat pixels gathered and their lumas counted
            // by value (in four counts taken in turn, so that equal lumas one
            // after the other do not wait on each other): the lumas' median
            // and the median of the deviations from it come from the counts,
            // then the sums of the pixels near the median from the gathered
            // ones (whole numbers all, the same as sorting and summing the
            // pixels one by one).
            std::int32_t counts[4][256] = {}, count[256];
            Gathered* const gathered = gatheredAll.get() + static_cast<std::size_t>(part) *
                                                               static_cast<std::size_t>(segment);
            const std::vector<Piece>& pieces = turn.pieces;
            for (std::int32_t a = 0; a < across; ++a) {
                if (!turn.flatLine[static_cast<std::size_t>(a)]) continue;
                for (std::size_t p = 0; p < pieces.size();) {
                    const std::int32_t seg = pieces[p].segment;
                    const std::int32_t l0 = seg * segment;
                    const std::int32_t l1 = std::min(length, l0 + segment);
                    std::int32_t n = 0, lo = 256, hi = -1;
                    Gathered* g = gathered;
                    for (; p < pieces.size() && pieces[p].segment == seg; ++p) {
                        const std::int32_t b = a + pieces[p].at;
                        if (b < 0 || b >= across) continue;
                        const std::size_t line =
                            static_cast<std::size_t>(b) * static_cast<std::size_t>(length);
                        const std::int16_t* const lumas = lineLuma.get() + line;
                        const std::uint64_t* const values = lineValue.get() + line;
                        for (std::int32_t l = pieces[p].l0; l < pieces[p].l1; ++l) {
                            const std::int32_t v = lumas[l];
                            if (v < 0) continue;
                            ++counts[n & 3][v];
                            g->luma = v;
                            g->l = l;
                            g->b = b;
                            g->value = values[l];
                            ++g;
                            lo = std::min(lo, v);
                            hi = std::max(hi, v);
                            ++n;
                        }
                    }
                    if (n == 0) continue;
                    for (std::int32_t v = lo; v <= hi; ++v) {
                        count[v] = counts[0][v] + counts[1][v] + counts[2][v] + counts[3][v];
                        counts[0][v] = counts[1][v] = counts[2][v] = counts[3][v] = 0;
                    }
                    if (2 * n < l1 - l0) continue;
                    // The median: the luma of rank n / 2.
                    std::int32_t median = lo;
                    for (std::int32_t seen = count[lo]; seen <= n / 2;) seen += count[++median];
                    // The pixels near the median tone (not a band's end or a speck), their
                    // channels summed in fields of kValueBits (emptied before they can carry).
                    std::int64_t near = 0, sum[3] = {0, 0, 0}, sumL = 0, sumB = 0;
                    std::uint64_t fields = 0;
                    std::int32_t inFields = 0;
                    auto empty = [&]() {
                        for (std::int32_t ch = 0; ch < 3; ++ch)
                            sum[ch] += static_cast<std::int64_t>((fields >> (kValueBits * ch)) &
                                                                 kValueMask);
                        fields = 0;
                        inFields = 0;
                    };
                    for (std::int32_t j = 0; j < n; ++j) {
                        const Gathered& q = gathered[j];
                        if (std::abs(q.luma - median) > kModeWindow) continue;
                        fields += q.value;
                        if (++inFields == kMaxInFields) empty();
                        sumL += q.l;
                        sumB += q.b;
                        ++near;
                    }
                    empty();
                    Sample s{};
                    // Sums of whole numbers, exact in doubles as in integers.
                    s.luma = 0.0;
                    for (std::int32_t ch = 0; ch < C; ++ch) {
                        s.value[ch] = static_cast<double>(sum[ch]) / static_cast<double>(near);
                        s.luma += s.value[ch] / C;
                    }
                    s.x = static_cast<double>(rows ? sumL : sumB) / static_cast<double>(near);
                    s.y = static_cast<double>(rows ? sumB : sumL) / static_cast<double>(near);
                    // The deviation of rank k from the median.
                    auto deviation = [&](std::int32_t rank) {
                        std::int32_t d = 0, seen = count[median];
                        while (seen <= rank) {
                            ++d;
                            if (median + d <= hi) seen += count[median + d];
                            if (median - d >= lo) seen += count[median - d];
                        }
                        return d;
                    };
                    // Their median, the mean of the two middle ones for an even count.
                    double mad = deviation(n / 2);
                    if (n % 2 == 0) mad = 0.5 * (mad + deviation(n / 2 - 1));
                    s.sigma = mad == 0.0 ? 0.35 : 1.4826 * mad;
                    s.reliable = true;
                    *out++ = s;
                }
            }
        };
        RunParts(workers, kTurns, sample);
    }
    flat.reset();
    luma.reset();
    lineLuma.reset();
    lineValue.reset();
    // Lines in one gap say nothing about the lid far across them: a term in
    // X (Y) needs samples spread over a quarter of the width (height), a
    // square term over half of it.
    double x0 = samples[0].x, x1 = x0, y0 = samples[0].y, y1 = y0;
    for (std::size_t i = 0; i < total; ++i) {
        const Sample& q = samples[i];
        x0 = std::min(x0, q.x);
        x1 = std::max(x1, q.x);
        y0 = std::min(y0, q.y);
        y1 = std::max(y1, q.y);
    }
    std::uint32_t terms = 1u;
    if (x1 - x0 >= 0.25 * W) terms |= 1u << 1;
    if (y1 - y0 >= 0.25 * H) terms |= 1u << 2;
    if (x1 - x0 >= 0.5 * W) terms |= 1u << 3;
    if (y1 - y0 >= 0.5 * H) terms |= 1u << 4;
    if ((terms & 6u) == 6u) terms |= 1u << 5;
    return FitLid(work, SampleSpan{samples.get(), total}, terms, 0, lid);
}

}  // namespace items
}  // namespace kel
