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

// A component is solid when its foreground fills this share of its closed area.
constexpr double kSolidShare = 0.8;
// Two components whose boxes overlap by this share of the smaller box belong
// to one item, solid or not.
constexpr double kOverlapShare = 0.6;

// Beyond this many components the pairwise grouping is skipped (a scan of
// noise): each component stays its own group.
constexpr std::size_t kMaxPairwise = 4000;

struct Component {
    std::int32_t left, top, right, bottom;
    std::int64_t pixels;        // foreground pixels
    std::int64_t closedPixels;  // pixels of the closed map
    double difference;
    bool kept;
};

std::uint32_t Find(std::uint32_t* parent, std::uint32_t a) {
    while (parent[a] != a) {
        parent[a] = parent[parent[a]];
        a = parent[a];
    }
    return a;
}

void Unite(std::uint32_t* parent, std::uint32_t a, std::uint32_t b) {
    a = Find(parent, a);
    b = Find(parent, b);
    if (a == b) return;
    if (a < b)
        parent[b] = a;
    else
        parent[a] = b;
}

// out[x] (x < n) = the or of src[x + k * step] over k < rows.
void OrRows(const std::uint8_t* __restrict src, std::size_t step, std::size_t rows, std::size_t n,
            std::uint8_t* __restrict out) {
    constexpr std::size_t kChunk = 32;
    std::size_t x = 0;
    for (; x + kChunk <= n; x += kChunk) {
        std::uint8_t acc[kChunk] = {};
        for (std::size_t k = 0; k < rows; ++k)
            for (std::size_t i = 0; i < kChunk; ++i) acc[i] |= src[k * step + x + i];
        for (std::size_t i = 0; i < kChunk; ++i) out[x + i] = acc[i];
    }
    for (; x < n; ++x) {
        std::uint8_t acc = 0;
        for (std::size_t k = 0; k < rows; ++k) acc |= src[k * step + x];
        out[x] = acc;
    }
}

// Square dilation by radius r, separable: out = max over a (2r+1)^2 window.
StageStatus Dilate(const std::uint8_t* in, std::int32_t W, std::int32_t H, std::int32_t r,
                   std::uint8_t* out) {
    const std::size_t w = static_cast<std::size_t>(W);
    Buffer<std::uint8_t> tmp = AllocArray<std::uint8_t>(static_cast<std::int64_t>(W) * H, false);
    if (!tmp) return StageStatus::OutOfMemory;
    // A row with r unset pixels before and after it: dst[x] is set when any
    // of padded[x .. x + 2r] is.
    Buffer<std::uint8_t> padded = AllocArray<std::uint8_t>(static_cast<std::int64_t>(W) + 2 * r);
    if (!padded) return StageStatus::OutOfMemory;
    for (std::int32_t y = 0; y < H; ++y) {
        std::memcpy(padded.get() + r, in + static_cast<std::size_t>(y) * w, w);
        std::uint8_t* dst = tmp.get() + static_cast<std::size_t>(y) * w;
        OrRows(padded.get(), 1, static_cast<std::size_t>(2 * r + 1), w, dst);
        for (std::size_t x = 0; x < w; ++x) dst[x] = dst[x] != 0 ? 1 : 0;
    }
    // Each output row: the rows of tmp within r of it, or-ed in a chunk of
    // its own (tmp and out never overlap, so the compiler may take whole
    // vectors).
    for (std::int32_t y = 0; y < H; ++y) {
        const std::int32_t k0 = std::max(0, y - r), k1 = std::min(H - 1, y + r);
        OrRows(tmp.get() + static_cast<std::size_t>(k0) * w, w,
               static_cast<std::size_t>(k1 - k0 + 1), w, out + static_cast<std::size_t>(y) * w);
    }
    return StageStatus::Done;
}

// 8-connected labels of map (nonzero = set) into labels (all pixels; 0 =
// unset, else 1 .. *count), with a union-find over the provisional labels (at
// most one per two pixels, plus one).
StageStatus LabelMap(const std::uint8_t* map, std::int32_t W, std::int32_t H, std::uint32_t* labels,
                     std::uint32_t* count) {
    const std::size_t w = static_cast<std::size_t>(W);
    const std::int64_t size = static_cast<std::int64_t>(W) * H;
    Buffer<std::uint32_t> parent = AllocArray<std::uint32_t>(size / 2 + 2, false);
    if (!parent) return StageStatus::OutOfMemory;
    std::uint32_t next = 1;
    parent[0] = 0;
    for (std::int32_t y = 0; y < H; ++y) {
        const std::uint8_t* c = map + static_cast<std::size_t>(y) * w;
        std::uint32_t* l = labels + static_cast<std::size_t>(y) * w;
        const std::uint32_t* up = y > 0 ? l - w : nullptr;
        for (std::int32_t x = 0; x < W; ++x) {
            l[x] = 0;
            if (!c[x]) continue;
            // The labels of a set do not depend on the order of the unions
            // (a root is its set's smallest label): the pixel above joins
            // its row neighbours already, the one to the left the one above
            // it.
            const std::uint32_t left = x > 0 ? l[x - 1] : 0;
            const std::uint32_t upLeft = up && x > 0 ? up[x - 1] : 0;
            const std::uint32_t upMid = up ? up[x] : 0;
            const std::uint32_t upRight = up && x + 1 < W ? up[x + 1] : 0;
            if (upMid) {
                l[x] = upMid;
            } else if (left) {
                l[x] = left;
                if (upRight) Unite(parent.get(), left, upRight);
            } else if (upLeft) {
                l[x] = upLeft;
                if (upRight) Unite(parent.get(), upLeft, upRight);
            } else if (upRight) {
                l[x] = upRight;
            } else {
                parent[next] = next;
                l[x] = next++;
            }
        }
    }
    // Compact the roots to 1 .. count.
    Buffer<std::uint32_t> index = AllocArray<std::uint32_t>(next, false);
    if (!index) return StageStatus::OutOfMemory;
    std::uint32_t n = 0;
    index[0] = 0;
    for (std::uint32_t k = 1; k < next; ++k)
        if (Find(parent.get(), k) == k) index[k] = ++n;
    for (std::uint32_t k = 1; k < next; ++k) index[k] = index[Find(parent.get(), k)];
    for (std::int64_t i = 0; i < size; ++i) labels[i] = index[labels[i]];
    *count = n;
    return StageStatus::Done;
}

// Clears the components of map whose box is at most speckPx in both
// directions: dust on the glass, which would otherwise cling to an item.
StageStatus ClearSpecks(std::uint8_t* map, std::int32_t W, std::int32_t H, std::int32_t speckPx,
                        std::uint32_t* labels) {
    std::uint32_t count = 0;
    if (LabelMap(map, W, H, labels, &count) != StageStatus::Done) return StageStatus::OutOfMemory;
    struct Box {
        std::int32_t left, top, right, bottom;
    };
    Buffer<Box> boxes = AllocArray<Box>(static_cast<std::int64_t>(count) + 1, false);
    if (!boxes) return StageStatus::OutOfMemory;
    for (std::uint32_t k = 0; k <= count; ++k) boxes[k] = Box{W, H, -1, -1};
    const std::size_t w = static_cast<std::size_t>(W);
    // Per row, each run of one label widens its box once.
    for (std::int32_t y = 0; y < H; ++y) {
        const std::uint32_t* row = labels + static_cast<std::size_t>(y) * w;
        for (std::int32_t x = 0; x < W;) {
            const std::uint32_t l = row[x];
            std::int32_t e = x;
            while (e + 1 < W && row[e + 1] == l) ++e;
            if (l != 0) {  // the background's box is never read
                Box& b = boxes[l];
                b.left = std::min(b.left, x);
                b.right = std::max(b.right, e);
                b.top = std::min(b.top, y);
                b.bottom = std::max(b.bottom, y);
            }
            x = e + 1;
        }
    }
    for (std::int32_t y = 0; y < H; ++y)
        for (std::int32_t x = 0; x < W; ++x) {
            const std::size_t i = static_cast<std::size_t>(y) * w + static_cast<std::size_t>(x);
            const std::uint32_t l = labels[i];
            if (l == 0) continue;
            const Box& b = boxes[l];
            if (b.right - b.left < speckPx && b.bottom - b.top < speckPx) map[i] = 0;
        }
    return StageStatus::Done;
}

// Cuts along strips of lid: per solid component, straight lines across it
// (turned by up to kCutAngleSteps steps of kCutAngleStepDegrees), each
// holding the component's foreground along at most kCutShare of its length
// in the component's box. The widest run of such lines, at least cutPx wide
// and with at least partPx of lines through an item (a quarter of them
// foreground) on both sides, is a gap between two items: its pixels, and those
// of the lines beside it up to the first line through an item (the rests of
// bands, streaks and dust in the gap, where the items' sides are turned
// against the cut), leave the component, and the far side becomes a component
// of its own; both are looked at again.
constexpr std::int32_t kCutAngleSteps = 6;
constexpr double kCutAngleStepDegrees = 0.5;
constexpr double kCutShare = 0.1;
constexpr double kCutHintShare = 0.3;
constexpr double kCutFullShare = 0.25;  // a line through an item
constexpr double kCutLineLength =
    0.75;  // lines shorter than this share of the longest are left out
constexpr std::int32_t kMaxCuts = 64;

bool CutAtGaps(const std::uint8_t* fg, std::int32_t W, std::int32_t H, std::int32_t cutPx,
               std::int32_t partPx, const std::vector<Component>& comps, std::uint32_t* labels,
               std::uint32_t* count) {
    const std::size_t w = static_cast<std::size_t>(W);
    struct Stats {
        std::int32_t left, top, right, bottom;
        std::int64_t pixels, closed;
    };
    auto measure = [&](std::uint32_t id, const Stats& within) {
        Stats s{W, H, -1, -1, 0, 0};
        for (std::int32_t y = within.top; y <= within.bottom; ++y)
            for (std::int32_t x = within.left; x <= within.right; ++x) {
                const std::size_t i = static_cast<std::size_t>(y) * w + static_cast<std::size_t>(x);
                if (labels[i] != id) continue;
                s.left = std::min(s.left, x);
                s.right = std::max(s.right, x);
                s.top = std::min(s.top, y);
                s.bottom = std::max(s.bottom, y);
                ++s.closed;
                s.pixels += fg[i] ? 1 : 0;
            }
        return s;
    };
    // The components as measured: their boxes of foreground pixels.
    std::vector<Stats> stats(*count + 1, Stats{W, H, -1, -1, 0, 0});
    for (std::uint32_t k = 0; k < *count; ++k) {
        const Component& c = comps[k];
        stats[k + 1] = Stats{c.left, c.top, c.right, c.bottom, c.pixels, c.closedPixels};
    }
    std::vector<std::uint32_t> work;
    for (std::uint32_t id = 1; id <= *count; ++id) {
        const Stats& c = stats[id];
        const std::int32_t across = std::max(c.right - c.left + 1, c.bottom - c.top + 1);
        if (c.pixels > 0 && across >= 2 * partPx + cutPx) work.push_back(id);
    }
    std::vector<std::int32_t> shift, length, full, sums;
    std::int32_t cuts = 0;
    while (!work.empty() && cuts < kMaxCuts) {
        const std::uint32_t id = work.back();
        work.pop_back();
        const Stats s = stats[id];
        if (s.closed == 0 ||
            static_cast<double>(s.pixels) < kSolidShare * static_cast<double>(s.closed))
            continue;
        const std::int32_t bw = s.right - s.left + 1, bh = s.bottom - s.top + 1;
        struct Cut {
            std::int32_t width = 0, rows = 0, pad = 0, from = 0, to = 0, cutFrom = 0, cutTo = 0;
            double t = 0.0;
        } best;
        for (std::int32_t rows = 0; rows < 2; ++rows) {
            // rows 0: cuts along columns (lines running down), rows 1: along rows.
            const std::int32_t along = rows ? bw : bh, across = rows ? bh : bw;
            if (across < 2 * partPx + cutPx) continue;
            // Every second pixel along the lines: the lines' foreground
            // summed over the first j of those pixels, per position across,
            // so that a stretch of a turned line that keeps its position
            // costs one difference.
            const std::int32_t sampled = (along + 1) / 2;
            const std::size_t cross = static_cast<std::size_t>(across);
            sums.assign(static_cast<std::size_t>(sampled + 1) * cross, 0);
            for (std::int32_t j = 0; j < sampled; ++j) {
                const std::int32_t* before = sums.data() + static_cast<std::size_t>(j) * cross;
                std::int32_t* row = sums.data() + static_cast<std::size_t>(j + 1) * cross;
                for (std::int32_t a = 0; a < across; ++a) {
                    const std::int32_t x = rows ? s.left + 2 * j : s.left + a;
                    const std::int32_t y = rows ? s.top + a : s.top + 2 * j;
                    const std::size_t i =
                        static_cast<std::size_t>(y) * w + static_cast<std::size_t>(x);
                    row[a] = before[a] + (labels[i] == id && fg[i] ? 1 : 0);
                }
            }
            for (std::int32_t k = 0; k <= 2 * kCutAngleSteps; ++k) {
                const std::int32_t step = (k + 1) / 2 * (k % 2 ? 1 : -1);  // 0, 1, -1, 2, ...
                const double t = std::tan(step * kCutAngleStepDegrees * kPi / 180.0);
                const std::int32_t pad =
                    static_cast<std::int32_t>(std::ceil(std::fabs(t) * 0.5 * along)) + 1;
                const std::int32_t bins = across + 2 * pad;
                shift.resize(static_cast<std::size_t>(sampled));
                for (std::int32_t j = 0; j < sampled; ++j)
                    shift[static_cast<std::size_t>(j)] =
                        pad - static_cast<std::int32_t>(std::lround((2 * j - 0.5 * along) * t));
                length.assign(static_cast<std::size_t>(bins) + 1, 0);
                full.assign(static_cast<std::size_t>(bins), 0);
                for (std::int32_t j0 = 0; j0 < sampled;) {
                    const std::int32_t at = shift[static_cast<std::size_t>(j0)];
                    std::int32_t j1 = j0 + 1;
                    while (j1 < sampled && shift[static_cast<std::size_t>(j1)] == at) ++j1;
                    const std::int32_t* lo = sums.data() + static_cast<std::size_t>(j0) * cross;
                    const std::int32_t* hi = sums.data() + static_cast<std::size_t>(j1) * cross;
                    std::int32_t* out = full.data() + at;
                    for (std::int32_t a = 0; a < across; ++a) out[a] += hi[a] - lo[a];
                    length[static_cast<std::size_t>(at)] += j1 - j0;
                    length[static_cast<std::size_t>(at + across)] -= j1 - j0;
                    j0 = j1;
                }
                for (std::int32_t b = 1; b < bins; ++b)
                    length[static_cast<std::size_t>(b)] += length[static_cast<std::size_t>(b - 1)];
                length.pop_back();
                const std::int32_t longest = *std::max_element(length.begin(), length.end());
                // Per bin: 1 a cut line, 2 a line through an item, 0 neither.
                double share = kCutShare;
                auto kind = [&](std::int32_t b) {
                    const double n = length[static_cast<std::size_t>(b)];
                    if (n < kCutLineLength * longest) return 0;
                    const double f = full[static_cast<std::size_t>(b)];
                    if (f <= share * n) return 1;
                    return f >= kCutFullShare * n ? 2 : 0;
                };
                // Lines that are not turned must show a hint of the gap (at
                // most kCutHintShare foreground) or no turn is looked at.
                if (k == 0) {
                    share = kCutHintShare;
                    bool hint = false;
                    std::int32_t seen = 0;
                    for (std::int32_t b = 0; b < bins && !hint; ++b) {
                        const std::int32_t k0 = kind(b);
                        if (k0 == 2) ++seen;
                        if (k0 != 1 || seen < partPx) continue;
                        std::int32_t e = b;
                        while (e + 1 < bins && kind(e + 1) == 1) ++e;
                        std::int32_t after = 0;
                        for (std::int32_t c = e + 1; c < bins && after < partPx; ++c)
                            after += kind(c) == 2 ? 1 : 0;
                        hint = e - b + 1 >= cutPx && after >= partPx;
                        b = e;
                    }
                    share = kCutShare;
                    if (!hint) break;
                }
                std::int32_t fullBefore = 0;
                for (std::int32_t b = 0; b < bins;) {
                    const std::int32_t k0 = kind(b);
                    if (k0 != 1) {
                        fullBefore += k0 == 2 ? 1 : 0;
                        ++b;
                        continue;
                    }
                    std::int32_t e = b;
                    while (e + 1 < bins && kind(e + 1) == 1) ++e;
                    const std::int32_t width = e - b + 1;
                    if (width >= cutPx && width > best.width && fullBefore >= partPx) {
                        std::int32_t fullAfter = 0;
                        for (std::int32_t c = e + 1; c < bins && fullAfter < partPx; ++c)
                            fullAfter += kind(c) == 2 ? 1 : 0;
                        if (fullAfter >= partPx) {
                            std::int32_t c0 = b, c1 = e;
                            while (c0 > 0 && kind(c0 - 1) != 2) --c0;
                            while (c1 + 1 < bins && kind(c1 + 1) != 2) ++c1;
                            best = Cut{width, rows, pad, b, e, c0, c1, t};
                        }
                    }
                    b = e + 1;
                }
            }
        }
        if (best.width == 0) continue;
        // The strip leaves the component; the far side is a new one.
        const std::uint32_t added = ++*count;
        const std::int32_t along = best.rows ? bw : bh;
        for (std::int32_t y = s.top; y <= s.bottom; ++y)
            for (std::int32_t x = s.left; x <= s.right; ++x) {
                const std::size_t i = static_cast<std::size_t>(y) * w + static_cast<std::size_t>(x);
                if (labels[i] != id) continue;
                const std::int32_t l = best.rows ? x - s.left : y - s.top;
                const std::int32_t a = best.rows ? y - s.top : x - s.left;
                const std::int32_t bin =
                    a + best.pad -
                    static_cast<std::int32_t>(std::lround((l - 0.5 * along) * best.t));
                if (bin >= best.cutFrom && bin <= best.cutTo)
                    labels[i] = 0;
                else if (bin > best.cutTo)
                    labels[i] = added;
            }
        stats[id] = measure(id, s);
        stats.push_back(measure(added, s));
        work.push_back(id);
        work.push_back(added);
        ++cuts;
    }
    return cuts > 0;
}

// The turn of text lines: the angle in [-45, 45) degrees whose projection
// profile across the lines is sharpest (the largest sum of squared counts),
// first in whole degrees, then in tenths around the best. Radians.
double LineAngle(const std::vector<std::int32_t>& xs, const std::vector<std::int32_t>& ys) {
    if (xs.size() < 16) return kNoLineAngle;
    std::int32_t x0 = xs[0], y0 = ys[0], x1 = xs[0], y1 = ys[0];
    for (std::size_t i = 0; i < xs.size(); ++i) {
        x0 = std::min(x0, xs[i]);
        x1 = std::max(x1, xs[i]);
        y0 = std::min(y0, ys[i]);
        y1 = std::max(y1, ys[i]);
    }
    const double span = std::hypot(x1 - x0, y1 - y0) + 2.0;
    // Each pixel is shared between the two nearest bins, so that no angle
    // gains from how the pixel grid falls onto the bins.
    std::vector<double> profile(static_cast<std::size_t>(2.0 * span) + 4);
    // The positions once as doubles, and per turn the bins and their shares
    // in one pass of their own (the same arithmetic, free of the additions).
    std::vector<double> across(xs.size()), down(xs.size()), share(xs.size());
    std::vector<std::uint32_t> bins(xs.size());
    for (std::size_t i = 0; i < xs.size(); ++i) {
        across[i] = -(xs[i] - x0);
        down[i] = ys[i] - y0;
    }
    auto sharpness = [&](double degrees) {
        const double a = degrees * kPi / 180.0, c = std::cos(a), sn = std::sin(a);
        std::fill(profile.begin(), profile.end(), 0.0);
        for (std::size_t i = 0; i < xs.size(); ++i) {
            const double v = across[i] * sn + down[i] * c + span;
            const std::int32_t bin = static_cast<std::int32_t>(v);
            bins[i] = static_cast<std::uint32_t>(bin);
            share[i] = v - static_cast<double>(bin);
        }
        for (std::size_t i = 0; i < xs.size(); ++i) {
            const std::size_t bin = bins[i];
            const double frac = share[i];
            profile[bin] += 1.0 - frac;
            profile[bin + 1] += frac;
        }
        double sum = 0.0;
        for (double n : profile) sum += n * n;
        return sum;
    };
    double best = 0.0, bestScore = -1.0;
    for (std::int32_t d = -45; d < 45; ++d) {
        const double score = sharpness(d);
        if (score > bestScore) {
            bestScore = score;
            best = d;
        }
    }
    const double coarse = best;
    for (std::int32_t k = -9; k <= 9; ++k) {
        const double d = coarse + 0.1 * k;
        const double score = sharpness(d);
        if (score > bestScore) {
            bestScore = score;
            best = d;
        }
    }
    return best * kPi / 180.0;
}

}  // namespace

StageStatus FindGroups(const WorkingImage& work, const LidModel& lid,
                       const std::uint8_t* foreground, const GroupScales& scales,
                       std::vector<Group>* groups) {
    groups->clear();
    const std::int32_t W = work.width, H = work.height;
    const std::size_t w = static_cast<std::size_t>(W);
    const std::int64_t size = static_cast<std::int64_t>(W) * H;
    Buffer<std::uint8_t> cleaned = AllocArray<std::uint8_t>(size, false);
    Buffer<std::uint8_t> closed = AllocArray<std::uint8_t>(size, false);
    Buffer<std::uint32_t> labels = AllocArray<std::uint32_t>(size, false);
    if (!cleaned || !closed || !labels) return StageStatus::OutOfMemory;
    std::memcpy(cleaned.get(), foreground, static_cast<std::size_t>(size));
    if (ClearSpecks(cleaned.get(), W, H, scales.speckPx, labels.get()) != StageStatus::Done)
        return StageStatus::OutOfMemory;
    foreground = cleaned.get();
    if (Dilate(foreground, W, H, std::max(0, scales.joinPx), closed.get()) != StageStatus::Done)
        return StageStatus::OutOfMemory;
    std::uint32_t count = 0;
    if (LabelMap(closed.get(), W, H, labels.get(), &count) != StageStatus::Done)
        return StageStatus::OutOfMemory;
    closed.reset();
    // Every foreground pixel's difference from the lid once, rows in bands
    // (one per thread), for the components' sums below.
    Buffer<double> difference = AllocArray<double>(size, false);
    if (!difference) return StageStatus::OutOfMemory;
    WorkerGroup* workers = CurrentWorkers();
    auto differences = [&](std::int32_t first, std::int32_t end) {
        for (std::int32_t y = first; y < end; ++y) {
            const std::uint8_t* f = foreground + static_cast<std::size_t>(y) * w;
            double* d = difference.get() + static_cast<std::size_t>(y) * w;
            for (std::int32_t x = 0; x < W; ++x) d[x] = f[x] ? LidDifference(work, lid, x, y) : 0.0;
        }
    };
    RunRowBands(workers, H, std::min(GroupThreads(workers), std::max(H, 1)), differences);

    try {
        std::vector<Component> comps;
        auto measure = [&]() {
            comps.assign(count, Component{W, H, -1, -1, 0, 0, 0.0, false});
            for (std::int32_t y = 0; y < H; ++y) {
                const std::uint8_t* f = foreground + static_cast<std::size_t>(y) * w;
                std::uint32_t* l = labels.get() + static_cast<std::size_t>(y) * w;
                const double* d = difference.get() + static_cast<std::size_t>(y) * w;
                for (std::int32_t x = 0; x < W; ++x) {
                    if (!l[x]) continue;
                    Component& c = comps[l[x] - 1];
                    ++c.closedPixels;
                    if (!f[x]) continue;
                    c.left = std::min(c.left, x);
                    c.right = std::max(c.right, x);
                    c.top = std::min(c.top, y);
                    c.bottom = std::max(c.bottom, y);
                    ++c.pixels;
                    c.difference += d[x];
                }
            }
        };
        measure();
        if (scales.cutPx > 0 &&
            CutAtGaps(foreground, W, H, scales.cutPx, scales.partPx, comps, labels.get(), &count))
            measure();
        std::vector<std::uint32_t> kept;
        for (std::uint32_t k = 0; k < count; ++k) {
            Component& c = comps[k];
            if (c.pixels == 0) continue;
            const std::int32_t bw = c.right - c.left + 1, bh = c.bottom - c.top + 1;
            const bool dust = bw < scales.dustPx && bh < scales.dustPx;
            const bool thin = std::min(bw, bh) < scales.thinPx;
            c.kept = !dust && !thin;
            if (c.kept) kept.push_back(k);
        }
        // Solid: the foreground fills the closed component (a print, a card, a
        // sheet that differs from the lid), where text leaves the gaps between
        // its lines that the closing filled.
        auto solid = [&](const Component& c) {
            return static_cast<double>(c.pixels) >=
                   kSolidShare * static_cast<double>(c.closedPixels);
        };
        // A part: too small across to be an item of its own (a line or a word
        // of text, a logo, a crumb); it belongs to whatever lies near it.
        auto part = [&](const Component& c) {
            return std::min(c.right - c.left + 1, c.bottom - c.top + 1) < scales.partPx;
        };
        std::vector<std::uint32_t> group(count);
        for (std::uint32_t k = 0; k < count; ++k) group[k] = k;
        if (kept.size() <= kMaxPairwise) {
            for (std::size_t i = 0; i < kept.size(); ++i) {
                const Component& a = comps[kept[i]];
                for (std::size_t j = i + 1; j < kept.size(); ++j) {
                    const Component& b = comps[kept[j]];
                    const std::int32_t gapX =
                        std::max(a.left, b.left) - std::min(a.right, b.right) - 1;
                    const std::int32_t gapY =
                        std::max(a.top, b.top) - std::min(a.bottom, b.bottom) - 1;
                    const std::int32_t gap = std::max(gapX, gapY);
                    const bool sparse = scales.sparseJoin && !solid(a) && !solid(b);
                    bool join = gap <= scales.mergePx && (part(a) || part(b) || sparse);
                    if (!join && gapX < 0 && gapY < 0) {
                        const double overlap = static_cast<double>(-gapX) * (-gapY);
                        const double areaA =
                            static_cast<double>(a.right - a.left + 1) * (a.bottom - a.top + 1);
                        const double areaB =
                            static_cast<double>(b.right - b.left + 1) * (b.bottom - b.top + 1);
                        join = overlap >= kOverlapShare * std::min(areaA, areaB);
                    }
                    if (join) Unite(group.data(), kept[i], kept[j]);
                }
            }
        }
        // One Group per root of a kept component.
        std::vector<std::int32_t> slot(count, -1);
        std::vector<std::int64_t> corePixels;
        for (std::uint32_t k : kept) {
            const std::uint32_t root = Find(group.data(), k);
            if (slot[root] < 0) {
                slot[root] = static_cast<std::int32_t>(groups->size());
                groups->push_back(Group{W, H, -1, -1, 0, 0.0, false, kNoLineAngle, {}, {}, {}, {}});
                corePixels.push_back(0);
            }
            const std::size_t g = static_cast<std::size_t>(slot[root]);
            Group& group_ = (*groups)[g];
            const Component& c = comps[k];
            group_.left = std::min(group_.left, c.left);
            group_.top = std::min(group_.top, c.top);
            group_.right = std::max(group_.right, c.right);
            group_.bottom = std::max(group_.bottom, c.bottom);
            group_.pixels += c.pixels;
            group_.contrast += c.difference;
            if (solid(c) && !part(c)) corePixels[g] += c.pixels;
        }
        // The outline of a group comes from its core, the solid components that
        // are items by themselves, when they hold most of its pixels (a photo
        // with a crumb beside it); else from all its components (a sheet's text).
        std::vector<std::int32_t> owner(count, -1);
        for (std::uint32_t k : kept) {
            const std::size_t g = static_cast<std::size_t>(slot[Find(group.data(), k)]);
            const bool fromCore = 2 * corePixels[g] >= (*groups)[g].pixels;
            if (!fromCore || (solid(comps[k]) && !part(comps[k])))
                owner[k] = static_cast<std::int32_t>(g);
        }
        for (Group& g : *groups) {
            const double area = static_cast<double>(g.right - g.left + 1) * (g.bottom - g.top + 1);
            g.solid = static_cast<double>(g.pixels) >= kSolidShare * area;
            g.contrast /= static_cast<double>(std::max<std::int64_t>(1, g.pixels));
            g.rowMin.assign(static_cast<std::size_t>(g.bottom - g.top + 1), W);
            g.rowMax.assign(static_cast<std::size_t>(g.bottom - g.top + 1), -1);
        }
        for (std::int32_t y = 0; y < H; ++y) {
            const std::uint8_t* f = foreground + static_cast<std::size_t>(y) * w;
            const std::uint32_t* l = labels.get() + static_cast<std::size_t>(y) * w;
            for (std::int32_t x = 0; x < W; ++x) {
                if (!l[x] || !f[x]) continue;
                const std::int32_t o = owner[l[x] - 1];
                if (o < 0) continue;
                Group& g = (*groups)[static_cast<std::size_t>(o)];
                const std::size_t row = static_cast<std::size_t>(y - g.top);
                g.rowMin[row] = std::min(g.rowMin[row], x);
                g.rowMax[row] = std::max(g.rowMax[row], x);
            }
        }
        // Groups without a solid core (text on a sheet as light as the lid)
        // keep their pixels for the turn of their text lines (TurnByLines).
        for (std::size_t g = 0; g < groups->size(); ++g) {
            Group& group_ = (*groups)[g];
            group_.lineAngle = kNoLineAngle;
            if (group_.solid || 2 * corePixels[g] >= group_.pixels) continue;
            // Without a core every pixel of the group is its own.
            group_.lineXs.reserve(static_cast<std::size_t>(group_.pixels));
            group_.lineYs.reserve(static_cast<std::size_t>(group_.pixels));
            for (std::int32_t y = group_.top; y <= group_.bottom; ++y) {
                const std::uint8_t* f = foreground + static_cast<std::size_t>(y) * w;
                const std::uint32_t* l = labels.get() + static_cast<std::size_t>(y) * w;
                for (std::int32_t x = group_.left; x <= group_.right; ++x)
                    if (l[x] && f[x] && owner[l[x] - 1] == static_cast<std::int32_t>(g)) {
                        group_.lineXs.push_back(x);
                        group_.lineYs.push_back(y);
                    }
            }
        }
    } catch (const std::bad_alloc&) {
        groups->clear();
        return StageStatus::OutOfMemory;
    }
    return StageStatus::Done;
}

StageStatus TurnByLines(Group* group) {
    try {
        group->lineAngle = LineAngle(group->lineXs, group->lineYs);
    } catch (const std::bad_alloc&) {
        return StageStatus::OutOfMemory;
    }
    std::vector<std::int32_t>().swap(group->lineXs);
    std::vector<std::int32_t>().swap(group->lineYs);
    return StageStatus::Done;
}

}  // namespace items
}  // namespace kel
