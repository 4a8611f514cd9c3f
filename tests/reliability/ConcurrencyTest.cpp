// Separate CImageAutoCrop objects on separate threads: eight threads, each
// with its own object, run eight different scans in different orders, all at
// the same time, and get exactly the rectangles and results of a sequential
// run. scripts/tsan runs this test under ThreadSanitizer too.
#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "AutoCrop/ImageAutoCrop.h"
#if defined(KEL_HAVE_SCANGEN)
#include "tools/scangen/ScanGenerator.h"
#endif

namespace {

// Scans are generated once into Job records, Detect turns each into an Outcome, and a
// single-threaded pass supplies the reference for the threaded results. The workers share the jobs
// read-only and write to separate result slots, which are compared only after every worker is
// joined. The last test needs no generator: it assigns a configured object to a new one on a
// second thread and checks the rectangle before and after a new run.
struct Job {
    std::string name;
    std::vector<std::uint8_t> pixels;
    unsigned long width, height;
    unsigned char bpp;
    unsigned long dpi;
    double marginMm;
};

struct Outcome {
    unsigned long result;
    tagIMAGE_RECT rect;
    bool operator==(const Outcome& o) const {
        return result == o.result && rect.left == o.rect.left && rect.top == o.rect.top &&
               rect.right == o.rect.right && rect.bottom == o.rect.bottom;
    }
};

std::string Text(const Outcome& o) {
    return std::to_string(o.result) + " [" + std::to_string(o.rect.left) + "," +
           std::to_string(o.rect.top) + "," + std::to_string(o.rect.right) + "," +
           std::to_string(o.rect.bottom) + "]";
}

// Create runs before each Apply, so one object can serve jobs that differ in depth, resolution and
// margin. A refused Create gives result 0 with a rectangle of ones, which stays distinct from the
// all-zero rectangle of a refused Apply.
Outcome Detect(CImageAutoCrop& crop, const Job& job) {
    if (!crop.Create(job.bpp, job.dpi, job.marginMm)) return Outcome{0, {1, 1, 1, 1}};
    const unsigned long result = crop.Apply(job.pixels.data(), job.width, job.height);
    return Outcome{result, crop.getBBox()};
}

#if defined(KEL_HAVE_SCANGEN)
std::vector<Job> Jobs() {
    struct Plan {
        const char* name;
        ScanKind kind;
        std::int32_t photos;
        std::uint32_t dpi, seed, bands;
        std::int32_t channels;
        double margin;
    } plans[] = {
        {"page 100 dpi", ScanKind::Page, 0, 100, 11, 0, 3, 2.0},
        {"one photo 75 dpi", ScanKind::Photos, 1, 75, 12, 0, 3, 2.0},
        {"two photos grey", ScanKind::Photos, 2, 100, 13, 0, 1, 2.0},
        {"three photos with bands", ScanKind::Photos, 3, 100, 14, kBandLeft | kBandBottom, 3, 0.0},
        {"four photos 150 dpi", ScanKind::Photos, 4, 150, 15, 0, 3, 2.0},
        {"blank with dust", ScanKind::Blank, 0, 100, 16, 0, 3, 2.0},
        {"grey page 120 dpi", ScanKind::Page, 0, 120, 17, kBandTop, 1, -1.0},
        {"page 310 dpi", ScanKind::Page, 0, 310, 18, 0, 1, 5.0},
    };
    std::vector<Job> jobs;
    for (const Plan& s : plans) {
        ScanSpec plan = MakeScene(s.kind, s.dpi, s.photos, s.seed, 5.0, 6.5);
        plan.channels = s.channels;
        plan.bandSides = s.bands;
        if (s.kind == ScanKind::Blank) plan.dustSpecks = 20;
        Scan scan;
        // A scan that can't be generated is dropped here; the caller's check for eight jobs turns
        // that into a test failure.
        if (!GenerateScan(plan, &scan)) continue;
        jobs.push_back(Job{s.name, std::move(scan.pixels), static_cast<unsigned long>(scan.width),
                           static_cast<unsigned long>(scan.height),
                           static_cast<unsigned char>(scan.channels), s.dpi, s.margin});
    }
    return jobs;
}

TEST(Concurrency, EightThreadsGiveTheSequentialResults) {
    const std::vector<Job> jobs = Jobs();
    ASSERT_EQ(jobs.size(), 8u);
    std::vector<Outcome> sequential;
    {
        // One object takes all the jobs in turn. Workers 1 to 7 start at another scan, so state
        // left over from an earlier scan would show up as a mismatch.
        CImageAutoCrop crop;
        for (const Job& job : jobs) {
            sequential.push_back(Detect(crop, job));
            // Without this check, a scan refused in both passes would compare equal and prove
            // nothing.
            ASSERT_NE(sequential.back().result, 0u) << job.name;
        }
    }

    constexpr int kThreads = 8;
    constexpr int kRounds = 2;
    // Sized in full before the threads start, so no vector reallocates while workers write. Round
    // 1 of scan 3 goes to slot 1 * 8 + 3 = 11.
    std::vector<std::vector<Outcome>> got(kThreads, std::vector<Outcome>(jobs.size() * kRounds));
    // All threads start together, so that their runs overlap.
    std::mutex lock;
    std::condition_variable go;
    int ready = 0;
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        // t is captured by value because the loop changes it while earlier workers run; everything
        // else is by reference and outlives them through the joins.
        threads.emplace_back([&, t] {
            {
                std::unique_lock<std::mutex> guard(lock);
                ++ready;
                go.notify_all();
                // The predicate handles spurious wakeups and lets the eighth arrival pass without
                // waiting. The guard's block ends before detection, otherwise the lock would
                // serialise the runs.
                go.wait(guard, [&] { return ready == kThreads; });
            }
            CImageAutoCrop crop;
            for (int round = 0; round < kRounds; ++round)
                for (std::size_t i = 0; i < jobs.size(); ++i) {
                    // Thread t starts at scan t: at any moment the threads
                    // work on different scans.
                    const std::size_t j = (static_cast<std::size_t>(t) + i) % jobs.size();
                    got[static_cast<std::size_t>(t)][round * jobs.size() + j] =
                        Detect(crop, jobs[j]);
                }
        });
    }
    for (std::thread& th : threads) th.join();
    for (int t = 0; t < kThreads; ++t)
        for (int round = 0; round < kRounds; ++round)
            for (std::size_t j = 0; j < jobs.size(); ++j) {
                const Outcome& o = got[static_cast<std::size_t>(t)][round * jobs.size() + j];
                EXPECT_TRUE(o == sequential[j])
                    << jobs[j].name << ", thread " << t << ", round " << round << ": " << Text(o)
                    << " instead of " << Text(sequential[j]);
            }
}
#endif

// Objects copied between threads carry their configuration and rectangle.
TEST(Concurrency, CopiesMadeOnOneThreadRunOnAnother) {
    std::vector<std::uint8_t> px(240u * 180u * 3u, 235);
    for (unsigned long y = 60; y < 120; ++y)
        for (unsigned long x = 80; x < 160; ++x)
            for (int c = 0; c < 3; ++c) px[(y * 240 + x) * 3 + static_cast<unsigned long>(c)] = 25;
    CImageAutoCrop original;
    ASSERT_TRUE(original.Create(3, 75, 2.0));
    ASSERT_NE(original.Apply(px.data(), 240, 180), 0u);
    const tagIMAGE_RECT first = original.getBBox();
    std::atomic<bool> same{false};
    // Joining at once keeps the captured locals alive and means the two threads never use the
    // original at the same time.
    std::thread([&] {
        CImageAutoCrop copy;
        copy = original;
        const tagIMAGE_RECT copied = copy.getBBox();
        const bool kept = copied.left == first.left && copied.bottom == first.bottom;
        // The copy gets no Create of its own, so this run depends on the assigned configuration.
        // The copied rectangle was read first because Apply replaces it.
        copy.Apply(px.data(), 240, 180);
        const tagIMAGE_RECT again = copy.getBBox();
        same = kept && again.left == first.left && again.top == first.top &&
               again.right == first.right && again.bottom == first.bottom;
    }).join();
    EXPECT_TRUE(same);
}

}  // namespace
