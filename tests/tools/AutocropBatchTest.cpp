// Many files at once: workers give the rectangles of one-by-one runs, in the
// order of the inputs; and the real scans beside the project run through.
#include <dirent.h>
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "ToolTestSupport.h"

namespace {

TEST(Batch, WorkersGiveTheRectanglesOfOneByOneRuns) {
    ScratchDir dir;
    std::vector<std::string> files;
    for (std::uint32_t i = 0; i < 24; ++i) {
        const ScanKind kind = i % 3 == 0   ? ScanKind::Page
                              : i % 3 == 1 ? ScanKind::Photos
                                           : ScanKind::Blank;
        // The choices repeat every 3, 2 and 4 files, so the mix of kind, resolution and channels
        // comes round after 12 files and the 24 go through it twice, with another third argument
        // (100 + i) each time.
        const std::uint32_t dpi = i % 2 == 0 ? 75 : 100;
        const std::string name = dir / ("scan" + std::to_string(i) + ".png");
        SavePng(
            MakeScan(kind, dpi, 100 + i, i % 4 == 3 ? 1 : 3, 1 + static_cast<std::int32_t>(i % 4)),
            name);
        files.push_back(name);
    }
    // The job count has to stay at index 2: the serial run below overwrites args[2] and reuses the
    // rest.
    std::vector<std::string> args{"--json", "-j", "8"};
    args.insert(args.end(), files.begin(), files.end());
    const RunResult batch = Autocrop(args);
    ASSERT_EQ(batch.exitCode, 0) << batch.err;
    const std::vector<Json> lines = JsonLines(batch.out);
    // The loop below uses one index for files, lines and serialLines, so a missing record must end
    // the test here.
    ASSERT_EQ(lines.size(), files.size());

    args[2] = "1";
    const RunResult serial = Autocrop(args);
    ASSERT_EQ(serial.exitCode, 0) << serial.err;
    const std::vector<Json> serialLines = JsonLines(serial.out);
    ASSERT_EQ(serialLines.size(), files.size());

    int found = 0;
    for (std::size_t i = 0; i < files.size(); ++i) {
        SCOPED_TRACE(files[i]);
        const RunResult one = Autocrop({"--json", files[i]});
        ASSERT_EQ(one.exitCode, 0) << one.err;
        // The file's run on its own is the standard for both lists. at(0) throws if that run
        // printed no record, which fails the test instead of reading from an empty vector.
        const Json alone = JsonLines(one.out).at(0);
        EXPECT_EQ(lines[i]["file"].string, files[i]);  // input order
        EXPECT_EQ(RectOf(lines[i]), RectOf(alone));
        EXPECT_EQ(lines[i]["found"].boolean, alone["found"].boolean);
        EXPECT_EQ(RectOf(serialLines[i]), RectOf(alone));
        found += alone["found"].boolean ? 1 : 0;
    }
    // The blank scans find nothing, the others something.
    EXPECT_EQ(found, 16);
    // Of i = 0 ... 23, eight are pages, eight photos and eight blank, hence 16 with content and 8
    // without. A blank scan counts as done, not as skipped or failed.
    EXPECT_NE(batch.err.find("24 files: 24 done (16 with content, 8 without), 0 skipped, 0 failed"),
              std::string::npos)
        << batch.err;
}

// The detection's threads from KEL_THREADS: the same records, the items'
// corners included, as the detection on the worker's thread alone.
TEST(Batch, DetectionThreadsFromTheEnvironmentGiveTheSameRecords) {
    ScratchDir dir;
    // env sets KEL_THREADS for the tool's process alone and leaves the test's own environment as
    // it is. The setting must stay at index 1, where the loop below replaces it.
    std::vector<std::string> args{
        "/usr/bin/env", "KEL_THREADS=1", AutocropExe(), "--json", "--items", "-j", "2"};
    for (std::uint32_t i = 0; i < 6; ++i) {
        const ScanKind kind = i % 3 == 0   ? ScanKind::Page
                              : i % 3 == 1 ? ScanKind::Photos
                                           : ScanKind::Blank;
        const std::string name = dir / ("scan" + std::to_string(i) + ".png");
        SavePng(MakeScan(kind, 150, 300 + i, i == 3 ? 1 : 3, 1 + static_cast<std::int32_t>(i % 3)),
                name);
        args.push_back(name);
    }
    // The records without their times ("ms":NUMBER, cut out).
    auto records = [&]() {
        // args is captured by reference, so each call runs with the thread setting that args[1]
        // holds at that moment.
        const RunResult run = RunProgram(args);
        EXPECT_EQ(run.exitCode, 0) << run.err;
        std::string out = run.out;
        const std::string key = "\"ms\":";
        // The search resumes at the place of the cut, because the text behind it has moved up:
        // "ms":12.5,"crop" becomes "crop". Without a comma after the number the rest of the output
        // is cut.
        for (std::size_t at = out.find(key); at != std::string::npos; at = out.find(key, at)) {
            const std::size_t comma = out.find(',', at);
            out.erase(at, comma == std::string::npos ? std::string::npos : comma + 1 - at);
        }
        return out;
    };
    const std::string one = records();
    // Six records are required first, since two empty outputs would also compare equal.
    ASSERT_EQ(JsonLines(one).size(), 6u);
    for (const char* threads : {"KEL_THREADS=4", "KEL_THREADS=8"}) {
        args[1] = threads;
        EXPECT_EQ(records(), one) << threads;
    }
}

// The dpi column of the corpus' SOURCES.md table, per file.
std::map<std::string, int> CorpusDpi(const std::string& dir) {
    std::map<std::string, int> dpi;
    // If the table cannot be opened, the loop reads no line and the map stays empty; the caller
    // then uses its fallback resolution.
    std::ifstream in(dir + "/SOURCES.md");
    std::string line;
    while (std::getline(in, line)) {
        if (line.compare(0, 2, "| ") != 0) continue;
        std::vector<std::string> cells;
        // Dropping the leading bar makes the file name cells[0]; with it, the first cell would be
        // empty and every column one further on.
        std::stringstream s(line.substr(1));
        std::string cell;
        while (std::getline(s, cell, '|')) {
            const std::size_t a = cell.find_first_not_of(' ');
            const std::size_t b = cell.find_last_not_of(' ');
            // A blank cell is kept as an empty string, so the columns after it keep their index.
            cells.push_back(a == std::string::npos ? "" : cell.substr(a, b - a + 1));
        }
        // The resolution is the eighth cell, so shorter rows are left out, as are the table's
        // heading and rule, which name no .png.
        if (cells.size() < 8 || cells[0].find(".png") == std::string::npos) continue;
        // atoi gives 0 for a cell that does not begin with a number, and such a file is left out
        // of the map.
        const int value = std::atoi(cells[7].c_str());
        if (value > 0) dpi[cells[0]] = value;
    }
    return dpi;
}

// The real scans beside the source tree, or why the test is skipped.
std::string RealScans() {
    const std::string dir = CorpusDir();
    if (dir.empty() || ListDir(dir).empty()) return "";
    return dir;
}
// The parenthesis is left open: each test appends the folder's path and the closing one.
const char* const kNoRealScans =
    "the real scans are not there (../shared/corpus/real beside the source tree: ";

TEST(Corpus, RealScansRunThroughWithoutFailure) {
    const std::string dir = RealScans();
    if (dir.empty()) GTEST_SKIP() << kNoRealScans << CorpusDir() << ")";
    const std::map<std::string, int> dpi = CorpusDpi(dir);
    // The PNGs store no resolution; the table gives it.
    std::map<int, std::vector<std::string>> byDpi;
    for (const std::string& name : ListDir(dir)) {
        // The length is tested first, because size() - 4 would wrap round for a shorter name.
        if (name.size() < 4 || name.compare(name.size() - 4, 4, ".png") != 0) continue;
        const auto it = dpi.find(name);
        // One run takes a single --dpi, so the files are collected per resolution and each group
        // gets its own run. A file the table does not list goes into the 300 dpi group.
        byDpi[it == dpi.end() ? 300 : it->second].push_back(dir + "/" + name);
    }
    ASSERT_FALSE(byDpi.empty());
    std::size_t total = 0;
    for (const auto& group : byDpi) {
        std::vector<std::string> args{"--json", "--dpi", std::to_string(group.first)};
        args.insert(args.end(), group.second.begin(), group.second.end());
        const RunResult r = Autocrop(args);
        EXPECT_EQ(r.exitCode, 0) << r.err;
        const std::vector<Json> lines = JsonLines(r.out);
        ASSERT_EQ(lines.size(), group.second.size());
        for (const Json& line : lines) {
            SCOPED_TRACE(line["file"].string);
            EXPECT_FALSE(line.has("error")) << line["error"].string;
            if (!line["found"].boolean) continue;
            const Rect rect = RectOf(line);
            EXPECT_LE(rect.left, rect.right);
            EXPECT_LE(rect.top, rect.bottom);
            // right and bottom are the last pixels inside the rectangle, so they must stay below
            // the width and height, not merely reach them.
            EXPECT_LT(rect.right, static_cast<std::int64_t>(line["width"].number));
            EXPECT_LT(rect.bottom, static_cast<std::int64_t>(line["height"].number));
        }
        total += lines.size();
    }
    EXPECT_GE(total, 1u);
}

// The README's command for a folder of one's own scans works as it stands on
// the real scans, none of which stores a resolution.
TEST(Corpus, ReadmeFolderCommandCropsEveryRealScan) {
    const std::string dir = RealScans();
    if (dir.empty()) GTEST_SKIP() << kNoRealScans << CorpusDir() << ")";
    std::string command;
    std::istringstream readme(ReadFile(KEL_README_FILE));
    for (std::string line; std::getline(readme, line);)
        if (command.empty() && line.compare(0, 21, "build/tools/autocrop ") == 0 &&
            line.find("scans/*.png") != std::string::npos)
            command = line;  // the first: the folder command
    ASSERT_FALSE(command.empty()) << "no folder command in " << KEL_README_FILE;
    ScratchDir out;
    std::vector<std::string> args;
    // The command is split at white space alone, with no shell quoting; the one wildcard it is
    // known to hold is expanded below by hand.
    std::istringstream words(command);
    std::vector<std::string> scans;
    for (const std::string& name : ListDir(dir))
        if (name.size() > 4 && name.compare(name.size() - 4, 4, ".png") == 0) scans.push_back(name);
    for (std::string word; words >> word;) {
        // The program's name is dropped because Autocrop is given the arguments only.
        if (word == "build/tools/autocrop") continue;
        if (word == "scans/*.png") {
            for (const std::string& name : scans) args.push_back(dir + "/" + name);
        } else if (word[0] != '-' && word.back() == '/') {
            args.push_back(out / word);  // the README's folders, relative to where it runs
        } else {
            args.push_back(word);
        }
    }
    const RunResult r = Autocrop(args);
    EXPECT_EQ(r.exitCode, 0) << r.err;
    EXPECT_NE(r.err.find(std::to_string(scans.size()) + " files: " + std::to_string(scans.size()) +
                         " done"),
              std::string::npos)
        << r.err;
    for (const std::string& name : scans) {
        // Each name in scans ends in .png, so cutting four characters leaves the stem: a.png must
        // have given cropped/a.crop.png and preview/a.overlay.png.
        const std::string stem = name.substr(0, name.size() - 4);
        EXPECT_TRUE(FileExists(out / ("cropped/" + stem + ".crop.png"))) << stem;
        EXPECT_TRUE(FileExists(out / ("preview/" + stem + ".overlay.png"))) << stem;
    }
}

}  // namespace
