// The detection split over worker threads gives what it gives on the caller's
// thread alone: whole runs (bounds, every trace line, image, label map and
// region table the debug sink sees) at 1, 2, 4 and 8 threads against each
// other and against the straightforward run, and the split stages under a
// group of 4 against their straightforward forms.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "AutoCrop/Threads.h"
#include "AutoCrop/pipeline/Pipeline.h"
#include "AutoCrop/prepare/Prepare.h"
#include "AutoCrop/reference/Reference.h"
#include "AutoCrop/regions/Regions.h"
#include "AutoCrop/threads/Workers.h"
#include "support/RunCapture.h"
#include "tools/scangen/ScanGenerator.h"

namespace {

using runcapture::Random;
using runcapture::RunResult;
using runcapture::Size;

// ---- whole runs -------------------------------------------------------------

RunResult RunAt(const Scan& scan, int threads, bool reference) {
    kel::SetDetectionThreads(threads);
    return runcapture::CaptureRun(scan, reference);
}

struct Scene {
    const char* name;
    ScanKind kind;
    std::uint32_t dpi;
    std::int32_t photos;
    double width, height, angle;
    std::int32_t channels;
    std::uint32_t bands;
};

// The scene's name in test names and failure messages, not its bytes.
void PrintTo(const Scene& s, std::ostream* os) { *os << s.name; }

// Full pages at the resolutions scans come in, photos, grey, and small scans
// (fewer working rows than some thread counts' bands, and one below the
// working resolution).
const Scene kScenes[] = {
    {"page_300dpi_rgb", ScanKind::Page, 300, 0, 8.27, 11.69, 2.0, 3, kBandLeft | kBandTop},
    {"page_150dpi_grey", ScanKind::Page, 150, 0, 8.27, 11.69, 1.0, 1, kBandRight},
    {"photos_200dpi_rgb", ScanKind::Photos, 200, 3, 8.5, 11.7, 4.0, 3, 0},
    {"photos_600dpi_rgb", ScanKind::Photos, 600, 2, 6.0, 4.0, 3.0, 3, kBandBottom},
    {"page_96dpi_grey", ScanKind::Page, 96, 0, 3.0, 2.0, 6.0, 1, kBandTop},
    {"tiny_50dpi_rgb", ScanKind::Photos, 50, 1, 0.3, 0.2, 0.0, 3, 0},
};

class ThreadedRuns : public ::testing::TestWithParam<Scene> {
protected:
    void SetUp() override { m_saved = kel::DetectionThreads(); }
    void TearDown() override { kel::SetDetectionThreads(m_saved); }

private:
    int m_saved = 1;
};

TEST_P(ThreadedRuns, AreTheSameAtEveryThreadCount) {
    const Scene& s = GetParam();
    ScanSpec plan = MakeScene(s.kind, s.dpi, s.photos, 777u, s.width, s.height, s.angle);
    plan.channels = s.channels;
    plan.bandSides = s.bands;
    plan.bandInches = 0.08;
    Scan scan;
    ASSERT_TRUE(GenerateScan(plan, &scan));
    const RunResult one = RunAt(scan, 1, false);
    runcapture::ExpectSameRun(RunAt(scan, 4, true), one,
                              std::string(s.name) + ": straightforward run, 4 threads");
    for (int threads : {2, 4, 8}) {
        if (::testing::Test::HasFatalFailure()) return;
        runcapture::ExpectSameRun(
            RunAt(scan, threads, false), one,
            std::string(s.name) + ": " + std::to_string(threads) + " threads");
    }
}

INSTANTIATE_TEST_SUITE_P(Scenes, ThreadedRuns, ::testing::ValuesIn(kScenes),
                         [](const ::testing::TestParamInfo<Scene>& p) { return p.param.name; });

// ---- split stages under a group ------------------------------------------------

TEST(SplitStages, WorkingImageInBandsMatchesTheReference) {
    WorkerGroup group(4);
    WorkersScope scope(&group);
    Random rnd{101};
    for (int round = 0; round < 200; ++round) {
        const std::int32_t bits = round % 2 == 0 ? 24 : 8;
        const std::int32_t w = rnd.Int(1, 90), h = rnd.Int(1, 90);
        // Fewer working rows than bands, one row, shrinking and enlarging.
        const std::int32_t dw = rnd.Int(1, 70);
        const std::int32_t dh = round % 5 == 0 ? rnd.Int(1, 3) : rnd.Int(1, 70);
        std::vector<std::uint8_t> src(Size(w, h) * static_cast<std::size_t>(bits / 8));
        for (std::uint8_t& b : src)
            b = static_cast<std::uint8_t>(rnd.Next() % 4 == 0 ? rnd.Int(0, 255)
                                                              : rnd.Int(150, 255));
        std::vector<std::uint8_t> got(Size(dw, dh), 0), want(Size(dw, dh), 0);
        ASSERT_EQ(MakeWorkingImage(src.data(), w, h, bits, got.data(), dw, dh), 1);
        ASSERT_EQ(MakeWorkingImageReference(src.data(), w, h, bits, want.data(), dw, dh), 1);
        ASSERT_EQ(got, want) << w << "x" << h << " to " << dw << "x" << dh << ", " << bits
                             << " bits";
    }
}

TEST(SplitStages, EdgeMapInBandsMatchesTheReference) {
    WorkerGroup group(4);
    WorkersScope scope(&group);
    Random rnd{102};
    for (int round = 0; round < 200; ++round) {
        const std::int32_t w = rnd.Int(1, 80);
        const std::int32_t h = round % 5 == 0 ? rnd.Int(1, 4) : rnd.Int(1, 80);
        std::vector<std::uint8_t> image(Size(w, h));
        for (std::uint8_t& v : image)
            v = static_cast<std::uint8_t>(rnd.Next() % 3 == 0 ? rnd.Int(0, 255)
                                                              : rnd.Int(200, 255));
        std::vector<std::uint8_t> want(Size(w, h)), got(Size(w, h));
        const std::int32_t tw = BuildEdgeMapReference(image.data(), want.data(), h, w);
        const std::int32_t tg = BuildEdgeMap(image.data(), got.data(), h, w);
        ASSERT_EQ(tg, tw) << w << "x" << h;
        ASSERT_EQ(got, want) << w << "x" << h;
    }
}

// Maps of at least 2^14 pixels (the least the row bands are cut for) and
// smaller ones, a few rows and columns; images with background runs and dark
// blotches so that the closing both fills and keeps.
std::vector<std::uint8_t> Blotches(Random& rnd, std::int32_t w, std::int32_t h) {
    std::vector<std::uint8_t> image(Size(w, h));
    const std::uint32_t dark = static_cast<std::uint32_t>(rnd.Int(1, 40));
    for (std::uint8_t& v : image)
        v = static_cast<std::uint8_t>(rnd.Next() % 100 < dark ? rnd.Int(0, 90) : rnd.Int(200, 255));
    return image;
}

void MapSize(Random& rnd, int round, std::int32_t* w, std::int32_t* h) {
    switch (round % 4) {
        case 0:  // fewer rows than threads
            *w = rnd.Int(16384, 20000);
            *h = rnd.Int(1, 3);
            break;
        case 1:  // one column
            *w = rnd.Int(1, 2);
            *h = rnd.Int(8192, 17000);
            break;
        case 2:  // below the split
            *w = rnd.Int(1, 100);
            *h = rnd.Int(1, 100);
            break;
        default:
            *w = rnd.Int(128, 300);
            *h = rnd.Int(128, 300);
    }
}

TEST(SplitStages, ClosingInBandsMatchesTheReference) {
    WorkerGroup group(4);
    WorkersScope scope(&group);
    Random rnd{104};
    for (int round = 0; round < 80; ++round) {
        std::int32_t w = 0, h = 0;
        MapSize(rnd, round, &w, &h);
        // The closing takes a foreground map: 0 and 255 only.
        std::vector<std::uint8_t> want = Blotches(rnd, w, h);
        for (std::uint8_t& v : want) v = v < 128 ? 0 : 255;
        std::vector<std::uint8_t> got = want;
        std::vector<std::uint8_t> scratchA(want.size(), 7), scratchB(want.size(), 9);
        ClosingPassReference(want.data(), scratchA.data(), w, h);
        ClosingPass(got.data(), scratchB.data(), w, h);
        ASSERT_EQ(got, want) << w << "x" << h;
    }
}

TEST(SplitStages, ForegroundMapInBandsMatchesTheReference) {
    WorkerGroup group(4);
    WorkersScope scope(&group);
    Random rnd{105};
    for (int round = 0; round < 60; ++round) {
        std::int32_t w = 0, h = 0;
        MapSize(rnd, round, &w, &h);
        const std::vector<std::uint8_t> image = Blotches(rnd, w, h);
        Buffer<std::uint8_t> want, got;
        BorderBands bw{}, bg{};
        std::int32_t tw = -1, tg = -2;
        ASSERT_EQ(PrepareForegroundMapReference(image.data(), w, h, want, &bw, &tw), 1);
        ASSERT_EQ(PrepareForegroundMap(image.data(), w, h, got, &bg, &tg), 1);
        ASSERT_EQ(tg, tw) << w << "x" << h;
        ASSERT_EQ(std::memcmp(&bg, &bw, sizeof bg), 0) << w << "x" << h;
        ASSERT_EQ(std::memcmp(got.get(), want.get(), Size(w, h)), 0) << w << "x" << h;
    }
}

// Boxes large enough (many marked points, many candidate slopes) for the fit
// to split its candidates over the group.
TEST(SplitStages, RectangleFitOverCandidatesMatchesTheReference) {
    WorkerGroup group(4);
    WorkersScope scope(&group);
    Random rnd{103};
    for (int round = 0; round < 60; ++round) {
        const std::int32_t w = rnd.Int(60, 240), h = rnd.Int(60, 240);
        std::vector<std::uint32_t> boundary(Size(w, h));
        const std::uint32_t density = static_cast<std::uint32_t>(rnd.Int(5, 60));
        for (std::uint32_t& m : boundary)
            m = rnd.Next() % 100 < density ? (rnd.Next() % 7 == 0 ? 2u : 1u) : 0u;
        RegionRecord region{};
        const std::int32_t left = rnd.Int(-3, 10), top = rnd.Int(-3, 10);
        const std::int32_t right = rnd.Int(w - 10, w + 3), bottom = rnd.Int(h - 10, h + 3);
        region.cornerX[0] = region.cornerX[2] = left;
        region.cornerX[1] = region.cornerX[3] = right;
        region.cornerY[0] = region.cornerY[1] = top;
        region.cornerY[2] = region.cornerY[3] = bottom;
        const double high = rnd.Int(5, 60) / 100.0, low = -rnd.Int(5, 60) / 100.0;
        const std::uint32_t flags = rnd.Next() % 16;
        RegionRecord a = region, b = region;
        const std::int32_t ra = FitRegionRectangleReference(
            &a, w, h, high, low, boundary.data(), flags & 1, flags & 2, flags & 4, flags & 8);
        const std::int32_t rb = FitRegionRectangle(&b, w, h, high, low, boundary.data(), flags & 1,
                                                   flags & 2, flags & 4, flags & 8);
        ASSERT_EQ(rb, ra) << "round " << round;
        ASSERT_EQ(std::memcmp(&a, &b, sizeof a), 0) << "round " << round;
    }
}

// Every field of a record, as the trace prints it.
std::string RecordText(const RegionRecord& r, std::int32_t index) {
    char line[512];
    FormatRegionLine(r, index, line, sizeof line);
    return line;
}

// The region table of a generated scan, as the run builds it.
struct Table {
    std::int32_t width = 0, height = 0, count = 0, minRegionSize = 0;
    std::vector<std::uint32_t> labels;
    std::vector<RegionRecord> records;
};

bool TableOf(const ScanSpec& plan, Table* t) {
    Scan scan;
    if (!GenerateScan(plan, &scan)) return false;
    const AutoCropParams params = MakeAutoCropParams(scan.dpi, 2.0);
    WorkingGeometry g;
    if (!DeriveWorkingGeometry(static_cast<std::uint32_t>(scan.width),
                               static_cast<std::uint32_t>(scan.height), &params, &g))
        return false;
    std::vector<std::uint8_t> working(Size(g.width, g.height));
    if (MakeWorkingImage(scan.pixels.data(), scan.width, scan.height, scan.channels * 8,
                         working.data(), g.width, g.height) != 1)
        return false;
    Buffer<std::uint8_t> map;
    BorderBands bands;
    if (PrepareForegroundMap(working.data(), g.width, g.height, map, &bands) != 1) return false;
    Buffer<std::uint32_t> labels;
    Buffer<RegionRecord> regions;
    if (BuildRegionTable(map.get(), g.width, g.height, labels, regions, &t->count) != 1)
        return false;
    t->width = g.width;
    t->height = g.height;
    t->minRegionSize = g.minRegionSize;
    t->labels.assign(labels.get(), labels.get() + Size(g.width, g.height));
    t->records.assign(regions.get(), regions.get() + t->count);
    return true;
}

// The analysis pass: its scans and fits ahead on the group's threads, the
// absorptions after them in order. Pages of text (hundreds of small regions),
// photos (large fits, absorptions), bands, turned items and small scans; the
// records and the relabelled label map after the pass, and after the whole
// classification, against the pass on one thread.
TEST(SplitStages, AnalysisPassAheadMatchesOneThread) {
    struct Plan {
        ScanKind kind;
        std::uint32_t dpi;
        std::int32_t photos;
        double width, height, angle;
        std::uint32_t bands;
    };
    const Plan plans[] = {
        {ScanKind::Page, 300, 0, 8.27, 11.69, 2.0, kBandLeft | kBandTop},
        {ScanKind::Page, 150, 0, 8.5, 11.7, 5.0, 0},
        {ScanKind::Photos, 200, 4, 8.5, 11.7, 8.0, kBandBottom},
        {ScanKind::Photos, 100, 2, 8.5, 11.7, 20.0, kBandRight},
        {ScanKind::Page, 96, 0, 3.0, 2.0, 6.0, kBandTop},
        {ScanKind::Photos, 75, 1, 1.0, 0.8, 0.0, 0},
    };
    WorkerGroup group(4);
    std::int32_t scenes = 0;
    for (const Plan& p : plans) {
        for (std::uint32_t seed : {11u, 12u, 13u}) {
            ScanSpec plan = MakeScene(p.kind, p.dpi, p.photos, seed, p.width, p.height, p.angle);
            plan.bandSides = p.bands;
            plan.bandInches = 0.08;
            Table t;
            ASSERT_TRUE(TableOf(plan, &t)) << "plan at " << p.dpi << " dpi, seed " << seed;
            const std::string what = std::to_string(p.dpi) + " dpi, seed " + std::to_string(seed);
            std::vector<RegionRecord> one = t.records, split = t.records;
            std::vector<std::uint32_t> labelsOne = t.labels, labelsSplit = t.labels;
            std::vector<std::uint32_t> marksOne(t.labels.size()), marksSplit(t.labels.size());
            ASSERT_EQ(AnalysisPass(one.data(), t.count, labelsOne.data(), t.width, t.height,
                                   marksOne.data()),
                      1);
            {
                WorkersScope scope(&group);
                ASSERT_EQ(AnalysisPass(split.data(), t.count, labelsSplit.data(), t.width, t.height,
                                       marksSplit.data()),
                          1);
            }
            ASSERT_EQ(labelsSplit, labelsOne) << what;
            for (std::int32_t i = 0; i < t.count; ++i)
                ASSERT_EQ(RecordText(split[static_cast<std::size_t>(i)], i),
                          RecordText(one[static_cast<std::size_t>(i)], i))
                    << what;

            // The rest of the classification after either pass.
            Buffer<std::int32_t> seamOne, seamSplit;
            std::vector<RegionRecord> allOne = t.records, allSplit = t.records;
            labelsOne = t.labels;
            labelsSplit = t.labels;
            ASSERT_EQ(ClassifyRegions(allOne.data(), t.count, labelsOne.data(), t.width, t.height,
                                      kMergeDistance, t.minRegionSize, seamOne),
                      1);
            {
                WorkersScope scope(&group);
                ASSERT_EQ(ClassifyRegions(allSplit.data(), t.count, labelsSplit.data(), t.width,
                                          t.height, kMergeDistance, t.minRegionSize, seamSplit),
                          1);
            }
            ASSERT_EQ(labelsSplit, labelsOne) << what;
            for (std::int32_t i = 0; i < t.count; ++i)
                ASSERT_EQ(RecordText(allSplit[static_cast<std::size_t>(i)], i),
                          RecordText(allOne[static_cast<std::size_t>(i)], i))
                    << what << ", after the classification";
            ++scenes;
        }
    }
    EXPECT_EQ(scenes, 18);
}

}  // namespace
