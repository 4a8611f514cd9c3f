// Items that touch: two cards side by side, a card laid against another come
// out of the foreground as one group. Where the side between them is straight
// and shows along the whole width (a step between two papers' tones, or the
// faint dark line of their rims, with flat paper on either side), the item is
// cut along it into two.
#include <algorithm>
#include <cmath>
#include <cstring>

#include "AutoCrop/items/ItemsStages.h"
#include "AutoCrop/items/SideLines.h"

namespace kel {
namespace items {

namespace {

// The side between two items shows in this many of the segments at least.
constexpr std::int32_t kDividingSegments = 7;
// A step between two papers is at least this many grey levels.
constexpr double kLeastDividingStep = 3.0;
// Lines on either side of it (past the two next to it) that are flat.
constexpr std::int32_t kFlatLines = 6;
// Two lines from the side, the level is within this share of the step of
// that side's.
constexpr double kSharpShare = 0.25;
// The rims of two papers side by side darken the line between them by at
// most this much (a printed rule is darker), by this much at least.
constexpr double kMostRimDip = 20.0;
constexpr double kLeastRimDip = 1.0;
// The levels either side of it differ by at most this share of it, and two
// lines away from it they are back within kRimShare of it.
constexpr double kRimStepShare = 2.0;
constexpr double kRimShare = 0.34;
// A band printed to a card's edge (a stripe along its foot) leaves only a
// few lines of its own tone before the next card's paper: the side is then
// a step at least this strong from two lines alike to flat paper, in every
// segment, with the band on the same side all along.
constexpr double kLeastBandStep = 20.0;
constexpr std::int32_t kBandLines = 2;
// The band is at most kMostBandLines wide, and beyond it lies paper, flat for
// kPaperBeyondBand lines at least: a line of a paragraph has the next line
// nearer.
constexpr std::int32_t kMostBandLines = 10;
constexpr std::int32_t kPaperBeyondBand = 5;
// The look past a stripe stays within what DivisionAt's callers compute.
static_assert(2 + kMostBandLines + 1 + kPaperBeyondBand <= kDivisionReach,
              "the look past a stripe reads beyond kDivisionReach");

// Whether line d ends a band printed to an edge in segment k: lines d - 2
// and d - 3 (the band, towards = -1) or d + 2 and d + 3 (towards = 1) alike,
// line 2 from d on the other side already at the level of the kFlatLines
// past it, which are flat: a sharp step, its sign (out - in) in *step.
bool BandEdgeAt(const SideLines& lines, std::int32_t d, std::int32_t k, std::int32_t towards,
                double* step) {
    double band = 0.0, bandLow = 1e9, bandHigh = -1e9;
    for (std::int32_t j = 2; j < 2 + kBandLines; ++j) {
        const std::int32_t at = d + towards * j;
        if (!lines.Valid(at, k)) return false;
        const double m = lines.Mean(at, k);
        band += m, bandLow = std::min(bandLow, m), bandHigh = std::max(bandHigh, m);
    }
    band /= kBandLines;
    double paper = 0.0, paperLow = 1e9, paperHigh = -1e9;
    for (std::int32_t j = 3; j < 3 + kFlatLines; ++j) {
        const std::int32_t at = d - towards * j;
        if (!lines.Valid(at, k)) return false;
        const double m = lines.Mean(at, k);
        paper += m, paperLow = std::min(paperLow, m), paperHigh = std::max(paperHigh, m);
    }
    paper /= kFlatLines;
    const double jump = paper - band;
    const std::int32_t next = d - towards * 2;
    if (std::fabs(jump) < kLeastBandStep || kSharp * (paperHigh - paperLow) >= std::fabs(jump) ||
        bandHigh - bandLow > kSharpShare * std::fabs(jump) || !lines.Valid(next, k) ||
        std::fabs(lines.Mean(next, k) - paper) > kSharpShare * std::fabs(jump))
        return false;
    // The band's far edge, then flat paper beyond it.
    std::int32_t end = 2 + kBandLines;
    while (end < 2 + kMostBandLines && lines.Valid(d + towards * end, k) &&
           std::fabs(lines.Mean(d + towards * end, k) - band) <= kSharpShare * std::fabs(jump))
        ++end;
    if (end == 2 + kMostBandLines) return false;
    // Past the line (blurred) between the band and the paper beyond it.
    const std::int32_t beyond = end + 1;
    double low = 1e9, high = -1e9;
    for (std::int32_t j = beyond; j < beyond + kPaperBeyondBand; ++j) {
        if (!lines.Valid(d + towards * j, k)) return false;
        const double m = lines.Mean(d + towards * j, k);
        low = std::min(low, m), high = std::max(high, m);
    }
    if (high - low > kSharpShare * std::fabs(jump) ||
        std::fabs(0.5 * (low + high) - band) < 0.5 * std::fabs(jump))
        return false;
    *step = towards < 0 ? jump : -jump;
    return true;
}

// In how many segments line d ends a band printed to an edge, the band on
// one side and the step of one sign all along (0 otherwise).
Division BandEdgeDivision(const SideLines& lines, std::int32_t d) {
    Division best;
    for (const std::int32_t towards : {-1, 1}) {
        std::int32_t up = 0, down = 0;
        double strength = 0.0;
        for (std::int32_t k = 0; k < kSegments; ++k) {
            double step = 0.0;
            if (!BandEdgeAt(lines, d, k, towards, &step)) break;
            (step > 0 ? up : down) += 1;
            strength += std::fabs(step);
        }
        if (std::max(up, down) == kSegments && strength > best.strength) {
            best.agree = kSegments;
            best.strength = strength;
        }
    }
    return best;
}

}  // namespace

Division DivisionAt(const SideLines& lines, std::int32_t d) {
    std::int32_t up = 0, down = 0, dips = 0;
    double strength = 0.0;
    const double least = std::max(kLeastDividingStep, 2.0 * lines.Threshold());
    const double leastDip = std::max(kLeastRimDip, 2.0 * lines.Threshold());
    for (std::int32_t k = 0; k < kSegments; ++k) {
        // kFlatLines on either side, past the two next to the line, are flat
        // paper: a photo's picture never is.
        double in = 0.0, out = 0.0;
        double inLow = 1e9, inHigh = -1e9, outLow = 1e9, outHigh = -1e9;
        bool ok = lines.Valid(d, k) && lines.Valid(d + 1, k);
        for (std::int32_t j = 3; j < 3 + kFlatLines && ok; ++j) {
            ok = lines.Valid(d - j, k) && lines.Valid(d + j, k);
            if (!ok) break;
            const double a = lines.Mean(d - j, k), b = lines.Mean(d + j, k);
            in += a, out += b;
            inLow = std::min(inLow, a), inHigh = std::max(inHigh, a);
            outLow = std::min(outLow, b), outHigh = std::max(outHigh, b);
        }
        if (!ok) continue;
        in /= kFlatLines;
        out /= kFlatLines;
        const double flat = kSharp * std::max(inHigh - inLow, outHigh - outLow);
        const double here = std::min(lines.Mean(d, k), lines.Mean(d + 1, k));
        const double dip = std::min(in, out) - here;
        const double step = out - in;
        // And sharp: two lines from it the levels are already those of
        // either side (a book's gutter shades over millimetres).
        const bool sharp = lines.Valid(d - 2, k) && lines.Valid(d + 2, k) &&
                           std::fabs(lines.Mean(d - 2, k) - in) <= kSharpShare * std::fabs(step) &&
                           std::fabs(lines.Mean(d + 2, k) - out) <= kSharpShare * std::fabs(step);
        if (std::fabs(step) >= least && std::fabs(step) > flat && sharp) {
            (step > 0 ? up : down) += 1;
            strength += std::fabs(step);
        } else if (dip >= leastDip && dip <= kMostRimDip && dip > flat &&
                   std::fabs(step) <= kRimStepShare * dip && lines.Valid(d - 2, k) &&
                   lines.Valid(d + 3, k) &&
                   std::fabs(lines.Mean(d - 2, k) - in) <= kRimShare * dip &&
                   std::fabs(lines.Mean(d + 3, k) - out) <= kRimShare * dip) {
            // The rims of two papers laid side by side: a faint dark line
            // (lines d and d + 1) between flat levels nearly alike, gone two
            // lines from it.
            ++dips;
            strength += dip;
        }
    }
    Division division;
    division.agree = dips + std::max(up, down);
    // Rims run along the whole side between two papers: a faint dark line
    // missing from a segment is a mark across most of the item (the top of
    // a receipt's barcode), no side.
    if (dips > 0 && division.agree < kSegments) division.agree = 0;
    division.strength = strength;
    if (division.agree < kSegments) {
        const Division band = BandEdgeDivision(lines, d);
        if (band.agree > 0) return band;
    }
    return division;
}

StageStatus SplitAlongSide(const WorkingImage& work, const LidModel& lid, double workPerMm,
                           const float* difference, const std::uint8_t* ring,
                           const TurnedRect& item, bool* split, TurnedRect* first,
                           TurnedRect* second) {
    *split = false;
    const double f = work.factor;
    const Frame fr = FrameOf(item, f);
    const std::int32_t least = static_cast<std::int32_t>(std::ceil(kLeastPartMm * workPerMm));
    const std::int64_t reach =
        static_cast<std::int64_t>(2.0 * std::hypot(fr.halfU, fr.halfV)) + 2 * kFlatLines + 8;
    Buffer<float> means = AllocArray<float>(reach * kSegments, false);
    Buffer<std::uint8_t> valid = AllocArray<std::uint8_t>(reach * kSegments, true);
    if (!means || !valid) return StageStatus::OutOfMemory;
    Division best;
    std::int32_t bestSide = -1;
    double bestAt = 0.0;
    // Lines parallel to the right side (across u) and to the bottom (across
    // v), inside the item at offsets d below 0 from that side.
    for (const std::int32_t s : {1, 2}) {
        double nx, ny, ex, ey, h, l;
        SideOf(fr, s, &nx, &ny, &ex, &ey, &h, &l);
        const std::int32_t dFirst = -static_cast<std::int32_t>(2.0 * h) + least;
        const std::int32_t dLast = -least;
        if (dFirst > dLast) continue;
        const std::int32_t dMin = dFirst - kFlatLines - 3;
        std::memset(valid.get(), 0, static_cast<std::size_t>(reach) * kSegments);
        SideLines lines(fr, s, -l, l, work, difference, ring, lid.noise, dMin, means.get(),
                        valid.get(), reach);
        for (std::int32_t d = dMin; d <= dLast + kFlatLines + 3; ++d) lines.Compute(d);
        for (std::int32_t d = dFirst; d <= dLast; ++d) {
            const Division division = DivisionAt(lines, d);
            if (division.agree < kDividingSegments) continue;
            if (division.agree > best.agree ||
                (division.agree == best.agree && division.strength > best.strength)) {
                best = division;
                bestSide = s;
                // From the centre towards side s, at the line itself rather
                // than between it and the next: the parts' own lines then
                // fall where the item's did. Half a working pixel off, the
                // rim between the first two of three cards in a column
                // smeared over two lines of their part and showed in neither.
                bestAt = h + d;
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
