#include <algorithm>
#include <cmath>
#include <cstring>
#include <new>
#include <vector>

#include "AutoCrop/items/ItemsStages.h"
#include "AutoCrop/threads/Workers.h"

namespace kel {
namespace items {

namespace {

// Border sampling: rings of this depth, up to kRings deep, cut into segments
// of about kSegmentMm along each side.
constexpr double kRingMm = 3.0;
constexpr std::int32_t kRings = 4;
constexpr double kSegmentMm = 25.0;
// A segment whose mode holds less than this share of its pixels is a mixture
// (an item's edge crosses it) and says nothing about the lid.
constexpr double kMinModeShare = 0.25;
// Pixels within this many grey levels of a segment's mode belong to it.
constexpr std::int32_t kModeWindow = 3;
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
// A border line is part of a band when this share of it differs from the lid.
constexpr double kBandShare = 0.9;
// ... and at least this share of it (an item may lie over the rest) lies
// within kBandUniformRange levels (or two thresholds) of the line's median.
constexpr double kBandUniformShare = 0.5;
constexpr double kBandUniformRange = 6.0;
// A working pixel is flat when its 3 x 3 neighbourhood spans at most this many levels.
constexpr std::int32_t kFlatRange = 3;
// Every term of the surface.
constexpr std::uint32_t kAllTerms = 0x3Fu;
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

struct Sample {
    double x, y;      // working coordinates of the segment's centre
    double value[3];  // mean of the pixels near the mode, per channel
    double luma;
    double sigma;  // noise around the mode
    bool reliable;
};

// Samples side by side.
struct SampleSpan {
    const Sample* data;
    std::size_t count;
    std::size_t size() const { return count; }
    const Sample& operator[](std::size_t i) const { return data[i]; }
    const Sample* begin() const { return data; }
    const Sample* end() const { return data + count; }
};

std::int32_t Luma(const std::uint8_t* p, std::int32_t channels) {
    if (channels == 1) return p[0];
    return (p[0] + p[1] + p[2] + 1) / 3;
}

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

StageStatus FitLid(const WorkingImage& work, SampleSpan samples, std::uint32_t terms,
                   std::int32_t streakPercent, LidModel* lid);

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
                samples.push_back(SampleSegment(work, x0, y0, x1, y1));
            }
        }
    }

    return FitLid(work, SampleSpan{samples.data(), samples.size()}, kAllTerms, kBorderStreakPercent,
                  lid);
}

namespace {

// The lid from its samples: a robust surface fit (a first cut around the
// samples' median, then rounds of rejection), the noise, the streak offsets
// and the threshold. lid->agreement is the share of samples that fit. terms:
// the surface's terms that may be fitted (bit k for c[k]); streakPercent: the
// share of each third of a line, in percent, that must show lid for a streak
// offset to be measured.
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
    // Lines across the whole scan, turned by up to kGapMaxDegrees, that are
    // flat along nearly all their length: the lid between items that reach
    // the scan's sides. Each gives samples of about kSegmentMm.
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
                const double t =
                    std::tan(k * kGapAngleStepDegrees * 3.14159265358979323846 / 180.0);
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
