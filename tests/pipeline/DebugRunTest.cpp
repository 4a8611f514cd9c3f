// The debug entry against Apply: the same rectangle and result from one run,
// with the sink hearing that run's trace.
#include <gtest/gtest.h>

#include <cinttypes>
#include <cstdint>
#include <cstdio>
#include <ostream>
#include <string>
#include <vector>

#include "AutoCrop/DebugRun.h"
#include "AutoCrop/ImageAutoCrop.h"
#include "tools/scangen/ScanGenerator.h"

namespace {

struct Heard {
    std::vector<std::string> lines;
    std::int32_t images = 0;
    std::int32_t labelMaps = 0;
    std::int32_t regionTables = 0;
};

void OnText(void* user, const char* line) { static_cast<Heard*>(user)->lines.push_back(line); }
void OnImage(void* user, const char*, const std::uint8_t*, std::int32_t, std::int32_t) {
    ++static_cast<Heard*>(user)->images;
}
void OnLabels(void* user, const char*, const std::uint32_t*, std::int32_t, std::int32_t) {
    ++static_cast<Heard*>(user)->labelMaps;
}
void OnRegions(void* user, const char*, const RegionRecord*, std::int32_t, const std::uint8_t*,
               std::int32_t, std::int32_t) {
    ++static_cast<Heard*>(user)->regionTables;
}

struct SceneCase {
    const char* name;
    ScanKind kind;
    std::uint32_t dpi;
    std::int32_t photos;
    std::int32_t channels;
};

// A row shows as its name where gtest prints the parameter.
void PrintTo(const SceneCase& c, std::ostream* os) { *os << c.name; }

class DebugRunMatchesApply : public ::testing::TestWithParam<SceneCase> {};

TEST_P(DebugRunMatchesApply, SameRectangleAndResultWithTheTrace) {
    const SceneCase& c = GetParam();
    ScanSpec plan = MakeScene(c.kind, c.dpi, c.photos, 77u, 4.0, 5.0, 3.0);
    plan.channels = c.channels;
    Scan scan;
    ASSERT_TRUE(GenerateScan(plan, &scan));
    const unsigned long w = static_cast<unsigned long>(scan.width);
    const unsigned long h = static_cast<unsigned long>(scan.height);

    CImageAutoCrop plain;
    ASSERT_TRUE(plain.Create(static_cast<unsigned char>(scan.channels), scan.dpi, 2.0));
    CImageAutoCrop debug;
    debug = plain;
    const unsigned long expected = plain.Apply(scan.pixels.data(), w, h);

    Heard heard;
    const DebugSink sink{&heard, OnText, OnImage, OnLabels, OnRegions};
    EXPECT_EQ(ApplyWithDebug(debug, scan.pixels.data(), w, h, &sink), expected);
    const tagIMAGE_RECT& a = plain.getBBox();
    const tagIMAGE_RECT& b = debug.getBBox();
    EXPECT_EQ(b.left, a.left);
    EXPECT_EQ(b.top, a.top);
    EXPECT_EQ(b.right, a.right);
    EXPECT_EQ(b.bottom, a.bottom);

    // The trace is the trace of this run: its last line holds the bounds (left,
    // right, top, bottom) that landed in the rectangle.
    ASSERT_FALSE(heard.lines.empty());
    char last[128];
    std::snprintf(last, sizeof last, "bounds %" PRIu32 " %" PRIu32 " %" PRIu32 " %" PRIu32, a.left,
                  a.right, a.top, a.bottom);
    EXPECT_EQ(heard.lines.back(), last);
    EXPECT_GT(heard.images, 0);
    EXPECT_EQ(heard.labelMaps, 1);
    EXPECT_EQ(heard.regionTables, 1);

    // Without a sink the debug entry is Apply.
    CImageAutoCrop quiet;
    quiet = plain;
    EXPECT_EQ(ApplyWithDebug(quiet, scan.pixels.data(), w, h, nullptr), expected);
    EXPECT_EQ(quiet.getLeft(), a.left);
    EXPECT_EQ(quiet.getBottom(), a.bottom);
}

const SceneCase kScenes[] = {
    {"PageGrey150", ScanKind::Page, 150, 0, 1},
    {"TwoPhotosRgb100", ScanKind::Photos, 100, 2, 3},
    {"BlankRgb75", ScanKind::Blank, 75, 0, 3},
};

INSTANTIATE_TEST_SUITE_P(Scenes, DebugRunMatchesApply, ::testing::ValuesIn(kScenes),
                         [](const ::testing::TestParamInfo<SceneCase>& row) {
                             return std::string(row.param.name);
                         });

// The refusals are Apply's own: the same zero result and zero rectangle, and
// the sink hears nothing because nothing ran.
TEST(DebugRunRefusals, SameAsApply) {
    const std::vector<std::uint8_t> pixels(3 * 40 * 40, 200);
    Heard heard;
    const DebugSink sink{&heard, OnText, OnImage, OnLabels, OnRegions};
    CImageAutoCrop unconfigured;
    EXPECT_EQ(ApplyWithDebug(unconfigured, pixels.data(), 40, 40, &sink), 0ul);
    CImageAutoCrop crop;
    ASSERT_TRUE(crop.Create(3, 300, 2.0));
    EXPECT_EQ(ApplyWithDebug(crop, pixels.data(), 0, 40, &sink), 0ul);
    EXPECT_EQ(ApplyWithDebug(crop, nullptr, 40, 40, &sink), 0ul);
    EXPECT_EQ(crop.getRight(), 0ul);
    EXPECT_TRUE(heard.lines.empty());
}

}  // namespace
