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
// A side not seen runs off the scan when the border is at most this far.
constexpr double kRunOffMm = 30.0;
// A side is no shorter than this, or there is too little of it to average.
constexpr double kShortestSideMm = 6.0;
// Lines this many working pixels inside and outside a candidate side give
// the paper's and the lid's levels beside it.
constexpr std::int32_t kBeside = 4;
// A dip or step in a segment must reach this many deviations of the
// segment's mean, and at least kLeastStep grey levels.
constexpr double kDeviations = 4.0;
constexpr double kLeastStep = 0.6;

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
    bool border = false;    // no side seen before the image's border or a band
    double offset = 0.0;    // working pixels beyond the item's side
    double strength = 0.0;  // mean dip or step of the agreeing segments, grey levels
    double share = 0.0;     // share of the segments that agree
};

// Walks outward from side s of the item: per offset, the mean lid difference
// of each segment of the line; the first offset where most segments show a
// dark line or a step from the paper towards the lid is the sheet's side.
SideFound SearchSide(const Frame& fr, std::int32_t s, const WorkingImage& work,
                     const float* difference, const std::uint8_t* keepOff, double noise,
                     std::int32_t start, float* means, std::uint8_t* valid) {
    double nx, ny, ex, ey, h, l;
    SideOf(fr, s, &nx, &ny, &ex, &ey, &h, &l);
    const std::int32_t W = work.width, H = work.height;
    const std::int32_t samples =
        std::max<std::int32_t>(kSegments, static_cast<std::int32_t>(2 * l));
    const std::int32_t perSegment = samples / kSegments;
    const double threshold =
        std::max(kLeastStep, kDeviations * noise / std::sqrt(static_cast<double>(perSegment)));
    // The largest offset that can still meet the image.
    const std::int32_t reach = static_cast<std::int32_t>(std::hypot(W, H)) + 1;
    SideFound found;
    std::int32_t lastInside = start;
    auto line = [&](std::int32_t d) {
        float* m = means + static_cast<std::size_t>(d) * kSegments;
        std::uint8_t* ok = valid + static_cast<std::size_t>(d) * kSegments;
        bool inside = false;
        for (std::int32_t k = 0; k < kSegments; ++k) {
            double sum = 0.0;
            std::int32_t n = 0, seen = 0;
            for (std::int32_t i = k * perSegment; i < (k + 1) * perSegment; ++i) {
                const double t = -l + (i + 0.5) * (2.0 * l / (perSegment * kSegments));
                const double px = fr.cx + nx * (h + d) + ex * t;
                const double py = fr.cy + ny * (h + d) + ey * t;
                if (px < 0 || py < 0 || px >= W || py >= H) continue;
                ++seen;
                const std::size_t at = static_cast<std::size_t>(static_cast<std::int32_t>(py)) *
                                           static_cast<std::size_t>(W) +
                                       static_cast<std::size_t>(static_cast<std::int32_t>(px));
                if (keepOff[at]) continue;
                sum += difference[at];
                ++n;
            }
            inside = inside || seen > 0;
            ok[k] = 2 * n >= perSegment;
            m[k] = ok[k] ? static_cast<float>(sum / n) : 0.0f;
        }
        return inside;
    };
    // Lines from start on; the first candidate has kBeside of them inside,
    // none of them on the item.
    const std::int32_t first = start;
    std::int32_t computed = first - 1;
    for (std::int32_t d = start + kBeside; d + kBeside < reach; ++d) {
        while (computed < d + kBeside) {
            ++computed;
            if (line(computed)) lastInside = computed;
        }
        std::int32_t agree = 0, counted = 0, up = 0, down = 0;
        double strength = 0.0;
        for (std::int32_t k = 0; k < kSegments; ++k) {
            auto at = [&](std::int32_t dd) { return static_cast<std::size_t>(dd) * kSegments + k; };
            if (!valid[at(d)]) continue;
            double in = 0.0, out = 0.0;
            std::int32_t nIn = 0, nOut = 0;
            for (std::int32_t j = 1; j <= kBeside; ++j) {
                if (d - j >= first && valid[at(d - j)]) in += means[at(d - j)], ++nIn;
                if (valid[at(d + j)]) out += means[at(d + j)], ++nOut;
            }
            if (nIn < 2 || nOut < 2) continue;
            ++counted;
            in /= nIn;
            out /= nOut;
            const double here = std::min(means[at(d)], valid[at(d + 1)] ? means[at(d + 1)] : 1e9f);
            const double dip = std::min(in, out) - here;
            const double step = out - in;
            // Outside the sheet lies the lid: the outer level is nearer it.
            const bool towardsLid = std::fabs(out) + 0.5 * threshold < std::fabs(in);
            if (dip > threshold && std::fabs(out) < std::max(2.0 * threshold, 1.5)) {
                ++agree;
                strength += dip;
            } else if (std::fabs(step) > threshold && towardsLid) {
                ++agree;
                strength += std::fabs(step);
                (step > 0 ? up : down) += 1;
            }
        }
        // Steps must agree in sign; a mix is text or a pattern, not a side.
        agree -= std::min(up, down);
        if (counted * 2 >= kSegments && agree >= std::max<double>(3.0, kSideShare * counted)) {
            found.edge = true;
            found.offset = d + 0.5;
            found.strength = strength / std::max(agree, 1);
            found.share = static_cast<double>(agree) / kSegments;
            return found;
        }
        if (d > lastInside + kBeside) break;  // the line has left the image
    }
    found.border = true;
    found.offset = lastInside + 0.5;
    return found;
}

}  // namespace

StageStatus SignedLidDifference(const WorkingImage& work, const LidModel& lid,
                                Buffer<float>* difference) {
    const std::int64_t n = static_cast<std::int64_t>(work.width) * work.height;
    *difference = AllocArray<float>(n, false);
    if (!*difference) return StageStatus::OutOfMemory;
    float* out = difference->get();
    for (std::int32_t y = 0; y < work.height; ++y)
        for (std::int32_t x = 0; x < work.width; ++x) {
            const std::uint8_t* p = work.at(x, y);
            const float* l = lid.at(x, y);
            float sum = 0.0f;
            for (std::int32_t ch = 0; ch < work.channels; ++ch) sum += p[ch] - l[ch];
            out[static_cast<std::size_t>(y) * static_cast<std::size_t>(work.width) +
                static_cast<std::size_t>(x)] = sum / static_cast<float>(work.channels);
        }
    return StageStatus::Done;
}

StageStatus FindSheet(const WorkingImage& work, const LidModel& lid, const Bands& bands,
                      double workPerMm, const float* difference, const TurnedRect& item,
                      const std::vector<TurnedRect>& others, SheetResult* sheet) {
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

    SideFound sides[4];
    std::int32_t edges = 0;
    double share = 0.0, strength = 0.0;
    for (std::int32_t s = 0; s < 4; ++s) {
        std::memset(valid.get(), 0, static_cast<std::size_t>(reach) * kSegments);
        sides[s] = SearchSide(fr, s, work, difference, keepOff.get(), lid.noise, start, means.get(),
                              valid.get());
        if (sides[s].edge) {
            ++edges;
            share += sides[s].share;
            strength += sides[s].strength;
        }
    }
    // Two sides seen at least; the others run to the image's border or a band.
    if (edges < 2) return StageStatus::Done;
    // A side not seen runs off the scan when the border is near, as a page's
    // margin is; farther from it the sheet's side is somewhere unseen and
    // the item keeps its own side there.
    const double runOff = kRunOffMm * workPerMm;
    double grow[4];
    for (std::int32_t s = 0; s < 4; ++s)
        grow[s] = sides[s].edge || sides[s].offset <= runOff ? sides[s].offset : 0.0;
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

}  // namespace items
}  // namespace kel
