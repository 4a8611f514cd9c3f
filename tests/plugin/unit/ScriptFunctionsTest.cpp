// GetAutoCrop around a programmed detector, and the plug-in's side of the
// LBitmap bridge.
#include <unistd.h>

#include <string>
#include <vector>

#include "AutoCrop/L_AutoCrop.h"
#include "BitmapBuffer.h"
#include "FakeDetector.h"
#include "LBitmap.h"
#include "LuaBitmap.h"
#include "NamedEvent.h"
#include "UnitHost.h"

namespace {

using Messages = std::vector<std::string>;

std::uint32_t White(unsigned int, unsigned int) { return 0xFFFFFFu; }

class GetAutoCropUnit : public UnitHost {};

TEST_F(GetAutoCropUnit, RunsTheDetectorOnTheLockedRows) {
    BitmapBuffer* page = host->AddBitmap("page", 640, 480, White, 300);
    g_fakeDetector.left = 100;
    g_fakeDetector.top = 50;
    g_fakeDetector.right = 500;
    g_fakeDetector.bottom = 400;
    ASSERT_EQ(host->Run("r = GetAutoCrop(page)"), "");
    EXPECT_EQ(g_fakeDetector.creates, 1);
    EXPECT_EQ(g_fakeDetector.bytesPerPixel, 3);
    EXPECT_EQ(g_fakeDetector.resolution, 300u);
    EXPECT_EQ(g_fakeDetector.marginMm, 2.0);
    EXPECT_EQ(g_fakeDetector.applies, 1);
    const unsigned char* rows = page->Lock(0, 480);
    EXPECT_EQ(g_fakeDetector.pixels, rows);
    page->Unlock(rows);
    EXPECT_EQ(g_fakeDetector.width, 640u);
    EXPECT_EQ(g_fakeDetector.height, 480u);
    EXPECT_EQ(page->GetLockCount(), 0u);

    EXPECT_EQ(host->GlobalRect("r"), (std::vector<double>{100, 50, 500, 400}));
    EXPECT_EQ(host->messages, (Messages{"GetAutoCrop:%10", "GetAutoCrop:OK"}));
    std::vector<std::string> texts;
    for (const LogRecord& r : host->records) {
        texts.push_back(r.text);
        EXPECT_EQ(r.level, 10000);
        EXPECT_EQ(r.file.substr(r.file.find_last_of('/') + 1), "L_AutoCrop.cpp");
    }
    EXPECT_EQ(texts, (std::vector<std::string>{"DazoVozo Image Size: 640,480\n",
                                               "DazoVozo Rect: 100,50,500,400\n"}));
    // A table of exactly four entries 1..4.
    EXPECT_EQ(
        host->Run("local n = 0 for k in pairs(r) do n = n + 1 end assert(n == 4 and #r == 4)"), "");
}

struct RectCase {
    const char* name;
    std::uint32_t left, top, right, bottom;
    std::vector<double> expected;
};

class SmallRectangles : public UnitHost, public testing::WithParamInterface<RectCase> {};

TEST_P(SmallRectangles, UnderTenPixelsBecomeTheWholeBitmap) {
    const RectCase& c = GetParam();
    host->AddBitmap("page", 640, 480, White);
    g_fakeDetector.left = c.left;
    g_fakeDetector.top = c.top;
    g_fakeDetector.right = c.right;
    g_fakeDetector.bottom = c.bottom;
    ASSERT_EQ(host->Run("r = GetAutoCrop(page)"), "");
    EXPECT_EQ(host->GlobalRect("r"), c.expected);
    ASSERT_FALSE(host->messages.empty());
    EXPECT_EQ(host->messages.back(), "GetAutoCrop:OK");
}

INSTANTIATE_TEST_SUITE_P(
    Rules, SmallRectangles,
    testing::Values(RectCase{"TenByTen", 10, 20, 20, 30, {10, 20, 20, 30}},
                    RectCase{"NineWide", 10, 20, 19, 300, {0, 0, 640, 480}},
                    RectCase{"NineHigh", 10, 20, 300, 29, {0, 0, 640, 480}},
                    RectCase{"Inverted", 500, 400, 100, 50, {0, 0, 640, 480}},
                    RectCase{"InvertedHorizontally", 639, 0, 0, 479, {0, 0, 640, 480}},
                    RectCase{"Zero", 0, 0, 0, 0, {0, 0, 640, 480}},
                    RectCase{"WholeInclusive", 0, 0, 639, 479, {0, 0, 639, 479}}),
    [](const testing::TestParamInfo<RectCase>& param) { return std::string(param.param.name); });

TEST_F(GetAutoCropUnit, ADetectionFailureIsReported) {
    host->AddBitmap("page", 64, 48, White);
    g_fakeDetector.fail = true;
    EXPECT_EQ(host->CountResults("GetAutoCrop(page)"), 0);
    EXPECT_EQ(host->messages, (Messages{"GetAutoCrop:%10", "GetAutoCrop:FAIL"}));
    EXPECT_TRUE(host->records.empty());
}

TEST_F(GetAutoCropUnit, RowsThatCannotBeLockedAreReported) {
    // A row length below width x 3 leaves the bitmap without rows.
    KelPushLBitmap(host->L(), new BitmapBuffer(64, 48, 10, IF_RGB24, 300, 0, nullptr, false));
    lua_setglobal(host->L(), "page");
    testing::internal::CaptureStderr();
    EXPECT_EQ(host->CountResults("GetAutoCrop(page)"), 0);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "Error:##err_no_memory##\n");
    EXPECT_EQ(host->messages, (Messages{"GetAutoCrop:%10", "GetAutoCrop:FAIL"}));
    EXPECT_EQ(g_fakeDetector.applies, 0);
}

TEST_F(GetAutoCropUnit, AnEmptyLBitmapIsNoRgbImage) {
    KelPushLBitmap(host->L(), nullptr);
    lua_setglobal(host->L(), "empty");
    EXPECT_EQ(host->CountResults("GetAutoCrop(empty)"), 0);
    EXPECT_EQ(host->messages, Messages{"GetAutoCrop:FAIL - Only RGB images supported."});
    EXPECT_EQ(g_fakeDetector.creates, 0);
}

TEST_F(GetAutoCropUnit, ACancelBeforeTheCallEndsItWithoutMessages) {
    host->AddBitmap("page", 64, 48, White);
    ASSERT_TRUE(KelCreateCancelEvent(getpid()));
    ASSERT_TRUE(KelSignalCancelEvent(getpid()));
    EXPECT_EQ(host->CountResults("GetAutoCrop(page)"), 0);
    EXPECT_TRUE(host->messages.empty());
    EXPECT_EQ(g_fakeDetector.applies, 0);
    // Consumed: the next call runs.
    EXPECT_EQ(host->CountResults("GetAutoCrop(page)"), 1);
    EXPECT_EQ(host->messages, (Messages{"GetAutoCrop:%10", "GetAutoCrop:OK"}));
}

TEST_F(GetAutoCropUnit, ProgressIsRepeatedForCallsTenSecondsApart) {
    host->AddBitmap("page", 64, 48, White);
    ASSERT_EQ(host->Run("GetAutoCrop(page) GetAutoCrop(page)"), "");
    Advance(boost::posix_time::seconds(10));
    ASSERT_EQ(host->Run("GetAutoCrop(page)"), "");
    EXPECT_EQ(host->messages, (Messages{"GetAutoCrop:%10", "GetAutoCrop:OK", "GetAutoCrop:OK",
                                        "GetAutoCrop:%10", "GetAutoCrop:OK"}));
}

TEST_F(GetAutoCropUnit, RunAutoCropRefusesWithoutABitmapOrRgb) {
    ScriptRect rect{7, 7, 7, 7};
    EXPECT_EQ(RunAutoCrop(host->L(), nullptr, &rect), -1);
    EXPECT_EQ(rect.left, 7);
    BitmapBuffer grey(30, 20, 0, IF_GREY8, 300, 0, nullptr, false);
    EXPECT_EQ(RunAutoCrop(host->L(), &grey, &rect), -1);
    EXPECT_EQ(rect.left, 0);
    EXPECT_EQ(rect.top, 0);
    EXPECT_EQ(rect.right, 30);
    EXPECT_EQ(rect.bottom, 20);
    EXPECT_TRUE(host->messages.empty());
    EXPECT_EQ(g_fakeDetector.creates, 0);
}

class Bridge : public UnitHost {};

TEST_F(Bridge, AccessorsOfMissingBitmaps) {
    EXPECT_EQ(BitmapFormat(nullptr), -1);
    EXPECT_EQ(BitmapWidth(nullptr), 0);
    EXPECT_EQ(BitmapHeight(nullptr), 0);
    LBitmap empty{nullptr, nullptr};
    EXPECT_EQ(BitmapFormat(&empty), -1);
    EXPECT_EQ(BitmapWidth(&empty), 0);
    EXPECT_EQ(BitmapHeight(&empty), 0);
    BitmapBuffer bitmap(30, 20, 0, IF_BGR24, 300, 0, nullptr, false);
    LBitmap full{&bitmap, nullptr};
    EXPECT_EQ(BitmapFormat(&full), 4);
    EXPECT_EQ(BitmapWidth(&full), 30);
    EXPECT_EQ(BitmapHeight(&full), 20);
}

TEST_F(Bridge, PushBitmapMakesAHostLBitmap) {
    lua_State* L = host->L();
    EXPECT_EQ(pushBitmap(L, nullptr), nullptr);
    EXPECT_EQ(lua_gettop(L), 0);
    EXPECT_TRUE(host->records.empty());

    BitmapBuffer* bitmap = new BitmapBuffer(30, 20, 0, IF_RGB24, 300, 0, nullptr, false);
    LBitmap* block = pushBitmap(L, bitmap);
    ASSERT_NE(block, nullptr);
    ASSERT_EQ(lua_gettop(L), 1);
    EXPECT_EQ(lua_type(L, -1), LUA_TUSERDATA);
    EXPECT_EQ(lua_touserdata(L, -1), block);
    EXPECT_EQ(block->self, block);
    EXPECT_EQ(block->bitmap, bitmap);
    ASSERT_TRUE(lua_getmetatable(L, -1));
    luaL_getmetatable(L, "LBitmap");
    EXPECT_TRUE(lua_rawequal(L, -1, -2));
    lua_pop(L, 2);
    EXPECT_EQ(KelToLBitmap(L, -1), block);
    EXPECT_EQ(CheckLBitmap(L, -1), block);
    EXPECT_EQ(lua_gettop(L), 1);

    std::vector<std::string> texts;
    for (const LogRecord& r : host->records) {
        texts.push_back(r.text);
        EXPECT_EQ(r.level, 10000);
        EXPECT_EQ(r.file.substr(r.file.find_last_of('/') + 1), "LBitmap.cpp");
    }
    char pointer[64];
    std::snprintf(pointer, sizeof pointer, "%p", static_cast<void*>(bitmap));
    EXPECT_EQ(texts,
              (std::vector<std::string>{
                  "pushBitmap : " + std::to_string(reinterpret_cast<std::intptr_t>(block)),
                  std::string("pushBitmap image : ") + pointer, "pushBitmap image w,h: 30 20"}));
    // The interpreter owns it now: closing the state deletes it.
    const long live = BitmapBuffer::LiveCount();
    host.reset();
    EXPECT_EQ(BitmapBuffer::LiveCount(), live - 1);
}

}  // namespace
