// The marks of one page: where no side of a sheet shows (a white sheet on a
// white lid), the text blocks, headings, logos and signatures found on it are
// one item, not several. Marks join when the gap between their boxes is small
// enough for one page and their turns agree.
#include <algorithm>
#include <cmath>
#include <numeric>

#include "AutoCrop/items/ItemsStages.h"

namespace kel {
namespace items {

namespace {

// A mark less than this many join distances across is small.
constexpr double kSmallMarkJoins = 1.5;
// Marks this share of the join distance apart, or nearer, are of one page
// whatever their turns.
constexpr double kCloseShare = 0.25;

// A box: left, top, right, bottom (inclusive, source pixels).
struct Box {
    double l, t, r, b;
};

Box BoxOf(const Item& it) {
    return Box{static_cast<double>(it.left), static_cast<double>(it.top),
               static_cast<double>(it.right), static_cast<double>(it.bottom)};
}

double BoxGap(const Box& a, const Box& b) {
    const double gx = std::max(0.0, std::max(a.l - b.r, b.l - a.r) - 1.0);
    const double gy = std::max(0.0, std::max(a.t - b.b, b.t - a.b) - 1.0);
    return std::max(gx, gy);
}

}  // namespace

std::vector<std::int32_t> PagesOfMarks(const std::vector<Item>& items, double joinPx,
                                       double maxTurnDegrees) {
    // Marks smaller than this across have turns of their outlines only.
    const double smallPx = kSmallMarkJoins * joinPx;
    // Pages grow by joining until no two are near: a heading beside the
    // corner of a body of text is near the body once the text blocks under
    // it have joined, though near none of them alone. A page's turn is its
    // largest mark's.
    struct Page {
        Box box;
        double angle, area;
        bool alive;
    };
    const std::size_t n = items.size();
    std::vector<Page> pages;
    std::vector<std::size_t> of(n, 0);
    for (std::size_t i = 0; i < n; ++i) {
        if (items[i].basis != ItemBasis::Content) continue;
        const Box b = BoxOf(items[i]);
        of[i] = pages.size();
        pages.push_back(Page{b, items[i].angle, (b.r - b.l + 1.0) * (b.b - b.t + 1.0), true});
    }
    // A small mark's turn comes from its outline alone (a logo, a short
    // line): it joins whatever its turn.
    const auto small = [&](const Page& p) {
        return std::max(p.box.r - p.box.l, p.box.b - p.box.t) < smallPx;
    };
    std::vector<std::size_t> into(pages.size());
    std::iota(into.begin(), into.end(), std::size_t{0});
    for (bool joined = true; joined;) {
        joined = false;
        for (std::size_t a = 0; a < pages.size(); ++a)
            for (std::size_t b = a + 1; pages[a].alive && b < pages.size(); ++b) {
                if (!pages[b].alive) continue;
                const double gap = BoxGap(pages[a].box, pages[b].box);
                if (gap > joinPx) continue;
                if (std::fabs(pages[a].angle - pages[b].angle) > maxTurnDegrees &&
                    !small(pages[a]) && !small(pages[b]) && gap > kCloseShare * joinPx)
                    continue;
                Page& p = pages[a];
                const Page& q = pages[b];
                p.box = Box{std::min(p.box.l, q.box.l), std::min(p.box.t, q.box.t),
                            std::max(p.box.r, q.box.r), std::max(p.box.b, q.box.b)};
                if (q.area > p.area) p.angle = q.angle;
                p.area = std::max(p.area, q.area);
                pages[b].alive = false;
                for (std::size_t& k : into)
                    if (k == b) k = a;
                joined = true;
            }
    }
    std::vector<std::int32_t> page(n, -1);
    std::vector<std::int32_t> label(pages.size(), -1);
    std::int32_t next = 0;
    for (std::size_t i = 0; i < n; ++i) {
        if (items[i].basis != ItemBasis::Content) continue;
        const std::size_t r = into[of[i]];
        if (label[r] < 0) label[r] = next++;
        page[i] = label[r];
    }
    return page;
}

TurnedRect RectAroundItems(const std::vector<Item>& items,
                           const std::vector<std::size_t>& members) {
    // The turn of the largest member: the body of text, whose lines give it
    // best.
    std::size_t largest = members.front();
    auto area = [&](std::size_t i) {
        const Item& it = items[i];
        return (it.right - it.left + 1.0) * (it.bottom - it.top + 1.0);
    };
    for (std::size_t i : members)
        if (area(i) > area(largest)) largest = i;
    const double angle = items[largest].angle * kPi / 180.0;
    const double ux = std::cos(angle), uy = std::sin(angle);
    double u0 = 1e300, u1 = -1e300, v0 = 1e300, v1 = -1e300;
    for (std::size_t i : members)
        for (const Point& p : items[i].corners) {
            const double u = p.x * ux + p.y * uy, v = -p.x * uy + p.y * ux;
            u0 = std::min(u0, u);
            u1 = std::max(u1, u);
            v0 = std::min(v0, v);
            v1 = std::max(v1, v);
        }
    return RectOfSpans(angle, u0, u1, v0, v1);
}

}  // namespace items
}  // namespace kel
