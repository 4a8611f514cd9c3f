// autocrop --review DIR: the page's files, the records in records.js (a script
// that only sets window.KEL_REVIEW, every character outside ASCII escaped) and
// records.jsonl, each scan's thumbnail and large view, the review's names in
// the collision checks, a rerun replacing the page, and the page of an
// interrupted batch showing the scans done.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <vips/vips.h>

#include <algorithm>
#include <chrono>
#include <thread>

#include "ToolTestSupport.h"

namespace {

// The scans are made once for the suite and shared through the static dir_, so a test may only
// read them. Whatever a test writes goes into a ScratchDir of its own.
class Review : public ::testing::Test {
public:
    static void SetUpTestSuite() {
        dir_ = new ScratchDir();
        SavePng(MakeScan(ScanKind::Photos, 100, 51, 3, 2), *dir_ / "photos.png");
        SavePng(MakeScan(ScanKind::Blank, 100, 52, 3), *dir_ / "blank.png");
        SavePng(MakeScan(ScanKind::Page, 300, 53, 1), *dir_ / "big.png");
        SaveTiffPages(
            {MakeScan(ScanKind::Photos, 100, 54, 3, 3), MakeScan(ScanKind::Page, 100, 55, 3)}, 100,
            *dir_ / "multi.tif");
    }
    static void TearDownTestSuite() { delete dir_; }
    static ScratchDir* dir_;
};
// Null until SetUpTestSuite has run, which is why the case tables name paths as $D and have them
// replaced inside the test.
ScratchDir* Review::dir_ = nullptr;

// records.js as JSON: the text must be exactly the one assignment, and hold
// nothing but ASCII.
Json RecordsOf(const std::string& dir) {
    const std::string text = ReadFile(dir + "/records.js");
    const std::string head = "window.KEL_REVIEW = ", tail = ";\n";
    EXPECT_EQ(text.compare(0, head.size(), head), 0) << text.substr(0, 40);
    EXPECT_GE(text.size(), head.size() + tail.size());
    EXPECT_EQ(text.substr(text.size() - tail.size()), tail);
    // The cast matters where char is signed: the byte 0xC3 would compare as -61 and pass for
    // ASCII.
    EXPECT_TRUE(std::all_of(text.begin(), text.end(), [](char c) {
        return static_cast<unsigned char>(c) < 0x80;
    })) << "a byte outside ASCII in records.js";
    Json j;
    std::string error;
    // With the 20 characters of head and the 2 of tail cut off, the rest has to parse as JSON by
    // itself.
    EXPECT_TRUE(
        ParseJson(text.substr(head.size(), text.size() - head.size() - tail.size()), &j, &error))
        << error;
    return j;
}

// files, pages and failed run in parallel, with one entry for each expected record and not for
// each input: a TIFF of two pages read with --page all takes two entries. Pages count from 0.
struct ReviewCase {
    const char* name;
    std::vector<std::string> args;   // $D inputs, $O the row's folder; the review goes to $O/r
    std::vector<std::string> files;  // the records' files, in order ($D)
    std::vector<int> pages;          // their pages
    std::vector<bool> failed;        // records of failed files
    int exitCode;
};

TEST_F(Review, WritesThePageRecordsAndPicturesOfEveryInput) {
    // The second row ends the review folder with a slash, yet the message must still show a single
    // slash before index.html. Rows with -j expect the records in input order, whichever job
    // finishes first.
    const ReviewCase cases[] = {
        {"two files",
         {"--review", "$O/r", "$D/photos.png", "$D/blank.png"},
         {"$D/photos.png", "$D/blank.png"},
         {0, 0},
         {false, false},
         0},
        {"a failed file among others, -j 3",
         {"-j", "3", "--review", "$O/r/", "$D/photos.png", "$D/missing.png", "$D/big.png"},
         {"$D/photos.png", "$D/missing.png", "$D/big.png"},
         {0, 0, 0},
         {false, true, false},
         1},
        {"every page, with --split and --json",
         {"--page", "all", "-j", "2", "--json", "--split", "$O/{stem}-{page}-{n}.png", "--review",
          "$O/r", "$D/multi.tif", "$D/photos.png"},
         {"$D/multi.tif", "$D/multi.tif", "$D/photos.png"},
         {0, 1, 0},
         {false, false, false},
         0},
    };
    for (const ReviewCase& c : cases) {
        SCOPED_TRACE(c.name);
        ScratchDir out;
        const Dirs d{dir_->path(), out.path()};
        std::vector<std::string> args;
        for (const std::string& a : c.args) args.push_back(Replace(a, d));
        const RunResult r = Autocrop(args);
        EXPECT_EQ(r.exitCode, c.exitCode) << r.err;
        const std::string review = out / "r";
        // The newline directly after index.html is part of the check: a batch that ran to its end
        // prints no count there, while an interrupted one goes on with "(N of 40 files)".
        EXPECT_NE(r.err.find("autocrop: review: " + review + "/index.html\n"), std::string::npos)
            << r.err;
        for (const char* page : {"index.html", "review.js", "review.css"})
            EXPECT_FALSE(ReadFile(review + "/" + page).empty()) << page;

        const Json all = RecordsOf(review);
        EXPECT_EQ(all["version"].number, 1);
        EXPECT_FALSE(all["batch"].string.empty());
        EXPECT_EQ(all["created"].string.size(), 20u) << all["created"].string;
        const std::vector<Json>& records = all["records"].array;
        // This has to stop the test on a mismatch, because the loop below uses the record's index
        // on the row's three lists.
        ASSERT_EQ(records.size(), c.files.size());
        EXPECT_EQ(JsonLines(ReadFile(review + "/records.jsonl")).size(), records.size());
        // Only a row that passes --json has printed lines to compare with; for the others printed
        // stays empty and the comparison is left out.
        const bool json = std::find(args.begin(), args.end(), "--json") != args.end();
        const std::vector<Json> printed = json ? JsonLines(r.out) : std::vector<Json>();
        for (std::size_t i = 0; i < records.size(); ++i) {
            const Json& rec = records[i];
            EXPECT_EQ(rec["index"].number, static_cast<double>(i));
            EXPECT_EQ(rec["file"].string, Replace(c.files[i], d));
            EXPECT_EQ(rec["page"].number, c.pages[i]);
            if (!printed.empty()) {
                EXPECT_EQ(RectOf(rec), RectOf(printed.at(i)));
                EXPECT_EQ(rec["items"].array.size(), printed.at(i)["items"].array.size());
            }
            // A failed file keeps its record and its number, so later files do not move up: in the
            // second row big.png is still record 2 with thumbs/2.jpg, and no thumbs/1.jpg exists.
            if (c.failed[i]) {
                EXPECT_TRUE(rec.has("error"));
                for (const char* key : {"thumb", "view", "thumb_size", "view_size"})
                    EXPECT_EQ(rec[key].type, Json::Null) << key;
                EXPECT_FALSE(FileExists(review + "/thumbs/" + std::to_string(i) + ".jpg"));
                continue;
            }
            // Pictures are numbered by record, not by input or page: in the third row photos.png
            // is the second input but has thumbs/2.jpg, after the two pages of multi.tif.
            const std::string n = std::to_string(i);
            EXPECT_EQ(rec["thumb"].string, "thumbs/" + n + ".jpg");
            EXPECT_EQ(rec["view"].string, "views/" + n + ".jpg");
            // The pictures have the size the record gives, the longest side at
            // most 480 and 1600 pixels, in the scan's proportions.
            const double width = rec["width"].number, height = rec["height"].number;
            for (const auto& [key, size, limit] : {std::make_tuple("thumb", "thumb_size", 480.0),
                                                   std::make_tuple("view", "view_size", 1600.0)}) {
                Image picture;
                std::string error;
                ASSERT_TRUE(LoadImage(review + "/" + rec[key].string, &picture, &error)) << error;
                // The loader is chosen from the file's content, so this proves a real JPEG and not
                // just the extension.
                EXPECT_EQ(picture.loader, "jpegload");
                EXPECT_EQ(picture.width, rec[size].array.at(0).number) << key;
                EXPECT_EQ(picture.height, rec[size].array.at(1).number) << key;
                // The inner minimum means a small scan is never enlarged: for 850 by 1170 the
                // thumbnail's longest side is 480, but the view's stays 1170. A side above 1600
                // comes down to 1600.
                EXPECT_EQ(std::max<double>(picture.width, picture.height),
                          std::min(limit, std::max(width, height)))
                    << key;
                // The tolerance leaves room for rounding to whole pixels: 850 by 1170 shrunk to
                // 349 by 480 gives ratios of 0.4106 and 0.4103.
                EXPECT_NEAR(picture.width / width, picture.height / height, 0.01) << key;
            }
        }
    }
}

TEST_F(Review, NamesThatCouldEndTheScriptStayText) {
    ScratchDir in;
    // Folders x< and x</script>: the name holds "</script>".
    ASSERT_EQ(::mkdir((in / "x<").c_str(), 0755), 0);
    // This makes a folder "script>" inside "x<", so "x<" has to exist first. A single name cannot
    // hold the slash.
    ASSERT_EQ(::mkdir((in / "x</script>").c_str(), 0755), 0);
    // The names cover three kinds of trouble: quotes and a backslash, a valid two-byte UTF-8
    // character, and the byte 0xFF, which no UTF-8 text can contain. The / operator binds before
    // +, so the first name is a file inside the folder made above.
    const std::vector<std::string> names = {in / "x</script>" + "/\"quoted\" \\ 'name'.png",
                                            in / "caf\xc3\xa9.png", in / "bad\xff.png"};
    for (const std::string& name : names) WriteFile(name, ReadFile(*dir_ / "blank.png"));
    ScratchDir out;
    std::vector<std::string> args{"--review", out / "r"};
    args.insert(args.end(), names.begin(), names.end());
    const RunResult r = Autocrop(args);
    ASSERT_EQ(r.exitCode, 0) << r.err;
    const Json all = RecordsOf(out / "r");
    const std::vector<Json>& records = all["records"].array;
    ASSERT_EQ(records.size(), 3u);
    EXPECT_EQ(records[0]["file"].string, names[0]);
    EXPECT_EQ(records[1]["file"].string, names[1]);
    // The invalid byte is replaced and not kept, so for such a file the recorded name differs from
    // the name on disk.
    EXPECT_EQ(records[2]["file"].string, in / "bad\xef\xbf\xbd.png");  // U+FFFD
    const std::string text = ReadFile(out / "r/records.js");
    // RecordsOf compares decoded strings, so the raw text is searched as well to pin down the
    // escape itself: a backslash, u and four lower-case hex digits.
    EXPECT_NE(text.find("caf\\u00e9.png"), std::string::npos);
    EXPECT_NE(text.find("\\\"quoted\\\""), std::string::npos);
}

TEST_F(Review, TheReviewsFilesTakePartInTheCollisionChecks) {
    struct Row {
        std::vector<std::string> args;
        const char* says;
    };
    // The first two rows aim another output at a picture of record 0. The last two give two
    // inputs, the first of them a path the review would write: thumbs/1.jpg belongs to the second
    // input, photos.png. records.js does not exist in its row, so the clash has to be found from
    // the path before the input is opened.
    const Row rows[] = {
        {{"--crop", "$O/r/thumbs/0.jpg", "$D/photos.png"}, "two outputs would be written"},
        {{"--overlay", "$O/r/views/0.jpg", "$D/photos.png"}, "two outputs would be written"},
        {{"$O/r/records.js", "$D/photos.png"}, "an output would overwrite this input"},
        {{"$O/r/thumbs/1.jpg", "$D/photos.png"}, "an output would overwrite this input"},
    };
    for (const Row& row : rows) {
        ScratchDir out;
        const Dirs d{dir_->path(), out.path()};
        ASSERT_EQ(::mkdir((out / "r").c_str(), 0755), 0);
        ASSERT_EQ(::mkdir((out / "r/thumbs").c_str(), 0755), 0);
        // Gives the last row an input that exists, so that a missing file cannot be the reason for
        // the refusal.
        WriteFile(out / "r/thumbs/1.jpg", ReadFile(*dir_ / "blank.png"));
        std::vector<std::string> args{"--review", out / "r"};
        for (const std::string& a : row.args) args.push_back(Replace(a, d));
        const RunResult r = Autocrop(args);
        // args[0] and args[1] are --review and its folder, so this is the first argument of the
        // row itself.
        SCOPED_TRACE(args[2]);
        EXPECT_EQ(r.exitCode, 2) << r.err;
        EXPECT_NE(r.err.find(row.says), std::string::npos) << r.err;
        // The refusal has to come before any work: neither the page nor the first thumbnail may
        // have been written.
        EXPECT_FALSE(FileExists(out / "r/index.html"));
        EXPECT_FALSE(FileExists(out / "r/thumbs/0.jpg"));
    }
    // A file is no folder for the page.
    ScratchDir out;
    WriteFile(out / "r", "notes\n");
    const RunResult r = Autocrop({"--review", out / "r", *dir_ / "photos.png"});
    EXPECT_EQ(r.exitCode, 2);
    EXPECT_NE(r.err.find("--review " + out / "r" + ": not a folder"), std::string::npos) << r.err;
    EXPECT_EQ(ReadFile(out / "r"), "notes\n");
    // --content-box has no items to show.
    EXPECT_EQ(Autocrop({"--content-box", "--review", out / "s", *dir_ / "photos.png"}).exitCode, 2);
}

TEST_F(Review, ARerunReplacesThePageAndKeepsOtherFiles) {
    ScratchDir out;
    const std::string review = out / "r";
    ASSERT_EQ(Autocrop({"--review", review, *dir_ / "photos.png", *dir_ / "blank.png"}).exitCode,
              0);
    WriteFile(review + "/notes.txt", "mine\n");
    // With -q even the line naming the page is dropped, hence the empty stderr below.
    const RunResult r = Autocrop({"-q", "--review", review, *dir_ / "blank.png"});
    ASSERT_EQ(r.exitCode, 0) << r.err;
    EXPECT_EQ(r.err, "");
    const Json all = RecordsOf(review);
    // The first run left two records. One here shows that the rerun replaced the list and did not
    // add to it.
    ASSERT_EQ(all["records"].array.size(), 1u);
    EXPECT_EQ(all["records"].array[0]["file"].string, *dir_ / "blank.png");
    EXPECT_EQ(ReadFile(review + "/notes.txt"), "mine\n");
    for (const std::string& name : ListDir(review)) EXPECT_NE(name[0], '.') << name;
}

TEST_F(Review, AnInterruptedBatchShowsTheScansDone) {
    // Many large scans on two jobs keep the batch busy long enough for the signal to arrive before
    // its end.
    constexpr int kInputs = 40;
    ScratchDir out;
    std::vector<std::string> argv{AutocropExe(), "-j", "2", "--review", out / "r"};
    for (int i = 0; i < kInputs; ++i) {
        const std::string name = out / ("s" + std::to_string(i) + ".png");
        // Hard links give 40 inputs without 40 copies of the data. They need both scratch folders
        // on one file system.
        ASSERT_EQ(::link((*dir_ / "big.png").c_str(), name.c_str()), 0);
        argv.push_back(name);
    }
    Child child(argv);
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(120);
    // Waits for the third input's view, so that some scans are likely done when the signal is
    // sent. The deadline keeps a stuck batch from hanging the test.
    while (!FileExists(out / "r/views/2.jpg") && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    ::kill(child.pid(), SIGINT);
    const RunResult stopped = child.Wait();
    // Without a signal the batch won the race; that says nothing about interrupts, so the test is
    // skipped and not failed.
    if (stopped.signal == 0) GTEST_SKIP() << "the batch ended before its interrupt";
    EXPECT_NE(stopped.err.find("autocrop: interrupted: "), std::string::npos) << stopped.err;
    const std::size_t line = stopped.err.find("autocrop: review: " + out / "r/index.html (");
    ASSERT_NE(line, std::string::npos) << stopped.err;
    EXPECT_GT(line, stopped.err.find("autocrop: interrupted: "));
    const Json all = RecordsOf(out / "r");
    const std::vector<Json>& records = all["records"].array;
    ASSERT_FALSE(records.empty());
    ASSERT_LT(records.size(), static_cast<std::size_t>(kInputs));
    // The count in the message must equal the records written: with 7 records it reads "(7 of 40
    // files)".
    EXPECT_NE(stopped.err.find("(" + std::to_string(records.size()) + " of 40 files)"),
              std::string::npos)
        << stopped.err;
    double last = -1;
    for (const Json& rec : records) {
        // Indexes must rise but may leave gaps, since one job can finish scan 3 while the other
        // still works on scan 2: 0, 1, 3 passes and 0, 3, 1 fails. Starting from -1 lets index 0
        // through.
        EXPECT_GT(rec["index"].number, last);  // in input order
        last = rec["index"].number;
        EXPECT_TRUE(FileExists(out / "r/" + rec["thumb"].string)) << rec["thumb"].string;
    }
}

}  // namespace
