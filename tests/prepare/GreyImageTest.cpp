// Grey conversion through the tone table, and bilinear resampling.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "AutoCrop/prepare/Prepare.h"
#include "support/Pictures.h"

namespace {

// Checks grey conversion and bilinear resampling against small images with hand-worked results. An
// 8-bit pixel is expected to become its tone table entry, a 24-bit pixel the truncated mean of its
// three bytes' entries. Apart from the table read-back, output goes into guarded buffers prefilled
// with a known value, so that writes past the ends show up as well as wrong pixels. Results are
// mostly compared as printed rows, which lets a failure show all the pixels at once.
std::string Row(const std::uint8_t* p, std::size_t n) {
    std::string s;
    // The separator goes between values only; a trailing space would break the comparison with
    // literals such as "0 0 1 2".
    for (std::size_t i = 0; i < n; ++i) s += std::to_string(p[i]) + (i + 1 < n ? " " : "");
    return s;
}

// The tone table read back through an 8-bit image holding every byte value.
std::vector<std::uint8_t> ToneTable() {
    std::vector<std::uint8_t> src(256);
    for (int i = 0; i < 256; ++i) src[static_cast<std::size_t>(i)] = static_cast<std::uint8_t>(i);
    // The prefill of 77 is wrong for the whole black part of the curve, so an entry left unwritten
    // there fails the check for 0.
    std::vector<std::uint8_t> grey(256, 77);
    ConvertToGrey(src.data(), grey.data(), 256, 1, 8);
    return grey;
}

TEST(ConvertToGrey, ToneTableTellingEntries) {
    const std::vector<std::uint8_t> t = ToneTable();
    const struct {
        int index;
        int value;
    } cases[] = {{0, 0},    {104, 0},  {105, 1},   {123, 2},   {128, 2},   {150, 6},   {180, 22},
                 {200, 47}, {220, 91}, {230, 124}, {240, 167}, {250, 222}, {254, 248}, {255, 255}};
    for (const auto& c : cases)
        EXPECT_EQ(t[static_cast<std::size_t>(c.index)], c.value) << "T[" << c.index << "]";
    // Everything up to 104 is black, and the curve never falls.
    for (int i = 0; i <= 104; ++i) EXPECT_EQ(t[static_cast<std::size_t>(i)], 0) << "T[" << i << "]";
    // Neighbours may be equal, as 123 and 128 both map to 2, hence "less or equal" rather than
    // "less".
    for (int i = 1; i < 256; ++i)
        EXPECT_LE(t[static_cast<std::size_t>(i - 1)], t[static_cast<std::size_t>(i)]) << i;
}

// Each byte goes through the table before averaging: (255, 0, 0) gives (255 + 0 + 0) / 3 = 85.
// Averaging first would look up T[85], which is 0.
TEST(ConvertToGrey, TwentyFourBitPixels) {
    const struct {
        std::uint8_t b0, b1, b2;
        int grey;
    } cases[] = {
        {255, 255, 255, 255}, {254, 254, 254, 248}, {128, 128, 128, 2},
        {200, 200, 200, 47},  {255, 0, 0, 85},      {0, 0, 255, 85},
        {0, 255, 0, 85},      {255, 255, 254, 252},  // (255 + 255 + 248) / 3 = 252.67, truncated
        {104, 104, 104, 0},
    };
    const std::size_t n = sizeof(cases) / sizeof(cases[0]);
    std::vector<std::uint8_t> src;
    for (const auto& c : cases) src.insert(src.end(), {c.b0, c.b1, c.b2});
    // The prefill 1 is not among the expected greys, so a skipped pixel cannot pass by chance.
    Guarded<std::uint8_t> grey(n, 1);
    ConvertToGrey(src.data(), grey.data(), static_cast<std::int32_t>(n), 1, 24);
    for (std::size_t i = 0; i < n; ++i)
        EXPECT_EQ(grey.data()[i], cases[i].grey)
            << "pixel (" << int(cases[i].b0) << ", " << int(cases[i].b1) << ", " << int(cases[i].b2)
            << ")";
    EXPECT_TRUE(grey.GuardsIntact());
}

TEST(ConvertToGrey, TwentyFourBitRowsArePacked) {
    // Width 5: rows of exactly 15 bytes. Only bytes 15..17 are white, so only
    // pixel (0, 1) is; a row padded to 16 bytes would read (255, 255, 0) there.
    std::vector<std::uint8_t> src(30, 0);
    src[15] = src[16] = src[17] = 255;
    Guarded<std::uint8_t> grey(10, 1);
    ConvertToGrey(src.data(), grey.data(), 5, 2, 24);
    EXPECT_EQ(Row(grey.data(), 10), "0 0 0 0 0 255 0 0 0 0");
    EXPECT_TRUE(grey.GuardsIntact());
}

TEST(ConvertToGrey, EightBitMapsEveryByte) {
    const std::vector<std::uint8_t> src = {0, 104, 105, 128, 200, 254, 255, 90, 40, 230, 180, 150};
    Guarded<std::uint8_t> grey(src.size(), 1);
    ConvertToGrey(src.data(), grey.data(), 4, 3, 8);
    EXPECT_EQ(Row(grey.data(), src.size()), "0 0 1 2 47 248 255 0 0 124 22 6");
    EXPECT_TRUE(grey.GuardsIntact());

    // A mid-grey or darker image becomes all black.
    const std::vector<std::uint8_t> dark(12, 104);
    // The buffer still holds the previous result, including 248 and 255, so the zeros must really
    // be written over it.
    ConvertToGrey(dark.data(), grey.data(), 4, 3, 8);
    EXPECT_EQ(Row(grey.data(), 12), "0 0 0 0 0 0 0 0 0 0 0 0");
}

TEST(ConvertToGrey, OtherPixelSizesWriteNothing) {
    const std::vector<std::uint8_t> src(64, 255);
    for (std::int32_t bits : {0, 1, 16, 32, 48, -8}) {
        // White source bytes would turn into 255 if converted, while the 9s must survive. A new
        // buffer for each size keeps one size's result from affecting the next.
        Guarded<std::uint8_t> grey(12, 9);
        ConvertToGrey(src.data(), grey.data(), 4, 3, bits);
        EXPECT_EQ(Row(grey.data(), 12), "9 9 9 9 9 9 9 9 9 9 9 9") << bits << " bits";
        EXPECT_TRUE(grey.GuardsIntact());
    }
}

struct ResampleCase {
    const char* name;
    std::vector<std::uint8_t> src;
    std::int32_t srcWidth, srcHeight, dstWidth, dstHeight;
    std::vector<std::uint8_t> expected;
};

// Destination x samples the source at x * srcWidth / dstWidth, likewise for y, and the fraction is
// cut off. From 3x3 to 2x2 the positions are 0 and 1.5, so the second pixel lies halfway between
// 20 and 30: 25. Past the last source pixel that pixel repeats: in 2x1 to 4x1, position 1.5 gives
// 255.
TEST(ResampleGrey, WorkedExamples) {
    const ResampleCase cases[] = {
        {"2x1 to 4x1", {0, 255}, 2, 1, 4, 1, {0, 127, 255, 255}},
        {"8x1 to 2x1 samples, no averaging", {0, 10, 20, 30, 40, 50, 60, 70}, 8, 1, 2, 1, {0, 40}},
        {"2x2 to 3x3", {0, 100, 200, 250}, 2, 2, 3, 3, {0, 66, 100, 133, 177, 199, 200, 233, 250}},
        {"3x3 to 2x2", {10, 20, 30, 40, 50, 60, 70, 80, 90}, 3, 3, 2, 2, {10, 25, 55, 70}},
        {"1x2 to 1x4", {0, 255}, 1, 2, 1, 4, {0, 127, 255, 255}},
        {"1x1 to 3x2", {42}, 1, 1, 3, 2, {42, 42, 42, 42, 42, 42}},
        {"equal sizes copy",
         {3, 250, 17, 0, 255, 128, 64, 99, 1, 2, 200, 7},
         4,
         3,
         4,
         3,
         {3, 250, 17, 0, 255, 128, 64, 99, 1, 2, 200, 7}},
    };
    for (const ResampleCase& c : cases) {
        SCOPED_TRACE(c.name);
        Guarded<std::uint8_t> dst(c.expected.size(), 1);
        ResampleGrey(c.src.data(), c.srcWidth, c.srcHeight, dst.data(), c.dstWidth, c.dstHeight);
        EXPECT_EQ(Row(dst.data(), c.expected.size()), Row(c.expected.data(), c.expected.size()));
        EXPECT_TRUE(dst.GuardsIntact());
    }
}

TEST(ResampleGrey, StaysWithinTheSourceRangeAndTheImage) {
    // A 7 x 5 gradient with a dark spot, to every size from 1 x 1 to 16 x 12:
    // every pixel written, each between the darkest and brightest source values,
    // pixel 0 sampled exactly.
    std::vector<std::uint8_t> src(35);
    for (std::size_t i = 0; i < src.size(); ++i) src[i] = static_cast<std::uint8_t>(20 + 6 * i);
    // Index 17 is column 3 of row 2, the centre of the image. The gradient runs from 20 to 20 + 6
    // * 34 = 224, so this spot sets the lower limit at 3.
    src[17] = 3;
    for (std::int32_t h = 1; h <= 12; ++h) {
        for (std::int32_t w = 1; w <= 16; ++w) {
            const std::size_t n = static_cast<std::size_t>(w) * static_cast<std::size_t>(h);
            // Prefilled with 0, below the darkest source value, so a pixel that was never written
            // fails the range check.
            Guarded<std::uint8_t> dst(n, 0);
            ResampleGrey(src.data(), 7, 5, dst.data(), w, h);
            ASSERT_TRUE(dst.GuardsIntact()) << w << " x " << h;
            // Both source coordinates of pixel 0 are 0 at any scale, so no neighbour may be
            // blended in.
            EXPECT_EQ(dst.data()[0], src[0]) << w << " x " << h;
            for (std::size_t i = 0; i < n; ++i)
                ASSERT_TRUE(dst.data()[i] >= 3 && dst.data()[i] <= 224)
                    << w << " x " << h << " pixel " << i << ": " << Row(dst.data(), n);
        }
    }
}

}  // namespace
