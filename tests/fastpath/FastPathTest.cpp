// The fast paths against the straightforward forms they stand beside: every
// intermediate image, map, table and trace line must be bit-identical. Stage by
// stage on random inputs of awkward sizes, and the whole run on generated scans
// of every kind at many resolutions (most of them small, so that the suite stays
// quick).
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "AutoCrop/geometry/Geometry.h"
#include "AutoCrop/pipeline/Pipeline.h"
#include "AutoCrop/prepare/Prepare.h"
#include "AutoCrop/reference/Reference.h"
#include "AutoCrop/regions/Regions.h"
#include "support/AllocationFailure.h"
#include "support/Pictures.h"
#include "support/RunCapture.h"
#include "tools/scangen/ScanGenerator.h"

namespace {

using runcapture::Random;
using runcapture::RunResult;
using runcapture::Size;

// The first differing index, or -1.
template <class T>
std::int64_t FirstDifference(const T* a, const T* b, std::size_t n) {
    // Gives the index instead of a yes or no, so that a failed assertion shows where the buffers
    // part. For an image of width w, index i is column i % w of row i / w.
    for (std::size_t i = 0; i < n; ++i)
        if (a[i] != b[i]) return static_cast<std::int64_t>(i);
    return -1;
}

// Declared early because the region stages draw their scans from it too; the definition stands
// with the whole runs.
ScanSpec VariedSpec(std::uint32_t index);

// ---- working image --------------------------------------------------------

// The straightforward working image: the grey image at source size, then the
// copy (equal sizes) or the resampling.
std::vector<std::uint8_t> ReferenceWorking(const std::vector<std::uint8_t>& src, std::int32_t w,
                                           std::int32_t h, std::int32_t bits, std::int32_t dw,
                                           std::int32_t dh) {
    std::vector<std::uint8_t> out(Size(dw, dh), 0);
    EXPECT_EQ(MakeWorkingImageReference(src.data(), w, h, bits, out.data(), dw, dh), 1);
    return out;
}

TEST(FastWorkingImage, MatchesGreyThenResampleOnRandomSources) {
    Random rnd{11};
    for (int round = 0; round < 400; ++round) {
        // Even rounds use three bytes per pixel and odd rounds one, so both source formats get 200
        // rounds.
        const std::int32_t bits = round % 2 == 0 ? 24 : 8;
        const std::int32_t w = rnd.Int(1, 70), h = rnd.Int(1, 70);
        // Shrinking, enlarging, equal sizes and 1-pixel targets.
        std::int32_t dw = rnd.Int(1, 90), dh = rnd.Int(1, 90);
        // The two overrides can meet: in rounds 0, 77, 154 and so on the width becomes 1 while the
        // height stays equal to the source's. The order matters, since the equal-size case would
        // otherwise undo the 1-pixel width.
        if (round % 7 == 0) dw = w, dh = h;
        if (round % 11 == 0) dw = 1;
        std::vector<std::uint8_t> src(Size(w, h) * static_cast<std::size_t>(bits / 8));
        // Mostly bright values, where the tone table is not flat.
        for (std::uint8_t& b : src)
            b = static_cast<std::uint8_t>(rnd.Next() % 4 == 0 ? rnd.Int(0, 255)
                                                              : rnd.Int(150, 255));
        const std::vector<std::uint8_t> expected = ReferenceWorking(src, w, h, bits, dw, dh);
        std::vector<std::uint8_t> got(Size(dw, dh), 0);
        ASSERT_EQ(MakeWorkingImage(src.data(), w, h, bits, got.data(), dw, dh), 1);
        ASSERT_EQ(FirstDifference(got.data(), expected.data(), got.size()), -1)
            << w << "x" << h << " -> " << dw << "x" << dh << " at " << bits << " bits";
    }
}

TEST(FastWorkingImage, OtherPixelSizesWriteNothing) {
    // An 8 x 8 source at 32 bits would need 256 bytes and this one has 64, so the call must return
    // without reading the whole image. The result is still 1, and the fill value 77 shows that the
    // output was left alone.
    const std::vector<std::uint8_t> src(64, 0);
    std::vector<std::uint8_t> out(16, 77);
    EXPECT_EQ(MakeWorkingImage(src.data(), 8, 8, 32, out.data(), 4, 4), 1);
    EXPECT_EQ(out, std::vector<std::uint8_t>(16, 77));
}

TEST(FastWorkingImage, FailedScratchIsReported) {
    const std::vector<std::uint8_t> src(300, 200);
    std::vector<std::uint8_t> out(25, 77);
    // Each pass arms the injected failure at a later allocation, so both scratch allocations of
    // this 10 x 10 to 5 x 5 case must report -1.
    for (std::int64_t k = 1; k <= 2; ++k) {
        SetAllocationFailure(k);
        // A non-fatal check, so that a mismatch still reaches the call below that switches the
        // injection off; otherwise later tests would inherit it.
        EXPECT_EQ(MakeWorkingImage(src.data(), 10, 10, 24, out.data(), 5, 5), -1) << k;
    }
    SetAllocationFailure(0);
}

// ---- edge map, closing, foreground ------------------------------------------

// A working image with smooth areas, steps and noise of the given strength.
std::vector<std::uint8_t> RandomWorking(Random& rnd, std::int32_t w, std::int32_t h,
                                        std::int32_t noise) {
    std::vector<std::uint8_t> img(Size(w, h));
    // The split may be 0 or w, which gives an image without the bright area or one with nothing
    // else.
    const std::int32_t split = rnd.Int(0, w);
    for (std::int32_t y = 0; y < h; ++y)
        for (std::int32_t x = 0; x < w; ++x) {
            // Left of the split the base is a flat 230; right of it each pixel picks 0, 60, 120 or
            // 180 on its own. With noise 255 the sum can run from -255 to 435, hence the clamp
            // before the cast to a byte.
            std::int32_t v = x < split ? 230 : rnd.Int(0, 3) * 60;
            v += rnd.Int(-noise, noise);
            img[Size(w, y) + static_cast<std::size_t>(x)] =
                static_cast<std::uint8_t>(v < 0 ? 0 : (v > 255 ? 255 : v));
        }
    return img;
}

TEST(FastEdgeMap, MatchesTheReferenceOnRandomImages) {
    Random rnd{5};
    for (int round = 0; round < 300; ++round) {
        const std::int32_t w = rnd.Int(1, 60), h = rnd.Int(1, 60);
        // Every third round uses the full noise range, which drives many pixels to 0 or 255 and
        // gives steep gradients; the others stay at 40 or below.
        const std::int32_t noise = round % 3 == 0 ? 255 : rnd.Int(0, 40);
        const std::vector<std::uint8_t> img = RandomWorking(rnd, w, h, noise);
        // The two outputs start with different fill values, so a pixel that both forms forget to
        // write, such as one on the border, shows up as a difference.
        std::vector<std::uint8_t> expected(Size(w, h), 7), got(Size(w, h), 9);
        // The edge map functions take the height before the width, unlike the other stages here.
        // Swapping them would go unnoticed on square images.
        const std::int32_t te = BuildEdgeMapReference(img.data(), expected.data(), h, w);
        const std::int32_t tg = BuildEdgeMap(img.data(), got.data(), h, w);
        ASSERT_EQ(tg, te) << w << "x" << h;
        ASSERT_EQ(FirstDifference(got.data(), expected.data(), got.size()), -1) << w << "x" << h;
    }
}

// The staircase tables against the formula, for every squared gradient a 3 x 3
// Sobel window can give (0 ... 2 x 1020^2).
TEST(FastEdgeMap, MagnitudeOfEverySquaredGradient) {
    // Each gradient component reaches at most 4 x 255 = 1020, so the largest squared sum is
    // 2,080,800. The magnitude is a quarter of the root, and from 1020^2 = 1,040,400 upwards it is
    // 255 or more and must saturate.
    const std::int32_t largest = 2 * 1020 * 1020;
    // One entry more than the largest value, because both 0 and the maximum are tested; index and
    // squared gradient are the same number.
    std::vector<std::int32_t> squared(static_cast<std::size_t>(largest) + 1);
    for (std::int32_t q = 0; q <= largest; ++q) squared[static_cast<std::size_t>(q)] = q;
    std::vector<std::uint8_t> got(squared.size());
    EdgeMagnitudes(squared.data(), got.data(), squared.size());
    for (std::int32_t q = 0; q <= largest; ++q) {
        const double m = std::sqrt(static_cast<double>(q)) / 4.0;
        const std::int32_t expected = m >= 255.0 ? 255 : RoundToNearest(m);
        ASSERT_EQ(got[static_cast<std::size_t>(q)], expected) << "squared gradient " << q;
    }
}

TEST(FastClosing, InPlaceMatchesTheTwoBufferPass) {
    Random rnd{8};
    for (int round = 0; round < 300; ++round) {
        const std::int32_t w = rnd.Int(1, 50), h = rnd.Int(1, 50);
        const std::uint32_t density = static_cast<std::uint32_t>(rnd.Int(1, 30));
        std::vector<std::uint8_t> map(Size(w, h));
        // 0 is foreground and 255 background; between 1 and 30 percent of the pixels are set,
        // sparse enough to leave gaps for the closing to fill.
        for (std::uint8_t& b : map) b = rnd.Next() % 100 < density ? 0 : 255;
        std::vector<std::uint8_t> expected = map, scratchA(map.size(), 3);
        ClosingPassReference(expected.data(), scratchA.data(), w, h);
        // The scratch buffers hold different garbage, 3 for the reference and 5 here, so a pass
        // that reads scratch before writing it gives a different map. Only the map is compared, as
        // the scratch contents are not part of the result.
        std::vector<std::uint8_t> got = map, scratch(map.size(), 5);
        ClosingPass(got.data(), scratch.data(), w, h);
        ASSERT_EQ(FirstDifference(got.data(), expected.data(), got.size()), -1)
            << w << "x" << h << "\n"
            << ToStrings(map.data(), w, h) << "\n"
            << ToStrings(expected.data(), w, h) << "\n"
            << ToStrings(got.data(), w, h);
    }
}

// Non-fatal checks, so that one failure lists all the sides and fields that differ.
void ExpectSameBands(const BorderBands& a, const BorderBands& b) {
    for (int s = 0; s < 4; ++s) {
        EXPECT_EQ(a.count[s], b.count[s]) << "side " << s;
        EXPECT_EQ(a.bandWidth[s], b.bandWidth[s]) << "side " << s;
        EXPECT_EQ(a.edgeOffset[s], b.edgeOffset[s]) << "side " << s;
    }
}

TEST(FastForeground, MatchesTheReferenceOnRandomImages) {
    Random rnd{21};
    for (int round = 0; round < 150; ++round) {
        const std::int32_t w = rnd.Int(1, 120), h = rnd.Int(1, 120);
        const std::vector<std::uint8_t> img = RandomWorking(rnd, w, h, rnd.Int(0, 60));
        Buffer<std::uint8_t> expected, got;
        BorderBands be{}, bg{};
        // Different starting values: if neither form stored its result here, the comparison below
        // would fail instead of passing by accident.
        std::int32_t te = -5, tg = -6;
        ASSERT_EQ(PrepareForegroundMapReference(img.data(), w, h, expected, &be, &te), 1);
        ASSERT_EQ(PrepareForegroundMap(img.data(), w, h, got, &bg, &tg), 1);
        ASSERT_EQ(tg, te);
        ExpectSameBands(bg, be);
        ASSERT_EQ(FirstDifference(got.get(), expected.get(), Size(w, h)), -1) << w << "x" << h;
    }
}

// ---- labeling and the region table ------------------------------------------

void ExpectSameTables(const ComponentTable& a, const ComponentTable& b) {
    // The counts come first because they bound the loops below. A failed ASSERT leaves only this
    // helper, so the caller has to look at the failure state itself before going on.
    ASSERT_EQ(a.recordsUsed, b.recordsUsed);
    ASSERT_EQ(a.freeCount, b.freeCount);
    ASSERT_EQ(a.recordCapacity, b.recordCapacity);
    ASSERT_EQ(a.freeCapacity, b.freeCapacity);
    // The free labels are compared position by position: the same set in another order is a
    // failure.
    for (std::uint32_t i = 0; i < a.freeCount; ++i) ASSERT_EQ(a.freeLabels[i], b.freeLabels[i]);
    for (std::uint32_t i = 0; i < a.recordsUsed; ++i)
        ASSERT_EQ(std::memcmp(&a.records[i], &b.records[i], sizeof(ComponentRecord)), 0)
            << "record " << i;
}

// Blobs of random size on a sparse background: many merges, U shapes, small
// components that end and free their labels.
std::vector<std::uint8_t> RandomForeground(Random& rnd, std::int32_t w, std::int32_t h) {
    std::vector<std::uint8_t> map(Size(w, h), 255);
    const std::int32_t blobs = rnd.Int(0, 40);
    for (std::int32_t b = 0; b < blobs; ++b) {
        const std::int32_t x0 = rnd.Int(0, w - 1), y0 = rnd.Int(0, h - 1);
        const std::int32_t bw = rnd.Int(1, 25), bh = rnd.Int(1, 25);
        // About one blob in three is only an outline. Its hollow middle keeps the sides apart
        // until a later row joins them, which forces label merges.
        const bool ring = rnd.Next() % 3 == 0;
        for (std::int32_t y = y0; y < y0 + bh && y < h; ++y)
            for (std::int32_t x = x0; x < x0 + bw && x < w; ++x) {
                // The edge is that of the unclipped rectangle. A ring that runs past the right or
                // bottom of the image therefore has no side there and stays open, such as a U
                // shape when its lower part is whole but its right side is not.
                const bool edge = y == y0 || x == x0 || y == y0 + bh - 1 || x == x0 + bw - 1;
                if (!ring || edge) map[Size(w, y) + static_cast<std::size_t>(x)] = 0;
            }
    }
    // Speckle falls on the whole map, ring interiors included, at 0 to 30 percent. It adds tiny
    // components and bridges between blobs.
    const std::uint32_t speckle = static_cast<std::uint32_t>(rnd.Int(0, 30));
    for (std::uint8_t& v : map)
        if (rnd.Next() % 100 < speckle) v = 0;
    return map;
}

TEST(FastLabeling, MatchesTheReferenceOnRandomMaps) {
    Random rnd{3};
    for (int round = 0; round < 300; ++round) {
        const std::int32_t w = rnd.Int(1, 90), h = rnd.Int(1, 90);
        const std::vector<std::uint8_t> map = RandomForeground(rnd, w, h);
        // A small first capacity makes the table grow during the pass.
        const std::uint32_t capacity = round % 4 == 0 ? 1u : 300u;
        std::vector<std::uint32_t> le(Size(w, h), 0), lg(Size(w, h), 0);
        ComponentTable te{}, tg{};
        ASSERT_TRUE(InitComponentTable(&te, capacity));
        ASSERT_TRUE(InitComponentTable(&tg, capacity));
        ASSERT_TRUE(LabelComponentsReference(map.data(), w, h, le.data(), &te));
        ASSERT_TRUE(LabelComponents(map.data(), w, h, lg.data(), &tg));
        // Non-fatal, so the tables are compared as well even when the labels already differ.
        EXPECT_EQ(FirstDifference(lg.data(), le.data(), le.size()), -1)
            << w << "x" << h << "\n"
            << ToStrings(map.data(), w, h) << "\n"
            << LabelsToStrings(le.data(), w, h) << "\n"
            << LabelsToStrings(lg.data(), w, h);
        ExpectSameTables(tg, te);
        // Both tables are freed before the failure check, so the early return below does not leak
        // them.
        FreeComponentTable(&te);
        FreeComponentTable(&tg);
        // Non-fatal failures count too, because the label comparison is an EXPECT. Stopping at the
        // first bad round keeps the printed maps readable.
        if (HasFatalFailure() || HasNonfatalFailure()) return;
    }
}

TEST(FastRegionTable, MatchesTheReferenceOnRandomMaps) {
    Random rnd{17};
    for (int round = 0; round < 150; ++round) {
        const std::int32_t w = rnd.Int(2, 120), h = rnd.Int(2, 120);
        const std::vector<std::uint8_t> map = RandomForeground(rnd, w, h);
        Buffer<std::uint32_t> le, lg;
        Buffer<RegionRecord> re, rg;
        // Unequal starting values make a count that is never stored fail the comparison. The count
        // is checked before the loop below, which uses it as the bound for both tables.
        std::int32_t ne = -1, ng = -2;
        ASSERT_EQ(BuildRegionTableReference(map.data(), w, h, le, re, &ne), 1);
        ASSERT_EQ(BuildRegionTable(map.data(), w, h, lg, rg, &ng), 1);
        ASSERT_EQ(ng, ne);
        ASSERT_EQ(FirstDifference(lg.get(), le.get(), Size(w, h)), -1) << w << "x" << h;
        for (std::int32_t i = 0; i < ne; ++i)
            ASSERT_EQ(std::memcmp(&rg[i], &re[i], sizeof(RegionRecord)), 0) << "region " << i;
    }
}

// ---- region stages on the regions of generated scans ---------------------------

// The region table of a generated scan, as the run builds it.
struct Regions {
    // After a failed generation or geometry the count is 0 and both vectors are empty, so loops
    // over the records simply do nothing.
    std::int32_t width = 0, height = 0, count = 0;
    std::vector<std::uint32_t> labels;
    std::vector<RegionRecord> records;
};

Regions RegionsOf(const ScanSpec& plan) {
    Regions r;
    Scan scan;
    if (!GenerateScan(plan, &scan)) return r;
    const AutoCropParams params = MakeAutoCropParams(scan.dpi, 2.0);
    WorkingGeometry g;
    if (!DeriveWorkingGeometry(static_cast<std::uint32_t>(scan.width),
                               static_cast<std::uint32_t>(scan.height), &params, &g))
        return r;
    std::vector<std::uint8_t> working(Size(g.width, g.height));
    // The stages before the one under test run in their fast form here. Both forms of the tested
    // stage then get identical input, and faults in these earlier stages are left to their own
    // tests above.
    MakeWorkingImage(scan.pixels.data(), scan.width, scan.height, scan.channels * 8, working.data(),
                     g.width, g.height);
    Buffer<std::uint8_t> map;
    BorderBands bands;
    PrepareForegroundMap(working.data(), g.width, g.height, map, &bands);
    Buffer<std::uint32_t> labels;
    Buffer<RegionRecord> regions;
    BuildRegionTable(map.get(), g.width, g.height, labels, regions, &r.count);
    r.width = g.width;
    r.height = g.height;
    // Copied into vectors so that the result does not depend on the local buffers.
    r.labels.assign(labels.get(), labels.get() + Size(g.width, g.height));
    r.records.assign(regions.get(), regions.get() + r.count);
    return r;
}

// Marks the region's side-scan boundary pixels, as the side analysis does
// before it fits.
void MarkSides(const Regions& r, const RegionRecord& region, std::vector<std::uint32_t>* boundary,
               SideScanResult sides[4]) {
    // The whole map is cleared first, so marks of the previous region cannot reach the fit of this
    // one.
    std::fill(boundary->begin(), boundary->end(), 0u);
    // Corners 0 and 1 are the top left and top right, 2 and 3 the bottom left and bottom right.
    // The bounds are inclusive, hence the +1: columns 10 to 19 give a width of 10.
    const std::size_t w = static_cast<std::size_t>(region.cornerX[1] - region.cornerX[0] + 1);
    const std::size_t h = static_cast<std::size_t>(region.cornerY[2] - region.cornerY[0] + 1);
    // The scans along the width need one hit per column and a histogram of twice the height; the
    // scans along the height need the opposite. Each pair of opposite sides shares its scratch, as
    // the scans run one after the other.
    std::vector<std::int32_t> hitsW(w), histH(2 * h), hitsH(h), histW(2 * w);
    ScanTopSide(&sides[0], &region, r.labels.data(), r.width, r.height, hitsW.data(), histH.data(),
                boundary->data());
    ScanBottomSide(&sides[1], &region, r.labels.data(), r.width, r.height, hitsW.data(),
                   histH.data(), boundary->data());
    ScanLeftSide(&sides[2], &region, r.labels.data(), r.width, r.height, hitsH.data(), histW.data(),
                 boundary->data());
    ScanRightSide(&sides[3], &region, r.labels.data(), r.width, r.height, hitsH.data(),
                  histW.data(), boundary->data());
}

std::string RecordText(const RegionRecord& r) {
    char line[512];
    FormatRegionLine(r, 0, line, sizeof line);
    return line;
}

void ExpectSameSides(const Regions& r, const RegionRecord& region, Random& rnd) {
    const std::size_t w = static_cast<std::size_t>(region.cornerX[1] - region.cornerX[0] + 1);
    const std::size_t h = static_cast<std::size_t>(region.cornerY[2] - region.cornerY[0] + 1);
    // All eight scanners share this signature, so one loop can pair each fast form with its
    // reference by side index: top, bottom, left, right.
    typedef void (*Scanner)(SideScanResult*, const RegionRecord*, const std::uint32_t*,
                            std::int32_t, std::int32_t, std::int32_t*, std::int32_t*,
                            std::uint32_t*);
    const Scanner fast[4] = {ScanTopSide, ScanBottomSide, ScanLeftSide, ScanRightSide};
    const Scanner reference[4] = {ScanTopSideReference, ScanBottomSideReference,
                                  ScanLeftSideReference, ScanRightSideReference};
    for (std::int32_t side = 0; side < 4; ++side) {
        // For a box 30 wide and 12 high, the top and bottom scans get 30 hits and 24 histogram
        // entries, the left and right scans 12 and 60.
        const std::size_t along = side < 2 ? w : h, across = side < 2 ? h : w;
        // The scratch of the two forms starts with 99 and 77, and both arrays are later compared
        // in full. Every entry must therefore be initialised by the scan, even one that no pixel
        // hits.
        std::vector<std::int32_t> hitsA(along, 99), histA(2 * across, 99);
        std::vector<std::int32_t> hitsB(along, 77), histB(2 * across, 77);
        // Both start from the same marks, some of them stray.
        std::vector<std::uint32_t> marksA(r.labels.size(), 0u);
        for (std::uint32_t& m : marksA)
            if (rnd.Next() % 50 == 0) m = 1u;
        std::vector<std::uint32_t> marksB = marksA;
        SideScanResult a{}, b{};
        reference[side](&a, &region, r.labels.data(), r.width, r.height, hitsA.data(), histA.data(),
                        marksA.data());
        fast[side](&b, &region, r.labels.data(), r.width, r.height, hitsB.data(), histB.data(),
                   marksB.data());
        ASSERT_EQ(b.side, a.side);
        ASSERT_EQ(b.dominantOffset, a.dominantOffset) << "side " << side;
        ASSERT_EQ(b.straight, a.straight) << "side " << side;
        ASSERT_EQ(hitsB, hitsA) << "side " << side;
        ASSERT_EQ(histB, histA) << "side " << side;
        // Comparing the entire map also shows whether the stray marks were kept or cleared alike,
        // both inside and outside the region's box.
        ASSERT_EQ(FirstDifference(marksB.data(), marksA.data(), marksA.size()), -1)
            << "side " << side;
    }
}

TEST(FastSideScans, MatchTheReferenceOnScanRegions) {
    Random rnd{37};
    std::int32_t scanned = 0;
    for (std::uint32_t index = 0; index < 60; ++index) {
        const Regions r = RegionsOf(VariedSpec(2000 + index));
        for (const RegionRecord& region : r.records) {
            ExpectSameSides(r, region, rnd);
            // An ASSERT in the helper returns only from the helper; without this check the loop
            // would carry on after the first difference.
            if (HasFatalFailure()) return;
            ++scanned;
        }
    }
    // RegionsOf returns an empty result when a scan cannot be made, and the loop above would then
    // pass without testing anything. This floor catches that.
    EXPECT_GT(scanned, 300);
}

// Hand-made label maps reach what a run never gives: labels in row 0 and
// column 0, boxes beyond the image and boxes that do not hold their region.
TEST(FastSideScans, MatchTheReferenceOnOddMaps) {
    Random rnd{41};
    for (int round = 0; round < 300; ++round) {
        Regions r;
        r.width = rnd.Int(1, 40);
        r.height = rnd.Int(1, 40);
        r.labels.assign(Size(r.width, r.height), 0u);
        const std::uint32_t density = static_cast<std::uint32_t>(rnd.Int(0, 90));
        // Label 1 is the region under test, label 2 a foreign one that the scans must tell apart
        // from it, and 0 is background.
        for (std::uint32_t& l : r.labels) l = rnd.Next() % 100 < density ? 1u + rnd.Next() % 2 : 0u;
        RegionRecord region{};
        // The box may begin up to 10 pixels before the image or just past its last column or row.
        // With a width of 40, left 40 and right 50 give a box wholly outside.
        const std::int32_t left = rnd.Int(-10, r.width), top = rnd.Int(-10, r.height);
        region.cornerX[0] = region.cornerX[2] = left;
        region.cornerX[1] = region.cornerX[3] = rnd.Int(left, r.width + 10);
        region.cornerY[0] = region.cornerY[1] = top;
        region.cornerY[2] = region.cornerY[3] = rnd.Int(top, r.height + 10);
        region.label = 1;
        ExpectSameSides(r, region, rnd);
        if (HasFatalFailure()) return;
    }
}

// Both fits on every region of many scans, with the slope ranges of the side
// scans and a few others (narrow, wide, reversed, one candidate), and every
// combination of straight sides that the scans give or a test picks.
TEST(FastRectangleFit, MatchesTheReferenceOnScanRegions) {
    Random rnd{29};
    std::int32_t fitted = 0;
    for (std::uint32_t index = 0; index < 40; ++index) {
        const Regions r = RegionsOf(VariedSpec(1000 + index));
        std::vector<std::uint32_t> boundary(r.labels.size());
        for (const RegionRecord& region : r.records) {
            SideScanResult sides[4];
            MarkSides(r, region, &boundary, sides);
            // Each pair is the high and the low slope, in the order the fit takes them. The first
            // comes from the top side's scan: an offset of 3 gives (3 + 1) / 8 = 0.5 and (3 - 1) /
            // 8 = 0.25. The third pair is reversed and the fourth leaves a single candidate.
            const double ranges[][2] = {
                {(sides[0].dominantOffset + 1.0) / 8.0, (sides[0].dominantOffset - 1.0) / 8.0},
                {0.125, -0.125},
                {-0.25, 0.3},
                {0.05, 0.05},
                {1.0, -1.0},
                {rnd.Int(-100, 100) / 100.0, rnd.Int(-100, 100) / 100.0},
            };
            for (const auto& range : ranges) {
                // About half of the calls treat all four sides as straight (15); the others draw
                // any of the 16 combinations, one bit per side.
                const std::uint32_t flags = rnd.Next() % 2 == 0 ? rnd.Next() % 16 : 15u;
                RegionRecord a = region, b = region;
                const std::int32_t ra = FitRegionRectangleReference(
                    &a, r.width, r.height, range[0], range[1], boundary.data(), flags & 1,
                    flags & 2, flags & 4, flags & 8);
                const std::int32_t rb =
                    FitRegionRectangle(&b, r.width, r.height, range[0], range[1], boundary.data(),
                                       flags & 1, flags & 2, flags & 4, flags & 8);
                ASSERT_EQ(rb, ra);
                // The records are compared as bytes, so fields that the fit should leave alone are
                // covered as well as those it writes.
                ASSERT_EQ(std::memcmp(&a, &b, sizeof a), 0)
                    << "range " << range[0] << " " << range[1] << " sides " << flags << "\n"
                    << RecordText(a) << "\n"
                    << RecordText(b);
                ++fitted;
            }
        }
    }
    // Guards against a quiet pass when the scans yield few or no regions.
    EXPECT_GT(fitted, 1000);
}

// The absorption of scan regions by fitted rectangles around each region: its
// box grown by a random margin (sometimes beyond the image), at a random slope.
TEST(FastAbsorption, MatchesTheReferenceOnScanRegions) {
    Random rnd{37};
    std::int32_t absorbing = 0, calls = 0;
    for (std::uint32_t index = 0; index < 60; ++index) {
        const Regions r = RegionsOf(VariedSpec(2000 + index));
        for (std::int32_t i = 0; i < r.count; ++i) {
            std::vector<RegionRecord> a = r.records, b;
            // About a tenth of the records are marked Removed before the call, so the test also
            // covers how both forms treat such records. The draw includes the region that does the
            // absorbing.
            for (RegionRecord& other : a)
                if (rnd.Int(0, 9) == 0) other.state = Removed;
            RegionRecord& region = a[static_cast<std::size_t>(i)];
            // Mostly small margins that just reach a neighbour; about one in four may grow to 200
            // pixels, enough to swallow other regions or leave the image.
            const std::int32_t margin = rnd.Int(0, 3) == 0 ? rnd.Int(0, 200) : rnd.Int(0, 20);
            const double slope = rnd.Int(-100, 100) / 400.0;
            region.slope = slope;
            region.angle = std::atan(slope);
            const std::int32_t x0 = region.cornerX[0] - margin, x1 = region.cornerX[1] + margin;
            const std::int32_t y0 = region.cornerY[0] - margin, y1 = region.cornerY[2] + margin;
            // Tilts the box: the top edge climbs by slope x width while the left edge shifts by
            // -slope x height, which keeps them perpendicular. At slope 0.25 a box of 100 x 40 at
            // the origin gets rise 25 and run -10, so its corners are (0, 0), (100, 25), (-10, 40)
            // and (90, 65).
            const std::int32_t rise = RoundToNearest(slope * (x1 - x0));
            const std::int32_t run = RoundToNearest(-slope * (y1 - y0));
            region.fitCorners[0] = {x0, y0};
            region.fitCorners[1] = {x1, y0 + rise};
            region.fitCorners[2] = {x0 + run, y1};
            region.fitCorners[3] = {x1 + run, y1 + rise};
            // The copy has to come after the removals, the slope and the corners are set, so that
            // both forms start from the same records.
            b = a;
            // Each form gets its own label map, since the absorption may rewrite labels; the maps
            // are compared after the calls.
            std::vector<std::uint32_t> la = r.labels, lb = r.labels;
            const std::int32_t ra = AbsorbOverlappingRegionsReference(a.data(), i, r.count,
                                                                      la.data(), r.width, r.height);
            const std::int32_t rb =
                AbsorbOverlappingRegions(b.data(), i, r.count, lb.data(), r.width, r.height);
            ASSERT_EQ(rb, ra) << "scan " << index << " region " << i;
            ASSERT_EQ(std::memcmp(a.data(), b.data(), a.size() * sizeof(RegionRecord)), 0)
                << "scan " << index << " region " << i;
            ASSERT_EQ(FirstDifference(la.data(), lb.data(), la.size()), -1)
                << "scan " << index << " region " << i;
            absorbing += ra;
            ++calls;
        }
    }
    EXPECT_GT(calls, 500);
    // Calls that absorb nothing would agree trivially, so the sum of the return values must show
    // that enough of them did something.
    EXPECT_GT(absorbing, 50) << absorbing << " of " << calls;
}

// The outline trace and the rotated-box refit of scan regions at random slopes,
// with boxes grown by a random margin (sometimes past the image), on a map
// holding stale marks.
TEST(FastRotatedBox, TraceAndRefitMatchTheReferenceOnScanRegions) {
    Random rnd{43};
    std::int32_t refits = 0;
    for (std::uint32_t index = 0; index < 40; ++index) {
        const Regions r = RegionsOf(VariedSpec(3000 + index));
        std::vector<std::uint32_t> stale(r.labels.size());
        // Roughly one pixel in twenty carries an old mark. Every region of the scan starts from
        // this same pattern, because the traces below work on copies of it.
        for (std::uint32_t& v : stale) v = rnd.Int(0, 20) == 0 ? 1u : 0u;
        for (const RegionRecord& original : r.records) {
            RegionRecord region = original;
            const std::int32_t margin = rnd.Int(0, 3) == 0 ? rnd.Int(0, 40) : 0;
            region.cornerX[0] -= margin;
            region.cornerX[2] -= margin;
            region.cornerX[1] += margin;
            region.cornerX[3] += margin;
            region.cornerY[0] -= margin;
            region.cornerY[1] -= margin;
            region.cornerY[2] += margin;
            region.cornerY[3] += margin;
            // A slope of exactly 0 is drawn on purpose in part of the cases, as the unrotated box
            // is a case of its own; the rest lie within a third either way.
            region.slope = rnd.Int(0, 4) == 0 ? 0.0 : rnd.Int(-100, 100) / 300.0;
            region.angle = std::atan(region.slope);
            std::vector<std::uint32_t> a = stale, b = stale;
            ASSERT_EQ(
                TraceRegionOutlineReference(&region, r.labels.data(), r.width, r.height, a.data()),
                1);
            ASSERT_EQ(TraceRegionOutline(&region, r.labels.data(), r.width, r.height, b.data()), 1);
            // The outlines must agree before the refit is compared, so a difference found further
            // down belongs to the fit and not to the trace.
            ASSERT_EQ(FirstDifference(a.data(), b.data(), a.size()), -1) << "scan " << index << "\n"
                                                                         << RecordText(region);
            const std::uint32_t trims = rnd.Next() % 16;
            RegionRecord fa = region, fb = region;
            // Turns one bit into exactly 0 or 1. With trims = 10, binary 1010, t(0) and t(2) are 0
            // while t(1) and t(3) are 1.
            const auto t = [&](int bit) { return static_cast<std::uint8_t>((trims >> bit) & 1); };
            ASSERT_EQ(
                FitRotatedBoxReference(&fa, r.width, r.height, a.data(), t(0), t(1), t(2), t(3)),
                FitRotatedBox(&fb, r.width, r.height, b.data(), t(0), t(1), t(2), t(3)));
            ASSERT_EQ(std::memcmp(&fa, &fb, sizeof fa), 0) << RecordText(fa) << "\n"
                                                           << RecordText(fb);
            ++refits;
        }
    }
    EXPECT_GT(refits, 500);
}

// Random boxes around a random rectangle on small label maps, many of them
// just touching its bounds.
TEST(FastAbsorption, MatchesTheReferenceOnRandomBoxes) {
    Random rnd{41};
    for (int trial = 0; trial < 3000; ++trial) {
        const std::int32_t w = rnd.Int(1, 40), h = rnd.Int(1, 40);
        const std::int32_t n = rnd.Int(2, 8);
        std::vector<std::uint32_t> labels(Size(w, h));
        // Labels are pure noise from 0 to n and bear no relation to the boxes below, so
        // relabelling is tested on pixels both inside and outside each record's box.
        for (std::uint32_t& v : labels) v = static_cast<std::uint32_t>(rnd.Int(0, n));
        std::vector<RegionRecord> a(static_cast<std::size_t>(n));
        for (std::int32_t k = 0; k < n; ++k) {
            RegionRecord& r = a[static_cast<std::size_t>(k)];
            r.label = static_cast<std::uint32_t>(k + 1);
            r.state = rnd.Int(0, 5) == 0 ? Removed : Fitted;
            const std::int32_t x0 = rnd.Int(-5, w + 2), y0 = rnd.Int(-5, h + 2);
            const std::int32_t x1 = x0 + rnd.Int(0, 15), y1 = y0 + rnd.Int(0, 15);
            for (int c = 0; c < 4; ++c) {
                // Bit 0 of the corner index chooses right over left and bit 1 bottom over top. The
                // shift of up to one pixel per corner makes boxes slightly crooked, so tests on
                // different corners can disagree at the boundary.
                r.cornerX[c] = (c & 1) ? x1 + rnd.Int(-1, 1) : x0 + rnd.Int(-1, 1);
                r.cornerY[c] = (c & 2) ? y1 + rnd.Int(-1, 1) : y0 + rnd.Int(-1, 1);
            }
            // In about half of the records the centre fits the box; in the others it lies
            // anywhere, even outside the image. A shortcut that derives one from the other would
            // be found out.
            r.centreX = rnd.Int(0, 1) == 0 ? (x0 + x1) / 2 : rnd.Int(-3, w + 3);
            r.centreY = rnd.Int(0, 1) == 0 ? (y0 + y1) / 2 : rnd.Int(-3, h + 3);
        }
        const std::int32_t i = rnd.Int(0, n - 1);
        RegionRecord& region = a[static_cast<std::size_t>(i)];
        // The random pass may have marked this record Removed; the absorbing region has to be a
        // fitted one.
        region.state = Fitted;
        region.slope = rnd.Int(-40, 40) / 100.0;
        const std::int32_t x0 = rnd.Int(-5, w), y0 = rnd.Int(-5, h);
        const std::int32_t x1 = x0 + rnd.Int(0, 25), y1 = y0 + rnd.Int(0, 25);
        // The corners are skewed by up to 5 pixels without regard to the slope above, so slope and
        // corners need not agree here, unlike in the test on scan regions. Width or height may be
        // 0.
        region.fitCorners[0] = {x0, y0};
        region.fitCorners[1] = {x1, y0 + rnd.Int(-5, 5)};
        region.fitCorners[2] = {x0 + rnd.Int(-5, 5), y1};
        region.fitCorners[3] = {x1, y1};
        std::vector<RegionRecord> b = a;
        std::vector<std::uint32_t> la = labels, lb = labels;
        const std::int32_t ra = AbsorbOverlappingRegionsReference(a.data(), i, n, la.data(), w, h);
        const std::int32_t rb = AbsorbOverlappingRegions(b.data(), i, n, lb.data(), w, h);
        ASSERT_EQ(rb, ra) << "trial " << trial;
        ASSERT_EQ(std::memcmp(a.data(), b.data(), a.size() * sizeof(RegionRecord)), 0)
            << "trial " << trial;
        ASSERT_EQ(FirstDifference(la.data(), lb.data(), la.size()), -1) << "trial " << trial;
    }
}

// Random marks in random boxes, partly outside the image, with the fault
// injection of either form's scratch.
TEST(FastRectangleFit, MatchesTheReferenceOnRandomMarks) {
    Random rnd{31};
    for (int round = 0; round < 300; ++round) {
        const std::int32_t w = rnd.Int(2, 60), h = rnd.Int(2, 60);
        std::vector<std::uint32_t> boundary(Size(w, h));
        const std::uint32_t density = static_cast<std::uint32_t>(rnd.Int(0, 40));
        // About one mark in five has the value 2 instead of 1, so the two forms must also agree on
        // how they treat a nonzero value other than 1.
        for (std::uint32_t& m : boundary)
            m = rnd.Next() % 100 < density ? (rnd.Next() % 5 == 0 ? 2u : 1u) : 0u;
        RegionRecord region{};
        const std::int32_t left = rnd.Int(-3, w - 1), top = rnd.Int(-3, h - 1);
        const std::int32_t right = rnd.Int(left, w + 3), bottom = rnd.Int(top, h + 3);
        region.cornerX[0] = region.cornerX[2] = left;
        region.cornerX[1] = region.cornerX[3] = right;
        region.cornerY[0] = region.cornerY[1] = top;
        region.cornerY[2] = region.cornerY[3] = bottom;
        // The values are drawn independently, so high may lie below low; both forms must handle
        // the reversed range alike.
        const double high = rnd.Int(-100, 100) / 100.0, low = rnd.Int(-100, 100) / 100.0;
        const std::uint32_t flags = rnd.Next() % 16;
        RegionRecord a = region, b = region;
        const std::int32_t ra = FitRegionRectangleReference(
            &a, w, h, high, low, boundary.data(), flags & 1, flags & 2, flags & 4, flags & 8);
        const std::int32_t rb = FitRegionRectangle(&b, w, h, high, low, boundary.data(), flags & 1,
                                                   flags & 2, flags & 4, flags & 8);
        ASSERT_EQ(rb, ra);
        ASSERT_EQ(std::memcmp(&a, &b, sizeof a), 0) << RecordText(a) << "\n" << RecordText(b);
    }
    // A box of 21 x 21 pixels, corners 0 to 20, on a map with every pixel marked: the fit has
    // plenty to work on, so a result of -1 comes from the injected failure.
    RegionRecord region{};
    region.cornerX[1] = region.cornerX[3] = 20;
    region.cornerY[2] = region.cornerY[3] = 20;
    std::vector<std::uint32_t> boundary(Size(30, 30), 1u);
    // Whichever of the first three allocations fails, the fit must return -1 and leave the record
    // as it was. A partly updated record would be taken for a fitted one.
    for (std::int64_t k = 1; k <= 3; ++k) {
        RegionRecord b = region;
        SetAllocationFailure(k);
        EXPECT_EQ(
            FitRegionRectangle(&b, 30, 30, 0.1, -0.1, boundary.data(), true, true, true, true), -1);
        // Switched off inside the loop, before the next pass arms it at another allocation, so
        // nothing after the call is affected.
        SetAllocationFailure(0);
        EXPECT_EQ(std::memcmp(&b, &region, sizeof b), 0) << "unchanged after failure " << k;
    }
}

// ---- whole runs on generated scans --------------------------------------------

std::string Describe(const ScanSpec& plan, const Scan& scan) {
    char s[200];
    std::snprintf(s, sizeof s,
                  "kind %d, %u dpi, %dx%d px, %d channel(s), lid %d, bands %u, noise %.2f, "
                  "dust %d, %zu item(s), seed %u",
                  static_cast<int>(plan.kind), plan.dpi, scan.width, scan.height, plan.channels,
                  static_cast<int>(plan.lid), plan.bandSides, plan.noiseSigma, plan.dustSpecks,
                  plan.items.size(), plan.seed);
    return s;
}

// The fast run against the straightforward one: every stage in its
// straightforward form, and the whole boundary map cleared every time.
void ExpectSameRuns(const ScanSpec& plan) {
    // Both captures work on the same generated scan, so the flag passed to CaptureRun is the only
    // difference between them. The description, with its seed, is what identifies a failing scan.
    Scan scan;
    ASSERT_TRUE(GenerateScan(plan, &scan));
    runcapture::ExpectSameRun(runcapture::CaptureRun(scan, false),
                              runcapture::CaptureRun(scan, true),
                              Describe(plan, scan) + ", straightforward path");
}

// The scans: many small ones of every kind, lid, band layout, channel count and
// a spread of resolutions (enlarging below 75 dpi, a scale of exactly 1, uneven
// scales, integer scales), then a few full A4 pages.
ScanSpec VariedSpec(std::uint32_t index) {
    static const std::uint32_t kDpis[] = {50,  60,  72,  75,  90,  96, 100,
                                          110, 120, 144, 150, 200, 240};
    // The product wraps modulo 2^32 and sends neighbouring indices to distant starting values; the
    // +1 gives index 0 a start of 1. The same index always gives the same scan, but adding or
    // moving a draw below changes the scans of every test that uses this function.
    Random rnd{index * 2654435761u + 1u};
    // The resolutions are taken in turn, not drawn, so 13 consecutive indices cover them all;
    // index 13 is back at 50 dpi.
    const std::uint32_t dpi = kDpis[index % (sizeof kDpis / sizeof kDpis[0])];
    // The first draw picks kind 0 in half of the cases. The second splits the rest 8 to 2, so the
    // shares are about 50, 40 and 10 percent.
    const ScanKind kind =
        static_cast<ScanKind>(rnd.Int(0, 9) < 5 ? 0 : (rnd.Int(0, 9) < 8 ? 1 : 2));
    const double widthInches = 2.0 + rnd.Int(0, 40) * 0.1;
    const double heightInches = 2.0 + rnd.Int(0, 50) * 0.1;
    ScanSpec plan = MakeScene(kind, dpi, rnd.Int(1, 4), index + 1u, widthInches, heightInches,
                              rnd.Int(0, 8) * 1.0);
    plan.lid = static_cast<LidTone>(rnd.Int(0, 3));
    // A mask with one bit per side: 0 gives no band and 15 bands on all four.
    plan.bandSides = static_cast<std::uint32_t>(rnd.Int(0, 15));
    plan.bandInches = 0.02 + rnd.Int(0, 20) * 0.01;
    plan.noiseSigma = rnd.Int(0, 40) * 0.1;
    plan.dustSpecks = rnd.Int(0, 3) == 0 ? rnd.Int(0, 30) : 0;
    plan.channels = rnd.Int(0, 2) == 0 ? 1 : 3;
    return plan;
}

class FastRun : public ::testing::TestWithParam<std::uint32_t> {};

// 60 batches of 9 small scans: 540 scans.
TEST_P(FastRun, SmallScansGiveTheSameTrace) {
    for (std::uint32_t k = 0; k < 9; ++k) {
        // Batch p covers the indices 9p to 9p + 8, so the batches join without gaps or overlap:
        // batch 59 runs 531 to 539.
        ExpectSameRuns(VariedSpec(GetParam() * 9 + k));
        if (HasFatalFailure()) return;
    }
}

// The end of the range is exclusive, so the parameters are 0 to 59. GoogleTest wants unique names
// of letters, digits and underscores, hence forms like "Scans0To8".
INSTANTIATE_TEST_SUITE_P(Batches, FastRun, ::testing::Range(0u, 60u),
                         [](const ::testing::TestParamInfo<std::uint32_t>& batch) {
                             return "Scans" + std::to_string(batch.param * 9) + "To" +
                                    std::to_string(batch.param * 9 + 8);
                         });

TEST(FastRunLarge, FullPagesGiveTheSameTrace) {
    const struct {
        ScanKind kind;
        std::uint32_t dpi;
        std::int32_t channels;
        std::int32_t photos;
    } cases[] = {
        {ScanKind::Page, 300, 3, 0},   {ScanKind::Photos, 300, 1, 3}, {ScanKind::Page, 150, 1, 0},
        {ScanKind::Photos, 200, 3, 2}, {ScanKind::Page, 600, 1, 0},
    };
    std::uint32_t seed = 100;
    for (const auto& c : cases) {
        // The seed is raised before use, so the five pages get 101 to 105 and a case keeps its
        // picture as long as its place in the table stays the same.
        ScanSpec plan = MakeScene(c.kind, c.dpi, c.photos, ++seed, 8.5, 11.7, 3.0);
        plan.channels = c.channels;
        plan.bandSides = kBandLeft | kBandTop;
        ExpectSameRuns(plan);
        if (HasFatalFailure()) return;
    }
}

// The fused path refuses exactly what the grey image refused: a source of more
// than 2^31 - 1 pixels, which one block cannot hold. The pixels are never read.
TEST(FastRunLimits, SourcesBeyondOneBlockFailInBothPaths) {
    // Just three bytes stand behind the claimed 65536 x 32768 pixels, so both forms must refuse
    // before they touch the source.
    const std::uint8_t pixel[3] = {0, 0, 0};
    // The high resolution keeps the working image small (65536 x 75 / 9600 = 512), so its size
    // cannot be the cause of the refusal; the source size is.
    const AutoCropParams params = MakeAutoCropParams(9600, 2.0);
    std::uint32_t fast[4] = {1, 2, 3, 4}, reference[4] = {1, 2, 3, 4};
    // 65536 x 32768 = 2^31 pixels; at 9600 dpi the working image is 512 x 256.
    EXPECT_EQ(DetectCropRect(pixel, 65536, 32768, 8, &params, fast), -1);
    EXPECT_EQ(DetectCropRectReference(pixel, 65536, 32768, 8, &params, reference), -1);
    // The start values 1 + 2 + 3 + 4 add up to 10; an unchanged sum is taken as the sign that a
    // refused call stored no rectangle.
    EXPECT_EQ(fast[0] + fast[1] + fast[2] + fast[3], 10u);
    EXPECT_EQ(reference[0] + reference[1] + reference[2] + reference[3], 10u);
}

}  // namespace
