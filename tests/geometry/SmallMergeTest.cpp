// Merging Small regions into their nearest neighbours, and the final promotion.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "AutoCrop/geometry/Geometry.h"
#include "support/AllocationFailure.h"
#include "support/Pictures.h"
#include "support/Records.h"

namespace {

constexpr double kHalfPi = 1.57079632679489661923;

struct Scene {
    Scene(std::int32_t w, std::int32_t h)
        : width(w),
          height(h),
          labels(static_cast<std::size_t>(w) * static_cast<std::size_t>(h), 0),
          seams(static_cast<std::size_t>(w) * static_cast<std::size_t>(h), 0),
          boundary(static_cast<std::size_t>(w) * static_cast<std::size_t>(h), 0) {}

    // A region filling the pixel box [x0, x1) x [y0, y1) with its label; the
    // fitted corners are the box corners.
    std::int32_t Add(std::int32_t x0, std::int32_t y0, std::int32_t x1, std::int32_t y1,
                     std::int32_t state, double angle, bool paint = true) {
        RegionRecord r = BoxRecord(x0, y0, x1, y1);
        r.slope = angle == NoAngle ? 0.0 : std::tan(angle);
        r.angle = angle;
        r.pixelCount = (x1 - x0) * (y1 - y0);
        r.centreX = (x0 + x1) / 2;
        r.centreY = (y0 + y1) / 2;
        r.boxArea = r.pixelCount;
        r.state = state;
        r.label = static_cast<std::uint32_t>(regions.size() + 1);
        for (std::uint8_t& s : r.straightSide) s = angle == NoAngle ? 0 : 1;
        if (paint)
            for (std::int32_t y = y0; y < y1; ++y)
                for (std::int32_t x = x0; x < x1; ++x)
                    labels[static_cast<std::size_t>(y) * static_cast<std::size_t>(width) +
                           static_cast<std::size_t>(x)] = r.label;
        regions.push_back(r);
        return static_cast<std::int32_t>(regions.size() - 1);
    }
    std::int32_t SmallCount() const {
        std::int32_t n = 0;
        for (const RegionRecord& r : regions) n += r.state == Small;
        return n;
    }
    std::int32_t Merge(std::int32_t mergeDistance = 50) {
        const std::int32_t n = static_cast<std::int32_t>(regions.size());
        rows = SmallCount();
        pairs.assign(static_cast<std::size_t>(n) * static_cast<std::size_t>(rows > 0 ? rows : 1),
                     PairCandidate{7, 7, 7, 7.0, 7.0});
        return MergeSmallRegions(regions.data(), pairs.data(), n, rows, labels.data(), width,
                                 height, mergeDistance, seams.data(), boundary.data());
    }
    std::int64_t CountLabel(std::uint32_t label) const {
        std::int64_t n = 0;
        for (std::uint32_t v : labels) n += v == label;
        return n;
    }
    const RegionRecord& operator[](std::int32_t i) const {
        return regions[static_cast<std::size_t>(i)];
    }

    std::int32_t width, height;
    std::vector<std::uint32_t> labels;
    Guarded<std::int32_t> seams;
    Guarded<std::uint32_t> boundary;
    std::vector<RegionRecord> regions;
    std::vector<PairCandidate> pairs;
    std::int32_t rows = 0;
};

TEST(MergeSmallRegions, NoSmallRegionEndsAtOnce) {
    Scene s(300, 200);
    s.Add(10, 10, 60, 60, Fitted, 0.0);
    s.Add(70, 10, 80, 20, Unfitted, 0.0);    // box area 100, close by
    s.Add(100, 10, 160, 60, Unfitted, 0.0);  // box area 3000: no promotion, not Small
    const std::vector<RegionRecord> before = s.regions;
    EXPECT_EQ(s.Merge(), 1);
    EXPECT_EQ(std::memcmp(s.regions.data(), before.data(), before.size() * sizeof(RegionRecord)),
              0);
}

TEST(MergeSmallRegions, NeighbourBeyondTheMergeDistanceNeedsAParallelAngle) {
    // A 20 x 20 Small region and a large Fitted block 60 or 80 pixels to its right.
    struct Case {
        const char* name;
        std::int32_t gap;
        double smallAngle;
        double blockAngle;
        bool merged;
    };
    const Case cases[] = {
        {"gap 60, angles 0.01 apart", 60, 0.0, 0.01, true},
        // |a + pi/2 - b| = 0.01 with a = 0.01 - pi/2 and b = 0.
        {"gap 60, a quarter turn and 0.01", 60, 0.01 - kHalfPi, 0.0, true},
        {"gap 60, angles 0.05 apart", 60, 0.0, 0.05, false},
        {"gap 60, small region without angle", 60, NoAngle, 0.0, false},
        {"gap 80, equal angles", 80, 0.0, 0.0, false},
        {"gap below 50, angles 0.5 apart", 40, 0.0, 0.5, true},
        {"gap 40, small region without angle", 40, NoAngle, 0.0, true},
    };
    for (const Case& c : cases) {
        Scene s(300, 200);
        const std::int32_t small = s.Add(0, 40, 20, 60, Small, c.smallAngle);
        const std::int32_t block = s.Add(20 + c.gap, 0, 120 + c.gap, 100, Fitted, c.blockAngle);
        const std::uint32_t smallLabel = s[small].label;
        EXPECT_EQ(s.Merge(), 1) << c.name;
        if (c.merged) {
            EXPECT_EQ(s[small].state, Removed) << c.name;
            EXPECT_EQ(s[block].state, Fitted) << c.name;
            EXPECT_EQ(s.CountLabel(smallLabel), 0) << c.name;
            EXPECT_EQ(s[block].cornerX[0], 0) << c.name;
            EXPECT_EQ(s[block].cornerX[2], 0) << c.name;
            EXPECT_EQ(s[block].cornerX[1], 120 + c.gap) << c.name;
            EXPECT_EQ(s[block].cornerY[2], 100) << c.name;
            EXPECT_EQ(s[block].cornerY[3], 100) << c.name;
        } else {
            EXPECT_EQ(s[small].state, Small) << c.name;
            EXPECT_EQ(s[block].state, Fitted) << c.name;
            EXPECT_EQ(s.CountLabel(smallLabel), 400) << c.name;
            EXPECT_EQ(s[block].cornerX[0], 20 + c.gap) << c.name;
        }
        EXPECT_TRUE(s.boundary.GuardsIntact());
    }
}

TEST(MergeSmallRegions, NearestPairInScanOrderIsTheOnlyOneTried) {
    // A Small square with a block gapRight to its right (index 1) and a bar
    // gapLeft to its left (index 2); slopes 0 so that the gaps are exact. The
    // scan stops at the first pair below the merge distance, keeps the earlier
    // pair on equal gaps, and only the nearest pair is ever considered.
    struct Case {
        const char* name;
        std::int32_t gapRight;
        double angleRight;
        std::int32_t gapLeft;
        double angleLeft;
        std::int32_t mergedInto;  // -1: not merged
    };
    const Case cases[] = {
        {"first pair below 50 wins over a nearer later one", 30, 0.0, 10, 0.0, 1},
        {"equal gaps keep the earlier pair", 60, 0.01, 60, 0.01, 1},
        {"nearest not parallel, farther parallel", 55, 0.3, 60, 0.01, -1},
        {"nearest not parallel, on the left", 60, 0.01, 55, 0.3, -1},
        {"nearest parallel on the left", 60, 0.01, 58, 0.01, 2},
    };
    for (const Case& c : cases) {
        Scene s(400, 200);
        const std::int32_t small = s.Add(100, 40, 120, 60, Small, 0.0);
        s.Add(120 + c.gapRight, 0, 220 + c.gapRight, 100, Fitted, c.angleRight);
        s.Add(10 - c.gapLeft, 40, 100 - c.gapLeft, 60, Fitted, c.angleLeft);
        for (RegionRecord& r : s.regions) r.slope = 0.0;
        ASSERT_DOUBLE_EQ(MeasureRegionGap(s.regions.data(), small, 1), c.gapRight) << c.name;
        ASSERT_DOUBLE_EQ(MeasureRegionGap(s.regions.data(), small, 2), c.gapLeft) << c.name;
        const std::uint32_t smallLabel = s[small].label;
        EXPECT_EQ(s.Merge(), 1) << c.name;
        if (c.mergedInto < 0) {
            EXPECT_EQ(s[small].state, Small) << c.name;
            EXPECT_EQ(s.CountLabel(smallLabel), 400) << c.name;
        } else {
            EXPECT_EQ(s[small].state, Removed) << c.name;
            EXPECT_EQ(s.CountLabel(s[c.mergedInto].label), 400 + (c.mergedInto == 1 ? 10000 : 1800))
                << c.name;
            EXPECT_NE(s[3 - c.mergedInto].state, Removed) << c.name;
        }
    }
}

TEST(MergeSmallRegions, SimilarPairBelow900StaysSmall) {
    // A Small 20 x 20 region (area 400) overlapping a Fitted 28 x 25 block
    // (area 700): 700 / 400 = 1 < 3, so the pair is similar; the survivor is
    // Small again when the union box is below 900.
    struct Case {
        std::int32_t blockLeft;
        std::int32_t unionArea;
        std::int32_t expectState;
    };
    const Case cases[] = {{12, 1000, Fitted}, {6, 850, Small}};
    for (const Case& c : cases) {
        Scene s(200, 100);
        const std::int32_t small = s.Add(0, 0, 20, 20, Small, 0.0);
        const std::int32_t block = s.Add(c.blockLeft, 0, c.blockLeft + 28, 25, Fitted, 0.0);
        EXPECT_EQ(s.Merge(), 1);
        EXPECT_EQ(s[small].state, Removed) << c.unionArea;
        EXPECT_EQ(s[block].boxArea, c.unionArea);
        EXPECT_EQ(s[block].state, c.expectState) << c.unionArea;
    }
}

TEST(MergeSmallRegions, EqualAreasAbsorbTheSmallRegion) {
    // Equal box areas: the Small region is absorbed whatever the index order;
    // a larger Small region absorbs its neighbour instead.
    struct Case {
        bool smallFirst;
        std::int32_t smallWidth;
        bool smallSurvives;
    };
    const Case cases[] = {{true, 20, false}, {false, 20, false}, {true, 25, true}};
    for (const Case& c : cases) {
        Scene s(200, 100);
        std::int32_t small, other;
        if (c.smallFirst) {
            small = s.Add(0, 0, c.smallWidth, 20, Small, 0.0);
            other = s.Add(40, 0, 60, 20, Fitted, 0.0);
        } else {
            other = s.Add(40, 0, 60, 20, Fitted, 0.0);
            small = s.Add(0, 0, c.smallWidth, 20, Small, 0.0);
        }
        const std::int32_t gone = c.smallSurvives ? other : small;
        const std::int32_t kept = c.smallSurvives ? small : other;
        const std::uint32_t goneLabel = s[gone].label;
        const std::uint32_t keptLabel = s[kept].label;
        EXPECT_EQ(s.Merge(), 1);
        EXPECT_EQ(s[gone].state, Removed);
        EXPECT_NE(s[kept].state, Removed);
        EXPECT_EQ(s.CountLabel(goneLabel), 0);
        EXPECT_EQ(s.CountLabel(keptLabel), 400 + 20 * c.smallWidth);
        // Union box (0,0)-(60,20).
        EXPECT_EQ(s[kept].boxArea, 1200);
        EXPECT_EQ(s[kept].cornerX[0], 0);
        EXPECT_EQ(s[kept].cornerX[3], 60);
    }
}

TEST(MergeSmallRegions, PromotionAbove900) {
    struct Case {
        std::int32_t boxArea;
        std::int32_t state;
        std::int32_t expect;
    };
    const Case cases[] = {
        {900, Small, Small}, {901, Small, Fitted}, {5000, Unfitted, Unfitted}, {5000, Line, Line}};
    for (const Case& c : cases) {
        Scene s(200, 100);
        const std::int32_t r = s.Add(10, 10, 40, 40, c.state, 0.0);
        s.regions[static_cast<std::size_t>(r)].boxArea = c.boxArea;
        EXPECT_EQ(s.Merge(), 1);
        EXPECT_EQ(s[r].state, c.expect) << c.boxArea;
    }
}

TEST(MergeSmallRegions, WorkArrayHoldsTheLastPass) {
    // No pair is close enough: the one pass fills row r with the pairs of the
    // r-th Small region; the region itself and Removed regions leave their
    // entries clear.
    Scene s(300, 200);
    const std::int32_t a = s.Add(0, 0, 10, 10, Small, NoAngle);
    const std::int32_t b = s.Add(200, 0, 250, 50, Fitted, 0.0);
    const std::int32_t c = s.Add(100, 100, 110, 110, Small, 0.3);
    const std::int32_t gone = s.Add(150, 150, 160, 160, Removed, 0.0);
    ASSERT_EQ(s.Merge(), 1);
    ASSERT_EQ(s.rows, 2);
    const std::int32_t stride = 4;
    auto at = [&](std::int32_t row, std::int32_t col) -> const PairCandidate& {
        return s.pairs[static_cast<std::size_t>(row * stride + col)];
    };
    const PairCandidate clear{};
    for (std::int32_t row = 0; row < 2; ++row)
        for (std::int32_t col = 0; col < stride; ++col) {
            const PairCandidate& e = at(row, col);
            const std::int32_t self = row == 0 ? a : c;
            if (col == self || col == gone) {
                EXPECT_EQ(std::memcmp(&e, &clear, sizeof(e)), 0) << row << "," << col;
                continue;
            }
            EXPECT_EQ(e.valid, 1u) << row << "," << col;
            EXPECT_EQ(e.first, self);
            EXPECT_EQ(e.second, col);
            EXPECT_DOUBLE_EQ(e.gap, MeasureRegionGap(s.regions.data(), self, col));
            EXPECT_GE(e.gap, 75.0);
        }
    EXPECT_DOUBLE_EQ(at(0, b).angleDiff, -10.0);
    EXPECT_DOUBLE_EQ(at(0, c).angleDiff, -10.0);
    EXPECT_DOUBLE_EQ(at(1, b).angleDiff, 0.3);
    // Against a region without angle: |0.3 + 10| beats |0.3 + pi/2 + 10|.
    EXPECT_DOUBLE_EQ(at(1, a).angleDiff, 10.3);
    EXPECT_EQ(s[a].state, Small);
    EXPECT_EQ(s[c].state, Small);
}

TEST(MergeSmallRegions, MergesOneAtATimeUntilNoneIsClose) {
    // Three Small squares in a row, 10 apart, and a large block: every Small
    // region ends up merged; the label map keeps only surviving labels.
    Scene s(300, 200);
    s.Add(0, 80, 10, 90, Small, 0.0);
    s.Add(20, 80, 30, 90, Small, 0.0);
    s.Add(40, 80, 50, 90, Small, 0.0);
    const std::int32_t block = s.Add(60, 20, 200, 160, Fitted, 0.0);
    EXPECT_EQ(s.Merge(), 1);
    std::int32_t live = 0;
    for (const RegionRecord& r : s.regions) {
        if (r.state == Removed) {
            EXPECT_EQ(s.CountLabel(r.label), 0);
        } else {
            ++live;
            EXPECT_EQ(r.cornerX[0], r.cornerX[2]);
            EXPECT_EQ(r.cornerX[1], r.cornerX[3]);
            EXPECT_EQ(r.cornerY[0], r.cornerY[1]);
            EXPECT_EQ(r.cornerY[2], r.cornerY[3]);
        }
    }
    EXPECT_EQ(live, 1);
    EXPECT_NE(s[block].state, Removed);
    EXPECT_EQ(s.CountLabel(s[block].label), 300 + 140 * 140);
}

TEST(MergeSmallRegions, AllocationFailureOfTheRefit) {
    // A small region next to a block more than ten times its box area, both
    // with an angle: the block is refitted at its slope. Outline trace (4
    // arrays) and fit (2 histograms) failing ends the stage with -1; the merge
    // stays.
    for (std::int64_t n = 1; n <= 6; ++n) {
        Scene s(300, 200);
        const std::int32_t small = s.Add(0, 40, 20, 60, Small, 0.0);
        s.Add(30, 0, 130, 100, Fitted, 0.0);
        SetAllocationFailure(n);
        const std::int32_t result = s.Merge();
        SetAllocationFailure(0);
        EXPECT_EQ(result, -1) << n;
        EXPECT_EQ(s[small].state, Removed) << n;
    }
}

}  // namespace
