// Our host stand-ins: the bitmap class and its global heap, named events.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <ostream>
#include <string>

#include "BitmapBuffer.h"
#include "GlobalHeap.h"
#include "NamedEvent.h"

namespace {

TEST(BitmapBuffer, BitsPerPixelByFormat) {
    // Indexed by format number, 0 to 12; a 0 stands for a format that has no pixel size. Numbers
    // outside the table, such as -1 and 255 below, must give 0 as well.
    const unsigned int expected[] = {32, 32, 32, 24, 24, 8, 1, 0, 8, 32, 16, 0, 0};
    for (int format = 0; format <= 12; ++format) {
        EXPECT_EQ(KelBitsPerPixel(format), expected[format]) << format;
        const BitmapBuffer bitmap(4, 4, 64, static_cast<ImageFormat>(format), 300, 0, nullptr,
                                  false);
        EXPECT_EQ(bitmap.GetBitsPerPixel(), expected[format]) << format;
    }
    EXPECT_EQ(KelBitsPerPixel(-1), 0u);
    EXPECT_EQ(KelBitsPerPixel(255), 0u);
}

TEST(BitmapBuffer, RowsAreZeroFilledAndBackToBack) {
    BitmapBuffer bitmap(5, 4, 0, IF_RGB24, 150, 0, nullptr, false);
    EXPECT_EQ(bitmap.GetWidth(), 5u);
    EXPECT_EQ(bitmap.GetHeight(), 4u);
    // A row length of 0 asks for tight rows: 5 pixels x 3 bytes = 15, with no padding to a
    // multiple of four.
    EXPECT_EQ(bitmap.GetRowBytes(), 15u);
    EXPECT_EQ(bitmap.GetResolution(), 150);
    EXPECT_EQ(bitmap.GetFormat(), IF_RGB24);
    const BitmapBuffer& readOnly = bitmap;
    const unsigned char* all = readOnly.Lock(0, 4);
    ASSERT_NE(all, nullptr);
    for (int i = 0; i < 60; ++i) EXPECT_EQ(all[i], 0) << i;
    // Row 2 starts at 2 x 15 = 30 in the same block, so a partial lock points into the full one
    // and is no copy.
    EXPECT_EQ(readOnly.Lock(2, 1), all + 30);
    // Locks nest: each successful Lock counts, and its Unlock must follow before the count returns
    // to 0.
    EXPECT_EQ(bitmap.GetLockCount(), 2u);
    readOnly.Unlock(all + 30);
    readOnly.Unlock(all);
    unsigned char* row = bitmap.Lock(3, 1);
    ASSERT_EQ(row, all + 45);
    row[14] = 9;
    bitmap.Unlock(row);
    EXPECT_EQ(bitmap.GetLockCount(), 0u);
    // Row 3 starts at 45, so its byte 14 is byte 59, the last of the 60. The write shows up
    // through a new lock.
    EXPECT_EQ(readOnly.Lock(0, 4)[59], 9);
}

TEST(BitmapBuffer, LocksOutsideTheBitmapFail) {
    BitmapBuffer bitmap(5, 4, 16, IF_RGB24, 300, 0, nullptr, false);
    // A given row length above the needed 15 is kept, padding included.
    EXPECT_EQ(bitmap.GetRowBytes(), 16u);
    EXPECT_EQ(bitmap.Lock(4, 1), nullptr);
    // Rows 1 to 4 would need a fifth row; the bitmap has rows 0 to 3.
    EXPECT_EQ(bitmap.Lock(1, 4), nullptr);
    // In 32 bits 0xFFFFFFFF + 2 wraps to 1, so a check that merely compared the sum with the
    // height would let this through.
    EXPECT_EQ(bitmap.Lock(0xFFFFFFFFu, 2), nullptr);
    // A refused lock must not be counted, as its caller has no pointer to unlock.
    EXPECT_EQ(bitmap.GetLockCount(), 0u);
    // A row length too short for the width leaves it without rows.
    BitmapBuffer tooShort(5, 4, 14, IF_RGB24, 300, 0, nullptr, false);
    EXPECT_EQ(tooShort.Lock(0, 1), nullptr);
    // Zero-sized bitmaps lock fine.
    BitmapBuffer empty(0, 3, 0, IF_RGB24, 300, 0, nullptr, false);
    EXPECT_NE(empty.Lock(0, 3), nullptr);
}

TEST(BitmapBuffer, LivesInTheGlobalHeap) {
    const long blocks = KelGlobalLiveBlocks();
    const long bitmaps = BitmapBuffer::LiveCount();
    const unsigned int palette[2] = {0x000000u, 0xFFFFFFu};
    const kel_palette twoColours(palette, 2);
    BitmapBuffer* bitmap = new BitmapBuffer(8, 8, 1, IF_MONO1, 300, 0, &twoColours, false);
    ASSERT_NE(bitmap, nullptr);
    // The palette is copied to a block of its own, which is why a bitmap without one would take
    // fewer. Deleting the bitmap has to give all three back.
    EXPECT_EQ(KelGlobalLiveBlocks(), blocks + 3);  // object, rows, palette
    EXPECT_EQ(BitmapBuffer::LiveCount(), bitmaps + 1);
    ASSERT_NE(bitmap->GetPalette(), nullptr);
    EXPECT_EQ(bitmap->GetPalette()->GetEntry(1), 0xFFFFFFu);
    delete bitmap;
    EXPECT_EQ(KelGlobalLiveBlocks(), blocks);
    EXPECT_EQ(BitmapBuffer::LiveCount(), bitmaps);

    // With 0 the very next allocation fails, which is the one for the object. The class's operator
    // new then yields null instead of throwing, and the new expression skips the constructor.
    KelGlobalFailAfter(0);
    BitmapBuffer* refused = new BitmapBuffer(8, 8, 0, IF_RGB24, 300, 0, nullptr, false);
    KelGlobalFailAfter(-1);
    EXPECT_EQ(refused, nullptr);
    EXPECT_EQ(BitmapBuffer::LiveCount(), bitmaps);  // no constructor ran
}

TEST(GlobalHeap, FailuresComeWhenAskedFor) {
    // Two allocations succeed, the third fails, and the fourth succeeds again: the failure happens
    // once and does not stay on.
    KelGlobalFailAfter(2);
    void* a = KelGlobalAlloc(4);
    // A request for 0 bytes still gives a block of its own, which has to be freed like the others.
    void* b = KelGlobalAlloc(0);
    void* c = KelGlobalAlloc(4);
    void* d = KelGlobalAlloc(4);
    // -1 switches the failures off. The setting is global, so leaving one armed would reach into
    // later tests.
    KelGlobalFailAfter(-1);
    EXPECT_NE(a, nullptr);
    EXPECT_NE(b, nullptr);
    EXPECT_EQ(c, nullptr);
    EXPECT_NE(d, nullptr);
    for (void* p : {a, b, d}) KelGlobalFree(p);
    KelGlobalFree(nullptr);
}

struct NameCase {
    const char* name;
    const char* event;
    const char* object;
};

// The test name is the row's name, not a dump of its bytes.
void PrintTo(const NameCase& c, std::ostream* os) { *os << c.name; }

class EventNames : public testing::TestWithParam<NameCase> {};

TEST_P(EventNames, MapToOneSemaphoreName) {
    char object[128];
    const std::size_t length = KelEventObjectName(GetParam().event, object, sizeof object);
    EXPECT_STREQ(object, GetParam().object);
    // The returned length leaves out the terminating zero.
    EXPECT_EQ(length, std::string(GetParam().object).size());
}

INSTANTIATE_TEST_SUITE_P(
    Names, EventNames,
    testing::Values(NameCase{"LocalCancelEvent", "Local\\ZOVORUVU_CANCELED_EVENT_4242",
                             "/ZOVORUVU_CANCELED_EVENT_4242"},
                    NameCase{"GlobalWithSlashes", "Global\\a\\b/c", "/a_b_c"},
                    NameCase{"Plain", "plain", "/plain"}),
    [](const testing::TestParamInfo<NameCase>& row) { return std::string(row.param.name); });

TEST(NamedEvent, CancelEventName) {
    char name[64];
    KelCancelEventName(4242, name, sizeof name);
    EXPECT_STREQ(name, "Local\\ZOVORUVU_CANCELED_EVENT_4242");
    char cut[8];
    // As with snprintf, the result is the length of the full name, 34, even though the 8-byte
    // buffer holds 7 characters and the terminator. A caller detects a cut by comparing the two.
    EXPECT_EQ(KelCancelEventName(4242, cut, sizeof cut), 34u);
    EXPECT_STREQ(cut, "Local\\Z");
}

// The process id keeps test runs that go on at the same time off each other's events.
std::string TestEventName(const char* what) {
    return std::string("Local\\kel_test_") + what + "_" + std::to_string(getpid());
}

TEST(NamedEvent, BehavesLikeAManualResetEvent) {
    const std::string name = TestEventName("manual");
    // Removes what an earlier run with the same process id may have left; otherwise the open below
    // could succeed.
    KelRemoveEvent(name.c_str());
    EXPECT_EQ(KelOpenEvent(name.c_str()), nullptr);
    KelEventHandle event = KelCreateEvent(name.c_str());
    ASSERT_NE(event, nullptr);
    EXPECT_EQ(KelWaitEvent(event, 0), KEL_WAIT_TIMEOUT);
    EXPECT_TRUE(KelSetEvent(event));
    EXPECT_TRUE(KelSetEvent(event));
    EXPECT_EQ(KelWaitEvent(event, 0), KEL_WAIT_SIGNALED);
    EXPECT_EQ(KelWaitEvent(event, 0), KEL_WAIT_SIGNALED);  // testing does not consume
    KelEventHandle other = KelOpenEvent(name.c_str());
    ASSERT_NE(other, nullptr);
    EXPECT_EQ(KelWaitEvent(other, 0), KEL_WAIT_SIGNALED);
    // Both handles refer to one event, so a reset through the second is seen through the first.
    // Setting it twice above did not stack up: one reset is enough.
    EXPECT_TRUE(KelResetEvent(other));
    EXPECT_EQ(KelWaitEvent(event, 0), KEL_WAIT_TIMEOUT);
    // A wait is a test of the state with timeout 0; any real waiting time, here 10, is answered as
    // a failure.
    EXPECT_EQ(KelWaitEvent(event, 10), KEL_WAIT_FAILED);
    EXPECT_EQ(KelWaitEvent(nullptr, 0), KEL_WAIT_FAILED);
    KelCloseEvent(other);
    KelCloseEvent(event);
    EXPECT_TRUE(KelRemoveEvent(name.c_str()));
    EXPECT_EQ(KelOpenEvent(name.c_str()), nullptr);
}

TEST(NamedEvent, IsSharedWithAnotherProcess) {
    const long pid = static_cast<long>(getpid());
    ASSERT_TRUE(KelCreateCancelEvent(pid));
    char object[96];
    char name[96];
    KelCancelEventName(pid, name, sizeof name);
    KelEventObjectName(name, object, sizeof object);
    // Linux keeps the named semaphore /x as /dev/shm/sem.x, so the leading slash is skipped with
    // object + 1.
    EXPECT_EQ(access((std::string("/dev/shm/sem.") + (object + 1)).c_str(), F_OK), 0);
    EXPECT_FALSE(KelCancelEventSignaled(pid));
    const pid_t child = fork();
    // The child leaves through _exit, so it neither runs the parent's exit handlers nor flushes
    // inherited output buffers a second time. Its exit code carries the result of the signal.
    if (child == 0) _exit(KelSignalCancelEvent(pid) ? 0 : 1);
    int status = -1;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    // A wait status of 0 means a normal exit with code 0, so a crash of the child fails here too.
    EXPECT_EQ(status, 0);
    EXPECT_TRUE(KelCancelEventSignaled(pid));
    // Creating it again (a stale event of an earlier process) resets it.
    EXPECT_TRUE(KelCreateCancelEvent(pid));
    EXPECT_FALSE(KelCancelEventSignaled(pid));
    EXPECT_TRUE(KelRemoveCancelEvent(pid));
    // Signalling does not create the event: once it is removed, there is nothing to signal.
    EXPECT_FALSE(KelSignalCancelEvent(pid));
}

}  // namespace
