// The region table: order by box area, the small-region pass and its merges.
#include <gtest/gtest.h>

#include <vector>

#include "AutoCrop/pipeline/Pipeline.h"
#include "support/Pictures.h"

namespace {

using Map = Canvas;

struct Table {
    Buffer<std::uint32_t> labels;
    Buffer<RegionRecord> regions;
    std::int32_t n = 0;
};

Table Build(const Map& m) {
    Table t;
    EXPECT_EQ(BuildRegionTable(m.pixels.data(), m.width, m.height, t.labels, t.regions, &t.n), 1);
    return t;
}

std::int32_t Count(const Table& t, std::int32_t w, std::int32_t h, std::uint32_t label) {
    std::int32_t c = 0;
    for (std::int32_t i = 0; i < w * h; ++i) c += t.labels[i] == label;
    return c;
}

void ExpectBoxInvariants(const RegionRecord& r, std::int32_t w, std::int32_t h) {
    EXPECT_EQ(r.cornerX[0], r.cornerX[2]);
    EXPECT_EQ(r.cornerX[1], r.cornerX[3]);
    EXPECT_EQ(r.cornerY[0], r.cornerY[1]);
    EXPECT_EQ(r.cornerY[2], r.cornerY[3]);
    EXPECT_LE(r.cornerX[1], w - 1);
    EXPECT_LE(r.cornerY[2], h - 1);
    EXPECT_EQ(r.boxArea, (r.cornerX[1] - r.cornerX[0]) * (r.cornerY[2] - r.cornerY[0]));
}

TEST(RegionTable, DescendingBoxAreaWithTiesInTableOrder) {
    // A (20 x 5) is found first, B (10 x 10) second, C (30 x 30) last.
    Map m(90, 90);
    m.Block(60, 2, 20, 5).Block(5, 30, 10, 10).Block(40, 50, 30, 30);
    const Table t = Build(m);
    ASSERT_EQ(t.n, 3);
    EXPECT_EQ(t.regions[0].boxArea, 900);
    EXPECT_EQ(t.regions[1].boxArea, 100);
    EXPECT_EQ(t.regions[2].boxArea, 100);
    EXPECT_EQ(t.regions[1].cornerX[0], 60) << "the first of equal areas keeps its place";
    EXPECT_EQ(t.regions[2].cornerX[0], 5);
    for (std::int32_t i = 0; i < t.n; ++i) {
        EXPECT_EQ(t.regions[i].state, Unfitted);
        EXPECT_EQ(t.regions[i].pixelCount, Count(t, m.width, m.height, t.regions[i].label));
        ExpectBoxInvariants(t.regions[i], m.width, m.height);
    }
    EXPECT_EQ(t.regions[0].centreX, (70 + 40) / 2);
    EXPECT_EQ(t.regions[0].centreY, (80 + 50) / 2);
}

TEST(RegionTable, DropThresholdAndTheLastRow) {
    // Blocks touching the last row lose one row of box height: 23 x 4 pixels
    // give a box area of 69 (dropped), 10 x 8 give 70 (kept), and a line on
    // the last row alone gives 0 (dropped).
    Map m(250, 60);
    m.Block(10, 5, 30, 30).Block(50, 56, 23, 4).Block(90, 52, 10, 8).Block(120, 59, 100, 1);
    const Table t = Build(m);
    ASSERT_EQ(t.n, 4);
    EXPECT_EQ(t.regions[1].boxArea, 70);
    EXPECT_EQ(t.regions[1].state, Unfitted);
    EXPECT_EQ(t.regions[2].boxArea, 69);
    EXPECT_EQ(t.regions[2].state, Removed);
    EXPECT_EQ(t.regions[3].boxArea, 0);
    EXPECT_EQ(t.regions[3].cornerY[2], 59);
    EXPECT_EQ(t.regions[3].state, Removed);
    // A dropped region keeps its labels.
    EXPECT_EQ(Count(t, m.width, m.height, t.regions[2].label), 23 * 4);
}

TEST(RegionTable, RegionZeroIsNeverDropped) {
    Map m(100, 20);
    m.Block(5, 19, 90, 1);
    const Table t = Build(m);
    ASSERT_EQ(t.n, 1);
    EXPECT_EQ(t.regions[0].boxArea, 0);
    EXPECT_EQ(t.regions[0].state, Unfitted);
}

TEST(RegionTable, NearCornersMergeBelowTwenty) {
    struct Case {
        const char* name;
        std::int32_t bx, by;  // top-left of the small block; A's top-right corner is (30, 10)
        bool merges;
    } cases[] = {{"squared distance 18", 33, 13, true}, {"squared distance 20", 34, 12, false}};
    for (const Case& c : cases) {
        Map m(80, 60);
        m.Block(10, 10, 20, 20).Block(c.bx, c.by, 10, 10);
        const Table t = Build(m);
        ASSERT_EQ(t.n, 2) << c.name;
        const RegionRecord& a = t.regions[0];
        const RegionRecord& b = t.regions[1];
        if (!c.merges) {
            EXPECT_EQ(b.state, Unfitted) << c.name;
            EXPECT_EQ(a.boxArea, 400) << c.name;
            continue;
        }
        EXPECT_EQ(b.state, Removed) << c.name;
        EXPECT_EQ(a.cornerX[1], c.bx + 10);
        EXPECT_EQ(a.cornerY[2], 30);
        EXPECT_EQ(a.boxArea, (c.bx + 10 - 10) * 20);
        EXPECT_EQ(a.pixelCount, 500);
        EXPECT_EQ(Count(t, m.width, m.height, a.label), 500);
        EXPECT_EQ(Count(t, m.width, m.height, b.label), 0);
        EXPECT_EQ(a.centreX, (c.bx + 10 + 10) / 2);
        EXPECT_EQ(a.centreY, 20);
        ExpectBoxInvariants(a, m.width, m.height);
    }
}

TEST(RegionTable, MergeLeavesTheLastRowUnvisited) {
    // The small block reaches the last row; the merged box ends at H - 1 and
    // its bottom row is not relabelled.
    Map m(60, 40);
    m.Block(10, 10, 20, 20).Block(32, 31, 10, 9);
    const Table t = Build(m);
    ASSERT_EQ(t.n, 2);
    ASSERT_EQ(t.regions[1].state, Removed);
    EXPECT_EQ(t.regions[0].cornerY[2], 39);
    EXPECT_EQ(Count(t, 60, 40, t.regions[1].label), 10);  // row 39
    EXPECT_EQ(t.regions[0].pixelCount, 400 + 80);
}

TEST(RegionTable, CentreInsideMergesIntoTheFirstSuchRegion) {
    // A hollow frame with a block in its hole: the block's centre lies in the
    // frame's box although their corners are far apart.
    Map m(100, 100);
    m.Block(10, 10, 80, 3).Block(10, 87, 80, 3).Block(10, 10, 3, 80).Block(87, 10, 3, 80);
    m.Block(45, 45, 10, 10);
    const Table t = Build(m);
    ASSERT_EQ(t.n, 2);
    EXPECT_EQ(t.regions[1].state, Removed);
    EXPECT_EQ(t.regions[0].boxArea, 80 * 80);
    EXPECT_EQ(Count(t, 100, 100, t.regions[0].label), t.regions[0].pixelCount);
}

TEST(RegionTable, LargeLastRegionStopsThePass) {
    Map m(200, 100);
    m.Block(5, 5, 80, 80).Block(100, 5, 75, 75);
    const Table t = Build(m);
    ASSERT_EQ(t.n, 2);
    EXPECT_GE(t.regions[1].boxArea, 5000);
    EXPECT_EQ(t.regions[1].state, Unfitted);
}

TEST(RegionTable, EmptyForegroundIsNoFailure) {
    Map m(30, 30);
    const Table t = Build(m);
    EXPECT_EQ(t.n, 0);
}

}  // namespace
