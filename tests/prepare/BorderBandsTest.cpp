// Border-band detectors: one table of maps, each run on all four sides.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "AutoCrop/prepare/Prepare.h"
#include "support/Pictures.h"

namespace {

constexpr std::int32_t kDepth = 25;

struct Map {
    std::int32_t width = 0;
    std::int32_t height = 0;
    std::vector<std::uint8_t> pixels;  // 0 = edge pixel, 255 = none
    std::uint8_t& at(std::int32_t x, std::int32_t y) {
        return pixels[static_cast<std::size_t>(y) * static_cast<std::size_t>(width) +
                      static_cast<std::size_t>(x)];
    }
    std::uint8_t at(std::int32_t x, std::int32_t y) const {
        return pixels[static_cast<std::size_t>(y) * static_cast<std::size_t>(width) +
                      static_cast<std::size_t>(x)];
    }
};

// A band of edge rows at the top, blank rows down to contentFrom, and from
// there to contentTo edge pixels at x = 50 and x = 150.
Map TopBandMap(std::int32_t width, std::int32_t height, std::int32_t band, std::int32_t contentFrom,
               std::int32_t contentTo) {
    Map m{width, height,
          std::vector<std::uint8_t>(
              static_cast<std::size_t>(width) * static_cast<std::size_t>(height), 255)};
    for (std::int32_t y = 0; y < band; ++y)
        for (std::int32_t x = 0; x < width; ++x) m.at(x, y) = 0;
    for (std::int32_t y = contentFrom; y <= contentTo; ++y) {
        m.at(50, y) = 0;
        m.at(150, y) = 0;
    }
    return m;
}

Map MirrorTopBottom(const Map& m) {
    Map r{m.width, m.height, m.pixels};
    for (std::int32_t y = 0; y < m.height; ++y)
        for (std::int32_t x = 0; x < m.width; ++x) r.at(x, y) = m.at(x, m.height - 1 - y);
    return r;
}

Map MirrorLeftRight(const Map& m) {
    Map r{m.width, m.height, m.pixels};
    for (std::int32_t y = 0; y < m.height; ++y)
        for (std::int32_t x = 0; x < m.width; ++x) r.at(x, y) = m.at(m.width - 1 - x, y);
    return r;
}

Map Transpose(const Map& m) {
    Map r{m.height, m.width, m.pixels};
    for (std::int32_t y = 0; y < r.height; ++y)
        for (std::int32_t x = 0; x < r.width; ++x) r.at(x, y) = m.at(y, x);
    return r;
}

using Detector = std::int32_t (*)(const std::uint8_t*, std::int32_t, std::int32_t, std::int32_t,
                                  std::int32_t*);

struct Side {
    const char* name;
    Detector detect;
    Map (*orient)(const Map&);  // turns a top-band map into this side's map
};

const Side kSides[] = {
    {"top", FindTopBand, [](const Map& m) { return m; }},
    {"bottom", FindBottomBand, MirrorTopBottom},
    {"left", FindLeftBand, Transpose},
    {"right", FindRightBand, [](const Map& m) { return MirrorLeftRight(Transpose(m)); }},
};

struct Result {
    std::int32_t band;
    std::int32_t offset;
};

Result Detect(const Side& side, const Map& map, std::int32_t depth = kDepth) {
    Result r{-99, -7};
    r.band = side.detect(map.pixels.data(), map.width, map.height, depth, &r.offset);
    return r;
}

struct BandCase {
    const char* name;
    std::int32_t band;         // edge rows at the top
    std::int32_t contentFrom;  // first content row
    std::int32_t bandWidth;
    std::int32_t edgeOffset;
};

TEST(BorderBands, SameResultOnEverySide) {
    const BandCase cases[] = {
        {"band of 10", 10, 60, 10, 0},
        {"band of 3, content from row 12", 3, 12, 3, 0},
        // The blank run starts at row 30, deeper than depth: the band is 0.
        {"band of 30", 30, 60, 0, 0},
        {"no band", 0, 60, -1, 60},
    };
    for (const BandCase& c : cases) {
        const Map top = TopBandMap(200, 300, c.band, c.contentFrom, 249);
        for (const Side& side : kSides) {
            SCOPED_TRACE(std::string(c.name) + ", " + side.name);
            const Result r = Detect(side, side.orient(top));
            EXPECT_EQ(r.band, c.bandWidth);
            EXPECT_EQ(r.offset, c.edgeOffset);
        }
    }
}

TEST(BorderBands, EdgeFreeMap) {
    const Map top = TopBandMap(200, 300, 0, 300, 0);
    for (const Side& side : kSides) {
        SCOPED_TRACE(side.name);
        const Result r = Detect(side, side.orient(top));
        EXPECT_EQ(r.band, -1);
        EXPECT_EQ(r.offset, 100);
    }
}

TEST(BorderBands, FortyRowMapReadsOnlyItsRows) {
    // Lines 40 .. 99 lie beyond the image; the map's vector is exactly the size
    // of the image, so a read past it shows under the address sanitizer.
    const Map top = TopBandMap(200, 40, 5, 20, 39);
    for (const Side& side : {kSides[0], kSides[1]}) {
        SCOPED_TRACE(side.name);
        const Result r = Detect(side, side.orient(top));
        EXPECT_EQ(r.band, 5);
        EXPECT_EQ(r.offset, 0);
    }
}

TEST(BorderBands, LinesNoLongerThanDepthAreBlank) {
    // Full of edge pixels, but lines of 25 or fewer positions scan nothing.
    struct Size {
        std::int32_t lineLength;
        std::int32_t lines;
    };
    for (const Size size : {Size{25, 300}, Size{10, 300}, Size{1, 300}, Size{25, 40}, Size{2, 2}}) {
        Map top{size.lineLength, size.lines,
                std::vector<std::uint8_t>(static_cast<std::size_t>(size.lineLength) *
                                              static_cast<std::size_t>(size.lines),
                                          0)};
        for (const Side& side : kSides) {
            SCOPED_TRACE(std::string(side.name) + ", lines of " + std::to_string(size.lineLength));
            const Result r = Detect(side, side.orient(top));
            EXPECT_EQ(r.band, -1);
            EXPECT_EQ(r.offset, 100);
        }
    }
}

TEST(BorderBands, TinyAndOddMapsStayInRange) {
    // Every small size, edge pixels in a checkerboard and all over, several
    // depths: the result is -1 .. depth and the offset 0 .. 100.
    for (std::int32_t h = 1; h <= 6; ++h) {
        for (std::int32_t w = 1; w <= 6; ++w) {
            for (std::int32_t depth : {0, 1, 2, 25}) {
                for (int fill = 0; fill < 2; ++fill) {
                    Map m{w, h, std::vector<std::uint8_t>(static_cast<std::size_t>(w * h), 0)};
                    if (fill == 1)
                        for (std::int32_t y = 0; y < h; ++y)
                            for (std::int32_t x = 0; x < w; ++x)
                                m.at(x, y) = (x + y) % 2 == 0 ? 0 : 255;
                    for (const Side& side : kSides) {
                        const Result r = Detect(side, m, depth);
                        EXPECT_TRUE(r.band >= -1 && r.band <= depth && r.offset >= 0 &&
                                    r.offset <= 100)
                            << side.name << " " << w << " x " << h << " depth " << depth
                            << ": band " << r.band << ", offset " << r.offset << "\n"
                            << ToStrings(m.pixels.data(), w, h);
                    }
                }
            }
        }
    }
}

struct Segment {
    std::int32_t rows;
    std::vector<std::int32_t> edgeColumns;  // empty: a blank row; {-1}: a whole edge row
};

// A 200 x 300 map drawn as runs of equal rows from the top; rows below the
// last run are blank.
Map SegmentMap(const std::vector<Segment>& rows) {
    Map m{200, 300, std::vector<std::uint8_t>(200 * 300, 255)};
    std::int32_t y = 0;
    for (const Segment& seg : rows)
        for (std::int32_t k = 0; k < seg.rows; ++k, ++y)
            for (std::int32_t x = 0; x < m.width; ++x)
                for (std::int32_t e : seg.edgeColumns)
                    if (e == -1 || e == x) m.at(x, y) = 0;
    return m;
}

TEST(BorderBands, SidesReadTheirOwnProfiles) {
    // Edge pixels within depth of a line's far end are seen by the forward scan
    // alone (first edge), those within depth of its near end by the backward
    // scan alone (gap to the far end). Rows skip blank lines on the gap, columns
    // on the first edge; the bottom detector alone walks searches B and C from
    // line 0 instead of from the edge offset.
    const struct {
        const char* name;
        std::vector<Segment> rows;  // from the top
        Result expected[4];         // top, bottom, left, right
    } cases[] = {
        {"far-end pixels before the band",
         {{5, {190}}, {10, {-1}}, {45, {}}, {190, {50, 150}}, {50, {}}},
         {{15, 5}, {15, 5}, {15, 0}, {15, 0}}},
        {"near-end pixels before the band",
         {{5, {5}}, {10, {-1}}, {45, {}}, {190, {50, 150}}, {50, {}}},
         {{15, 0}, {15, 0}, {15, 5}, {15, 5}}},
        // Rows 10 .. 19 hold one pixel at x = 175, just past the backward scan:
        // only search C (first edge, means 200 and 175, threshold 199) sees them.
        // From the edge offset 5 it finds the jump at row 20 and widens the band;
        // from line 0 the far-end pixels of rows 0 .. 4 (190) end it at row 5.
        {"search C from the offset or from line 0",
         {{5, {190}}, {5, {5}}, {10, {175}}, {280, {}}},
         {{20, 5}, {5, 5}, {5, 0}, {5, 0}}},
    };
    for (const auto& c : cases) {
        const Map top = SegmentMap(c.rows);
        for (std::size_t k = 0; k < 4; ++k) {
            SCOPED_TRACE(std::string(c.name) + ", " + kSides[k].name);
            const Result r = Detect(kSides[k], kSides[k].orient(top));
            EXPECT_EQ(r.band, c.expected[k].band);
            EXPECT_EQ(r.offset, c.expected[k].offset);
        }
    }
}

TEST(BorderBands, SearchesOnTheTopAndBottom) {
    // Profiles of a row: edge count and first edge from x = 25 on, the gap to
    // the far end from x = 174 down to 0. Rows below the runs are blank.
    const struct {
        const char* name;
        std::vector<Segment> rows;
        Result expected;
    } cases[] = {
        // Edge counts 4 (15 rows) and 1 (30 rows): floor 1 + 3 / 4 = 1, so no
        // line within depth is below it; the blank run at row 45 is too deep.
        {"sparse edges all through the depth", {{15, {0, 40, 80, 120, 160}}, {30, {108}}}, {0, 0}},
        // Search B (gaps 111, 190, then 200; means 199 and 111, threshold 197)
        // jumps at row 14; search C (first edges 88 then 200) at row 5, which
        // does not narrow the band.
        {"search C only widens", {{5, {88}}, {9, {9}}}, {14, 0}},
        // Gaps: 185 in rows 0 .. 5, 200 in rows 6 .. 14, 25 below: means 198
        // and 25, a = 172, threshold 198 - 26 / 2 = 185. Rows equal to it are
        // neither band nor margin, so rows 6 .. 13 end no walk; the blank run at
        // row 0 and the count line 0 give 0.
        {"a value equal to the threshold", {{6, {14}}, {8, {}}, {1, {199}}, {15, {-1}}}, {0, 0}},
        // Rows 0 .. 12 are blank (their pixel at 185 lies in the skipped far
        // end): s = 13. Search C over 87 lines: means 198 and 25, a = 16604 / 87
        // = 190, threshold 194, so the first edges 184 of rows 17 .. 22 count as
        // band and the jump is at row 23 (with a taken over 100 lines it would
        // be at row 17).
        {"the mean over the lines from the offset", {{13, {185}}, {4, {-1}}, {6, {184}}}, {23, 13}},
    };
    for (const auto& c : cases) {
        const Map top = SegmentMap(c.rows);
        for (const Side& side : {kSides[0], kSides[1]}) {
            SCOPED_TRACE(std::string(c.name) + ", " + side.name);
            const Result r = Detect(side, side.orient(top));
            EXPECT_EQ(r.band, c.expected.band);
            EXPECT_EQ(r.offset, c.expected.offset);
        }
    }
}

}  // namespace
