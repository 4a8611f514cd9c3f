// Bad input at the native door: every refusal of Create and Apply, sizes at
// and around the limits, tiny images at many resolutions, extreme margins.
// Pixel buffers end at an inaccessible page (FencedBuffer), so a read past the
// end faults in every build; the sanitized build also sees leaks and reads
// before the start.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <limits>
#include <string>
#include <vector>

#include "AutoCrop/ImageAutoCrop.h"
#include "FencedBuffer.h"

namespace {

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kInf = std::numeric_limits<double>::infinity();
constexpr unsigned long kMax32 = 0xFFFFFFFFul;

// A light page (240) with a dark box (30) over its middle third; 1 or 3 bytes
// per pixel.
std::vector<std::uint8_t> BoxScan(unsigned long width, unsigned long height, unsigned bpp) {
    std::vector<std::uint8_t> px(width * height * bpp, 240);
    for (unsigned long y = height / 3; y < height - height / 3; ++y)
        for (unsigned long x = width / 3; x < width - width / 3; ++x)
            for (unsigned c = 0; c < bpp; ++c) px[(y * width + x) * bpp + c] = 30;
    return px;
}

std::string RectText(const CImageAutoCrop& crop) {
    const tagIMAGE_RECT& r = crop.getBBox();
    return std::to_string(r.left) + "," + std::to_string(r.top) + "," + std::to_string(r.right) +
           "," + std::to_string(r.bottom);
}

bool IsZero(const tagIMAGE_RECT& r) {
    return r.left == 0 && r.top == 0 && r.right == 0 && r.bottom == 0;
}

// The rule of the README: the working image is the scan at 75 dpi, each side
// rounded to the nearest pixel (halves down); empty or above 2^26 pixels is
// refused.
bool MakesWorkingImage(unsigned long width, unsigned long height, unsigned long resolution) {
    const double scale = static_cast<double>(resolution) / 75.0;
    auto side = [&](unsigned long n) {
        const double v = static_cast<double>(n) / scale;
        const double t = std::trunc(v);
        return v - t <= 0.5 ? t : t + 1;
    };
    const double w = side(width), h = side(height);
    return w >= 1 && h >= 1 && w * h <= 67108864.0;
}

// A successful run: the size is returned and the rectangle is inverted (no
// content) or lies inside the image.
void ExpectValidResult(const CImageAutoCrop& crop, unsigned long result, unsigned long width,
                       unsigned long height, unsigned bpp, const std::string& what) {
    ASSERT_EQ(result, width * height * bpp) << what;
    const tagIMAGE_RECT& r = crop.getBBox();
    EXPECT_LE(r.right, width - 1) << what << " rect " << RectText(crop);
    EXPECT_LE(r.bottom, height - 1) << what << " rect " << RectText(crop);
}

TEST(NativeBadInput, CreateRefusesWhatTheDetectionCannotUse) {
    struct Case {
        unsigned char bpp;
        unsigned long resolution;
        double margin;
        bool accepted;
    } cases[] = {
        {0, 300, 2.0, false},
        {1, 300, 2.0, true},
        {2, 300, 2.0, false},
        {3, 300, 2.0, true},
        {4, 300, 2.0, false},
        {255, 300, 2.0, false},
        {3, 0, 2.0, false},
        {3, 1, 2.0, true},
        {3, 74, 2.0, true},
        {3, 2400, 2.0, true},
        {3, kMax32, 2.0, true},
        {3, kMax32 + 1, 2.0, false},
        {3, std::numeric_limits<unsigned long>::max(), 2.0, false},
        {3, 300, -2.0, true},
        {3, 300, 0.0, true},
        {3, 300, 1e308, true},
        {3, 300, -1e308, true},
        {3, 300, 4.9e-324, true},
        {3, 300, kNaN, false},
        {3, 300, kInf, false},
        {3, 300, -kInf, false},
    };
    // A refused Create keeps the earlier configuration: the same scan gives the
    // same result as before.
    const std::vector<std::uint8_t> scan = BoxScan(150, 120, 3);
    FencedBuffer pixels(scan);
    CImageAutoCrop reference;
    ASSERT_TRUE(reference.Create(3, 75, 2.0));
    const unsigned long expected = reference.Apply(pixels.data(), 150, 120);
    ASSERT_EQ(expected, 150u * 120u * 3u);
    for (const Case& c : cases) {
        const std::string what = "Create(" + std::to_string(c.bpp) + ", " +
                                 std::to_string(c.resolution) + ", " + std::to_string(c.margin) +
                                 ")";
        CImageAutoCrop fresh;
        EXPECT_EQ(fresh.Create(c.bpp, c.resolution, c.margin), c.accepted) << what;
        if (!c.accepted) {
            EXPECT_EQ(fresh.Apply(pixels.data(), 150, 120), 0u) << what << " left it unconfigured";
            CImageAutoCrop configured;
            ASSERT_TRUE(configured.Create(3, 75, 2.0));
            EXPECT_FALSE(configured.Create(c.bpp, c.resolution, c.margin)) << what;
            EXPECT_EQ(configured.Apply(pixels.data(), 150, 120), expected) << what;
            EXPECT_EQ(RectText(configured), RectText(reference)) << what;
        }
    }
}

TEST(NativeBadInput, ApplyRefusesWithoutReadingAPixel) {
    // One byte behind a fence: any read of a second byte faults.
    const std::vector<std::uint8_t> one(1, 0);
    FencedBuffer tiny(one);
    const unsigned long kTooWide = kMax32 + 1;
    struct Case {
        const char* what;
        bool configure;
        unsigned char bpp;
        unsigned long resolution;
        bool nullPixels;
        unsigned long width, height;
    } cases[] = {
        {"null pixels", true, 3, 300, true, 100, 100},
        {"never configured", false, 3, 300, false, 1, 1},
        {"width 0", true, 3, 300, false, 0, 100},
        {"height 0", true, 3, 300, false, 100, 0},
        {"width beyond 32 bits", true, 1, 300, false, kTooWide, 1},
        {"height beyond 32 bits", true, 1, 300, false, 1, kTooWide},
        {"bytes 2^32 (grey 65536 x 65536)", true, 1, 2400, false, 65536, 65536},
        {"bytes above 2^32 (RGB 37838 x 37838)", true, 3, 2400, false, 37838, 37838},
        {"bytes above 2^32 (RGB 2^32-1 x 1)", true, 3, 2400, false, kMax32, 1},
        {"bytes above 2^32 (2^31 x 2)", true, 1, 2400, false, 2147483648ul, 2},
        {"working image above 2^26 (grey 65535 x 65535 at 75 dpi)", true, 1, 75, false, 65535,
         65535},
        {"working image above 2^26 (10000 x 10000 at 1 dpi)", true, 3, 1, false, 10000, 10000},
        {"working image empty (1000 x 1000 at 2^32-1 dpi)", true, 3, kMax32, false, 1000, 1000},
        {"working image empty (1 x 1 at 2400 dpi)", true, 3, 2400, false, 1, 1},
        {"working image empty (15 x 1000 at 2400 dpi)", true, 3, 2400, false, 15, 1000},
    };
    const std::vector<std::uint8_t> scan = BoxScan(120, 90, 3);
    FencedBuffer real(scan);
    for (const Case& c : cases) {
        CImageAutoCrop crop;
        if (c.configure) {
            ASSERT_TRUE(crop.Create(c.bpp, c.resolution, 2.0)) << c.what;
        }
        // A refusal also clears the rectangle of an earlier run.
        CImageAutoCrop earlier;
        ASSERT_TRUE(earlier.Create(3, 75, 2.0));
        ASSERT_NE(earlier.Apply(real.data(), 120, 90), 0u);
        if (c.configure) {
            ASSERT_TRUE(earlier.Create(c.bpp, c.resolution, 2.0));
        }
        for (CImageAutoCrop* object : {&crop, c.configure ? &earlier : &crop}) {
            const unsigned long result =
                object->Apply(c.nullPixels ? nullptr : tiny.data(), c.width, c.height);
            EXPECT_EQ(result, 0u) << c.what;
            EXPECT_TRUE(IsZero(object->getBBox())) << c.what << ": " << RectText(*object);
        }
    }
}

TEST(NativeBadInput, TinyImagesAtManyResolutions) {
    const unsigned long sides[] = {1, 2, 24, 25, 26};
    const unsigned long resolutions[] = {75, 74, 76, 150, 300, 310, 2400, kMax32};
    int successes = 0, refusals = 0;
    for (unsigned long resolution : resolutions)
        for (unsigned long w : sides)
            for (unsigned long h : sides) {
                const unsigned bpp = (w + h) % 2 == 0 ? 3 : 1;
                const std::string what = std::to_string(w) + " x " + std::to_string(h) + " at " +
                                         std::to_string(resolution) + " dpi, " +
                                         std::to_string(bpp * 8) + " bits";
                FencedBuffer pixels(BoxScan(w, h, bpp));
                CImageAutoCrop crop;
                ASSERT_TRUE(crop.Create(static_cast<unsigned char>(bpp), resolution, 2.0));
                const unsigned long result = crop.Apply(pixels.data(), w, h);
                if (MakesWorkingImage(w, h, resolution)) {
                    ExpectValidResult(crop, result, w, h, bpp, what);
                    ++successes;
                } else {
                    EXPECT_EQ(result, 0u) << what;
                    EXPECT_TRUE(IsZero(crop.getBBox())) << what;
                    ++refusals;
                }
            }
    EXPECT_GT(successes, 0);
    EXPECT_GT(refusals, 0);
}

TEST(NativeBadInput, WorkingImagesOf1To26Pixels) {
    // Sources whose working image is 1, 2, 24, 25 or 26 pixels on a side, and
    // the lowest resolutions, which make large working images of tiny sources.
    struct Case {
        unsigned long width, height, resolution;
    } cases[] = {
        {4, 4, 300},     {8, 8, 300},     {96, 100, 300},   {100, 104, 300}, {104, 96, 300},
        {48, 2000, 150}, {2000, 52, 150}, {768, 800, 2400}, {832, 32, 2400}, {24, 25, 75},
        {96, 4000, 310}, {1, 1, 1},       {2, 2, 1},        {26, 2, 1},      {2, 26, 1},
        {24, 25, 2},     {1, 1, 74},      {3, 3, 76},
    };
    for (const Case& c : cases) {
        for (unsigned bpp : {1u, 3u}) {
            const std::string what = std::to_string(c.width) + " x " + std::to_string(c.height) +
                                     " at " + std::to_string(c.resolution) + " dpi, " +
                                     std::to_string(bpp * 8) + " bits";
            ASSERT_TRUE(MakesWorkingImage(c.width, c.height, c.resolution)) << what;
            FencedBuffer pixels(BoxScan(c.width, c.height, bpp));
            CImageAutoCrop crop;
            ASSERT_TRUE(crop.Create(static_cast<unsigned char>(bpp), c.resolution, 2.0));
            ExpectValidResult(crop, crop.Apply(pixels.data(), c.width, c.height), c.width, c.height,
                              bpp, what);
        }
    }
}

TEST(NativeBadInput, MarginsNegativeZeroHugeAndTiny) {
    // At 75 dpi the scale is 1 and 2.0 mm is 5.906 working pixels: each side
    // moves 6 pixels (cut to the image).
    const unsigned long w = 300, h = 240;
    FencedBuffer pixels(BoxScan(w, h, 3));
    auto run = [&](double margin, CImageAutoCrop* crop) {
        EXPECT_TRUE(crop->Create(3, 75, margin)) << margin;
        return crop->Apply(pixels.data(), w, h);
    };
    CImageAutoCrop none, plus, minus, tiny, huge, hugeNegative;
    ASSERT_EQ(run(0.0, &none), w * h * 3);
    const tagIMAGE_RECT n = none.getBBox();
    ASSERT_TRUE(n.left <= n.right && n.top <= n.bottom) << RectText(none);
    ASSERT_TRUE(n.left >= 6 && n.top >= 6 && n.right + 6 <= w - 1 && n.bottom + 6 <= h - 1)
        << "the box should stand clear of the borders: " << RectText(none);

    ASSERT_EQ(run(2.0, &plus), w * h * 3);
    const tagIMAGE_RECT p = plus.getBBox();
    EXPECT_EQ(p.left, n.left - 6);
    EXPECT_EQ(p.top, n.top - 6);
    EXPECT_EQ(p.right, n.right + 6);
    EXPECT_EQ(p.bottom, n.bottom + 6);

    ASSERT_EQ(run(-2.0, &minus), w * h * 3);
    const tagIMAGE_RECT m = minus.getBBox();
    EXPECT_EQ(m.left, n.left + 6);
    EXPECT_EQ(m.right, n.right - 6);

    ASSERT_EQ(run(4.9e-324, &tiny), w * h * 3);
    EXPECT_EQ(RectText(tiny), RectText(none));

    // A huge margin widens to the whole image; a huge negative one turns the
    // rectangle inside out (reported as no content), never past the image.
    ASSERT_EQ(run(1e300, &huge), w * h * 3);
    EXPECT_EQ(RectText(huge), "0,0," + std::to_string(w - 1) + "," + std::to_string(h - 1));
    ASSERT_EQ(run(-1e300, &hugeNegative), w * h * 3);
    const tagIMAGE_RECT hn = hugeNegative.getBBox();
    EXPECT_TRUE(hn.left > hn.right && hn.top > hn.bottom) << RectText(hugeNegative);
    EXPECT_LE(hn.right, w - 1);
    EXPECT_LE(hn.bottom, h - 1);
}

TEST(NativeBadInput, UniformImagesAreOneWholeRegion) {
    // One grey value has only gradient magnitude 0, so the edge threshold is 0
    // and every pixel is an edge: the whole image is the content.
    for (std::uint8_t tone : {std::uint8_t{0}, std::uint8_t{128}, std::uint8_t{255}}) {
        for (unsigned bpp : {1u, 3u}) {
            const std::string what =
                "tone " + std::to_string(tone) + ", " + std::to_string(bpp * 8) + " bits";
            FencedBuffer pixels(std::vector<std::uint8_t>(200u * 150u * bpp, tone));
            CImageAutoCrop crop;
            ASSERT_TRUE(crop.Create(static_cast<unsigned char>(bpp), 75, 2.0));
            const unsigned long result = crop.Apply(pixels.data(), 200, 150);
            ExpectValidResult(crop, result, 200, 150, bpp, what);
            EXPECT_EQ(RectText(crop), "0,0,199,149") << what;
        }
    }
}

}  // namespace
