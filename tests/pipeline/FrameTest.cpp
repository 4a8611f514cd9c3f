// The frame's derived values, the crop bounds and the exported class.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <vector>

#include "AutoCrop/ImageAutoCrop.h"
#include "AutoCrop/pipeline/Pipeline.h"
#include "support/AllocationFailure.h"

namespace {

AutoCropParams Params(std::uint32_t resolution, double marginMm = 2.0) {
    return MakeAutoCropParams(resolution, marginMm);
}

TEST(RoundToNearest, HalvesGoTowardZeroAndExtremesSaturate) {
    struct Case {
        double value;
        std::int32_t expected;
    } cases[] = {{2.5, 2},
                 {2.51, 3},
                 {-2.5, -2},
                 {-2.6, -3},
                 {26.5, 26},
                 {-4.5, -4},
                 {-4.906, -5},
                 {0.0, 0},
                 {1e300, INT32_MAX},
                 {-1e300, INT32_MIN},
                 {std::numeric_limits<double>::quiet_NaN(), 0}};
    for (const Case& c : cases) EXPECT_EQ(RoundToNearest(c.value), c.expected) << c.value;
    EXPECT_EQ(TruncateToInt32(-2.9), -2);
    EXPECT_EQ(TruncateToInt32(std::numeric_limits<double>::infinity()), INT32_MAX);
}

TEST(WorkingGeometry, DerivedValues) {
    struct Case {
        std::uint32_t width, height, resolution;
        std::int32_t W, H, minSize;
    } cases[] = {
        {1001, 1001, 150, 500, 500, 75},  // 500.5 rounds toward zero
        {2550, 3300, 300, 637, 825, 75},  // 637.5 rounds toward zero
        {100, 80, 75, 100, 80, 75},
        {3100, 3100, 310, 750, 750, 74},  // 310 / (310 / 75) falls just below 75
        {6200, 6200, 620, 750, 750, 74},
    };
    for (const Case& c : cases) {
        const AutoCropParams p = Params(c.resolution);
        WorkingGeometry g;
        ASSERT_TRUE(DeriveWorkingGeometry(c.width, c.height, &p, &g)) << c.resolution;
        EXPECT_EQ(g.width, c.W) << c.width << " at " << c.resolution;
        EXPECT_EQ(g.height, c.H);
        EXPECT_EQ(g.minRegionSize, c.minSize) << c.resolution;
    }
    const AutoCropParams p = Params(75);
    WorkingGeometry g;
    ASSERT_TRUE(DeriveWorkingGeometry(100, 100, &p, &g));
    EXPECT_EQ(g.scale, 1.0);
    EXPECT_NEAR(g.margin, 5.906, 0.001);
    EXPECT_EQ(g.margin, 2.0 * 75 / 25.4);
}

TEST(WorkingGeometry, RefusesEmptyAndHugeWorkingImages) {
    WorkingGeometry g;
    const AutoCropParams zero = Params(0), huge = Params(4294967295u), tiny = Params(1);
    EXPECT_FALSE(DeriveWorkingGeometry(100, 100, &zero, &g));
    EXPECT_FALSE(DeriveWorkingGeometry(100, 100, &huge, &g));    // working size 0
    EXPECT_FALSE(DeriveWorkingGeometry(2000, 2000, &tiny, &g));  // 150000^2 pixels
    EXPECT_TRUE(DeriveWorkingGeometry(10, 10, &tiny, &g));       // 750 x 750
}

WorkingGeometry Geometry(std::int32_t W, std::int32_t H, double scale, double margin) {
    WorkingGeometry g{};
    g.width = W;
    g.height = H;
    g.scale = scale;
    g.margin = margin;
    return g;
}

RegionRecord FittedRegion(IntPoint tl, IntPoint tr, IntPoint bl, IntPoint br) {
    RegionRecord r{};
    r.state = Fitted;
    r.fitCorners[0] = tl;
    r.fitCorners[1] = tr;
    r.fitCorners[2] = bl;
    r.fitCorners[3] = br;
    return r;
}

// bounds come out as left, right, top, bottom.
TEST(CropBounds, WorkedExamples) {
    const double margin = 2.0 * 75 / 25.4;
    BorderBands noBands{};
    std::uint32_t b[4];

    RegionRecord r = FittedRegion({10, 20}, {110, 22}, {8, 220}, {108, 222});
    ComputeCropBounds(&r, 1, noBands, Geometry(637, 825, 4.0, margin), 2550, 3300, b);
    EXPECT_EQ(b[0], 26u);
    EXPECT_EQ(b[1], 446u);
    EXPECT_EQ(b[2], 74u);
    EXPECT_EQ(b[3], 894u);

    // Nothing found: the rectangle comes out inverted.
    r.state = Small;
    ComputeCropBounds(&r, 1, noBands, Geometry(637, 825, 4.0, margin), 2550, 3300, b);
    EXPECT_EQ(b[0], 2542u);
    EXPECT_EQ(b[1], 6u);
    EXPECT_EQ(b[2], 3294u);
    EXPECT_EQ(b[3], 6u);
}

TEST(CropBounds, LeftBandCorrectionAndClamps) {
    BorderBands bands{};
    bands.bandWidth[kBorderLeft] = 5;
    bands.edgeOffset[kBorderLeft] = 3;
    std::uint32_t b[4];
    struct Case {
        std::int32_t xmin;
        std::uint32_t left;
    } cases[] = {{6, 3}, {7, 7}};
    for (const Case& c : cases) {
        RegionRecord r = FittedRegion({c.xmin, 20}, {50, 20}, {c.xmin, 60}, {50, 60});
        ComputeCropBounds(&r, 1, bands, Geometry(100, 100, 1.0, 0.0), 100, 100, b);
        EXPECT_EQ(b[0], c.left) << "xmin " << c.xmin;
    }

    // xmin 1 at scale 1 with a 2 mm margin: -4.906 rounds to -5, written as 0;
    // a right end beyond the width becomes width - 1.
    RegionRecord r = FittedRegion({1, 20}, {98, 20}, {1, 60}, {98, 60});
    ComputeCropBounds(&r, 1, BorderBands{}, Geometry(100, 100, 1.0, 2.0 * 75 / 25.4), 100, 100, b);
    EXPECT_EQ(b[0], 0u);
    EXPECT_EQ(b[1], 99u);

    // A negative margin cannot wrap right or bottom round to a huge value.
    r = FittedRegion({0, 0}, {0, 0}, {0, 0}, {0, 0});
    ComputeCropBounds(&r, 1, BorderBands{}, Geometry(100, 100, 1.0, -10.0), 100, 100, b);
    EXPECT_EQ(b[1], 0u);
    EXPECT_EQ(b[3], 0u);
    EXPECT_EQ(b[0], 10u);
}

TEST(ImageAutoCrop, FreshObjectAndConfiguration) {
    CImageAutoCrop crop;
    EXPECT_EQ(crop.getLeft() + crop.getTop() + crop.getRight() + crop.getBottom(), 0u);
    const tagIMAGE_RECT& r = crop.getBBox();
    EXPECT_EQ(r.left + r.top + r.right + r.bottom, 0u);

    struct Case {
        unsigned char bpp;
        unsigned long resolution;
        double margin;
        bool ok;
    } cases[] = {
        {0, 300, 2.0, false},
        {3, 0, 2.0, false},
        {2, 300, 2.0, false},
        {4, 300, 2.0, false},
        {3, 0x100000000ul, 2.0, false},
        {3, 300, std::numeric_limits<double>::quiet_NaN(), false},
        {3, 300, std::numeric_limits<double>::infinity(), false},
        {3, 300, 2.0, true},
        {1, 300, -5.0, true},
        {1, 4294967295ul, 0.0, true},
    };
    for (const Case& c : cases)
        EXPECT_EQ(crop.Create(c.bpp, c.resolution, c.margin), c.ok)
            << int(c.bpp) << " " << c.resolution << " " << c.margin;
}

TEST(ImageAutoCrop, ApplyRefusals) {
    std::vector<unsigned char> pixels(300 * 300 * 3, 255);
    CImageAutoCrop unconfigured;
    EXPECT_EQ(unconfigured.Apply(pixels.data(), 300, 300), 0u);

    CImageAutoCrop crop;
    ASSERT_TRUE(crop.Create(3, 300, 2.0));
    EXPECT_EQ(crop.Apply(nullptr, 300, 300), 0u);
    EXPECT_EQ(crop.Apply(pixels.data(), 0, 300), 0u);
    EXPECT_EQ(crop.Apply(pixels.data(), 300, 0), 0u);
    // Byte sizes beyond 32 bits are refused before a pixel is read.
    EXPECT_EQ(crop.Apply(pixels.data(), 40000, 40000), 0u);
    EXPECT_EQ(crop.Apply(pixels.data(), 0x100000001ul, 1), 0u);
    // A resolution whose working image would be empty.
    ASSERT_TRUE(crop.Create(3, 4294967295ul, 2.0));
    EXPECT_EQ(crop.Apply(pixels.data(), 300, 300), 0u);
    EXPECT_EQ(crop.getRight(), 0u);
}

// A white 24-bit page with a framed photo-like block, a thin rule, a few
// small blobs and a dark band along the top: every stage has work to do.
std::vector<unsigned char> BusyScan(std::int32_t w, std::int32_t h) {
    std::vector<unsigned char> px(static_cast<std::size_t>(w * h * 3), 250);
    auto paint = [&](std::int32_t x0, std::int32_t y0, std::int32_t bw, std::int32_t bh,
                     unsigned char v) {
        for (std::int32_t y = y0; y < y0 + bh && y < h; ++y)
            for (std::int32_t x = x0; x < x0 + bw && x < w; ++x)
                for (std::int32_t c = 0; c < 3; ++c)
                    px[static_cast<std::size_t>((y * w + x) * 3 + c)] = v;
    };
    paint(0, 0, w, 6, 20);
    paint(60, 50, 180, 140, 40);
    paint(80, 70, 140, 100, 160);
    paint(40, 230, 220, 2, 0);
    for (std::int32_t i = 0; i < 6; ++i) paint(30 + i * 40, 260, 12, 12, 0);
    return px;
}

TEST(ImageAutoCrop, ApplyReportsTheByteSizeAndCopies) {
    std::vector<unsigned char> px = BusyScan(1000, 800);
    CImageAutoCrop crop;
    ASSERT_TRUE(crop.Create(3, 300, 2.0));
    EXPECT_EQ(crop.Apply(px.data(), 1000, 800), 2400000u);
    const tagIMAGE_RECT found = crop.getBBox();
    EXPECT_LE(found.left, found.right);
    EXPECT_LT(found.right, 1000u);
    EXPECT_LT(found.bottom, 800u);

    CImageAutoCrop copy;
    copy = crop;
    EXPECT_EQ(copy.getLeft(), found.left);
    EXPECT_EQ(copy.getTop(), found.top);
    EXPECT_EQ(copy.getRight(), found.right);
    EXPECT_EQ(copy.getBottom(), found.bottom);
    EXPECT_EQ(copy.Apply(px.data(), 1000, 800), 2400000u);
    EXPECT_EQ(copy.getRight(), found.right);

    // A later Apply with height 0 clears the rectangle.
    EXPECT_EQ(crop.Apply(px.data(), 1000, 0), 0u);
    EXPECT_EQ(crop.getRight(), 0u);
    EXPECT_EQ(crop.getBottom(), 0u);
}

// Allocations of the frame's buffers and of the stages that must succeed end
// the run with -1 and leave bounds alone. A few scratch allocations are allowed
// to fail softly (the absorption's tables, the re-analysis after a merge): the
// run then goes on without that step. Nothing leaks either way (the sanitized
// build checks).
TEST(DetectCropRect, InjectedAllocationFailures) {
    const std::int32_t w = 300, h = 300;
    std::vector<unsigned char> px = BusyScan(w, h);
    const AutoCropParams params = Params(75);
    std::uint32_t bounds[4] = {7, 7, 7, 7};
    SetAllocationFailure(0);
    ASSERT_EQ(DetectCropRect(px.data(), w, h, 24, &params, bounds), 1);
    const std::int64_t calls = AllocationCount();
    ASSERT_GT(calls, 8);
    std::int64_t failed = 0;
    for (std::int64_t k = 1; k <= calls; ++k) {
        std::uint32_t out[4] = {7, 7, 7, 7};
        SetAllocationFailure(k);
        const std::int32_t result = DetectCropRect(px.data(), w, h, 24, &params, out);
        ASSERT_TRUE(result == -1 || result == 1) << "allocation " << k;
        if (result == -1) {
            ++failed;
            EXPECT_EQ(out[0] + out[1] + out[2] + out[3], 28u) << "allocation " << k;
        }
        // grey image, working image, edge map, scratch copy, label map and the
        // component table's two arrays come first.
        if (k <= 7) {
            EXPECT_EQ(result, -1) << "allocation " << k;
        }
    }
    SetAllocationFailure(0);
    EXPECT_GT(failed, calls / 2);
}

}  // namespace
