// Prints laid edge to edge: two photos side by side with no lid between them
// come out of the foreground as one group, and neither paper's tone is flat
// enough for the rims' split. Where the pictures differ in colour, the seam
// between them is a straight line across the whole group on which the
// colour jumps: each channel's level a few lines before it and a few lines
// after it differ by much more than they change within those lines, in every
// segment along it. A horizon or a shore inside one picture jumps too, but
// rarely all along the picture and as sharply; its two parts would also have
// to be prints of their own size (25 mm at least).
//
// Two pictures of like colours (grey landscapes, skies) may give no jump of
// their levels; their seam still shows point by point: the pictures either
// side of it are unrelated, so across it neighbouring points differ much more
// than points as far apart within either picture do, all along the line.
#include <algorithm>
#include <cmath>
#include <cstring>
#include <vector>

#include "AutoCrop/items/ItemsStages.h"
#include "AutoCrop/items/SideLines.h"

namespace kel {
namespace items {

namespace {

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

// Across a seam between unrelated pictures, points kTextureGap lines apart
// differ (summed over the channels) by at least kLeastTextureJump levels in
// the middle of each segment, and by kTextureOverWithin times what points as
// far apart differ within either picture.
constexpr std::int32_t kTextureGap = 3;
constexpr double kLeastTextureJump = 8.0;
constexpr double kTextureOverWithin = 1.4;
constexpr double kMeanTextureOverWithin = 2.2;
// Both sides are pictures: within either, points that far apart differ by
// this much at least (paper with a barcode's edge on it does not).
constexpr double kLeastWithin = 3.0;
// Along the seam, each picture's level changes from segment to segment by
// this many levels at least (in its most changing channel): a picture's
// does, a sheet's paper with its print (a receipt) keeps one tone.
constexpr double kLeastPictureRange = 20.0;
// The seam point by point shows in this many segments at least (a patch
// where both pictures are alike hides it for a while).
constexpr std::int32_t kTextureSegments = 7;

struct Seam {
    std::int32_t agree = 0;
    double strength = 0.0;
};

// The points of lines parallel to one side, one working pixel apart along
// it, per channel: values (lines x points x channels, NaN where a point lies
// off the image or in the ring).
class SeamPoints {
public:
    SeamPoints(const Frame& fr, std::int32_t s, double l, std::int32_t dMin, std::int32_t dMax,
               const WorkingImage& work, const float* planes, std::size_t planeSize,
               std::int32_t count, const std::uint8_t* ring, float* values)
        : dMin_(dMin), count_(count), values_(values) {
        double nx, ny, ex, ey, h, ll;
        SideOf(fr, s, &nx, &ny, &ex, &ey, &h, &ll);
        points_ = std::max<std::int32_t>(kSegments, static_cast<std::int32_t>(2.0 * l));
        for (std::int32_t d = dMin; d <= dMax; ++d)
            for (std::int32_t i = 0; i < points_; ++i) {
                const double t = -l + (i + 0.5) * (2.0 * l / points_);
                const double px = fr.cx + nx * (h + d) + ex * t;
                const double py = fr.cy + ny * (h + d) + ey * t;
                float* v = values_ + Index(d, i);
                const bool off = px < 0 || py < 0 || px >= work.width || py >= work.height;
                const std::size_t at =
                    off ? 0
                        : static_cast<std::size_t>(static_cast<std::int32_t>(py)) *
                                  static_cast<std::size_t>(work.width) +
                              static_cast<std::size_t>(static_cast<std::int32_t>(px));
                for (std::int32_t c = 0; c < count; ++c)
                    v[c] = off || ring[at] ? std::nanf("")
                                           : planes[static_cast<std::size_t>(c) * planeSize + at];
            }
    }

    std::int32_t Points() const { return points_; }

    // How far apart points i of lines a and b lie, summed over the channels;
    // negative where either is missing.
    float Apart(std::int32_t a, std::int32_t b, std::int32_t i) const {
        const float* va = values_ + Index(a, i);
        const float* vb = values_ + Index(b, i);
        float sum = 0.0f;
        for (std::int32_t c = 0; c < count_; ++c) {
            if (std::isnan(va[c]) || std::isnan(vb[c])) return -1.0f;
            sum += std::fabs(va[c] - vb[c]);
        }
        return sum;
    }

private:
    std::size_t Index(std::int32_t d, std::int32_t i) const {
        return (static_cast<std::size_t>(d - dMin_) * static_cast<std::size_t>(points_) +
                static_cast<std::size_t>(i)) *
               static_cast<std::size_t>(count_);
    }
    std::int32_t dMin_, count_, points_ = 0;
    float* values_;
};

// The middle of the n values at v (reordered).
float MiddleOf(float* v, std::int32_t n) {
    std::nth_element(v, v + n / 2, v + n);
    return v[n / 2];
}

// Per line e of points and segment k, the middle of how far the points of
// lines e and e + kTextureGap lie apart (gaps: lines x kSegments, NaN where
// fewer than half the segment's points are there); scratch holds a segment's
// points.
void TextureGaps(const SeamPoints& points, std::int32_t eMin, std::int32_t eMax, float* gaps,
                 float* scratch) {
    const std::int32_t per = points.Points() / kSegments;
    for (std::int32_t e = eMin; e <= eMax; ++e)
        for (std::int32_t k = 0; k < kSegments; ++k) {
            std::int32_t m = 0;
            for (std::int32_t i = k * per; i < (k + 1) * per; ++i) {
                const float a = points.Apart(e, e + kTextureGap, i);
                if (a >= 0) scratch[m++] = a;
            }
            gaps[static_cast<std::size_t>(e - eMin) * kSegments + static_cast<std::size_t>(k)] =
                2 * m < per ? std::nanf("") : MiddleOf(scratch, m);
        }
}

// Whether in segment k both sides of the line between d and d + 1 stand
// kLeastJump levels or more from the lid in some channel, over the
// kSideLines lines past the two that straddle it: a picture does, the paper
// between a page's lines on a lid of its tone does not.
bool PicturesBeside(const std::vector<SideLines>& channels, std::int32_t d, std::int32_t k) {
    double inAway = 0.0, outAway = 0.0;
    for (const SideLines& lines : channels) {
        double in = 0.0, out = 0.0;
        for (std::int32_t j = 2; j < 2 + kSideLines; ++j) {
            if (!lines.Valid(d - j + 1, k) || !lines.Valid(d + j, k)) return false;
            in += lines.Mean(d - j + 1, k), out += lines.Mean(d + j, k);
        }
        inAway = std::max(inAway, std::fabs(in) / kSideLines);
        outAway = std::max(outAway, std::fabs(out) / kSideLines);
    }
    return std::min(inAway, outAway) >= kLeastJump;
}

// Whether both sides of the line between d and d + 1, over the kSideLines
// lines past the two that straddle it, change their level along it by
// kLeastPictureRange in some channel.
bool PicturesChangeAlong(const std::vector<SideLines>& channels, std::int32_t d) {
    double inRange = 0.0, outRange = 0.0;
    for (const SideLines& lines : channels) {
        double inLow = 1e9, inHigh = -1e9, outLow = 1e9, outHigh = -1e9;
        for (std::int32_t k = 0; k < kSegments; ++k) {
            double in = 0.0, out = 0.0;
            bool ok = true;
            for (std::int32_t j = 2; j < 2 + kSideLines && ok; ++j) {
                ok = lines.Valid(d - j + 1, k) && lines.Valid(d + j, k);
                if (ok) in += lines.Mean(d - j + 1, k), out += lines.Mean(d + j, k);
            }
            if (!ok) continue;
            inLow = std::min(inLow, in / kSideLines), inHigh = std::max(inHigh, in / kSideLines);
            outLow = std::min(outLow, out / kSideLines),
            outHigh = std::max(outHigh, out / kSideLines);
        }
        inRange = std::max(inRange, inHigh - inLow);
        outRange = std::max(outRange, outHigh - outLow);
    }
    return std::min(inRange, outRange) >= kLeastPictureRange;
}

// How the line between d and d + 1 divides two unrelated pictures, point by
// point, from the gaps of lines eMin on (TextureGaps): across it lines d - 1
// and d + 2, within the pictures d - 4 and d - 1, d + 2 and d + 5; only in
// segments where both sides are pictures (PicturesBeside): the lines of a
// page's text differ point by point too.
Seam TextureSeamAt(const float* gaps, std::int32_t eMin, const std::vector<SideLines>& channels,
                   std::int32_t d) {
    Seam seam;
    auto gap = [&](std::int32_t e, std::int32_t k) {
        return gaps[static_cast<std::size_t>(e - eMin) * kSegments + static_cast<std::size_t>(k)];
    };
    for (std::int32_t k = 0; k < kSegments; ++k) {
        const float jump = gap(d - 1, k);
        const float withinIn = gap(d - 1 - kTextureGap, k), withinOut = gap(d + 2, k);
        if (std::isnan(jump) || std::isnan(withinIn) || std::isnan(withinOut) ||
            !PicturesBeside(channels, d, k))
            continue;
        const double within = std::max(withinIn, withinOut);
        if (std::min(withinIn, withinOut) >= kLeastWithin && jump >= kLeastTextureJump &&
            jump >= kTextureOverWithin * within) {
            ++seam.agree;
            seam.strength += jump / std::max(within, 1.0);
        }
    }
    if (seam.strength < kMeanTextureOverWithin * kSegments) seam.agree = 0;
    return seam;
}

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
    // Two pictures of like levels: the seam point by point, taken only where
    // no jump of the levels shows on either side; its buffers are made the
    // first time pictures lie beside a line.
    const std::int32_t most = static_cast<std::int32_t>(2.0 * std::max(fr.halfU, fr.halfV)) + 1;
    Buffer<float> values, gaps, scratch;
    Seam best;
    std::int32_t bestSide = -1, textureSide = -1;
    double bestAt = 0.0, textureAt = 0.0, textureStrength = 0.0;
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
        if (bestSide >= 0) continue;
        // The points are read only where some line has pictures beside it
        // in enough segments (not on paper of nearly the lid's tone).
        bool pictures = false;
        for (std::int32_t d = dFirst; d <= dLast && !pictures; ++d) {
            std::int32_t beside = 0;
            for (std::int32_t k = 0; k < kSegments; ++k) beside += PicturesBeside(channels, d, k);
            pictures = beside >= kTextureSegments;
        }
        if (!pictures) continue;
        if (!values) {
            values =
                AllocArray<float>(reach * std::max<std::int64_t>(most, kSegments) * count, false);
            gaps = AllocArray<float>(reach * kSegments, false);
            scratch = AllocArray<float>(std::max<std::int64_t>(most, kSegments), false);
            if (!values || !gaps || !scratch) return StageStatus::OutOfMemory;
        }
        const std::int32_t eMin = dFirst - 1 - kTextureGap, eMax = dLast + 2;
        const SeamPoints points(fr, s, l, eMin, eMax + kTextureGap, work,
                                difference + firstPlane * planeSize, planeSize, count, ring,
                                values.get());
        TextureGaps(points, eMin, eMax, gaps.get(), scratch.get());
        for (std::int32_t d = dFirst; d <= dLast; ++d) {
            const Seam seam = TextureSeamAt(gaps.get(), eMin, channels, d);
            if (seam.agree < kTextureSegments || seam.strength <= textureStrength ||
                !PicturesChangeAlong(channels, d))
                continue;
            textureStrength = seam.strength;
            textureSide = s;
            textureAt = h + d + 0.5;
        }
    }
    if (bestSide < 0) {
        bestSide = textureSide;
        bestAt = textureAt;
    }
    if (bestSide < 0) return StageStatus::Done;
    CutAcross(item, fr, bestSide, bestAt, f, first, second);
    *split = true;
    return StageStatus::Done;
}

}  // namespace items
}  // namespace kel
