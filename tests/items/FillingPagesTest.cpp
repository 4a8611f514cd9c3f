// Pages larger than the glass, of nearly the lid's tone: a page running off
// three edges ends at the one side that shows; a page covering the glass
// whose text ends far above its bottom still fills the scan.
#include <gtest/gtest.h>

#include <cmath>

#include "ItemScenes.h"

namespace {

using namespace itemscenes;

// A letter six levels darker than a white lid (or white on another), its rim
// and the lamp's shadow three levels, noise and a slight blur: from left,
// top, right and bottom in inches (beyond the glass where negative or past
// 8.5 x 11.7).
ScanSpec LetterOverTheGlass(double left, double top, double right, double bottom,
                            LidTone lid = LidTone::White) {
    ScanSpec plan;
    plan.kind = ScanKind::Page;
    plan.dpi = 150;
    plan.lid = lid;
    plan.noiseSigma = 2.0;
    plan.blurSigma = 0.5;
    plan.seed = 7;
    ScanItem page{};
    page.kind = ItemKind::Letter;
    page.centreX = 0.5 * (left + right);
    page.centreY = 0.5 * (top + bottom);
    page.width = right - left;
    page.height = bottom - top;
    page.angleDegrees = 0.3;
    page.paperTone = lid == LidTone::White ? LidGrey(plan) - 6 : 244;
    page.rimDepth = 3;
    page.rimInches = 0.012;
    plan.items.push_back(page);
    plan.shadowSides = kBandBottom | kBandRight;
    plan.shadowDepth = 3;
    plan.shadowInches = 0.012;
    return plan;
}

// The scan of plan and what FindItems finds on it; false when either fails.
bool FindOn(const ScanSpec& plan, Scan* scan, kel::ItemsResult* r) {
    if (!GenerateScan(plan, scan)) return false;
    *r = RunItems(*scan);
    return r->status == kel::ItemsStatus::Ok;
}

// The case's scene gives one item per true item, each matched by one
// (Assess: a light sheet's marks may stand for it).
void ExpectEveryItemMatched(const SceneCase& c) {
    const ScanSpec plan = BuildPlan(c);
    Scan scan;
    kel::ItemsResult r;
    ASSERT_TRUE(FindOn(plan, &scan, &r)) << CaseName(c);
    const Assessment a = Assess(plan, scan, c, r);
    EXPECT_EQ(a.matched, a.truths) << CaseName(c) << ": " << a.detail;
    EXPECT_EQ(a.found, a.truths) << CaseName(c);
}

// Pages over the left, top and right edges, the lid along the bottom: the
// page is `whole`, from those three edges down to its bottom side (turned
// 0.3 degrees: within 2 mm of the truth's box).
void ExpectPageDownToItsBottom(const ScanSpec& plan) {
    Scan scan;
    kel::ItemsResult r;
    ASSERT_TRUE(FindOn(plan, &scan, &r));
    EXPECT_EQ(r.content, kel::Content::Whole) << kel::ContentName(r.content);
    ASSERT_EQ(r.items.size(), 1u);
    const kel::Item& it = r.items[0];
    EXPECT_EQ(it.left, 0u);
    EXPECT_EQ(it.top, 0u);
    EXPECT_EQ(it.right, static_cast<std::uint32_t>(scan.width - 1));
    EXPECT_NEAR(it.bottom, scan.itemBoxes[0].bottom, 2 * plan.dpi / 25.4);
}

TEST(FillingPages, APageOverThreeEdgesEndsAtTheStripOfLidAlongTheFourth) {
    ExpectPageDownToItsBottom(LetterOverTheGlass(-0.4, -0.4, 8.9, 10.2));
}

TEST(FillingPages, AStripOfGreyLidBelowAPageIsNoItem) {
    // The border is mostly paper, so the lid's tone is taken for paper and
    // the strip of grey lid along the bottom edge stands out as if an item;
    // the page ends at it.
    ExpectPageDownToItsBottom(LetterOverTheGlass(-0.4, -0.4, 8.9, 10.2, LidTone::Grey));
}

TEST(FillingPages, AShortLetterCoveringTheGlassIsWhole) {
    Scan scan;
    kel::ItemsResult r;
    ASSERT_TRUE(FindOn(LetterOverTheGlass(-0.4, -0.4, 8.9, 12.1), &scan, &r));
    EXPECT_EQ(r.content, kel::Content::Whole) << kel::ContentName(r.content);
    EXPECT_EQ(r.items.size(), 1u);
}

// Letters filling the glass whose logo, heading and footer have sharp sides
// of their own, beside the body's marks: the page is whole, not four items
// (grey lid: the body ends 84 mm above the footer; black lid, bright bands:
// the body reaches the sides, the logo and heading the top).
TEST(FillingPages, ALetterWithItsLogoHeadingAndFooterIsWhole) {
    for (const LidTone lid : {LidTone::Grey, LidTone::Black}) {
        SceneCase c;
        c.lid = lid;
        c.kind = SceneKind::FullPage;
        c.seed = lid == LidTone::Grey ? 3 : 4;
        c.bands = lid == LidTone::Grey ? BandLayout::Grey : BandLayout::Bright;
        c.streaks = lid == LidTone::Grey;
        c.dust = lid == LidTone::Grey;
        Scan scan;
        kel::ItemsResult r;
        ASSERT_TRUE(FindOn(BuildPlan(c), &scan, &r)) << CaseName(c);
        EXPECT_EQ(r.content, kel::Content::Whole) << CaseName(c);
        EXPECT_EQ(r.items.size(), 1u) << CaseName(c);
    }
}

// A page over a corner of the glass covers two sides of the border, where
// its paper, six levels darker than the lid, passes for lid: the lid's
// surface bent from the one tone to the other hid the page's two sides that
// show, and the page came out as its text. It is the page up to them.
TEST(FillingPages, APageOverACornerEndsAtItsTwoSidesThatShow) {
    struct Corner {
        const char* name;
        double left, top, right, bottom;
    };
    for (const Corner& c :
         {Corner{"top left", -0.5, -0.5, 6.4, 9.3}, Corner{"top right", 2.2, -0.5, 9.0, 9.6},
          Corner{"bottom right", 1.9, 2.6, 9.0, 12.2}}) {
        const ScanSpec plan = LetterOverTheGlass(c.left, c.top, c.right, c.bottom);
        Scan scan;
        kel::ItemsResult r;
        ASSERT_TRUE(FindOn(plan, &scan, &r)) << c.name;
        EXPECT_EQ(r.content, kel::Content::Found) << c.name << ": " << kel::ContentName(r.content);
        ASSERT_EQ(r.items.size(), 1u) << c.name;
        const kel::Item& it = r.items[0];
        const double near = 2 * plan.dpi / 25.4;
        EXPECT_EQ(it.basis, kel::ItemBasis::Edges) << c.name;
        EXPECT_NEAR(it.left, scan.itemBoxes[0].left, near) << c.name;
        EXPECT_NEAR(it.top, scan.itemBoxes[0].top, near) << c.name;
        EXPECT_NEAR(it.right, scan.itemBoxes[0].right, near) << c.name;
        EXPECT_NEAR(it.bottom, scan.itemBoxes[0].bottom, near) << c.name;
    }
}

// A letter over the top left corner whose text blocks, each on its own,
// see one of the page's sides at most (the others lie beyond their
// neighbours): once the blocks are one page, the page sees both its sides.
TEST(FillingPages, APageOfMarksLooksForItsSheetAgain) {
    SceneCase c;
    c.lid = LidTone::White;
    c.kind = SceneKind::FullPage;
    c.seed = 8;
    c.bands = BandLayout::Dark;
    c.lighting = true;
    const ScanSpec plan = BuildPlan(c);
    Scan scan;
    kel::ItemsResult r;
    ASSERT_TRUE(FindOn(plan, &scan, &r)) << CaseName(c);
    ASSERT_EQ(r.items.size(), 1u) << CaseName(c);
    EXPECT_EQ(r.items[0].basis, kel::ItemBasis::Edges);
    const Assessment a = Assess(plan, scan, c, r);
    EXPECT_EQ(a.matched, 1) << a.detail;
}

// Letters on a white lid whose surface reads a level or two above the lid
// beside them: beyond the rim at the letter's foot the lid stood 1.8 levels
// from its surface, and the foot was not taken for the sheet's side (the
// letter came out as its marks, 47 mm short).
TEST(FillingPages, ALetterEndsAtItsFootWhereTheLidReadsALevelOff) {
    struct Seen {
        std::uint32_t seed;
        BandLayout bands;
        std::int32_t channels;
    };
    for (const Seen& seen : {Seen{22, BandLayout::Bright, 3}, Seen{16, BandLayout::Dark, 1}}) {
        SceneCase c;
        c.lid = LidTone::White;
        c.kind = SceneKind::Letter;
        c.seed = seen.seed;
        c.bands = seen.bands;
        c.channels = seen.channels;
        ExpectEveryItemMatched(c);
    }
}

// Sheets of a mid-grey lid's own grey, three levels below it in blue: once
// their marks are one page, the page finds the sheet's sides in the blue
// channel (the marks' rectangle alone matched neither the sheet nor all
// its marks).
TEST(FillingPages, ASheetOfAMidGreyLidsToneIsFoundBySidesInOneChannel) {
    for (const std::uint32_t seed : {12u, 28u}) {
        SceneCase c;
        c.lid = LidTone::MidGrey;
        c.kind = SceneKind::LightSheet;
        c.seed = seed;
        c.bands = BandLayout::Dark;
        c.streaks = seed == 12;
        ExpectEveryItemMatched(c);
    }
}

// Cards on a light grey lid whose print reaches their edges: the print's
// rectangle, refined, is the card on three sides, and only the fourth
// shows beyond it. One side seen beyond a page of marks away from the
// scan's sides is its sheet's.
TEST(FillingPages, MarksReachingTheirPapersEdgesGrowToTheOneSideThatShows) {
    struct Seen {
        SceneKind kind;
        std::uint32_t seed;
        BandLayout bands;
        bool dust;
    };
    for (const Seen& seen : {Seen{SceneKind::Cards, 13, BandLayout::Grey, true},
                             Seen{SceneKind::BusinessCards, 28, BandLayout::Dark, false}}) {
        SceneCase c;
        c.lid = LidTone::LightGrey;
        c.kind = seen.kind;
        c.seed = seen.seed;
        c.bands = seen.bands;
        c.dust = seen.dust;
        ExpectEveryItemMatched(c);
    }
}

// A page over three edges of the glass whose marks come near them: one
// side seen beyond its marks does not make it a sheet of that side alone
// (it came out as the rectangle of its marks, `found`); the page still
// fills the scan.
TEST(FillingPages, APageNearThreeSidesOfTheScanIsNoSheetOfOneSide) {
    SceneCase c;
    c.lid = LidTone::White;
    c.kind = SceneKind::FullPage;
    c.seed = 28;
    c.bands = BandLayout::Dark;
    const ScanSpec plan = BuildPlan(c);
    Scan scan;
    kel::ItemsResult r;
    ASSERT_TRUE(FindOn(plan, &scan, &r)) << CaseName(c);
    const Assessment a = Assess(plan, scan, c, r);
    EXPECT_TRUE(a.contentRight) << CaseName(c) << ": " << kel::ContentName(r.content);
    EXPECT_EQ(a.matched, 1) << CaseName(c) << ": " << a.detail;
}

TEST(FillingPages, ALetterWithoutVisibleSidesIsOneItemOfItsMarks) {
    // Paper of the lid's own tone, no rim, no shadow: the letter's heading,
    // body and the rule between them (a mark with straight sides of its own)
    // are one item found from its content.
    ScanSpec plan = LetterOverTheGlass(0.8, 0.8, 7.6, 10.6);
    plan.items[0].paperTone = LidGrey(plan);
    plan.items[0].rimDepth = 0;
    plan.shadowSides = 0;
    Scan scan;
    kel::ItemsResult r;
    ASSERT_TRUE(FindOn(plan, &scan, &r));
    EXPECT_EQ(r.content, kel::Content::Found) << kel::ContentName(r.content);
    ASSERT_EQ(r.items.size(), 1u);
    EXPECT_EQ(r.items[0].basis, kel::ItemBasis::Content);
}

// Pages running off the scan, their sheets seen: the lines of their text
// differ point by point as two pictures' seam does, but their paper stands
// near the lid's tone, so the page is not cut between two of its lines.
TEST(FillingPages, APageOfTextIsNotCutBetweenItsLines) {
    struct Seen {
        LidTone lid;
        std::uint32_t seed;
        BandLayout bands;
        bool streaks;
    };
    for (const Seen& seen : {Seen{LidTone::White, 13, BandLayout::Grey, false},
                             Seen{LidTone::Grey, 24, BandLayout::Dark, true}}) {
        SceneCase c;
        c.lid = seen.lid;
        c.kind = SceneKind::FullPage;
        c.seed = seen.seed;
        c.bands = seen.bands;
        c.streaks = seen.streaks;
        c.dust = seen.lid == LidTone::White;
        Scan scan;
        kel::ItemsResult r;
        ASSERT_TRUE(FindOn(BuildPlan(c), &scan, &r)) << CaseName(c);
        EXPECT_EQ(r.items.size(), 1u) << CaseName(c);
    }
}

}  // namespace
