#include <algorithm>
#include <cstring>
#include <new>
#include <vector>

#include "AutoCrop/items/ItemsStages.h"

namespace kel {
namespace items {

namespace {

// A component is solid when its foreground fills this share of its box.
constexpr double kSolidShare = 0.5;
// Two components whose boxes overlap by this share of the smaller box belong
// to one item, solid or not.
constexpr double kOverlapShare = 0.6;
// Beyond this many components the pairwise grouping is skipped (a scan of
// noise): each component stays its own group.
constexpr std::size_t kMaxPairwise = 4000;

struct Component {
    std::int32_t left, top, right, bottom;
    std::int64_t pixels;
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

// Square dilation by radius r, separable: out = max over a (2r+1)^2 window.
StageStatus Dilate(const std::uint8_t* in, std::int32_t W, std::int32_t H, std::int32_t r,
                   std::uint8_t* out) {
    const std::size_t w = static_cast<std::size_t>(W);
    Buffer<std::uint8_t> tmp = AllocArray<std::uint8_t>(static_cast<std::int64_t>(W) * H, false);
    if (!tmp) return StageStatus::OutOfMemory;
    for (std::int32_t y = 0; y < H; ++y) {
        const std::uint8_t* src = in + static_cast<std::size_t>(y) * w;
        std::uint8_t* dst = tmp.get() + static_cast<std::size_t>(y) * w;
        // Distance to the last foreground pixel at or left of x, then right.
        std::int32_t last = -1000000;
        for (std::int32_t x = 0; x < W; ++x) {
            if (src[x]) last = x;
            dst[x] = x - last <= r ? 1 : 0;
        }
        last = 1000000;
        for (std::int32_t x = W - 1; x >= 0; --x) {
            if (src[x]) last = x;
            if (last - x <= r) dst[x] = 1;
        }
    }
    std::memset(out, 0, w * static_cast<std::size_t>(H));
    for (std::int32_t y = 0; y < H; ++y) {
        const std::uint8_t* src = tmp.get() + static_cast<std::size_t>(y) * w;
        for (std::int32_t k = std::max(0, y - r); k <= std::min(H - 1, y + r); ++k) {
            std::uint8_t* dst = out + static_cast<std::size_t>(k) * w;
            for (std::size_t x = 0; x < w; ++x) dst[x] |= src[x];
        }
    }
    return StageStatus::Done;
}

}  // namespace

StageStatus FindGroups(const WorkingImage& work, const LidModel& lid,
                       const std::uint8_t* foreground, std::int32_t joinPx, std::int32_t dustPx,
                       std::int32_t thinPx, std::int32_t mergePx, std::vector<Group>* groups) {
    groups->clear();
    const std::int32_t W = work.width, H = work.height;
    const std::size_t w = static_cast<std::size_t>(W);
    const std::int64_t size = static_cast<std::int64_t>(W) * H;
    Buffer<std::uint8_t> closed = AllocArray<std::uint8_t>(size, false);
    if (!closed) return StageStatus::OutOfMemory;
    if (Dilate(foreground, W, H, std::max(0, joinPx), closed.get()) != StageStatus::Done)
        return StageStatus::OutOfMemory;

    // 8-connected labels of the closed map, with a union-find over the
    // provisional labels (at most one per two pixels, plus one).
    Buffer<std::uint32_t> labels = AllocArray<std::uint32_t>(size, true);
    Buffer<std::uint32_t> parent = AllocArray<std::uint32_t>(size / 2 + 2, false);
    if (!labels || !parent) return StageStatus::OutOfMemory;
    std::uint32_t next = 1;
    parent[0] = 0;
    for (std::int32_t y = 0; y < H; ++y) {
        const std::uint8_t* c = closed.get() + static_cast<std::size_t>(y) * w;
        std::uint32_t* l = labels.get() + static_cast<std::size_t>(y) * w;
        const std::uint32_t* up = y > 0 ? l - w : nullptr;
        for (std::int32_t x = 0; x < W; ++x) {
            if (!c[x]) continue;
            std::uint32_t neighbours[4];
            std::int32_t n = 0;
            if (x > 0 && l[x - 1]) neighbours[n++] = l[x - 1];
            if (up) {
                if (x > 0 && up[x - 1]) neighbours[n++] = up[x - 1];
                if (up[x]) neighbours[n++] = up[x];
                if (x + 1 < W && up[x + 1]) neighbours[n++] = up[x + 1];
            }
            if (n == 0) {
                parent[next] = next;
                l[x] = next++;
                continue;
            }
            std::uint32_t m = neighbours[0];
            for (std::int32_t k = 1; k < n; ++k) m = std::min(m, neighbours[k]);
            l[x] = m;
            for (std::int32_t k = 0; k < n; ++k) Unite(parent.get(), m, neighbours[k]);
        }
    }
    // Compact the roots to 0 .. count - 1.
    Buffer<std::uint32_t> index = AllocArray<std::uint32_t>(next, false);
    if (!index) return StageStatus::OutOfMemory;
    std::uint32_t count = 0;
    for (std::uint32_t k = 1; k < next; ++k) {
        const std::uint32_t root = Find(parent.get(), k);
        if (root == k) index[k] = count++;
    }
    for (std::uint32_t k = 1; k < next; ++k) index[k] = index[Find(parent.get(), k)];

    try {
        std::vector<Component> comps(count, Component{W, H, -1, -1, 0, 0.0, false});
        for (std::int32_t y = 0; y < H; ++y) {
            const std::uint8_t* f = foreground + static_cast<std::size_t>(y) * w;
            std::uint32_t* l = labels.get() + static_cast<std::size_t>(y) * w;
            for (std::int32_t x = 0; x < W; ++x) {
                if (!l[x]) continue;
                l[x] = index[l[x]] + 1;
                if (!f[x]) continue;
                Component& c = comps[l[x] - 1];
                c.left = std::min(c.left, x);
                c.right = std::max(c.right, x);
                c.top = std::min(c.top, y);
                c.bottom = std::max(c.bottom, y);
                ++c.pixels;
                c.difference += LidDifference(work, lid, x, y);
            }
        }
        std::vector<std::uint32_t> kept;
        for (std::uint32_t k = 0; k < count; ++k) {
            Component& c = comps[k];
            if (c.pixels == 0) continue;
            const std::int32_t bw = c.right - c.left + 1, bh = c.bottom - c.top + 1;
            const bool dust = bw < dustPx && bh < dustPx;
            const bool thin = std::min(bw, bh) < thinPx;
            c.kept = !dust && !thin;
            if (c.kept) kept.push_back(k);
        }
        auto solid = [&](const Component& c) {
            const double area = static_cast<double>(c.right - c.left + 1) * (c.bottom - c.top + 1);
            return static_cast<double>(c.pixels) >= kSolidShare * area;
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
                    bool join = gap <= mergePx && !solid(a) && !solid(b);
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
        for (std::uint32_t k : kept) {
            const std::uint32_t root = Find(group.data(), k);
            if (slot[root] < 0) {
                slot[root] = static_cast<std::int32_t>(groups->size());
                groups->push_back(Group{W, H, -1, -1, 0, 0.0, false, {}, {}});
            }
            Group& g = (*groups)[static_cast<std::size_t>(slot[root])];
            const Component& c = comps[k];
            g.left = std::min(g.left, c.left);
            g.top = std::min(g.top, c.top);
            g.right = std::max(g.right, c.right);
            g.bottom = std::max(g.bottom, c.bottom);
            g.pixels += c.pixels;
            g.contrast += c.difference;
        }
        std::vector<std::int32_t> owner(count, -1);
        for (std::uint32_t k : kept) owner[k] = slot[Find(group.data(), k)];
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
    } catch (const std::bad_alloc&) {
        groups->clear();
        return StageStatus::OutOfMemory;
    }
    return StageStatus::Done;
}

}  // namespace items
}  // namespace kel
