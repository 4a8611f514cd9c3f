// Lines parallel to a side of a turned rectangle in the working image, each
// the median of a signed lid difference in segments along it: the sheet search
// walks them outward from an item's sides, the split across an item's
// inside. Internal to the items stages.
#ifndef KEL_AUTOCROP_ITEMS_SIDELINES_H
#define KEL_AUTOCROP_ITEMS_SIDELINES_H

#include <algorithm>
#include <array>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

#include "AutoCrop/items/ItemsStages.h"

namespace kel {
namespace items {

// The parts an item is cut into (along a side between touching items, at
// two pictures' seam) are at least this thick: a frame's border, a page's
// header band or a photo's margin is never a part of its own.
constexpr double kLeastPartMm = 25.0;

// Segments along a side; a sheet's side shows in most of them.
constexpr std::int32_t kSegments = 8;
// A segment's median is taken over at most this many samples.
constexpr std::int32_t kMedianSamples = 96;
constexpr double kSideShare = 0.6;
// Lines this many working pixels inside and outside a candidate side give
// the paper's and the lid's levels beside it.
constexpr std::int32_t kBeside = 4;
// A dip or step in a segment must reach this many deviations of the
// segment's level, and at least kLeastStep grey levels.
constexpr double kDeviations = 4.0;
constexpr double kLeastStep = 0.6;
// And it must be this many times the spread of the lines beside it.
constexpr double kSharp = 2.0;
// Beyond a sheet's dark rim the lid's level lies within this many grey
// levels of the lid's surface (or within twice a dip's least depth, where
// that is more).
constexpr double kLidBeyond = 2.0;

struct Frame {
    double cx, cy, ux, uy, vx, vy, halfU, halfV;  // working pixels
};

inline Frame FrameOf(const TurnedRect& r, double f) {
    Frame fr;
    fr.cx = r.cx / f;
    fr.cy = r.cy / f;
    fr.ux = std::cos(r.angle);
    fr.uy = std::sin(r.angle);
    fr.vx = -fr.uy;
    fr.vy = fr.ux;
    fr.halfU = r.halfWidth / f;
    fr.halfV = r.halfHeight / f;
    return fr;
}

// The frame with its sides moved out by grow (top, right, bottom, left),
// working pixels.
inline Frame Grown(const Frame& fr, const double grow[4]) {
    Frame x = fr;
    const double du = 0.5 * (grow[1] - grow[3]), dv = 0.5 * (grow[2] - grow[0]);
    x.cx = fr.cx + fr.ux * du + fr.vx * dv;
    x.cy = fr.cy + fr.uy * du + fr.vy * dv;
    x.halfU = fr.halfU + 0.5 * (grow[1] + grow[3]);
    x.halfV = fr.halfV + 0.5 * (grow[0] + grow[2]);
    return x;
}

// The turned rectangle of a frame, in source pixels; its angle is rect's.
inline TurnedRect RectOfFrame(const Frame& fr, const TurnedRect& rect, double f) {
    TurnedRect r = rect;
    r.cx = fr.cx * f;
    r.cy = fr.cy * f;
    r.halfWidth = fr.halfU * f;
    r.halfHeight = fr.halfV * f;
    return r;
}

// Side s (0 top, 1 right, 2 bottom, 3 left): outward normal n, direction e
// along it, the half extent h towards it and the half length l along it.
inline void SideOf(const Frame& fr, std::int32_t s, double* nx, double* ny, double* ex, double* ey,
                   double* h, double* l) {
    switch (s) {
        case 0:
            *nx = -fr.vx, *ny = -fr.vy, *ex = fr.ux, *ey = fr.uy, *h = fr.halfV, *l = fr.halfU;
            break;
        case 1:
            *nx = fr.ux, *ny = fr.uy, *ex = fr.vx, *ey = fr.vy, *h = fr.halfU, *l = fr.halfV;
            break;
        case 2:
            *nx = fr.vx, *ny = fr.vy, *ex = fr.ux, *ey = fr.uy, *h = fr.halfV, *l = fr.halfU;
            break;
        default:
            *nx = -fr.ux, *ny = -fr.uy, *ex = fr.vx, *ey = fr.vy, *h = fr.halfU, *l = fr.halfV;
            break;
    }
}

// The two parts of item (source pixels; fr its frame, f source pixels per
// working pixel) cut along a line parallel to side s (1 or 2), `at` working
// pixels from the centre towards it: from the opposite side to the line, and
// from the line to side s, each turned as item.
inline void CutAcross(const TurnedRect& item, const Frame& fr, std::int32_t s, double at, double f,
                      TurnedRect* first, TurnedRect* second) {
    double nx, ny, ex, ey, h, l;
    SideOf(fr, s, &nx, &ny, &ex, &ey, &h, &l);
    auto part = [&](double from, double to) {
        TurnedRect r = item;
        const double mid = 0.5 * (from + to);
        r.cx = (fr.cx + nx * mid) * f;
        r.cy = (fr.cy + ny * mid) * f;
        if (s == 1) {
            r.halfWidth = 0.5 * (to - from) * f;
        } else {
            r.halfHeight = 0.5 * (to - from) * f;
        }
        return r;
    };
    *first = part(-h, at);
    *second = part(at, h);
}

// The outcome of the search along one side.
struct SideFound {
    bool edge = false;           // a side of a sheet was seen at offset
    double offset = 0.0;         // working pixels beyond the item's side (to the border: none seen)
    double strength = 0.0;       // mean dip or step of the agreeing segments, grey levels
    double share = 0.0;          // share of the segments that agree
    std::uint32_t agreeing = 0;  // bit k: segment k agrees
};

// Lines parallel to side s of a frame, over the stretch [from, to] along it,
// each the median lid difference of kSegments segments (held in means); offsets d (working
// pixels beyond the side) from dMin on; count > 0: means and valid hold count lines, and a
// line outside them is not valid.
class SideLines {
public:
    SideLines(const Frame& fr, std::int32_t s, double from, double to, const WorkingImage& work,
              const float* difference, const std::uint8_t* keepOff, double noise, std::int32_t dMin,
              float* means, std::uint8_t* valid, std::int64_t count = 0)
        : fr_(fr),
          from_(from),
          to_(to),
          work_(work),
          difference_(difference),
          keepOff_(keepOff),
          dMin_(dMin),
          means_(means),
          valid_(valid),
          count_(count) {
        double l;
        SideOf(fr, s, &nx_, &ny_, &ex_, &ey_, &h_, &l);
        samples_ = std::max<std::int32_t>(kSegments, static_cast<std::int32_t>(to - from));
        perSegment_ = samples_ / kSegments;
        threshold_ =
            std::max(kLeastStep, kDeviations * noise / std::sqrt(static_cast<double>(perSegment_)));
    }

    // Computes line d; true when some of it lies inside the image.
    // Computes line d, the median of each segment: a rim or a shadow is
    // dark all along a segment, a line of text only where its letters are.
    // True when some of the line lies inside the image.
    bool Compute(std::int32_t d) {
        const std::int32_t W = work_.width, H = work_.height;
        float* m = means_ + Index(d, 0);
        std::uint8_t* ok = valid_ + Index(d, 0);
        bool inside = false;
        const double step = (to_ - from_) / (perSegment_ * kSegments);
        // Long segments give their median from every so many samples.
        const std::int32_t stride = (perSegment_ + kMedianSamples - 1) / kMedianSamples;
        std::array<float, kMedianSamples> values;
        for (std::int32_t k = 0; k < kSegments; ++k) {
            std::int32_t n = 0, seen = 0, tried = 0;
            for (std::int32_t i = k * perSegment_; i < (k + 1) * perSegment_; i += stride) {
                ++tried;
                const double t = from_ + (i + 0.5) * step;
                const double px = fr_.cx + nx_ * (h_ + d) + ex_ * t;
                const double py = fr_.cy + ny_ * (h_ + d) + ey_ * t;
                if (px < 0 || py < 0 || px >= W || py >= H) continue;
                ++seen;
                const std::size_t at = static_cast<std::size_t>(static_cast<std::int32_t>(py)) *
                                           static_cast<std::size_t>(W) +
                                       static_cast<std::size_t>(static_cast<std::int32_t>(px));
                if (keepOff_[at]) continue;
                values[static_cast<std::size_t>(n++)] = difference_[at];
            }
            inside = inside || seen > 0;
            ok[k] = 2 * n >= tried;
            if (!ok[k]) {
                m[k] = 0.0f;
                continue;
            }
            const auto middle = values.begin() + n / 2;
            std::nth_element(values.begin(), middle, values.begin() + n);
            m[k] = *middle;
        }
        return inside;
    }

    // Whether line d (its kBeside neighbours each way computed) shows a
    // sheet's side: in most segments a dark line, or a step from the paper
    // towards the lid, all of one sign.
    bool Side(std::int32_t d, SideFound* found) const {
        std::int32_t agree = 0, counted = 0, up = 0, down = 0;
        std::uint32_t agreeing = 0, dips = 0, ups = 0, downs = 0;
        double strength = 0.0;
        for (std::int32_t k = 0; k < kSegments; ++k) {
            if (!valid_[Index(d, k)]) continue;
            double in = 0.0, out = 0.0;
            // The spreads of the lines beside the side, with (all) and
            // without (far) the two next to it, which a rim or a shadow
            // along a dark line may darken.
            double inLow[2] = {1e9, 1e9}, inHigh[2] = {-1e9, -1e9};
            double outLow[2] = {1e9, 1e9}, outHigh[2] = {-1e9, -1e9};
            std::int32_t nIn = 0, nOut = 0, nOutFar = 0;
            double outFar = 0.0;
            for (std::int32_t j = 1; j <= kBeside; ++j) {
                for (std::int32_t far = 0; far < 2; ++far) {
                    if (far == 1 && j <= 2) continue;
                    if (d - j >= dMin_ && valid_[Index(d - j, k)]) {
                        const double m = means_[Index(d - j, k)];
                        inLow[far] = std::min(inLow[far], m),
                        inHigh[far] = std::max(inHigh[far], m);
                    }
                    if (valid_[Index(d + j, k)]) {
                        const double m = means_[Index(d + j, k)];
                        outLow[far] = std::min(outLow[far], m);
                        outHigh[far] = std::max(outHigh[far], m);
                    }
                }
                if (d - j >= dMin_ && valid_[Index(d - j, k)]) in += means_[Index(d - j, k)], ++nIn;
                if (valid_[Index(d + j, k)]) {
                    out += means_[Index(d + j, k)], ++nOut;
                    if (j > 2) outFar += means_[Index(d + j, k)], ++nOutFar;
                }
            }
            if (nIn < 2 || nOut < 2) continue;
            ++counted;
            in /= nIn;
            out /= nOut;
            // A side is sharp: the levels beside it are flat, where a slow
            // shading of the lid changes all along.
            auto spread = [&](std::int32_t far) {
                return kSharp * std::max(0.0, std::max(inHigh[far] - inLow[far],
                                                       outHigh[far] - outLow[far]));
            };
            const double here = std::min(means_[Index(d, k)],
                                         valid_[Index(d + 1, k)] ? means_[Index(d + 1, k)] : 1e9f);
            const double dip = std::min(in, out) - here;
            const double step = out - in;
            // Outside the sheet lies the lid: the outer level is nearer it.
            const bool towardsLid = std::fabs(out) + 0.5 * threshold_ < std::fabs(in);
            // Beyond a dark line (and the shadow beside it) lies the lid,
            // within kLidBeyond levels of its surface (the surface reads a
            // level or two off beside a page: a letter's foot on a white
            // lid read 1.8 levels above it).
            if (nOutFar > 0) outFar /= nOutFar;
            if (dip > threshold_ && dip > spread(1) &&
                std::fabs(outFar) < std::max(2.0 * threshold_, kLidBeyond)) {
                ++agree;
                strength += dip;
                dips |= 1u << k;
            } else if (std::fabs(step) > threshold_ && std::fabs(step) > spread(0) && towardsLid) {
                ++agree;
                strength += std::fabs(step);
                (step > 0 ? up : down) += 1;
                (step > 0 ? ups : downs) |= 1u << k;
            }
        }
        // Steps must agree in sign; a mix is text or a pattern, not a side.
        agree -= std::min(up, down);
        // The segments that agree: the dips, and the steps of the sign that
        // won (of neither when as many go each way).
        agreeing = dips | (up > down ? ups : (down > up ? downs : 0u));
        // Most of the side's length shows it: half its segments at least.
        if (counted * 2 < kSegments || agree * 2 < kSegments ||
            agree < std::max<double>(3.0, kSideShare * counted))
            return false;
        found->edge = true;
        found->offset = d + 0.5;
        found->strength = strength / std::max(agree, 1);
        found->share = static_cast<double>(agree) / kSegments;
        found->agreeing = agreeing;
        return true;
    }

    bool Valid(std::int32_t d, std::int32_t k) const {
        if (count_ > 0 && (d < dMin_ || d - dMin_ >= count_)) return false;
        return valid_[Index(d, k)] != 0;
    }
    double Threshold() const { return threshold_; }
    double Mean(std::int32_t d, std::int32_t k) const { return means_[Index(d, k)]; }

private:
    std::size_t Index(std::int32_t d, std::int32_t k) const {
        return static_cast<std::size_t>(d - dMin_) * kSegments + static_cast<std::size_t>(k);
    }
    Frame fr_;
    double from_, to_;
    const WorkingImage& work_;
    const float* difference_;
    const std::uint8_t* keepOff_;
    std::int32_t dMin_;
    float* means_;
    std::uint8_t* valid_;
    std::int64_t count_;
    double nx_ = 0, ny_ = 0, ex_ = 0, ey_ = 0, h_ = 0;
    std::int32_t samples_ = 0, perSegment_ = 0;
    double threshold_ = 0;
};

// How line d divides two papers: in how many segments (all of one sign for
// steps) it is a sharp step or the faint dark line of their rims between flat
// levels, or the end of a stripe printed to a card's edge, and how strongly.
struct Division {
    std::int32_t agree = 0;
    double strength = 0.0;
};

// DivisionAt reads the lines this many either side of the one it judges.
constexpr std::int32_t kDivisionReach = 18;

// The division at line d (between lines d and d + 1) of lines computed
// from d - kDivisionReach to d + kDivisionReach at least (fewer: those lines
// count as not valid). The dark line of rims counts only when it shows in
// every segment. Split.cpp.
Division DivisionAt(const SideLines& lines, std::int32_t d);

// No side is looked for this near other items, the image's border and its
// bands.
constexpr double kKeepOffMm = 1.5;

// Marks the pixels of the working image this near other items (widened by
// keep working pixels), leaving the rest of mask as it is.
inline void MarkOthers(const WorkingImage& work, const std::vector<TurnedRect>& others, double f,
                       std::int32_t keep, std::uint8_t* mask) {
    const std::int32_t W = work.width, H = work.height;
    for (const TurnedRect& r : others) {
        const Frame fr = FrameOf(r, f);
        const double hu = fr.halfU + keep, hv = fr.halfV + keep;
        const double reach = std::hypot(hu, hv) + 1.0;
        const std::int32_t bx0 = std::max(0, static_cast<std::int32_t>(fr.cx - reach));
        const std::int32_t bx1 = std::min(W - 1, static_cast<std::int32_t>(fr.cx + reach));
        const std::int32_t by0 = std::max(0, static_cast<std::int32_t>(fr.cy - reach));
        const std::int32_t by1 = std::min(H - 1, static_cast<std::int32_t>(fr.cy + reach));
        for (std::int32_t y = by0; y <= by1; ++y)
            for (std::int32_t x = bx0; x <= bx1; ++x) {
                const double dx = x + 0.5 - fr.cx, dy = y + 0.5 - fr.cy;
                const double u = dx * fr.ux + dy * fr.uy, v = dx * fr.vx + dy * fr.vy;
                if (std::fabs(u) <= hu && std::fabs(v) <= hv)
                    mask[static_cast<std::size_t>(y) * static_cast<std::size_t>(W) +
                         static_cast<std::size_t>(x)] = 1;
            }
    }
}

// Marks the pixels of the working image where no side may be looked for:
// the bands and the image's border ring (keep working pixels deep), then
// other items (MarkOthers).
inline void MarkKeepOff(const WorkingImage& work, const Bands& bands,
                        const std::vector<TurnedRect>& others, double f, std::int32_t keep,
                        std::uint8_t* mask) {
    const std::int32_t W = work.width, H = work.height;
    std::memset(mask, 0, static_cast<std::size_t>(W) * static_cast<std::size_t>(H));
    const std::int32_t x0 = bands.left + keep, x1 = W - 1 - bands.right - keep;
    const std::int32_t y0 = bands.top + keep, y1 = H - 1 - bands.bottom - keep;
    for (std::int32_t y = 0; y < H; ++y) {
        std::uint8_t* row = mask + static_cast<std::size_t>(y) * static_cast<std::size_t>(W);
        for (std::int32_t x = 0; x < W; ++x)
            if (x < x0 || x > x1 || y < y0 || y > y1) row[x] = 1;
    }
    MarkOthers(work, others, f, keep, mask);
}

}  // namespace items
}  // namespace kel

#endif  // KEL_AUTOCROP_ITEMS_SIDELINES_H
