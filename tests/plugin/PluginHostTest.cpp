// The plug-in as a host sees it: libkel_AutoCrop.so loaded at run time with
// dlopen, register_in_engine found with dlsym and called on a real Lua 5.1
// interpreter, scripts calling GetAutoCrop and Crop.
#include <dlfcn.h>
#include <gtest/gtest.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <ostream>
#include <string>
#include <vector>

#include "BitmapBuffer.h"
#include "GlobalHeap.h"
#include "LBitmap.h"
#include "NamedEvent.h"
#include "TestHost.h"

// Checks the plug-in's three script functions by their return values, status messages, log records
// and live bitmap counts. Most tests build a PluginHost, which registers the library on a fresh
// interpreter, add a bitmap drawn by a pixel function, run a script and then read its globals
// back. The library is loaded once and shared by the whole process, while interpreter, globals and
// message list belong to one host. Live counts, write locks and the cancel event are process-wide,
// so tests compare them with values taken beforehand or clear them. The cancel tests start a
// second program that signals this process by its id.
extern char** environ;

namespace {

RegisterFunction LoadPlugin() {
    // The lambda runs on the first call alone and its result is kept, null included, so a failed
    // load is reported once. The library handle is not closed here, which keeps the returned
    // function pointer valid until the process ends. RTLD_NOW resolves the library's function
    // references at load time, so a missing one shows up as a dlopen error and not in the middle
    // of a test.
    static RegisterFunction entry = [] {
        void* library = dlopen(KEL_PLUGIN_PATH, RTLD_NOW | RTLD_LOCAL);
        if (library == nullptr) {
            ADD_FAILURE() << "dlopen " << KEL_PLUGIN_PATH << ": " << dlerror();
            return static_cast<RegisterFunction>(nullptr);
        }
        return reinterpret_cast<RegisterFunction>(dlsym(library, "register_in_engine"));
    }();
    return entry;
}

// A host with the plug-in registered; its registration line is swallowed.
struct PluginHost : TestHost {
    // The base host is built with no register function, because registration has to happen inside
    // the capture. The capture must end in this constructor: gtest allows one stdout capture at a
    // time, and a test may start its own.
    PluginHost() : TestHost(nullptr) {
        testing::internal::CaptureStdout();
        LoadPlugin()(L());
        testing::internal::GetCapturedStdout();
    }
};

std::uint32_t Pattern(unsigned int x, unsigned int y) {
    // Red is the low byte of x, green that of y, and blue mixes both: pixel (10, 20) has red 0x0A,
    // green 0x14 and blue 70 + 60 = 130 = 0x82, giving 0x0A1482. The colours repeat every 256
    // pixels in both directions, so in the 200 x 100 source no two pixels are alike and a copy
    // shifted by one pixel is noticed.
    return ((x & 0xFFu) << 16) | ((y & 0xFFu) << 8) | ((x * 7 + y * 3) & 0xFFu);
}

std::string Join(const std::vector<std::string>& lines) {
    std::string s;
    for (const std::string& l : lines) s += l + "\n";
    return s;
}

// Checks that `cropped` is the part of `source` starting at (left, top).
void ExpectCopyOf(const BitmapBuffer& cropped, const BitmapBuffer& source, unsigned int left,
                  unsigned int top) {
    // The counter goes up on a mismatch alone, and the first four are reported, so a wholly wrong
    // copy doesn't flood the log. The sizes are not compared here, callers do that. For a result
    // with width or height 0 the loops find nothing to compare and just format and resolution are
    // checked.
    int mismatches = 0;
    for (unsigned int y = 0; y < cropped.GetHeight(); ++y)
        for (unsigned int x = 0; x < cropped.GetWidth(); ++x)
            if (PixelAt(cropped, x, y) != PixelAt(source, left + x, top + y) && ++mismatches < 5)
                ADD_FAILURE() << "pixel (" << x << ", " << y << ") differs from source ("
                              << left + x << ", " << top + y << ")";
    EXPECT_EQ(cropped.GetFormat(), source.GetFormat());
    EXPECT_EQ(cropped.GetResolution(), source.GetResolution());
}

TEST(PluginLoad, RegistersTheThreeGlobalsAndSaysSo) {
    RegisterFunction entry = LoadPlugin();
    ASSERT_NE(entry, nullptr);
    TestHost host(nullptr);
    // The table is assigned to its global before the loop runs, so the snapshot contains its own
    // name and "before" is not counted as an added global later.
    host.Run("before = {} for k in pairs(_G) do before[k] = true end");
    testing::internal::CaptureStdout();
    const int result = entry(host.L());
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "registered - AutoCrop plug-in\n");
    EXPECT_EQ(result, 0);
    EXPECT_EQ(host.Run("local added = {} for k in pairs(_G) do if not before[k] then "
                       "added[#added + 1] = k end end table.sort(added) "
                       "assert(table.concat(added, ' ') == 'Crop GetAutoCrop GetAutoCropItems', "
                       "table.concat(added, ' ')) "
                       "assert(type(GetAutoCrop) == 'function' and type(Crop) == 'function' and "
                       "type(GetAutoCropItems) == 'function')"),
              "");
    EXPECT_TRUE(host.messages.empty());
}

TEST(PluginLoad, LeavesTheInterpreterToTheHost) {
    // Neither the plug-in nor a library it needs defines the Lua C API: its
    // lua_* references resolve to the interpreter of the host process.
    ASSERT_NE(LoadPlugin(), nullptr);
    // RTLD_NOLOAD loads nothing: it gives a handle if the library is already in the process and
    // null otherwise, hence the LoadPlugin call first. It also adds a reference, which the dlclose
    // below gives back without unloading the library. A dlsym on this handle searches the library
    // and its dependencies, not the test program, so null means that none of them defines the
    // name.
    void* library = dlopen(KEL_PLUGIN_PATH, RTLD_NOW | RTLD_NOLOAD);
    ASSERT_NE(library, nullptr);
    EXPECT_EQ(dlsym(library, "lua_pushcclosure"), nullptr);
    EXPECT_EQ(dlsym(library, "luaL_checkudata"), nullptr);
    dlclose(library);
    PluginHost host;
    EXPECT_EQ(host.Run("assert(type(GetAutoCrop) == 'function')"), "");
}

// ---- Crop ----------------------------------------------------------------

struct CropCase {
    const char* name;
    // The rectangle as the script passes it. Right and bottom are one past the last pixel: 10 to
    // 110 is 100 columns, 10 ... 109.
    int left, top, right, bottom;
    unsigned int width, height;  // of the result
    unsigned int fromX, fromY;   // source pixel of the result's (0, 0)
};

// The test name is the row's name, not a dump of its bytes.
void PrintTo(const CropCase& c, std::ostream* os) { *os << c.name; }

class CropRectangles : public testing::TestWithParam<CropCase> {};

TEST_P(CropRectangles, CopiesTheRectangleRowByRow) {
    const CropCase& c = GetParam();
    PluginHost host;
    BitmapBuffer* source = host.AddBitmap("src", 200, 100, Pattern);
    // Taken after the source was made, so the "+ 1" further down stands for the result alone. A
    // temporary bitmap left behind by Crop would make it + 2.
    const long liveBefore = BitmapBuffer::LiveCount();
    const std::string call = "out = Crop(src, {" + std::to_string(c.left) + ", " +
                             std::to_string(c.top) + ", " + std::to_string(c.right) + ", " +
                             std::to_string(c.bottom) + "})";
    ASSERT_EQ(host.Run(call), "");
    BitmapBuffer* out = host.GlobalBitmap("out");
    ASSERT_NE(out, nullptr) << Join(host.messages);
    EXPECT_EQ(out->GetWidth(), c.width);
    EXPECT_EQ(out->GetHeight(), c.height);
    // The result's rows are packed, with no padding to a multiple of four: a width of 1 gives 3
    // bytes per row and a width of 0 gives 0.
    EXPECT_EQ(out->GetRowBytes(), c.width * 3);
    ExpectCopyOf(*out, *source, c.fromX, c.fromY);
    EXPECT_EQ(BitmapBuffer::LiveCount(), liveBefore + 1);
    // A lock count of 0 on both bitmaps shows that each lock taken during the copy was given back,
    // also for results without pixels.
    EXPECT_EQ(source->GetLockCount(), 0u);
    EXPECT_EQ(out->GetLockCount(), 0u);
    ASSERT_FALSE(host.messages.empty());
    EXPECT_EQ(host.messages.back(), "Crop:OK");
    // How many progress lines arrive is left open here, only their form is checked. The exact
    // sequence is the subject of the three hundred rows test.
    for (const std::string& m : host.messages)
        EXPECT_TRUE(m == "Crop:OK" || m.rfind("Crop:%", 0) == 0) << m;
}

// Right and bottom are cut to the bitmap before the size is taken: 150 to 300 on a width of 200
// gives 200 - 150 = 50. Raising a negative left leaves right where it is, so -5 to 20 gives 20
// columns, not 25. Right equal to left is no error, it yields a bitmap of width 0. The rows with
// 2147483647 cover the largest int.
INSTANTIATE_TEST_SUITE_P(
    Worked, CropRectangles,
    testing::Values(CropCase{"Inside", 10, 20, 110, 70, 100, 50, 10, 20},
                    CropCase{"RightAndBottomClamped", 150, 0, 300, 100, 50, 100, 150, 0},
                    CropCase{"BottomClamped", 0, 90, 200, 1000, 200, 10, 0, 90},
                    CropCase{"WidthZero", 50, 10, 50, 20, 0, 10, 50, 10},
                    CropCase{"HeightZero", 50, 10, 60, 10, 10, 0, 50, 10},
                    CropCase{"WholeBitmap", 0, 0, 200, 100, 200, 100, 0, 0},
                    CropCase{"LastPixel", 199, 99, 200, 100, 1, 1, 199, 99},
                    // A negative left or top is raised to 0.
                    CropCase{"NegativeLeftTopClamped", -5, -7, 20, 10, 20, 10, 0, 0},
                    CropCase{"HugeRightClamped", 190, 95, 2147483647, 2147483647, 10, 5, 190, 95}),
    [](const testing::TestParamInfo<CropCase>& param) { return std::string(param.param.name); });

struct RefusedCase {
    const char* name;
    int left, top, right, bottom;
    const char* errorLine;
};

// The test name is the row's name, not a dump of its bytes.
void PrintTo(const RefusedCase& c, std::ostream* os) { *os << c.name; }

class CropRefusals : public testing::TestWithParam<RefusedCase> {};

TEST_P(CropRefusals, ReportTheBadRectangle) {
    const RefusedCase& c = GetParam();
    PluginHost host;
    host.AddBitmap("src", 200, 100, Pattern);
    const long liveBefore = BitmapBuffer::LiveCount();
    const std::string rect = "{" + std::to_string(c.left) + ", " + std::to_string(c.top) + ", " +
                             std::to_string(c.right) + ", " + std::to_string(c.bottom) + "}";
    testing::internal::CaptureStderr();
    // 0 results means that Crop returned normally without a value. A raised Lua error would give
    // -1, so this separates a refusal from an argument error.
    EXPECT_EQ(host.CountResults("Crop(src, " + rect + ")"), 0);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), std::string(c.errorLine) + "\n");
    EXPECT_EQ(host.messages, std::vector<std::string>{"Crop:FAIL"});
    const std::vector<LogRecord> errors = host.RecordsStartingWith("Error:");
    // An ASSERT, because the next lines index the first element.
    ASSERT_EQ(errors.size(), 1u);
    EXPECT_EQ(errors[0].level, 40000);
    EXPECT_EQ(errors[0].text, c.errorLine);
    EXPECT_EQ(BitmapBuffer::LiveCount(), liveBefore);
}

// Left 200 on a width of 200 is already outside, as the last column is 199, and the same goes for
// top 100. The rectangle from -50 to -10 is reported as wrong and not as missing the image: left
// is raised to 0 first, which puts right, -10, before it.
INSTANTIATE_TEST_SUITE_P(
    Worked, CropRefusals,
    testing::Values(
        RefusedCase{"LeftAtWidth", 200, 0, 250, 10,
                    "Error:##err_bad_argumrnt## \"the crop rectangle don't intersect image\""},
        RefusedCase{"TopAtHeight", 0, 100, 10, 120,
                    "Error:##err_bad_argumrnt## \"the crop rectangle don't intersect image\""},
        RefusedCase{"RightBeforeLeft", 50, 10, 40, 20,
                    "Error:##err_bad_argumrnt## \"wrong crop rectangle\""},
        RefusedCase{"BottomBeforeTop", 10, 50, 20, 40,
                    "Error:##err_bad_argumrnt## \"wrong crop rectangle\""},
        RefusedCase{"EntirelyLeftOfTheBitmap", -50, 0, -10, 10,
                    "Error:##err_bad_argumrnt## \"wrong crop rectangle\""}),
    [](const testing::TestParamInfo<RefusedCase>& param) { return std::string(param.param.name); });

TEST(Crop, SendsEachPercentageOfThreeHundredRowsOnce) {
    PluginHost host;
    host.AddBitmap("src", 4, 300, Pattern);
    PrimeThrottle(host);
    ASSERT_EQ(host.Run("out = Crop(src, {0, 0, 4, 300})"), "");
    std::vector<std::string> expected;
    // The percentage is row * 100 / 300 rounded down, so rows 0, 1 and 2 all give 0 and rows 297
    // to 299 give 99. Each value must be sent for the first of its three rows only. 100 is never
    // reached, the end is told by "Crop:OK".
    for (int p = 0; p < 100; ++p) expected.push_back("Crop:%" + std::to_string(p));
    expected.push_back("Crop:OK");
    EXPECT_EQ(host.messages, expected);
}

TEST(Crop, WritesItsRecordsWithSourceAndLine) {
    PluginHost host;
    host.AddBitmap("src", 200, 100, Pattern);
    ASSERT_EQ(host.Run("out = Crop(src, {10, 20, 110, 70})"), "");
    const BitmapBuffer* out = host.GlobalBitmap("out");
    ASSERT_NE(out, nullptr);

    std::vector<std::string> texts;
    for (const LogRecord& r : host.records) {
        texts.push_back(r.text);
        EXPECT_EQ(r.level, 10000) << r.text;
        EXPECT_GT(r.line, 0) << r.text;
        // Only the last path component is compared, since the recorded path may carry the
        // directory the plug-in was built in.
        const std::string file = r.file.substr(r.file.find_last_of('/') + 1);
        const bool fromPlugin =
            r.text.rfind("pushBitmap", 0) == 0 ? file == "LBitmap.cpp" : file == "L_AutoCrop.cpp";
        EXPECT_TRUE(fromPlugin) << r.text << " from " << r.file;
    }
    lua_getglobal(host.L(), "out");
    // The first pushBitmap record holds the address of the userdata block as a decimal number, the
    // second the address of the bitmap itself in the %p form. The block address stays valid after
    // the pop because the global "out" still refers to it.
    const std::intptr_t self = reinterpret_cast<std::intptr_t>(lua_touserdata(host.L(), -1));
    lua_pop(host.L(), 1);
    char pointer[64];
    std::snprintf(pointer, sizeof pointer, "%p", static_cast<const void*>(out));
    EXPECT_EQ(texts,
              (std::vector<std::string>{"Crop Rect: 10,20,110,70\n", "Crop Image Size: 200,100\n",
                                        "pushBitmap : " + std::to_string(self),
                                        std::string("pushBitmap image : ") + pointer,
                                        "pushBitmap image w,h: 100 50"}));
}

TEST(Crop, PushedValueIsAnLBitmapOfTheHost) {
    PluginHost host;
    host.AddBitmap("src", 20, 10, Pattern);
    // Getmetatable is compared by identity with the registry's entry, because a copy with the same
    // methods would not pass luaL_checkudata. The crop starts at (1, 2), so its first pixel must
    // have red 1 and green 2.
    ASSERT_EQ(host.Run("out = Crop(src, {1, 2, 5, 6})"
                       "assert(getmetatable(out) == debug.getregistry().LBitmap)"
                       "assert(out:width() == 4 and out:height() == 4 and out:format() == 3)"
                       "local r, g, b = out:getpixel(0, 0) assert(r == 1 and g == 2)"),
              "");
    lua_getglobal(host.L(), "out");
    auto* block = static_cast<LBitmap*>(lua_touserdata(host.L(), -1));
    ASSERT_NE(block, nullptr);
    EXPECT_EQ(block->self, block);
    lua_pop(host.L(), 1);
}

TEST(Crop, RefusesFormatsOtherThanRgb) {
    PluginHost host;
    host.AddBitmap("bgr", 20, 10, Pattern, 300, IF_BGR24);
    // Calling __gc by hand empties the block while the script still holds it. The interpreter
    // calls __gc on it once more when it is collected, so the metamethod has to bear a block that
    // is already empty.
    ASSERT_EQ(host.Run("e = NewBitmap(0, 0) debug.getmetatable(e).__gc(e)"),
              "");  // an empty LBitmap
    EXPECT_EQ(host.CountResults("Crop(bgr, {0, 0, 5, 5})"), 0);
    EXPECT_EQ(host.CountResults("Crop(e, {0, 0, 5, 5})"), 0);
    EXPECT_EQ(host.messages, (std::vector<std::string>{"Crop:FAIL - Only RGB images supported.",
                                                       "Crop:FAIL - Only RGB images supported."}));
    // No record at all means that the format is refused before Crop logs the rectangle or the
    // image size.
    EXPECT_TRUE(host.records.empty());
}

TEST(Crop, FailsWhenTheRectangleIsNoTable) {
    PluginHost host;
    host.AddBitmap("src", 20, 10, Pattern);
    EXPECT_EQ(host.CountResults("Crop(src, 5)"), 0);
    EXPECT_EQ(host.CountResults("Crop(src, 'x')"), 0);
    // With no arguments the bitmap is missing too, yet the result is "Crop:FAIL" and not an
    // argument error. So the rectangle is tested before the bitmap argument, and changing that
    // order would change what scripts see.
    EXPECT_EQ(host.CountResults("Crop()"), 0);
    EXPECT_EQ(host.messages, (std::vector<std::string>{"Crop:FAIL", "Crop:FAIL", "Crop:FAIL"}));
}

TEST(Crop, RaisesArgumentErrorsForBadEntriesAndBitmaps) {
    PluginHost host;
    host.AddBitmap("src", 20, 10, Pattern);
    // Only a part of each message is compared, as Lua puts the chunk name and line in front. For a
    // bad rectangle entry the argument number is left open, while for a bad bitmap it must be #1.
    const struct {
        const char* call;
        const char* expected;
    } cases[] = {
        {"Crop(src, {1, 2, 3})", "number expected, got table"},
        {"Crop(src, {1, 2, 'x', 4})", "number expected, got string"},
        {"Crop({}, {0, 0, 1, 1})", "#1 to 'Crop' (userdata expected, got table)"},
        {"Crop(7, {0, 0, 1, 1})", "#1 to 'Crop' (userdata expected, got number)"},
        {"Crop(io.stdout, {0, 0, 1, 1})", "#1 to 'Crop' (LBitmap expected, got userdata)"},
    };
    for (const auto& c : cases) {
        const std::string error = host.Run(c.call);
        EXPECT_NE(error.find("bad argument"), std::string::npos) << c.call << ": " << error;
        EXPECT_NE(error.find(c.expected), std::string::npos) << c.call << ": " << error;
        EXPECT_EQ(lua_gettop(host.L()), 0);
    }
    // A raised error leaves Crop before it sends a status message, unlike the refusals that end in
    // "Crop:FAIL". A script therefore has to handle both ways of failing.
    EXPECT_TRUE(host.messages.empty()) << Join(host.messages);
}

TEST(Crop, FailsWhenTheNewBitmapCannotBeAllocated) {
    PluginHost host;
    host.AddBitmap("src", 20, 10, Pattern);
    const long liveBlocks = KelGlobalLiveBlocks();
    const long liveBitmaps = BitmapBuffer::LiveCount();
    // Countdown 0 makes the first allocation fail, 1 lets that one pass and fails the second. In
    // the second case the bitmap object already exists when its rows cannot be had, so the block
    // count shows whether it was freed again.
    for (long countdown : {0L, 1L}) {  // the object itself, then its rows
        KelGlobalFailAfter(countdown);
        EXPECT_EQ(host.CountResults("Crop(src, {0, 0, 10, 5})"), 0) << countdown;
        // Turned off before anything else runs, so that the failure can't hit the checks or the
        // next round.
        KelGlobalFailAfter(-1);
        EXPECT_EQ(KelGlobalLiveBlocks(), liveBlocks) << countdown;
        EXPECT_EQ(BitmapBuffer::LiveCount(), liveBitmaps) << countdown;
    }
    EXPECT_EQ(host.messages, (std::vector<std::string>{"Crop:FAIL", "Crop:FAIL"}));
}

TEST(Crop, KeepsItsSourceAliveWhileCallBackCollectsGarbage) {
    PluginHost host;
    // The new bitmap is held by nothing but the argument slot of the running call. If Crop took it
    // off the stack before its last message, the full collection in CallBack would delete the
    // pixels being copied. The wrapper passes each message on to the original CallBack, so the
    // host still records it.
    ASSERT_EQ(host.Run("local host = CallBack "
                       "CallBack = function(m) host(m) collectgarbage('collect') end "
                       "out = Crop(NewBitmap(40, 30), {0, 0, 40, 30}) "
                       "assert(out:height() == 30)"),
              "");
    ASSERT_FALSE(host.messages.empty());
    EXPECT_EQ(host.messages.back(), "Crop:OK");
}

TEST(Crop, BitmapsAreReleasedWithTheInterpreter) {
    const long liveBitmaps = BitmapBuffer::LiveCount();
    const long liveBlocks = KelGlobalLiveBlocks();
    {
        // The host lives in an inner block because closing its interpreter is what runs __gc on
        // the bitmaps. The three counted inside are src, a and b, and the counts after the block
        // must be back at their starting values.
        PluginHost host;
        host.AddBitmap("src", 30, 20, Pattern);
        ASSERT_EQ(host.Run("a = Crop(src, {0, 0, 10, 10}) b = Crop(a, {1, 1, 5, 5})"), "");
        EXPECT_EQ(BitmapBuffer::LiveCount(), liveBitmaps + 3);
    }
    EXPECT_EQ(BitmapBuffer::LiveCount(), liveBitmaps);
    EXPECT_EQ(KelGlobalLiveBlocks(), liveBlocks);
}

// ---- Cancel from another process ------------------------------------------

int RunCancelTool(pid_t target) {
    const std::string pid = std::to_string(target);
    char* argv[] = {const_cast<char*>(KEL_CANCEL_TOOL), const_cast<char*>(pid.c_str()), nullptr};
    pid_t child = 0;
    // The call returns an error number instead of setting errno, so anything but 0 means that no
    // child was started. -1 stands for a tool that didn't start or didn't exit normally and can't
    // be confused with an exit status, which is 0 to 255.
    if (posix_spawn(&child, KEL_CANCEL_TOOL, nullptr, nullptr, argv, environ) != 0) return -1;
    int status = 0;
    if (waitpid(child, &status, 0) != child || !WIFEXITED(status)) return -1;
    return WEXITSTATUS(status);
}

// A macro and not a function, because GTEST_SKIP returns from the function it is written in.
// Inside a helper it would leave the helper and the test would go on.
#define KEL_NEEDS_CANCEL_TOOL() \
    if (*KEL_CANCEL_TOOL == '\0') GTEST_SKIP() << "kel-cancel is not built (CLI11 missing)"

// What `kel-cancel ARGS` prints (both streams) and its exit status.
struct ToolRun {
    int status = -1;
    std::string output;
};

ToolRun RunCancelToolWith(const std::string& args) {
    ToolRun run;
    // The command goes through the shell, which splits the arguments, so "12 13" arrives as two.
    // Stderr is joined to stdout, as popen hands over stdout alone and the usage errors would be
    // lost.
    FILE* pipe = popen((std::string(KEL_CANCEL_TOOL) + " " + args + " 2>&1").c_str(), "r");
    if (pipe == nullptr) return run;
    char buffer[512];
    std::size_t n = 0;
    while ((n = fread(buffer, 1, sizeof buffer, pipe)) > 0) run.output.append(buffer, n);
    // Called after the output was read to its end, so the tool is not cut off while it still
    // prints. The value is a wait status and has to be unpacked to get the exit code.
    const int status = pclose(pipe);
    run.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return run;
}

struct ToolCase {
    const char* name;
    const char* args;
    int status;
    const char* says;
};

// The test name is the row's name, not a dump of its bytes.
void PrintTo(const ToolCase& c, std::ostream* os) { *os << c.name; }

class CancelToolCommands : public testing::TestWithParam<ToolCase> {};

TEST_P(CancelToolCommands, PrintWhatTheyMust) {
    KEL_NEEDS_CANCEL_TOOL();
    const ToolCase& c = GetParam();
    const ToolRun run = RunCancelToolWith(c.args);
    EXPECT_EQ(run.status, c.status) << run.output;
    EXPECT_NE(run.output.find(c.says), std::string::npos) << run.output;
}

// The statuses are 0 for help and version, 1 for a missing event and 2 for bad arguments. "12x"
// must be refused as a whole and not read as 12, and 0 is refused although it is a number.
// 999999999 is above the highest process id Linux gives out, so no running process can own that
// event.
INSTANTIATE_TEST_SUITE_P(
    Table, CancelToolCommands,
    testing::Values(ToolCase{"Help", "--help", 0, "Usage: kel-cancel [OPTIONS] PID"},
                    ToolCase{"HelpSaysTheExitStatus", "-h", 0, "1 no cancel event"},
                    ToolCase{"Version", "--version", 0, "kel-cancel (kel_AutoCrop) "},
                    ToolCase{"NoPid", "", 2, "PID is required"},
                    ToolCase{"NotANumber", "12x", 2, "not a process id: 12x"},
                    ToolCase{"Zero", "0", 2, "not a process id: 0"},
                    ToolCase{"TwoPids", "12 13", 2, "13"},
                    ToolCase{"NoSuchEvent", "999999999", 1,
                             "no cancel event Local\\ZOVORUVU_CANCELED_EVENT_999999999"}),
    [](const testing::TestParamInfo<ToolCase>& row) { return std::string(row.param.name); });

// Ties the event of this process to a scope. The destructor also runs when an ASSERT leaves the
// test early, so a pending signal doesn't reach the next test in the same process.
struct CancelEvent {
    CancelEvent() { EXPECT_TRUE(KelCreateCancelEvent(getpid())); }
    ~CancelEvent() { KelRemoveCancelEvent(getpid()); }
};

TEST(CropCancel, StopsAtTheNextRowWhenAnotherProcessSignals) {
    KEL_NEEDS_CANCEL_TOOL();
    PluginHost host;
    CancelEvent event;
    // 3000 x 2000 pixels; "Crop:%5" is sent after row 100.
    host.AddBitmap("big", 3000, 2000, Pattern);
    PrimeThrottle(host);
    // -2 is a value RunCancelTool never returns, so a hook that was not run can be told from a
    // tool that failed.
    int toolStatus = -2;
    host.trigger = "Crop:%5";
    // The hook runs inside CallBack and waits for the tool to exit, so the signal is set before
    // Crop goes on to its next row. That makes the row count below exact and not a matter of
    // timing.
    host.hook = [&] { toolStatus = RunCancelTool(getpid()); };
    const long liveBitmaps = BitmapBuffer::LiveCount();
    const long liveBlocks = KelGlobalLiveBlocks();
    const unsigned long writesBefore = BitmapBuffer::WriteLockTotal();

    EXPECT_EQ(host.CountResults("Crop(big, {0, 0, 3000, 2000})"), 0);
    EXPECT_EQ(toolStatus, 0);
    // Rows 0..100 were copied when the signal came, row 101 before the check.
    EXPECT_EQ(BitmapBuffer::WriteLockTotal() - writesBefore, 102u);
    EXPECT_EQ(BitmapBuffer::LiveCount(), liveBitmaps);
    EXPECT_EQ(KelGlobalLiveBlocks(), liveBlocks);
    ASSERT_GE(host.messages.size(), 2u);
    EXPECT_EQ(host.messages[host.messages.size() - 2], "Crop:%5");
    EXPECT_EQ(host.messages.back(), "Crop:FAIL");
    const std::vector<LogRecord> seen = host.RecordsStartingWith("Canceled() :");
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0].text,
              "Canceled() :Local\\ZOVORUVU_CANCELED_EVENT_" + std::to_string(getpid()));
    EXPECT_EQ(seen[0].level, 10000);

    // The cancel was consumed: the next function runs to its end.
    EXPECT_FALSE(KelCancelEventSignaled(getpid()));
    host.messages.clear();
    host.trigger.clear();
    EXPECT_EQ(host.CountResults("Crop(big, {0, 0, 10, 10})"), 1);
    EXPECT_EQ(host.messages.back(), "Crop:OK");
}

TEST(CropCancel, ToolReportsAMissingEvent) {
    KEL_NEEDS_CANCEL_TOOL();
    // Clears away an event that may be left in this process, so the tool's status 1 means a
    // missing event whatever ran before.
    KelRemoveCancelEvent(getpid());
    EXPECT_EQ(RunCancelTool(getpid()), 1);
}

TEST(CropCancel, CancelSignalledBeforeGetAutoCropEndsItSilently) {
    KEL_NEEDS_CANCEL_TOOL();
    PluginHost host;
    CancelEvent event;
    host.AddBitmap("page", 400, 300, [](unsigned, unsigned) { return 0xFFFFFFu; });
    ASSERT_EQ(RunCancelTool(getpid()), 0);
    // GetAutoCrop gives no value and no "FAIL" message when cancelled, whereas Crop ends with
    // "Crop:FAIL". The signal is used up all the same, as the last check shows, so it does not
    // stop a later call.
    EXPECT_EQ(host.CountResults("GetAutoCrop(page)"), 0);
    EXPECT_TRUE(host.messages.empty()) << Join(host.messages);
    EXPECT_FALSE(KelCancelEventSignaled(getpid()));
}

// ---- GetAutoCrop -----------------------------------------------------------

TEST(GetAutoCrop, RefusesFormatsOtherThanRgb) {
    PluginHost host;
    host.AddBitmap("bgr", 100, 80, Pattern, 300, IF_BGR24);
    EXPECT_EQ(host.CountResults("GetAutoCrop(bgr)"), 0);
    EXPECT_EQ(host.messages,
              std::vector<std::string>{"GetAutoCrop:FAIL - Only RGB images supported."});
}

TEST(GetAutoCrop, RaisesArgumentErrorsForWhatIsNoLBitmap) {
    PluginHost host;
    // The last two rows pass real userdata of another type. newproxy(true) even has a metatable of
    // its own, so testing for userdata with some metatable would not be enough: it must be the one
    // of LBitmap.
    const struct {
        const char* call;
        const char* expected;
    } cases[] = {
        {"GetAutoCrop({})", "#1 to 'GetAutoCrop' (userdata expected, got table)"},
        {"GetAutoCrop(42)", "#1 to 'GetAutoCrop' (userdata expected, got number)"},
        {"GetAutoCrop(io.stdout)", "#1 to 'GetAutoCrop' (LBitmap expected, got userdata)"},
        {"GetAutoCrop(newproxy(true))", "#1 to 'GetAutoCrop' (LBitmap expected, got userdata)"},
    };
    for (const auto& c : cases) {
        const std::string error = host.Run(c.call);
        EXPECT_NE(error.find("bad argument"), std::string::npos) << c.call << ": " << error;
        EXPECT_NE(error.find(c.expected), std::string::npos) << c.call << ": " << error;
    }
    EXPECT_TRUE(host.messages.empty()) << Join(host.messages);
}

// A white 300 dpi page of 1200 x 900 pixels with a dark item drawn on it.
std::uint32_t PageWithItem(unsigned int x, unsigned int y) {
    // The item covers columns 300 to 899 and rows 200 to 699, the upper bounds being excluded.
    const bool inside = x >= 300 && x < 900 && y >= 200 && y < 700;
    return inside ? 0x282828u : 0xFFFFFFu;
}

TEST(GetAutoCrop, FindsTheItemOnAPage) {
    PluginHost host;
    host.AddBitmap("page", 1200, 900, PageWithItem);
    PrimeThrottle(host);
    ASSERT_EQ(host.Run("r = GetAutoCrop(page)"), "");
    EXPECT_EQ(host.messages, (std::vector<std::string>{"GetAutoCrop:%10", "GetAutoCrop:OK"}));
    const std::vector<double> r = host.GlobalRect("r");
    ASSERT_EQ(r.size(), 4u) << Join(host.messages);
    // The rectangle holds the item and stays inside the page.
    EXPECT_LE(r[0], 300);
    EXPECT_LE(r[1], 200);
    EXPECT_GE(r[2], 899);
    EXPECT_GE(r[3], 699);
    EXPECT_GE(r[0], 0);
    EXPECT_GE(r[1], 0);
    EXPECT_LE(r[2], 1199);
    EXPECT_LE(r[3], 899);
    // Not the whole page either: the margin is 2 mm (about 24 pixels here).
    EXPECT_GT(r[0], 200);
    // With a margin of about 24 pixels the left edge is expected near 300 - 24 = 276 and the right
    // near 899 + 24 = 923. The limits 200 and 1000 leave room for small changes in the detection.
    EXPECT_LT(r[2], 1000);

    const std::vector<LogRecord> size = host.RecordsStartingWith("DazoVozo Image Size: ");
    ASSERT_EQ(size.size(), 1u);
    EXPECT_EQ(size[0].text, "DazoVozo Image Size: 1200,900\n");
    const std::vector<LogRecord> rect = host.RecordsStartingWith("DazoVozo Rect: ");
    ASSERT_EQ(rect.size(), 1u);
    char expected[96];
    // Lua numbers are doubles, so they are cast for %d. The record must show the same rectangle
    // that the script received.
    std::snprintf(expected, sizeof expected, "DazoVozo Rect: %d,%d,%d,%d\n", static_cast<int>(r[0]),
                  static_cast<int>(r[1]), static_cast<int>(r[2]), static_cast<int>(r[3]));
    EXPECT_EQ(rect[0].text, expected);
}

TEST(GetAutoCrop, ItsRectangleCanBePassedToCrop) {
    PluginHost host;
    host.AddBitmap("page", 1200, 900, PageWithItem);
    ASSERT_EQ(host.Run("r = GetAutoCrop(page) item = Crop(page, r)"), "");
    const std::vector<double> r = host.GlobalRect("r");
    const BitmapBuffer* item = host.GlobalBitmap("item");
    ASSERT_EQ(r.size(), 4u);
    ASSERT_NE(item, nullptr) << Join(host.messages);
    // Crop takes the returned right and bottom as one past the end, so the size is the plain
    // difference. Equality also shows that nothing was clamped.
    EXPECT_EQ(item->GetWidth(), static_cast<unsigned int>(r[2] - r[0]));
    EXPECT_EQ(item->GetHeight(), static_cast<unsigned int>(r[3] - r[1]));
}

// A blank white page with a few specks of dust, each far smaller than a
// region: the detection finds no content and its rectangle comes out inverted.
// (A page of one uniform value is no such case: its edge threshold falls to 0.)
std::uint32_t BlankPageWithDust(unsigned int x, unsigned int y) {
    static const unsigned int kSpecks[][2] = {{37, 41},   {210, 77},  {455, 120}, {700, 64},
                                              {90, 300},  {333, 333}, {612, 290}, {760, 410},
                                              {150, 520}, {402, 555}, {555, 470}, {20, 580}};
    // Both ends are tested with one comparison each. For x left of the speck the unsigned
    // difference wraps to a huge value: with a speck at 37, x = 36 gives 4294967295 and fails, 37
    // to 40 give 0 to 3 and pass, 41 gives 4 and fails. Each speck is thus 4 x 4 pixels.
    for (const auto& s : kSpecks)
        if (x - s[0] < 4 && y - s[1] < 4) return 0x202020u;
    return 0xFFFFFFu;
}

TEST(GetAutoCrop, ABlankPageGivesTheWholeBitmap) {
    PluginHost host;
    host.AddBitmap("page", 800, 600, BlankPageWithDust);
    ASSERT_EQ(host.Run("r = GetAutoCrop(page)"), "");
    // The inverted rectangle must not reach the script. It gets the full size instead, with right
    // and bottom one past the end, and the call counts as a success.
    EXPECT_EQ(host.GlobalRect("r"), (std::vector<double>{0, 0, 800, 600})) << Join(host.messages);
    ASSERT_FALSE(host.messages.empty());
    EXPECT_EQ(host.messages.back(), "GetAutoCrop:OK");
}

TEST(GetAutoCrop, TwoCallsWithinTenSecondsReportProgressOnce) {
    PluginHost host;
    host.AddBitmap("page", 1200, 900, PageWithItem);
    PrimeThrottle(host);
    ASSERT_EQ(host.Run("a = GetAutoCrop(page) b = GetAutoCrop(page)"), "");
    // The throttle outlives a single call, so the second "%10" is dropped. The closing "OK" is not
    // throttled and comes once per call.
    EXPECT_EQ(host.messages,
              (std::vector<std::string>{"GetAutoCrop:%10", "GetAutoCrop:OK", "GetAutoCrop:OK"}));
}

TEST(GetAutoCrop, KeepsItsArgumentAliveWhileCallBackCollectsGarbage) {
    PluginHost host;
    ASSERT_EQ(host.Run("local host = CallBack "
                       "CallBack = function(m) host(m) collectgarbage('collect') end "
                       "r = GetAutoCrop(NewBitmap(300, 200)) assert(#r == 4)"),
              "");
    ASSERT_FALSE(host.messages.empty());
    EXPECT_EQ(host.messages.back(), "GetAutoCrop:OK");
}

// ---- GetAutoCropItems -------------------------------------------------------

// Two dark cards side by side on a white 300 dpi page of 1200 x 900 pixels.
std::uint32_t PageWithTwoCards(unsigned int x, unsigned int y) {
    // The cards are 350 x 450 pixels with a gap of 200 columns between them. The right one starts
    // 50 rows lower, so the two count as one line in reading order although their tops differ.
    const bool left = x >= 150 && x < 500 && y >= 200 && y < 650;
    const bool right = x >= 700 && x < 1050 && y >= 250 && y < 700;
    return left || right ? 0x303030u : 0xFFFFFFu;
}

TEST(GetAutoCropItems, FindsEachCardAndCropsItOut) {
    PluginHost host;
    host.AddBitmap("page", 1200, 900, PageWithTwoCards);
    PrimeThrottle(host);
    ASSERT_EQ(host.Run("items, content = GetAutoCropItems(page) "
                       "assert(content == 'found', content) assert(#items == 2, #items) "
                       "a, b = items[1], items[2] "
                       "first = Crop(page, a) second = Crop(page, b)"),
              "")
        << Join(host.messages);
    ASSERT_GE(host.messages.size(), 2u);
    // The first two messages are from the detection. The two Crop calls of the same script add
    // their own after them, which are not compared here.
    EXPECT_EQ(host.messages[0], "GetAutoCropItems:%10");
    EXPECT_EQ(host.messages[1], "GetAutoCropItems:OK");
    // Reading order, each box around its card (right and bottom one past the
    // end) and within a few pixels of it.
    const struct {
        const char* item;
        const char* crop;
        double left, top, right, bottom;
    } cards[] = {{"a", "first", 150, 200, 500, 650}, {"b", "second", 700, 250, 1050, 700}};
    for (const auto& card : cards) {
        SCOPED_TRACE(card.item);
        const std::vector<double> box = host.GlobalRect(card.item);
        ASSERT_EQ(box.size(), 4u);
        EXPECT_NEAR(box[0], card.left, 3);
        EXPECT_NEAR(box[1], card.top, 3);
        EXPECT_NEAR(box[2], card.right, 3);
        EXPECT_NEAR(box[3], card.bottom, 3);
        const BitmapBuffer* crop = host.GlobalBitmap(card.crop);
        ASSERT_NE(crop, nullptr);
        EXPECT_EQ(crop->GetWidth(), static_cast<unsigned>(box[2] - box[0]));
        EXPECT_EQ(crop->GetHeight(), static_cast<unsigned>(box[3] - box[1]));
    }
}

}  // namespace
