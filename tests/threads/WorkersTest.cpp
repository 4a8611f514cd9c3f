// The thread setting and the worker group: clamping, the environment's
// default, every part run exactly once at every thread count, row bands that
// tile the rows.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "AutoCrop/Threads.h"
#include "AutoCrop/threads/Workers.h"

namespace {

// Puts the setting back after each test.
class ThreadSetting : public ::testing::Test {
protected:
    void SetUp() override { m_saved = kel::DetectionThreads(); }
    void TearDown() override { kel::SetDetectionThreads(m_saved); }

private:
    int m_saved = 1;
};

TEST_F(ThreadSetting, RequestsAreCutToTheRange) {
    const struct {
        int asked;
        int kept;
    } rows[] = {{1, 1},          {4, 4},   {0, 1},
                {-7, 1},         {64, 64}, {65, 64},
                {1000, 64},      {2, 2},   {-2147483647 - 1, 1},
                {2147483647, 64}};
    for (const auto& row : rows) {
        kel::SetDetectionThreads(row.asked);
        EXPECT_EQ(kel::DetectionThreads(), row.kept) << "asked for " << row.asked;
    }
}

TEST_F(ThreadSetting, ReadFromAnyThread) {
    kel::SetDetectionThreads(3);
    std::atomic<int> seen{0};
    std::thread other([&] { seen = kel::DetectionThreads(); });
    other.join();
    EXPECT_EQ(seen.load(), 3);
}

// Run by CTest with KEL_THREADS set and KEL_THREADS_EXPECT giving what it
// should make of it; the setting is read before anything else touches it.
TEST(ThreadEnvironment, GivesTheDefault) {
    const char* expect = std::getenv("KEL_THREADS_EXPECT");
    if (expect == nullptr)
        GTEST_SKIP() << "runs only under CTest's ThreadEnvironment entries, which set KEL_THREADS";
    const char* given = std::getenv("KEL_THREADS");
    EXPECT_EQ(kel::DetectionThreads(), std::atoi(expect))
        << "KEL_THREADS=\"" << (given ? given : "(unset)") << "\"";
    // A setting made afterwards wins over the environment.
    kel::SetDetectionThreads(5);
    EXPECT_EQ(kel::DetectionThreads(), 5);
}

struct Counts {
    std::vector<std::atomic<int>> runs;
    explicit Counts(std::int32_t n) : runs(static_cast<std::size_t>(n)) {
        for (auto& r : runs) r = 0;
    }
};

void CountPart(void* context, std::int32_t part) {
    static_cast<Counts*>(context)->runs[static_cast<std::size_t>(part)]++;
}

class Group : public ::testing::TestWithParam<int> {};

TEST_P(Group, RunsEveryPartOnce) {
    WorkerGroup group(GetParam());
    EXPECT_GE(group.threads(), 1);
    EXPECT_LE(group.threads(), GetParam() < 1 ? 1 : GetParam());
    for (std::int32_t parts : {0, 1, 2, 3, 7, 64, 1000}) {
        Counts counts(parts);
        group.Run(parts, CountPart, &counts);
        for (std::int32_t p = 0; p < parts; ++p)
            EXPECT_EQ(counts.runs[static_cast<std::size_t>(p)].load(), 1)
                << "part " << p << " of " << parts;
    }
}

// Many short splits one after another: a worker that wakes late must not
// take a part of the next split for one of the last.
TEST_P(Group, BackToBackSplitsStayApart) {
    WorkerGroup group(GetParam());
    std::vector<std::int64_t> sums(4, 0);
    for (int round = 0; round < 1000; ++round) {
        const std::int32_t parts = 1 + round % 4;
        std::fill(sums.begin(), sums.end(), 0);
        auto part = [&](std::int32_t p) { sums[static_cast<std::size_t>(p)] += round + p; };
        RunParts(&group, parts, part);
        for (std::int32_t p = 0; p < parts; ++p)
            ASSERT_EQ(sums[static_cast<std::size_t>(p)], round + p) << "round " << round;
        for (std::int32_t p = parts; p < 4; ++p)
            ASSERT_EQ(sums[static_cast<std::size_t>(p)], 0) << "round " << round;
    }
}

TEST_P(Group, PartsSeeTheCallersWritesAndTheCallerTheirs) {
    WorkerGroup group(GetParam());
    std::vector<std::int32_t> in(4096), out(4096, 0);
    for (std::size_t i = 0; i < in.size(); ++i) in[i] = static_cast<std::int32_t>(i * 7);
    auto part = [&](std::int32_t p) {
        std::int32_t first = 0, end = 0;
        RowBand(4096, 16, p, &first, &end);
        for (std::int32_t i = first; i < end; ++i)
            out[static_cast<std::size_t>(i)] = in[static_cast<std::size_t>(i)] + 1;
    };
    RunParts(&group, 16, part);
    for (std::size_t i = 0; i < in.size(); ++i) ASSERT_EQ(out[i], in[i] + 1) << i;
}

INSTANTIATE_TEST_SUITE_P(Threads, Group, ::testing::Values(1, 2, 4, 8, 64),
                         [](const ::testing::TestParamInfo<int>& p) {
                             return std::to_string(p.param) + "threads";
                         });

TEST(RunPartsWithoutGroup, RunsInPartOrderOnTheCaller) {
    std::vector<std::int32_t> order;
    const std::thread::id caller = std::this_thread::get_id();
    bool elsewhere = false;
    auto part = [&](std::int32_t p) {
        order.push_back(p);
        elsewhere = elsewhere || std::this_thread::get_id() != caller;
    };
    RunParts(nullptr, 5, part);
    EXPECT_EQ(order, (std::vector<std::int32_t>{0, 1, 2, 3, 4}));
    EXPECT_FALSE(elsewhere);
    EXPECT_EQ(GroupThreads(nullptr), 1);
}

TEST(RowBands, TileTheRowsInOrder) {
    for (std::int32_t rows : {0, 1, 2, 5, 877, 1000}) {
        for (std::int32_t parts : {1, 2, 3, 4, 8, 64}) {
            std::int32_t expectFirst = 0, smallest = rows, largest = 0;
            for (std::int32_t p = 0; p < parts; ++p) {
                std::int32_t first = -1, end = -1;
                RowBand(rows, parts, p, &first, &end);
                ASSERT_EQ(first, expectFirst) << rows << " rows, band " << p << " of " << parts;
                ASSERT_GE(end, first);
                smallest = std::min(smallest, end - first);
                largest = std::max(largest, end - first);
                expectFirst = end;
            }
            EXPECT_EQ(expectFirst, rows) << rows << " rows in " << parts << " bands";
            EXPECT_LE(largest - smallest, 1) << rows << " rows in " << parts << " bands";
        }
    }
}

}  // namespace

namespace {

// A returned group serves the next detection that asks for as many threads;
// one of another size is a new group.
TEST(KeptGroups, AreHandedOutAgainForTheSameCount) {
    WorkerGroup* a = AcquireWorkerGroup(3);
    ASSERT_NE(a, nullptr);
    ReleaseWorkerGroup(a);
    WorkerGroup* b = AcquireWorkerGroup(3);
    EXPECT_EQ(b, a);
    WorkerGroup* c = AcquireWorkerGroup(3);  // the kept one is taken: a new one
    EXPECT_NE(c, b);
    Counts counts(10);
    c->Run(10, CountPart, &counts);
    for (auto& r : counts.runs) EXPECT_EQ(r.load(), 1);
    ReleaseWorkerGroup(b);
    ReleaseWorkerGroup(c);
    WorkerGroup* d = AcquireWorkerGroup(5);
    EXPECT_EQ(d->requested(), 5);
    ReleaseWorkerGroup(d);
    ReleaseWorkerGroup(nullptr);
}

// A child of a process that kept groups has no threads of them: it starts its
// own and finishes its splits.
TEST(KeptGroups, AForkedChildStartsItsOwn) {
#if defined(__SANITIZE_THREAD__)
    GTEST_SKIP() << "ThreadSanitizer does not let a child of a process with threads start threads";
#endif
    ReleaseWorkerGroup(AcquireWorkerGroup(4));
    const pid_t child = fork();
    ASSERT_GE(child, 0) << "fork failed";
    if (child == 0) {
        alarm(20);  // a wait for threads that do not exist would end here
        WorkerGroup* g = AcquireWorkerGroup(4);
        Counts counts(64);
        if (g != nullptr) g->Run(64, CountPart, &counts);
        bool all = g != nullptr;
        for (auto& r : counts.runs) all = all && r.load() == 1;
        ReleaseWorkerGroup(g);
        _exit(all ? 0 : 1);
    }
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status))
        << "the child did not finish (signal " << WTERMSIG(status) << ")";
    EXPECT_EQ(WEXITSTATUS(status), 0);
}

}  // namespace
