// Whole-pipeline tests on generated flatbed scans, and tests of the generator
// itself. Expectations come from the scenes: the item boxes the generator
// reports, the 2 mm margin (2.0 x 75 / 25.4 = 5.906, added in source pixels
// after the scaling) and a few working pixels (dpi / 75 source pixels each) of
// slack for the edge map, the closing and the fit.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <ostream>
#include <string>
#include <vector>

#include "AutoCrop/ImageAutoCrop.h"
#include "AutoCrop/pipeline/Pipeline.h"
#include "tools/scangen/ScanGenerator.h"

namespace {

constexpr double kMarginMm = 2.0;
constexpr double kMargin = kMarginMm * kWorkingResolution / 25.4;  // working pixels, added unscaled
// How far beyond an item's edge the detection may reach, in working pixels:
// the Sobel response on the first background pixel, the box's one-past end and
// the rounding of the fit.
constexpr double kSlackWorking = 3.0;
constexpr std::int32_t kLidWhite = 252;

std::string BoxText(const PixelBox& b) {
    char s[96];
    std::snprintf(s, sizeof s, "[%d,%d - %d,%d]", b.left, b.top, b.right, b.bottom);
    return s;
}

std::string RectText(const IMAGE_RECT& r) {
    char s[96];
    std::snprintf(s, sizeof s, "[%u,%u - %u,%u]", r.left, r.top, r.right, r.bottom);
    return s;
}

void CollectLine(void* user, const char* line) {
    std::string* text = static_cast<std::string*>(user);
    *text += line;
    *text += '\n';
}

// The detection's trace of the scan, for failure messages: the derived values,
// the edge threshold, the bands and the regions accepted at the end.
std::string Trace(const Scan& scan) {
    std::string all;
    DebugSink sink{&all, CollectLine, nullptr, nullptr, nullptr};
    AutoCropParams params = MakeAutoCropParams(scan.dpi, kMarginMm);
    std::uint32_t bounds[4] = {0, 0, 0, 0};
    DetectCropRect(scan.pixels.data(), static_cast<std::uint32_t>(scan.width),
                   static_cast<std::uint32_t>(scan.height), scan.channels * 8, &params, bounds,
                   &sink);
    std::string out, accepted;
    std::size_t pos = 0;
    while (pos < all.size()) {
        std::size_t end = all.find('\n', pos);
        if (end == std::string::npos) end = all.size();
        const std::string line = all.substr(pos, end - pos);
        pos = end + 1;
        if (line.rfind("table ", 0) == 0) {
            accepted.clear();  // the regions of the last table only
        } else if (line.rfind("region ", 0) == 0) {
            if (line.find(" state=1 ") != std::string::npos) accepted += "  " + line + "\n";
        } else {
            out += "  " + line + "\n";
        }
    }
    return out + "  accepted regions:\n" + accepted;
}

struct Crop {
    bool ok;
    IMAGE_RECT rect;
};

Crop RunCrop(const Scan& scan) {
    CImageAutoCrop crop;
    EXPECT_TRUE(crop.Create(static_cast<unsigned char>(scan.channels), scan.dpi, kMarginMm));
    const unsigned long size =
        crop.Apply(scan.pixels.data(), static_cast<unsigned long>(scan.width),
                   static_cast<unsigned long>(scan.height));
    const unsigned long expected = static_cast<unsigned long>(scan.width) *
                                   static_cast<unsigned long>(scan.height) *
                                   static_cast<unsigned long>(scan.channels);
    return Crop{size == expected, crop.getBBox()};
}

PixelBox UnionOf(const std::vector<PixelBox>& boxes) {
    PixelBox all{1, 1, 0, 0};
    for (const PixelBox& b : boxes) all = UnionBox(all, b);
    return all;
}

std::string Describe(const char* name, const Scan& scan, const IMAGE_RECT& rect) {
    std::string s = std::string(name) + ": " + std::to_string(scan.width) + "x" +
                    std::to_string(scan.height) + " at " + std::to_string(scan.dpi) + " dpi, " +
                    (scan.channels == 3 ? "rgb" : "grey") + "\n  crop  " + RectText(rect) +
                    "\n  union " + BoxText(UnionOf(scan.itemBoxes)) + "\n";
    for (std::size_t i = 0; i < scan.itemBoxes.size(); ++i)
        s += "  item " + std::to_string(i) + " " + BoxText(scan.itemBoxes[i]) + " ink " +
             BoxText(scan.inkBoxes[i]) + "\n";
    return s;
}

// The crop holds `inner` and stays inside `outer` grown by the margin and the
// slack on each side. For most scenes both are the union of the items' boxes.
void ExpectCropBetween(const char* name, const Scan& scan, const PixelBox& inner,
                       const PixelBox& outer) {
    const Crop crop = RunCrop(scan);
    ASSERT_TRUE(crop.ok) << name;
    ASSERT_FALSE(IsEmptyBox(inner)) << name;
    const IMAGE_RECT& r = crop.rect;
    const double scale = static_cast<double>(scan.dpi) / kWorkingResolution;
    const std::int64_t allowed = static_cast<std::int64_t>(kMargin + kSlackWorking * scale + 1.0);
    const std::int64_t left = r.left, top = r.top, right = r.right, bottom = r.bottom;
    const bool contains =
        left <= inner.left && top <= inner.top && right >= inner.right && bottom >= inner.bottom;
    const bool tight = outer.left - left <= allowed && outer.top - top <= allowed &&
                       right - outer.right <= allowed && bottom - outer.bottom <= allowed;
    if (contains && tight) return;
    ADD_FAILURE() << (contains ? "" : "crop misses part of " + BoxText(inner) + "; ")
                  << (tight ? "" : "crop reaches too far past " + BoxText(outer) + "; ")
                  << "allowed excess " << allowed << " px\n"
                  << Describe(name, scan, r) << Trace(scan);
}

void ExpectTightCrop(const char* name, const Scan& scan) {
    const PixelBox u = UnionOf(scan.itemBoxes);
    ExpectCropBetween(name, scan, u, u);
}

// The crop covers the whole scan but for a rim of two working pixels and the
// margin: what happens when the lid itself is foreground.
void ExpectWholeScan(const char* name, const Scan& scan) {
    const Crop crop = RunCrop(scan);
    ASSERT_TRUE(crop.ok) << name;
    const IMAGE_RECT& r = crop.rect;
    const double rim = 2.0 * scan.dpi / kWorkingResolution + kMargin;
    const bool whole = r.left <= rim && r.top <= rim && r.right + rim >= scan.width - 1.0 &&
                       r.bottom + rim >= scan.height - 1.0;
    EXPECT_TRUE(whole) << Describe(name, scan, r) << Trace(scan);
}

// ---- the generator ----------------------------------------------------------

ScanSpec SmallPhotos(std::uint32_t seed, std::int32_t channels) {
    ScanSpec plan = MakeScene(ScanKind::Photos, 75, 3, seed, 6.0, 5.0, 4.0);
    plan.channels = channels;
    plan.noiseSigma = 0.0;
    return plan;
}

TEST(ScanGenerator, SameSpecSameBytesOtherSeedOtherBytes) {
    ScanSpec plan = MakeScene(ScanKind::Page, 150, 0, 7, 4.0, 5.0);
    Scan a, b, c;
    ASSERT_TRUE(GenerateScan(plan, &a));
    ASSERT_TRUE(GenerateScan(plan, &b));
    EXPECT_EQ(a.pixels, b.pixels);
    plan.seed = 8;  // the same items, other paper, text and noise
    ASSERT_TRUE(GenerateScan(plan, &c));
    EXPECT_NE(a.pixels, c.pixels);
    EXPECT_EQ(a.itemBoxes[0].left, c.itemBoxes[0].left);
}

TEST(ScanGenerator, SizesAndLayout) {
    ScanSpec plan = MakeScene(ScanKind::Blank, 600, 0, 1);
    std::int32_t w = 0, h = 0;
    ScanPixelSize(plan, &w, &h);
    EXPECT_EQ(w, 5100);  // 8.5 x 600
    EXPECT_EQ(h, 7020);  // 11.7 x 600
    plan = MakeScene(ScanKind::Blank, 75, 0, 1, 2.0, 1.0);
    plan.channels = 1;
    Scan grey;
    ASSERT_TRUE(GenerateScan(plan, &grey));
    EXPECT_EQ(grey.width, 150);
    EXPECT_EQ(grey.height, 75);
    EXPECT_EQ(grey.pixels.size(), 150u * 75u);
    plan.channels = 3;
    Scan rgb;
    ASSERT_TRUE(GenerateScan(plan, &rgb));
    EXPECT_EQ(rgb.pixels.size(), 150u * 75u * 3u);
}

TEST(ScanGenerator, RefusesScenesWithoutImage) {
    ScanSpec plan = MakeScene(ScanKind::Blank, 75, 0, 1, 2.0, 1.0);
    Scan scan;
    plan.dpi = 0;
    EXPECT_FALSE(GenerateScan(plan, &scan));
    plan.dpi = 75;
    plan.channels = 2;
    EXPECT_FALSE(GenerateScan(plan, &scan));
    plan.channels = 1;
    plan.widthInches = 0.001;
    EXPECT_FALSE(GenerateScan(plan, &scan));
    EXPECT_TRUE(scan.pixels.empty());
}

// Without noise every pixel off the lid's tone lies in an item's box, and every
// side of every box touches such a pixel: the boxes are the items' true extents.
TEST(ScanGenerator, BoxesAreTheDrawnExtents) {
    for (std::uint32_t seed = 1; seed <= 3; ++seed) {
        for (ScanKind kind : {ScanKind::Photos, ScanKind::Page}) {
            ScanSpec plan = SmallPhotos(seed, 1);
            if (kind == ScanKind::Page)
                plan = MakeScene(ScanKind::Page, 75, 0, seed, 5.0, 6.0, 5.0);
            plan.noiseSigma = 0.0;
            plan.channels = 1;
            Scan scan;
            ASSERT_TRUE(GenerateScan(plan, &scan));
            ASSERT_EQ(scan.itemBoxes.size(), plan.items.size());
            std::vector<std::int32_t> sides(scan.itemBoxes.size() * 4, 0);
            for (std::int32_t y = 0; y < scan.height; ++y)
                for (std::int32_t x = 0; x < scan.width; ++x) {
                    const std::uint8_t v =
                        scan.pixels[static_cast<std::size_t>(y) * scan.width + x];
                    if (v == kLidWhite) continue;
                    bool inside = false;
                    for (std::size_t i = 0; i < scan.itemBoxes.size(); ++i) {
                        const PixelBox& b = scan.itemBoxes[i];
                        if (x < b.left || x > b.right || y < b.top || y > b.bottom) continue;
                        inside = true;
                        sides[4 * i] += x == b.left;
                        sides[4 * i + 1] += y == b.top;
                        sides[4 * i + 2] += x == b.right;
                        sides[4 * i + 3] += y == b.bottom;
                    }
                    ASSERT_TRUE(inside) << "seed " << seed << " pixel " << x << "," << y;
                }
            for (std::size_t i = 0; i < scan.itemBoxes.size(); ++i) {
                EXPECT_EQ(BoxText(scan.itemBoxes[i]), BoxText(ItemBox(plan, i)));
                for (std::size_t k = 0; k < 4; ++k)
                    EXPECT_GT(sides[4 * i + k], 0)
                        << "seed " << seed << " item " << i << " side " << k;
                // A turned rectangle touches each side of its box in a short run only.
                if (plan.items[i].angleDegrees >= 2.0 || plan.items[i].angleDegrees <= -2.0) {
                    EXPECT_LT(sides[4 * i], 40) << "seed " << seed << " item " << i;
                }
            }
        }
    }
}

// The ready scenes keep half an inch between items and to the borders.
TEST(ScanGenerator, ScenesKeepItemsApart) {
    for (std::int32_t count = 1; count <= 4; ++count)
        for (std::uint32_t seed = 1; seed <= 5; ++seed) {
            const ScanSpec plan = MakeScene(ScanKind::Photos, 100, count, seed);
            ASSERT_EQ(plan.items.size(), static_cast<std::size_t>(count));
            std::int32_t w, h;
            ScanPixelSize(plan, &w, &h);
            const std::int32_t half = 50 - 1;  // half an inch at 100 dpi, less a rounding pixel
            for (std::size_t i = 0; i < plan.items.size(); ++i) {
                const PixelBox a = ItemBox(plan, i);
                EXPECT_GE(a.left, half);
                EXPECT_GE(a.top, half);
                EXPECT_LE(a.right, w - 1 - half);
                EXPECT_LE(a.bottom, h - 1 - half);
                for (std::size_t j = i + 1; j < plan.items.size(); ++j) {
                    const PixelBox b = ItemBox(plan, j);
                    const bool apart = a.right + half <= b.left || b.right + half <= a.left ||
                                       a.bottom + half <= b.top || b.bottom + half <= a.top;
                    EXPECT_TRUE(apart) << count << " photos, seed " << seed << ": " << BoxText(a)
                                       << " " << BoxText(b);
                }
            }
        }
}

TEST(ScanGenerator, BandsLieAlongTheirSides) {
    ScanSpec plan = MakeScene(ScanKind::Blank, 75, 0, 1, 2.0, 2.0);
    plan.noiseSigma = 0.0;
    plan.channels = 1;
    plan.bandSides = kBandLeft | kBandBottom;
    plan.bandInches = 0.1;  // round(7.5) = 8 pixels
    Scan scan;
    ASSERT_TRUE(GenerateScan(plan, &scan));
    auto at = [&](std::int32_t x, std::int32_t y) {
        return scan.pixels[static_cast<std::size_t>(y) * scan.width + x];
    };
    EXPECT_LT(at(7, 0), 100);
    EXPECT_EQ(at(8, 0), kLidWhite);
    EXPECT_LT(at(100, 142), 100);
    EXPECT_EQ(at(100, 141), kLidWhite);
    EXPECT_EQ(at(149, 0), kLidWhite);
}

// ---- the detection on generated scenes --------------------------------------

enum class Expect {
    Items,  // the crop holds every item's box, and little else
    Ink,    // white paper on the white lid: the crop holds the text and stays on the page
    Whole,  // the lid is foreground: the crop covers the scan
};

struct Scene {
    const char* name;
    ScanKind kind;
    std::int32_t photos;
    std::uint32_t dpi;
    std::int32_t channels;
    double widthInches, heightInches;
    double maxAngle;
    std::uint32_t seed;
    std::int32_t paperTone;  // pages only
    LidTone lid;
    std::uint32_t bands;
    double bandInches;
    Expect expect;
};

void PrintTo(const Scene& scene, std::ostream* os) { *os << scene.name; }

Scan Render(const Scene& c) {
    ScanSpec plan =
        MakeScene(c.kind, c.dpi, c.photos, c.seed, c.widthInches, c.heightInches, c.maxAngle);
    plan.channels = c.channels;
    plan.lid = c.lid;
    plan.bandSides = c.bands;
    plan.bandInches = c.bandInches;
    for (ScanItem& item : plan.items) item.paperTone = c.paperTone;
    Scan scan;
    EXPECT_TRUE(GenerateScan(plan, &scan)) << c.name;
    return scan;
}

void Check(const Scene& c) {
    const Scan scan = Render(c);
    switch (c.expect) {
        case Expect::Items:
            ExpectTightCrop(c.name, scan);
            break;
        case Expect::Ink:
            ExpectCropBetween(c.name, scan, UnionOf(scan.inkBoxes), UnionOf(scan.itemBoxes));
            break;
        case Expect::Whole:
            ExpectWholeScan(c.name, scan);
            break;
    }
}

constexpr std::int32_t kOffWhite = 240;    // the paper's edge stands out from the lid
constexpr std::int32_t kWhitePaper = 250;  // as bright as the lid once toned

// White lid, a turn of a few degrees, bands no deeper than the band detectors
// look (25 working lines): the scenes the detection is made for. The sensor
// noise is the generator's 1.5 grey levels.
const Scene kClearScenes[] = {
    {"page 75 rgb", ScanKind::Page, 0, 75, 3, 8.5, 11.7, 3.0, 1, kOffWhite, LidTone::White, 0, 0.0,
     Expect::Items},
    {"page 75 grey straight", ScanKind::Page, 0, 75, 1, 8.5, 11.7, 0.0, 2, kOffWhite,
     LidTone::White, 0, 0.0, Expect::Items},
    {"page 150 grey", ScanKind::Page, 0, 150, 1, 8.5, 11.7, 3.0, 3, kOffWhite, LidTone::White, 0,
     0.0, Expect::Items},
    {"page 300 rgb", ScanKind::Page, 0, 300, 3, 8.5, 11.7, 2.0, 4, kOffWhite, LidTone::White, 0,
     0.0, Expect::Items},
    {"page 600 grey", ScanKind::Page, 0, 600, 1, 6.0, 8.0, 2.0, 5, kOffWhite, LidTone::White, 0,
     0.0, Expect::Items},
    {"white page 75 grey", ScanKind::Page, 0, 75, 1, 8.5, 11.7, 3.0, 6, kWhitePaper, LidTone::White,
     0, 0.0, Expect::Ink},
    {"white page 300 rgb", ScanKind::Page, 0, 300, 3, 6.0, 8.0, 2.0, 7, kWhitePaper, LidTone::White,
     0, 0.0, Expect::Ink},
    {"white page 600 rgb", ScanKind::Page, 0, 600, 3, 5.0, 7.0, 2.0, 8, kWhitePaper, LidTone::White,
     0, 0.0, Expect::Ink},
    {"photo 75 rgb", ScanKind::Photos, 1, 75, 3, 8.5, 11.7, 3.0, 9, 0, LidTone::White, 0, 0.0,
     Expect::Items},
    {"photo 300 grey", ScanKind::Photos, 1, 300, 1, 6.0, 8.0, 3.0, 10, 0, LidTone::White, 0, 0.0,
     Expect::Items},
    {"2 photos 150 rgb", ScanKind::Photos, 2, 150, 3, 8.5, 11.7, 3.0, 11, 0, LidTone::White, 0, 0.0,
     Expect::Items},
    {"3 photos 75 grey", ScanKind::Photos, 3, 75, 1, 8.5, 11.7, 3.0, 12, 0, LidTone::White, 0, 0.0,
     Expect::Items},
    {"4 photos 150 grey", ScanKind::Photos, 4, 150, 1, 8.5, 11.7, 3.0, 13, 0, LidTone::White, 0,
     0.0, Expect::Items},
    {"4 photos 300 rgb", ScanKind::Photos, 4, 300, 3, 6.0, 8.0, 2.0, 14, 0, LidTone::White, 0, 0.0,
     Expect::Items},
    {"2 photos 600 rgb", ScanKind::Photos, 2, 600, 3, 5.0, 7.0, 2.0, 15, 0, LidTone::White, 0, 0.0,
     Expect::Items},
    {"photos saturated lid 150 rgb", ScanKind::Photos, 3, 150, 3, 8.5, 11.7, 3.0, 16, 0,
     LidTone::Saturated, 0, 0.0, Expect::Items},
    {"page saturated lid 300 grey", ScanKind::Page, 0, 300, 1, 6.0, 8.0, 3.0, 17, kOffWhite,
     LidTone::Saturated, 0, 0.0, Expect::Items},
    // Dark bands of the lid's edge (8 and 23 working pixels) are erased.
    {"page left band 75 rgb", ScanKind::Page, 0, 75, 3, 8.5, 11.7, 3.0, 18, kOffWhite,
     LidTone::White, kBandLeft, 0.1, Expect::Items},
    {"photos top-left bands 300 grey", ScanKind::Photos, 2, 300, 1, 8.5, 11.7, 3.0, 19, 0,
     LidTone::White, kBandLeft | kBandTop, 0.3, Expect::Items},
    {"photos four bands 150 rgb", ScanKind::Photos, 4, 150, 3, 8.5, 11.7, 3.0, 20, 0,
     LidTone::White, kBandLeft | kBandRight | kBandTop | kBandBottom, 0.1, Expect::Items},
};

// Scenes the detection is not made for, kept with what it does on them.
// - A grey (190) or black (28) lid: the tone table maps every value below about
//   223 under the dark threshold of 100, so the lid itself is foreground, one
//   region spans the scan and the crop covers it.
const Scene kHardScenes[] = {
    {"photos grey lid 75 rgb", ScanKind::Photos, 2, 75, 3, 8.5, 11.7, 3.0, 41, 0, LidTone::Grey, 0,
     0.0, Expect::Whole},
    {"page grey lid 300 grey", ScanKind::Page, 0, 300, 1, 6.0, 8.0, 3.0, 42, kOffWhite,
     LidTone::Grey, 0, 0.0, Expect::Whole},
    {"photos black lid 150 grey", ScanKind::Photos, 3, 150, 1, 8.5, 11.7, 3.0, 43, 0,
     LidTone::Black, 0, 0.0, Expect::Whole},
    {"page black lid 75 rgb", ScanKind::Page, 0, 75, 3, 8.5, 11.7, 3.0, 44, kOffWhite,
     LidTone::Black, 0, 0.0, Expect::Whole},
};

class ClearScenes : public ::testing::TestWithParam<Scene> {};
class HardScenes : public ::testing::TestWithParam<Scene> {};

TEST_P(ClearScenes, CropHoldsTheItemsAndLittleElse) { Check(GetParam()); }
TEST_P(HardScenes, CropIsWhatTheAlgorithmGives) { Check(GetParam()); }

std::string SceneName(const ::testing::TestParamInfo<Scene>& info) {
    std::string s;
    for (const char* p = info.param.name; *p; ++p) s += (*p == ' ' || *p == '-') ? '_' : *p;
    return s;
}

INSTANTIATE_TEST_SUITE_P(EndToEnd, ClearScenes, ::testing::ValuesIn(kClearScenes), SceneName);
INSTANTIATE_TEST_SUITE_P(EndToEnd, HardScenes, ::testing::ValuesIn(kHardScenes), SceneName);

// Two small photos in opposite corners of the glass, far beyond the merge
// distance (50 working pixels) from each other: both belong to the crop.
TEST(EndToEnd, TwoPhotosFarApartAreBothInside) {
    for (std::int32_t channels : {3, 1}) {
        ScanSpec plan;
        plan.kind = ScanKind::Photos;
        plan.dpi = 150;
        plan.channels = channels;
        plan.seed = 21;
        plan.items.push_back(ScanItem{1.6, 1.4, 2.0, 1.5, 1.5, 0});
        plan.items.push_back(ScanItem{6.8, 10.2, 2.0, 1.5, -2.0, 0});
        Scan scan;
        ASSERT_TRUE(GenerateScan(plan, &scan));
        ExpectTightCrop(channels == 3 ? "two far photos rgb" : "two far photos grey", scan);
    }
}

// RoundToNearest of a positive value: halves go toward zero.
std::int64_t RoundHalfDown(double v) { return static_cast<std::int64_t>(std::ceil(v - 0.5)); }

// An empty white lid with some dust on the glass. The dust's edges form the
// strong class of the edge map, so the threshold stands far above the noise;
// every speck's component is far below the 80 pixels a region needs, no region
// is accepted, and the rectangle comes out inverted: left = round(W x scale -
// margin), top = round(H x scale - margin), right = bottom = round(margin) = 6.
TEST(EndToEnd, BlankScanWithDustGivesInvertedRectangle) {
    for (std::uint32_t dpi : {75u, 300u}) {
        for (LidTone lid : {LidTone::White, LidTone::Saturated}) {
            ScanSpec plan = MakeScene(ScanKind::Blank, dpi, 0, 31, 6.0, 8.0);
            plan.lid = lid;
            plan.dustSpecks = 20;
            Scan scan;
            ASSERT_TRUE(GenerateScan(plan, &scan));
            const Crop crop = RunCrop(scan);
            ASSERT_TRUE(crop.ok);
            const double scale = dpi / 75.0;
            const std::int64_t W = RoundHalfDown(scan.width / scale);
            const std::int64_t H = RoundHalfDown(scan.height / scale);
            EXPECT_EQ(crop.rect.left, RoundHalfDown(static_cast<double>(W) * scale - kMargin))
                << Describe("blank with dust", scan, crop.rect) << Trace(scan);
            EXPECT_EQ(crop.rect.top, RoundHalfDown(static_cast<double>(H) * scale - kMargin));
            EXPECT_EQ(crop.rect.right, 6u);
            EXPECT_EQ(crop.rect.bottom, 6u);
        }
    }
}

// Hard case: an empty lid without dust. Nothing but the sensor noise reaches
// the edge map's strong class, so its threshold falls to a few grey levels
// (0 on a lid of one value), the whole lid becomes edge pixels and one region
// spans the scan: the crop covers it instead of coming out inverted.
TEST(EndToEnd, HardCaseBlankScanWithoutDustCoversTheScan) {
    for (std::uint32_t dpi : {75u, 300u}) {
        for (double noise : {0.0, 1.5}) {
            ScanSpec plan = MakeScene(ScanKind::Blank, dpi, 0, 32, 6.0, 8.0);
            plan.noiseSigma = noise;
            Scan scan;
            ASSERT_TRUE(GenerateScan(plan, &scan));
            ExpectWholeScan(noise == 0.0 ? "blank, no noise" : "blank, noise", scan);
        }
    }
}

// Hard case: a band of the lid's edge deeper than the 25 lines the band
// detectors look at (0.4 inch = 30 working pixels) is not erased. It stays
// foreground as a region of its own along the border, too narrow for the
// one-inch minimum, so it is merged into the nearest item (73 working pixels
// away here: below 1.5 x the merge distance, at the same angle 0), and the
// crop reaches from the items to the banded side. The merged region is refit
// at the survivor's slope with its straight sides trimmed, so a turned item
// in it could lose a corner; the photos here lie straight.
TEST(EndToEnd, HardCaseDeepBandJoinsTheCrop) {
    for (std::uint32_t dpi : {75u, 300u}) {
        ScanSpec plan = MakeScene(ScanKind::Photos, dpi, 2, 33, 8.5, 11.7, 0.0);
        plan.bandSides = kBandLeft;
        plan.bandInches = 0.4;
        Scan scan;
        ASSERT_TRUE(GenerateScan(plan, &scan));
        const Crop crop = RunCrop(scan);
        ASSERT_TRUE(crop.ok);
        const PixelBox u = UnionOf(scan.itemBoxes);
        const double scale = dpi / 75.0;
        const std::string what = Describe("deep left band", scan, crop.rect);
        EXPECT_LE(crop.rect.left, scale) << what << Trace(scan);
        EXPECT_LE(static_cast<std::int64_t>(crop.rect.top), u.top) << what;
        EXPECT_GE(static_cast<std::int64_t>(crop.rect.right), u.right) << what;
        EXPECT_GE(static_cast<std::int64_t>(crop.rect.bottom), u.bottom) << what;
    }
}

// What a user would want from the deep band beside a turned photo, and what the
// detection does not give: the band region is merged into the lower photo
// (slope 0), the upper photo (turned 3 degrees) is then absorbed into the
// merged region, and the refit keeps slope 0 and trims the straight right
// side back to the lower photo's edge, cutting the upper photo's corner
// (2 source pixels at 75 dpi, 31 at 300 dpi). Kept disabled as a record of the
// algorithm's limit, not to be made to pass by changing the refit.
TEST(EndToEnd, DISABLED_DeepBandBesideTurnedPhotoKeepsItsCorner) {
    for (std::uint32_t dpi : {75u, 300u}) {
        ScanSpec plan = MakeScene(ScanKind::Photos, dpi, 2, 33, 8.5, 11.7, 3.0);
        plan.bandSides = kBandLeft;
        plan.bandInches = 0.4;
        Scan scan;
        ASSERT_TRUE(GenerateScan(plan, &scan));
        const Crop crop = RunCrop(scan);
        ASSERT_TRUE(crop.ok);
        EXPECT_GE(static_cast<std::int64_t>(crop.rect.right), UnionOf(scan.itemBoxes).right)
            << Describe("deep left band, turned photo", scan, crop.rect) << Trace(scan);
    }
}

}  // namespace
