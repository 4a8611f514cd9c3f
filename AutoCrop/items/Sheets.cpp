// The sheet around an item: a page, a receipt or a print's frame whose paper
// is nearly the lid's tone is no foreground, but its sides still show as a
// straight faint line (the paper's rim, the lamp's shadow along it) or a small
// step of tone between the paper and the lid. Lines parallel to each side of
// an item, stepping outward, averaged in segments along the side, show such a
// side as the same dip or step in most segments at once, which noise, text
// and dust never do.
#include <algorithm>
#include <cmath>
#include <cstring>

#include "AutoCrop/items/ItemsStages.h"

namespace kel {
namespace items {

namespace {

// Segments along a side; a sheet's side shows in most of them.
constexpr std::int32_t kSegments = 8;
constexpr double kSideShare = 0.6;
// The search starts this far outside the item, past its own rim and shadow,
// and keeps this far from other items, the image's border and its bands.
constexpr double kStartMm = 1.5;
constexpr double kKeepOffMm = 1.5;
// A side of an item whose tone goes on unchanged (within kRunOffHold levels,
// in kRunOffShare of the segments) to the image's border, while that tone is
// unlike the lid's, is no side: the item runs off the scan there.
constexpr double kRunOffHold = 4.0;
constexpr double kRunOffShare = 0.8;
constexpr double kRunOffUnlike = 6.0;
// A side not seen is followed along the seen sides beside it in steps of
// this, then of its half and its quarter.
constexpr double kFollowMm = 12.0;
// A side is no shorter than this, or there is too little of it to average.
constexpr double kShortestSideMm = 6.0;
// Lines this many working pixels inside and outside a candidate side give
// the paper's and the lid's levels beside it.
constexpr std::int32_t kBeside = 4;
// A dip or step in a segment must reach this many deviations of the
// segment's mean, and at least kLeastStep grey levels.
constexpr double kDeviations = 4.0;
constexpr double kLeastStep = 0.6;
// And it must be this many times the spread of the lines beside it.
constexpr double kSharp = 2.0;

struct Frame {
    double cx, cy, ux, uy, vx, vy, halfU, halfV;  // working pixels
};

Frame FrameOf(const TurnedRect& r, double f) {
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

// Side s (0 top, 1 right, 2 bottom, 3 left): outward normal n, direction e
// along it, the half extent h towards it and the half length l along it.
void SideOf(const Frame& fr, std::int32_t s, double* nx, double* ny, double* ex, double* ey,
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

// Marks the pixels of the working image where no side may be looked for:
// other items (widened), bands and the image's border ring.
void MarkKeepOff(const WorkingImage& work, const Bands& bands,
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

// The outcome of the search along one side.
struct SideFound {
    bool edge = false;      // a side of a sheet was seen at offset
    double offset = 0.0;    // working pixels beyond the item's side (to the border: none seen)
    double strength = 0.0;  // mean dip or step of the agreeing segments, grey levels
    double share = 0.0;     // share of the segments that agree
};

// Lines parallel to side s of a frame, over the stretch [from, to] along it,
// each the mean lid difference of kSegments segments; offsets d (working
// pixels beyond the side) from dMin on.
class SideLines {
public:
    SideLines(const Frame& fr, std::int32_t s, double from, double to, const WorkingImage& work,
              const float* difference, const std::uint8_t* keepOff, double noise, std::int32_t dMin,
              float* means, std::uint8_t* valid)
        : fr_(fr),
          from_(from),
          to_(to),
          work_(work),
          difference_(difference),
          keepOff_(keepOff),
          dMin_(dMin),
          means_(means),
          valid_(valid) {
        double l;
        SideOf(fr, s, &nx_, &ny_, &ex_, &ey_, &h_, &l);
        samples_ = std::max<std::int32_t>(kSegments, static_cast<std::int32_t>(to - from));
        perSegment_ = samples_ / kSegments;
        threshold_ =
            std::max(kLeastStep, kDeviations * noise / std::sqrt(static_cast<double>(perSegment_)));
    }

    // Computes line d; true when some of it lies inside the image.
    bool Compute(std::int32_t d) {
        const std::int32_t W = work_.width, H = work_.height;
        float* m = means_ + Index(d, 0);
        std::uint8_t* ok = valid_ + Index(d, 0);
        bool inside = false;
        const double step = (to_ - from_) / (perSegment_ * kSegments);
        for (std::int32_t k = 0; k < kSegments; ++k) {
            double sum = 0.0;
            std::int32_t n = 0, seen = 0;
            for (std::int32_t i = k * perSegment_; i < (k + 1) * perSegment_; ++i) {
                const double t = from_ + (i + 0.5) * step;
                const double px = fr_.cx + nx_ * (h_ + d) + ex_ * t;
                const double py = fr_.cy + ny_ * (h_ + d) + ey_ * t;
                if (px < 0 || py < 0 || px >= W || py >= H) continue;
                ++seen;
                const std::size_t at = static_cast<std::size_t>(static_cast<std::int32_t>(py)) *
                                           static_cast<std::size_t>(W) +
                                       static_cast<std::size_t>(static_cast<std::int32_t>(px));
                if (keepOff_[at]) continue;
                sum += difference_[at];
                ++n;
            }
            inside = inside || seen > 0;
            ok[k] = 2 * n >= perSegment_;
            m[k] = ok[k] ? static_cast<float>(sum / n) : 0.0f;
        }
        return inside;
    }

    // Whether line d (its kBeside neighbours each way computed) shows a
    // sheet's side: in most segments a dark line, or a step from the paper
    // towards the lid, all of one sign.
    bool Side(std::int32_t d, SideFound* found) const {
        std::int32_t agree = 0, counted = 0, up = 0, down = 0;
        double strength = 0.0;
        for (std::int32_t k = 0; k < kSegments; ++k) {
            if (!valid_[Index(d, k)]) continue;
            double in = 0.0, out = 0.0;
            // The spreads of the lines beside the side, with (all) and
            // without (far) the two next to it, which a rim or a shadow
            // along a dark line may darken.
            double inLow[2] = {1e9, 1e9}, inHigh[2] = {-1e9, -1e9};
            double outLow[2] = {1e9, 1e9}, outHigh[2] = {-1e9, -1e9};
            std::int32_t nIn = 0, nOut = 0;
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
                if (valid_[Index(d + j, k)]) out += means_[Index(d + j, k)], ++nOut;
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
            if (dip > threshold_ && dip > spread(1) &&
                std::fabs(out) < std::max(2.0 * threshold_, 1.5)) {
                ++agree;
                strength += dip;
            } else if (std::fabs(step) > threshold_ && std::fabs(step) > spread(0) && towardsLid) {
                ++agree;
                strength += std::fabs(step);
                (step > 0 ? up : down) += 1;
            }
        }
        // Steps must agree in sign; a mix is text or a pattern, not a side.
        agree -= std::min(up, down);
        // Most of the side's length shows it: half its segments at least.
        if (counted * 2 < kSegments || agree * 2 < kSegments ||
            agree < std::max<double>(3.0, kSideShare * counted))
            return false;
        found->edge = true;
        found->offset = d + 0.5;
        found->strength = strength / std::max(agree, 1);
        found->share = static_cast<double>(agree) / kSegments;
        return true;
    }

    bool Valid(std::int32_t d, std::int32_t k) const { return valid_[Index(d, k)] != 0; }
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
    double nx_ = 0, ny_ = 0, ex_ = 0, ey_ = 0, h_ = 0;
    std::int32_t samples_ = 0, perSegment_ = 0;
    double threshold_ = 0;
};

// Walks outward from side s of the item, from start on: the first line that
// shows a sheet's side. None seen: the offset where the lines leave the image.
SideFound SearchSide(const Frame& fr, std::int32_t s, const WorkingImage& work,
                     const float* difference, const std::uint8_t* keepOff, double noise,
                     std::int32_t start, float* means, std::uint8_t* valid) {
    double nx, ny, ex, ey, h, l;
    SideOf(fr, s, &nx, &ny, &ex, &ey, &h, &l);
    SideLines lines(fr, s, -l, l, work, difference, keepOff, noise, start, means, valid);
    // The largest offset that can still meet the image.
    const std::int32_t reach = static_cast<std::int32_t>(std::hypot(work.width, work.height)) + 1;
    SideFound found;
    std::int32_t lastInside = start, computed = start - 1;
    // The first candidate has kBeside lines inside it, none of them on the item.
    for (std::int32_t d = start + kBeside; d + kBeside < reach; ++d) {
        while (computed < d + kBeside) {
            ++computed;
            if (lines.Compute(computed)) lastInside = computed;
        }
        if (lines.Side(d, &found)) return found;
        if (d > lastInside + kBeside) break;  // the lines have left the image
    }
    found.offset = lastInside + 0.5;
    return found;
}

// Whether side s of the sheet fr, seen along the item, goes on over the
// stretch [from, to] along it (the part of the sheet that runs towards the
// border), within two working pixels of where it was seen.
bool SideGoesOn(const Frame& fr, std::int32_t s, double from, double to, const WorkingImage& work,
                const float* difference, const std::uint8_t* keepOff, double noise, float* means,
                std::uint8_t* valid) {
    constexpr std::int32_t kNear = 2;
    const std::int32_t dMin = -kNear - kBeside - 1;
    SideLines lines(fr, s, from, to, work, difference, keepOff, noise, dMin, means, valid);
    for (std::int32_t d = dMin; d <= kNear + kBeside + 1; ++d) lines.Compute(d);
    SideFound found;
    for (std::int32_t d = -kNear - 1; d <= kNear; ++d)
        if (lines.Side(d, &found)) return true;
    return false;
}

}  // namespace

StageStatus SignedLidDifference(const WorkingImage& work, const LidModel& lid,
                                Buffer<float>* difference, std::int32_t* planes) {
    const std::size_t n =
        static_cast<std::size_t>(work.width) * static_cast<std::size_t>(work.height);
    const std::int32_t C = work.channels;
    *planes = C == 3 ? 4 : 1;
    *difference = AllocArray<float>(static_cast<std::int64_t>(n) * *planes, false);
    if (!*difference) return StageStatus::OutOfMemory;
    float* out = difference->get();
    for (std::int32_t y = 0; y < work.height; ++y)
        for (std::int32_t x = 0; x < work.width; ++x) {
            const std::uint8_t* p = work.at(x, y);
            const float* l = lid.at(x, y);
            const std::size_t at =
                static_cast<std::size_t>(y) * static_cast<std::size_t>(work.width) +
                static_cast<std::size_t>(x);
            float sum = 0.0f;
            for (std::int32_t ch = 0; ch < C; ++ch) {
                const float d = p[ch] - l[ch];
                sum += d;
                if (C == 3) out[static_cast<std::size_t>(1 + ch) * n + at] = d;
            }
            out[at] = sum / static_cast<float>(C);
        }
    return StageStatus::Done;
}

StageStatus FindSheet(const WorkingImage& work, const LidModel& lid, const Bands& bands,
                      double workPerMm, const float* difference, std::int32_t planes,
                      const TurnedRect& item, const std::vector<TurnedRect>& others,
                      SheetResult* sheet) {
    *sheet = SheetResult();
    sheet->rect = item;
    const double f = work.factor;
    const Frame fr = FrameOf(item, f);
    if (2.0 * std::min(fr.halfU, fr.halfV) < kShortestSideMm * workPerMm) return StageStatus::Done;
    const std::int32_t W = work.width, H = work.height;
    const std::int32_t keep =
        std::max(1, static_cast<std::int32_t>(std::lround(kKeepOffMm * workPerMm)));
    const std::int32_t start =
        std::max(2, static_cast<std::int32_t>(std::lround(kStartMm * workPerMm)));
    Buffer<std::uint8_t> keepOff =
        AllocArray<std::uint8_t>(static_cast<std::int64_t>(W) * H, false);
    const std::int64_t reach = static_cast<std::int64_t>(std::hypot(W, H)) + 2 * kBeside + 2;
    Buffer<float> means = AllocArray<float>(reach * kSegments, false);
    Buffer<std::uint8_t> valid = AllocArray<std::uint8_t>(reach * kSegments, true);
    if (!keepOff || !means || !valid) return StageStatus::OutOfMemory;
    MarkKeepOff(work, bands, others, f, keep, keepOff.get());

    // The mean over channels first, then each channel on its own (a cream
    // sheet differs in blue most): the plane that shows most sides.
    const std::size_t planeSize = static_cast<std::size_t>(W) * static_cast<std::size_t>(H);
    SideFound sides[4];
    std::int32_t edges = 0;
    double share = 0.0, strength = 0.0;
    const float* plane = difference;
    double planeNoise = lid.noise;
    for (std::int32_t pl = 0; pl < planes; ++pl) {
        const float* candidate = difference + static_cast<std::size_t>(pl) * planeSize;
        // One channel is noisier than their mean.
        const double noise = pl == 0 ? lid.noise : lid.noise * std::sqrt(3.0);
        SideFound found[4];
        std::int32_t seen = 0;
        double seenShare = 0.0, seenStrength = 0.0;
        for (std::int32_t s = 0; s < 4; ++s) {
            std::memset(valid.get(), 0, static_cast<std::size_t>(reach) * kSegments);
            found[s] = SearchSide(fr, s, work, candidate, keepOff.get(), noise, start, means.get(),
                                  valid.get());
            if (found[s].edge) {
                ++seen;
                seenShare += found[s].share;
                seenStrength += found[s].strength;
            }
        }
        if (seen > edges || (seen == edges && seen > 0 && seenShare > share)) {
            for (std::int32_t s = 0; s < 4; ++s) sides[s] = found[s];
            edges = seen;
            share = seenShare;
            strength = seenStrength;
            plane = candidate;
            planeNoise = noise;
        }
        if (edges == 4) break;
    }
    // Two sides seen at least.
    if (edges < 2) return StageStatus::Done;
    double grow[4];
    for (std::int32_t s = 0; s < 4; ++s) grow[s] = sides[s].edge ? sides[s].offset : 0.0;
    // A side not seen runs off the scan where the sides seen beside it go on
    // to the border (a page larger than the glass); elsewhere the sheet's
    // side is somewhere unseen and the item keeps its own side there.
    auto frameWith = [&](const double g[4]) {
        Frame x = fr;
        const double du = 0.5 * (g[1] - g[3]), dv = 0.5 * (g[2] - g[0]);
        x.cx = fr.cx + fr.ux * du + fr.vx * dv;
        x.cy = fr.cy + fr.uy * du + fr.vy * dv;
        x.halfU = fr.halfU + 0.5 * (g[1] + g[3]);
        x.halfV = fr.halfV + 0.5 * (g[0] + g[2]);
        return x;
    };
    // Whether the seen sides beside side s go on over the stretch from e0 to
    // e1 beyond where the item ends towards s.
    auto besideGoOn = [&](std::int32_t s, double e0, double e1) {
        double g[4] = {grow[0], grow[1], grow[2], grow[3]};
        g[s] = e1;
        const Frame x = frameWith(g);
        double nsx, nsy, unused, h, l;
        SideOf(x, s, &nsx, &nsy, &unused, &unused, &h, &l);
        bool goesOn = true;
        for (const std::int32_t a : {(s + 1) % 4, (s + 3) % 4}) {
            if (!sides[a].edge) continue;
            double nx, ny, ex, ey, ha, la;
            SideOf(x, a, &nx, &ny, &ex, &ey, &ha, &la);
            const bool towardsEnd = ex * nsx + ey * nsy > 0.0;
            const double from = towardsEnd ? la - (e1 - e0) : -la;
            const double to = towardsEnd ? la : -la + (e1 - e0);
            std::memset(valid.get(), 0, static_cast<std::size_t>(reach) * kSegments);
            goesOn = goesOn && SideGoesOn(x, a, from, to, work, plane, keepOff.get(), planeNoise,
                                          means.get(), valid.get());
        }
        return goesOn;
    };
    // A side not seen runs off the scan where the sides beside it go on to
    // the border (a page larger than the glass). Elsewhere they are followed
    // in steps of kFollowMm (then halves and quarters of it) as far as they
    // go: the sheet's side is there, unseen (a card's bottom without rim or
    // shadow, beyond the marks nearest to it).
    const double stepPx = kFollowMm * workPerMm;
    double ran[4] = {grow[0], grow[1], grow[2], grow[3]};
    for (std::int32_t s = 0; s < 4; ++s) {
        if (sides[s].edge) continue;
        const double border = sides[s].offset;
        if (besideGoOn(s, 0.0, border)) {
            ran[s] = border;
            continue;
        }
        double reached = 0.0;
        for (double step = stepPx; step >= 0.25 * stepPx - 1e-9; step *= 0.5)
            while (reached + step < border && besideGoOn(s, reached, reached + step))
                reached += step;
        ran[s] = reached;
    }
    for (std::int32_t s = 0; s < 4; ++s) grow[s] = ran[s];
    // The turned rectangle through the four sides, in source pixels.
    const double du = 0.5 * (grow[1] - grow[3]), dv = 0.5 * (grow[2] - grow[0]);
    TurnedRect r = item;
    r.cx = (fr.cx + fr.ux * du + fr.vx * dv) * f;
    r.cy = (fr.cy + fr.uy * du + fr.vy * dv) * f;
    r.halfWidth = (fr.halfU + 0.5 * (grow[1] + grow[3])) * f;
    r.halfHeight = (fr.halfV + 0.5 * (grow[0] + grow[2])) * f;
    sheet->found = true;
    sheet->rect = r;
    sheet->sides = edges;
    sheet->support = share / 4.0;
    sheet->contrast = strength / edges;
    return StageStatus::Done;
}

StageStatus WorkingLuma(const WorkingImage& work, Buffer<float>* luma) {
    const std::int64_t n = static_cast<std::int64_t>(work.width) * work.height;
    *luma = AllocArray<float>(n, false);
    if (!*luma) return StageStatus::OutOfMemory;
    float* out = luma->get();
    for (std::int32_t y = 0; y < work.height; ++y)
        for (std::int32_t x = 0; x < work.width; ++x) {
            const std::uint8_t* p = work.at(x, y);
            float sum = 0.0f;
            for (std::int32_t ch = 0; ch < work.channels; ++ch) sum += p[ch];
            out[static_cast<std::size_t>(y) * static_cast<std::size_t>(work.width) +
                static_cast<std::size_t>(x)] = sum / static_cast<float>(work.channels);
        }
    return StageStatus::Done;
}

StageStatus RunOffSides(const WorkingImage& work, const LidModel& lid, const Bands& bands,
                        double workPerMm, const float* luma, TurnedRect* item, bool* changed) {
    *changed = false;
    const double f = work.factor;
    const Frame fr = FrameOf(*item, f);
    const std::int32_t W = work.width, H = work.height;
    const std::int32_t keep =
        std::max(1, static_cast<std::int32_t>(std::lround(kKeepOffMm * workPerMm)));
    const std::int64_t reach = static_cast<std::int64_t>(std::hypot(W, H)) + 4 * kBeside + 4;
    Buffer<std::uint8_t> keepOff =
        AllocArray<std::uint8_t>(static_cast<std::int64_t>(W) * H, false);
    Buffer<float> means = AllocArray<float>(reach * kSegments, false);
    Buffer<std::uint8_t> valid = AllocArray<std::uint8_t>(reach * kSegments, true);
    if (!keepOff || !means || !valid) return StageStatus::OutOfMemory;
    MarkKeepOff(work, bands, std::vector<TurnedRect>(), f, keep, keepOff.get());
    // The item's paper: the median tone inside it (text and pictures on a
    // page are the smaller part); a paper like the lid's never runs off.
    std::vector<float> tones;
    const double step = std::max(1.0, std::min(fr.halfU, fr.halfV) / 16.0);
    for (double u = -fr.halfU + step; u < fr.halfU; u += step)
        for (double v = -fr.halfV + step; v < fr.halfV; v += step) {
            const double x = fr.cx + fr.ux * u + fr.vx * v, y = fr.cy + fr.uy * u + fr.vy * v;
            if (x < 0 || y < 0 || x >= W || y >= H) continue;
            tones.push_back(luma[static_cast<std::size_t>(static_cast<std::int32_t>(y)) *
                                     static_cast<std::size_t>(W) +
                                 static_cast<std::size_t>(static_cast<std::int32_t>(x))]);
        }
    if (tones.empty()) return StageStatus::Done;
    std::nth_element(tones.begin(), tones.begin() + static_cast<std::ptrdiff_t>(tones.size() / 2),
                     tones.end());
    const double paper = tones[tones.size() / 2];
    if (std::fabs(paper - lid.tone) < std::max(lid.threshold, kRunOffUnlike))
        return StageStatus::Done;
    double grow[4] = {0, 0, 0, 0};
    for (std::int32_t s = 0; s < 4; ++s) {
        double nx, ny, ex, ey, h, l;
        SideOf(fr, s, &nx, &ny, &ex, &ey, &h, &l);
        const std::int32_t dMin = -kBeside - 2;
        std::memset(valid.get(), 0, static_cast<std::size_t>(reach) * kSegments);
        SideLines lines(fr, s, -l, l, work, luma, keepOff.get(), lid.noise, dMin, means.get(),
                        valid.get());
        std::int32_t last = dMin;
        for (std::int32_t d = dMin; d - dMin + 1 < reach; ++d) {
            if (!lines.Compute(d)) break;
            last = d;
        }
        // The border is near already, or the side is seen: nothing to do.
        if (last < keep + 2 * kBeside) continue;
        // Per segment: whether the tone beyond the side holds on, as the
        // item's own paper, to where the lines leave the usable image.
        std::int32_t counted = 0, holds = 0;
        for (std::int32_t k = 0; k < kSegments; ++k) {
            bool ok = true;
            std::int32_t seen = 0;
            for (std::int32_t d = 1; d <= last; ++d) {
                if (!lines.Valid(d, k)) continue;
                ++seen;
                ok = ok && std::fabs(lines.Mean(d, k) - paper) <= kRunOffHold;
            }
            if (seen < kBeside) continue;
            ++counted;
            holds += ok ? 1 : 0;
        }
        if (counted * 2 < kSegments || holds < kRunOffShare * counted) continue;
        grow[s] = last + 0.5;
        *changed = true;
    }
    if (!*changed) return StageStatus::Done;
    const double du = 0.5 * (grow[1] - grow[3]), dv = 0.5 * (grow[2] - grow[0]);
    item->cx = (fr.cx + fr.ux * du + fr.vx * dv) * f;
    item->cy = (fr.cy + fr.uy * du + fr.vy * dv) * f;
    item->halfWidth = (fr.halfU + 0.5 * (grow[1] + grow[3])) * f;
    item->halfHeight = (fr.halfV + 0.5 * (grow[0] + grow[2])) * f;
    return StageStatus::Done;
}

}  // namespace items
}  // namespace kel
