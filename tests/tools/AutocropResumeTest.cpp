// Batches that stop and resume: an interrupted run leaves every input's
// outputs all in place or all absent, and a rerun with --skip-existing does
// the missing ones and counts the rest as skipped. And the items' straightened
// files: each holds its item upright with the margin of lid around it.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <thread>

#include "ToolTestSupport.h"

namespace {

constexpr int kInputs = 16;

std::size_t CountWithSuffix(const std::string& dir, const std::string& suffix) {
    std::size_t n = 0;
    for (const std::string& name : ListDir(dir))
        if (name.size() > suffix.size() &&
            name.compare(name.size() - suffix.size(), suffix.size(), suffix) == 0)
            ++n;
    return n;
}

// The count before `word` in the summary ("3 skipped" -> 3), -1 when absent.
long SummaryCount(const std::string& err, const std::string& word) {
    const std::size_t at = err.find(" " + word);
    if (at == std::string::npos) return -1;
    std::size_t start = at;
    while (start > 0 && std::isdigit(static_cast<unsigned char>(err[start - 1]))) --start;
    return start == at ? -1 : std::stol(err.substr(start, at - start));
}

TEST(Resume, InterruptedBatchResumesWithSkipExistingAndEndsComplete) {
    ScratchDir dir;
    SavePng(MakeScan(ScanKind::Photos, 200, 77, 3, 3), dir / "s0.png");
    std::vector<std::string> inputs;
    for (int i = 0; i < kInputs; ++i) {
        const std::string name = dir / ("s" + std::to_string(i) + ".png");
        if (i > 0) {
            ASSERT_EQ(::link((dir / "s0.png").c_str(), name.c_str()), 0);
        }
        inputs.push_back(name);
    }
    const RunResult ref = Autocrop({"--json", inputs[0]});
    ASSERT_EQ(ref.exitCode, 0) << ref.err;
    const Rect rect = RectOf(JsonLines(ref.out).at(0));

    const std::string out = dir / "out";
    std::vector<std::string> args{
        "-j", "2", "--crop", out + "/{stem}.crop.png", "--overlay", out + "/{stem}.overlay.jpg"};
    args.insert(args.end(), inputs.begin(), inputs.end());
    std::vector<std::string> argv{AutocropExe()};
    argv.insert(argv.end(), args.begin(), args.end());

    // Interrupted once a few inputs are complete.
    Child child(argv);
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(120);
    while (CountWithSuffix(out, ".crop.png") < 3 && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    ::kill(child.pid(), SIGINT);
    const RunResult stopped = child.Wait();
    const std::size_t before = CountWithSuffix(out, ".crop.png");
    if (stopped.signal == 0) GTEST_SKIP() << "the batch ended before its interrupt";
    EXPECT_EQ(stopped.signal, SIGINT);
    EXPECT_NE(stopped.err.find("autocrop: interrupted: "), std::string::npos) << stopped.err;
    ASSERT_LT(before, static_cast<std::size_t>(kInputs));
    // Each input's outputs are all there or all absent, never half of them.
    for (int i = 0; i < kInputs; ++i) {
        const std::string stem = "s" + std::to_string(i);
        EXPECT_EQ(FileExists(out + "/" + stem + ".crop.png"),
                  FileExists(out + "/" + stem + ".overlay.jpg"))
            << stem;
    }
    for (const std::string& name : ListDir(out)) EXPECT_NE(name[0], '.') << name;

    // The rerun does the rest and counts what was there as skipped.
    args.insert(args.begin(), "--skip-existing");
    const RunResult resumed = Autocrop(args);
    EXPECT_EQ(resumed.exitCode, 0) << resumed.err;
    EXPECT_EQ(SummaryCount(resumed.err, "skipped"), static_cast<long>(before)) << resumed.err;
    EXPECT_EQ(SummaryCount(resumed.err, "done"), kInputs - static_cast<long>(before))
        << resumed.err;
    EXPECT_EQ(SummaryCount(resumed.err, "failed"), 0) << resumed.err;
    for (int i = 0; i < kInputs; ++i) {
        const std::string stem = "s" + std::to_string(i);
        Image crop, overlay;
        std::string error;
        ASSERT_TRUE(LoadImage(out + "/" + stem + ".crop.png", &crop, &error))
            << stem << ": " << error;
        EXPECT_EQ(crop.width, rect.right - rect.left + 1) << stem;
        EXPECT_EQ(crop.height, rect.bottom - rect.top + 1) << stem;
        ASSERT_TRUE(LoadImage(out + "/" + stem + ".overlay.jpg", &overlay, &error))
            << stem << ": " << error;
        EXPECT_EQ(overlay.loader, "jpegload");
    }

    // A third run has nothing left to do.
    const RunResult done = Autocrop(args);
    EXPECT_EQ(done.exitCode, 0) << done.err;
    EXPECT_EQ(SummaryCount(done.err, "skipped"), kInputs) << done.err;

    // Without --skip-existing the outputs in place are refused, not replaced.
    args.erase(args.begin());
    const RunResult again = Autocrop(args);
    EXPECT_EQ(again.exitCode, 1);
    EXPECT_EQ(SummaryCount(again.err, "failed"), kInputs) << again.err;
    EXPECT_NE(again.err.find("exists (--force replaces it)"), std::string::npos) << again.err;
}

// A pixel of the white lid.
bool IsLid(const Image& im, std::int32_t x, std::int32_t y) {
    return im.at(x, y, 0) > 225 && im.at(x, y, 1) > 225 && im.at(x, y, 2) > 225;
}

double LidShare(const Image& im, std::int32_t x0, std::int32_t y0, std::int32_t x1,
                std::int32_t y1) {
    std::int64_t lid = 0, all = 0;
    for (std::int32_t y = y0; y < y1; ++y)
        for (std::int32_t x = x0; x < x1; ++x) {
            lid += IsLid(im, x, y) ? 1 : 0;
            ++all;
        }
    return all == 0 ? 0.0 : static_cast<double>(lid) / static_cast<double>(all);
}

TEST(Split, EachItemComesOutUprightWithItsMarginOfLid) {
    constexpr std::uint32_t kDpi = 150;
    ScratchDir dir;
    ScanSpec plan = MakeScene(ScanKind::Photos, kDpi, 2, 12);
    plan.items[0].angleDegrees = 7.0;
    plan.items[1].angleDegrees = -11.0;
    Scan scan;
    ASSERT_TRUE(GenerateScan(plan, &scan));
    SavePng(scan, dir / "two.png");
    const RunResult r = Autocrop({"--json", "--split", dir / "items/", dir / "two.png"});
    ASSERT_EQ(r.exitCode, 0) << r.err;
    const Json line = JsonLines(r.out).at(0);
    ASSERT_EQ(line["items"].array.size(), 2u) << r.out;
    const double margin = line["margin_px"].number;  // 2 mm at 150 dpi: 11.8 pixels
    for (std::size_t i = 0; i < 2; ++i) {
        SCOPED_TRACE("item " + std::to_string(i + 1));
        const Json& item = line["items"].array[i];
        const std::vector<Json>& c = item["corners"].array;
        const double w = std::hypot(c[1].array[0].number - c[0].array[0].number,
                                    c[1].array[1].number - c[0].array[1].number);
        const double h = std::hypot(c[3].array[0].number - c[0].array[0].number,
                                    c[3].array[1].number - c[0].array[1].number);
        Image im;
        std::string error;
        ASSERT_TRUE(LoadImage(line["split"].array[i].string, &im, &error)) << error;
        EXPECT_NEAR(im.width, w + 2 * margin, 1.5);
        EXPECT_NEAR(im.height, h + 2 * margin, 1.5);
        EXPECT_NEAR(im.xres * 25.4, kDpi, 0.05);  // PNG keeps whole pixels per metre
        // Upright: the margin band is lid on all four sides, the inside is
        // the photo, both up to a few pixels from the item's sides.
        const std::int32_t m = static_cast<std::int32_t>(margin);
        const std::int32_t band = m - 4, in = m + 4;
        EXPECT_GT(LidShare(im, 0, 0, im.width, band), 0.97) << "top";
        EXPECT_GT(LidShare(im, 0, im.height - band, im.width, im.height), 0.97) << "bottom";
        EXPECT_GT(LidShare(im, 0, 0, band, im.height), 0.97) << "left";
        EXPECT_GT(LidShare(im, im.width - band, 0, im.width, im.height), 0.97) << "right";
        EXPECT_LT(LidShare(im, in, in, im.width - in, im.height - in), 0.03) << "inside";
    }
}

// Where an item and its margin run past the scan, the lid goes on in the
// straightened file; an item that is the whole scan gives the scan itself.
struct FillRow {
    const char* name;
    std::uint32_t seed;  // of a full-page scene on a black lid
    const char* content;
};

void PrintTo(const FillRow& row, std::ostream* os) { *os << row.name; }

class SplitFill : public ::testing::TestWithParam<FillRow> {};

TEST_P(SplitFill, PastTheScanIsLid) {
    const FillRow& row = GetParam();
    ScratchDir dir;
    RealScene scene;
    scene.kind = RealKind::FullPage;
    scene.lid = LidTone::Black;
    scene.dpi = 100;
    scene.seed = row.seed;
    Scan scan;
    ASSERT_TRUE(GenerateScan(MakeRealScene(scene), &scan));
    SavePng(scan, dir / "full.png");
    const RunResult r = Autocrop({"--json", "--split", dir / "items/", dir / "full.png"});
    ASSERT_EQ(r.exitCode, 0) << r.err;
    const Json line = JsonLines(r.out).at(0);
    ASSERT_EQ(line["content"].string, row.content) << r.out;
    ASSERT_EQ(line["items"].array.size(), 1u) << r.out;
    Image source, item;
    std::string error;
    ASSERT_TRUE(LoadImage(dir / "full.png", &source, &error)) << error;
    ASSERT_TRUE(LoadImage(dir / "items/full-1.png", &item, &error)) << error;
    if (std::string(row.content) == "whole") {
        ASSERT_EQ(item.width, source.width);
        ASSERT_EQ(item.height, source.height);
        EXPECT_TRUE(item.samples == source.samples) << "pixels differ from the scan";
        return;
    }
    // The item runs off the scan's right side: the columns of the margin
    // beyond it hold the lid, as the lid above the item does.
    const std::vector<Json>& box = line["items"].array[0]["box"].array;
    ASSERT_EQ(box[2].number, source.width - 1) << "the item does not reach the right side";
    const std::int32_t top = static_cast<std::int32_t>(box[1].number);
    ASSERT_GT(top, 20);
    double lid = 0.0, past = 0.0;
    for (std::int32_t x = 0; x < source.width; ++x)
        for (std::int32_t y = 0; y < 10; ++y) lid += source.at(x, y, 1);
    lid /= source.width * 10.0;
    for (std::int32_t y = 0; y < item.height; ++y)
        for (std::int32_t x = item.width - 3; x < item.width; ++x) past += item.at(x, y, 1);
    past /= item.height * 3.0;
    EXPECT_NEAR(past, lid, 6.0);
}

const FillRow kFillRows[] = {
    {"WholeScanComesOutAsItIs", 1, "whole"},
    {"MarginPastTheSideIsLid", 2, "found"},
};

INSTANTIATE_TEST_SUITE_P(Autocrop, SplitFill, ::testing::ValuesIn(kFillRows),
                         [](const ::testing::TestParamInfo<FillRow>& row) {
                             return std::string(row.param.name);
                         });

// --skip-existing with some of an input's outputs in place keeps those (their
// bytes untouched) and writes the others; with all in place the input is
// skipped. Each item's file counts on its own.
struct PartialRow {
    const char* name;
    std::vector<std::string> present;  // made before the run, as "old"
    long done, skipped;
};

void PrintTo(const PartialRow& row, std::ostream* os) { *os << row.name; }

class PartialOutputs : public ::testing::TestWithParam<PartialRow> {};

TEST_P(PartialOutputs, AreCompletedAndKept) {
    const PartialRow& row = GetParam();
    ScratchDir dir;
    SavePng(MakeScan(ScanKind::Photos, 100, 32, 3, 3), dir / "photos.png");
    const std::vector<std::string> all{"photos.crop.png", "photos.overlay.png", "photos-1.png",
                                       "photos-2.png", "photos-3.png"};
    ::mkdir((dir / "out").c_str(), 0755);
    for (const std::string& name : row.present) WriteFile(dir / ("out/" + name), "old");
    const RunResult r = Autocrop({"--skip-existing", "--crop", dir / "out/", "--overlay",
                                  dir / "out/", "--split", dir / "out/", dir / "photos.png"});
    EXPECT_EQ(r.exitCode, 0) << r.err;
    EXPECT_EQ(SummaryCount(r.err, "done"), row.done) << r.err;
    EXPECT_EQ(SummaryCount(r.err, "skipped"), row.skipped) << r.err;
    EXPECT_EQ(SummaryCount(r.err, "failed"), 0) << r.err;
    EXPECT_EQ(ListDir(dir / "out").size(), all.size());
    for (const std::string& name : all) {
        SCOPED_TRACE(name);
        const bool present =
            std::find(row.present.begin(), row.present.end(), name) != row.present.end();
        if (present) {
            EXPECT_EQ(ReadFile(dir / ("out/" + name)), "old");
        } else {
            Image im;
            std::string error;
            EXPECT_TRUE(LoadImage(dir / ("out/" + name), &im, &error)) << error;
        }
    }
}

const PartialRow kPartialRows[] = {
    {"NoneInPlace", {}, 1, 0},
    {"CropInPlace", {"photos.crop.png"}, 1, 0},
    {"FirstItemInPlace", {"photos-1.png"}, 1, 0},
    {"AllButOneItem",
     {"photos.crop.png", "photos.overlay.png", "photos-1.png", "photos-3.png"},
     1,
     0},
    {"AllInPlace",
     {"photos.crop.png", "photos.overlay.png", "photos-1.png", "photos-2.png", "photos-3.png"},
     0,
     1},
};

INSTANTIATE_TEST_SUITE_P(Autocrop, PartialOutputs, ::testing::ValuesIn(kPartialRows),
                         [](const ::testing::TestParamInfo<PartialRow>& row) {
                             return std::string(row.param.name);
                         });

}  // namespace
