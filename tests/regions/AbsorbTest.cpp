// Absorption of overlapping regions: one drawn neighbour per case against a
// fitted square, the tilted quadrilateral's rounded bounds, the regions that are
// never tested, and injected allocation failures.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <string>
#include <vector>

#include "AutoCrop/pipeline/Types.h"
#include "AutoCrop/regions/Regions.h"
#include "support/AllocationFailure.h"
#include "support/Pictures.h"

namespace {

// Exercises region absorption on a 40 x 40 label image, where a region is both a record and a set
// of labelled pixels. A scene is built by adding records and filling rectangles, then copied where
// pixels are compared, and the absorbing region is passed by its index in the table. Afterwards
// the tests compare the returned value, the neighbour's state, the labels and the absorber's box.
// Boxes end one past their last pixel, whereas pixel rectangles and fitted corners are inclusive,
// so the two must not be mixed.
struct PixelRect {
    std::int32_t x0, y0, x1, y1;  // inclusive
};

struct Box {
    std::int32_t left, top, right, bottom;  // right and bottom: the box's ends
};

// Corners are stored top left, top right, bottom left, bottom right. The centre is passed in
// rather than derived, so a case can place it outside its own box. Fields not set here, such as
// the slope and the fitted corners, stay zero.
RegionRecord Record(std::uint32_t label, const Box& b, std::int32_t cx, std::int32_t cy,
                    std::int32_t state) {
    RegionRecord r{};
    r.cornerX[0] = r.cornerX[2] = b.left;
    r.cornerX[1] = r.cornerX[3] = b.right;
    r.cornerY[0] = r.cornerY[1] = b.top;
    r.cornerY[2] = r.cornerY[3] = b.bottom;
    r.centreX = cx;
    r.centreY = cy;
    // No + 1 is needed because right and bottom are ends: the square's box 10 to 31 gives 21 * 21
    // = 441.
    r.boxArea = (b.right - b.left) * (b.bottom - b.top);
    r.state = state;
    r.label = label;
    return r;
}

struct Scene {
    static constexpr std::int32_t kSize = 40;
    Scene() : labels(static_cast<std::size_t>(kSize * kSize), 0u) {}
    // A later fill overwrites earlier labels, so the order of calls decides who owns a shared
    // pixel.
    void Fill(std::uint32_t label, const PixelRect& p) {
        for (std::int32_t y = p.y0; y <= p.y1; ++y)
            for (std::int32_t x = p.x0; x <= p.x1; ++x) At(x, y) = label;
    }
    // Row-major and without a bounds check: (10, 30) is element 1210, but x = 40 would silently
    // land in the next row.
    std::uint32_t& At(std::int32_t x, std::int32_t y) {
        return labels[static_cast<std::size_t>(y * kSize + x)];
    }
    std::int32_t Absorb(std::int32_t index) {
        return AbsorbOverlappingRegions(regions.data(), index,
                                        static_cast<std::int32_t>(regions.size()), labels.data(),
                                        kSize, kSize);
    }
    // Each comparison adds 0 or 1 to the count.
    std::size_t CountLabel(std::uint32_t label) const {
        std::size_t n = 0;
        for (std::uint32_t v : labels) n += v == label;
        return n;
    }
    std::string Picture() const { return LabelsToStrings(labels.data(), kSize, kSize); }
    std::vector<std::uint32_t> labels;
    std::vector<RegionRecord> regions;
};

// The absorbing region 1: fitted square (10,10) .. (30,30), slope 0, its box the
// square's pixels, a frame of its pixels along the square's sides.
void AddSquare(Scene* s) {
    // The box ends at 31 because the last pixel is 30, while the fitted corners below name pixel
    // 30 itself.
    RegionRecord r = Record(1, {10, 10, 31, 31}, 20, 20, Fitted);
    r.fitCorners[0] = {10, 10};
    r.fitCorners[1] = {30, 10};
    r.fitCorners[2] = {10, 30};
    r.fitCorners[3] = {30, 30};
    s->regions.push_back(r);
    // The four sides share their corner pixels, so the frame holds 4 * 21 - 4 = 80 pixels.
    s->Fill(1, {10, 10, 30, 10});
    s->Fill(1, {10, 30, 30, 30});
    s->Fill(1, {10, 10, 10, 30});
    s->Fill(1, {30, 10, 30, 30});
}

// Each box side is stored in two corners; checking all eight values also catches a box whose
// corners were only partly updated.
bool SameBox(const RegionRecord& r, const Box& b) {
    return r.cornerX[0] == b.left && r.cornerX[2] == b.left && r.cornerX[1] == b.right &&
           r.cornerX[3] == b.right && r.cornerY[0] == b.top && r.cornerY[1] == b.top &&
           r.cornerY[2] == b.bottom && r.cornerY[3] == b.bottom;
}

// OnlyRemoved means the neighbour is marked Removed, yet its pixels keep their label, the
// absorber's box does not grow and the call returns 0.
enum class Outcome { Untouched, Absorbed, OnlyRemoved };

struct Case {
    const char* name;
    Box box;
    std::int32_t cx, cy;
    std::vector<PixelRect> pixels;
    std::int32_t state;
    Outcome outcome;
};

TEST(AbsorbOverlappingRegions, VerdictsAgainstAFittedSquare) {
    // The pixels are placed to isolate one condition each. With two corners inside, the
    // neighbour's pixels start at column 32, outside the square, so the corners alone decide. With
    // one corner or only an edge inside, the paired cases differ just in a single pixel within the
    // square, and that pixel turns Untouched into Absorbed.
    const std::vector<Case> cases = {
        {"centre inside, no corner inside",
         {5, 5, 36, 36},
         20,
         20,
         {{5, 5, 34, 7}},
         Fitted,
         Outcome::Absorbed},
        {"two corners inside",
         {25, 12, 37, 20},
         31,
         16,
         {{32, 12, 36, 19}},
         Unfitted,
         Outcome::Absorbed},
        {"one corner and an own pixel inside",
         {26, 26, 38, 38},
         32,
         32,
         {{28, 28, 28, 28}, {33, 33, 36, 36}},
         Fitted,
         Outcome::Absorbed},
        {"one corner, no own pixel inside",
         {26, 26, 38, 38},
         32,
         32,
         {{33, 33, 36, 36}},
         Fitted,
         Outcome::Untouched},
        {"a corner on the square's corner counts",
         {30, 30, 38, 38},
         34,
         34,
         {{30, 30, 30, 30}, {32, 32, 36, 36}},
         Small,
         Outcome::Absorbed},
        {"box edge inside and an own pixel inside",
         {5, 28, 36, 38},
         20,
         33,
         {{20, 29, 20, 29}, {12, 32, 28, 36}},
         Line,
         Outcome::Absorbed},
        {"box edge inside, no own pixel inside",
         {5, 28, 36, 38},
         20,
         33,
         {{12, 32, 28, 36}},
         Line,
         Outcome::Untouched},
        {"whole box inside, centre outside",
         {12, 12, 28, 28},
         35,
         35,
         {{13, 13, 27, 27}},
         Fitted,
         Outcome::OnlyRemoved},
        {"removed regions are not tested",
         {12, 12, 28, 28},
         20,
         20,
         {{13, 13, 27, 27}},
         Removed,
         Outcome::Untouched},
        {"wholly outside",
         {32, 32, 38, 38},
         35,
         35,
         {{33, 33, 37, 37}},
         Fitted,
         Outcome::Untouched},
    };
    for (const Case& c : cases) {
        Scene s;
        AddSquare(&s);
        s.regions.push_back(Record(2, c.box, c.cx, c.cy, c.state));
        for (const PixelRect& p : c.pixels) s.Fill(2, p);
        // Copied after all fills, since a neighbour's fill can take over frame pixels: the one
        // starting at (30, 30) leaves label 1 with 79 of its 80.
        const Scene before = s;

        const std::int32_t result = s.Absorb(0);
        // Placed after the call so that the trace can show the labels from both before and after
        // it.
        SCOPED_TRACE(std::string(c.name) + "\n" + before.Picture() + "after:\n" + s.Picture());

        const RegionRecord& absorber = s.regions[0];
        const RegionRecord& other = s.regions[1];
        EXPECT_EQ(absorber.state, Fitted);  // never tested against itself
        switch (c.outcome) {
            case Outcome::Absorbed: {
                EXPECT_EQ(result, 1);
                EXPECT_EQ(other.state, Removed);
                EXPECT_EQ(s.CountLabel(2), 0u);
                // Relabelling must neither lose nor invent pixels, so the absorber ends with the
                // sum of both earlier counts.
                EXPECT_EQ(s.CountLabel(1), before.CountLabel(1) + before.CountLabel(2));
                // The union of both boxes: a neighbour of 25, 12 to 37, 20 stretches the square's
                // box to 10, 10 to 37, 31.
                const Box grown = {std::min(10, c.box.left), std::min(10, c.box.top),
                                   std::max(31, c.box.right), std::max(31, c.box.bottom)};
                EXPECT_TRUE(SameBox(absorber, grown));
                break;
            }
            case Outcome::OnlyRemoved:
                EXPECT_EQ(result, 0);
                EXPECT_EQ(other.state, Removed);
                EXPECT_EQ(s.labels, before.labels);
                EXPECT_TRUE(SameBox(absorber, {10, 10, 31, 31}));
                break;
            case Outcome::Untouched:
                EXPECT_EQ(result, 0);
                EXPECT_EQ(other.state, c.state);
                EXPECT_EQ(s.labels, before.labels);
                EXPECT_TRUE(SameBox(absorber, {10, 10, 31, 31}));
                break;
        }
        // The fitted rectangle, centre and pixel count of the absorber stay.
        EXPECT_EQ(absorber.fitCorners[3].x, 30);
        // The centre is not recomputed from the grown box; it stays where the square put it.
        EXPECT_EQ(absorber.centreX, 20);
    }
}

TEST(AbsorbOverlappingRegions, TiltedQuadrilateralUsesRoundedBounds) {
    // Slope 0.5 through (20,10), (36,18) and (15,20): at column 30 the top bound
    // is 15 and the bottom bound 27.5, which rounds toward zero to 27; in row 20
    // the left and right bounds are 15 and 35. The
    // neighbour's box covers the image, with no corner or edge point inside.
    struct CentreCase {
        std::int32_t cx, cy;
        bool absorbed;
    };
    const std::vector<CentreCase> cases = {
        {30, 14, false}, {30, 15, true}, {30, 16, true}, {30, 27, true},  {30, 28, false},
        {14, 20, false}, {15, 20, true}, {35, 20, true}, {36, 20, false},
    };
    for (const CentreCase& c : cases) {
        Scene s;
        RegionRecord r = Record(1, {15, 10, 37, 28}, 26, 19, Fitted);
        // The slope has to agree with the corners: from (20,10) to (36,18) it is 8 / 16 = 0.5.
        r.slope = 0.5;
        r.fitCorners[0] = {20, 10};
        r.fitCorners[1] = {36, 18};
        r.fitCorners[2] = {15, 20};
        r.fitCorners[3] = {31, 28};
        s.regions.push_back(r);
        // All of this box's sides run outside the quadrilateral, and so do the pixels filled
        // below, which leaves the centre as the only thing that can decide.
        s.regions.push_back(Record(2, {1, 1, 39, 39}, c.cx, c.cy, Fitted));
        s.Fill(2, {2, 2, 3, 3});
        const std::int32_t result = s.Absorb(0);
        EXPECT_EQ(result, c.absorbed ? 1 : 0) << "centre " << c.cx << "," << c.cy;
        EXPECT_EQ(s.regions[1].state, c.absorbed ? Removed : Fitted)
            << "centre " << c.cx << "," << c.cy;
    }
}

TEST(AbsorbOverlappingRegions, TestsEveryOtherLiveRegionInIndexOrder) {
    // The absorber sits in the middle of the table; the regions before and after
    // it are absorbed, a removed one is skipped, and the box grows to cover all.
    Scene s;
    // Added before the square, so the absorber has index 1 here although its label is also 1; the
    // index is a table position, not label - 1.
    s.regions.push_back(Record(2, {2, 14, 12, 18}, 7, 16, Fitted));  // two corners inside
    AddSquare(&s);
    s.regions.push_back(Record(3, {12, 12, 28, 28}, 20, 20, Removed));
    s.regions.push_back(Record(4, {20, 25, 34, 36}, 27, 30, Unfitted));  // centre inside
    s.Fill(2, {2, 14, 11, 17});
    s.Fill(3, {13, 13, 14, 14});
    s.Fill(4, {21, 33, 33, 35});
    const std::size_t twos = s.CountLabel(2), fours = s.CountLabel(4);
    // Counted after the fills, because region 2 covers four pixels of the square's left side: 76
    // ones, 40 twos and 39 fours make 155 in the end.
    const std::size_t ones = s.CountLabel(1);

    // Two regions are absorbed, yet the result is 1: it tells whether anything was absorbed, not
    // how many.
    EXPECT_EQ(s.Absorb(1), 1);
    SCOPED_TRACE(s.Picture());
    EXPECT_EQ(s.regions[0].state, Removed);
    EXPECT_EQ(s.regions[2].state, Removed);
    EXPECT_EQ(s.regions[3].state, Removed);
    EXPECT_EQ(s.CountLabel(3), 4u);
    EXPECT_EQ(s.CountLabel(1), ones + twos + fours);
    // Left 2 comes from region 2, top 10 from the square, right 34 and bottom 36 from region 4.
    // The removed region contributes nothing.
    EXPECT_TRUE(SameBox(s.regions[1], {2, 10, 34, 36}));
}

TEST(AbsorbOverlappingRegions, AllocationFailureChangesNothing) {
    // Each of the first four allocations fails in turn, and each time the call must return 0
    // before changing labels, states or boxes.
    for (std::int64_t nth = 1; nth <= 4; ++nth) {
        Scene s;
        AddSquare(&s);
        s.regions.push_back(Record(2, {5, 5, 36, 36}, 20, 20, Fitted));
        s.Fill(2, {5, 5, 34, 7});
        const Scene before = s;
        std::int32_t result;
        {
            // The guard covers the call alone. The scene and its copy are built before it, and the
            // checks run after it ends, so their own allocations are not the ones made to fail.
            AllocationFailureGuard guard(nth);
            result = s.Absorb(0);
        }
        EXPECT_EQ(result, 0) << "allocation " << nth;
        EXPECT_EQ(s.labels, before.labels) << "allocation " << nth;
        EXPECT_EQ(s.regions[1].state, Fitted) << "allocation " << nth;
        EXPECT_TRUE(SameBox(s.regions[0], {10, 10, 31, 31})) << "allocation " << nth;
    }
    // Without a failure the same scene is absorbed.
    Scene s;
    AddSquare(&s);
    s.regions.push_back(Record(2, {5, 5, 36, 36}, 20, 20, Fitted));
    // No pixels carry label 2 in this scene; the centre (20, 20) inside the square is enough for a
    // result of 1.
    EXPECT_EQ(s.Absorb(0), 1);
}

}  // namespace
