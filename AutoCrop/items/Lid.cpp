// The lid from the scan's border: wherever no item reaches the border, strips
// along it show the lid, lit unevenly and crossed by the sensor's streaks.
// Rings of segments along the four sides give their histogram modes; a robust
// quadratic surface per channel fitted to them (the same fit serves the lid
// seen in the gaps, GapLid.cpp) drops the segments that items and bands
// cover, and the residuals give the noise, the streak offsets per column and
// row, and the threshold above which a working pixel differs from the lid.
#include <algorithm>
#include <cmath>
#include <cstring>
#include <vector>

#include "AutoCrop/items/ItemsStages.h"
#include "AutoCrop/items/LidFit.h"
#include "AutoCrop/threads/Workers.h"

namespace kel {
namespace items {

namespace {

// Border sampling: rings of this depth, up to kRings deep, cut into segments
// of about kSegmentMm along each side.
constexpr double kRingMm = 3.0;
constexpr std::int32_t kRings = 4;
// A segment whose mode holds less than this share of its pixels is a mixture
// (an item's edge crosses it) and says nothing about the lid.
constexpr double kMinModeShare = 0.25;
// First cut around the median of the segments, before any surface is fitted:
// wide enough for uneven lighting, narrow enough to drop bands and items.
constexpr double kFirstCut = 24.0;
constexpr double kMinCut = 2.0;
// Streak offsets: residuals beyond this are content, not a streak; offsets
// below kMinOffset are noise and left at 0.
constexpr double kStreakRange = 40.0;
constexpr double kMinOffset = 0.75;
constexpr std::int32_t kStreakBins = 321;  // quarter levels over -40 .. 40
constexpr std::int32_t kStreakParts = 3;   // a streak shows in every third of its line
// A third of a line counts when this share of it (percent) shows lid; between
// items that reach every side any lid counts (four pixels at least).
constexpr std::int32_t kBorderStreakPercent = 15;
constexpr double kStreakAgreement = 1.5;  // levels the thirds may differ by
// The foreground threshold: kNoiseFactor noise deviations plus twice the fit's
// scatter plus a floor, within kMinThreshold .. kMaxThreshold.
constexpr double kNoiseFactor = 4.0;
constexpr double kThresholdFloor = 2.5;
constexpr double kMinThreshold = 3.0;
constexpr double kMaxThreshold = 40.0;
// Every term of the surface.
constexpr std::uint32_t kAllTerms = 0x3Fu;
// Paper along the border: on a light lid, a page running off the scan
// covers a stretch of the border whose samples step down from the lid's at
// either end by this much at least, from one segment to the next.
constexpr double kPaperStep = 3.0;
// The paper's stretch keeps within this many levels (a printed page's border
// changes by tens).
constexpr double kPaperFlat = 6.0;

void Basis(double X, double Y, double* b) {
    b[0] = 1.0;
    b[1] = X;
    b[2] = Y;
    b[3] = X * X;
    b[4] = Y * Y;
    b[5] = X * Y;
}

// The sums of the normal equations of a least-squares surface over the kept
// samples, in the samples' order: of the products of every two basis
// functions (each pair once: the product is the same either way round) and
// of each basis function with each of the values asked for.
struct NormalSums {
    double basis[6][6] = {};  // [r][c], c >= r
    double value[4][6] = {};  // per value asked for
};

// The basis of every sample once: at (2 (x + 0.5) / width - 1, 2 (y + 0.5) / height - 1).
void SampleBases(SampleSpan samples, std::int32_t width, std::int32_t height,
                 std::vector<double>* bases) {
    bases->resize(samples.size() * 6);
    for (std::size_t i = 0; i < samples.size(); ++i)
        Basis(2.0 * (samples[i].x + 0.5) / width - 1.0, 2.0 * (samples[i].y + 0.5) / height - 1.0,
              bases->data() + 6 * i);
}

// The value of the sample that a fit asks for: its luma (channel < 0) or a channel's value.
double SampleValue(const Sample& s, std::int32_t channel) {
    return channel < 0 ? s.luma : s.value[channel];
}

// The normal sums over the samples for which kept(i) holds, of the values of
// channels[0 .. count).
template <class Kept>
void SumNormals(SampleSpan samples, const std::vector<double>& bases, const std::int32_t* channels,
                std::int32_t count, const Kept& kept, NormalSums* sums) {
    *sums = NormalSums();
    for (std::size_t i = 0; i < samples.size(); ++i) {
        if (!kept(i)) continue;
        const double* b = bases.data() + 6 * i;
        for (std::int32_t r = 0; r < 6; ++r)
            for (std::int32_t c = r; c < 6; ++c) sums->basis[r][c] += b[r] * b[c];
        for (std::int32_t k = 0; k < count; ++k) {
            const double v = SampleValue(samples[i], channels[k]);
            for (std::int32_t r = 0; r < 6; ++r) sums->value[k][r] += b[r] * v;
        }
    }
}

// Least squares of value `which` of the sums over the first order basis
// functions, of those whose bit is set in terms (the others stay 0); false
// when the normal equations are singular.
bool SolveSurface(const NormalSums& sums, std::int32_t which, std::int32_t order,
                  std::uint32_t terms, Surface* surface) {
    double A[6][7] = {};
    for (std::int32_t r = 0; r < order; ++r) {
        for (std::int32_t c = 0; c < order; ++c)
            A[r][c] = r <= c ? sums.basis[r][c] : sums.basis[c][r];
        A[r][6] = sums.value[which][r];
    }
    for (std::int32_t r = 0; r < order; ++r) {
        if (terms & (1u << r)) continue;
        for (std::int32_t c = 0; c < 7; ++c) A[r][c] = 0.0;
        for (std::int32_t c = 0; c < order; ++c) A[c][r] = 0.0;
        A[r][r] = 1.0;
    }
    for (std::int32_t col = 0; col < order; ++col) {
        std::int32_t pivot = col;
        for (std::int32_t r = col + 1; r < order; ++r)
            if (std::fabs(A[r][col]) > std::fabs(A[pivot][col])) pivot = r;
        if (std::fabs(A[pivot][col]) < 1e-9) return false;
        if (pivot != col)
            for (std::int32_t c = 0; c < 7; ++c) std::swap(A[pivot][c], A[col][c]);
        for (std::int32_t r = 0; r < order; ++r) {
            if (r == col) continue;
            const double k = A[r][col] / A[col][col];
            for (std::int32_t c = col; c < 7; ++c) A[r][c] -= k * A[col][c];
        }
    }
    *surface = Surface();
    for (std::int32_t r = 0; r < order; ++r) surface->c[r] = A[r][6] / A[r][r];
    return true;
}

// The surface at a basis (Basis).
double Evaluate(const Surface& s, const double* b) {
    double v = 0.0;
    for (std::int32_t k = 0; k < 6; ++k) v += s.c[k] * b[k];
    return v;
}

// The median of v (the mean of the two middle values for an even count);
// reorders v.
double Median(std::vector<double>& v) {
    if (v.empty()) return 0.0;
    const std::size_t mid = v.size() / 2;
    std::nth_element(v.begin(), v.begin() + static_cast<std::ptrdiff_t>(mid), v.end());
    double m = v[mid];
    if (v.size() % 2 == 0) {
        const double lower =
            *std::max_element(v.begin(), v.begin() + static_cast<std::ptrdiff_t>(mid));
        m = 0.5 * (m + lower);
    }
    return m;
}

// Sets aside, on a light lid, the stretch of one ring of the border (ring:
// its samples in order round the scan) that a page running off the scan
// covers. Paper a few levels darker than the lid, along two sides of the
// border, fits the lid's surface as well as the lid does, which then bends
// from the lid's tone to the paper's: the page's sides no longer step towards
// the lid, and its paper no longer differs. The ring then falls into two
// stretches only, parted by two sharp steps: the lid, and the paper, darker,
// shorter and nearly flat. A lid's shading (a real white lid darkens towards
// a corner by five levels within a segment), a band or another item along
// the border gives other steps, and the ring is left as it is.
void SetAsidePaper(const std::vector<std::size_t>& ring, std::vector<Sample>* samples) {
    std::vector<std::size_t> seq;
    std::vector<double> lumas;
    for (const std::size_t i : ring)
        if ((*samples)[i].reliable) {
            seq.push_back(i);
            lumas.push_back((*samples)[i].luma);
        }
    const std::size_t m = seq.size();
    if (m < 8 || KindOf(Median(lumas)) != LidKind::Light) return;
    auto luma = [&](std::size_t k) { return (*samples)[seq[k % m]].luma; };
    // Where the two stretches begin, round the ring.
    std::vector<std::size_t> starts;
    for (std::size_t k = 0; k < m; ++k)
        if (std::fabs(luma(k + 1) - luma(k)) >= kPaperStep) starts.push_back((k + 1) % m);
    if (starts.size() != 2) return;
    std::sort(starts.begin(), starts.end());
    // The paper: the shorter stretch (the one from starts[0], or the other).
    std::size_t first = starts[0], n = starts[1] - starts[0];
    if (2 * n > m) first = starts[1], n = m - n;
    if (2 * n == m) return;
    const std::size_t last = first + n - 1;
    if (luma(first + m - 1) - luma(first) < kPaperStep || luma(last + 1) - luma(last) < kPaperStep)
        return;
    double low = 1e9, high = -1e9;
    for (std::size_t k = first; k <= last; ++k)
        low = std::min(low, luma(k)), high = std::max(high, luma(k));
    if (high - low > kPaperFlat) return;
    for (std::size_t k = first; k <= last; ++k) (*samples)[seq[k % m]].reliable = false;
}

// The mode of a segment and the statistics of the pixels near it.
Sample SampleSegment(const WorkingImage& work, std::int32_t x0, std::int32_t y0, std::int32_t x1,
                     std::int32_t y1) {
    Sample s{};
    s.x = 0.5 * (x0 + x1 - 1);
    s.y = 0.5 * (y0 + y1 - 1);
    std::int32_t hist[256] = {};
    std::int64_t total = 0;
    for (std::int32_t y = y0; y < y1; ++y)
        for (std::int32_t x = x0; x < x1; ++x) {
            ++hist[Luma(work.at(x, y), work.channels)];
            ++total;
        }
    std::int32_t mode = 0;
    std::int64_t best = -1;
    for (std::int32_t v = 0; v < 256; ++v) {
        // A triangular window: a flat top of noise still peaks at its centre.
        std::int64_t n = 0;
        for (std::int32_t d = -2; d <= 2; ++d)
            if (v + d >= 0 && v + d < 256) n += (3 - std::abs(d)) * hist[v + d];
        if (n > best) {
            best = n;
            mode = v;
        }
    }
    double sum[3] = {0, 0, 0};
    std::int64_t count = 0;
    for (std::int32_t y = y0; y < y1; ++y)
        for (std::int32_t x = x0; x < x1; ++x) {
            const std::uint8_t* p = work.at(x, y);
            if (std::abs(Luma(p, work.channels) - mode) > kModeWindow) continue;
            for (std::int32_t ch = 0; ch < work.channels; ++ch) sum[ch] += p[ch];
            ++count;
        }
    s.reliable = total > 0 &&
                 static_cast<double>(count) >= kMinModeShare * static_cast<double>(total) &&
                 count > 0;
    s.luma = 0.0;
    for (std::int32_t ch = 0; ch < work.channels; ++ch) {
        s.value[ch] = count > 0 ? sum[ch] / static_cast<double>(count) : 0.0;
        s.luma += s.value[ch];
    }
    s.luma /= work.channels;
    // Median absolute deviation from the mode, within ten levels of it.
    std::int64_t within = 0;
    for (std::int32_t d = -10; d <= 10; ++d)
        if (mode + d >= 0 && mode + d < 256) within += hist[mode + d];
    std::int64_t seen = hist[mode];
    std::int32_t mad = 0;
    for (std::int32_t d = 1; d <= 10 && 2 * seen < within; ++d) {
        if (mode + d < 256) seen += hist[mode + d];
        if (mode - d >= 0) seen += hist[mode - d];
        mad = d;
    }
    // A deviation of 0 means fewer than half the pixels leave the mode's level:
    // noise below half a level.
    s.sigma = mad == 0 ? 0.35 : 1.4826 * mad;
    return s;
}

// The median of one line's residuals where its neighbours at distance 2 are
// lid (within cut): the offset of a sensor streak along the line. A streak
// runs the whole line, so the thirds of it must show the same offset; a long
// straight edge (a sheet's shadow along a column) shows it in some thirds
// only and is no streak. 0 when too few pixels qualify, when the thirds
// disagree or when the offset is below kMinOffset. hist: kStreakBins * 3.
float LineOffset(const float* line, const float* before, const float* after, std::size_t step,
                 std::int32_t length, double cut, std::int32_t minPercent, std::int32_t* hist) {
    std::memset(hist, 0, sizeof(std::int32_t) * kStreakBins * kStreakParts);
    std::int32_t counts[kStreakParts] = {};
    for (std::int32_t pos = 0; pos < length; ++pos) {
        const std::size_t i = static_cast<std::size_t>(pos) * step;
        if (std::fabs(before[i]) > cut || std::fabs(after[i]) > cut) continue;
        const double r = line[i];
        if (std::fabs(r) > kStreakRange) continue;
        const std::int32_t part = std::min(kStreakParts - 1, pos * kStreakParts / length);
        // r lies within the range: the bin is a truncation of a positive value.
        ++hist[part * kStreakBins + static_cast<std::int32_t>(r * 4.0 + kStreakBins / 2 + 0.5)];
        ++counts[part];
    }
    // Thirds covered by items have too few lid pixels and are left out; the
    // thirds that qualify must agree.
    const std::int32_t needed = std::max(4, length * minPercent / 100 / kStreakParts);
    double medians[kStreakParts];
    std::int32_t valid = 0;
    for (std::int32_t part = 0; part < kStreakParts; ++part) {
        if (counts[part] < needed) continue;
        const std::int32_t* h = hist + part * kStreakBins;
        std::int32_t seen = 0, bin = 0;
        for (; bin < kStreakBins; ++bin) {
            seen += h[bin];
            if (2 * seen >= counts[part]) break;
        }
        medians[valid++] = (bin - kStreakBins / 2) / 4.0;
    }
    if (valid == 0) return 0.0f;
    for (std::int32_t i = 1; i < valid; ++i)  // at most three: insertion
        for (std::int32_t k = i; k > 0 && medians[k - 1] > medians[k]; --k)
            std::swap(medians[k - 1], medians[k]);
    const double lo = medians[0], hi = medians[valid - 1];
    const double median = medians[valid / 2];
    if (hi - lo > std::max(kStreakAgreement, 0.3 * std::fabs(median))) return 0.0f;
    return std::fabs(median) >= kMinOffset ? static_cast<float>(median) : 0.0f;
}

// The offsets of `lines` lines (ColumnOffsets, RowOffsets): each line on its
// own, in bands of lines with a histogram each, one band per thread.
template <class Offset>
StageStatus LineOffsets(std::int32_t lines, float* offsets, const Offset& offset) {
    WorkerGroup* workers = CurrentWorkers();
    const std::int32_t bands = std::min(GroupThreads(workers), std::max(lines, 1));
    constexpr std::int64_t kHist = kStreakBins * kStreakParts;
    Buffer<std::int32_t> hists = AllocArray<std::int32_t>(kHist * bands, false);
    if (!hists) return StageStatus::OutOfMemory;
    auto band = [&](std::int32_t part) {
        std::int32_t first = 0, end = 0;
        RowBand(lines, bands, part, &first, &end);
        std::int32_t* hist = hists.get() + kHist * part;
        for (std::int32_t k = first; k < end; ++k)
            offsets[k] = k < 2 || k >= lines - 2 ? 0.0f : offset(k, hist);
    };
    RunParts(workers, bands, band);
    return StageStatus::Done;
}

StageStatus ColumnOffsets(const float* residual, std::int32_t W, std::int32_t H, double cut,
                          std::int32_t minPercent, float* offsets) {
    return LineOffsets(W, offsets, [&](std::int32_t x, std::int32_t* hist) {
        return LineOffset(residual + x, residual + x - 2, residual + x + 2,
                          static_cast<std::size_t>(W), H, cut, minPercent, hist);
    });
}

StageStatus RowOffsets(const float* residual, std::int32_t W, std::int32_t H, double cut,
                       std::int32_t minPercent, float* offsets) {
    const std::size_t w = static_cast<std::size_t>(W);
    return LineOffsets(H, offsets, [&](std::int32_t y, std::int32_t* hist) {
        return LineOffset(residual + static_cast<std::size_t>(y) * w,
                          residual + static_cast<std::size_t>(y - 2) * w,
                          residual + static_cast<std::size_t>(y + 2) * w, 1, W, cut, minPercent,
                          hist);
    });
}

// Row y of the lid's surface in lid->image (every channel), then the row's
// residual luma: the working image's mean over channels less the surface's.
void SurfaceRow(const WorkingImage& work, LidModel& lid, const double* columnX, std::int32_t y,
                float* residual) {
    const std::int32_t W = work.width, H = work.height;
    const std::size_t w = static_cast<std::size_t>(W);
    const std::size_t C = static_cast<std::size_t>(work.channels);
    const double Y = 2.0 * (y + 0.5) / H - 1.0;
    for (std::size_t ch = 0; ch < C; ++ch) {
        const double* k = lid.channel[ch].c;
        const double a = k[0] + k[2] * Y + k[4] * Y * Y, b = k[1] + k[5] * Y;
        float* out = lid.image.get() + static_cast<std::size_t>(y) * w * C + ch;
        for (std::int32_t x = 0; x < W; ++x) {
            const double X = columnX[x];
            out[static_cast<std::size_t>(x) * C] = static_cast<float>(a + b * X + k[3] * X * X);
        }
    }
    const std::uint8_t* p = work.pixels.get() + static_cast<std::size_t>(y) * w * C;
    const float* l = lid.image.get() + static_cast<std::size_t>(y) * w * C;
    float* r = residual + static_cast<std::size_t>(y) * w;
    for (std::size_t x = 0; x < w; ++x) {
        float sum = 0.0f, ls = 0.0f;
        for (std::size_t ch = 0; ch < C; ++ch) {
            sum += p[x * C + ch];
            ls += l[x * C + ch];
        }
        r[x] = (sum - ls) / static_cast<float>(C);
    }
}

}  // namespace

double LidModel::Value(std::int32_t ch, double x, double y) const {
    const std::int32_t xi = std::clamp(static_cast<std::int32_t>(x + 0.5), 0, width - 1);
    const std::int32_t yi = std::clamp(static_cast<std::int32_t>(y + 0.5), 0, height - 1);
    return at(xi, yi)[ch];
}

StageStatus EstimateLid(const WorkingImage& work, double pixelsPerMm, LidModel* lid) {
    const std::int32_t W = work.width, H = work.height;
    lid->channels = work.channels;
    lid->width = W;
    lid->height = H;
    lid->columnOffset = AllocArray<float>(W);
    lid->rowOffset = AllocArray<float>(H);
    if (!lid->columnOffset || !lid->rowOffset) return StageStatus::OutOfMemory;

    // Rings of segments along the four sides.
    std::int32_t depth = std::max(1, static_cast<std::int32_t>(std::lround(kRingMm * pixelsPerMm)));
    std::int32_t rings = kRings;
    const std::int32_t shorter = std::min(W, H);
    while (rings > 1 && rings * depth * 3 > shorter) --rings;
    if (rings * depth * 3 > shorter) depth = std::max(1, shorter / 3);
    std::vector<Sample> samples;
    // Per ring, its samples in order round the scan: top, right, bottom, left.
    std::vector<std::vector<std::size_t>> around[4];
    for (auto& sides : around) sides.resize(static_cast<std::size_t>(rings));
    const double segmentPx = std::max(4.0, kSegmentMm * pixelsPerMm);
    for (std::int32_t side = 0; side < 4; ++side) {
        const bool horizontal = side < 2;  // top, bottom
        const std::int32_t length = horizontal ? W : H;
        const std::int32_t across = horizontal ? H : W;
        const std::int32_t n = std::clamp(static_cast<std::int32_t>(length / segmentPx), 1, 16);
        for (std::int32_t r = 0; r < rings; ++r) {
            const std::int32_t a0 = std::min(across - 1, r * depth);
            const std::int32_t a1 = std::min(across, a0 + depth);
            for (std::int32_t k = 0; k < n; ++k) {
                const std::int32_t l0 =
                    static_cast<std::int32_t>(static_cast<std::int64_t>(length) * k / n);
                const std::int32_t l1 =
                    static_cast<std::int32_t>(static_cast<std::int64_t>(length) * (k + 1) / n);
                if (l1 <= l0) continue;
                std::int32_t x0, y0, x1, y1;
                if (horizontal) {
                    x0 = l0;
                    x1 = l1;
                    y0 = side == 0 ? a0 : H - a1;
                    y1 = side == 0 ? a1 : H - a0;
                } else {
                    y0 = l0;
                    y1 = l1;
                    x0 = side == 2 ? a0 : W - a1;
                    x1 = side == 2 ? a1 : W - a0;
                }
                around[side][static_cast<std::size_t>(r)].push_back(samples.size());
                samples.push_back(SampleSegment(work, x0, y0, x1, y1));
            }
        }
    }
    for (std::size_t r = 0; r < static_cast<std::size_t>(rings); ++r) {
        // Sides 0 top, 1 bottom, 2 left, 3 right, each sampled from its low end.
        std::vector<std::size_t> ring = around[0][r];
        ring.insert(ring.end(), around[3][r].begin(), around[3][r].end());
        ring.insert(ring.end(), around[1][r].rbegin(), around[1][r].rend());
        ring.insert(ring.end(), around[2][r].rbegin(), around[2][r].rend());
        SetAsidePaper(ring, &samples);
    }

    return FitLid(work, SampleSpan{samples.data(), samples.size()}, kAllTerms, kBorderStreakPercent,
                  lid);
}

StageStatus FitLid(const WorkingImage& work, SampleSpan samples, std::uint32_t terms,
                   std::int32_t streakPercent, LidModel* lid) {
    const std::int32_t W = work.width, H = work.height;
    std::vector<char> keep(samples.size(), 0);
    std::vector<double> lumas;
    for (const Sample& s : samples)
        if (s.reliable) lumas.push_back(s.luma);
    if (lumas.empty()) {
        lid->agreement = 0.0;
        return StageStatus::Done;
    }
    const double median = Median(lumas);
    std::size_t kept = 0;
    for (std::size_t i = 0; i < samples.size(); ++i) {
        keep[i] = samples[i].reliable && std::fabs(samples[i].luma - median) <= kFirstCut;
        kept += keep[i] ? 1 : 0;
    }
    // The bases once; per round one pass for the sums, one for the residuals.
    std::vector<double> bases, fit(samples.size(), 0.0), residuals;
    SampleBases(samples, W, H, &bases);
    residuals.reserve(samples.size());
    const std::int32_t lumaOnly = -1;
    NormalSums sums;
    Surface luma;
    double scatter = 0.0;
    for (std::int32_t iteration = 0; iteration < 4 && kept > 0; ++iteration) {
        std::int32_t order = kept >= 16 ? 6 : (kept >= 6 ? 3 : 1);
        SumNormals(
            samples, bases, &lumaOnly, 1, [&](std::size_t i) { return keep[i] != 0; }, &sums);
        while (!SolveSurface(sums, 0, order, terms, &luma) && order > 1) order = order == 6 ? 3 : 1;
        residuals.clear();
        for (std::size_t i = 0; i < samples.size(); ++i) {
            if (!samples[i].reliable) continue;
            fit[i] = samples[i].luma - Evaluate(luma, bases.data() + 6 * i);
            if (keep[i]) residuals.push_back(std::fabs(fit[i]));
        }
        scatter = 1.4826 * Median(residuals);
        const double cut = std::max(iteration == 0 ? 3.0 * kMinCut : kMinCut, 3.0 * scatter);
        kept = 0;
        for (std::size_t i = 0; i < samples.size(); ++i) {
            if (!samples[i].reliable) continue;
            keep[i] = std::fabs(fit[i]) <= cut;
            kept += keep[i] ? 1 : 0;
        }
    }
    if (kept == 0) {
        lid->agreement = 0.0;
        return StageStatus::Done;
    }
    std::int32_t order = kept >= 16 ? 6 : (kept >= 6 ? 3 : 1);
    // One matrix for every channel: the kept samples are the same.
    const std::int32_t channels[3] = {0, 1, 2};
    SumNormals(
        samples, bases, channels, work.channels, [&](std::size_t i) { return keep[i] != 0; },
        &sums);
    for (std::int32_t ch = 0; ch < work.channels; ++ch) {
        std::int32_t o = order;
        while (!SolveSurface(sums, ch, o, terms, &lid->channel[ch]) && o > 1) o = o == 6 ? 3 : 1;
    }
    std::vector<double> keptLuma, keptSigma;
    keptLuma.reserve(kept);
    keptSigma.reserve(kept);
    for (std::size_t i = 0; i < samples.size(); ++i)
        if (keep[i]) {
            keptLuma.push_back(samples[i].luma);
            keptSigma.push_back(samples[i].sigma);
        }
    lid->tone = Median(keptLuma);
    lid->noise = Median(keptSigma);
    lid->agreement = static_cast<double>(kept) / static_cast<double>(samples.size());
    const double lidCut = std::max(3.0, 3.0 * lid->noise + 2.0 * scatter);

    // The surface at every working pixel, then the residual luma.
    const std::size_t w = static_cast<std::size_t>(W);
    const std::size_t C = static_cast<std::size_t>(work.channels);
    lid->image = AllocArray<float>(static_cast<std::int64_t>(W) * H * work.channels, false);
    Buffer<float> residual = AllocArray<float>(static_cast<std::int64_t>(W) * H, false);
    Buffer<double> columnX = AllocArray<double>(W, false);  // X of every column, once
    if (!lid->image || !residual || !columnX) return StageStatus::OutOfMemory;
    for (std::int32_t x = 0; x < W; ++x) columnX[x] = 2.0 * (x + 0.5) / W - 1.0;
    // Every row on its own: in bands, one per thread.
    WorkerGroup* workers = CurrentWorkers();
    const std::int32_t bands = std::min(GroupThreads(workers), std::max(H, 1));
    auto surfaceRows = [&](std::int32_t first, std::int32_t end) {
        for (std::int32_t y = first; y < end; ++y)
            SurfaceRow(work, *lid, columnX.get(), y, residual.get());
    };
    RunRowBands(workers, H, bands, surfaceRows);

    // Streaks: per column, then per row on what the columns leave.
    if (ColumnOffsets(residual.get(), W, H, lidCut, streakPercent, lid->columnOffset.get()) !=
        StageStatus::Done)
        return StageStatus::OutOfMemory;
    for (std::int32_t y = 0; y < H; ++y) {
        float* r = residual.get() + static_cast<std::size_t>(y) * w;
        for (std::int32_t x = 0; x < W; ++x) r[x] -= lid->columnOffset[static_cast<std::size_t>(x)];
    }
    if (RowOffsets(residual.get(), W, H, lidCut, streakPercent, lid->rowOffset.get()) !=
        StageStatus::Done)
        return StageStatus::OutOfMemory;
    auto offsetRows = [&](std::int32_t first, std::int32_t end) {
        for (std::int32_t y = first; y < end; ++y) {
            float* l = lid->image.get() + static_cast<std::size_t>(y) * w * C;
            for (std::size_t x = 0; x < w; ++x)
                for (std::size_t ch = 0; ch < C; ++ch)
                    l[x * C + ch] +=
                        lid->columnOffset[x] + lid->rowOffset[static_cast<std::size_t>(y)];
        }
    };
    RunRowBands(workers, H, bands, offsetRows);

    lid->threshold = std::clamp(kNoiseFactor * lid->noise + 2.0 * scatter + kThresholdFloor,
                                kMinThreshold, kMaxThreshold);
    return StageStatus::Done;
}

}  // namespace items
}  // namespace kel
