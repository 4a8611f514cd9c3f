// Allocation failures at the script door, one run per allocation: of the
// detection under GetAutoCrop, of the host's global heap under Crop (the new
// BitmapBuffer and its rows), and of the interpreter itself during either
// call (GetAutoCropItems included). Every run ends with the documented report
// and frees every bitmap and heap block.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "BitmapBuffer.h"
#include "GlobalHeap.h"
#include "ScriptHost.h"
#include "support/AllocationFailure.h"

namespace {

std::string Last(const ScriptHost& host) {
    return host.messages.empty() ? std::string("<none>") : host.messages.back();
}

TEST(ScriptFaults, EveryAllocationOfTheDetectionUnderGetAutoCrop) {
    ScriptHost host;
    host.AddBitmap("b", 240, 180, IF_RGB24, 150);
    SetAllocationFailure(0);
    ASSERT_EQ(host.Run("r = GetAutoCrop(b)"), "");
    const std::int64_t sites = AllocationCount();
    ASSERT_EQ(Last(host), "GetAutoCrop:OK");
    ASSERT_GT(sites, 0);
    const std::vector<double> good = host.GlobalRect("r");
    int failed = 0;
    for (std::int64_t k = 1; k <= sites; ++k) {
        host.messages.clear();
        ASSERT_EQ(host.Run("r = nil"), "");
        SetAllocationFailure(k);
        const std::string error = host.Run("r = GetAutoCrop(b)");
        SetAllocationFailure(0);
        ASSERT_EQ(error, "") << "allocation " << k;
        if (Last(host) == "GetAutoCrop:FAIL") {
            EXPECT_EQ(host.GlobalType("r"), "nil") << "allocation " << k;
            ++failed;
        } else {
            // A scratch table that fails softly: the run still succeeds.
            EXPECT_EQ(Last(host), "GetAutoCrop:OK") << "allocation " << k;
            EXPECT_EQ(host.GlobalRect("r").size(), 4u) << "allocation " << k;
        }
        EXPECT_EQ(host.GlobalBitmap("b")->GetLockCount(), 0u) << "allocation " << k;
    }
    EXPECT_GT(failed, 0);
    RecordProperty("detection_sites", std::to_string(sites));
    // Nothing of the failures stays behind: the next run gives the first result.
    ASSERT_EQ(host.Run("r = GetAutoCrop(b)"), "");
    EXPECT_EQ(host.GlobalRect("r"), good);
}

TEST(ScriptFaults, EveryGlobalHeapAllocationUnderCrop) {
    const long bitmapsBefore = BitmapBuffer::LiveCount();
    const long blocksBefore = KelGlobalLiveBlocks();
    {
        ScriptHost host;
        host.AddBitmap("b", 120, 90, IF_RGB24, 150);
        const long blocksWithSource = KelGlobalLiveBlocks();
        // A successful crop holds its blocks (object, rows) until collected.
        ASSERT_EQ(host.Run("c = Crop(b, {10, 10, 100, 80})"), "");
        ASSERT_EQ(Last(host), "Crop:OK");
        const long sites = KelGlobalLiveBlocks() - blocksWithSource;
        ASSERT_GE(sites, 2);
        ASSERT_EQ(host.Run("c = nil collectgarbage('collect')"), "");
        ASSERT_EQ(KelGlobalLiveBlocks(), blocksWithSource);

        for (long k = 0; k < sites; ++k) {
            host.messages.clear();
            KelGlobalFailAfter(k);
            const std::string error = host.Run("c = Crop(b, {10, 10, 100, 80})");
            KelGlobalFailAfter(-1);
            ASSERT_EQ(error, "") << "heap allocation " << k;
            EXPECT_EQ(Last(host), "Crop:FAIL") << "heap allocation " << k;
            EXPECT_EQ(host.GlobalType("c"), "nil") << "heap allocation " << k;
            ASSERT_EQ(host.Run("collectgarbage('collect')"), "");
            EXPECT_EQ(KelGlobalLiveBlocks(), blocksWithSource) << "heap allocation " << k;
            EXPECT_EQ(host.GlobalBitmap("b")->GetLockCount(), 0u);
        }
        RecordProperty("heap_sites", std::to_string(sites));
        // The heap works again afterwards.
        ASSERT_EQ(host.Run("c = Crop(b, {10, 10, 100, 80})"), "");
        EXPECT_EQ(Last(host), "Crop:OK");
    }
    EXPECT_EQ(BitmapBuffer::LiveCount(), bitmapsBefore);
    EXPECT_EQ(KelGlobalLiveBlocks(), blocksBefore);
}

// Runs `call` once per allocation of the interpreter it makes, with that one
// failing. The interpreter raises "not enough memory", or the function
// completes (its last status message may be lost: a message the interpreter
// cannot deliver is dropped); either way no row stays locked and closing the
// interpreter frees every bitmap and heap block.
void EveryInterpreterAllocation(const char* call) {
    long allocations = 0;
    {
        ScriptHost host;
        host.AddBitmap("b", 120, 90, IF_RGB24, 150);
        host.FailLuaAllocation(0);
        ASSERT_EQ(host.Run(call), "");
        allocations = host.LuaAllocationsSince();
    }
    ASSERT_GT(allocations, 0);
    for (long k = 1; k <= allocations; ++k) {
        const long bitmapsBefore = BitmapBuffer::LiveCount();
        const long blocksBefore = KelGlobalLiveBlocks();
        std::string error, last;
        {
            ScriptHost host;
            host.AddBitmap("b", 120, 90, IF_RGB24, 150);
            host.FailLuaAllocation(k);
            error = host.Run(call);
            host.FailLuaAllocation(0);
            last = Last(host);
            if (!error.empty()) {
                EXPECT_NE(error.find("not enough memory"), std::string::npos)
                    << call << ", allocation " << k << ": " << error;
            }
            EXPECT_EQ(host.GlobalBitmap("b")->GetLockCount(), 0u) << call << ", allocation " << k;
        }
        EXPECT_EQ(BitmapBuffer::LiveCount(), bitmapsBefore)
            << call << ", allocation " << k << " of " << allocations
            << ": a bitmap outlived the interpreter (error \"" << error << "\", last message \""
            << last << "\")";
        EXPECT_EQ(KelGlobalLiveBlocks(), blocksBefore) << call << ", allocation " << k;
    }
    ::testing::Test::RecordProperty("interpreter_sites", std::to_string(allocations));
}

TEST(ScriptFaults, EveryInterpreterAllocationDuringGetAutoCrop) {
    EveryInterpreterAllocation("r = GetAutoCrop(b)");
}

TEST(ScriptFaults, EveryInterpreterAllocationDuringCrop) {
    EveryInterpreterAllocation("c = Crop(b, {10, 10, 100, 80})");
}

TEST(ScriptFaults, EveryInterpreterAllocationDuringGetAutoCropItems) {
    EveryInterpreterAllocation("items, content = GetAutoCropItems(b)");
}

}  // namespace
