// GetAutoCropItems in front of the items detection: generated scans on grey
// and white lids whose items are known, blank scans, and every failure as
// GetAutoCrop reports it.
#include <unistd.h>

#include <cmath>
#include <cstdio>
#include <ostream>
#include <string>
#include <vector>

#include "AutoCrop/Items.h"
#include "AutoCrop/L_AutoCrop.h"
#include "BitmapBuffer.h"
#include "LuaBitmap.h"
#include "NamedEvent.h"
#include "UnitHost.h"
#include "tools/scangen/ScanGenerator.h"

namespace {

using Messages = std::vector<std::string>;

// The scan as a format-3 LBitmap global `name`.
BitmapBuffer* AddScan(TestHost& host, const std::string& name, const Scan& scan) {
    return host.AddBitmap(
        name, static_cast<unsigned>(scan.width), static_cast<unsigned>(scan.height),
        [&scan](unsigned x, unsigned y) {
            // The offset is worked out in std::size_t, so a large page cannot overflow 32 bits. On
            // a scan 800 pixels wide, pixel (2, 1) starts at byte (1 * 800 + 2) * 3 = 2406.
            const std::uint8_t* p =
                scan.pixels.data() +
                (static_cast<std::size_t>(y) * static_cast<std::size_t>(scan.width) + x) * 3;
            // Puts the first byte in the high position, the 0x00RRGGBB form PixelColour asks for:
            // bytes 0x10, 0x20, 0x30 become 0x102030.
            return (std::uint32_t(p[0]) << 16) | (std::uint32_t(p[1]) << 8) | p[2];
        },
        static_cast<int>(scan.dpi));
}

// Two photos on a mid-grey lid, one of them turned by 8 degrees.
ScanSpec TwoPhotos(std::uint32_t dpi = 100) {
    // The page size in pixels follows from inches times dpi: 8.0 x 5.0 inches at the default 100
    // dpi is 800 x 500, which the log record check below relies on. At 300 dpi the same plan gives
    // 2400 x 1500.
    ScanSpec plan;
    plan.kind = ScanKind::Photos;
    plan.dpi = dpi;
    plan.widthInches = 8.0;
    plan.heightInches = 5.0;
    plan.lid = LidTone::MidGrey;
    plan.items = {ScanItem{2.0, 2.5, 3.0, 2.0, 0.0, 0, ItemKind::Photo},
                  ScanItem{5.8, 2.5, 2.6, 3.4, 8.0, 0, ItemKind::Photo}};
    plan.seed = 7;
    return plan;
}

// Reads item k (1-based) of the items table global `name`: entries 1 .. 4,
// the named box, the corners and the angle.
struct ScriptItem {
    // The corners are flattened to eight numbers, x before y, so corner c (0-based) is at 2 * c
    // and 2 * c + 1.
    std::vector<double> entries, box, corners;
    double angle = 0.0;
    // Starts as true, the opposite of what the two-photo test expects, so an item that was never
    // read fails there.
    bool touchesBorder = true;
    std::string basis;
};

// Reads through the raw Lua stack, outside a protected call: the global must be a table with a
// table at k, otherwise indexing nil raises an error that nothing catches and the process ends.
// Numbers pass through lua_tonumber, which gives 0 for a missing value. The stack is left as it
// was found.
ScriptItem ItemOf(TestHost& host, const std::string& name, int k) {
    ScriptItem item;
    lua_State* L = host.L();
    lua_getglobal(L, name.c_str());
    // From here the items table is at -2 and the item at -1. Each loop below pops what it pushed,
    // so that -1 is the item again on the next round.
    lua_rawgeti(L, -1, k);
    for (int i = 1; i <= 4; ++i) {
        lua_rawgeti(L, -1, i);
        item.entries.push_back(lua_tonumber(L, -1));
        lua_pop(L, 1);
    }
    for (const char* key : {"left", "top", "right", "bottom"}) {
        lua_getfield(L, -1, key);
        item.box.push_back(lua_tonumber(L, -1));
        lua_pop(L, 1);
    }
    lua_getfield(L, -1, "corners");
    for (int c = 1; c <= 4; ++c) {
        lua_rawgeti(L, -1, c);
        for (int i = 1; i <= 2; ++i) {
            lua_rawgeti(L, -1, i);
            item.corners.push_back(lua_tonumber(L, -1));
            lua_pop(L, 1);
        }
        lua_pop(L, 1);
    }
    // Drops the corners table, which puts the item back on top for the named fields.
    lua_pop(L, 1);
    lua_getfield(L, -1, "angle");
    item.angle = lua_tonumber(L, -1);
    // The values read from here on stay on the stack, so the item sinks by one with each: -1 for
    // the angle, -2 here, -3 for the basis.
    lua_getfield(L, -2, "touches_border");
    item.touchesBorder = lua_toboolean(L, -1) != 0;
    lua_getfield(L, -3, "basis");
    // lua_tostring gives null for a value that is neither string nor number, and a std::string
    // must not be built from null. Without a basis the field stays empty and the comparison fails
    // cleanly.
    if (lua_isstring(L, -1)) item.basis = lua_tostring(L, -1);
    // Five values are left: the items table, the item, angle, touches_border and basis.
    lua_pop(L, 5);
    return item;
}

class GetAutoCropItemsUnit : public UnitHost {};

TEST_F(GetAutoCropItemsUnit, GivesEveryItemWithItsCornersAngleAndBox) {
    const ScanSpec plan = TwoPhotos();
    Scan scan;
    ASSERT_TRUE(GenerateScan(plan, &scan));
    BitmapBuffer* page = AddScan(*host, "page", scan);
    ASSERT_EQ(host->Run("items, content = GetAutoCropItems(page) n = #items"), "");
    EXPECT_EQ(host->messages, (Messages{"GetAutoCropItems:%10", "GetAutoCropItems:OK"}));
    // A count of 0 shows that the call released every lock it took on the bitmap's rows.
    EXPECT_EQ(page->GetLockCount(), 0u);
    EXPECT_EQ(host->GlobalType("items"), "table");
    ASSERT_EQ(host->GlobalType("content"), "string");

    // What the door gives is what FindItems gives on the bitmap's rows, the box
    // with right and bottom one past the end.
    kel::ImageView view;
    // The view describes the generator's own buffer, not the bitmap, with rows packed at width * 3
    // bytes, so both detections work on the same pixels.
    view.pixels = scan.pixels.data();
    view.width = static_cast<std::uint32_t>(scan.width);
    view.height = static_cast<std::uint32_t>(scan.height);
    view.bytesPerPixel = 3;
    view.stride = view.width * 3u;
    const kel::ItemsResult direct = kel::FindItems(view, scan.dpi);
    ASSERT_EQ(direct.status, kel::ItemsStatus::Ok);
    EXPECT_EQ(host->Run("assert(content == '" + std::string(kel::ContentName(direct.content)) +
                        "', content)"),
              "");
    lua_getglobal(host->L(), "n");
    const int n = static_cast<int>(lua_tointeger(host->L(), -1));
    lua_pop(host->L(), 1);
    ASSERT_EQ(n, static_cast<int>(direct.items.size()));
    for (int k = 1; k <= n; ++k) {
        SCOPED_TRACE("item " + std::to_string(k));
        const kel::Item& want = direct.items[static_cast<std::size_t>(k - 1)];
        const ScriptItem got = ItemOf(*host, "items", k);
        // FindItems gives inclusive edges. An item covering columns 10 to 19 has right 19 there
        // and 20 in the script, so right - left is its width of 10.
        const std::vector<double> box{double(want.left), double(want.top), double(want.right) + 1,
                                      double(want.bottom) + 1};
        EXPECT_EQ(got.box, box);
        EXPECT_EQ(got.entries, box);
        for (std::size_t c = 0; c < 4; ++c) {
            // Exact equality is meant: Lua 5.1 numbers are doubles, so the coordinates lose
            // nothing on the way through the script.
            EXPECT_EQ(got.corners[2 * c], want.corners[c].x);
            EXPECT_EQ(got.corners[2 * c + 1], want.corners[c].y);
        }
        EXPECT_EQ(got.angle, want.angle);
        EXPECT_EQ(got.touchesBorder, want.touchesBorder);
        EXPECT_EQ(got.basis, kel::ItemBasisName(want.basis));
    }

    // The log records, as GetAutoCrop writes them.
    const std::vector<LogRecord> size = host->RecordsStartingWith("DazoVozo Image Size: ");
    ASSERT_EQ(size.size(), 1u);
    EXPECT_EQ(size[0].text, "DazoVozo Image Size: 800,500\n");
    const std::vector<LogRecord> items = host->RecordsStartingWith("DazoVozo Items: ");
    ASSERT_EQ(items.size(), 1u);
    // rfind with start position 0 can match only at the very beginning, which makes this a prefix
    // test; whatever follows the item count is left open.
    EXPECT_EQ(
        items[0].text.rfind(std::string("DazoVozo Items: ") + kel::ContentName(direct.content) +
                                "," + std::to_string(direct.items.size()),
                            0),
        0u)
        << items[0].text;
    EXPECT_EQ(items[0].level, 10000);
    // Compares the file name without its directory. With no slash, find_last_of gives npos, npos +
    // 1 wraps to 0 and the whole string is compared.
    EXPECT_EQ(items[0].file.substr(items[0].file.find_last_of('/') + 1), "L_AutoCrop.cpp");
}

TEST_F(GetAutoCropItemsUnit, FindsBothPhotosOfTheGreyLid) {
    const ScanSpec plan = TwoPhotos(300);
    Scan scan;
    ASSERT_TRUE(GenerateScan(plan, &scan));
    AddScan(*host, "page", scan);
    ASSERT_EQ(host->Run("items, content = GetAutoCropItems(page)"), "");
    ASSERT_EQ(host->Run("assert(content == 'found', content) assert(#items == 2, #items)"), "");
    // Reading order: the left photo first. Corners within 1 mm (12 pixels at
    // 300 dpi) of the truth, angles within half a degree, and the box holding
    // the corners, right and bottom one past the end.
    const double kCornerSlack = 12.0, kAngleSlack = 0.5;
    for (int k = 1; k <= 2; ++k) {
        SCOPED_TRACE("item " + std::to_string(k));
        // The truth is counted from 0 and the script's items from 1. The pairing holds only while
        // the plan lists its items in reading order.
        const ItemTruth truth = TrueItem(plan, static_cast<std::size_t>(k - 1));
        const ScriptItem got = ItemOf(*host, "items", k);
        for (std::size_t c = 0; c < 4; ++c) {
            EXPECT_NEAR(got.corners[2 * c], truth.x[c], kCornerSlack) << "corner " << c;
            EXPECT_NEAR(got.corners[2 * c + 1], truth.y[c], kCornerSlack) << "corner " << c;
            // The box may cut off less than a pixel at a corner: for a corner at x = 100.4, left
            // may be at most 101 and right must be at least 100.
            EXPECT_LE(got.box[0], std::floor(got.corners[2 * c]) + 1);
            EXPECT_LE(got.box[1], std::floor(got.corners[2 * c + 1]) + 1);
            EXPECT_GE(got.box[2], std::floor(got.corners[2 * c]));
            EXPECT_GE(got.box[3], std::floor(got.corners[2 * c + 1]));
        }
        EXPECT_NEAR(got.angle, truth.angleDegrees, kAngleSlack);
        EXPECT_FALSE(got.touchesBorder);
    }
}

TEST_F(GetAutoCropItemsUnit, AnItemCanBePassedStraightToCrop) {
    Scan scan;
    ASSERT_TRUE(GenerateScan(TwoPhotos(), &scan));
    AddScan(*host, "page", scan);
    // Crop reads entries 1 to 4 of the item, while the size is checked against the named fields,
    // so both forms of the box have to agree. The assert around Crop stops the script if it
    // returns nil.
    ASSERT_EQ(host->Run("items = GetAutoCropItems(page) assert(#items >= 1) "
                        "local it = items[1] "
                        "photo = assert(Crop(page, it)) "
                        "assert(photo:width() == it.right - it.left, photo:width()) "
                        "assert(photo:height() == it.bottom - it.top, photo:height())"),
              "");
    ASSERT_FALSE(host->messages.empty());
    EXPECT_EQ(host->messages.back(), "Crop:OK");
}

TEST_F(GetAutoCropItemsUnit, ABlankScanHasNoItems) {
    ScanSpec plan = MakeScene(ScanKind::Blank, 100, 0, 3, 6.0, 4.0);
    // Specks of dust must not be taken for items.
    plan.dustSpecks = 6;
    Scan scan;
    ASSERT_TRUE(GenerateScan(plan, &scan));
    AddScan(*host, "page", scan);
    ASSERT_EQ(host->Run("items, content = GetAutoCropItems(page)"), "");
    // next(items) == nil holds only for a table without any key, which is stricter than a length
    // of 0, and it raises an error if items is no table. An empty result still ends in OK, not
    // FAIL.
    EXPECT_EQ(host->Run("assert(content == 'none', content) assert(next(items) == nil)"), "");
    EXPECT_EQ(host->messages, (Messages{"GetAutoCropItems:%10", "GetAutoCropItems:OK"}));
    const std::vector<LogRecord> items = host->RecordsStartingWith("DazoVozo Items: ");
    ASSERT_EQ(items.size(), 1u);
    EXPECT_EQ(items[0].text, "DazoVozo Items: none,0\n");
}

std::uint32_t White(unsigned, unsigned) { return 0xFFFFFFu; }

// A failure of GetAutoCropItems: how the bitmap b is made, what CallBack and
// standard error get.
struct FailureCase {
    const char* name;
    // A plain function pointer, so the lambdas in the table cannot capture anything and get the
    // host as their argument.
    void (*make)(TestHost& host);
    Messages messages;
    const char* errorLine;  // "" for none
};

// The test name is the row's name, not a dump of its bytes.
void PrintTo(const FailureCase& c, std::ostream* os) { *os << c.name; }

// UnitHost is already a testing::Test, so only the parameter interface is added; TestWithParam
// would bring in a second Test base.
class ItemsFailures : public UnitHost, public testing::WithParamInterface<FailureCase> {};

TEST_P(ItemsFailures, AreReportedAsGetAutoCropReportsThem) {
    const FailureCase& c = GetParam();
    c.make(*host);
    testing::internal::CaptureStderr();
    // 0 means the call returned no values. A raised Lua error would give -1, so this also shows
    // that these failures are reported through CallBack and not thrown at the script.
    EXPECT_EQ(host->CountResults("GetAutoCropItems(b)"), 0);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), c.errorLine);
    EXPECT_EQ(host->messages, c.messages);
    EXPECT_TRUE(host->RecordsStartingWith("DazoVozo").empty());
}

// The messages show how far each call got: a wrong format is refused before the %10 progress
// message, a refused resolution or failed lock comes after it, and a cancel that is already
// waiting leaves no message at all.
INSTANTIATE_TEST_SUITE_P(
    Table, ItemsFailures,
    testing::Values(FailureCase{"NotRgb",
                                [](TestHost& h) { h.AddBitmap("b", 64, 48, White, 300, IF_BGR24); },
                                {"GetAutoCropItems:FAIL - Only RGB images supported."},
                                ""},
                    FailureCase{"EmptyLBitmap",
                                [](TestHost& h) { h.AddEmptyBitmap("b"); },
                                {"GetAutoCropItems:FAIL - Only RGB images supported."},
                                ""},
                    // The detection refuses a resolution of 0.
                    FailureCase{"NoResolution",
                                [](TestHost& h) { h.AddBitmap("b", 64, 48, White, 0); },
                                {"GetAutoCropItems:%10", "GetAutoCropItems:FAIL"},
                                ""},
                    // A row length below width x 3 leaves the bitmap without rows.
                    FailureCase{"RowsCannotBeLocked",
                                [](TestHost& h) {
                                    // 64 RGB pixels need 192 bytes a row and only 10 are given.
                                    // The bitmap is not deleted here, as the LBitmap's __gc does
                                    // that.
                                    KelPushLBitmap(h.L(), new BitmapBuffer(64, 48, 10, IF_RGB24,
                                                                           300, 0, nullptr, false));
                                    lua_setglobal(h.L(), "b");
                                },
                                {"GetAutoCropItems:%10", "GetAutoCropItems:FAIL"},
                                "Error:##err_no_memory##\n"},
                    FailureCase{"CancelBeforeTheCall",
                                [](TestHost& h) {
                                    h.AddBitmap("b", 64, 48, White);
                                    // The event has to exist before it can be signalled. The
                                    // bitmap itself is valid, so only the cancel can stop this
                                    // call.
                                    KelCreateCancelEvent(getpid());
                                    KelSignalCancelEvent(getpid());
                                },
                                {},
                                ""}),
    [](const testing::TestParamInfo<FailureCase>& row) { return std::string(row.param.name); });

TEST_F(GetAutoCropItemsUnit, ACancelIsConsumed) {
    host->AddBitmap("b", 64, 48, White);
    ASSERT_TRUE(KelCreateCancelEvent(getpid()));
    ASSERT_TRUE(KelSignalCancelEvent(getpid()));
    EXPECT_EQ(host->CountResults("GetAutoCropItems(b)"), 0);
    // The second call succeeds with two values, the items and the content, because the first one
    // used up the signal. Both messages below come from this call alone.
    EXPECT_EQ(host->CountResults("GetAutoCropItems(b)"), 2);
    EXPECT_EQ(host->messages, (Messages{"GetAutoCropItems:%10", "GetAutoCropItems:OK"}));
}

TEST_F(GetAutoCropItemsUnit, RaisesArgumentErrorsForWhatIsNoLBitmap) {
    const struct {
        const char* call;
        const char* expected;
    } cases[] = {
        {"GetAutoCropItems({})", "#1 to 'GetAutoCropItems' (LBitmap expected, got table)"},
        {"GetAutoCropItems(io.stdout)",
         "#1 to 'GetAutoCropItems' (LBitmap expected, got userdata)"},
    };
    for (const auto& c : cases) {
        const std::string error = host->Run(c.call);
        // Searches inside the message, since Lua puts the chunk position and "bad argument" in
        // front of this part.
        EXPECT_NE(error.find(c.expected), std::string::npos) << c.call << ": " << error;
    }
    EXPECT_TRUE(host->messages.empty());
}

}  // namespace
