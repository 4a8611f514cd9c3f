// What autocrop refuses, and how: one clear line per bad file naming it and
// the reason, the rest of the batch unharmed; bad usage ends with status 2;
// outputs never replace an input, replace an existing file only with --force,
// and an interrupted run leaves no partial file.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <functional>
#include <thread>

#include "ToolTestSupport.h"

namespace {

std::uint32_t Crc32(const std::string& bytes) {
    std::uint32_t crc = 0xFFFFFFFFu;
    for (unsigned char c : bytes) {
        crc ^= c;
        for (int k = 0; k < 8; ++k) crc = (crc >> 1) ^ (0xEDB88320u & (0u - (crc & 1u)));
    }
    return ~crc;
}

std::string Be32(std::uint32_t v) {
    return std::string{static_cast<char>(v >> 24), static_cast<char>(v >> 16),
                       static_cast<char>(v >> 8), static_cast<char>(v)};
}

std::string Chunk(const std::string& type, const std::string& data) {
    return Be32(static_cast<std::uint32_t>(data.size())) + type + data + Be32(Crc32(type + data));
}

// A PNG that claims width x height 8-bit RGB pixels and holds 16 bytes of
// them (one stored zlib block of zeros): enough for its header to be read.
std::string HugePngHeader(std::uint32_t width, std::uint32_t height) {
    const std::string ihdr = Be32(width) + Be32(height) + std::string("\x08\x02\x00\x00\x00", 5);
    const std::string idat = std::string("\x78\x01\x01\x10\x00\xef\xff", 7) +
                             std::string(16, '\0') +
                             Be32(0x00100001u);  // Adler-32 of 16 zero bytes
    return std::string("\x89PNG\r\n\x1a\n", 8) + Chunk("IHDR", ihdr) + Chunk("IDAT", idat) +
           Chunk("IEND", "");
}

struct BadFile {
    const char* name;
    const char* reason;  // expected in the error line
    std::function<void(const ScratchDir&, const std::string& good)> make;
};

class Refusals : public ::testing::Test {
public:
    static void SetUpTestSuite() {
        dir_ = new ScratchDir();
        SavePng(MakeScan(ScanKind::Page, 100, 41, 3), *dir_ / "good.png");
        SaveVips(ToVips(MakeScan(ScanKind::Page, 100, 41, 3)), *dir_ / "good.jpg");
        SaveVips(ToVips(MakeScan(ScanKind::Page, 100, 41, 3)), *dir_ / "good.tif");
    }
    static void TearDownTestSuite() { delete dir_; }
    static ScratchDir* dir_;
};
ScratchDir* Refusals::dir_ = nullptr;

std::string Cut(const std::string& bytes, double fraction) {
    return bytes.substr(0, static_cast<std::size_t>(static_cast<double>(bytes.size()) * fraction));
}

const BadFile kBadFiles[] = {
    {"missing.png", "no such file", [](const ScratchDir&, const std::string&) {}},
    {"folder.png", "is a directory",
     [](const ScratchDir& d, const std::string&) { ::mkdir((d / "folder.png").c_str(), 0755); }},
    {"empty.png", "empty file",
     [](const ScratchDir& d, const std::string&) { WriteFile(d / "empty.png", ""); }},
    {"notes.png", "not an image",
     [](const ScratchDir& d, const std::string&) {
         WriteFile(d / "notes.png", "just some text\n");
     }},
    {"header-only.png", "truncated",
     [](const ScratchDir& d, const std::string& good) {
         WriteFile(d / "header-only.png", good.substr(0, 20));
     }},
    {"cut.png", "truncated",
     [](const ScratchDir& d, const std::string& good) {
         WriteFile(d / "cut.png", Cut(good, 0.6));
     }},
    {"cut.jpg", "truncated",
     [](const ScratchDir& d, const std::string&) {
         WriteFile(d / "cut.jpg", Cut(ReadFile(Refusals::dir_->path() + "/good.jpg"), 0.5));
     }},
    {"cut.tif", "truncated",
     [](const ScratchDir& d, const std::string&) {
         WriteFile(d / "cut.tif", Cut(ReadFile(Refusals::dir_->path() + "/good.tif"), 0.5));
     }},
    // 40000 x 40000 x 3 bytes = 4.8e9, beyond what a 32-bit byte size holds.
    {"huge.png", "32 bits",
     [](const ScratchDir& d, const std::string&) {
         WriteFile(d / "huge.png", HugePngHeader(40000, 40000));
     }},
};

TEST_F(Refusals, EachBadFileGetsOneLineAndTheBatchGoesOn) {
    ScratchDir work;
    const std::string good = ReadFile(*dir_ / "good.png");
    WriteFile(work / "good.png", good);
    std::vector<std::string> args;
    for (const BadFile& bad : kBadFiles) {
        SCOPED_TRACE(bad.name);
        bad.make(work, good);
        // Alone: status 1, nothing on standard output, one line naming the
        // file and the reason (and the summary).
        const RunResult alone = Autocrop({"--dpi", "100", work / bad.name});
        EXPECT_EQ(alone.exitCode, 1);
        EXPECT_TRUE(alone.out.empty()) << alone.out;
        const std::vector<std::string> err = alone.errLines();
        ASSERT_EQ(err.size(), 2u) << alone.err;
        EXPECT_EQ(err[0].find("autocrop: " + work / bad.name + ": "), 0u) << err[0];
        EXPECT_NE(err[0].find(bad.reason), std::string::npos) << err[0];
        args.push_back(work / bad.name);
    }
    // All of them around a good file, several at a time: the good file is
    // still cropped and every bad one reported.
    args.insert(args.begin() + 4, work / "good.png");
    args.insert(args.begin(), {"--json", "-j", "4", "--dpi", "100", "--crop", work / "out/"});
    const RunResult batch = Autocrop(args);
    EXPECT_EQ(batch.exitCode, 1);
    const std::vector<Json> lines = JsonLines(batch.out);
    ASSERT_EQ(lines.size(), std::size(kBadFiles) + 1);
    for (const Json& line : lines) {
        const bool isGood = line["file"].string == work / "good.png";
        EXPECT_EQ(line.has("error"), !isGood) << line["file"].string;
        if (isGood) {
            EXPECT_TRUE(line["found"].boolean);
        }
    }
    EXPECT_EQ(ListDir(work / "out"), (std::vector<std::string>{"good.crop.png"}));
}

TEST_F(Refusals, UnreadableFile) {
    if (::geteuid() == 0) GTEST_SKIP() << "root reads every file";
    ScratchDir work;
    WriteFile(work / "locked.png", ReadFile(*dir_ / "good.png"));
    ::chmod((work / "locked.png").c_str(), 0);
    const RunResult r = Autocrop({work / "locked.png"});
    EXPECT_EQ(r.exitCode, 1);
    EXPECT_NE(r.err.find("locked.png: cannot read"), std::string::npos) << r.err;
}

TEST_F(Refusals, BadUsageEndsWithStatus2) {
    const std::string good = *dir_ / "good.png";
    const std::vector<std::vector<std::string>> cases = {
        {},
        {"--bogus", good},
        {"--dpi", "0", good},
        {"--dpi", "300.5", good},
        {"--margin", "wide", good},
        {"--margin", "nan", good},
        {"-j", "0", good},
        {"--jobs"},
        {"--page", "-1", good},
        {"--regions", good},
        {"--crop", *dir_ / "one.png", good, good},  // two files, one name
        {"--crop", *dir_ / "{bogus}.png", good},
        {"--json=yes", good},
        {"--crop", *dir_ / "c.gif", good},  // no format of that name is written
        {"--split", *dir_ / "{n}.crop", good},
        {"--format", "gif", "--crop", *dir_ / "out/", good},
        {"--format", "pnm", "--crop", *dir_ / "out/", good},
        {"--format", "png", good},  // nothing it applies to
        {"--format", "jpeg", "--crop", *dir_ / "c.png", good},
    };
    for (const auto& args : cases) {
        std::string joined;
        for (const std::string& a : args) joined += a + " ";
        SCOPED_TRACE(joined);
        const RunResult r = Autocrop(args);
        EXPECT_EQ(r.exitCode, 2);
        EXPECT_TRUE(r.out.empty());
        EXPECT_FALSE(r.err.empty());
    }
    const RunResult help = Autocrop({"--help"});
    EXPECT_EQ(help.exitCode, 0);
    EXPECT_NE(help.out.find("usage: autocrop"), std::string::npos);
    EXPECT_NE(help.out.find("MM x 75 / 25.4"), std::string::npos);  // what the margin does
}

// Image bytes would only garble a terminal: --crop - is refused there, and
// nothing is read or written.
TEST_F(Refusals, CropToATerminalIsRefused) {
    const RunResult r = RunOnTerminal({AutocropExe(), "--crop", "-", *dir_ / "good.png"});
    EXPECT_EQ(r.exitCode, 2);
    EXPECT_EQ(r.out, "");
    EXPECT_NE(r.err.find("autocrop: --crop -: standard output is a terminal"), std::string::npos)
        << r.err;
    // Any other output may still go with the terminal.
    ScratchDir work;
    const RunResult file =
        RunOnTerminal({AutocropExe(), "--crop", work / "c.png", *dir_ / "good.png"});
    EXPECT_EQ(file.exitCode, 0) << file.err;
    EXPECT_NE(file.out.find("good.png: rect "), std::string::npos) << file.out;
}

TEST_F(Refusals, OutputsNeverReplaceAnInputAndReplaceOthersOnlyWithForce) {
    ScratchDir work;
    const std::string input = work / "scan.png";
    const std::string original = ReadFile(*dir_ / "good.png");
    WriteFile(input, original);

    // The input itself, by name or by pattern, with or without --force.
    for (const std::vector<std::string>& args :
         {std::vector<std::string>{"--crop", input, input},
          std::vector<std::string>{"--force", "--crop", "{dir}/{name}", input},
          std::vector<std::string>{"--force", "--overlay", work.path() + "/./scan.png", input}}) {
        const RunResult r = Autocrop(args);
        EXPECT_EQ(r.exitCode, 2) << r.err;
        EXPECT_NE(r.err.find("overwrite"), std::string::npos) << r.err;
    }
    EXPECT_EQ(ReadFile(input), original);

    // An existing output stays unless --force is given.
    WriteFile(work / "scan.crop.png", "keep me");
    const RunResult kept = Autocrop({"--crop", work / "scan.crop.png", input});
    EXPECT_EQ(kept.exitCode, 1);
    EXPECT_NE(kept.err.find("exists"), std::string::npos) << kept.err;
    EXPECT_EQ(ReadFile(work / "scan.crop.png"), "keep me");
    const RunResult forced = Autocrop({"--force", "--crop", work / "scan.crop.png", input});
    EXPECT_EQ(forced.exitCode, 0) << forced.err;
    Image crop;
    std::string error;
    EXPECT_TRUE(LoadImage(work / "scan.crop.png", &crop, &error)) << error;

    // Two inputs whose outputs would share a name.
    WriteFile(work / "other.png", original);
    const RunResult clash = Autocrop({"--crop", work / "out/{ext}.png", input, work / "other.png"});
    EXPECT_EQ(clash.exitCode, 2);
    EXPECT_NE(clash.err.find("two outputs"), std::string::npos) << clash.err;

    // No temporary file is left anywhere.
    for (const std::string& name : ListDir(work.path())) EXPECT_NE(name[0], '.') << name;
}

// Names in `dir` starting with '.', the temporary files of unfinished outputs.
std::vector<std::string> HiddenFiles(const std::string& dir) {
    std::vector<std::string> hidden;
    for (const std::string& name : ListDir(dir))
        if (name[0] == '.') hidden.push_back(name);
    return hidden;
}

TEST_F(Refusals, InterruptLeavesNoPartialOutput) {
    ScratchDir work;
    const Scan scan = MakeScan(ScanKind::Page, 300, 42, 3);
    SavePng(scan, work / "p0.png");
    const std::string bytes = ReadFile(work / "p0.png");
    std::vector<std::string> args{AutocropExe(), "-j", "2", "--crop", work / "out/{stem}.crop.png"};
    for (int i = 0; i < 8; ++i) {
        const std::string name = work / ("p" + std::to_string(i) + ".png");
        if (i > 0) WriteFile(name, bytes);
        args.push_back(name);
    }
    // A reference crop size from one complete run.
    const RunResult ref = Autocrop({"--json", work / "p0.png"});
    ASSERT_EQ(ref.exitCode, 0) << ref.err;
    const Rect rect = RectOf(JsonLines(ref.out).at(0));

    for (int signal : {SIGINT, SIGTERM}) {
        SCOPED_TRACE(signal);
        Child child(args);
        // Interrupt once the first crop is in place, while others are being
        // encoded.
        const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(60);
        while (ListDir(work / "out").empty() && std::chrono::steady_clock::now() < end)
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        std::this_thread::sleep_for(std::chrono::milliseconds(150));
        ::kill(child.pid(), signal);
        const RunResult r = child.Wait();
        EXPECT_TRUE(r.signal == signal || r.exitCode == 0) << r.exitCode << " " << r.err;
        EXPECT_TRUE(HiddenFiles(work / "out").empty());
        for (const std::string& name : ListDir(work / "out")) {
            Image crop;
            std::string error;
            ASSERT_TRUE(LoadImage(work / ("out/" + name), &crop, &error)) << name << ": " << error;
            EXPECT_EQ(crop.width, rect.right - rect.left + 1);
            EXPECT_EQ(crop.height, rect.bottom - rect.top + 1);
        }
        for (const std::string& name : ListDir(work / "out"))
            ::unlink((work / ("out/" + name)).c_str());
    }
    EXPECT_TRUE(HiddenFiles(work.path()).empty());
}

}  // namespace
