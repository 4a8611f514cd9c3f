// The strip of lid beyond a page larger than the glass: the page runs off
// three edges of the scan and the lid shows along the fourth. The border
// ring is then mostly paper, so the lid model holds the paper's tone and no
// side of the page steps towards it; the strip shows instead as a straight
// step between two flat tones, the paper's up to it and the strip's beyond
// it to the border, in nearly every segment along the side.
#include <algorithm>
#include <cmath>
#include <cstring>
#include <vector>

#include "AutoCrop/items/ItemsStages.h"
#include "AutoCrop/items/SideLines.h"

namespace kel {
namespace items {

namespace {

// The strip and the paper differ by this many levels at least.
constexpr double kStripStep = 4.0;
// Lines this far from the step on either side may hold the page's rim or the
// lamp's shadow; the flat tones are taken beyond them.
constexpr std::int32_t kStepWidth = 2;
// Of the lines on either side, this share lies within kHold levels of its
// tone (text reaching past the marks' box, a speck).
constexpr double kFlatShare = 0.9;
constexpr double kHold = 3.0;
// The strip is at least this deep, the paper before it too.
constexpr double kLeastDepthMm = 2.0;
// Nearly every segment shows the step, within this many working pixels of
// their median offset (the page may lie turned a little unlike its marks),
// all of one sign.
constexpr std::int32_t kStripSegments = 7;
constexpr std::int32_t kAlong = 4;

struct SegmentStep {
    bool found = false;
    std::int32_t at = 0;  // the first line of the strip
    double step = 0.0;    // strip minus paper
};

double Median(std::vector<double> v) {
    const auto middle = v.begin() + static_cast<std::ptrdiff_t>(v.size() / 2);
    std::nth_element(v.begin(), middle, v.end());
    return *middle;
}

bool Flat(const std::vector<double>& lines, std::size_t from, std::size_t to, double tone) {
    std::size_t near = 0;
    for (std::size_t i = from; i < to; ++i) near += std::fabs(lines[i] - tone) <= kHold ? 1 : 0;
    return static_cast<double>(near) >= kFlatShare * static_cast<double>(to - from);
}

// The step in one segment's lines (offsets first .. first + size - 1): the
// split into two flat tones that differ most.
SegmentStep StepIn(const std::vector<double>& lines, std::int32_t least) {
    SegmentStep best;
    const std::int32_t n = static_cast<std::int32_t>(lines.size());
    std::vector<double> sum(static_cast<std::size_t>(n) + 1, 0.0);
    for (std::int32_t i = 0; i < n; ++i)
        sum[static_cast<std::size_t>(i) + 1] =
            sum[static_cast<std::size_t>(i)] + lines[static_cast<std::size_t>(i)];
    auto mean = [&](std::int32_t a, std::int32_t b) {
        return (sum[static_cast<std::size_t>(b)] - sum[static_cast<std::size_t>(a)]) / (b - a);
    };
    double bestGap = 0.0;
    for (std::int32_t at = least + kStepWidth; at + kStepWidth + least <= n; ++at) {
        const double gap = std::fabs(mean(at + kStepWidth, n) - mean(0, at - kStepWidth));
        if (gap > bestGap) bestGap = gap, best.at = at;
    }
    if (bestGap < kStripStep) return SegmentStep();
    const std::size_t a = static_cast<std::size_t>(best.at);
    const auto at = lines.begin() + static_cast<std::ptrdiff_t>(a);
    const double paper = Median(std::vector<double>(lines.begin(), at - kStepWidth));
    const double strip = Median(std::vector<double>(at + kStepWidth, lines.end()));
    if (std::fabs(strip - paper) < kStripStep || !Flat(lines, 0, a - kStepWidth, paper) ||
        !Flat(lines, a + kStepWidth, lines.size(), strip))
        return SegmentStep();
    best.found = true;
    best.step = strip - paper;
    return best;
}

}  // namespace

StageStatus FindLidStrip(const WorkingImage& work, const LidModel& lid, double workPerMm,
                         const float* luma, const std::uint8_t* ring, const TurnedRect& page,
                         std::int32_t side, bool* found, double* offset) {
    *found = false;
    *offset = 0.0;
    const Frame fr = FrameOf(page, work.factor);
    const std::int32_t W = work.width, H = work.height;
    const std::int64_t reach = static_cast<std::int64_t>(std::hypot(W, H)) + 2;
    Buffer<float> means = AllocArray<float>(reach * kSegments, false);
    Buffer<std::uint8_t> valid = AllocArray<std::uint8_t>(reach * kSegments, true);
    if (!means || !valid) return StageStatus::OutOfMemory;
    double nx, ny, ex, ey, h, l;
    SideOf(fr, side, &nx, &ny, &ex, &ey, &h, &l);
    SideLines lines(fr, side, -l, l, work, luma, ring, lid.noise, 1, means.get(), valid.get());
    std::int32_t last = 0;
    for (std::int32_t d = 1; d < reach; ++d) {
        if (!lines.Compute(d)) break;
        last = d;
    }
    const std::int32_t least =
        std::max(kBeside, static_cast<std::int32_t>(std::lround(kLeastDepthMm * workPerMm)));
    std::vector<SegmentStep> steps;
    for (std::int32_t k = 0; k < kSegments; ++k) {
        // The segment's usable lines from the page's side on, up to the
        // first it cannot use (the border ring, a band).
        std::vector<double> values;
        for (std::int32_t d = 1; d <= last && lines.Valid(d, k); ++d)
            values.push_back(lines.Mean(d, k));
        if (static_cast<std::int32_t>(values.size()) < 2 * (least + kStepWidth)) continue;
        const SegmentStep s = StepIn(values, least);
        if (s.found) steps.push_back(s);
    }
    if (static_cast<std::int32_t>(steps.size()) < kStripSegments) return StageStatus::Done;
    std::vector<double> at;
    std::int32_t up = 0;
    for (const SegmentStep& s : steps) {
        at.push_back(s.at);
        up += s.step > 0 ? 1 : 0;
    }
    const double middle = Median(at);
    std::int32_t agree = 0;
    for (const SegmentStep& s : steps)
        agree += std::fabs(s.at - middle) <= kAlong &&
                         (s.step > 0) == (2 * up > static_cast<std::int32_t>(steps.size()))
                     ? 1
                     : 0;
    if (agree < kStripSegments) return StageStatus::Done;
    *found = true;
    *offset = middle + 0.5;  // the first line of the strip, counted from 1
    return StageStatus::Done;
}

}  // namespace items
}  // namespace kel
