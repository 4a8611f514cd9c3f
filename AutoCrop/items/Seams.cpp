// Prints laid edge to edge: two photos side by side with no lid between them
// come out of the foreground as one group, and neither paper's tone is flat
// enough for the rims' split. Where the pictures differ in colour, the seam
// between them is a straight line across the whole group on which the
// colour jumps: each channel's level a few lines before it and a few lines
// after it differ by much more than they change within those lines, in every
// segment along it. A horizon or a shore inside one picture jumps too, but
// rarely all along the picture and as sharply; its two parts would also have
// to be prints of their own size (25 mm at least).
#include <algorithm>
#include <cmath>
#include <cstring>
#include <vector>

#include "AutoCrop/items/ItemsStages.h"
#include "AutoCrop/items/SideLines.h"

namespace kel {
namespace items {

namespace {

// Each part is at least this thick.
constexpr double kLeastPartMm = 25.0;
// Lines on either side of the seam that give each picture's level there,
// past the two that straddle it.
constexpr std::int32_t kSideLines = 4;
// The seam shows in every segment: a printed block inside a page (a table's
// shaded head) stops short of its margins.
constexpr std::int32_t kSeamSegments = 8;
// A channel jumps by this many levels at least across the seam...
constexpr double kLeastJump = 12.0;
// ...and by this many times its own change within the lines either side.
constexpr double kJumpOverChange = 3.0;

struct Seam {
    std::int32_t agree = 0;
    double strength = 0.0;
};

// How the line between d and d + 1 divides the pictures, over the channels'
// lines (one SideLines per channel).
Seam SeamAt(const std::vector<SideLines>& channels, std::int32_t d) {
    Seam seam;
    for (std::int32_t k = 0; k < kSegments; ++k) {
        double best = 0.0;
        // How far each side stands out from the lid, in its most distant
        // channel: a picture does, the paper between a page's paragraphs on
        // a lid of its tone does not.
        double inAway = 0.0, outAway = 0.0;
        for (const SideLines& lines : channels) {
            double in = 0.0, out = 0.0;
            double inLow = 1e9, inHigh = -1e9, outLow = 1e9, outHigh = -1e9;
            bool ok = true;
            for (std::int32_t j = 2; j < 2 + kSideLines && ok; ++j) {
                ok = lines.Valid(d - j + 1, k) && lines.Valid(d + j, k);
                if (!ok) break;
                const double a = lines.Mean(d - j + 1, k), b = lines.Mean(d + j, k);
                in += a, out += b;
                inLow = std::min(inLow, a), inHigh = std::max(inHigh, a);
                outLow = std::min(outLow, b), outHigh = std::max(outHigh, b);
            }
            if (!ok) continue;
            inAway = std::max(inAway, std::fabs(in) / kSideLines);
            outAway = std::max(outAway, std::fabs(out) / kSideLines);
            const double jump = std::fabs(out - in) / kSideLines;
            const double change = std::max(inHigh - inLow, outHigh - outLow);
            if (jump >= kLeastJump && jump >= kJumpOverChange * change) best = std::max(best, jump);
        }
        if (best > 0.0 && std::min(inAway, outAway) >= kLeastJump) {
            ++seam.agree;
            seam.strength += best;
        }
    }
    return seam;
}

}  // namespace

StageStatus SplitAtPictureSeam(const WorkingImage& work, const LidModel& lid, double workPerMm,
                               const float* difference, std::int32_t planes,
                               const std::uint8_t* ring, const TurnedRect& item, bool* split,
                               TurnedRect* first, TurnedRect* second) {
    *split = false;
    // Grey scans have one plane, the mean; colour ones a plane per channel
    // after it.
    const std::int32_t firstPlane = planes > 1 ? 1 : 0;
    const std::size_t planeSize =
        static_cast<std::size_t>(work.width) * static_cast<std::size_t>(work.height);
    const double f = work.factor;
    const Frame fr = FrameOf(item, f);
    const std::int32_t least = static_cast<std::int32_t>(std::ceil(kLeastPartMm * workPerMm));
    const std::int64_t reach =
        static_cast<std::int64_t>(2.0 * std::hypot(fr.halfU, fr.halfV)) + 2 * kSideLines + 8;
    const std::int32_t count = planes - firstPlane;
    Buffer<float> means = AllocArray<float>(reach * kSegments * count, false);
    Buffer<std::uint8_t> valid = AllocArray<std::uint8_t>(reach * kSegments * count, true);
    if (!means || !valid) return StageStatus::OutOfMemory;
    Seam best;
    std::int32_t bestSide = -1;
    double bestAt = 0.0;
    for (const std::int32_t s : {1, 2}) {
        double nx, ny, ex, ey, h, l;
        SideOf(fr, s, &nx, &ny, &ex, &ey, &h, &l);
        const std::int32_t dFirst = -static_cast<std::int32_t>(2.0 * h) + least;
        const std::int32_t dLast = -least;
        if (dFirst > dLast) continue;
        const std::int32_t dMin = dFirst - kSideLines - 2;
        std::memset(valid.get(), 0, static_cast<std::size_t>(reach * kSegments * count));
        std::vector<SideLines> channels;
        channels.reserve(static_cast<std::size_t>(count));
        for (std::int32_t p = 0; p < count; ++p)
            channels.emplace_back(fr, s, -l, l, work, difference + (firstPlane + p) * planeSize,
                                  ring, lid.noise, dMin, means.get() + p * reach * kSegments,
                                  valid.get() + p * reach * kSegments);
        for (SideLines& lines : channels)
            for (std::int32_t d = dMin; d <= dLast + kSideLines + 2; ++d) lines.Compute(d);
        for (std::int32_t d = dFirst; d <= dLast; ++d) {
            const Seam seam = SeamAt(channels, d);
            if (seam.agree < kSeamSegments) continue;
            if (seam.agree > best.agree ||
                (seam.agree == best.agree && seam.strength > best.strength)) {
                best = seam;
                bestSide = s;
                bestAt = h + d + 0.5;
            }
        }
    }
    if (bestSide < 0) return StageStatus::Done;
    CutAcross(item, fr, bestSide, bestAt, f, first, second);
    *split = true;
    return StageStatus::Done;
}

}  // namespace items
}  // namespace kel
