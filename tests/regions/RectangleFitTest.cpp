// Rectangle fit over candidate slopes and its affine helpers: drawn boundary
// maps with known rectangles, the candidate and tie rules, the degenerate boxes
// and injected allocation failures.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "AutoCrop/pipeline/Types.h"
#include "AutoCrop/regions/Regions.h"
#include "support/AllocationFailure.h"
#include "support/Pictures.h"

namespace {

// A boundary map with its size.
struct Marks {
    Marks(std::int32_t w, std::int32_t h)
        : width(w), height(h), map(static_cast<std::size_t>(w) * static_cast<std::size_t>(h), 0u) {}
    void Set(std::int32_t x, std::int32_t y) {
        map[static_cast<std::size_t>(y) * static_cast<std::size_t>(width) +
            static_cast<std::size_t>(x)] = 1;
    }
    // The outline of the pixel rectangle [x0, x1] x [y0, y1].
    void Outline(std::int32_t x0, std::int32_t y0, std::int32_t x1, std::int32_t y1) {
        for (std::int32_t x = x0; x <= x1; ++x) Set(x, y0), Set(x, y1);
        for (std::int32_t y = y0; y <= y1; ++y) Set(x0, y), Set(x1, y);
    }
    std::string Picture() const { return LabelsToStrings(map.data(), width, height); }
    std::int32_t width, height;
    std::vector<std::uint32_t> map;
};

// A record whose box is [left, right] x [top, bottom] (right and bottom being the
// box's exclusive ends as the region table stores them).
RegionRecord BoxRecord(std::int32_t left, std::int32_t top, std::int32_t right,
                       std::int32_t bottom) {
    RegionRecord r{};
    r.cornerX[0] = r.cornerX[2] = left;
    r.cornerX[1] = r.cornerX[3] = right;
    r.cornerY[0] = r.cornerY[1] = top;
    r.cornerY[2] = r.cornerY[3] = bottom;
    r.centreX = (left + right) / 2;
    r.centreY = (top + bottom) / 2;
    r.boxArea = (right - left) * (bottom - top);
    r.state = Unfitted;
    r.label = 1;
    r.slope = 7.0;  // anything the fit must overwrite
    r.angle = 7.0;
    return r;
}

bool SameRecord(const RegionRecord& a, const RegionRecord& b) {
    for (int k = 0; k < 4; ++k) {
        if (a.cornerX[k] != b.cornerX[k] || a.cornerY[k] != b.cornerY[k]) return false;
        if (a.fitCorners[k].x != b.fitCorners[k].x || a.fitCorners[k].y != b.fitCorners[k].y)
            return false;
        if (a.straightSide[k] != b.straightSide[k]) return false;
    }
    return a.slope == b.slope && a.angle == b.angle && a.pixelCount == b.pixelCount &&
           a.centreX == b.centreX && a.centreY == b.centreY && a.boxArea == b.boxArea &&
           a.state == b.state && a.label == b.label;
}

std::string Corners(const RegionRecord& r) {
    std::string s;
    for (const IntPoint& p : r.fitCorners)
        s += "(" + std::to_string(p.x) + "," + std::to_string(p.y) + ") ";
    return s + "slope " + std::to_string(r.slope);
}

std::int32_t Fit(RegionRecord* r, const Marks& m, double high, double low, bool straight = true) {
    return FitRegionRectangle(r, m.width, m.height, high, low, m.map.data(), straight, straight,
                              straight, straight);
}

void ExpectCorners(const RegionRecord& r, const std::vector<IntPoint>& expected) {
    for (int k = 0; k < 4; ++k) {
        EXPECT_EQ(r.fitCorners[k].x, expected[static_cast<std::size_t>(k)].x) << "corner " << k;
        EXPECT_EQ(r.fitCorners[k].y, expected[static_cast<std::size_t>(k)].y) << "corner " << k;
    }
}

// --- the fit -------------------------------------------------------------------

TEST(RectangleFit, SolidRectangleFitsItselfWithTheIdentityCandidate) {
    // Pixels 5..24 x 4..15; the box's right and bottom ends are 25 and 16. Both
    // ranges round to the single candidate t = 0 (a rise of 0.04 * 20 = 0.8 rounds
    // to 1, and the upper rounded end is never a candidate).
    struct Case {
        double high, low;
    };
    for (const Case& c : {Case{0.0, 0.0}, Case{0.04, 0.0}, Case{0.0, 0.04}}) {
        Marks m(40, 30);
        m.Outline(5, 4, 24, 15);
        RegionRecord r = BoxRecord(5, 4, 25, 16);
        ASSERT_EQ(Fit(&r, m, c.high, c.low), 1);
        SCOPED_TRACE("range " + std::to_string(c.low) + " .. " + std::to_string(c.high) + ": " +
                     Corners(r) + "\n" + m.Picture());
        ExpectCorners(r, {{5, 4}, {24, 4}, {5, 15}, {24, 15}});
        EXPECT_EQ(r.slope, 0.0);
        EXPECT_EQ(r.angle, 0.0);
        EXPECT_EQ(r.state, Fitted);
    }
}

// A rectangle turned so that its top rises 3 pixels every 8 columns: pixel p is
// inside when 0 <= 8dx - 3dy <= 73a and 0 <= 3dx + 8dy <= 73b (d = p - origin).
struct TurnedRectangle {
    std::int32_t ox, oy, a, b;
    bool Contains(std::int32_t x, std::int32_t y) const {
        const std::int32_t dx = x - ox, dy = y - oy;
        const std::int32_t s = 8 * dx - 3 * dy, t = 3 * dx + 8 * dy;
        return s >= 0 && s <= 73 * a && t >= 0 && t <= 73 * b;
    }
    IntPoint Corner(int k) const {
        const std::int32_t i = (k & 1) ? a : 0, j = (k & 2) ? b : 0;
        return {ox + 8 * i + 3 * j, oy - 3 * i + 8 * j};
    }
};

TEST(RectangleFit, TurnedRectangleIsFoundWithinTheSlopeRange) {
    const TurnedRectangle shape = {12, 30, 6, 3};
    Marks m(90, 70);
    std::int32_t left = 1000, right = -1, top = 1000, bottom = -1;
    for (std::int32_t y = 1; y < m.height - 1; ++y)
        for (std::int32_t x = 1; x < m.width - 1; ++x) {
            if (!shape.Contains(x, y)) continue;
            left = std::min(left, x), right = std::max(right, x + 1);
            top = std::min(top, y), bottom = std::max(bottom, y + 1);
            if (!shape.Contains(x - 1, y) || !shape.Contains(x + 1, y) ||
                !shape.Contains(x, y - 1) || !shape.Contains(x, y + 1))
                m.Set(x, y);
        }
    RegionRecord r = BoxRecord(left, top, right, bottom);
    ASSERT_EQ(Fit(&r, m, 0.5, 0.25), 1);
    SCOPED_TRACE(Corners(r) + "\n" + m.Picture());
    // Candidates lie 1 / box width apart. The side scores take in the bins next to
    // each peak, so the cost is flat over about two candidates and a tie goes to
    // the later one: the slope is within two steps of the drawn one, the corners
    // within two pixels of the drawn corners.
    const double step = 1.0 / static_cast<double>(right - left);
    EXPECT_NEAR(r.slope, -0.375, 2 * step);
    EXPECT_DOUBLE_EQ(r.angle, std::atan(r.slope));
    EXPECT_EQ(r.state, Fitted);
    for (int k = 0; k < 4; ++k) {
        EXPECT_LE(std::abs(r.fitCorners[k].x - shape.Corner(k).x), 2) << "corner " << k;
        EXPECT_LE(std::abs(r.fitCorners[k].y - shape.Corner(k).y), 2) << "corner " << k;
    }
}

TEST(RectangleFit, EqualOrAdjacentRoundedBoundsGiveOneCandidate) {
    // The box is 20 wide: the bounds rise the top-right end by 0.3 * 20 = 6 and
    // 0.35 * 20 = 7 pixels. Only the lower of two rounded ends is a candidate, so
    // the solid rectangle must take slope -0.3 although 0 would fit it better.
    struct Case {
        double high, low;
    };
    for (const Case& c : {Case{0.3, 0.3}, Case{0.31, 0.29}, Case{0.35, 0.3}, Case{0.3, 0.35}}) {
        Marks m(60, 50);
        m.Outline(5, 4, 24, 15);
        RegionRecord r = BoxRecord(5, 4, 25, 16);
        ASSERT_EQ(Fit(&r, m, c.high, c.low), 1);
        SCOPED_TRACE(std::to_string(c.high) + "/" + std::to_string(c.low) + ": " + Corners(r));
        EXPECT_DOUBLE_EQ(r.slope, -0.3);
        EXPECT_DOUBLE_EQ(r.angle, std::atan(-0.3));
    }
}

TEST(RectangleFit, StrayPixelsAboveAStraightTopAreSkipped) {
    // Outline of pixels 5..24 x topRow..25 in a box whose top is row 4; the top
    // row has 20 marks, so a row moves the edge only with 2 marks or more.
    struct Stray {
        std::int32_t row, marks;
    };
    struct Case {
        const char* name;
        std::int32_t topRow;
        std::vector<Stray> strays;
        std::int32_t expectedTop;
    };
    const std::vector<Case> cases = {
        {"single strays skipped", 9, {{4, 1}, {6, 1}}, 9},
        {"two strays in a row stop the edge", 9, {{4, 1}, {6, 2}}, 6},
        {"stray nine rows above", 13, {{4, 1}}, 13},
        {"edge ten rows below the stray is out of the window", 14, {{4, 1}}, 4},
    };
    for (const Case& c : cases) {
        Marks m(40, 32);
        m.Outline(5, c.topRow, 24, 25);
        for (const Stray& s : c.strays)
            for (std::int32_t i = 0; i < s.marks; ++i) m.Set(10 + 3 * i, s.row);
        RegionRecord r = BoxRecord(5, 4, 25, 26);
        ASSERT_EQ(Fit(&r, m, 0.0, 0.0), 1);
        SCOPED_TRACE(std::string(c.name) + ": " + Corners(r) + "\n" + m.Picture());
        EXPECT_EQ(r.fitCorners[0].y, c.expectedTop);
        EXPECT_EQ(r.fitCorners[1].y, c.expectedTop);
        EXPECT_EQ(r.fitCorners[2].y, 25);
    }
}

TEST(RectangleFit, NonStraightSidesKeepTheRawExtremes) {
    // With no straight side the stray at row 4 is the top edge and nothing scores.
    Marks m(40, 32);
    m.Outline(5, 9, 24, 25);
    m.Set(10, 4);
    RegionRecord r = BoxRecord(5, 4, 25, 26);
    ASSERT_EQ(Fit(&r, m, 0.0, 0.0, false), 1);
    SCOPED_TRACE(Corners(r));
    ExpectCorners(r, {{5, 4}, {24, 4}, {5, 25}, {24, 25}});
}

TEST(RectangleFit, EqualCostsTakeTheLargerCandidate) {
    // A single mark on the top-left corner, the centre of every candidate's turn:
    // all five candidates (rise 0 .. 4 over 20 columns) have the same rectangle
    // and cost, and the last one, t = 4 / 20, wins.
    Marks m(50, 40);
    m.Set(10, 10);
    RegionRecord r = BoxRecord(10, 10, 30, 20);
    ASSERT_EQ(Fit(&r, m, 0.25, 0.0), 1);
    SCOPED_TRACE(Corners(r));
    EXPECT_DOUBLE_EQ(r.slope, -0.2);
    ExpectCorners(r, {{10, 10}, {10, 10}, {10, 10}, {10, 10}});
}

TEST(RectangleFit, FlatOrNarrowBoxAndEmptyBoundaryTakeTheBoxCorners) {
    struct Case {
        const char* name;
        std::int32_t left, top, right, bottom;
        bool marks;
    };
    // 30 x 20 image: a region on the last row has top = bottom = 19.
    const std::vector<Case> cases = {
        {"zero height on the last row", 5, 19, 15, 19, true},
        {"zero width", 7, 3, 7, 12, true},
        {"no boundary marks", 5, 3, 20, 12, false},
    };
    for (const Case& c : cases) {
        Marks m(30, 20);
        if (c.marks)
            for (std::int32_t x = 5; x <= 15; ++x) m.Set(x, 19), m.Set(7, x - 2);
        RegionRecord r = BoxRecord(c.left, c.top, c.right, c.bottom);
        ASSERT_EQ(Fit(&r, m, 0.1, -0.1), 1) << c.name;
        SCOPED_TRACE(std::string(c.name) + ": " + Corners(r));
        ExpectCorners(r,
                      {{c.left, c.top}, {c.right, c.top}, {c.left, c.bottom}, {c.right, c.bottom}});
        EXPECT_EQ(r.slope, 0.0);
        EXPECT_EQ(r.angle, 0.0);
        EXPECT_EQ(r.state, Fitted);
    }
}

TEST(RectangleFit, AllocationFailureLeavesTheRecordUnchanged) {
    Marks m(40, 30);
    m.Outline(5, 4, 24, 15);
    const RegionRecord original = BoxRecord(5, 4, 25, 16);
    std::int64_t failures = 0;
    for (std::int64_t nth = 1;; ++nth) {
        RegionRecord r = original;
        std::int32_t result;
        {
            AllocationFailureGuard guard(nth);
            result = Fit(&r, m, 0.1, -0.1);
        }
        if (result != -1) {
            EXPECT_EQ(result, 1);
            break;
        }
        ++failures;
        EXPECT_TRUE(SameRecord(r, original)) << "allocation " << nth;
    }
    EXPECT_GE(failures, 1);
}

// --- the affine helpers ----------------------------------------------------------

TEST(ApplyAffine, RoundsHalvesTowardZero) {
    // (2, -3) moved by c on both axes.
    struct Case {
        double c;
        std::int32_t x, y;
    };
    const std::vector<Case> cases = {
        {0.5, 2, -2}, {0.51, 3, -2}, {0.49, 2, -3}, {-0.5, 1, -3}, {-0.51, 1, -4}, {-0.49, 2, -3},
    };
    for (const Case& c : cases) {
        const IntPoint p = ApplyAffine({2, -3}, AffineMap{1, 0, c.c, 0, 1, c.c});
        EXPECT_EQ(p.x, c.x) << "c = " << c.c;
        EXPECT_EQ(p.y, c.y) << "c = " << c.c;
    }
    // Products and sums: 2 * 3 + 0.5 * 4 - 0.5 = 7.5 -> 7; -(7.5) -> -7.
    EXPECT_EQ(ApplyAffine({3, 4}, AffineMap{2, 0.5, -0.5, -2, -0.5, 0.5}).x, 7);
    EXPECT_EQ(ApplyAffine({3, 4}, AffineMap{2, 0.5, -0.5, -2, -0.5, 0.5}).y, -7);
}

TEST(PointDistance, IsEuclidean) {
    EXPECT_DOUBLE_EQ(PointDistance({0, 0}, {3, 4}), 5.0);
    EXPECT_DOUBLE_EQ(PointDistance({-2, 7}, {-2, 7}), 0.0);
    EXPECT_DOUBLE_EQ(PointDistance({10, -5}, {-2, 0}), 13.0);
}

TEST(AffineFromThreePoints, ScaleAndShiftHaveExactMaps) {
    // (0,0) -> (1,1), (2,0) -> (5,1), (0,4) -> (1,3): x doubles, y halves.
    const std::int32_t xs[3] = {0, 2, 0}, ys[3] = {0, 0, 4};
    const std::int32_t us[3] = {1, 5, 1}, vs[3] = {1, 1, 3};
    AffineMap inverse{}, forward{};
    EXPECT_EQ(AffineFromThreePoints(xs, ys, us, vs, &inverse, &forward), 0);
    const double f[6] = {forward.a, forward.b, forward.c, forward.d, forward.e, forward.f};
    const double g[6] = {inverse.a, inverse.b, inverse.c, inverse.d, inverse.e, inverse.f};
    const double expectedF[6] = {2, 0, 1, 0, 0.5, 1};
    const double expectedG[6] = {0.5, 0, -0.5, 0, 2, -2};
    for (int i = 0; i < 6; ++i) {
        EXPECT_DOUBLE_EQ(f[i], expectedF[i]) << "forward " << i;
        EXPECT_DOUBLE_EQ(g[i], expectedG[i]) << "inverse " << i;
    }
}

TEST(AffineFromThreePoints, ForwardAndInverseRoundTrip) {
    // A turn about (10, 10): the triangle of a slope 6/20 top side, onto its
    // axis-parallel image with the same side lengths.
    const std::int32_t xs[3] = {10, 30, 7}, ys[3] = {10, 16, 20};
    const std::int32_t us[3] = {10, 31, 10}, vs[3] = {10, 10, 20};
    AffineMap inverse{}, forward{};
    AffineFromThreePoints(xs, ys, us, vs, &inverse, &forward);
    for (int i = 0; i < 3; ++i) {
        const IntPoint q = ApplyAffine({xs[i], ys[i]}, forward);
        EXPECT_EQ(q.x, us[i]) << i;
        EXPECT_EQ(q.y, vs[i]) << i;
        const IntPoint p = ApplyAffine({us[i], vs[i]}, inverse);
        EXPECT_EQ(p.x, xs[i]) << i;
        EXPECT_EQ(p.y, ys[i]) << i;
    }
    for (std::int32_t y = 0; y < 40; y += 7)
        for (std::int32_t x = 0; x < 40; x += 5) {
            const double fx = forward.a * x + forward.b * y + forward.c;
            const double fy = forward.d * x + forward.e * y + forward.f;
            EXPECT_NEAR(inverse.a * fx + inverse.b * fy + inverse.c, x, 1e-9);
            EXPECT_NEAR(inverse.d * fx + inverse.e * fy + inverse.f, y, 1e-9);
        }
}

}  // namespace
