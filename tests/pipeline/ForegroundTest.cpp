// The foreground stage: dark pixels, border bands and the 3 x 3 closing.
#include <gtest/gtest.h>

#include <vector>

#include "AutoCrop/pipeline/Pipeline.h"
#include "support/Pictures.h"

namespace {

// Works on a copy, so callers can compare the result with the untouched input. ClosingPass has to
// run twice to give one whole closing: every expected picture here holds for the pair of calls,
// not for a single pass. The scratch buffer is as large as the picture.
Picture Close(const Picture& in) {
    Picture out = in;
    std::vector<std::uint8_t> scratch(in.pixels.size());
    ClosingPass(out.pixels.data(), scratch.data(), in.width, in.height);
    ClosingPass(out.pixels.data(), scratch.data(), in.width, in.height);
    return out;
}

struct ClosingCase {
    const char* name;
    std::vector<std::string> before;
    std::vector<std::string> after;
};

// Two foreground pixels on a line are joined when at most two background pixels lie between them.
// In the one-row case the pixels sit at columns 0, 3 and 7: columns 1 and 2 fill, while the three
// columns 4 to 6 stay open. The corner and edge cases pin down how the window shrinks at the
// picture's border.
TEST(Closing, JoinsGapsOfOneOrTwoPixels) {
    const ClosingCase cases[] = {
        {"single pixel stays alone",
         {".....", ".....", "..#..", ".....", "....."},
         {".....", ".....", "..#..", ".....", "....."}},
        {"gap of two is joined",
         {"........", "........", "..#..#..", "........", "........"},
         {"........", "........", "..####..", "........", "........"}},
        {"gap of three stays",
         {".........", ".........", "..#...#..", ".........", "........."},
         {".........", ".........", "..#...#..", ".........", "........."}},
        {"corner pixel on its 2x2 window", {"#...", "....", "...."}, {"#...", "....", "...."}},
        {"corners of a frame fill", {"#.#", "...", "#.#"}, {"###", "###", "###"}},
        {"last column on its 2x3 window", {"...#", "....", "...#"}, {"...#", "...#", "...#"}},
        {"one row", {"#..#...#"}, {"####...#"}},
        {"one column", {"#", ".", "#", ".", ".", "."}, {"#", "#", "#", ".", ".", "."}},
    };
    for (const ClosingCase& c : cases) {
        const Picture got = Close(FromStrings(c.before));
        const Picture want = FromStrings(c.after);
        // The case name and both pictures are printed because a bare vector mismatch would not
        // show which shape went wrong.
        EXPECT_EQ(got.pixels, want.pixels)
            << c.name << "\ngot:\n"
            << ToStrings(got.pixels.data(), got.width, got.height) << "want:\n"
            << ToStrings(want.pixels.data(), want.width, want.height);
    }
}

TEST(Closing, NeverRemovesForeground) {
    // A checkerboard and a ragged blob: every foreground pixel survives.
    const Picture in =
        FromStrings({"#.#.#.#", ".#.#.#.", "#.#.#.#", "..###..", ".#####.", "..#.#.."});
    const Picture out = Close(in);
    // The check runs one way only: pixels that the closing adds are allowed, but a 0 in the input
    // must still be 0 in the output.
    for (std::size_t i = 0; i < in.pixels.size(); ++i)
        if (in.pixels[i] == 0) {
            EXPECT_EQ(out.pixels[i], 0) << i;
        }
}

std::vector<std::uint8_t> WhiteImage(std::int32_t w, std::int32_t h) {
    // The product is formed in 32 bits before the cast, so w * h must fit in an int32.
    return std::vector<std::uint8_t>(static_cast<std::size_t>(w * h), 255);
}

void FillBlock(std::vector<std::uint8_t>& img, std::int32_t w, std::int32_t x0, std::int32_t y0,
               std::int32_t bw, std::int32_t bh, std::uint8_t v) {
    // Nothing is clipped, so the block must lie inside the image. A start of 40 with a width of 11
    // covers columns 40 to 50, which puts the centre at 45.
    for (std::int32_t y = y0; y < y0 + bh; ++y)
        for (std::int32_t x = x0; x < x0 + bw; ++x) img[static_cast<std::size_t>(y * w + x)] = v;
}

TEST(ForegroundMap, DarkThresholdIs100) {
    // Inside a uniform block the gradient is 0, so only the dark rule can make
    // its centre foreground. Both blocks lie deeper than the band depth.
    const std::int32_t w = 140, h = 80;
    std::vector<std::uint8_t> img = WhiteImage(w, h);
    FillBlock(img, w, 40, 30, 11, 11, 99);
    FillBlock(img, w, 90, 30, 11, 11, 100);
    Buffer<std::uint8_t> map;
    BorderBands bands;
    ASSERT_EQ(PrepareForegroundMap(img.data(), w, h, map, &bands), 1);
    // Grey 99 and grey 100 sit on either side of the limit: the first centre becomes foreground
    // (0), the second stays background (255), so the comparison is strictly below 100.
    EXPECT_EQ(map[35 * w + 45], 0) << ToStrings(map.get(), w, h);
    EXPECT_EQ(map[35 * w + 95], 255) << ToStrings(map.get(), w, h);
    EXPECT_EQ(map[30 * w + 90], 0) << "the block's rim is an edge";
    for (std::int32_t side = 0; side < 4; ++side) {
        EXPECT_EQ(bands.bandWidth[side], 0);
        EXPECT_EQ(bands.edgeOffset[side], 0);
    }
    for (std::int32_t i = 0; i < w * h; ++i) ASSERT_TRUE(map[i] == 0 || map[i] == 255);
}

TEST(ForegroundMap, TopBandIsErased) {
    // A dark lid edge along the top of the page and two columns of content below.
    const std::int32_t w = 200, h = 300;
    std::vector<std::uint8_t> img = WhiteImage(w, h);
    FillBlock(img, w, 0, 0, w, 8, 0);
    // Single dark rows at 60, 63, 66 and so on up to 249 give the page content well below the lid.
    for (std::int32_t y = 60; y < 250; y += 3) {
        FillBlock(img, w, 40, y, 20, 1, 0);
        FillBlock(img, w, 140, y, 20, 1, 0);
    }
    Buffer<std::uint8_t> map;
    BorderBands bands;
    ASSERT_EQ(PrepareForegroundMap(img.data(), w, h, map, &bands), 1);
    // The limit is a quarter of the smaller side, here 200 / 4 = 50.
    EXPECT_GT(bands.count[kBorderTop], 50);
    const std::int32_t band = bands.bandWidth[kBorderTop];
    // The lid fills rows 0 to 7, so a narrower band would leave part of it in the map.
    ASSERT_GE(band, 8);
    ASSERT_LE(band, 25);
    EXPECT_EQ(bands.edgeOffset[kBorderTop], 0);
    // ASSERT rather than EXPECT stops at the first bad pixel, so the map is printed once and not
    // for each pixel.
    for (std::int32_t y = 0; y < band; ++y)
        for (std::int32_t x = 0; x < w; ++x)
            ASSERT_EQ(map[y * w + x], 255) << "row " << y << "\n" << ToStrings(map.get(), w, 70);
    // Row 90 is one of the drawn rows (60 + 10 * 3) and column 50 lies in the left block, so
    // erasing the band must not have touched it.
    EXPECT_EQ(map[90 * w + 50], 0);
    // The other sides stay below the quarter of the smaller side and keep no band.
    EXPECT_EQ(bands.bandWidth[kBorderLeft], 0);
    EXPECT_EQ(bands.bandWidth[kBorderBottom], 0);
}

TEST(ForegroundMap, TinyImagesAreSafe) {
    // The sizes go down to a single pixel and step across 25, the largest band width the test
    // above accepts.
    for (std::int32_t w : {1, 2, 3, 24, 25, 26})
        for (std::int32_t h : {1, 2, 24, 26}) {
            std::vector<std::uint8_t> img(static_cast<std::size_t>(w * h));
            // The cast wraps modulo 256, so index 7 gives 259 - 256 = 3. This mixes dark and light
            // values without a random source.
            for (std::size_t i = 0; i < img.size(); ++i) img[i] = static_cast<std::uint8_t>(i * 37);
            Buffer<std::uint8_t> map;
            BorderBands bands;
            ASSERT_EQ(PrepareForegroundMap(img.data(), w, h, map, &bands), 1) << w << "x" << h;
            for (std::int32_t i = 0; i < w * h; ++i) ASSERT_TRUE(map[i] == 0 || map[i] == 255);
        }
}

}  // namespace
