// The gap measure between fitted quadrilaterals: closest corner pair, then the
// perpendicular distances of that pair's corners to the other region's sides.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <string>
#include <vector>

#include "AutoCrop/geometry/Geometry.h"

namespace {

// Fitted corners in the order TL, TR, BL, BR.
RegionRecord Quad(IntPoint tl, IntPoint tr, IntPoint bl, IntPoint br, double slope = 0.0,
                  double angle = 0.0) {
    RegionRecord r{};
    r.fitCorners[0] = tl;
    r.fitCorners[1] = tr;
    r.fitCorners[2] = bl;
    r.fitCorners[3] = br;
    r.slope = slope;
    r.angle = angle;
    r.state = Fitted;
    return r;
}

RegionRecord Box(std::int32_t x0, std::int32_t y0, std::int32_t x1, std::int32_t y1,
                 double angle = 0.0) {
    return Quad({x0, y0}, {x1, y0}, {x0, y1}, {x1, y1}, 0.0, angle);
}

std::string Describe(const RegionRecord& r) {
    std::string s;
    for (const IntPoint& p : r.fitCorners)
        s += "(" + std::to_string(p.x) + "," + std::to_string(p.y) + ") ";
    return s + "slope " + std::to_string(r.slope) + " angle " + std::to_string(r.angle);
}

struct GapCase {
    const char* name;
    RegionRecord first;
    RegionRecord second;
    double expected;
};

TEST(MeasureRegionGap, WorkedCases) {
    const GapCase cases[] = {
        {"shared corner", Box(0, 0, 10, 10), Box(10, 10, 20, 20), 0.0},
        // The chosen pair is (F.TR, G.TL); G.TL's y lies strictly inside F's
        // right side, so the horizontal distance wins over the corner distance.
        {"side by side, overlapping in y", Box(0, 0, 10, 10), Box(15, 2, 25, 8), 5.0},
        {"side by side, no angle", Box(0, 0, 10, 10, NoAngle), Box(15, 2, 25, 8, NoAngle), 5.0},
        // Exactly level: the span tests fail; the corner distance is the same 5.
        {"side by side, exactly level", Box(0, 0, 10, 10), Box(15, 0, 25, 10), 5.0},
        {"level with a vertical offset", Box(0, 0, 10, 10), Box(13, 14, 23, 24), 5.0},
        // All 16 corner distances tie at 50: (TL, TL) is chosen and (5, 5) lies
        // 5 from the first box's left side.
        {"overlapping boxes", Box(0, 0, 10, 10), Box(5, 5, 15, 15), 5.0},
        {"identical points", Box(7, 7, 7, 7), Box(7, 7, 7, 7), 0.0},
        {"corner on a side line", Box(0, 0, 10, 10), Box(10, 5, 20, 8), 0.0},
    };
    for (const GapCase& c : cases) {
        RegionRecord regions[2] = {c.first, c.second};
        EXPECT_DOUBLE_EQ(MeasureRegionGap(regions, 0, 1), c.expected)
            << c.name << "\nfirst:  " << Describe(c.first) << "\nsecond: " << Describe(c.second);
    }
}

TEST(MeasureRegionGap, NoAngleIgnoresTheSlopeField) {
    // The chosen pair is F.TR (10,0) and G.TL (15,2); Q = (15,2) is measured
    // against F's right side.
    RegionRecord regions[2] = {Quad({0, 0}, {10, 0}, {0, 10}, {10, 10}, 0.3, NoAngle),
                               Box(15, 2, 25, 8)};
    EXPECT_DOUBLE_EQ(MeasureRegionGap(regions, 0, 1), 5.0) << Describe(regions[0]);

    // With a measured angle the right side is the slanted line x = -0.3 y + 10:
    // (-0.3 * 2 - 15 + 10)^2 / 1.09.
    regions[0].angle = std::atan(0.3);
    EXPECT_DOUBLE_EQ(MeasureRegionGap(regions, 0, 1), std::sqrt(5.6 * 5.6 / 1.09))
        << Describe(regions[0]);
}

TEST(MeasureRegionGap, TieRuleMakesTheOrderMatter) {
    // Two corner pairs tie at squared distance 25: (F.TR, G.BL) and (F.BR, G.TL).
    // Scanning F's corners first picks (F.TR, G.BL), and G.BL = (13,4) lies 3
    // from F's right side; scanning G's corners first picks (G.TL, F.BR), whose
    // corners lie in no span, so the corner distance 5 stays.
    RegionRecord regions[2] = {Box(0, 0, 10, 10, NoAngle),
                               Quad({14, 13}, {30, 13}, {13, 4}, {30, 4}, 0.0, NoAngle)};
    EXPECT_DOUBLE_EQ(MeasureRegionGap(regions, 0, 1), 3.0);
    EXPECT_DOUBLE_EQ(MeasureRegionGap(regions, 1, 0), 5.0);
}

TEST(MeasureRegionGap, NeverNegativeAndZeroAgainstItself) {
    const std::vector<RegionRecord> boxes = {
        Box(0, 0, 40, 30), Box(50, 5, 90, 25), Box(10, 60, 30, 90, NoAngle),
        Quad({100, 10}, {140, 14}, {97, 40}, {137, 44}, 0.1, std::atan(0.1)), Box(45, 45, 46, 46)};
    for (std::size_t i = 0; i < boxes.size(); ++i)
        for (std::size_t j = 0; j < boxes.size(); ++j) {
            RegionRecord regions[2] = {boxes[i], boxes[j]};
            const double g = MeasureRegionGap(regions, 0, 1);
            EXPECT_GE(g, 0.0) << i << " " << j;
            if (i == j) {
                EXPECT_DOUBLE_EQ(g, 0.0);
            }
        }
}

TEST(MeasureRegionGap, ChangesNothing) {
    RegionRecord regions[2] = {Box(0, 0, 10, 10), Box(15, 2, 25, 8)};
    RegionRecord before[2] = {regions[0], regions[1]};
    MeasureRegionGap(regions, 0, 1);
    EXPECT_EQ(std::memcmp(regions, before, sizeof(regions)), 0);
}

}  // namespace
