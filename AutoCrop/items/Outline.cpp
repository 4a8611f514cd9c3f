#include <algorithm>
#include <cmath>
#include <new>
#include <vector>

#include "AutoCrop/items/ItemsStages.h"
#include "AutoCrop/threads/Workers.h"

namespace kel {
namespace items {

namespace {

// Side sampling: profiles across each side, spaced about kSpacingMm apart over
// the middle kSpan of its length (the corners may be rounded or lifted), with
// kTaps taps one pixel apart along the side averaged at every position.
constexpr double kSpacingMm = 2.5;
constexpr std::int32_t kMinProfiles = 6;
constexpr std::int32_t kMaxProfiles = 80;
constexpr double kSpan = 0.85;
constexpr std::int32_t kTaps = 3;
// Half the profile's length: the first pass looks kFirstReachMm to each side of
// the coarse edge, the second kSecondReachMm around the first pass's edge.
constexpr double kFirstReachMm = 4.0;
constexpr double kSecondReachMm = 1.2;
// A side the first reach finds nothing of is looked for this many times as
// deep; an edge found so counts where, from this far outside it to the
// present side, the lid's difference falls steadily (kHaloStep levels from
// third to third) and stays below kHaloShare of the edge's step: the lid
// darkening towards a print.
constexpr double kWideReachShare = 2.0;
constexpr double kHaloProbeMm = 0.5;
constexpr double kHaloStep = 1.0;
constexpr double kHaloShare = 0.25;
// An edge holds when the item's side stays past the half level this far.
constexpr double kPersistMm = 0.4;
// The smallest step (grey levels) that counts as an edge, and the factor of
// the lid's own scatter in the profile it must exceed.
constexpr double kMinStep = 2.5;
constexpr double kStepOverNoise = 4.5;
// A thin line (a sheet's shadow) without a step behind it must rise this far.
constexpr double kMinLine = 8.0;
// Line fit: residuals beyond max(kMinCutPx, 3 robust deviations) are outliers;
// a side needs a quarter of its profiles (at least kMinPoints) to count.
constexpr double kMinCutPx = 1.0;
constexpr std::int32_t kMinPoints = 4;
// Sides whose angle strays this far from the others' are not used for the angle.
constexpr double kMaxAngleSpread = 1.0 * kPi / 180.0;
// The rectangle along a group's text lines may be this much larger than the
// smallest one around it.
constexpr double kLineAreaSlack = 1.25;

struct Vec {
    double x, y;
};

double Cross(const Vec& o, const Vec& a, const Vec& b) {
    return (a.x - o.x) * (b.y - o.y) - (a.y - o.y) * (b.x - o.x);
}

double NormaliseQuarter(double a) {
    // Into (-pi/4, pi/4].
    while (a > kPi / 4) a -= kPi / 2;
    while (a <= -kPi / 4) a += kPi / 2;
    return a;
}

// The lid difference of the source at continuous point (x, y) (origin at the
// top-left of the first pixel), bilinear between pixel centres; false outside
// the usable part of the image (outside it or on a band).
struct Sampler {
    const SourceView& view;
    const WorkingImage& work;
    const LidModel& lid;
    double x0, y0, x1, y1;  // usable area

    bool Difference(double x, double y, const double* lidValue, double* out) const {
        if (x < x0 || x > x1 || y < y0 || y > y1) return false;
        const double fx = x - 0.5, fy = y - 0.5;
        std::int32_t ix = static_cast<std::int32_t>(std::floor(fx));
        std::int32_t iy = static_cast<std::int32_t>(std::floor(fy));
        const double ax = fx - ix, ay = fy - iy;
        const std::int32_t ix0 = std::clamp(ix, 0, view.width - 1),
                           ix1 = std::clamp(ix + 1, 0, view.width - 1);
        const std::int32_t iy0 = std::clamp(iy, 0, view.height - 1),
                           iy1 = std::clamp(iy + 1, 0, view.height - 1);
        const std::size_t C = static_cast<std::size_t>(view.channels);
        const std::uint8_t* r0 = view.row(iy0);
        const std::uint8_t* r1 = view.row(iy1);
        double worst = 0.0;
        for (std::size_t ch = 0; ch < C; ++ch) {
            const double top = r0[static_cast<std::size_t>(ix0) * C + ch] * (1 - ax) +
                               r0[static_cast<std::size_t>(ix1) * C + ch] * ax;
            const double bottom = r1[static_cast<std::size_t>(ix0) * C + ch] * (1 - ax) +
                                  r1[static_cast<std::size_t>(ix1) * C + ch] * ax;
            worst = std::max(worst, std::fabs(top * (1 - ay) + bottom * ay - lidValue[ch]));
        }
        *out = worst;
        return true;
    }
};

double Percentile(std::vector<double>& v, double q) {
    if (v.empty()) return 0.0;
    const std::size_t k =
        std::min(v.size() - 1, static_cast<std::size_t>(q * static_cast<double>(v.size())));
    std::nth_element(v.begin(), v.begin() + static_cast<std::ptrdiff_t>(k), v.end());
    return v[k];
}

// The edge along one profile: D[0] lies `reach` inside the side, D[n-1] as far
// outside; centre index n/2 is the side's present position. Returns the edge's
// offset from the present position (positive outward) and the step height.
bool FindEdge(const std::vector<double>& D, double step, double persistPx, double* offset,
              double* height) {
    const std::int32_t n = static_cast<std::int32_t>(D.size());
    const std::int32_t centre = n / 2;
    const std::int32_t guard = std::max<std::int32_t>(1, static_cast<std::int32_t>(0.4 * centre));
    std::vector<double> inner(D.begin(), D.begin() + (centre - guard + 1));
    std::vector<double> outer(D.begin() + (centre + guard), D.end());
    if (inner.empty() || outer.empty()) return false;
    const double O = Percentile(outer, 0.5);
    const double Q = Percentile(inner, 0.25);
    const std::int32_t persist =
        std::max<std::int32_t>(1, static_cast<std::int32_t>(std::lround(persistPx / step)));
    const double minStep = std::max(kMinStep, kStepOverNoise * O);
    double level;
    bool line = false;
    if (Q - O >= minStep) {
        level = O + 0.5 * (Q - O);
        *height = Q - O;
    } else {
        double P = 0.0;
        for (std::int32_t j = centre - guard; j <= centre + guard; ++j)
            P = std::max(P, D[static_cast<std::size_t>(j)]);
        if (P - O < std::max(kMinLine, 2.0 * minStep)) return false;
        level = O + 0.5 * (P - O);
        *height = P - O;
        line = true;
    }
    auto above = [&](std::int32_t j) { return D[static_cast<std::size_t>(j)] >= level; };
    // The item's side runs from index 0 to the crossing: the last index above
    // the level before a run below it (outward), nearest the present position.
    std::int32_t last = -1;
    if (above(centre)) {
        // Outward until the level is left for good.
        std::int32_t j = centre;
        while (j + 1 < n) {
            bool leaves = true;
            for (std::int32_t k = j + 1; k <= std::min(n - 1, j + persist); ++k)
                if (above(k)) leaves = false;
            if (leaves) break;
            ++j;
        }
        last = j;
    } else {
        // Inward until the level is reached and held (a line need not be held).
        for (std::int32_t j = centre - 1; j >= 0; --j) {
            if (!above(j)) continue;
            bool holds = true;
            if (!line)
                for (std::int32_t k = j - 1; k >= std::max(0, j - persist); --k)
                    if (!above(k)) holds = false;
            if (holds) {
                last = j;
                break;
            }
        }
    }
    if (last < 0 || last + 1 >= n) return false;
    const double a = D[static_cast<std::size_t>(last)], b = D[static_cast<std::size_t>(last + 1)];
    const double frac = a > b ? std::clamp((a - level) / (a - b), 0.0, 1.0) : 0.5;
    *offset = (last - centre + frac) * step;
    return true;
}

struct SideFit {
    bool valid = false;
    double angle = 0.0;  // of the fitted line's direction, radians
    std::int32_t points = 0;
    std::vector<Vec> inliers;
};

SideFit FitLine(std::vector<Vec> pts, std::int32_t minPoints) {
    SideFit fit;
    for (std::int32_t iteration = 0; iteration < 4; ++iteration) {
        if (static_cast<std::int32_t>(pts.size()) < minPoints) return fit;
        double mx = 0, my = 0;
        for (const Vec& p : pts) {
            mx += p.x;
            my += p.y;
        }
        mx /= static_cast<double>(pts.size());
        my /= static_cast<double>(pts.size());
        double sxx = 0, syy = 0, sxy = 0;
        for (const Vec& p : pts) {
            sxx += (p.x - mx) * (p.x - mx);
            syy += (p.y - my) * (p.y - my);
            sxy += (p.x - mx) * (p.y - my);
        }
        const double theta = 0.5 * std::atan2(2.0 * sxy, sxx - syy);
        const double dx = std::cos(theta), dy = std::sin(theta);
        std::vector<double> r;
        for (const Vec& p : pts) r.push_back(std::fabs(-(p.x - mx) * dy + (p.y - my) * dx));
        std::vector<double> copy = r;
        const double cut = std::max(kMinCutPx, 3.0 * 1.4826 * Percentile(copy, 0.5));
        std::vector<Vec> next;
        for (std::size_t i = 0; i < pts.size(); ++i)
            if (r[i] <= cut) next.push_back(pts[i]);
        fit.angle = theta;
        if (next.size() == pts.size() || iteration == 3) {
            fit.valid = static_cast<std::int32_t>(next.size()) >= minPoints;
            fit.points = static_cast<std::int32_t>(next.size());
            fit.inliers = next;
            return fit;
        }
        pts.swap(next);
    }
    return fit;
}

// What one side's profiles gave: profiles tried, profiles inside the scan,
// edges found and their heights; failed when a buffer was not available.
struct SideCounts {
    std::int32_t tried = 0, found = 0, inner = 0;
    std::vector<double> heights;
    bool failed = false;
};

// One side of rect: its profiles across the side (outward normal n, tangent
// t, at distance from the centre, halfLength along it, half steps inward and
// outward), the edge on each, and the robust line through the edges.
void FitSide(const Sampler& sampler, const LidModel& lid, const Vec& n, const Vec& t,
             double distance, double hl, std::int32_t half, const TurnedRect& rect,
             double sourcePerMm, double f, SideFit* fit, SideCounts* counts,
             bool haloOnly = false) {
    const SourceView& view = sampler.view;
    std::vector<double> D(static_cast<std::size_t>(2 * half + 1));
    const std::int32_t count =
        std::clamp(static_cast<std::int32_t>(2.0 * hl * kSpan / (kSpacingMm * sourcePerMm)),
                   kMinProfiles, kMaxProfiles);
    const Vec m{rect.cx + n.x * distance, rect.cy + n.y * distance};
    std::vector<Vec> points;
    for (std::int32_t k = 0; k < count; ++k) {
        const double a = hl * kSpan * (2.0 * (k + 0.5) / count - 1.0);
        const Vec p{m.x + t.x * a, m.y + t.y * a};
        ++counts->tried;
        // The lid changes slowly: one value per profile.
        double lidValue[3];
        for (std::int32_t ch = 0; ch < view.channels; ++ch)
            lidValue[ch] = lid.Value(ch, p.x / f - 0.5, p.y / f - 0.5);
        bool inside = true;
        for (std::int32_t j = -half; j <= half && inside; ++j) {
            double sum = 0.0;
            for (std::int32_t tap = 0; tap < kTaps && inside; ++tap) {
                const double o = tap - (kTaps - 1) * 0.5;
                double d = 0.0;
                inside = sampler.Difference(p.x + n.x * j + t.x * o, p.y + n.y * j + t.y * o,
                                            lidValue, &d);
                sum += d;
            }
            D[static_cast<std::size_t>(j + half)] = sum / kTaps;
        }
        if (!inside) continue;
        ++counts->inner;
        double offset, height;
        if (!FindEdge(D, 1.0, kPersistMm * sourcePerMm, &offset, &height)) continue;
        if (haloOnly) {
            // Between the edge and the present side the lid darkens steadily
            // towards the item (a halo), where a frame or a sheet would be
            // flat: the mean difference over the first, middle and last
            // thirds of that stretch (past kHaloProbeMm from the edge) falls
            // by kHaloStep levels from each to the next.
            const std::int32_t from =
                half + static_cast<std::int32_t>(std::lround(offset + kHaloProbeMm * sourcePerMm));
            const std::int32_t span = half - from;
            if (offset >= 0 || span < 6) continue;
            double third[3] = {0, 0, 0};
            for (std::int32_t j = 0; j < span; ++j)
                third[std::min(2, 3 * j / span)] += D[static_cast<std::size_t>(from + j)];
            for (std::int32_t q = 0; q < 3; ++q)
                third[q] /= std::max(1, (span * (q + 1)) / 3 - (span * q) / 3);
            if (third[0] - third[1] < kHaloStep || third[1] - third[2] < kHaloStep ||
                third[0] > kHaloShare * height)
                continue;
        }
        ++counts->found;
        counts->heights.push_back(height);
        points.push_back({p.x + n.x * offset, p.y + n.y * offset});
    }
    *fit = FitLine(points, std::max(kMinPoints, count / 4));
}

}  // namespace

TurnedRect GroupRectangle(const Group& group, std::int32_t factor) {
    const double f = factor;
    std::vector<Vec> pts;
    for (std::size_t r = 0; r < group.rowMin.size(); ++r) {
        if (group.rowMin[r] > group.rowMax[r]) continue;
        const double y = (group.top + static_cast<double>(r)) * f;
        const double x0 = group.rowMin[r] * f, x1 = (group.rowMax[r] + 1.0) * f;
        pts.push_back({x0, y});
        pts.push_back({x0, y + f});
        pts.push_back({x1, y});
        pts.push_back({x1, y + f});
    }
    TurnedRect best;
    if (pts.empty()) return best;
    std::sort(pts.begin(), pts.end(),
              [](const Vec& a, const Vec& b) { return a.x < b.x || (a.x == b.x && a.y < b.y); });
    // Andrew's monotone chain.
    std::vector<Vec> hull(2 * pts.size());
    std::size_t k = 0;
    for (std::size_t i = 0; i < pts.size(); ++i) {
        while (k >= 2 && Cross(hull[k - 2], hull[k - 1], pts[i]) <= 0) --k;
        hull[k++] = pts[i];
    }
    for (std::size_t i = pts.size() - 1, t = k + 1; i > 0; --i) {
        while (k >= t && Cross(hull[k - 2], hull[k - 1], pts[i - 1]) <= 0) --k;
        hull[k++] = pts[i - 1];
    }
    hull.resize(k > 1 ? k - 1 : k);
    // The rectangle around the hull turned by angle, and its area.
    auto around = [&](double angle, TurnedRect* r) {
        const double c = std::cos(angle), s = std::sin(angle);
        double u0 = 1e300, u1 = -1e300, v0 = 1e300, v1 = -1e300;
        for (const Vec& p : hull) {
            const double u = c * p.x + s * p.y, v = -s * p.x + c * p.y;
            u0 = std::min(u0, u);
            u1 = std::max(u1, u);
            v0 = std::min(v0, v);
            v1 = std::max(v1, v);
        }
        *r = RectOfSpans(angle, u0, u1, v0, v1);
        return (u1 - u0) * (v1 - v0);
    };
    double bestArea = -1.0;
    for (std::size_t i = 0; i < hull.size(); ++i) {
        const Vec& a = hull[i];
        const Vec& b = hull[(i + 1) % hull.size()];
        if (a.x == b.x && a.y == b.y) continue;
        TurnedRect r;
        const double area = around(NormaliseQuarter(std::atan2(b.y - a.y, b.x - a.x)), &r);
        // Equal areas: the smaller turn wins, so that a plain box stays upright.
        if (bestArea < 0 || area < bestArea * (1.0 - 1e-9) ||
            (area <= bestArea * (1.0 + 1e-9) && std::fabs(r.angle) < std::fabs(best.angle))) {
            bestArea = area;
            best = r;
        }
    }
    // Text lines turn the rectangle when it stays nearly as small: a ragged
    // outline of text misleads the smallest rectangle, the lines do not.
    if (group.lineAngle != kNoLineAngle && bestArea > 0) {
        TurnedRect r;
        if (around(NormaliseQuarter(group.lineAngle), &r) <= kLineAreaSlack * bestArea) best = r;
    }
    return best;
}

StageStatus RefineRectangle(const SourceView& view, const WorkingImage& work, const LidModel& lid,
                            const Bands& bands, double sourcePerMm, const TurnedRect& coarse,
                            RefineResult* result) {
    result->rect = coarse;
    result->edgeSupport = 0.0;
    result->innerSupport = 0.0;
    result->contrast = 0.0;
    const double f = work.factor;
    Sampler sampler{view,
                    work,
                    lid,
                    bands.left * f,
                    bands.top * f,
                    view.width - bands.right * f,
                    view.height - bands.bottom * f};
    try {
        TurnedRect rect = coarse;
        for (std::int32_t pass = 0; pass < 2; ++pass) {
            const double reach =
                std::max(4.0, (pass == 0 ? kFirstReachMm : kSecondReachMm) * sourcePerMm);
            const std::int32_t half = static_cast<std::int32_t>(std::ceil(reach));
            const std::int32_t wideHalf =
                static_cast<std::int32_t>(std::ceil(kWideReachShare * reach));
            const double c = std::cos(rect.angle), s = std::sin(rect.angle);
            const Vec u{c, s}, v{-s, c};
            // Sides: top, right, bottom, left; outward normal and tangent.
            const Vec normals[4] = {{-v.x, -v.y}, u, v, {-u.x, -u.y}};
            const Vec tangents[4] = {u, v, u, v};
            const double distance[4] = {rect.halfHeight, rect.halfWidth, rect.halfHeight,
                                        rect.halfWidth};
            const double halfLength[4] = {rect.halfWidth, rect.halfHeight, rect.halfWidth,
                                          rect.halfHeight};
            // The four sides apart, each with its own counts, heights and
            // profile (in parallel when a group of threads is current), then
            // put together in side order.
            SideFit fits[4];
            SideCounts counts[4];
            auto fitSide = [&](std::int32_t side) {
                try {
                    FitSide(sampler, lid, normals[side], tangents[side], distance[side],
                            halfLength[side], half, rect, sourcePerMm, f, &fits[side],
                            &counts[side]);
                    // A coarse side far outside the item's edge (a dark
                    // print's halo on a light lid makes the foreground
                    // grow) leaves too little of the item inside the first
                    // reach: that side is looked for again twice as deep,
                    // its edges taken only where the halo shows.
                    if (pass == 0 && !fits[side].valid && counts[side].inner > 0) {
                        counts[side] = SideCounts();
                        FitSide(sampler, lid, normals[side], tangents[side], distance[side],
                                halfLength[side], wideHalf, rect, sourcePerMm, f, &fits[side],
                                &counts[side], true);
                    }
                } catch (const std::bad_alloc&) {
                    counts[side].failed = true;
                }
            };
            RunParts(CurrentWorkers(), 4, fitSide);
            std::int32_t tried = 0, found = 0, inner = 0;
            std::vector<double> heights;
            for (const SideCounts& side : counts) {
                if (side.failed) return StageStatus::OutOfMemory;
                tried += side.tried;
                found += side.found;
                inner += side.inner;
                heights.insert(heights.end(), side.heights.begin(), side.heights.end());
            }
            // One angle for all sides: each side's direction turned back to the
            // rectangle's angle, the sides that agree with the median averaged.
            std::vector<std::pair<double, double>> angles;  // angle, weight
            for (std::int32_t side = 0; side < 4; ++side) {
                if (!fits[side].valid) continue;
                double a = fits[side].angle - ((side == 1 || side == 3) ? kPi / 2 : 0.0);
                while (a - rect.angle > kPi / 2) a -= kPi;
                while (a - rect.angle < -kPi / 2) a += kPi;
                angles.push_back({a, static_cast<double>(fits[side].points) * fits[side].points});
            }
            if (angles.empty()) break;
            std::vector<double> only;
            for (const auto& a : angles) only.push_back(a.first);
            const double median = Percentile(only, 0.5);
            double sum = 0.0, weight = 0.0;
            for (const auto& a : angles)
                if (std::fabs(a.first - median) <= kMaxAngleSpread) {
                    sum += a.first * a.second;
                    weight += a.second;
                }
            const double angle = weight > 0 ? sum / weight : median;
            const double c2 = std::cos(angle), s2 = std::sin(angle);
            const Vec u2{c2, s2}, v2{-s2, c2};
            const Vec normals2[4] = {{-v2.x, -v2.y}, u2, v2, {-u2.x, -u2.y}};
            double offsets[4];
            for (std::int32_t side = 0; side < 4; ++side) {
                offsets[side] = distance[side];
                if (!fits[side].valid) continue;
                double o = 0.0;
                for (const Vec& p : fits[side].inliers)
                    o += (p.x - rect.cx) * normals2[side].x + (p.y - rect.cy) * normals2[side].y;
                offsets[side] = o / static_cast<double>(fits[side].inliers.size());
            }
            TurnedRect next;
            next.angle = NormaliseQuarter(angle);
            const double du = 0.5 * (offsets[1] - offsets[3]), dv = 0.5 * (offsets[2] - offsets[0]);
            next.cx = rect.cx + u2.x * du + v2.x * dv;
            next.cy = rect.cy + u2.y * du + v2.y * dv;
            next.halfWidth = 0.5 * (offsets[1] + offsets[3]);
            next.halfHeight = 0.5 * (offsets[0] + offsets[2]);
            if (!(next.halfWidth > 0.5) || !(next.halfHeight > 0.5)) break;
            if (std::fabs(next.angle - angle) > 1e-9) {
                // The normalisation turned the rectangle by a quarter: swap its sides.
                std::swap(next.halfWidth, next.halfHeight);
            }
            rect = next;
            result->edgeSupport = tried > 0 ? static_cast<double>(found) / tried : 0.0;
            result->innerSupport = inner > 0 ? static_cast<double>(found) / inner : 0.0;
            result->contrast = Percentile(heights, 0.5);
        }
        result->rect = rect;
    } catch (const std::bad_alloc&) {
        return StageStatus::OutOfMemory;
    }
    return StageStatus::Done;
}

}  // namespace items
}  // namespace kel
