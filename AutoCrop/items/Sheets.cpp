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
#include "AutoCrop/items/SideLines.h"

namespace kel {
namespace items {

namespace {

// The search starts this far outside the item, past its own rim and shadow
// (and keeps kKeepOffMm from other items, the image's border and its bands).
constexpr double kStartMm = 1.5;
// A side of an item whose tone goes on unchanged (within kRunOffHold levels,
// in kRunOffShare of the segments) to the image's border, while that tone is
// unlike the lid's, is no side: the item runs off the scan there.
constexpr double kRunOffHold = 4.0;
constexpr double kRunOffShare = 0.8;
constexpr double kRunOffUnlike = 6.0;
// A side seen that runs off the scan shows in this share of the segments
// of its stretch beyond the item, one of the two at the border among them.
constexpr double kRunOffSideShare = 6.0 / 8.0;
constexpr std::uint32_t kAtFrom = 3u, kAtTo = 3u << (kSegments - 2);
// A side not seen is followed along the seen sides beside it in steps of
// this, then of its half and its quarter.
constexpr double kFollowMm = 12.0;
// A sheet's side lies at most this far beyond the marks or the picture on
// it (a page's margin, a frame, a card's edge).
constexpr double kFarthestMm = 80.0;
// A side is no shorter than this, or there is too little of it to average.
constexpr double kShortestSideMm = 6.0;
// Walks outward from side s of the item, from start on: the first line that
// shows a sheet's side. None seen: the offset where the lines leave the image.
SideFound SearchSide(const Frame& fr, std::int32_t s, const WorkingImage& work,
                     const float* difference, const std::uint8_t* keepOff, double noise,
                     std::int32_t start, std::int32_t farthest, float* means, std::uint8_t* valid) {
    double nx, ny, ex, ey, h, l;
    SideOf(fr, s, &nx, &ny, &ex, &ey, &h, &l);
    SideLines lines(fr, s, -l, l, work, difference, keepOff, noise, start, means, valid);
    // Where the lines leave the image: the last offset at which the line
    // (its ends and its middle) still meets it.
    const std::int32_t W = work.width, H = work.height;
    auto meets = [&](std::int32_t d) {
        for (const double t : {-l, 0.0, l}) {
            const double px = fr.cx + nx * (h + d) + ex * t, py = fr.cy + ny * (h + d) + ey * t;
            if (px >= 0 && py >= 0 && px < W && py < H) return true;
        }
        return false;
    };
    std::int32_t border = start;
    while (border < W + H && meets(border + 1)) ++border;
    SideFound found;
    // The first candidate has kBeside lines inside it, none of them on the
    // item; a sheet's side lies no farther than farthest beyond the item.
    std::int32_t computed = start - 1;
    const std::int32_t last = std::min(border, start + farthest);
    for (std::int32_t d = start + kBeside; d <= last; ++d) {
        while (computed < d + kBeside) lines.Compute(++computed);
        if (lines.Side(d, &found)) return found;
    }
    found.offset = border + 0.5;
    return found;
}

// Whether side s of the sheet fr, seen along the item, goes on over the
// stretch [from, to] along it (the part of the sheet that runs towards the
// border), within two working pixels of where it was seen, in at least
// share of its segments; border > 0: also in one of the two segments at to,
// < 0: at from (a band along the border may hide the other).
bool SideGoesOn(const Frame& fr, std::int32_t s, double from, double to, double share,
                std::int32_t border, const WorkingImage& work, const float* difference,
                const std::uint8_t* keepOff, double noise, float* means, std::uint8_t* valid) {
    constexpr std::int32_t kNear = 2;
    const std::int32_t dMin = -kNear - kBeside - 1;
    SideLines lines(fr, s, from, to, work, difference, keepOff, noise, dMin, means, valid);
    for (std::int32_t d = dMin; d <= kNear + kBeside + 1; ++d) lines.Compute(d);
    SideFound found;
    for (std::int32_t d = -kNear - 1; d <= kNear; ++d)
        if (lines.Side(d, &found) && found.share >= share &&
            (border == 0 || (found.agreeing & (border > 0 ? kAtTo : kAtFrom)) != 0))
            return true;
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

StageStatus FindSheet(const WorkingImage& work, const LidModel& lid, const std::uint8_t* ring,
                      double workPerMm, const float* difference, std::int32_t planes,
                      const TurnedRect& item, const std::vector<TurnedRect>& others, bool oneSide,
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
    std::memcpy(keepOff.get(), ring, static_cast<std::size_t>(W) * static_cast<std::size_t>(H));
    MarkOthers(work, others, f, keep, keepOff.get());
    const std::int32_t farthest = static_cast<std::int32_t>(std::lround(kFarthestMm * workPerMm));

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
            found[s] = SearchSide(fr, s, work, candidate, keepOff.get(), noise, start, farthest,
                                  means.get(), valid.get());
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
        // Each channel alone only where their mean shows a side already
        // (a cream sheet's blue step shows in the mean at a third of its
        // height); all four seen needs nothing more.
        if (edges == 4 || (pl == 0 && edges == 0)) break;
    }
    // One side seen at least; a single one only as the side of a page that
    // runs off the other three (below).
    if (edges < 1) return StageStatus::Done;
    double grow[4];
    for (std::int32_t s = 0; s < 4; ++s) grow[s] = sides[s].edge ? sides[s].offset : 0.0;
    // Whether the seen sides beside side s go on over the stretch from e0 to
    // e1 beyond where the item ends towards s: all the way to the border
    // when they run off the scan (most segments of the stretch show them,
    // the one at the border too), along most of a step when followed.
    auto besideGoOn = [&](std::int32_t s, double e0, double e1, bool runsOff) {
        const double need = runsOff ? kRunOffSideShare : 0.0;
        double g[4] = {grow[0], grow[1], grow[2], grow[3]};
        g[s] = e1;
        const Frame x = Grown(fr, g);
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
            const std::int32_t border = runsOff ? (towardsEnd ? 1 : -1) : 0;
            goesOn = goesOn && SideGoesOn(x, a, from, to, need, border, work, plane, keepOff.get(),
                                          planeNoise, means.get(), valid.get());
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
    // A single side seen is a page's where it goes on from border to
    // border: the sides beside it run off the scan, and so does the one
    // across from it (a page larger than the glass, lid along one edge).
    // Else, where one side is enough (oneSide), the others stay where they
    // are.
    if (edges == 1) {
        std::int32_t seenSide = 0;
        while (!sides[seenSide].edge) ++seenSide;
        bool runsOff = true;
        for (const std::int32_t a : {(seenSide + 1) % 4, (seenSide + 3) % 4})
            runsOff = runsOff && besideGoOn(a, 0.0, sides[a].offset, true);
        if (!runsOff && !oneSide) return StageStatus::Done;
        if (runsOff)
            for (std::int32_t s = 0; s < 4; ++s)
                if (s != seenSide) ran[s] = sides[s].offset;
    } else {
        for (std::int32_t s = 0; s < 4; ++s) {
            if (sides[s].edge) continue;
            const double border = sides[s].offset;
            if (besideGoOn(s, 0.0, border, true)) {
                ran[s] = border;
                continue;
            }
            double reached = 0.0;
            for (double step = stepPx; step >= 0.25 * stepPx - 1e-9; step *= 0.5)
                while (reached + step < border && besideGoOn(s, reached, reached + step, false))
                    reached += step;
            ran[s] = reached;
        }
    }
    for (std::int32_t s = 0; s < 4; ++s) grow[s] = ran[s];
    // The turned rectangle through the four sides.
    sheet->found = true;
    sheet->rect = RectOfFrame(Grown(fr, grow), item, f);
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

StageStatus BorderRing(const WorkingImage& work, const Bands& bands, double workPerMm,
                       Buffer<std::uint8_t>* ring) {
    *ring = AllocArray<std::uint8_t>(static_cast<std::int64_t>(work.width) * work.height, false);
    if (!*ring) return StageStatus::OutOfMemory;
    const std::int32_t keep =
        std::max(1, static_cast<std::int32_t>(std::lround(kKeepOffMm * workPerMm)));
    MarkKeepOff(work, bands, std::vector<TurnedRect>(), work.factor, keep, ring->get());
    return StageStatus::Done;
}

StageStatus RunOffSides(const WorkingImage& work, const LidModel& lid, double workPerMm,
                        const float* luma, const std::uint8_t* ring, TurnedRect* item,
                        bool* changed) {
    *changed = false;
    const double f = work.factor;
    const Frame fr = FrameOf(*item, f);
    const std::int32_t W = work.width, H = work.height;
    const std::int32_t keep =
        std::max(1, static_cast<std::int32_t>(std::lround(kKeepOffMm * workPerMm)));
    const std::int64_t reach = static_cast<std::int64_t>(std::hypot(W, H)) + 4 * kBeside + 4;
    Buffer<float> means = AllocArray<float>(reach * kSegments, false);
    Buffer<std::uint8_t> valid = AllocArray<std::uint8_t>(reach * kSegments, true);
    if (!means || !valid) return StageStatus::OutOfMemory;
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
        SideLines lines(fr, s, -l, l, work, luma, ring, lid.noise, dMin, means.get(), valid.get());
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
    *item = RectOfFrame(Grown(fr, grow), *item, f);
    return StageStatus::Done;
}

}  // namespace items
}  // namespace kel
