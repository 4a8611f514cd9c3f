// Region side analysis: side scans over drawn label maps (solid rectangles,
// notched top edges, turned rectangles, a diamond), the border rule, the thin
// test, the analyse-again result after an absorption, and allocation failures.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "AutoCrop/pipeline/Types.h"
#include "AutoCrop/reference/Reference.h"
#include "AutoCrop/regions/Regions.h"
#include "support/AllocationFailure.h"
#include "support/Pictures.h"

namespace {

struct Scene {
    Scene(std::int32_t w, std::int32_t h)
        : width(w),
          height(h),
          labels(static_cast<std::size_t>(w) * static_cast<std::size_t>(h), 0u),
          boundary(labels.size(), 0u) {}
    std::size_t Index(std::int32_t x, std::int32_t y) const {
        return static_cast<std::size_t>(y) * static_cast<std::size_t>(width) +
               static_cast<std::size_t>(x);
    }
    std::uint32_t& Label(std::int32_t x, std::int32_t y) { return labels[Index(x, y)]; }
    // Pixels [x0, x1] x [y0, y1], inclusive.
    void Fill(std::uint32_t label, std::int32_t x0, std::int32_t y0, std::int32_t x1,
              std::int32_t y1) {
        for (std::int32_t y = y0; y <= y1; ++y)
            for (std::int32_t x = x0; x <= x1; ++x) Label(x, y) = label;
    }
    // A record for the pixels of label, with its box as the region table builds it.
    void AddRegion(std::uint32_t label) {
        std::int32_t left = width, right = -1, top = height, bottom = -1;
        for (std::int32_t y = 0; y < height; ++y)
            for (std::int32_t x = 0; x < width; ++x)
                if (Label(x, y) == label) {
                    left = std::min(left, x), right = std::max(right, x + 1);
                    top = std::min(top, y), bottom = std::max(bottom, y + 1);
                }
        right = std::min(right, width - 1);
        bottom = std::min(bottom, height - 1);
        RegionRecord r{};
        r.cornerX[0] = r.cornerX[2] = left;
        r.cornerX[1] = r.cornerX[3] = right;
        r.cornerY[0] = r.cornerY[1] = top;
        r.cornerY[2] = r.cornerY[3] = bottom;
        r.centreX = (left + right) / 2;
        r.centreY = (top + bottom) / 2;
        r.boxArea = (right - left) * (bottom - top);
        r.state = Unfitted;
        r.label = label;
        r.slope = 7.0;
        r.angle = 7.0;
        regions.push_back(r);
    }
    std::int32_t Analyse(std::int32_t index) {
        return AnalyseRegionSides(regions.data(), index, static_cast<std::int32_t>(regions.size()),
                                  labels.data(), width, height, boundary.data());
    }
    // The straightforward form, which clears the whole boundary map.
    std::int32_t AnalyseReference(std::int32_t index) {
        return AnalyseRegionSidesReference(regions.data(), index,
                                           static_cast<std::int32_t>(regions.size()), labels.data(),
                                           width, height, boundary.data());
    }
    // All four scans of region index into a fresh boundary map.
    std::vector<SideScanResult> Scan(std::int32_t index) {
        const RegionRecord& r = regions[static_cast<std::size_t>(index)];
        const std::size_t w = static_cast<std::size_t>(r.cornerX[1] - r.cornerX[0] + 1);
        const std::size_t h = static_cast<std::size_t>(r.cornerY[2] - r.cornerY[0] + 1);
        std::vector<std::int32_t> hitsW(w, 99), histH(2 * h, 99), hitsH(h, 99), histW(2 * w, 99);
        std::fill(boundary.begin(), boundary.end(), 0u);
        std::vector<SideScanResult> s(4);
        ScanTopSide(&s[0], &r, labels.data(), width, height, hitsW.data(), histH.data(),
                    boundary.data());
        ScanBottomSide(&s[1], &r, labels.data(), width, height, hitsW.data(), histH.data(),
                       boundary.data());
        ScanLeftSide(&s[2], &r, labels.data(), width, height, hitsH.data(), histW.data(),
                     boundary.data());
        ScanRightSide(&s[3], &r, labels.data(), width, height, hitsH.data(), histW.data(),
                      boundary.data());
        return s;
    }
    // Every boundary mark lies on a pixel of label.
    bool MarksOnRegion(std::uint32_t label) const {
        for (std::size_t i = 0; i < labels.size(); ++i)
            if (boundary[i] != 0 && (boundary[i] != 1 || labels[i] != label)) return false;
        return true;
    }
    // Every mark inside the box of regions[index] (inclusive) lies on a pixel of
    // label, and every entry outside it still holds stale.
    bool MarksOnRegionInBox(std::int32_t index, std::uint32_t label, std::uint32_t stale) const {
        const RegionRecord& r = regions[static_cast<std::size_t>(index)];
        for (std::int32_t y = 0; y < height; ++y)
            for (std::int32_t x = 0; x < width; ++x) {
                const std::size_t i = Index(x, y);
                const bool inside = x >= r.cornerX[0] && x <= r.cornerX[1] && y >= r.cornerY[0] &&
                                    y <= r.cornerY[2];
                if (!inside && boundary[i] != stale) return false;
                if (inside && boundary[i] != 0 && (boundary[i] != 1 || labels[i] != label))
                    return false;
            }
        return true;
    }
    std::size_t MarksInRow(std::int32_t y) const {
        std::size_t n = 0;
        for (std::int32_t x = 0; x < width; ++x) n += boundary[Index(x, y)] == 1;
        return n;
    }
    std::size_t MarkCount() const {
        return static_cast<std::size_t>(std::count(boundary.begin(), boundary.end(), 1u));
    }
    std::string Picture() const {
        return "labels:\n" + LabelsToStrings(labels.data(), width, height) + "marks:\n" +
               LabelsToStrings(boundary.data(), width, height);
    }
    std::int32_t width, height;
    std::vector<std::uint32_t> labels, boundary;
    std::vector<RegionRecord> regions;
};

std::string Flags(const std::vector<SideScanResult>& s) {
    std::string f;
    for (const SideScanResult& r : s)
        f += std::to_string(r.side) + ":" + (r.straight ? "straight" : "no") + "/" +
             std::to_string(r.dominantOffset) + " ";
    return f;
}

void ExpectStraight(const std::vector<SideScanResult>& s, bool top, bool bottom, bool left,
                    bool right) {
    const bool expected[4] = {top, bottom, left, right};
    for (int k = 0; k < 4; ++k) {
        EXPECT_EQ(s[static_cast<std::size_t>(k)].side, k);
        EXPECT_EQ(s[static_cast<std::size_t>(k)].straight, expected[k]) << "side " << k;
    }
}

// --- side scans ------------------------------------------------------------------

TEST(SideScans, SolidRectangleIsStraightWhenItsPairsExceedHalfTheBox) {
    // p pixels wide: the box is W = p + 1 wide, columns left + 8 .. right - 8 are
    // scanned (p - 15 of them) and give p - 23 pairs of offset 0, straight when
    // p - 23 > (p + 1) / 2, first at p = 48.
    struct Case {
        std::int32_t pixelsWide, pixelsHigh;
        bool horizontalStraight, verticalStraight;
    };
    const std::vector<Case> cases = {
        {48, 47, true, false},
        {47, 48, false, true},
        {47, 47, false, false},
        {48, 48, true, true},
    };
    for (const Case& c : cases) {
        Scene s(100, 100);
        s.Fill(1, 20, 20, 20 + c.pixelsWide - 1, 20 + c.pixelsHigh - 1);
        s.AddRegion(1);
        const std::vector<SideScanResult> r = s.Scan(0);
        SCOPED_TRACE(std::to_string(c.pixelsWide) + " x " + std::to_string(c.pixelsHigh) + ": " +
                     Flags(r));
        ExpectStraight(r, c.horizontalStraight, c.horizontalStraight, c.verticalStraight,
                       c.verticalStraight);
        for (const SideScanResult& side : r) EXPECT_EQ(side.dominantOffset, 0);
        // One mark per scanned column on the top and bottom rows, one per scanned
        // row on the left and right columns.
        EXPECT_TRUE(s.MarksOnRegion(1));
        EXPECT_EQ(s.MarksInRow(20), static_cast<std::size_t>(c.pixelsWide - 15));
        EXPECT_EQ(s.MarksInRow(20 + c.pixelsHigh - 1), static_cast<std::size_t>(c.pixelsWide - 15));
        EXPECT_EQ(s.MarkCount(),
                  static_cast<std::size_t>(2 * (c.pixelsWide - 15) + 2 * (c.pixelsHigh - 15)));
    }
}

TEST(SideScans, NarrowBoxScansNoColumnsAndCountsOnlyByTheBorder) {
    // 15 or 16 pixels wide: at most one scanned column, no pair, an empty
    // histogram. The top side is straight only by lying above row 15.
    struct Case {
        std::int32_t pixelsWide, top;
        bool topStraight;
    };
    for (const Case& c :
         {Case{15, 20, false}, Case{16, 20, false}, Case{15, 14, true}, Case{16, 15, false}}) {
        Scene s(60, 100);
        s.Fill(1, 20, c.top, 20 + c.pixelsWide - 1, c.top + 59);
        s.AddRegion(1);
        const std::vector<SideScanResult> r = s.Scan(0);
        SCOPED_TRACE(std::to_string(c.pixelsWide) + " wide at row " + std::to_string(c.top) + ": " +
                     Flags(r));
        ExpectStraight(r, c.topStraight, false, true, true);
        EXPECT_EQ(r[0].dominantOffset, 0);
        EXPECT_EQ(r[1].dominantOffset, 0);
        EXPECT_EQ(s.MarksInRow(c.top), c.pixelsWide == 16 ? 1u : 0u);
    }
}

TEST(SideScans, BorderRuleMakesSidesNearTheImageEdgeStraight) {
    // A 12 x 12 region scans nothing; in a 60 x 60 image the sides within 15
    // pixels of a border are straight: top < 15, left < 15, bottom > 45, right > 45
    // (the box's right and bottom ends are 12 past its first column and row).
    struct Case {
        std::int32_t left, top;
        bool top_, bottom, left_, right;
    };
    const std::vector<Case> cases = {
        {20, 20, false, false, false, false}, {20, 14, true, false, false, false},
        {20, 15, false, false, false, false}, {14, 20, false, false, true, false},
        {15, 20, false, false, false, false}, {20, 34, false, true, false, false},
        {20, 33, false, false, false, false}, {34, 20, false, false, false, true},
        {33, 20, false, false, false, false}, {40, 48, false, true, false, true},
    };
    for (const Case& c : cases) {
        Scene s(60, 60);
        // An irregular blob: straightness would not come from its shape anyway.
        s.Fill(1, c.left, c.top, c.left + 11, c.top + 11);
        s.Label(c.left + 3, c.top) = 0;
        s.Label(c.left, c.top + 5) = 0;
        s.AddRegion(1);
        const std::vector<SideScanResult> r = s.Scan(0);
        SCOPED_TRACE("at " + std::to_string(c.left) + "," + std::to_string(c.top) + ": " +
                     Flags(r));
        ExpectStraight(r, c.top_, c.bottom, c.left_, c.right);
        EXPECT_EQ(s.MarkCount(), 0u);
    }
}

TEST(SideScans, SupportAddsOnlyTheStrongerNeighbour) {
    // A 59-pixel-wide top edge (box W = 60, slots 8..51, 36 pairs; straight when
    // the support exceeds 30). A notch (top pixel missing) in slot d gives the
    // pair (d - 8, d) offset -1 and (d, d + 8) offset +1 where those pairs exist.
    struct Case {
        const char* name;
        std::vector<std::int32_t> notches;
        std::int32_t pixelsWide;
        std::int32_t dominant;
        bool straight;
    };
    const std::vector<Case> cases = {
        {"equal neighbours 5 and 5: peak 26 alone", {16, 17, 18, 19, 20}, 59, 0, false},
        {"lower neighbour 6 > 5: 25 + 6", {16, 17, 18, 19, 20, 44}, 59, 0, true},
        {"upper neighbour 6 > 5: 25 + 6", {13, 16, 17, 18, 19, 20}, 59, 0, true},
        // W = 40, 16 pairs: 8 of offset -1 and 8 of +1; the lower offset wins.
        {"tie goes to the lowest offset", {16, 17, 18, 19, 20, 21, 22, 23}, 39, -1, false},
    };
    for (const Case& c : cases) {
        Scene s(100, 60);
        s.Fill(1, 20, 20, 20 + c.pixelsWide - 1, 39);
        for (std::int32_t d : c.notches) s.Label(20 + d, 20) = 0;
        s.AddRegion(1);
        const std::vector<SideScanResult> r = s.Scan(0);
        SCOPED_TRACE(std::string(c.name) + ": " + Flags(r));
        EXPECT_EQ(r[0].dominantOffset, c.dominant);
        EXPECT_EQ(r[0].straight, c.straight);
    }
}

// A rectangle turned so that its top rises 3 pixels every 8 columns: pixel p is
// inside when 0 <= 8dx - 3dy <= 73a and 0 <= 3dx + 8dy <= 73b (d = p - origin).
void DrawTurned(Scene* s, std::int32_t ox, std::int32_t oy, std::int32_t a, std::int32_t b) {
    for (std::int32_t y = 1; y < s->height; ++y)
        for (std::int32_t x = 1; x < s->width; ++x) {
            const std::int32_t dx = x - ox, dy = y - oy;
            const std::int32_t u = 8 * dx - 3 * dy, v = 3 * dx + 8 * dy;
            if (u >= 0 && u <= 73 * a && v >= 0 && v <= 73 * b) s->Label(x, y) = 1;
        }
}

TEST(SideScans, TurnedRectangleHasDominantOffsetThreeOrMinusThree) {
    {
        Scene wide(120, 90);  // top 64 pixels across, sides 24 down
        DrawTurned(&wide, 20, 45, 8, 3);
        wide.AddRegion(1);
        const std::vector<SideScanResult> r = wide.Scan(0);
        SCOPED_TRACE("wide: " + Flags(r) + "\n" + wide.Picture());
        ExpectStraight(r, true, true, false, false);
        EXPECT_EQ(r[0].dominantOffset, 3);
        EXPECT_EQ(r[1].dominantOffset, 3);
        EXPECT_TRUE(wide.MarksOnRegion(1));
    }
    {
        Scene tall(100, 110);  // left side 64 pixels down, moving right 3 every 8
        DrawTurned(&tall, 20, 26, 3, 8);
        tall.AddRegion(1);
        const std::vector<SideScanResult> r = tall.Scan(0);
        SCOPED_TRACE("tall: " + Flags(r) + "\n" + tall.Picture());
        ExpectStraight(r, false, false, true, true);
        EXPECT_EQ(r[2].dominantOffset, -3);
        EXPECT_EQ(r[3].dominantOffset, -3);
    }
}

// --- the analysis ------------------------------------------------------------------

TEST(AnalyseRegionSides, TurnedRectangleIsFittedInsideTheSlopeRange) {
    // Offsets 3 (top, bottom) and -3 (left, right) both allow slopes 0.25 .. 0.5
    // for the candidates; the written slope is minus the candidate's.
    struct Case {
        const char* name;
        std::int32_t width, height, ox, oy, a, b;
    };
    for (const Case& c :
         {Case{"wide", 120, 90, 20, 45, 8, 3}, Case{"tall", 100, 110, 20, 26, 3, 8}}) {
        Scene s(c.width, c.height);
        DrawTurned(&s, c.ox, c.oy, c.a, c.b);
        s.AddRegion(1);
        const std::int32_t result = s.Analyse(0);
        const RegionRecord& r = s.regions[0];
        SCOPED_TRACE(std::string(c.name) + ": slope " + std::to_string(r.slope) + "\n" +
                     s.Picture());
        EXPECT_EQ(result, Fitted);
        EXPECT_EQ(r.state, Fitted);
        // Candidates lie 1 / box width apart. The side scores take in the bins next
        // to each peak, so the cost is flat over about two candidates, and a tie
        // goes to the later one: the slope is within two steps of the drawn one.
        const double step = 1.0 / static_cast<double>(r.cornerX[1] - r.cornerX[0]);
        EXPECT_GE(r.slope, -0.5 - step);
        EXPECT_LE(r.slope, -0.25 + step);
        EXPECT_NEAR(r.slope, -0.375, 2 * step);
        EXPECT_DOUBLE_EQ(r.angle, std::atan(r.slope));
        // The fitted top-left corner is the drawn one, within two pixels.
        EXPECT_LE(std::abs(r.fitCorners[0].x - c.ox), 2);
        EXPECT_LE(std::abs(r.fitCorners[0].y - c.oy), 2);
    }
}

TEST(AnalyseRegionSides, NoStraightSideLeavesTheRegionUnfittedWithItsBox) {
    // A diamond: its first pixels move by 8 per 8 columns (rows) one way on one
    // half and the other way on the other half, never more than half the box.
    Scene s(80, 80);
    for (std::int32_t y = 0; y < 80; ++y)
        for (std::int32_t x = 0; x < 80; ++x)
            if (std::abs(x - 40) + std::abs(y - 40) <= 20) s.Label(x, y) = 1;
    s.AddRegion(1);
    // Stale marks: the box is cleared on entry, the rest is left as it is.
    std::fill(s.boundary.begin(), s.boundary.end(), 1u);
    const std::int32_t result = s.Analyse(0);
    const RegionRecord& r = s.regions[0];
    SCOPED_TRACE(s.Picture());
    EXPECT_EQ(result, 1);
    EXPECT_EQ(r.state, Unfitted);
    for (int k = 0; k < 4; ++k) {
        EXPECT_EQ(r.straightSide[k], 0) << "side " << k;
        EXPECT_EQ(r.fitCorners[k].x, r.cornerX[k]) << "corner " << k;
        EXPECT_EQ(r.fitCorners[k].y, r.cornerY[k]) << "corner " << k;
    }
    EXPECT_EQ(r.slope, 0.0);
    EXPECT_EQ(r.angle, 0.0);
    EXPECT_TRUE(s.MarksOnRegionInBox(0, 1, 1u));
    EXPECT_GT(s.MarkCount(), 0u);
}

TEST(AnalyseRegionSides, ClearsTheRegionsBoxAndLeavesTheRest) {
    // Stale marks everywhere, the box's last column and row included; a second
    // region elsewhere keeps its old marks. The record is the one a clean map
    // gives. The straightforward form clears the whole map instead.
    auto scene = [] {
        Scene s(90, 70);
        s.Fill(1, 20, 15, 59, 44);
        s.Fill(2, 5, 60, 80, 66);
        s.AddRegion(1);
        s.AddRegion(2);
        return s;
    };
    Scene clean = scene();
    ASSERT_EQ(clean.Analyse(0), Fitted) << clean.Picture();
    for (const bool full : {false, true}) {
        Scene s = scene();
        std::fill(s.boundary.begin(), s.boundary.end(), 9u);
        const std::int32_t result = full ? s.AnalyseReference(0) : s.Analyse(0);
        SCOPED_TRACE(s.Picture());
        EXPECT_EQ(result, Fitted) << full;
        if (full)
            EXPECT_TRUE(s.MarksOnRegion(1));
        else
            EXPECT_TRUE(s.MarksOnRegionInBox(0, 1, 9u));
        EXPECT_EQ(std::memcmp(&s.regions[0], &clean.regions[0], sizeof(RegionRecord)), 0) << full;
    }
}

TEST(AnalyseRegionSides, ThinFitsBecomeLines) {
    // 166 pixels long: the scans mark 8 .. 158 along it, so the fit is 150 long;
    // 7 pixels across gives a 6-pixel fit (a line), 11 pixels a 10-pixel fit.
    struct Case {
        const char* name;
        std::int32_t pixelsWide, pixelsHigh;
        std::int32_t state, dx, dy;
    };
    const std::vector<Case> cases = {
        {"150 across, 6 down", 166, 7, Line, 150, 6},
        {"150 across, 10 down", 166, 11, Fitted, 150, 10},
        {"6 across, 150 down", 7, 166, Line, 6, 150},
        {"10 across, 150 down", 11, 166, Fitted, 10, 150},
    };
    for (const Case& c : cases) {
        Scene s(c.pixelsWide + 40, c.pixelsHigh + 40);
        s.Fill(1, 20, 20, 20 + c.pixelsWide - 1, 20 + c.pixelsHigh - 1);
        s.AddRegion(1);
        const std::int32_t result = s.Analyse(0);
        const RegionRecord& r = s.regions[0];
        SCOPED_TRACE(std::string(c.name) + ": (" + std::to_string(r.fitCorners[0].x) + "," +
                     std::to_string(r.fitCorners[0].y) + ") (" + std::to_string(r.fitCorners[1].x) +
                     "," + std::to_string(r.fitCorners[1].y) + ") (" +
                     std::to_string(r.fitCorners[2].x) + "," + std::to_string(r.fitCorners[2].y) +
                     ") slope " + std::to_string(r.slope));
        EXPECT_EQ(result, c.state);
        EXPECT_EQ(r.state, c.state);
        EXPECT_EQ(r.fitCorners[1].x - r.fitCorners[0].x, c.dx);
        EXPECT_EQ(r.fitCorners[2].y - r.fitCorners[0].y, c.dy);
    }
}

// A square frame of region 1 (pixels 20..69, 5 thick) with a blob of region 2 in
// its hole: all four sides of the frame are straight.
Scene FrameScene(bool withBlob) {
    Scene s(90, 90);
    s.Fill(1, 20, 20, 69, 24);
    s.Fill(1, 20, 65, 69, 69);
    s.Fill(1, 20, 20, 24, 69);
    s.Fill(1, 65, 20, 69, 69);
    s.AddRegion(1);
    if (withBlob) {
        s.Fill(2, 40, 40, 49, 49);
        s.AddRegion(2);
    }
    return s;
}

TEST(AnalyseRegionSides, AbsorbingARegionAsksForAnotherPass) {
    Scene s = FrameScene(true);
    const std::size_t pixels = s.labels.size() - static_cast<std::size_t>(std::count(
                                                     s.labels.begin(), s.labels.end(), 0u));
    EXPECT_EQ(s.Analyse(0), Rescan);
    SCOPED_TRACE(s.Picture());
    EXPECT_EQ(s.regions[0].state, Rescan);
    EXPECT_EQ(s.regions[1].state, Removed);
    EXPECT_EQ(static_cast<std::size_t>(std::count(s.labels.begin(), s.labels.end(), 1u)), pixels);
    for (int k = 0; k < 4; ++k) EXPECT_EQ(s.regions[0].straightSide[k], 1) << "side " << k;
    // The next pass finds nothing more to absorb.
    EXPECT_EQ(s.Analyse(0), Fitted);
    EXPECT_EQ(s.regions[0].state, Fitted);
    EXPECT_EQ(s.regions[0].fitCorners[0].x, 20);
    EXPECT_EQ(s.regions[0].fitCorners[0].y, 20);
    EXPECT_EQ(s.regions[0].fitCorners[3].x, 69);
    EXPECT_EQ(s.regions[0].fitCorners[3].y, 69);
}

TEST(AnalyseRegionSides, AllocationFailureReturnsMinusOne) {
    std::int32_t normal;
    std::int64_t allocations;
    {
        Scene s = FrameScene(false);
        AllocationFailureGuard guard(0);
        normal = s.Analyse(0);
        allocations = AllocationCount();
    }
    ASSERT_EQ(normal, Fitted);
    std::int64_t failures = 0;
    for (std::int64_t nth = 1; nth <= allocations; ++nth) {
        Scene s = FrameScene(false);
        std::int32_t result;
        {
            AllocationFailureGuard guard(nth);
            result = s.Analyse(0);
        }
        // Failing scratch of the scans or of the fit fails the call; failing
        // tables of the absorption only mean nothing is absorbed.
        EXPECT_TRUE(result == -1 || result == normal) << "allocation " << nth;
        if (result == -1) ++failures;
        if (nth == 1) {
            EXPECT_EQ(result, -1);
        }
    }
    EXPECT_GE(failures, 2);
    EXPECT_LT(failures, allocations);
}

TEST(AnalyseRegionSides, OddBoxesNeverReachOutsideTheImage) {
    // Boxes past the image border, inverted or absurdly large: whatever the result,
    // neither map is touched outside the image (the guards and the sanitizers
    // watch), and a fit or an absorption of a neighbour stays inside too.
    struct Case {
        const char* name;
        std::int32_t left, top, right, bottom;
    };
    const std::vector<Case> cases = {
        {"past every border", -5, -5, 45, 35},
        {"past the right and bottom", 30, 20, 60, 50},
        {"inverted", 30, 25, 10, 5},
        {"flat inverted", 30, 25, 29, 25},
        {"absurd", -2000000000, -2000000000, 2000000000, 2000000000},
    };
    const std::int32_t w = 40, h = 30;
    for (const Case& c : cases) {
        Guarded<std::uint32_t> labels(static_cast<std::size_t>(w * h), 0u, 0xA5A5A5A5u);
        Guarded<std::uint32_t> marks(static_cast<std::size_t>(w * h), 0u, 0xA5A5A5A5u);
        for (std::int32_t y = 1; y < h; ++y)
            for (std::int32_t x = 1; x < w - 1; ++x)
                labels.data()[y * w + x] = (x + y) % 5 == 0 ? 2u : 1u;
        std::vector<RegionRecord> regions(2);
        for (std::uint32_t i = 0; i < 2; ++i) {
            RegionRecord& r = regions[i];
            r = RegionRecord{};
            r.cornerX[0] = r.cornerX[2] = c.left;
            r.cornerX[1] = r.cornerX[3] = c.right;
            r.cornerY[0] = r.cornerY[1] = c.top;
            r.cornerY[2] = r.cornerY[3] = c.bottom;
            r.centreX = 20;
            r.centreY = 15;
            r.label = i + 1;
        }
        const std::int32_t result =
            AnalyseRegionSides(regions.data(), 0, 2, labels.data(), w, h, marks.data());
        SCOPED_TRACE(c.name);
        EXPECT_TRUE(result == -1 || result == 1 || result == Line || result == Rescan) << result;
        EXPECT_TRUE(labels.GuardsIntact());
        EXPECT_TRUE(marks.GuardsIntact());
    }
}

}  // namespace
