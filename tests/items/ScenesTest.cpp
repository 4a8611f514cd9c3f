// Generated scenes of every lid, band layout and item kind, turned up to 20
// degrees, judged against the generator's truth: corners within 1 mm, angles
// within 0.3 degrees, the content right, no false items.
#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

#include "ItemScenes.h"

namespace {

using namespace itemscenes;

std::vector<SceneCase> Cases() {
    const LidTone lids[] = {LidTone::White, LidTone::LightGrey, LidTone::Grey, LidTone::MidGrey,
                            LidTone::Black};
    const SceneKind kinds[] = {
        SceneKind::Photos,     SceneKind::BorderedPhotos, SceneKind::Cards,
        SceneKind::Page,       SceneKind::Mixed,          SceneKind::ShadowedSheet,
        SceneKind::LightSheet, SceneKind::Touching,       SceneKind::Blank};
    const BandLayout bands[] = {BandLayout::None, BandLayout::Dark, BandLayout::Grey,
                                BandLayout::Bright};
    std::vector<SceneCase> cases;
    std::uint32_t row = 0;
    for (LidTone lid : lids)
        for (SceneKind kind : kinds) {
            if (SheetOnDarkLid(kind, lid)) continue;
            SceneCase c;
            c.lid = lid;
            c.kind = kind;
            c.seed = 101 + row;
            c.bands = bands[row % 4];
            c.lighting = row % 3 == 0;
            c.streaks = row % 3 == 1;
            c.dust = row % 2 == 1;
            c.channels = row % 7 == 3 ? 1 : 3;
            cases.push_back(c);
            ++row;
        }
    // Prints filling the glass, lid only in the gaps between them: every lid
    // at 300 dpi, two at 100 dpi.
    for (LidTone lid : lids)
        for (std::uint32_t dpi : {300u, 100u}) {
            if (dpi == 100 && lid != LidTone::White && lid != LidTone::Black) continue;
            SceneCase c;
            c.lid = lid;
            c.kind = SceneKind::Filled;
            c.seed = 101 + row;
            c.bands = bands[row % 4];
            c.lighting = row % 3 == 0;
            c.streaks = row % 3 == 1;
            c.dust = row % 2 == 1;
            c.channels = row % 7 == 3 ? 1 : 3;
            c.dpi = dpi;
            cases.push_back(c);
            ++row;
        }
    // Other resolutions.
    for (std::uint32_t dpi : {150u, 600u}) {
        SceneCase c;
        c.lid = dpi == 150 ? LidTone::Black : LidTone::White;
        c.kind = SceneKind::Mixed;
        c.seed = dpi;
        c.dpi = dpi;
        cases.push_back(c);
    }
    return cases;
}

class GeneratedScenes : public ::testing::TestWithParam<SceneCase> {};

TEST_P(GeneratedScenes, ItemsMatchTheTruth) {
    const SceneCase c = GetParam();
    const ScanSpec plan = BuildPlan(c);
    Scan scan;
    ASSERT_TRUE(GenerateScan(plan, &scan));
    const kel::ItemsResult result = RunItems(scan);
    ASSERT_EQ(result.status, kel::ItemsStatus::Ok);
    const Judgement j = Judge(plan, scan, c, result);
    EXPECT_TRUE(j.contentRight) << j.detail;
    EXPECT_EQ(j.falseItems, 0) << j.detail;
    if (c.kind == SceneKind::LightSheet) {
        // Nothing marks the sheet: the item is what it holds. Its turn comes
        // from the text's outline alone, so only the text's box is promised.
        ASSERT_EQ(result.items.size(), 1u);
        const kel::Item& it = result.items[0];
        const PixelBox& ink = scan.inkBoxes[0];
        const double tol = kCornerToleranceMm * c.dpi / 25.4;
        EXPECT_LE(it.left, ink.left + tol);
        EXPECT_LE(it.top, ink.top + tol);
        EXPECT_GE(it.right + tol, ink.right);
        EXPECT_GE(it.bottom + tol, ink.bottom);
    } else {
        for (std::size_t i = 0; i < j.items.size(); ++i)
            EXPECT_TRUE(j.items[i].matched) << "item " << i << ": " << j.detail;
    }
    // The lid's kind follows its tone.
    const std::int32_t grey = LidGrey(plan);
    const kel::LidKind kind =
        grey < 85 ? kel::LidKind::Dark : (grey > 170 ? kel::LidKind::Light : kel::LidKind::Mid);
    if (!c.lighting) {
        EXPECT_EQ(result.lid.kind, kind);
        EXPECT_NEAR(result.lid.tone, grey, 4.0);
    }
}

INSTANTIATE_TEST_SUITE_P(Items, GeneratedScenes, ::testing::ValuesIn(Cases()),
                         [](const ::testing::TestParamInfo<SceneCase>& p) {
                             return CaseName(p.param);
                         });

}  // namespace
