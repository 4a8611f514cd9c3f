// The items detection split over worker threads finds what it finds on the
// caller's thread alone: every field of the result, the corners and scores to
// the last bit, at 2, 4 and 8 threads against 1, on scenes that take each path
// (the border's lid, the lid between items that fill the glass, one item whose
// sides split, several items, 8-bit, a scan smaller than the thread count's
// bands, a blank scan).
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <ostream>
#include <string>

#include "AutoCrop/Items.h"
#include "AutoCrop/Threads.h"
#include "tools/scangen/ScanGenerator.h"

namespace {

// The name becomes part of the test's name, so it has to be unique among the scenes and hold only
// letters, digits and underscores.
struct ItemsScene {
    const char* name;
    ScanSpec plan;
};

// GoogleTest finds this overload by argument-dependent lookup, so it has to stay in the namespace
// of ItemsScene; without it a failure would print the struct's raw bytes.
void PrintTo(const ItemsScene& s, std::ostream* os) { *os << s.name; }

// Lid and channels are set on the plan MakeLayout returns, so they replace whatever it put there.
// The seed is fixed, so a scene asks for the same layout in every run.
ScanSpec Layout(std::vector<ItemKind> kinds, LidTone lid, std::uint32_t dpi, std::int32_t channels,
                double width, double height) {
    SceneLayout layout;
    layout.kinds = std::move(kinds);
    layout.dpi = dpi;
    layout.seed = 4242u;
    layout.widthInches = width;
    layout.heightInches = height;
    ScanSpec plan = MakeLayout(layout);
    plan.lid = lid;
    plan.channels = channels;
    return plan;
}

ScanSpec Filled(std::uint32_t dpi) {
    FilledLayout filled;
    filled.dpi = dpi;
    filled.seed = 99u;
    filled.widthInches = 8.27;
    filled.heightInches = 11.69;
    // 5 mm given in inches, about 0.197, which at 300 dpi is some 59 pixels.
    filled.gapInches = 5.0 / 25.4;
    return MakeFilledLayout(filled);
}

// Takes the plan by value and returns the changed copy, so it can wrap another builder's result.
// At 200 dpi a band of 0.1 inch is 20 pixels deep.
ScanSpec Banded(ScanSpec plan) {
    plan.bandSides = kBandLeft | kBandTop;
    plan.bandInches = 0.1;
    plan.streaks = 2;
    return plan;
}

ScanSpec Blank() {
    ScanSpec plan = MakeScene(ScanKind::Blank, 150, 0, 5u, 6.0, 4.0, 0.0);
    plan.lid = LidTone::MidGrey;
    return plan;
}

std::vector<ItemsScene> Scenes() {
    return {
        {"photos_black_lid_300dpi_rgb",
         Layout({ItemKind::Photo, ItemKind::BorderedPhoto, ItemKind::Photo}, LidTone::Black, 300, 3,
                8.27, 11.69)},
        {"page_grey_lid_bands_200dpi_grey",
         Banded(Layout({ItemKind::Page}, LidTone::Grey, 200, 1, 8.5, 11.7))},
        {"cards_mid_grey_150dpi_rgb",
         Layout({ItemKind::Card, ItemKind::Card, ItemKind::Photo, ItemKind::Card}, LidTone::MidGrey,
                150, 3, 8.5, 11.7)},
        {"prints_filling_the_glass_300dpi_rgb", Filled(300)},
        {"one_photo_tiny_100dpi_rgb", Layout({ItemKind::Photo}, LidTone::White, 100, 3, 0.6, 0.5)},
        {"blank_mid_grey_150dpi_rgb", Blank()},
    };
}

// The thread count is a setting that outlives a test, and FindAt changes it without putting it
// back. TearDown restores it even after a fatal failure, so later tests in the process start from
// the earlier value.
class ItemsThreads : public ::testing::TestWithParam<ItemsScene> {
protected:
    void SetUp() override { m_saved = kel::DetectionThreads(); }
    void TearDown() override { kel::SetDetectionThreads(m_saved); }

private:
    int m_saved = 1;
};

kel::ItemsResult FindAt(const Scan& scan, std::int32_t channels, int threads) {
    kel::SetDetectionThreads(threads);
    // The view points into the scan's pixels, so the scan has to outlive the call. Rows are taken
    // as packed, without padding: 60 RGB pixels make a stride of 180 bytes.
    const kel::ImageView view{scan.pixels.data(), static_cast<std::uint32_t>(scan.width),
                              static_cast<std::uint32_t>(scan.height),
                              static_cast<std::uint32_t>(channels),
                              static_cast<std::size_t>(scan.width) * std::size_t(channels)};
    return kel::FindItems(view, scan.dpi);
}

// Stricter than ==, which takes 0.0 and -0.0 as equal; it also accepts two NaNs of the same bits,
// which == never does.
bool SameBits(double a, double b) { return std::memcmp(&a, &b, sizeof a) == 0; }

void ExpectSame(const kel::ItemsResult& got, const kel::ItemsResult& want,
                const std::string& what) {
    EXPECT_EQ(got.status, want.status) << what;
    EXPECT_EQ(got.content, want.content) << what;
    EXPECT_TRUE(SameBits(got.lid.tone, want.lid.tone)) << what;
    EXPECT_EQ(got.lid.kind, want.lid.kind) << what;
    EXPECT_EQ(std::memcmp(&got.rect, &want.rect, sizeof got.rect), 0) << what;
    // Fatal because the loop below indexes both lists by the length of the first. It leaves only
    // this function, so the caller has to check for it.
    ASSERT_EQ(got.items.size(), want.items.size()) << what;
    for (std::size_t i = 0; i < got.items.size(); ++i) {
        const kel::Item& a = got.items[i];
        const kel::Item& b = want.items[i];
        const std::string at = what + ", item " + std::to_string(i);
        for (std::size_t k = 0; k < 4; ++k)
            EXPECT_TRUE(SameBits(a.corners[k].x, b.corners[k].x) &&
                        SameBits(a.corners[k].y, b.corners[k].y))
                << at << ", corner " << k;
        EXPECT_TRUE(SameBits(a.angle, b.angle)) << at;
        EXPECT_TRUE(SameBits(a.score, b.score)) << at;
        EXPECT_EQ(a.left, b.left) << at;
        EXPECT_EQ(a.top, b.top) << at;
        EXPECT_EQ(a.right, b.right) << at;
        EXPECT_EQ(a.bottom, b.bottom) << at;
        EXPECT_EQ(a.touchesBorder, b.touchesBorder) << at;
    }
}

TEST_P(ItemsThreads, AreTheSameAtEveryThreadCount) {
    const ItemsScene& s = GetParam();
    Scan scan;
    ASSERT_TRUE(GenerateScan(s.plan, &scan));
    const kel::ItemsResult one = FindAt(scan, s.plan.channels, 1);
    // Without this, runs that all failed alike would pass as the same.
    ASSERT_EQ(one.status, kel::ItemsStatus::Ok) << s.name;
    for (int threads : {2, 4, 8}) {
        ExpectSame(FindAt(scan, s.plan.channels, threads), one,
                   std::string(s.name) + ": " + std::to_string(threads) + " threads");
        // Stops at the first thread count whose item count differs; the other mismatches are not
        // fatal, so the remaining counts still run.
        if (::testing::Test::HasFatalFailure()) return;
    }
}

INSTANTIATE_TEST_SUITE_P(Scenes, ItemsThreads, ::testing::ValuesIn(Scenes()),
                         [](const ::testing::TestParamInfo<ItemsScene>& p) {
                             return std::string(p.param.name);
                         });

}  // namespace
