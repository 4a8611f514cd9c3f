// kel-lua end to end: scripts that load scans, call the plug-in's GetAutoCrop
// and Crop, and save the result; the example script; a table of command lines
// (options, quiet and verbose output, errors); Ctrl-C.
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <ostream>
#include <thread>

#include "ToolTestSupport.h"

namespace {

// GoogleTest builds a new fixture for each test, so each has its own dir_ and may reuse names such
// as scan.png.
class KelLua : public ::testing::Test {
protected:
    void SetUp() override {
        // A skip in SetUp keeps the test body from running, so the tests can use KelLuaExe()
        // without checking it again.
        if (KelLuaExe().empty()) GTEST_SKIP() << "kel-lua is not built";
    }
    // Runs the text as a script in a process of its own, with the built plug-in. args come after
    // the script's path, so they reach the script as arg[1] onwards even when they look like
    // options.
    RunResult Script(const std::string& text, const std::vector<std::string>& args = {}) {
        WriteFile(dir_ / "script.lua", text);
        std::vector<std::string> argv{KelLuaExe(), "--plugin", PluginPath(), dir_ / "script.lua"};
        argv.insert(argv.end(), args.begin(), args.end());
        return RunProgram(argv);
    }
    ScratchDir dir_;
};

TEST_F(KelLua, GetAutoCropAndCropEndToEnd) {
    SavePng(MakeScan(ScanKind::Photos, 100, 51, 3, 2), dir_ / "scan.png");
    // The script keeps the plug-in's messages by defining the global CallBack, and prints them at
    // the end without those holding a percent sign ("%%" in a Lua pattern is one literal percent).
    // That leaves five lines: the rectangle, the bitmap, the crop and one OK for each of the two
    // calls. In such raw strings a closing parenthesis followed by a double quote would end the
    // C++ literal.
    const RunResult r = Script(R"(
        local messages = {}
        function CallBack(m) messages[#messages + 1] = m end
        local b = assert(LoadBitmap(arg[1]))
        local r = GetAutoCrop(b)
        print(r[1], r[2], r[3], r[4])
        print(b:width(), b:height(), b:resolution(), b:format())
        -- right and bottom are inclusive; Crop takes them one past the end
        local c = assert(Crop(b, {r[1], r[2], r[3] + 1, r[4] + 1}))
        print(c:width(), c:height(), c:resolution())
        assert(SaveBitmap(c, arg[2]))
        for _, m in ipairs(messages) do
          if not m:find("%%") then print(m) end
        end
    )",
                               {dir_ / "scan.png", dir_ / "crop.png"});
    ASSERT_EQ(r.exitCode, 0) << r.out << r.err;
    const std::vector<std::string> lines = r.outLines();
    ASSERT_EQ(lines.size(), 5u) << r.out;

    // The same rectangle as autocrop's (both use a margin of 2.0 mm).
    const RunResult ac = Autocrop({"--json", "--content-box", dir_ / "scan.png"});
    // autocrop serves as the reference, so no rectangle has to be written into the test, but both
    // programs must keep the same default margin.
    ASSERT_EQ(ac.exitCode, 0) << ac.err;
    const Rect rect = RectOf(JsonLines(ac.out).at(0));
    EXPECT_EQ(lines[0], std::to_string(rect.left) + "\t" + std::to_string(rect.top) + "\t" +
                            std::to_string(rect.right) + "\t" + std::to_string(rect.bottom));
    EXPECT_EQ(lines[1], "850\t1170\t100\t3");
    // Both edges belong to the rectangle, hence the + 1: left 10 and right 19 make 10 columns. The
    // script passes 20 as the right edge to Crop for the same width.
    const std::int64_t w = rect.right - rect.left + 1, h = rect.bottom - rect.top + 1;
    EXPECT_EQ(lines[2], std::to_string(w) + "\t" + std::to_string(h) + "\t100");
    EXPECT_EQ(lines[3], "GetAutoCrop:OK");
    EXPECT_EQ(lines[4], "Crop:OK");

    Image source, crop;
    std::string error;
    ASSERT_TRUE(LoadImage(dir_ / "scan.png", &source, &error)) << error;
    ASSERT_TRUE(LoadImage(dir_ / "crop.png", &crop, &error)) << error;
    // The sizes are settled before the pixels are compared, because the loop below takes its range
    // from the crop and reads the source at the rectangle's offset.
    ASSERT_EQ(crop.width, w);
    ASSERT_EQ(crop.height, h);
    // The image holds its resolution in pixels per millimetre, so 100 dpi is about 3.937.
    EXPECT_NEAR(crop.xres, 100 / 25.4, 1e-3);
    // Differences are summed and checked once, so a shifted crop gives one failure and not one for
    // each sample. PNG is lossless, which makes an exact match a fair demand.
    std::int64_t differing = 0;
    for (std::int32_t y = 0; y < crop.height; ++y)
        for (std::int32_t x = 0; x < crop.width; ++x)
            for (std::int32_t c = 0; c < 3; ++c)
                differing +=
                    crop.at(x, y, c) != source.at(x + static_cast<std::int32_t>(rect.left),
                                                  y + static_cast<std::int32_t>(rect.top), c);
    EXPECT_EQ(differing, 0);
}

TEST_F(KelLua, ArgHoldsTheScriptsArgumentsOptionsIncluded) {
    SavePng(MakeScan(ScanKind::Page, 75, 52, 3), dir_ / "scan.png");
    // select("#", ...) counts the script's varargs, so the line shows that the arguments arrive
    // both in arg and as "...", with arg[0] holding the script's path.
    const RunResult r = Script(R"(
        print(arg[0]:match("script.lua$") ~= nil, arg[1], arg[2], arg[3], select("#", ...))
        local b = LoadBitmap(arg[1])
        local c = Crop(b, {0, 0, 10, 10})
        print(c:width(), c:height())
    )",
                               {dir_ / "scan.png", "-v", "--plugin"});
    ASSERT_EQ(r.exitCode, 0) << r.err;
    const std::vector<std::string> lines = r.outLines();
    ASSERT_EQ(lines.size(), 2u) << r.out;
    EXPECT_EQ(lines[0], "true\t" + dir_ / "scan.png" + "\t-v\t--plugin\t3");
    // Right and bottom are one past the end for Crop, so {0, 0, 10, 10} is 10 by 10 and not 11 by
    // 11.
    EXPECT_EQ(lines[1], "10\t10");
    // Quiet: the script's "-v" is its own.
    EXPECT_EQ(r.err, "");
}

// One command line of kel-lua and what it must give. {script} stands for a
// script file the row provides, {plugin} for the built plug-in.
struct CommandCase {
    // Also becomes part of the test's name, so it must be unique in the table and hold only
    // letters, digits and underscores.
    const char* name;
    std::vector<std::string> args;
    const char* script;  // written to {script}; null: none
    int exitCode;
    // Texts that must occur somewhere in the output; neither their order nor what surrounds them
    // is checked.
    std::vector<std::string> outHas;
    std::vector<std::string> errHas;
    std::vector<std::string> errLacks;
    bool errEmpty;
};

// The test name is the row's name, not a dump of its bytes.
void PrintTo(const CommandCase& c, std::ostream* os) { *os << c.name; }

// A script whose plug-in calls succeed (progress and ":OK") and fail once.
constexpr const char* kCallsScript = R"(
    local b = NewBitmap(40, 30, 75)
    assert(Crop(b, {0, 0, 20, 10}))
    assert(Crop(b, 5) == nil)
    print("done")
)";

// KelLua already derives from testing::Test, so only the parameter interface is added;
// TestWithParam would bring in a second Test base.
class KelLuaCommands : public KelLua, public ::testing::WithParamInterface<CommandCase> {};

TEST_P(KelLuaCommands, PrintWhatTheyMust) {
    const CommandCase& c = GetParam();
    std::vector<std::string> argv{KelLuaExe()};
    // The rows are built before any test has its folder, so paths can only be filled in here. A
    // placeholder is replaced only when it is the whole argument, not inside a longer one.
    for (const std::string& a : c.args) {
        if (a == "{script}")
            argv.push_back(dir_ / "script.lua");
        else if (a == "{plugin}")
            argv.push_back(PluginPath());
        else
            argv.push_back(a);
    }
    if (c.script != nullptr) WriteFile(dir_ / "script.lua", c.script);
    const RunResult r = RunProgram(argv);
    // Both streams are shown on a wrong exit status, since either may hold the reason.
    EXPECT_EQ(r.exitCode, c.exitCode) << r.out << r.err;
    for (const std::string& text : c.outHas)
        EXPECT_NE(r.out.find(text), std::string::npos) << "stdout lacks " << text << ":\n" << r.out;
    for (const std::string& text : c.errHas)
        EXPECT_NE(r.err.find(text), std::string::npos) << "stderr lacks " << text << ":\n" << r.err;
    for (const std::string& text : c.errLacks)
        EXPECT_EQ(r.err.find(text), std::string::npos) << "stderr has " << text << ":\n" << r.err;
    if (c.errEmpty) {
        EXPECT_EQ(r.err, "");
    }
}

// The values follow the fields of CommandCase in order. The three lists of texts have the same
// type, so swapping them still compiles and changes what is checked. Status 2 is for a bad command
// line, 1 for a script that cannot be opened or raises an error. The quiet and verbose rows run
// the same script: its failed Crop returns nil, so the status stays 0, and only -v shows progress
// and successes. In the last row --help follows the script and is therefore the script's argument.
INSTANTIATE_TEST_SUITE_P(
    Table, KelLuaCommands,
    ::testing::Values(
        CommandCase{"Version",
                    {"--version"},
                    nullptr,
                    0,
                    {"kel-lua (kel_AutoCrop) ", "Lua 5.1"},
                    {},
                    {},
                    true},
        CommandCase{
            "Help",
            {"--help"},
            nullptr,
            0,
            {"Usage: kel-lua [OPTIONS] SCRIPT [ARGS...]", "--plugin PATH", "-v,--verbose",
             "--version", "GetAutoCropItems(bitmap)", "LoadBitmap(path [, dpi])", "Exit status"},
            {},
            {},
            true},
        CommandCase{"NoScript", {}, nullptr, 2, {}, {"no script given"}, {}, false},
        CommandCase{"UnknownOption",
                    {"--bogus", "{script}"},
                    "",
                    2,
                    {},
                    {"unknown option --bogus"},
                    {},
                    false},
        CommandCase{"BadLogLevel", {"--log", "loud", "{script}"}, "", 2, {}, {"--log"}, {}, false},
        CommandCase{"MissingScript",
                    {"--plugin", "{plugin}", "nothing.lua"},
                    nullptr,
                    1,
                    {},
                    {"cannot open nothing.lua"},
                    {},
                    false},
        CommandCase{"QuietShowsOnlyFailures",
                    {"--plugin", "{plugin}", "{script}"},
                    kCallsScript,
                    0,
                    {"done"},
                    {"Crop:FAIL\n"},
                    {"registered", "Crop:OK", "Crop:%"},
                    false},
        CommandCase{"VerboseShowsEverything",
                    {"-v", "--plugin", "{plugin}", "{script}"},
                    kCallsScript,
                    0,
                    {"done"},
                    {"registered - AutoCrop plug-in\n", "Crop:%0\n", "Crop:OK\n", "Crop:FAIL\n"},
                    {},
                    false},
        CommandCase{"ScriptErrorsAlwaysShow",
                    {"--plugin", "{plugin}", "{script}"},
                    "error('broken here')",
                    1,
                    {},
                    {"broken here"},
                    {"registered"},
                    false},
        CommandCase{"DoubleDashEndsTheOptions",
                    {"--plugin", "{plugin}", "--", "{script}", "--help"},
                    "print(arg[1])",
                    0,
                    {"--help\n"},
                    {},
                    {},
                    true}),
    [](const ::testing::TestParamInfo<CommandCase>& row) { return std::string(row.param.name); });

TEST_F(KelLua, LoadBitmapReportsFailuresAsNilAndAMessage) {
    // A PPM file stores no resolution, so loading it without a dpi argument has to fail while the
    // same file with 75 loads.
    SaveVips(ToVips(MakeScan(ScanKind::Page, 75, 53, 3)), dir_ / "scan.ppm");
    const RunResult r = Script(R"(
        print(LoadBitmap(arg[1] .. "/missing.png"))
        print(LoadBitmap(arg[1] .. "/scan.ppm"))
        local b = assert(LoadBitmap(arg[1] .. "/scan.ppm", 75))
        print(b:resolution(), b:format())
        print(SaveBitmap(b, arg[1] .. "/x.unknown"))
    )",
                               {dir_.path()});
    // Failures are return values and not Lua errors, so a script that meets three of them still
    // ends with 0. print shows each as "nil", a tab and the message.
    ASSERT_EQ(r.exitCode, 0) << r.err;
    const std::vector<std::string> lines = r.outLines();
    ASSERT_EQ(lines.size(), 4u) << r.out;
    EXPECT_NE(lines[0].find("nil\t"), std::string::npos);
    EXPECT_NE(lines[0].find("no such file"), std::string::npos) << lines[0];
    EXPECT_NE(lines[1].find("LoadBitmap(path, dpi)"), std::string::npos) << lines[1];
    EXPECT_EQ(lines[2], "75\t3");
    EXPECT_NE(lines[3].find("unknown image type"), std::string::npos) << lines[3];
}

TEST_F(KelLua, ExampleScriptCropsEveryScanOfAFolder) {
    const std::string in = dir_ / "in";
    ::mkdir(in.c_str(), 0755);
    SavePng(MakeScan(ScanKind::Page, 100, 54, 3), in + "/page.png");
    SavePng(MakeScan(ScanKind::Photos, 100, 55, 3, 3), in + "/photos.png");
    SavePng(MakeScan(ScanKind::Blank, 100, 56, 3), in + "/blank.png");
    // Must be passed over: it may add neither an output file nor a line of output.
    WriteFile(in + "/notes.txt", "not a scan\n");
    // The test does not create the folder "out", so the script has to see to it.
    const RunResult r = RunProgram({KelLuaExe(), "--plugin", PluginPath(),
                                    ExamplesDir() + "/crop-folder.lua", in, dir_ / "out"});
    ASSERT_EQ(r.exitCode, 0) << r.out << r.err;
    EXPECT_EQ(ListDir(dir_ / "out"),
              (std::vector<std::string>{"blank.png", "page.png", "photos.png"}));
    EXPECT_EQ(r.outLines().size(), 3u) << r.out;

    // The inputs are in the same order as names below, so line i describes crop i.
    const RunResult ac = Autocrop(
        {"--json", "--content-box", in + "/blank.png", in + "/page.png", in + "/photos.png"});
    const std::vector<Json> lines = JsonLines(ac.out);
    ASSERT_EQ(lines.size(), 3u);
    const char* names[3] = {"blank.png", "page.png", "photos.png"};
    for (int i = 0; i < 3; ++i) {
        SCOPED_TRACE(names[i]);
        Image crop;
        std::string error;
        ASSERT_TRUE(LoadImage(dir_ / (std::string("out/") + names[i]), &crop, &error)) << error;
        // Decided by autocrop's own answer and not by the file's name, so the test holds whichever
        // scans count as empty.
        if (!lines[static_cast<std::size_t>(i)]["found"].boolean) {
            // No content: GetAutoCrop gives the whole bitmap.
            EXPECT_EQ(crop.width, 850);
            EXPECT_EQ(crop.height, 1170);
        } else {
            const Rect rect = RectOf(lines[static_cast<std::size_t>(i)]);
            EXPECT_EQ(crop.width, rect.right - rect.left + 1);
            EXPECT_EQ(crop.height, rect.bottom - rect.top + 1);
        }
    }
}

TEST_F(KelLua, ExampleScriptJoinsFolderAndNameWithOneSlash) {
    const std::string in = dir_ / "in";
    const std::string out = dir_ / "out";
    ::mkdir(in.c_str(), 0755);
    SavePng(MakeScan(ScanKind::Page, 100, 54, 3), in + "/page.png");
    // Text under a .png name is picked up as a scan but cannot be loaded. The script has to report
    // it, go on to page.png and still end with status 1.
    WriteFile(in + "/broken.png", "not a scan\n");
    // The folders as given, with the slashes they end with.
    const std::vector<std::string> endings = {"", "/", "//"};
    // All three rounds write to the same folder, so the later ones also show that an existing
    // page.png does not stop the script.
    for (const std::string& ending : endings) {
        SCOPED_TRACE("folders ending in \"" + ending + "\"");
        const RunResult r =
            RunProgram({KelLuaExe(), "--plugin", PluginPath(), ExamplesDir() + "/crop-folder.lua",
                        in + ending, out + ending});
        EXPECT_EQ(r.exitCode, 1) << r.err;
        const std::vector<std::string> lines = r.outLines();
        ASSERT_EQ(lines.size(), 2u) << r.out;
        // rfind with position 0 finds a match only at the very start, so this tests for a prefix.
        // It also fixes the order: broken.png is reported before page.png.
        EXPECT_EQ(lines[0].rfind("broken.png: " + in + "/broken.png: ", 0), 0u) << lines[0];
        EXPECT_NE(lines[1].find(" -> " + out + "/page.png ("), std::string::npos) << lines[1];
        // Searches the whole output, so a doubled slash in the loader's error message counts as
        // well.
        EXPECT_EQ(r.out.find("//"), std::string::npos) << r.out;
    }
}

TEST_F(KelLua, TheReadmeScriptCropsTheScanAndEachItem) {
    // examples/crop-one.lua is the README's script.
    SavePng(MakeScan(ScanKind::Photos, 150, 58, 3, 2), dir_ / "photos.png");
    SavePng(MakeScan(ScanKind::Blank, 150, 59, 3), dir_ / "blank.png");
    const RunResult photos =
        RunProgram({KelLuaExe(), "--plugin", PluginPath(), ExamplesDir() + "/crop-one.lua",
                    dir_ / "photos.png", dir_ / "out.png"});
    ASSERT_EQ(photos.exitCode, 0) << photos.out << photos.err;
    EXPECT_EQ(photos.err, "");
    const std::vector<std::string> lines = photos.outLines();
    ASSERT_EQ(lines.size(), 4u) << photos.out;
    // One count line and one line for each item follow the line about the whole scan, which makes
    // four lines for two photos.
    EXPECT_EQ(lines[1], "found\t2");
    EXPECT_EQ(lines[2].rfind("1\t", 0), 0u) << lines[2];
    // The item's number goes before the extension of the output name: out.png gives out-1.png and
    // out-2.png.
    for (const char* name : {"out.png", "out-1.png", "out-2.png"})
        EXPECT_TRUE(FileExists(dir_ / name)) << name;

    const RunResult blank =
        RunProgram({KelLuaExe(), "--plugin", PluginPath(), ExamplesDir() + "/crop-one.lua",
                    dir_ / "blank.png", dir_ / "blank-out.png"});
    ASSERT_EQ(blank.exitCode, 0) << blank.out << blank.err;
    // With nothing found the whole image is kept: 1275 by 1755 pixels at 150 dpi. The rectangle's
    // right and bottom are shown one past the end, so they equal the size.
    EXPECT_EQ(blank.outLines(),
              (std::vector<std::string>{"0 0 1275 1755 -> 1275x1755 (whole image: nothing found)",
                                        "none\t0"}));
}

TEST_F(KelLua, CtrlCStopsARunningScript) {
    SavePng(MakeScan(ScanKind::Page, 300, 57, 3), dir_ / "big.png");
    // The loop never ends by itself, so only the signal can stop it. The script writes "loaded" to
    // stderr because that is the stream the test watches.
    WriteFile(dir_ / "loop.lua", R"(
        local b = assert(LoadBitmap(arg[1]))
        io.stderr:write("loaded\n")
        while true do
          local c = Crop(b, {0, 0, b:width(), b:height()})
          local r = GetAutoCrop(b)
        end
    )");
    // -v is needed here: without it the plug-in's "Crop:OK" would not be shown and the wait below
    // would run out.
    Child child({KelLuaExe(), "-v", "--plugin", PluginPath(), dir_ / "loop.lua", dir_ / "big.png"});
    // The two waits make sure that the signal arrives while the loop is running, and not during
    // start-up or while the scan is being loaded.
    ASSERT_TRUE(child.WaitForErr("loaded", 60));
    ASSERT_TRUE(child.WaitForErr("Crop:OK", 60));
    const auto start = std::chrono::steady_clock::now();
    ::kill(child.pid(), SIGINT);
    const RunResult r = child.Wait();
    // A generous limit: the call in progress may take a while on a slow machine, but the script
    // must not run on.
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(20));
    // 130 is the usual status for a program stopped by Ctrl-C: 128 plus 2, the number of SIGINT.
    EXPECT_EQ(r.exitCode, 130) << r.err;
    EXPECT_NE(r.err.find("interrupted"), std::string::npos) << r.err;
}

TEST_F(KelLua, MissingPluginIsAUsageError) {
    // x.lua does not exist either. Status 2 and the plug-in's message, where a missing script
    // gives 1, show that the plug-in is loaded before the script is opened.
    const RunResult r = RunProgram({KelLuaExe(), "--plugin", dir_ / "nothing.so", dir_ / "x.lua"});
    EXPECT_EQ(r.exitCode, 2);
    EXPECT_NE(r.err.find("cannot load the AutoCrop plug-in"), std::string::npos) << r.err;
}

}  // namespace
