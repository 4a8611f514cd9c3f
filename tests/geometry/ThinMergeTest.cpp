// The pixel gap behind seams and the merging of a thin line into the
// neighbour that best continues it.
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

struct Scene {
    Scene(std::int32_t w, std::int32_t h)
        : width(w),
          height(h),
          labels(static_cast<std::size_t>(w) * static_cast<std::size_t>(h), 0),
          seams(static_cast<std::size_t>(w) * static_cast<std::size_t>(h), 0, 1),
          boundary(static_cast<std::size_t>(w) * static_cast<std::size_t>(h), 0) {}

    std::size_t Index(std::int32_t x, std::int32_t y) const {
        return static_cast<std::size_t>(y) * static_cast<std::size_t>(width) +
               static_cast<std::size_t>(x);
    }
    // A region filling the pixel box [x0, x1) x [y0, y1) with its label; the
    // fitted corners are the box corners.
    std::int32_t Add(std::int32_t x0, std::int32_t y0, std::int32_t x1, std::int32_t y1,
                     std::int32_t state, double angle) {
        RegionRecord r = BoxRecord(x0, y0, x1, y1);
        r.slope = std::tan(angle);
        r.angle = angle;
        r.pixelCount = (x1 - x0) * (y1 - y0);
        r.centreX = (x0 + x1) / 2;
        r.centreY = (y0 + y1) / 2;
        r.boxArea = r.pixelCount;
        r.state = state;
        r.label = static_cast<std::uint32_t>(regions.size() + 1);
        for (std::uint8_t& s : r.straightSide) s = 1;
        for (std::int32_t y = y0; y < y1; ++y)
            for (std::int32_t x = x0; x < x1; ++x) labels[Index(x, y)] = r.label;
        regions.push_back(r);
        return static_cast<std::int32_t>(regions.size() - 1);
    }
    double Gap(std::int32_t first, std::int32_t second) {
        return MeasurePixelGap(regions.data(), first, second, width, height, labels.data(),
                               seams.data());
    }
    std::int32_t Merge(std::int32_t index, std::int32_t mergeDistance = 50) {
        return MergeThinRegion(regions.data(), index, static_cast<std::int32_t>(regions.size()),
                               labels.data(), width, height, mergeDistance, seams.data(),
                               boundary.data());
    }
    std::int64_t CountLabel(std::uint32_t label) const {
        std::int64_t n = 0;
        for (std::uint32_t v : labels) n += v == label;
        return n;
    }

    std::int32_t width, height;
    std::vector<std::uint32_t> labels;
    Guarded<std::int32_t> seams;  // the guard value 1 reads as a seam
    Guarded<std::uint32_t> boundary;
    std::vector<RegionRecord> regions;
};

TEST(MeasurePixelGap, ClosestPixelsOfTwoBoxes) {
    Scene s(120, 100);
    const std::int32_t f = s.Add(10, 40, 30, 60, Fitted, 0.0);
    const std::int32_t g = s.Add(70, 40, 90, 60, Fitted, 0.0);
    EXPECT_DOUBLE_EQ(s.Gap(f, g), 41.0);  // columns 29 and 70
    EXPECT_DOUBLE_EQ(s.Gap(g, f), 41.0);
}

TEST(MeasurePixelGap, SeamNearTheCentreLineRefusesThePair) {
    // Centres (20,50) and (80,50): the line y = 50 is probed at rows 48..51.
    struct Case {
        IntPoint seam;
        bool refused;
    };
    const Case cases[] = {{{50, 47}, false}, {{50, 48}, true}, {{50, 49}, true},
                          {{50, 50}, true},  {{50, 51}, true}, {{50, 52}, false},
                          {{80, 50}, false}, {{20, 50}, true}};
    for (const Case& c : cases) {
        Scene s(120, 100);
        const std::int32_t f = s.Add(10, 40, 30, 60, Fitted, 0.0);
        const std::int32_t g = s.Add(70, 40, 90, 60, Fitted, 0.0);
        s.seams.data()[s.Index(c.seam.x, c.seam.y)] = 1;
        EXPECT_DOUBLE_EQ(s.Gap(f, g), c.refused ? -1.0 : 41.0) << c.seam.x << "," << c.seam.y;
    }
}

TEST(MeasurePixelGap, SteepCentreLineIsProbedAcrossColumns) {
    // Centres (50,20) and (52,80): |dy| > |dx|, the line is followed by rows
    // and probed at columns x - 2 .. x + 1.
    struct Case {
        std::int32_t dx;
        bool refused;
    };
    const Case cases[] = {{-3, false}, {-2, true}, {0, true}, {1, true}, {2, false}};
    for (const Case& c : cases) {
        Scene s(120, 120);
        const std::int32_t f = s.Add(40, 10, 60, 30, Fitted, 0.0);
        const std::int32_t g = s.Add(42, 70, 62, 90, Fitted, 0.0);
        // At y = 50 the line passes x = RoundToNearest(50 + 30 / 30) = 51.
        s.seams.data()[s.Index(51 + c.dx, 50)] = 1;
        const double gap = s.Gap(f, g);
        if (c.refused)
            EXPECT_DOUBLE_EQ(gap, -1.0) << c.dx;
        else
            EXPECT_GT(gap, 0.0) << c.dx;
    }
}

TEST(MeasurePixelGap, EqualCentreXUsesTheVerticalEdgeDistanceWithoutSeamTest) {
    Scene s(60, 100);
    const std::int32_t f = s.Add(10, 0, 30, 20, Fitted, 0.0);
    const std::int32_t g = s.Add(10, 50, 30, 70, Fitted, 0.0);
    for (std::int32_t x = 0; x < 60; ++x) s.seams.data()[s.Index(x, 35)] = 1;
    EXPECT_DOUBLE_EQ(s.Gap(f, g), 30.0);
    EXPECT_DOUBLE_EQ(s.Gap(g, f), 30.0);
}

TEST(MeasurePixelGap, ProbesOutsideTheImageAreNotRead) {
    // The centre line runs along row 0 and column 0 in turn; its probes reach
    // rows -2, -1 and columns -2, -1, which are not read (the seam map's guard
    // cells hold 1 and would refuse the pair).
    Scene s(100, 100);
    const std::int32_t f = s.Add(0, 0, 10, 1, Fitted, 0.0);
    const std::int32_t g = s.Add(60, 0, 70, 1, Fitted, 0.0);
    ASSERT_EQ(s.regions[static_cast<std::size_t>(f)].centreY, 0);
    EXPECT_DOUBLE_EQ(s.Gap(f, g), 51.0);
    // Columns 98 and 99 of the row above are where x = -2, -1 would land if
    // the probe were not skipped.
    Scene v(100, 100);
    for (std::int32_t y = 0; y < 100; ++y)
        for (std::int32_t x = 98; x < 100; ++x) v.seams.data()[v.Index(x, y)] = 1;
    const std::int32_t a = v.Add(0, 0, 1, 10, Fitted, 0.0);
    const std::int32_t b = v.Add(0, 60, 2, 70, Fitted, 0.0);
    ASSERT_EQ(v.regions[static_cast<std::size_t>(a)].centreX, 0);
    ASSERT_EQ(v.regions[static_cast<std::size_t>(b)].centreX, 1);
    EXPECT_GT(v.Gap(a, b), 0.0);
}

// A horizontal thin region 300 long (x 10..309, rows 100..104) and a block of
// the given length starting 60 pixels to its right.
struct ThinScene {
    explicit ThinScene(std::int32_t length, std::int32_t candidateState = Fitted,
                       double candidateAngle = 0.01)
        : s(800, 300) {
        thin = s.Add(10, 100, 310, 105, Line, 0.0);
        candidate = s.Add(369, 80, 369 + length, 130, candidateState, candidateAngle);
    }
    Scene s;
    std::int32_t thin, candidate;
};

TEST(MergeThinRegion, LengthRuleForANearParallelCandidateBeyondTheMergeDistance) {
    struct Case {
        std::int32_t length;
        std::int32_t state;
        bool merged;
    };
    // |candLen - 300| < 300 / 3 = 100, or the candidate is a Line too.
    const Case cases[] = {{250, Fitted, true},  {201, Fitted, true},  {200, Fitted, false},
                          {399, Fitted, true},  {400, Fitted, false}, {150, Line, true},
                          {150, Fitted, false}, {420, Small, false}};
    for (const Case& c : cases) {
        ThinScene t(c.length, c.state);
        ASSERT_DOUBLE_EQ(t.s.Gap(t.thin, t.candidate), 60.0);
        const std::vector<RegionRecord> before = t.s.regions;
        const std::int32_t result = t.s.Merge(t.thin);
        const RegionRecord& thin = t.s.regions[static_cast<std::size_t>(t.thin)];
        const RegionRecord& cand = t.s.regions[static_cast<std::size_t>(t.candidate)];
        const std::string what = "length " + std::to_string(c.length);
        if (c.merged) {
            EXPECT_EQ(result, 1) << what;
            // The candidate has more pixels and survives with the union box.
            EXPECT_EQ(thin.state, Removed) << what;
            EXPECT_EQ(cand.state, Fitted) << what;
            EXPECT_EQ(cand.cornerX[0], 10) << what;
            EXPECT_EQ(cand.cornerX[2], 10) << what;
            EXPECT_EQ(cand.cornerX[1], 369 + c.length) << what;
            EXPECT_EQ(cand.cornerX[3], 369 + c.length) << what;
            EXPECT_EQ(cand.cornerY[0], 80) << what;
            EXPECT_EQ(cand.cornerY[3], 130) << what;
            EXPECT_EQ(t.s.CountLabel(thin.label), 0) << what;
            EXPECT_EQ(t.s.CountLabel(cand.label), 1500 + 50 * c.length) << what;
        } else {
            EXPECT_EQ(result, 0) << what;
            EXPECT_EQ(thin.state, Unfitted) << what;
            EXPECT_EQ(std::memcmp(&cand, &before[static_cast<std::size_t>(t.candidate)],
                                  sizeof(RegionRecord)),
                      0)
                << what;
        }
        EXPECT_TRUE(t.s.boundary.GuardsIntact());
    }
}

TEST(MergeThinRegion, RejectedBestAngleFallsBackToTheNextCandidate) {
    // The near-parallel block is too short; the block above, at pixel gap 40
    // with an angle 0.5 off, is accepted at once.
    ThinScene t(200);
    const std::int32_t above = t.s.Add(100, 20, 200, 61, Fitted, 0.5);
    ASSERT_DOUBLE_EQ(t.s.Gap(t.thin, above), 40.0);
    EXPECT_EQ(t.s.Merge(t.thin), 1);
    EXPECT_EQ(t.s.regions[static_cast<std::size_t>(t.thin)].state, Removed);
    EXPECT_NE(t.s.regions[static_cast<std::size_t>(above)].state, Removed);
    EXPECT_EQ(t.s.regions[static_cast<std::size_t>(t.candidate)].state, Fitted);
    EXPECT_EQ(t.s.CountLabel(t.s.regions[static_cast<std::size_t>(t.thin)].label), 0);
    const RegionRecord& k = t.s.regions[static_cast<std::size_t>(above)];
    EXPECT_EQ(k.cornerX[0], 10);
    EXPECT_EQ(k.cornerX[1], 310);
    EXPECT_EQ(k.cornerY[0], 20);
    EXPECT_EQ(k.cornerY[2], 105);
    EXPECT_EQ(k.boxArea, 300 * 85);
}

TEST(MergeThinRegion, CandidateBehindASeamIsSkipped) {
    ThinScene t(250);
    for (std::int32_t y = 0; y < 300; ++y) t.s.seams.data()[t.s.Index(340, y)] = 1;
    EXPECT_DOUBLE_EQ(t.s.Gap(t.thin, t.candidate), -1.0);
    EXPECT_EQ(t.s.Merge(t.thin), 0);
    EXPECT_EQ(t.s.regions[static_cast<std::size_t>(t.thin)].state, Unfitted);
    EXPECT_EQ(t.s.regions[static_cast<std::size_t>(t.candidate)].state, Fitted);
}

TEST(MergeThinRegion, MorePixelsSurviveEqualCountsKeepTheCandidate) {
    struct Case {
        std::int32_t thinExtra;  // added to the thin region's pixel count
        bool thinSurvives;
    };
    const Case cases[] = {{0, false}, {1, true}, {-1, false}};
    for (const Case& c : cases) {
        Scene s(400, 200);
        const std::int32_t thin = s.Add(10, 100, 310, 105, Line, 0.0);
        const std::int32_t above = s.Add(100, 20, 200, 61, Fitted, 0.5);
        s.regions[static_cast<std::size_t>(thin)].pixelCount =
            s.regions[static_cast<std::size_t>(above)].pixelCount + c.thinExtra;
        const std::uint32_t thinLabel = s.regions[static_cast<std::size_t>(thin)].label;
        const std::uint32_t aboveLabel = s.regions[static_cast<std::size_t>(above)].label;
        EXPECT_EQ(s.Merge(thin), 1);
        const std::int32_t gone = c.thinSurvives ? above : thin;
        const std::int32_t kept = c.thinSurvives ? thin : above;
        EXPECT_EQ(s.regions[static_cast<std::size_t>(gone)].state, Removed) << c.thinExtra;
        EXPECT_NE(s.regions[static_cast<std::size_t>(kept)].state, Removed) << c.thinExtra;
        EXPECT_EQ(s.CountLabel(c.thinSurvives ? aboveLabel : thinLabel), 0) << c.thinExtra;
        EXPECT_EQ(s.CountLabel(c.thinSurvives ? thinLabel : aboveLabel), 1500 + 4100)
            << c.thinExtra;
    }
}

TEST(MergeThinRegion, NoCandidateLeavesTheRegionUnfitted) {
    Scene s(400, 200);
    const std::int32_t thin = s.Add(10, 100, 310, 105, Line, 0.0);
    s.Add(100, 20, 200, 61, Unfitted, 0.0);
    s.Add(100, 150, 200, 190, Removed, 0.0);
    const std::vector<RegionRecord> before = s.regions;
    const std::vector<std::uint32_t> labelsBefore = s.labels;
    EXPECT_EQ(s.Merge(thin), 0);
    EXPECT_EQ(s.regions[0].state, Unfitted);
    s.regions[0].state = Line;
    EXPECT_EQ(std::memcmp(s.regions.data(), before.data(), before.size() * sizeof(RegionRecord)),
              0);
    EXPECT_TRUE(s.labels == labelsBefore);
}

TEST(MergeThinRegion, AbsorptionAfterTheRefitAppliesTheThinTest) {
    // Two collinear lines 60 apart (the second a Line too, equal pixel counts:
    // it survives), with a small block inside the refitted rectangle. The
    // absorption takes the block, the box is refitted, the centre becomes the
    // mean of the fitted corners and the thin test makes the survivor a Line.
    Scene s(800, 300);
    const std::int32_t thin = s.Add(10, 100, 310, 105, Line, 0.0);
    const std::int32_t next = s.Add(369, 100, 669, 105, Line, 0.01);
    const std::int32_t block = s.Add(400, 101, 405, 104, Fitted, 1.0);
    s.regions[static_cast<std::size_t>(next)].slope = 0.0;  // the refit keeps the survivor's slope
    EXPECT_EQ(s.Merge(thin), 1);
    const RegionRecord& k = s.regions[static_cast<std::size_t>(next)];
    EXPECT_EQ(s.regions[static_cast<std::size_t>(thin)].state, Removed);
    EXPECT_EQ(s.regions[static_cast<std::size_t>(block)].state, Removed);
    EXPECT_EQ(k.state, Line);
    EXPECT_EQ(k.fitCorners[0].x, 10);
    EXPECT_EQ(k.fitCorners[0].y, 100);
    EXPECT_EQ(k.fitCorners[3].x, 668);
    EXPECT_EQ(k.fitCorners[3].y, 104);
    EXPECT_EQ(k.centreX, 339);  // 1356 / 4.0 + 0.5, truncated
    EXPECT_EQ(k.centreY, 102);  // 408 / 4.0 + 0.5
    // The block was drawn over 15 pixels of the second line.
    EXPECT_EQ(s.CountLabel(s.regions[static_cast<std::size_t>(block)].label), 0);
    EXPECT_EQ(s.CountLabel(k.label), 1500 + 1500);
}

TEST(MergeThinRegion, AllocationFailures) {
    // The candidate table first: nothing changes, not even the boundary map.
    {
        ThinScene t(250);
        for (std::size_t i = 0; i < t.s.boundary.size; ++i) t.s.boundary.data()[i] = 7;
        const std::vector<RegionRecord> before = t.s.regions;
        SetAllocationFailure(1);
        const std::int32_t result = t.s.Merge(t.thin);
        SetAllocationFailure(0);
        EXPECT_EQ(result, -1);
        EXPECT_EQ(
            std::memcmp(t.s.regions.data(), before.data(), before.size() * sizeof(RegionRecord)),
            0);
        EXPECT_EQ(t.s.boundary.data()[0], 7u);
    }
    // Then the outline trace (4 arrays) and the refit histograms (2): the merge stays.
    for (std::int64_t n = 2; n <= 7; ++n) {
        ThinScene t(250);
        SetAllocationFailure(n);
        const std::int32_t result = t.s.Merge(t.thin);
        SetAllocationFailure(0);
        EXPECT_EQ(result, -1) << n;
        EXPECT_EQ(t.s.regions[static_cast<std::size_t>(t.thin)].state, Removed) << n;
    }
}

}  // namespace
