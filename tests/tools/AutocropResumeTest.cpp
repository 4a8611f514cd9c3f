// Batches that stop and resume: an interrupted run leaves every input's
// outputs all in place or all absent, and a rerun with --skip-existing does
// the missing ones and counts the rest as skipped. And the items' straightened
// files: each holds its item upright with the margin of lid around it.
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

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

}  // namespace
