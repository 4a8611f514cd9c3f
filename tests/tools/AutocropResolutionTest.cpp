// What autocrop says when the resolution does not suit the image's size: a
// working image that would be empty (a tiny image at a plausible resolution,
// an absurd --dpi), one above the detection's limit (--dpi 1 on a scan), the
// items detection's refusal, the same for the content box; each told from the size and resolution
// before the file is decoded, never as "memory not available", which is kept for a failed
// allocation.
#include <gtest/gtest.h>

#include "ToolTestSupport.h"

namespace {

struct Row {
    const char* name;
    std::vector<std::string> args;  // the file last, in the shared folder
    int exitCode;
    const char* errHas;
};

void PrintTo(const Row& row, std::ostream* os) { *os << row.name; }

const Row kRows[] = {
    // Stored resolutions that are plausible, on images too small for them.
    {"OnePixelJpegAt300Dpi",
     {"--content-box", "one-300.jpg"},
     1,
     "the working image would be empty at 300 dpi: 1 x 1 pixels are 0.0847 x 0.0847 mm"},
    {"ThreePixelPngAt600Dpi",
     {"--content-box", "three-600.png"},
     1,
     "the working image would be empty at 600 dpi: 3 x 3 pixels are 0.127 x 0.127 mm"},
    // Resolutions given on the command line.
    {"LargestDpiOption",
     {"--content-box", "--dpi", "4294967295", "page.png"},
     1,
     "the working image would be empty at 4294967295 dpi: 850 x 1170 pixels are "},
    {"OneDpiOption",
     {"--content-box", "--dpi", "1", "page.png"},
     1,
     "too large at 1 dpi: the working image (75 dpi) would be 63750 x 87750 pixels"},
    {"OneDpiOptionForItems",
     {"--dpi", "1", "page.png"},
     1,
     "too large at 1 dpi: the working image (75 dpi) would be 63750 x 87750 pixels"},
    {"LargestDpiOptionForItems",
     {"--dpi", "4294967295", "page.png"},
     1,
     "the working image would be empty at 4294967295 dpi: 850 x 1170 pixels are "},
    // The resolution given is the user's: no hint to give one.
    {"HighDpiOptionForItems",
     {"--dpi", "100000000", "page.png"},
     1,
     "the working image would be empty at 100000000 dpi: 850 x 1170 pixels are 0.000216 x "
     "0.000297 mm, not a scan at that resolution"},
};

class Resolutions : public ::testing::TestWithParam<Row> {
public:
    static void SetUpTestSuite() {
        dir_ = new ScratchDir();
        SavePng(MakeScan(ScanKind::Page, 100, 31, 3), *dir_ / "page.png");
        const std::vector<std::uint8_t> white(3 * 3 * 3, 255);
        SaveVips(ToVips(white.data(), 1, 1, 3, 300), *dir_ / "one-300.jpg");
        SaveVips(ToVips(white.data(), 3, 3, 3, 600), *dir_ / "three-600.png");
    }
    static void TearDownTestSuite() { delete dir_; }
    static ScratchDir* dir_;
};
ScratchDir* Resolutions::dir_ = nullptr;

TEST_P(Resolutions, SayWhatTheResolutionMakesOfTheImage) {
    const Row& row = GetParam();
    std::vector<std::string> args = row.args;
    args.back() = *dir_ / args.back();
    const RunResult text = Autocrop(args);
    EXPECT_EQ(text.exitCode, row.exitCode) << text.out << text.err;
    EXPECT_EQ(text.err.find("memory not available"), std::string::npos) << text.err;
    // One line naming the file, then the summary.
    ASSERT_EQ(text.errLines().size(), 2u) << text.err;
    EXPECT_EQ(text.errLines()[0].find("autocrop: " + args.back() + ": "), 0u) << text.err;
    EXPECT_NE(text.errLines()[0].find(row.errHas), std::string::npos) << text.err;
    // The record says the same.
    args.insert(args.begin(), "--json");
    const RunResult json = Autocrop(args);
    EXPECT_EQ(json.exitCode, row.exitCode);
    const std::vector<Json> lines = JsonLines(json.out);
    ASSERT_EQ(lines.size(), 1u) << json.out;
    EXPECT_NE(lines[0]["error"].string.find(row.errHas), std::string::npos) << json.out;
}

INSTANTIATE_TEST_SUITE_P(Autocrop, Resolutions, ::testing::ValuesIn(kRows),
                         [](const ::testing::TestParamInfo<Row>& row) {
                             return std::string(row.param.name);
                         });

}  // namespace
