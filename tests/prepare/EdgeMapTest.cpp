// The Sobel edge map and its threshold, and the two-class split.
#include <gtest/gtest.h>

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "AutoCrop/prepare/Prepare.h"
#include "support/Pictures.h"

namespace {

// A working image drawn with one character per pixel, each standing for a
// grey value.
std::vector<std::uint8_t> Draw(const std::vector<std::string>& rows,
                               const std::map<char, std::uint8_t>& tones) {
    std::vector<std::uint8_t> p;
    for (const std::string& row : rows)
        for (char c : row) p.push_back(tones.at(c));
    return p;
}

struct EdgeCase {
    const char* name;
    std::vector<std::string> working;  // '.' = 0, '#' = 255, 'a' = 100, '3' = 30, 'm' = 137
    std::int32_t threshold;
    std::vector<std::string> edges;  // '#' = edge pixel (0), '.' = none (255)
};

const std::map<char, std::uint8_t> kTones = {
    {'.', 0}, {'#', 255}, {'a', 100}, {'3', 30}, {'m', 137}};

TEST(BuildEdgeMap, Thresholds) {
    const EdgeCase cases[] = {
        // One interior pixel next to a step 0 -> 255: gx = 1020, m = 255; the
        // only magnitude gives both means 255 and t = 510 / 3.
        {"step to 255, one interior pixel", {".##", ".##", ".##"}, 170, {"...", ".#.", "..."}},
        // A corner: gx = gy = 765, m = 270.4 saturates at 255.
        {"corner saturates", {"...", ".##", ".##"}, 170, {"...", ".#.", "..."}},
        // A step 0 -> 100: m = 100, t = 200 / 3.
        {"step to 100, one interior pixel", {".aa", ".aa", ".aa"}, 66, {"...", ".#.", "..."}},
        // Magnitude 255 on both sides of the step, 0 elsewhere: means 0 and 255.
        {"step to 255 in the middle",
         {"....####", "....####", "....####", "....####", "....####"},
         85,
         {"........", "...##...", "...##...", "...##...", "........"}},
        {"step to 100 in the middle",
         {"....aaaa", "....aaaa", "....aaaa", "....aaaa", "....aaaa"},
         33,
         {"........", "...##...", "...##...", "...##...", "........"}},
        // 90 interior pixels of magnitude 0 and 10 of magnitude 30 (the column
        // next to the bright first column): means 0 and 30, t = 10.
        {"90 of 0 and 10 of 30",
         {"3...........", "3...........", "3...........", "3...........", "3...........",
          "3...........", "3...........", "3...........", "3...........", "3...........",
          "3...........", "3..........."},
         10,
         {"............", ".#..........", ".#..........", ".#..........", ".#..........",
          ".#..........", ".#..........", ".#..........", ".#..........", ".#..........",
          ".#..........", "............"}},
        // One grey value: only magnitude 0, t = 0, and every pixel is an edge.
        {"one grey value",
         {"mmmmm", "mmmmm", "mmmmm", "mmmmm"},
         0,
         {"#####", "#####", "#####", "#####"}},
        // No interior pixel at all: t = 0, the whole map 0.
        {"1 x 1", {"#"}, 0, {"#"}},
        {"2 x 2", {".#", "#."}, 0, {"##", "##"}},
        {"width 2", {".#", "#.", ".#", "##", ".."}, 0, {"##", "##", "##", "##", "##"}},
        {"height 2", {"..##.#", "#.#.#."}, 0, {"######", "######"}},
        {"width 1", {".", "#", "a", "."}, 0, {"#", "#", "#", "#"}},
        {"height 1", {".#a.#"}, 0, {"#####"}},
    };
    for (const EdgeCase& c : cases) {
        SCOPED_TRACE(c.name);
        const std::vector<std::uint8_t> working = Draw(c.working, kTones);
        const Picture expected = FromStrings(c.edges);
        Guarded<std::uint8_t> map(working.size(), 77);
        const std::int32_t t =
            BuildEdgeMap(working.data(), map.data(), expected.height, expected.width);
        EXPECT_EQ(t, c.threshold);
        EXPECT_EQ(ToStrings(map.data(), expected.width, expected.height),
                  ToStrings(expected.pixels.data(), expected.width, expected.height));
        for (std::size_t i = 0; i < working.size(); ++i)
            ASSERT_TRUE(map.data()[i] == 0 || map.data()[i] == 255) << "pixel " << i;
        EXPECT_TRUE(map.GuardsIntact());
    }
}

TEST(BuildEdgeMap, HeightComesBeforeWidth) {
    // A 6 wide, 3 high image: read as 3 wide it would be a different picture.
    const std::vector<std::uint8_t> working = Draw({"...###", "...###", "...###"}, kTones);
    Guarded<std::uint8_t> map(working.size(), 77);
    EXPECT_EQ(BuildEdgeMap(working.data(), map.data(), 3, 6), 85);
    EXPECT_EQ(ToStrings(map.data(), 6, 3), "......\n..##..\n......\n");
    EXPECT_TRUE(map.GuardsIntact());
}

struct SplitCase {
    const char* name;
    std::vector<std::uint32_t> values;
    std::vector<std::uint32_t> counts;
    std::uint32_t first;
    std::uint32_t second;
};

TEST(SplitTwoClasses, WorkedLists) {
    const SplitCase cases[] = {
        {"empty", {}, {}, 0, 0},
        {"one entry", {7}, {3}, 7, 7},
        {"two entries", {9, 5}, {1, 100}, 9, 5},
        // The splits after the first and after the second entry both give 50:
        // an equal criterion does not move the split.
        {"tie stays in the middle", {10, 20, 30}, {1, 1, 1}, 10, 25},
        {"upward climb", {0, 1, 2, 3, 200, 210}, {50, 40, 30, 20, 5, 5}, 1, 205},
        {"downward climb", {0, 100, 101, 102, 103, 104}, {1, 1, 1, 1, 1, 1}, 0, 102},
        // The downward climb reaches split 1; the split above the middle beats
        // the middle but not split 1, so the climb upward does not move.
        {"upward must beat the downward best", {14, 24, 25, 28, 31}, {3, 4, 4, 5, 8}, 14, 27},
        // The downward climb stops at split 2 (J = 35.9, then 31.6 at split 1)
        // and the climb upward does not beat it; the best split overall, 5
        // (J = 37.1, means 13 and 32), lies beyond a dip and is not reached.
        {"a climb, not a full search", {1, 10, 15, 17, 20, 32}, {1, 1, 2, 2, 1, 1}, 5, 19},
        // A descending list as the band detectors pass it.
        {"descending", {200, 49, 25}, {50, 40, 10}, 200, 44},
    };
    for (const SplitCase& c : cases) {
        SCOPED_TRACE(c.name);
        const ClassMeans m = SplitTwoClasses(c.values.data(), c.counts.data(),
                                             static_cast<std::uint32_t>(c.values.size()));
        EXPECT_EQ(m.first, c.first);
        EXPECT_EQ(m.second, c.second);
    }
}

}  // namespace
