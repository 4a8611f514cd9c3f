// The seam down the middle of the empty strip between two fitted regions.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "AutoCrop/geometry/Geometry.h"
#include "support/AllocationFailure.h"
#include "support/Pictures.h"
#include "support/Records.h"

namespace {

RegionRecord FittedBox(std::int32_t x0, std::int32_t y0, std::int32_t x1, std::int32_t y1,
                       std::uint32_t label) {
    RegionRecord r = BoxRecord(x0, y0, x1, y1);
    r.centreX = (x0 + x1) / 2;
    r.centreY = (y0 + y1) / 2;
    r.boxArea = (x1 - x0) * (y1 - y0);
    r.state = Fitted;
    r.label = label;
    for (std::uint8_t& s : r.straightSide) s = 1;
    return r;
}

struct Scene {
    Scene(std::int32_t w, std::int32_t h)
        : width(w),
          height(h),
          labels(static_cast<std::size_t>(w) * static_cast<std::size_t>(h), 0),
          seams(static_cast<std::size_t>(w) * static_cast<std::size_t>(h), 0) {}

    void Label(std::int32_t x, std::int32_t y, std::uint32_t label) {
        labels[static_cast<std::size_t>(y) * static_cast<std::size_t>(width) +
               static_cast<std::size_t>(x)] = label;
    }
    std::int32_t Mark(const std::vector<RegionRecord>& regions, std::int32_t first = 0,
                      std::int32_t second = 1) {
        return MarkRegionSeam(regions.data(), first, second, labels.data(), seams.data(), width,
                              height);
    }
    // Seam pixels in raster order.
    std::vector<IntPoint> SeamPixels() {
        std::vector<IntPoint> out;
        for (std::int32_t y = 0; y < height; ++y)
            for (std::int32_t x = 0; x < width; ++x)
                if (seams.data()[static_cast<std::size_t>(y) * static_cast<std::size_t>(width) +
                                 static_cast<std::size_t>(x)] != 0)
                    out.push_back({x, y});
        return out;
    }
    std::string Picture() {
        std::vector<std::uint8_t> pixels(seams.size);
        for (std::size_t i = 0; i < seams.size; ++i) pixels[i] = seams.data()[i] != 0 ? 0 : 255;
        return ToStrings(pixels.data(), width, height);
    }

    std::int32_t width;
    std::int32_t height;
    std::vector<std::uint32_t> labels;
    Guarded<std::int32_t> seams;
};

std::vector<IntPoint> Column(std::int32_t x, std::int32_t y0, std::int32_t y1) {
    std::vector<IntPoint> out;
    for (std::int32_t y = y0; y <= y1; ++y) out.push_back({x, y});
    return out;
}

std::vector<IntPoint> Row(std::int32_t y, std::int32_t x0, std::int32_t x1) {
    std::vector<IntPoint> out;
    for (std::int32_t x = x0; x <= x1; ++x) out.push_back({x, y});
    return out;
}

bool Same(const std::vector<IntPoint>& a, const std::vector<IntPoint>& b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i)
        if (a[i].x != b[i].x || a[i].y != b[i].y) return false;
    return true;
}

// F at x 0..100 and G at x 120..220, both 100 high: the strip is x in [100, 120).
std::vector<RegionRecord> SideBySide() {
    return {FittedBox(0, 0, 100, 100, 1), FittedBox(120, 0, 220, 100, 2)};
}

TEST(MarkRegionSeam, SideBySideSeamRunsDownTheMiddle) {
    Scene scene(300, 120);
    EXPECT_EQ(scene.Mark(SideBySide()), 1);
    EXPECT_TRUE(Same(scene.SeamPixels(), Column(110, 0, 99)));
    EXPECT_TRUE(scene.seams.GuardsIntact());
}

TEST(MarkRegionSeam, OrderOfThePairGivesTheSameSeam) {
    Scene scene(300, 120);
    std::vector<RegionRecord> regions = SideBySide();
    EXPECT_EQ(scene.Mark(regions, 1, 0), 1);
    EXPECT_TRUE(Same(scene.SeamPixels(), Column(110, 0, 99)));
}

TEST(MarkRegionSeam, TenForeignPixelsInTheStripPreventTheSeam) {
    struct Case {
        std::int32_t pixels;
        std::uint32_t label;
        bool drawn;
    };
    // Label 3 is a third region; labels 1 and 2 are the pair's own pixels.
    const Case cases[] = {{9, 3, true}, {10, 3, false}, {20, 1, true}, {20, 2, true}};
    for (const Case& c : cases) {
        Scene scene(300, 120);
        for (std::int32_t i = 0; i < c.pixels; ++i) scene.Label(101 + i % 18, 40 + i / 18, c.label);
        EXPECT_EQ(scene.Mark(SideBySide()), 1);
        EXPECT_EQ(scene.SeamPixels().empty(), !c.drawn)
            << c.pixels << " pixels of label " << c.label << "\n"
            << scene.Picture();
    }
}

TEST(MarkRegionSeam, ForeignPixelsOutsideTheStripDoNotCount) {
    Scene scene(300, 120);
    for (std::int32_t x = 0; x < 100; ++x) scene.Label(x, 110, 3);  // below the gap box
    EXPECT_EQ(scene.Mark(SideBySide()), 1);
    EXPECT_TRUE(Same(scene.SeamPixels(), Column(110, 0, 99)));
}

TEST(MarkRegionSeam, FacingSideNotStraightDrawsNothing) {
    for (int which = 0; which < 2; ++which) {
        Scene scene(300, 120);
        std::vector<RegionRecord> regions = SideBySide();
        if (which == 0)
            regions[0].straightSide[3] = 0;  // F's right side
        else
            regions[1].straightSide[2] = 0;  // G's left side
        EXPECT_EQ(scene.Mark(regions), 1);
        EXPECT_TRUE(scene.SeamPixels().empty()) << scene.Picture();
    }
    // Sides that do not face the other region do not matter.
    Scene scene(300, 120);
    std::vector<RegionRecord> regions = SideBySide();
    regions[0].straightSide[0] = regions[0].straightSide[2] = 0;
    regions[1].straightSide[1] = regions[1].straightSide[3] = 0;
    EXPECT_EQ(scene.Mark(regions), 1);
    EXPECT_TRUE(Same(scene.SeamPixels(), Column(110, 0, 99)));
}

TEST(MarkRegionSeam, DiagonalPairDrawsNothing) {
    // The centre line (50,50)-(150,170) leaves F through its bottom side and
    // enters G through its left side: no facing pair.
    Scene scene(300, 300);
    std::vector<RegionRecord> regions = {FittedBox(0, 0, 100, 100, 1),
                                         FittedBox(110, 120, 190, 220, 2)};
    ASSERT_EQ(regions[1].centreX, 150);
    ASSERT_EQ(regions[1].centreY, 170);
    EXPECT_EQ(scene.Mark(regions), 1);
    EXPECT_TRUE(scene.SeamPixels().empty()) << scene.Picture();
}

TEST(MarkRegionSeam, OneAboveTheOtherSeamRunsAlongTheMiddleRow) {
    // Equal centre x (the steep form of the centre line). The strip is
    // y in [40, 60); the seam is row 50.
    Scene scene(120, 120);
    std::vector<RegionRecord> regions = {FittedBox(0, 0, 100, 40, 1),
                                         FittedBox(0, 60, 100, 100, 2)};
    EXPECT_EQ(scene.Mark(regions), 1);
    EXPECT_TRUE(Same(scene.SeamPixels(), Row(50, 0, 99))) << scene.Picture();
    EXPECT_TRUE(scene.seams.GuardsIntact());
}

TEST(MarkRegionSeam, GapBoxIsClampedAtTheImageBorder) {
    // Fitted corners may lie outside the image; the box's exclusive upper
    // bounds are clamped to width - 1 and height - 1, so the last column and
    // row are never touched.
    {
        Scene scene(300, 100);
        std::vector<RegionRecord> regions = {FittedBox(0, 0, 100, 105, 1),
                                             FittedBox(120, 0, 220, 105, 2)};
        EXPECT_EQ(scene.Mark(regions), 1);
        EXPECT_TRUE(Same(scene.SeamPixels(), Column(110, 0, 98))) << scene.Picture();
        EXPECT_TRUE(scene.seams.GuardsIntact());
    }
    {
        Scene scene(100, 120);
        std::vector<RegionRecord> regions = {FittedBox(-5, 0, 100, 40, 1),
                                             FittedBox(-5, 60, 100, 100, 2)};
        // Centres (47, 20) and (47, 80).
        EXPECT_EQ(scene.Mark(regions), 1);
        EXPECT_TRUE(Same(scene.SeamPixels(), Row(50, 0, 98))) << scene.Picture();
        EXPECT_TRUE(scene.seams.GuardsIntact());
    }
}

TEST(MarkRegionSeam, TouchingRegionsHaveAnEmptyStrip) {
    // Facing sides on the same column: the gap box is empty, nothing is drawn.
    Scene scene(300, 120);
    std::vector<RegionRecord> regions = {FittedBox(0, 0, 100, 100, 1),
                                         FittedBox(100, 0, 200, 100, 2)};
    EXPECT_EQ(scene.Mark(regions), 1);
    EXPECT_TRUE(scene.SeamPixels().empty()) << scene.Picture();
}

TEST(MarkRegionSeam, DegenerateEdgeLeavesTheOtherThreeBounding) {
    // F's fitted bottom side is slanted and touches G's top side at one end,
    // so one side edge of the strip is horizontal (its slope has a zero
    // denominator). The slanted upper edge u(x), the lower edge y = 40 and the
    // remaining side edge still bound the strip: the seam is
    // mid = u + (40 - u) / 2 per column, drawn where mid < 40.
    struct Case {
        const char* name;
        IntPoint bottomLeft, bottomRight;  // of F
        std::int32_t firstColumn, lastColumn;
        IntPoint probes[3];
    };
    const Case cases[] = {
        // Left edge horizontal; u = RoundToNearest(40 - x/5).
        {"touching at the left", {0, 40}, {100, 20}, 3, 99, {{3, 39}, {50, 35}, {99, 30}}},
        // Right edge horizontal; u = RoundToNearest(20 + x/5).
        {"touching at the right", {0, 20}, {100, 40}, 0, 97, {{0, 30}, {50, 35}, {97, 39}}},
    };
    for (const Case& c : cases) {
        Scene scene(120, 120);
        std::vector<RegionRecord> regions = {FittedBox(0, 0, 100, 40, 1),
                                             FittedBox(0, 40, 100, 100, 2)};
        regions[0].fitCorners[2] = c.bottomLeft;
        regions[0].fitCorners[3] = c.bottomRight;
        regions[0].centreX = 50;
        regions[0].centreY = 20;
        regions[1].centreX = 50;
        regions[1].centreY = 70;
        EXPECT_EQ(scene.Mark(regions), 1);
        std::vector<std::int32_t> rowOf(120, -1);
        std::vector<std::int32_t> perColumn(120, 0);
        for (const IntPoint& p : scene.SeamPixels()) {
            ++perColumn[static_cast<std::size_t>(p.x)];
            rowOf[static_cast<std::size_t>(p.x)] = p.y;
            EXPECT_GE(p.y, 20) << c.name;
            EXPECT_LT(p.y, 40) << c.name;
        }
        for (std::int32_t x = 0; x < 120; ++x)
            EXPECT_EQ(perColumn[static_cast<std::size_t>(x)],
                      x >= c.firstColumn && x <= c.lastColumn ? 1 : 0)
                << c.name << ", column " << x << "\n"
                << scene.Picture();
        for (const IntPoint& probe : c.probes)
            EXPECT_EQ(rowOf[static_cast<std::size_t>(probe.x)], probe.y)
                << c.name << ", column " << probe.x;
    }
}

TEST(MarkRegionSeam, AllocationFailureLeavesTheSeamMapUnchanged) {
    for (std::int64_t n = 1; n <= 4; ++n) {
        Scene scene(300, 120);
        SetAllocationFailure(n);
        const std::int32_t result = scene.Mark(SideBySide());
        SetAllocationFailure(0);
        EXPECT_EQ(result, -1) << "allocation " << n;
        EXPECT_TRUE(scene.SeamPixels().empty()) << "allocation " << n;
    }
    Scene scene(300, 120);
    SetAllocationFailure(5);
    EXPECT_EQ(scene.Mark(SideBySide()), 1);
    EXPECT_EQ(AllocationCount(), 4);
    SetAllocationFailure(0);
}

}  // namespace
