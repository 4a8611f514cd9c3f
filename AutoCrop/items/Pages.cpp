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

constexpr double kPi = 3.14159265358979323846;

double BoxGap(const Item& a, const Item& b) {
    const double gx = std::max(0.0, std::max(static_cast<double>(a.left) - b.right,
                                             static_cast<double>(b.left) - a.right) -
                                        1.0);
    const double gy = std::max(0.0, std::max(static_cast<double>(a.top) - b.bottom,
                                             static_cast<double>(b.top) - a.bottom) -
                                        1.0);
    return std::max(gx, gy);
}

std::size_t Root(std::vector<std::size_t>& parent, std::size_t i) {
    while (parent[i] != i) i = parent[i] = parent[parent[i]];
    return i;
}

}  // namespace

std::vector<std::int32_t> PagesOfMarks(const std::vector<Item>& items, double joinPx,
                                       double maxTurnDegrees) {
    const std::size_t n = items.size();
    std::vector<std::size_t> parent(n);
    std::iota(parent.begin(), parent.end(), std::size_t{0});
    for (std::size_t i = 0; i < n; ++i) {
        if (items[i].basis != ItemBasis::Content) continue;
        for (std::size_t j = i + 1; j < n; ++j) {
            if (items[j].basis != ItemBasis::Content) continue;
            if (std::fabs(items[i].angle - items[j].angle) > maxTurnDegrees) continue;
            if (BoxGap(items[i], items[j]) > joinPx) continue;
            parent[Root(parent, i)] = Root(parent, j);
        }
    }
    std::vector<std::int32_t> page(n, -1);
    std::vector<std::int32_t> label(n, -1);
    std::int32_t next = 0;
    for (std::size_t i = 0; i < n; ++i) {
        if (items[i].basis != ItemBasis::Content) continue;
        const std::size_t r = Root(parent, i);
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
    TurnedRect r;
    const double cu = 0.5 * (u0 + u1), cv = 0.5 * (v0 + v1);
    r.cx = cu * ux - cv * uy;
    r.cy = cu * uy + cv * ux;
    r.angle = angle;
    r.halfWidth = 0.5 * (u1 - u0);
    r.halfHeight = 0.5 * (v1 - v0);
    return r;
}

}  // namespace items
}  // namespace kel
