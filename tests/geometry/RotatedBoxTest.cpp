// The outline trace and the rotated-box refit at a region's own slope.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "AutoCrop/geometry/Geometry.h"
#include "AutoCrop/reference/Reference.h"
#include "support/AllocationFailure.h"
#include "support/Pictures.h"

namespace {

// Labels drawn as digits, '.' = 0.
struct LabelPicture {
    std::int32_t width = 0;
    std::int32_t height = 0;
    std::vector<std::uint32_t> labels;
};

LabelPicture LabelsFrom(const std::vector<std::string>& rows) {
    LabelPicture p;
    p.height = static_cast<std::int32_t>(rows.size());
    p.width = static_cast<std::int32_t>(rows[0].size());
    for (const std::string& row : rows)
        for (char c : row) p.labels.push_back(c == '.' ? 0u : static_cast<std::uint32_t>(c - '0'));
    return p;
}

struct Canvas {
    Canvas(std::int32_t w, std::int32_t h)
        : width(w),
          height(h),
          labels(static_cast<std::size_t>(w) * static_cast<std::size_t>(h), 0),
          boundary(static_cast<std::size_t>(w) * static_cast<std::size_t>(h), 0) {}
    std::uint32_t& At(std::int32_t x, std::int32_t y) {
        return labels[static_cast<std::size_t>(y) * static_cast<std::size_t>(width) +
                      static_cast<std::size_t>(x)];
    }
    // Inclusive pixel rectangle.
    void Fill(std::int32_t x0, std::int32_t y0, std::int32_t x1, std::int32_t y1,
              std::uint32_t label) {
        for (std::int32_t y = y0; y <= y1; ++y)
            for (std::int32_t x = x0; x <= x1; ++x) At(x, y) = label;
    }
    std::string BoundaryPicture() {
        std::vector<std::uint8_t> pixels(boundary.size);
        for (std::size_t i = 0; i < boundary.size; ++i)
            pixels[i] = boundary.data()[i] != 0 ? 0 : 255;
        return ToStrings(pixels.data(), width, height);
    }
    std::int32_t width, height;
    std::vector<std::uint32_t> labels;
    Guarded<std::uint32_t> boundary;
};

// Box [x0, x1) x [y0, y1) as the record holds it.
RegionRecord BoxRegion(std::int32_t x0, std::int32_t y0, std::int32_t x1, std::int32_t y1,
                       std::uint32_t label, double slope = 0.0) {
    RegionRecord r{};
    r.cornerX[0] = r.cornerX[2] = x0;
    r.cornerX[1] = r.cornerX[3] = x1;
    r.cornerY[0] = r.cornerY[1] = y0;
    r.cornerY[2] = r.cornerY[3] = y1;
    r.slope = slope;
    r.angle = std::atan(slope);
    r.label = label;
    r.state = Line;
    r.centreX = (x0 + x1) / 2;
    r.centreY = (y0 + y1) / 2;
    r.boxArea = (x1 - x0) * (y1 - y0);
    return r;
}

std::string Corners(const RegionRecord& r) {
    std::string s;
    for (const IntPoint& p : r.fitCorners)
        s += "(" + std::to_string(p.x) + "," + std::to_string(p.y) + ") ";
    return s;
}

void ExpectCorners(const RegionRecord& r, IntPoint tl, IntPoint tr, IntPoint bl, IntPoint br,
                   const std::string& what) {
    const IntPoint want[4] = {tl, tr, bl, br};
    for (int k = 0; k < 4; ++k) {
        EXPECT_EQ(r.fitCorners[k].x, want[k].x) << what << ", corner " << k << ": " << Corners(r);
        EXPECT_EQ(r.fitCorners[k].y, want[k].y) << what << ", corner " << k << ": " << Corners(r);
    }
}

std::int32_t Refit(RegionRecord* r, Canvas& c, std::uint8_t left, std::uint8_t right,
                   std::uint8_t top, std::uint8_t bottom) {
    if (TraceRegionOutline(r, c.labels.data(), c.width, c.height, c.boundary.data()) != 1)
        return -1;
    return FitRotatedBox(r, c.width, c.height, c.boundary.data(), left, right, top, bottom);
}

TEST(TraceRegionOutline, MarksTheOutermostPixelsOfTheLabelInsideTheBox) {
    // Label 1 is a ring with a hole and a notch; label 2 inside the box and
    // label 1 outside the box are not marked.
    const LabelPicture p = LabelsFrom({
        "..........",
        ".111111...",
        ".1...21...",
        ".11.1111.1",
        ".111111...",
        "..........",
    });
    Canvas c(p.width, p.height);
    c.labels = p.labels;
    RegionRecord r = BoxRegion(1, 1, 8, 5, 1);
    EXPECT_EQ(TraceRegionOutline(&r, c.labels.data(), c.width, c.height, c.boundary.data()), 1);
    const std::string expected =
        "..........\n"
        ".######...\n"
        ".#....#...\n"
        ".#.....#..\n"
        ".######...\n"
        "..........\n";
    EXPECT_EQ(c.BoundaryPicture(), expected) << c.BoundaryPicture();
    EXPECT_TRUE(c.boundary.GuardsIntact());
}

TEST(TraceRegionOutline, ClearsTheRegionsBoxFirstAndLeavesTheRest) {
    // The box is 5 .. 9 x 3 .. 7 inclusive: its stale entries are cleared (the
    // last column and row too), the entries outside it are left, and the refit
    // reads only the box. After the straightforward clear, which clears the
    // whole map, only the outline is left.
    for (const bool full : {false, true}) {
        Canvas c(20, 10);
        for (std::size_t i = 0; i < c.boundary.size; ++i) c.boundary.data()[i] = 7;
        c.Fill(5, 3, 8, 6, 1);
        RegionRecord r = BoxRegion(5, 3, 9, 7, 1);
        if (full)
            ClearBoundaryBoxReference(c.boundary.data(), c.width, c.height, r.Left(), r.Right(),
                                      r.Top(), r.Bottom());
        const std::int32_t result =
            TraceRegionOutline(&r, c.labels.data(), c.width, c.height, c.boundary.data());
        ASSERT_EQ(result, 1);
        for (std::int32_t y = 0; y < c.height; ++y)
            for (std::int32_t x = 0; x < c.width; ++x) {
                const bool outline =
                    x >= 5 && x <= 8 && y >= 3 && y <= 6 && (x == 5 || x == 8 || y == 3 || y == 6);
                const bool inBox = x >= 5 && x <= 9 && y >= 3 && y <= 7;
                const std::uint32_t want = outline ? 1u : (inBox || full ? 0u : 7u);
                EXPECT_EQ(c.boundary.data()[static_cast<std::size_t>(y * c.width + x)], want)
                    << x << "," << y << " full " << full << "\n"
                    << c.BoundaryPicture();
            }
        EXPECT_TRUE(c.boundary.GuardsIntact());
    }
}

TEST(TraceRegionOutline, BoxPartlyOutsideTheImageIsClearedInsideIt) {
    Canvas c(12, 8);
    for (std::size_t i = 0; i < c.boundary.size; ++i) c.boundary.data()[i] = 7;
    c.Fill(8, 4, 11, 7, 1);
    RegionRecord r = BoxRegion(8, 4, 15, 12, 1);
    ASSERT_EQ(TraceRegionOutline(&r, c.labels.data(), c.width, c.height, c.boundary.data()), 1);
    for (std::int32_t y = 0; y < c.height; ++y)
        for (std::int32_t x = 0; x < c.width; ++x) {
            const std::uint32_t v = c.boundary.data()[static_cast<std::size_t>(y * c.width + x)];
            if (x >= 8 && y >= 4)
                EXPECT_LE(v, 1u) << x << "," << y << "\n" << c.BoundaryPicture();
            else
                EXPECT_EQ(v, 7u) << x << "," << y << "\n" << c.BoundaryPicture();
        }
    EXPECT_TRUE(c.boundary.GuardsIntact());
}

TEST(FitRotatedBox, SlopeZeroGivesTheOutlineExtremes) {
    Canvas c(40, 30);
    c.Fill(12, 13, 27, 22, 1);
    RegionRecord r = BoxRegion(12, 13, 28, 23, 1);
    ASSERT_EQ(Refit(&r, c, 0, 0, 0, 0), 1);
    EXPECT_EQ(r.state, Fitted);
    ExpectCorners(r, {12, 13}, {27, 13}, {12, 22}, {27, 22}, "slope 0");
    // The box and the rest of the record stay.
    EXPECT_EQ(r.cornerX[1], 28);
    EXPECT_EQ(r.cornerY[2], 23);
    EXPECT_EQ(r.slope, 0.0);
}

TEST(FitRotatedBox, LastColumnAndRowOfTheBoxAreNotCounted) {
    // The region touches the image's right and bottom border, so its box ends
    // at width - 1 and height - 1, on its own last column and row. The trace
    // marks them; the fit's half-open scan does not count them.
    Canvas c(30, 25);
    c.Fill(12, 13, 29, 24, 1);
    RegionRecord r = BoxRegion(12, 13, 29, 24, 1);
    ASSERT_EQ(TraceRegionOutline(&r, c.labels.data(), c.width, c.height, c.boundary.data()), 1);
    EXPECT_EQ(c.boundary.data()[static_cast<std::size_t>(20 * c.width + 29)], 1u);
    EXPECT_EQ(c.boundary.data()[static_cast<std::size_t>(24 * c.width + 20)], 1u);
    ASSERT_EQ(FitRotatedBox(&r, c.width, c.height, c.boundary.data(), 0, 0, 0, 0), 1);
    ExpectCorners(r, {12, 13}, {28, 13}, {12, 23}, {28, 23}, "border region");
    EXPECT_TRUE(c.boundary.GuardsIntact());
}

TEST(FitRotatedBox, TrimTopSkipsASpurAboveAStraightSide) {
    // A 50 x 30 block with a one-pixel spur three rows high on its top side.
    // Row 20 holds 49 outline marks, the spur rows one each: below a tenth of
    // the peak, so the trim moves the top past them.
    struct Case {
        std::uint8_t left, right, top, bottom;
        std::int32_t expectTop;
    };
    const Case cases[] = {{0, 0, 0, 0, 17}, {0, 0, 1, 0, 20}, {1, 1, 0, 1, 17}, {1, 1, 1, 1, 20}};
    for (const Case& k : cases) {
        Canvas c(80, 60);
        c.Fill(10, 20, 59, 49, 1);
        c.Fill(30, 17, 30, 19, 1);
        RegionRecord r = BoxRegion(10, 17, 60, 50, 1);
        ASSERT_EQ(Refit(&r, c, k.left, k.right, k.top, k.bottom), 1);
        // The trims of the sides without a tail change nothing.
        ExpectCorners(r, {10, k.expectTop}, {59, k.expectTop}, {10, 49}, {59, 49},
                      "trim top " + std::to_string(k.top));
    }
}

TEST(FitRotatedBox, NothingCountedKeepsTheStartingExtremes) {
    Canvas c(40, 30);
    RegionRecord r = BoxRegion(5, 5, 20, 15, 1);  // no pixel of label 1 anywhere
    ASSERT_EQ(Refit(&r, c, 1, 1, 1, 1), 1);
    EXPECT_EQ(r.state, Fitted);
    ExpectCorners(r, {40, 30}, {0, 30}, {40, 0}, {0, 0}, "empty outline");
}

TEST(FitRotatedBox, ZeroWidthOrHeightBoxKeepsItsCorners) {
    Canvas c(40, 30);
    c.Fill(5, 29, 15, 29, 1);
    const RegionRecord boxes[] = {BoxRegion(5, 29, 16, 29, 1, 0.2),
                                  BoxRegion(7, 3, 7, 12, 1, -0.1)};
    for (const RegionRecord& box : boxes) {
        RegionRecord r = box;
        SetAllocationFailure(0);
        EXPECT_EQ(FitRotatedBox(&r, c.width, c.height, c.boundary.data(), 1, 1, 1, 1), 1);
        EXPECT_EQ(AllocationCount(), 0);
        EXPECT_EQ(r.state, Fitted);
        for (int k = 0; k < 4; ++k) {
            EXPECT_EQ(r.fitCorners[k].x, r.cornerX[k]);
            EXPECT_EQ(r.fitCorners[k].y, r.cornerY[k]);
        }
    }
}

TEST(FitRotatedBox, RotatedRectangleAtItsOwnSlope) {
    // A filled parallelogram with top side slope 0.1 from (20,30) to (120,40)
    // and left side dx/dy = -0.1 down to (16,70). Fitted at slope 0.1, the new
    // corners lie within a pixel or two of the drawn ones.
    Canvas c(160, 110);
    const double e1x = 100, e1y = 10, e2x = -4, e2y = 40;
    const double det = e1x * e2y - e1y * e2x;
    for (std::int32_t y = 0; y < c.height; ++y)
        for (std::int32_t x = 0; x < c.width; ++x) {
            const double px = x - 20.0, py = y - 30.0;
            const double a = (px * e2y - py * e2x) / det;
            const double b = (e1x * py - e1y * px) / det;
            if (a >= 0.0 && a <= 1.0 && b >= 0.0 && b <= 1.0) c.At(x, y) = 1;
        }
    RegionRecord r = BoxRegion(16, 30, 121, 81, 1, 0.1);
    ASSERT_EQ(Refit(&r, c, 0, 0, 0, 0), 1);
    const IntPoint want[4] = {{20, 30}, {120, 40}, {16, 70}, {116, 80}};
    for (int k = 0; k < 4; ++k) {
        EXPECT_NEAR(r.fitCorners[k].x, want[k].x, 2) << k << ": " << Corners(r);
        EXPECT_NEAR(r.fitCorners[k].y, want[k].y, 2) << k << ": " << Corners(r);
    }
}

TEST(RotatedBoxRefit, AllocationFailures) {
    Canvas c(40, 30);
    c.Fill(12, 13, 27, 22, 1);
    for (std::int64_t n = 1; n <= 4; ++n) {
        for (std::size_t i = 0; i < c.boundary.size; ++i) c.boundary.data()[i] = 7;
        RegionRecord r = BoxRegion(12, 13, 28, 23, 1);
        SetAllocationFailure(n);
        const std::int32_t result =
            TraceRegionOutline(&r, c.labels.data(), c.width, c.height, c.boundary.data());
        SetAllocationFailure(0);
        EXPECT_EQ(result, -1) << n;
        // The box (12 .. 28 x 13 .. 23) is cleared before the scratch is asked
        // for; the rest is left.
        bool asExpected = true;
        for (std::int32_t y = 0; y < c.height; ++y)
            for (std::int32_t x = 0; x < c.width; ++x) {
                const bool inBox = x >= 12 && x <= 28 && y >= 13 && y <= 23;
                asExpected =
                    asExpected && c.boundary.data()[static_cast<std::size_t>(y * c.width + x)] ==
                                      (inBox ? 0u : 7u);
            }
        EXPECT_TRUE(asExpected) << n << "\n" << c.BoundaryPicture();
    }
    RegionRecord r = BoxRegion(12, 13, 28, 23, 1);
    ASSERT_EQ(TraceRegionOutline(&r, c.labels.data(), c.width, c.height, c.boundary.data()), 1);
    for (std::int64_t n = 1; n <= 2; ++n) {
        RegionRecord before = r;
        SetAllocationFailure(n);
        const std::int32_t result =
            FitRotatedBox(&r, c.width, c.height, c.boundary.data(), 1, 1, 1, 1);
        SetAllocationFailure(0);
        EXPECT_EQ(result, -1) << n;
        EXPECT_EQ(std::memcmp(&r, &before, sizeof(r)), 0) << n;
    }
    SetAllocationFailure(3);
    EXPECT_EQ(FitRotatedBox(&r, c.width, c.height, c.boundary.data(), 1, 1, 1, 1), 1);
    SetAllocationFailure(0);
}

}  // namespace
