// Two prints, the second over the first's corner, turned unlike each other:
// two items, each the whole print, the one beneath included under the other;
// prints laid edge to edge: two items, cut at their seam; a receipt over a
// page's side and a card in two pieces: each one item, whole.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <string>
#include <vector>

#include "ItemScenes.h"

namespace {

using namespace itemscenes;

struct PairCase {
    std::string name;
    LidTone lid;
    double firstAngle, secondAngle;  // degrees
    double overInches;               // how far the second lies over the first's corner
};

void PrintTo(const PairCase& c, std::ostream* os) { *os << c.name; }

// Box IoU of a found item against a true box.
double BoxIoU(const kel::Item& it, const PixelBox& t) {
    const double l = std::max<double>(it.left, t.left), r = std::min<double>(it.right, t.right);
    const double u = std::max<double>(it.top, t.top), b = std::min<double>(it.bottom, t.bottom);
    const double inter = std::max(0.0, r - l + 1) * std::max(0.0, b - u + 1);
    const double a = (it.right - it.left + 1.0) * (it.bottom - it.top + 1.0);
    const double bt = (t.right - t.left + 1.0) * (t.bottom - t.top + 1.0);
    return inter / (a + bt - inter);
}

class OverlappingPrints : public ::testing::TestWithParam<PairCase> {};

TEST_P(OverlappingPrints, GiveBothPrintsWhole) {
    const PairCase& c = GetParam();
    ScanSpec plan;
    plan.kind = ScanKind::Photos;
    plan.dpi = 150;
    plan.lid = c.lid;
    plan.noiseSigma = 2.0;
    plan.seed = 11;
    ScanItem first{};
    first.kind = ItemKind::Photo;
    first.width = 4.0;
    first.height = 3.0;
    first.centreX = 2.8;
    first.centreY = 3.0;
    first.angleDegrees = c.firstAngle;
    ScanItem second = first;
    second.width = 3.0;
    second.height = 3.5;
    second.angleDegrees = c.secondAngle;
    second.centreX = first.centreX + 0.5 * (first.width + second.width) - c.overInches;
    second.centreY = first.centreY + 0.5 * (first.height + second.height) - c.overInches;
    plan.items = {first, second};
    Scan scan;
    ASSERT_TRUE(GenerateScan(plan, &scan));
    const kel::ItemsResult r = RunItems(scan);
    ASSERT_EQ(r.status, kel::ItemsStatus::Ok);
    ASSERT_EQ(r.items.size(), 2u);
    // In reading order: the first print, then the second.
    for (std::size_t i = 0; i < 2; ++i) {
        EXPECT_GE(BoxIoU(r.items[i], scan.itemBoxes[i]), 0.95) << "item " << i;
        const double turn = i == 0 ? c.firstAngle : c.secondAngle;
        EXPECT_NEAR(r.items[i].angle, turn, 0.3) << "item " << i;
    }
}

INSTANTIATE_TEST_SUITE_P(
    Items, OverlappingPrints,
    ::testing::Values(PairCase{"WhiteLidTurnedBothWays", LidTone::White, 4.0, -4.0, 1.0},
                      PairCase{"GreyLidTwoDegreesApart", LidTone::Grey, 0.5, 2.5, 0.8},
                      PairCase{"BlackLidOneUpright", LidTone::Black, -6.0, 0.0, 1.4}),
    [](const ::testing::TestParamInfo<PairCase>& p) { return p.param.name; });

// The case's scene gives one item per true item, each matching it at box
// IoU 0.9 at least.
void ExpectEveryItemWhole(const SceneCase& c) {
    Scan scan;
    ASSERT_TRUE(GenerateScan(BuildPlan(c), &scan)) << CaseName(c);
    const kel::ItemsResult r = RunItems(scan);
    ASSERT_EQ(r.status, kel::ItemsStatus::Ok);
    ASSERT_EQ(r.items.size(), scan.itemBoxes.size()) << CaseName(c);
    for (const PixelBox& truth : scan.itemBoxes) {
        double best = 0.0;
        for (const kel::Item& it : r.items) best = std::max(best, BoxIoU(it, truth));
        EXPECT_GE(best, 0.9) << CaseName(c);
    }
}

// Prints and cards laid edge to edge, turned alike, no lid between them:
// one item per print or card, cut at their sides (scenes of real flatbeds
// that gave one item before): where the pictures' colours meet, where two
// grey pictures of like levels meet (the seam shows point by point), where a
// stripe printed along a card's foot meets the next card, and where two
// papers meet with a faint rim or a step of three levels between them (also
// the rim between the first two of three cards, once the third is cut off).
struct EdgeToEdge {
    const char* what;
    LidTone lid;
    std::uint32_t seed;
    BandLayout bands;
    bool lighting, streaks, dust;
    std::int32_t channels;
};

void PrintTo(const EdgeToEdge& c, std::ostream* os) { *os << c.what; }

class PrintsEdgeToEdge : public ::testing::TestWithParam<EdgeToEdge> {};

TEST_P(PrintsEdgeToEdge, ComeApartAtTheirSides) {
    const EdgeToEdge& seen = GetParam();
    SceneCase c;
    c.lid = seen.lid;
    c.kind = SceneKind::Overlap;
    c.seed = seen.seed;
    c.bands = seen.bands;
    c.lighting = seen.lighting;
    c.streaks = seen.streaks;
    c.dust = seen.dust;
    c.channels = seen.channels;
    ExpectEveryItemWhole(c);
}

INSTANTIATE_TEST_SUITE_P(
    Items, PrintsEdgeToEdge,
    ::testing::Values(EdgeToEdge{"ColoursMeetOnBlack", LidTone::Black, 1, BandLayout::None, false,
                                 false, true, 3},
                      EdgeToEdge{"ColoursMeetOnBlackWithStreaks", LidTone::Black, 6,
                                 BandLayout::Dark, false, true, false, 3},
                      EdgeToEdge{"ColoursMeetOnWhite", LidTone::White, 6, BandLayout::Dark, false,
                                 true, false, 3},
                      EdgeToEdge{"GreyPicturesOfLikeLevels", LidTone::White, 5, BandLayout::None,
                                 true, false, true, 1},
                      EdgeToEdge{"ColourPicturesOfLikeLevels", LidTone::Grey, 4, BandLayout::Bright,
                                 false, false, false, 3},
                      EdgeToEdge{"CardStripeMeetsTheNextCard", LidTone::Grey, 6, BandLayout::Dark,
                                 false, true, false, 3},
                      EdgeToEdge{"CardStripeMeetsTheNextCardOnBlack", LidTone::Black, 3,
                                 BandLayout::Grey, false, true, true, 3},
                      EdgeToEdge{"CardsWithARimAndAStep", LidTone::Grey, 2, BandLayout::Dark, true,
                                 false, false, 3},
                      EdgeToEdge{"CardsWithAThreeLevelStep", LidTone::Grey, 1, BandLayout::None,
                                 false, false, true, 3},
                      EdgeToEdge{"ThreeCardsInAColumn", LidTone::Grey, 13, BandLayout::Grey, false,
                                 false, true, 3}),
    [](const ::testing::TestParamInfo<EdgeToEdge>& p) { return std::string(p.param.what); });

// A receipt lying over a page's side, reaching out onto the lid, turned
// unlike it: its part on the lid grows over the page to its own far side,
// the page stays whole beneath it.
TEST(ReceiptOverAPage, IsFoundWhole) {
    for (const LidTone lid : {LidTone::Black, LidTone::MidGrey}) {
        SceneCase c;
        c.lid = lid;
        c.kind = SceneKind::Overlap;
        c.seed = 2;
        c.bands = BandLayout::Dark;
        c.lighting = true;
        ExpectEveryItemWhole(c);
    }
}

// Two photos on a light grey lid, one over the other's corner, turned a
// degree apart: the pair of prints came out as marks of one page (neither
// rectangle fits the group's sides), which reached near every side of the
// scan and made it `whole`. They are the two photos.
TEST(APairOfPhotos, IsNoPageOfMarks) {
    SceneCase c;
    c.lid = LidTone::LightGrey;
    c.kind = SceneKind::Overlap;
    c.seed = 22;
    c.bands = BandLayout::Bright;
    ExpectEveryItemWhole(c);
}

// A business card on a white lid that comes out as two pieces with sides of
// their own (its name above; its contact lines and the stripe along its foot
// below, 10 mm thick): one item, the card.
TEST(ACardInTwoPieces, IsOneItem) {
    SceneCase c;
    c.lid = LidTone::White;
    c.kind = SceneKind::BusinessCards;
    c.seed = 2;
    c.bands = BandLayout::Dark;
    c.lighting = true;
    ExpectEveryItemWhole(c);
}

// A receipt on a black lid: its paper and print differ point by point from
// line to line like two pictures, but its tone stays one along every line:
// no seam cuts it.
TEST(AReceiptOnItsOwn, IsNoPicturesSeam) {
    SceneCase c;
    c.lid = LidTone::Black;
    c.kind = SceneKind::Receipts;
    c.seed = 27;
    c.streaks = true;
    c.dust = true;
    Scan scan;
    ASSERT_TRUE(GenerateScan(BuildPlan(c), &scan)) << CaseName(c);
    const kel::ItemsResult r = RunItems(scan);
    ASSERT_EQ(r.status, kel::ItemsStatus::Ok);
    EXPECT_EQ(r.items.size(), scan.itemBoxes.size()) << CaseName(c);
}

}  // namespace
