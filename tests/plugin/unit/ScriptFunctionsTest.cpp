// GetAutoCrop in front of the real detection, on small drawn pages whose
// rectangles are known, and the plug-in's side of the LBitmap bridge.
#include <unistd.h>

#include <cstdio>
#include <ostream>
#include <string>
#include <vector>

#include "AutoCrop/ImageAutoCrop.h"
#include "AutoCrop/L_AutoCrop.h"
#include "BitmapBuffer.h"
#include "LBitmap.h"
#include "LuaBitmap.h"
#include "NamedEvent.h"
#include "UnitHost.h"

namespace {

using Messages = std::vector<std::string>;

std::uint32_t White(unsigned int, unsigned int) { return 0xFFFFFFu; }

// A white 300 dpi page of 640 x 480 pixels with a dark 400 x 300 item at
// (120, 90): the detection's rectangle holds the item with the 2 mm margin
// (about 24 pixels) around it.
constexpr unsigned int kPageWidth = 640, kPageHeight = 480;
// Right and bottom are exclusive: 120 + 400 = 520 and 90 + 300 = 390, so the last dark column is
// 519 and the last dark row 389.
constexpr unsigned int kItemLeft = 120, kItemTop = 90, kItemRight = 520, kItemBottom = 390;

std::uint32_t PageWithItem(unsigned int x, unsigned int y) {
    const bool inside = x >= kItemLeft && x < kItemRight && y >= kItemTop && y < kItemBottom;
    // All three channels are equal in both colours, so the drawing looks the same whatever the
    // channel order of the bitmap.
    return inside ? 0x282828u : 0xFFFFFFu;
}

// The native class on the pixels of `bitmap`, configured as the script door
// promises to configure it: 3 bytes per pixel, the bitmap's resolution, 2.0 mm.
std::vector<double> NativeRect(const BitmapBuffer& bitmap) {
    CImageAutoCrop detector;
    // EXPECT rather than ASSERT, because ASSERT returns without a value and would not compile in a
    // function that returns a vector. A failed step is recorded and the function goes on.
    EXPECT_TRUE(detector.Create(3, static_cast<unsigned long>(bitmap.GetResolution()), 2.0));
    const unsigned char* rows = bitmap.Lock(0, bitmap.GetHeight());
    const unsigned long bytes = detector.Apply(rows, bitmap.GetWidth(), bitmap.GetHeight());
    bitmap.Unlock(rows);
    EXPECT_NE(bytes, 0u);
    // Read only after Apply has run. The coordinates become doubles so that the result compares
    // directly with what GlobalRect returns.
    const tagIMAGE_RECT& r = detector.getBBox();
    return {double(r.left), double(r.top), double(r.right), double(r.bottom)};
}

class GetAutoCropUnit : public UnitHost {};

TEST_F(GetAutoCropUnit, GivesTheNativeClassRectangleOfTheLockedRows) {
    BitmapBuffer* page = host->AddBitmap("page", kPageWidth, kPageHeight, PageWithItem, 300);
    ASSERT_EQ(host->Run("r = GetAutoCrop(page)"), "");
    const std::vector<double> r = host->GlobalRect("r");
    ASSERT_EQ(r.size(), 4u);
    EXPECT_EQ(r, NativeRect(*page));
    // The item inside, the margin around it, nothing of the page beyond.
    EXPECT_TRUE(r[0] <= kItemLeft && r[1] <= kItemTop && r[2] >= kItemRight - 1 &&
                r[3] >= kItemBottom - 1);
    // The margin of 2 mm is about 24 pixels at 300 dpi. The limit of 40 leaves some slack, so left
    // may lie between 80 and 120 and right between 519 and 560.
    EXPECT_TRUE(r[0] >= kItemLeft - 40 && r[1] >= kItemTop - 40 && r[2] <= kItemRight + 40 &&
                r[3] <= kItemBottom + 40);
    // The script call and NativeRect have both locked the rows by now; a count of 0 shows that
    // each lock was given back.
    EXPECT_EQ(page->GetLockCount(), 0u);

    EXPECT_EQ(host->messages, (Messages{"GetAutoCrop:%10", "GetAutoCrop:OK"}));
    std::vector<std::string> texts;
    for (const LogRecord& record : host->records) {
        texts.push_back(record.text);
        EXPECT_EQ(record.level, 10000);
        // Only the file name is compared, so the build directory does not matter. Without a slash
        // find_last_of gives npos, and npos + 1 wraps to 0, which keeps the whole string.
        EXPECT_EQ(record.file.substr(record.file.find_last_of('/') + 1), "L_AutoCrop.cpp");
    }
    char rect[96];
    std::snprintf(rect, sizeof rect, "DazoVozo Rect: %d,%d,%d,%d\n", int(r[0]), int(r[1]),
                  int(r[2]), int(r[3]));
    EXPECT_EQ(texts, (std::vector<std::string>{"DazoVozo Image Size: 640,480\n", rect}));
    // A table of exactly four entries 1..4.
    EXPECT_EQ(
        host->Run("local n = 0 for k in pairs(r) do n = n + 1 end assert(n == 4 and #r == 4)"), "");
}

// One row of the table: the rectangle a detection might give and the one the script should get for
// it on a 640 x 480 bitmap.
struct RectCase {
    const char* name;
    ScriptRect detected;
    ScriptRect returned;
};

// The test name is the row's name, not a dump of its bytes.
void PrintTo(const RectCase& c, std::ostream* os) { *os << c.name; }

class SmallRectangles : public testing::TestWithParam<RectCase> {};

// A side is right minus left or bottom minus top, without adding 1: 20 - 10 = 10 is kept, while 19
// - 10 = 9 is replaced. One short side is enough to lose the whole rectangle, and an inverted one
// counts as short.
TEST_P(SmallRectangles, UnderTenPixelsBecomeTheWholeBitmap) {
    const RectCase& c = GetParam();
    const ScriptRect r = ScriptRectOrWholeBitmap(c.detected, 640, 480);
    EXPECT_EQ(
        (std::vector<int>{r.left, r.top, r.right, r.bottom}),
        (std::vector<int>{c.returned.left, c.returned.top, c.returned.right, c.returned.bottom}));
}

// A kept rectangle is passed on unchanged, so 639, 479 is not widened to 640, 480. In the last row
// the width is 4294967295, which does not fit in 32 bits; wrapped to -1 it would look too small.
// The minimum is written as -2147483647 - 1 because 2147483648 is no int literal. The row names
// become test names, so they must be unique and hold no spaces.
INSTANTIATE_TEST_SUITE_P(
    Rules, SmallRectangles,
    testing::Values(RectCase{"TenByTen", {10, 20, 20, 30}, {10, 20, 20, 30}},
                    RectCase{"NineWide", {10, 20, 19, 300}, {0, 0, 640, 480}},
                    RectCase{"NineHigh", {10, 20, 300, 29}, {0, 0, 640, 480}},
                    RectCase{"Inverted", {500, 400, 100, 50}, {0, 0, 640, 480}},
                    RectCase{"InvertedHorizontally", {639, 0, 0, 479}, {0, 0, 640, 480}},
                    RectCase{"Zero", {0, 0, 0, 0}, {0, 0, 640, 480}},
                    RectCase{"WholeInclusive", {0, 0, 639, 479}, {0, 0, 639, 479}},
                    RectCase{"NoOverflowAtTheExtremes",
                             {-2147483647 - 1, 0, 2147483647, 479},
                             {-2147483647 - 1, 0, 2147483647, 479}}),
    [](const testing::TestParamInfo<RectCase>& param) { return std::string(param.param.name); });

TEST_F(GetAutoCropUnit, ADetectionFailureIsReported) {
    // A resolution of 0 leaves the detection unconfigured: Apply fails.
    host->AddBitmap("page", 64, 48, White, 0);
    EXPECT_EQ(host->CountResults("GetAutoCrop(page)"), 0);
    // The progress message goes out before the detection runs, so a failing call still shows it
    // ahead of the FAIL.
    EXPECT_EQ(host->messages, (Messages{"GetAutoCrop:%10", "GetAutoCrop:FAIL"}));
    EXPECT_TRUE(host->records.empty());
}

TEST_F(GetAutoCropUnit, RowsThatCannotBeLockedAreReported) {
    // A row length below width x 3 leaves the bitmap without rows.
    KelPushLBitmap(host->L(), new BitmapBuffer(64, 48, 10, IF_RGB24, 300, 0, nullptr, false));
    // Takes the LBitmap off the stack and gives it the name the script below uses.
    lua_setglobal(host->L(), "page");
    // The capture spans just the one call, so the comparison below sees nothing but that call's
    // error line.
    testing::internal::CaptureStderr();
    EXPECT_EQ(host->CountResults("GetAutoCrop(page)"), 0);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "Error:##err_no_memory##\n");
    EXPECT_EQ(host->messages, (Messages{"GetAutoCrop:%10", "GetAutoCrop:FAIL"}));
}

TEST_F(GetAutoCropUnit, AnEmptyLBitmapIsNoRgbImage) {
    host->AddEmptyBitmap("empty");
    EXPECT_EQ(host->CountResults("GetAutoCrop(empty)"), 0);
    // No progress message here: the image is refused before the point where the other failures
    // have already reported 10 percent.
    EXPECT_EQ(host->messages, Messages{"GetAutoCrop:FAIL - Only RGB images supported."});
}

TEST_F(GetAutoCropUnit, ACancelBeforeTheCallEndsItWithoutMessages) {
    host->AddBitmap("page", 64, 48, White);
    // The event belongs to this process id and has to exist before it can be signalled. TearDown
    // removes it again, so a later test does not meet it.
    ASSERT_TRUE(KelCreateCancelEvent(getpid()));
    ASSERT_TRUE(KelSignalCancelEvent(getpid()));
    EXPECT_EQ(host->CountResults("GetAutoCrop(page)"), 0);
    EXPECT_TRUE(host->messages.empty());
    // Consumed: the next call runs.
    EXPECT_EQ(host->CountResults("GetAutoCrop(page)"), 1);
    EXPECT_EQ(host->messages, (Messages{"GetAutoCrop:%10", "GetAutoCrop:OK"}));
}

// The clock stands still between the first two calls, so the second leaves out its 10 percent
// line. The OK lines are not throttled, which gives three of them against two progress lines.
TEST_F(GetAutoCropUnit, ProgressIsRepeatedForCallsTenSecondsApart) {
    host->AddBitmap("page", 64, 48, White);
    ASSERT_EQ(host->Run("GetAutoCrop(page) GetAutoCrop(page)"), "");
    Advance(boost::posix_time::seconds(10));
    ASSERT_EQ(host->Run("GetAutoCrop(page)"), "");
    EXPECT_EQ(host->messages, (Messages{"GetAutoCrop:%10", "GetAutoCrop:OK", "GetAutoCrop:OK",
                                        "GetAutoCrop:%10", "GetAutoCrop:OK"}));
}

TEST_F(GetAutoCropUnit, RunAutoCropRefusesWithoutABitmapOrRgb) {
    // The sevens are a marker: they show whether a refused call wrote to the rectangle. Without a
    // bitmap it stays as it was; with a grey one it is set to the whole bitmap, although the
    // result is -1 both times.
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
}

class Bridge : public UnitHost {};

TEST_F(Bridge, AccessorsOfMissingBitmaps) {
    EXPECT_EQ(BitmapFormat(nullptr), -1);
    EXPECT_EQ(BitmapWidth(nullptr), 0);
    EXPECT_EQ(BitmapHeight(nullptr), 0);
    // An LBitmap without a bitmap must answer just like a null pointer: format -1 and both sides
    // 0.
    LBitmap empty{nullptr, nullptr};
    EXPECT_EQ(BitmapFormat(&empty), -1);
    EXPECT_EQ(BitmapWidth(&empty), 0);
    EXPECT_EQ(BitmapHeight(&empty), 0);
    BitmapBuffer bitmap(30, 20, 0, IF_BGR24, 300, 0, nullptr, false);
    LBitmap full{&bitmap, nullptr};
    // The number is written out instead of IF_BGR24, so a renumbered format constant makes this
    // test fail.
    EXPECT_EQ(BitmapFormat(&full), 4);
    EXPECT_EQ(BitmapWidth(&full), 30);
    EXPECT_EQ(BitmapHeight(&full), 20);
}

TEST_F(Bridge, PushBitmapMakesAHostLBitmap) {
    lua_State* L = host->L();
    // A null bitmap pushes nothing, not even nil, and logs nothing, so a caller must not count on
    // a new stack entry.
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
    // ASSERT, because without a metatable nothing is pushed and the lua_pop of two below would
    // also take the userdata. The raw comparison asks for the very same table that is registered
    // as LBitmap.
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
    // The log shows the bitmap's address in the %p form but the block's address as a decimal
    // integer, so the two expected texts are built differently.
    char pointer[64];
    std::snprintf(pointer, sizeof pointer, "%p", static_cast<void*>(bitmap));
    EXPECT_EQ(texts,
              (std::vector<std::string>{
                  "pushBitmap : " + std::to_string(reinterpret_cast<std::intptr_t>(block)),
                  std::string("pushBitmap image : ") + pointer, "pushBitmap image w,h: 30 20"}));
    // The interpreter owns it now: closing the state deletes it.
    const long live = BitmapBuffer::LiveCount();
    // The count is taken just before, so the difference is this one bitmap. Afterwards block and
    // bitmap point to freed memory; the second reset in TearDown finds an empty pointer and does
    // nothing.
    host.reset();
    EXPECT_EQ(BitmapBuffer::LiveCount(), live - 1);
}

}  // namespace
