// Two prints, one lying over the other's corner, come out of the foreground
// as one group whose outline is no rectangle: its straight runs turn two
// ways. The outline's points, projected across each turn, pile up on the
// sides of the print turned so; the turn that piles them highest gives the
// first print, the rest of the outline the second, each the box of the
// points on its own sides.
#include <algorithm>
#include <cmath>
#include <utility>
#include <vector>

#include "AutoCrop/items/ItemsStages.h"

namespace kel {
namespace items {

namespace {

// The turns tried, degrees either way, and their step.
constexpr double kMostTurnDegrees = 15.0;
constexpr double kTurnStepDegrees = 0.25;
// The two prints are turned at least this much apart.
constexpr double kLeastApartDegrees = 1.0;
// A side is a run of outline points this long at least, and a point lies on
// it within kOnSidePx working pixels.
constexpr double kLeastSideMm = 10.0;
constexpr double kOnSidePx = 1.5;
// Across a side its points drift by at most this much per pixel along it
// (the turn's step is a quarter degree).
constexpr double kMostDrift = 0.0105;
// Along a side, points this far apart at most are one run.
constexpr double kLargestGapPx = 3.0;
// Each print is at least this large across.
constexpr double kLeastPrintMm = 15.0;
// The two rectangles cover this share of the group's pixels at least, and
// no more than kMostExcess of what they cover lies outside it.
constexpr double kLeastCover = 0.95;
constexpr double kMostExcess = 0.08;
// Each print shows this share of itself at least beside the other.
constexpr double kLeastOwn = 0.2;

// An outline point and which side of the group it bounds: 0 left, 1 right
// (row ends), 2 top, 3 bottom (column ends).
struct OutlinePoint {
    double x, y;
    std::int32_t kind;
};

// A point's offset across the sides of its kind turned by angle.
double Across(const OutlinePoint& p, double c, double s) {
    return p.kind < 2 ? c * p.x + s * p.y : -s * p.x + c * p.y;
}

// Per kind, the counts of points in bins of one working pixel across the
// sides turned by angle.
struct Profile {
    double low[4];
    std::vector<std::int32_t> bins[4];
};

// Fills pr for the points in use turned by angle; the bins' storage is
// reused from call to call, across holds each point's offset.
void ProfileAt(const std::vector<OutlinePoint>& pts, const std::vector<char>& use, double angle,
               Profile* pr, std::vector<double>* across) {
    const double c = std::cos(angle), s = std::sin(angle);
    double high[4];
    for (std::int32_t k = 0; k < 4; ++k) pr->low[k] = 1e300, high[k] = -1e300;
    across->resize(pts.size());
    for (std::size_t i = 0; i < pts.size(); ++i) {
        if (!use[i]) continue;
        const double a = Across(pts[i], c, s);
        (*across)[i] = a;
        pr->low[pts[i].kind] = std::min(pr->low[pts[i].kind], a);
        high[pts[i].kind] = std::max(high[pts[i].kind], a);
    }
    for (std::int32_t k = 0; k < 4; ++k) {
        if (high[k] >= pr->low[k])
            pr->bins[k].assign(static_cast<std::size_t>(high[k] - pr->low[k]) + 2, 0);
        else
            pr->bins[k].clear();
    }
    for (std::size_t i = 0; i < pts.size(); ++i) {
        if (!use[i]) continue;
        const std::int32_t k = pts[i].kind;
        ++pr->bins[k][static_cast<std::size_t>((*across)[i] - pr->low[k])];
    }
}

// How high the points pile up on straight sides turned by angle.
double Peakedness(const Profile& pr) {
    double score = 0.0;
    for (std::int32_t k = 0; k < 4; ++k)
        for (std::size_t b = 0; b + 1 < pr.bins[k].size(); ++b) {
            const double n = pr.bins[k][b] + pr.bins[k][b + 1];
            score += n * n;
        }
    return score;
}

// The sides turned by angle: per kind, the offsets across where at least
// least points pile up (two neighbouring bins).
std::vector<double> SidesOf(const Profile& pr, std::int32_t kind, double least) {
    std::vector<double> sides;
    const std::vector<std::int32_t>& bins = pr.bins[kind];
    for (std::size_t b = 0; b + 1 < bins.size(); ++b) {
        const double n = bins[b] + bins[b + 1];
        if (n < least) continue;
        // The highest pair of a run of such pairs.
        if (b > 0 && bins[b - 1] + bins[b] > n) continue;
        if (b + 2 < bins.size() && bins[b + 1] + bins[b + 2] > n) continue;
        sides.push_back(pr.low[kind] + static_cast<double>(b) + 1.0);
    }
    return sides;
}

// The print turned by angle: the sides of the points in use, the points on
// them marked in on; false when it shows no side across each way.
bool PrintAt(const std::vector<OutlinePoint>& pts, const std::vector<char>& use, double angle,
             double least, std::vector<char>* on, TurnedRect* rect) {
    Profile pr;
    std::vector<double> across;
    ProfileAt(pts, use, angle, &pr, &across);
    std::vector<double> sides[4];
    for (std::int32_t k = 0; k < 4; ++k) sides[k] = SidesOf(pr, k, least);
    if ((sides[0].empty() && sides[1].empty()) || (sides[2].empty() && sides[3].empty()))
        return false;
    const double c = std::cos(angle), s = std::sin(angle);
    on->assign(pts.size(), 0);
    // Per kind, the outermost side (a row-convex outline also runs straight
    // where it spans the notch beside an overlapping corner) and how far
    // along the runs of the others reach.
    bool sideSeen[4] = {false, false, false, false};
    double outermost[4] = {0, 0, 0, 0};
    double alongLow[4] = {1e300, 1e300, 1e300, 1e300},
           alongHigh[4] = {-1e300, -1e300, -1e300, -1e300};
    for (std::int32_t k = 0; k < 4; ++k)
        for (const double side : sides[k]) {
            // The points on this side, along it; its longest unbroken run
            // is the print's side (the other print's outline crosses the
            // line elsewhere).
            std::vector<std::pair<double, std::size_t>> along;
            for (std::size_t i = 0; i < pts.size(); ++i) {
                if (!use[i] || pts[i].kind != k) continue;
                if (std::fabs(across[i] - side) > kOnSidePx) continue;
                const double t = k < 2 ? -s * pts[i].x + c * pts[i].y : c * pts[i].x + s * pts[i].y;
                along.emplace_back(t, i);
            }
            std::sort(along.begin(), along.end());
            std::size_t bestFrom = 0, bestTo = 0, from = 0;
            for (std::size_t j = 1; j <= along.size(); ++j) {
                if (j < along.size() && along[j].first - along[j - 1].first <= kLargestGapPx)
                    continue;
                if (j - from > bestTo - bestFrom) bestFrom = from, bestTo = j;
                from = j;
            }
            if (bestTo == bestFrom || along[bestTo - 1].first - along[bestFrom].first < least)
                continue;
            // A side runs straight along the turn: across it the run's
            // points do not drift, as another print's side crossing the
            // line at a slant does.
            double st = 0, sa = 0, stt = 0, sta = 0;
            for (std::size_t j = bestFrom; j < bestTo; ++j) {
                const double t = along[j].first, a = across[along[j].second];
                st += t, sa += a, stt += t * t, sta += t * a;
            }
            const double count = static_cast<double>(bestTo - bestFrom);
            const double spread = stt - st * st / count;
            if (spread > 0 && std::fabs((sta - st * sa / count) / spread) > kMostDrift) continue;
            for (std::size_t j = bestFrom; j < bestTo; ++j) (*on)[along[j].second] = 1;
            const bool outer =
                !sideSeen[k] || (k == 0 || k == 2 ? side < outermost[k] : side > outermost[k]);
            if (outer) outermost[k] = side;
            sideSeen[k] = true;
            alongLow[k] = std::min(alongLow[k], along[bestFrom].first);
            alongHigh[k] = std::max(alongHigh[k], along[bestTo - 1].first);
        }
    if (!(sideSeen[0] || sideSeen[1]) || !(sideSeen[2] || sideSeen[3])) return false;
    // Across u: the left and right sides where seen, else how far the top
    // and bottom sides reach along; across v the same with the others.
    const double reachU0 = std::min(alongLow[2], alongLow[3]),
                 reachU1 = std::max(alongHigh[2], alongHigh[3]);
    const double reachV0 = std::min(alongLow[0], alongLow[1]),
                 reachV1 = std::max(alongHigh[0], alongHigh[1]);
    const double u0 = sideSeen[0] ? outermost[0] : reachU0,
                 u1 = sideSeen[1] ? outermost[1] : reachU1;
    const double v0 = sideSeen[2] ? outermost[2] : reachV0,
                 v1 = sideSeen[3] ? outermost[3] : reachV1;
    if (u1 <= u0 || v1 <= v0) return false;
    *rect = RectOfSpans(angle, u0, u1, v0, v1);
    return true;
}

// The turn whose sides the points in use pile up on most, away from avoid
// (radians) by kLeastApartDegrees unless avoid is none.
double BestTurn(const std::vector<OutlinePoint>& pts, const std::vector<char>& use, bool hasAvoid,
                double avoid) {
    double best = 0.0, bestScore = -1.0;
    Profile pr;
    std::vector<double> across;
    for (double deg = -kMostTurnDegrees; deg <= kMostTurnDegrees + 1e-9; deg += kTurnStepDegrees) {
        const double angle = deg * kPi / 180.0;
        if (hasAvoid && std::fabs(angle - avoid) < kLeastApartDegrees * kPi / 180.0) continue;
        ProfileAt(pts, use, angle, &pr, &across);
        const double score = Peakedness(pr);
        if (score > bestScore) bestScore = score, best = angle;
    }
    return best;
}

// A turned rectangle with its turn's cosine and sine, for many points.
struct Turned {
    explicit Turned(const TurnedRect& rect)
        : r(rect), c(std::cos(rect.angle)), s(std::sin(rect.angle)) {}
    bool Holds(double x, double y) const {
        const double dx = x - r.cx, dy = y - r.cy;
        return std::fabs(c * dx + s * dy) <= r.halfWidth &&
               std::fabs(-s * dx + c * dy) <= r.halfHeight;
    }
    TurnedRect r;
    double c, s;
};

}  // namespace

StageStatus SplitTurnedPair(const Group& group, std::int32_t factor, double workPerMm, bool* split,
                            TurnedRect* first, TurnedRect* second) {
    *split = false;
    const std::int32_t rows = static_cast<std::int32_t>(group.rowMin.size());
    const std::int32_t cols = group.right - group.left + 1;
    if (rows <= 0 || cols <= 0) return StageStatus::Done;
    std::vector<OutlinePoint> pts;
    pts.reserve(2 * static_cast<std::size_t>(rows) + 2 * static_cast<std::size_t>(cols));
    std::vector<std::int32_t> colTop(static_cast<std::size_t>(cols), rows),
        colBottom(static_cast<std::size_t>(cols), -1);
    std::int64_t pixels = 0;
    for (std::int32_t r = 0; r < rows; ++r) {
        const std::int32_t x0 = group.rowMin[static_cast<std::size_t>(r)],
                           x1 = group.rowMax[static_cast<std::size_t>(r)];
        if (x0 > x1) continue;
        const double y = group.top + r + 0.5;
        pts.push_back({static_cast<double>(x0), y, 0});
        pts.push_back({x1 + 1.0, y, 1});
        pixels += x1 - x0 + 1;
        for (std::int32_t x = x0; x <= x1; ++x) {
            const std::size_t c = static_cast<std::size_t>(x - group.left);
            colTop[c] = std::min(colTop[c], r);
            colBottom[c] = std::max(colBottom[c], r);
        }
    }
    for (std::int32_t c = 0; c < cols; ++c) {
        if (colBottom[static_cast<std::size_t>(c)] < 0) continue;
        const double x = group.left + c + 0.5;
        pts.push_back({x, group.top + static_cast<double>(colTop[static_cast<std::size_t>(c)]), 2});
        pts.push_back({x, group.top + colBottom[static_cast<std::size_t>(c)] + 1.0, 3});
    }
    const double least = kLeastSideMm * workPerMm;
    std::vector<char> all(pts.size(), 1), onFirst, onSecond;
    TurnedRect a, b;
    const double t1 = BestTurn(pts, all, false, 0.0);
    if (!PrintAt(pts, all, t1, least, &onFirst, &a)) return StageStatus::Done;
    std::vector<char> rest(pts.size(), 0);
    for (std::size_t i = 0; i < pts.size(); ++i) rest[i] = !onFirst[i];
    const double t2 = BestTurn(pts, rest, true, t1);
    if (!PrintAt(pts, rest, t2, least, &onSecond, &b)) return StageStatus::Done;
    const double smallest = kLeastPrintMm * workPerMm;
    for (const TurnedRect* r : {&a, &b})
        if (2.0 * std::min(r->halfWidth, r->halfHeight) < smallest) return StageStatus::Done;
    // The pair explains the group: it covers the group's pixels, adds little
    // beyond them, and each print shows beside the other.
    std::int64_t covered = 0, excess = 0, ownA = 0, ownB = 0, inA = 0, inB = 0;
    const Turned ta(a), tb(b);
    // The rectangles' corners lie near the group's box: its outline points
    // give their sides.
    const std::int32_t pad = std::max(rows, cols) / 8 + 2;
    for (std::int32_t yy = group.top - pad; yy < group.top + rows + pad; ++yy)
        for (std::int32_t xx = group.left - pad; xx <= group.right + pad; ++xx) {
            const double x = xx + 0.5, y = yy + 0.5;
            const bool pa = ta.Holds(x, y), pb = tb.Holds(x, y);
            if (!pa && !pb) continue;
            inA += pa, inB += pb;
            ownA += pa && !pb, ownB += pb && !pa;
            const std::int32_t r = yy - group.top;
            const bool inGroup = r >= 0 && r < rows &&
                                 xx >= group.rowMin[static_cast<std::size_t>(r)] &&
                                 xx <= group.rowMax[static_cast<std::size_t>(r)];
            (inGroup ? covered : excess) += 1;
        }
    auto d = [](std::int64_t v) { return static_cast<double>(v); };
    if (d(covered) < kLeastCover * d(pixels) || d(excess) > kMostExcess * d(covered + excess) ||
        d(ownA) < kLeastOwn * d(inA) || d(ownB) < kLeastOwn * d(inB))
        return StageStatus::Done;
    const double f = factor;
    for (TurnedRect* r : {&a, &b}) {
        r->cx *= f, r->cy *= f, r->halfWidth *= f, r->halfHeight *= f;
    }
    *first = a;
    *second = b;
    *split = true;
    return StageStatus::Done;
}

}  // namespace items
}  // namespace kel
