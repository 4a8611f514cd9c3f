// autocrop --items-from FILE: the corrections exported by the review page
// replace the detected items (the straightened files, the crop and the
// record follow them), a line naming anything but the run's inputs refuses
// the run before an image is read, and every malformed line is refused with
// its number.
#include <gtest/gtest.h>
#include <vips/vips.h>

#include <cmath>

#include "ToolTestSupport.h"

namespace {

// The scans are costly to make, so they are drawn once per suite and shared through the static
// `dir_`. The tests only read them; everything a test writes goes to its own ScratchDir, which
// keeps the tests independent of their order.
class Corrections : public ::testing::Test {
public:
    static void SetUpTestSuite() {
        dir_ = new ScratchDir();
        // The last argument is how many items detection is expected to find: 2 here and 3 on the
        // first page of multi.tif. Those counts come back as the uncorrected records in the "one
        // page of several" row, so changing them here means changing that row.
        SavePng(MakeScan(ScanKind::Photos, 100, 61, 3, 2), *dir_ / "photos.png");
        SaveTiffPages(
            {MakeScan(ScanKind::Photos, 100, 62, 3, 3), MakeScan(ScanKind::Page, 100, 63, 3)}, 100,
            *dir_ / "multi.tif");
    }
    static void TearDownTestSuite() { delete dir_; }
    static ScratchDir* dir_;
};
ScratchDir* Corrections::dir_ = nullptr;

// A line for `file` with one upright item from (x0, y0) to (x1, y1).
std::string Line(const std::string& file, int page, double x0, double y0, double x1, double y1,
                 const std::string& content = "found") {
    // snprintf cuts anything longer than the buffer, which would leave broken JSON, so the
    // coordinates must stay short. %g keeps six significant digits, enough for the whole numbers
    // used here.
    char items[256];
    // Corners are the item's outer edges, while the box names its last pixel, hence the minus 1.
    // With x0 = 100 and x1 = 300 the corners span 100 to 300, the box runs from 100 to 299, and
    // the item is 200 pixels wide.
    std::snprintf(items, sizeof items,
                  "[{\"corners\": [[%g, %g], [%g, %g], [%g, %g], [%g, %g]], \"angle\": 0, "
                  "\"box\": [%g, %g, %g, %g]}]",
                  x0, y0, x1, y0, x1, y1, x0, y1, x0, y0, x1 - 1, y1 - 1);
    // The file name goes in without JSON escaping, so it must not hold quotes or backslashes. The
    // text ends in a newline, so calls can be joined directly into a file of several lines.
    return "{\"file\": \"" + file + "\", \"page\": " + std::to_string(page) + ", \"content\": \"" +
           content + "\", \"items\": " + items + "}\n";
}

// ASSERT_* cannot be used in a function that returns a value, so a failed load is recorded and the
// test goes on with whatever the image then holds. Check the size of a tool's output before
// reading its pixels.
Image MustLoad(const std::string& path) {
    Image image;
    std::string error;
    EXPECT_TRUE(LoadImage(path, &image, &error)) << path << ": " << error;
    return image;
}

TEST_F(Corrections, AHandMadeItemIsSplitCroppedAndRecorded) {
    ScratchDir out;
    const std::string photos = *dir_ / "photos.png";
    // An upright item, and one turned by 10 degrees whose corner runs past
    // the scan's left edge.
    const double c = std::cos(10 * M_PI / 180), s = std::sin(10 * M_PI / 180);
    // Centre and half sizes of the turned item. Its bottom left corner lies at x = 40 - 59.09 -
    // 5.21 = -24.3, outside the scan, and its lowest corner at y = 600 + 10.42 + 29.54 = 639.96.
    // With y pointing down, the positive angle turns it clockwise.
    const double cx = 40, cy = 600, hw = 60, hh = 30;
    char turned[512];
    std::snprintf(turned, sizeof turned,
                  "{\"corners\": [[%.6f, %.6f], [%.6f, %.6f], [%.6f, %.6f], [%.6f, %.6f]], "
                  "\"angle\": 10}",
                  cx - c * hw + s * hh, cy - s * hw - c * hh, cx + c * hw + s * hh,
                  cy + s * hw - c * hh, cx + c * hw - s * hh, cy + s * hw + c * hh,
                  cx - c * hw - s * hh, cy - s * hw + c * hh);
    std::string line = Line(photos, 0, 100, 100, 300, 200);
    // The last "]}" closes the items array and then the line's object; the one before it closes
    // the first item's box. Inserting there makes the turned item the second element. It carries
    // no box, so the tool has to work one out from the corners.
    line.insert(line.rfind("]}"), std::string(", ") + turned);
    WriteFile(out / "c.jsonl", line);
    const RunResult r =
        Autocrop({"--json", "--margin", "0", "--items-from", out / "c.jsonl", "--split",
                  out / "{stem}-{n}.png", "--crop", out / "crop.png", photos});
    // Fatal, because the record is parsed from the output straight after.
    ASSERT_EQ(r.exitCode, 0) << r.err;
    const Json rec = JsonLines(r.out).at(0);
    EXPECT_EQ(rec["detection"].string, "correction");
    EXPECT_EQ(rec["content"].string, "found");
    ASSERT_EQ(rec["items"].array.size(), 2u);
    const Json& first = rec["items"].array[0];
    // The line gave neither a score nor a basis; these are the values a corrected item gets.
    EXPECT_EQ(first["score"].number, 1);
    EXPECT_EQ(first["basis"].string, "edges");
    EXPECT_FALSE(first["touches_border"].boolean);
    EXPECT_EQ(first["box"].array.at(0).number, 100);
    EXPECT_EQ(first["box"].array.at(2).number, 299);
    EXPECT_EQ(first["box"].array.at(3).number, 199);
    const Json& second = rec["items"].array[1];
    EXPECT_TRUE(second["touches_border"].boolean);
    // The corner at -24.3 is clamped to the scan's first column.
    EXPECT_EQ(second["box"].array.at(0).number, 0);
    EXPECT_EQ(second["angle"].number, 10);
    // rect: the union of the boxes (the margin is 0).
    const Rect rect = RectOf(rec);
    // Left comes from the turned item and top from the upright one. Right is 299, since the turned
    // item ends near x = 104, and bottom is the turned item's.
    EXPECT_EQ(rect.left, 0);
    EXPECT_EQ(rect.top, 100);
    EXPECT_EQ(rect.right, 299);
    EXPECT_EQ(rect.bottom, second["box"].array.at(3).number);

    // The upright item's file is its pixels of the scan.
    const Image source = MustLoad(photos);
    const Image one = MustLoad(out / "photos-1.png");
    ASSERT_EQ(one.width, 200);
    ASSERT_EQ(one.height, 100);
    // Differing samples are counted and checked once, so a shifted crop gives one failure instead
    // of up to one per sample. The offset of 100 is the item's top left corner in the scan.
    std::int64_t differing = 0;
    for (std::int32_t y = 0; y < one.height; ++y)
        for (std::int32_t x = 0; x < one.width; ++x)
            for (std::int32_t b = 0; b < one.bands; ++b)
                differing += one.at(x, y, b) != source.at(x + 100, y + 100, b);
    EXPECT_EQ(differing, 0);
    const Image two = MustLoad(out / "photos-2.png");
    // Twice the half sizes, 60 and 30: the straightened file keeps the item's full size even
    // though part of it lies off the scan.
    EXPECT_EQ(two.width, 120);
    EXPECT_EQ(two.height, 60);
    const Image crop = MustLoad(out / "crop.png");
    // The rect's ends are inclusive, so 0 to 299 makes 300 columns.
    EXPECT_EQ(crop.width, 300);
}

TEST_F(Corrections, BlankWholeThePageAndTheLaterLine) {
    struct Row {
        const char* name;
        std::vector<std::string> args;  // before the inputs
        std::vector<std::string> inputs;
        std::string lines;
        std::vector<std::string> content;  // per record
        std::vector<int> items;            // per record
        std::vector<bool> corrected;       // per record
    };
    const std::string photos = *dir_ / "photos.png", multi = *dir_ / "multi.tif";
    // In "the later line wins", an empty line and one holding only a carriage return stand between
    // the two corrections and are skipped. The winning line is "whole" but carries an item, and
    // the checks below expect the full scan, not that item. In the last row pages count from 0, so
    // the line corrects the second page of multi.tif; its first page and photos.png keep their
    // detected items. Records follow input order.
    const Row rows[] = {
        {"none",
         {},
         {photos},
         Line(photos, 0, 1, 1, 2, 2).substr(0, 0) + "{\"file\": \"" + photos +
             "\", \"page\": 0, \"content\": \"none\", \"items\": []}\n",
         {"none"},
         {0},
         {true}},
        {"whole without items",
         {},
         {photos},
         "{\"file\": \"" + photos + "\", \"page\": 0, \"content\": \"whole\", \"items\": []}\n",
         {"whole"},
         {1},
         {true}},
        {"the later line wins",
         {},
         {photos},
         Line(photos, 0, 10, 10, 50, 50) + "\n\r\n" + Line(photos, 0, 100, 100, 300, 200, "whole"),
         {"whole"},
         {1},
         {true}},
        {"one page of several",
         {"--page", "all"},
         {multi, photos},
         Line(multi, 1, 10, 10, 50, 50),
         {"found", "found", "found"},
         {3, 1, 2},
         {false, true, false}},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        ScratchDir out;
        WriteFile(out / "c.jsonl", row.lines);
        std::vector<std::string> args{"--json", "--items-from", out / "c.jsonl", "--split",
                                      out / "{stem}-{page}-{n}.png"};
        // Must come before the appends below, while the split pattern is still the last argument.
        if (row.args.empty()) args.back() = out / "{stem}-{n}.png";
        args.insert(args.end(), row.args.begin(), row.args.end());
        args.insert(args.end(), row.inputs.begin(), row.inputs.end());
        const RunResult r = Autocrop(args);
        ASSERT_EQ(r.exitCode, 0) << r.err;
        const std::vector<Json> recs = JsonLines(r.out);
        // Fatal, since the loop indexes the expected vectors by record.
        ASSERT_EQ(recs.size(), row.content.size());
        for (std::size_t i = 0; i < recs.size(); ++i) {
            EXPECT_EQ(recs[i]["content"].string, row.content[i]) << i;
            EXPECT_EQ(recs[i]["items"].array.size(), static_cast<std::size_t>(row.items[i])) << i;
            // One file is written per item, so "none" writes no files and "whole" writes one.
            EXPECT_EQ(recs[i]["split"].array.size(), static_cast<std::size_t>(row.items[i])) << i;
            EXPECT_EQ(recs[i]["detection"].string, row.corrected[i] ? "correction" : "items") << i;
            if (row.content[i] == "none") {
                EXPECT_FALSE(recs[i]["found"].boolean);
            }
            if (row.content[i] != "whole") continue;
            // A whole scan is one item, the scan as it is.
            EXPECT_EQ(RectOf(recs[i]), (Rect{0, 0, 849, 1169}));
            const Image item = MustLoad(recs[i]["split"].array.at(0).string);
            EXPECT_EQ(item.width, 850);
            EXPECT_EQ(item.height, 1170);
        }
    }
}

TEST_F(Corrections, EveryMalformedLineIsRefusedWithItsNumber) {
    const std::string photos = *dir_ / "photos.png";
    const std::string good = Line(photos, 0, 100, 100, 300, 200);
    // The valid start of a line, up to the point where the content follows. The row without a page
    // cuts it back to just the file.
    const std::string head = "{\"file\": \"" + photos + "\", \"page\": 0, ";
    const std::string corners = "\"corners\": [[1, 1], [9, 1], [9, 9], [1, 9]]";
    // `reason` is a piece of the message rather than all of it, and it also labels the row in a
    // failure.
    struct Row {
        std::string line;
        const char* reason;
    };
    const Row rows[] = {
        {"{\"file\": ", "not JSON"},
        {"[1, 2]", "not a JSON object"},
        {"{\"page\": 0, \"content\": \"none\", \"items\": []}", "\"file\""},
        {"{\"file\": 3, \"page\": 0, \"content\": \"none\", \"items\": []}", "\"file\""},
        {head.substr(0, head.find("\"page\"")) + "\"content\": \"none\", \"items\": []}",
         "\"page\""},
        {"{\"file\": \"" + photos + "\", \"page\": -1, \"content\": \"none\", \"items\": []}",
         "\"page\""},
        {"{\"file\": \"" + photos + "\", \"page\": 0.5, \"content\": \"none\", \"items\": []}",
         "\"page\""},
        {"{\"file\": \"" + photos + "\", \"page\": \"0\", \"content\": \"none\", \"items\": []}",
         "\"page\""},
        {head + "\"content\": \"blank\", \"items\": []}", "\"content\""},
        {head + "\"content\": \"found\"}", "\"items\""},
        {head + "\"content\": \"found\", \"items\": {}}", "\"items\""},
        {head + "\"content\": \"found\", \"items\": []}", "at least one item"},
        {head + "\"content\": \"none\", \"items\": [{" + corners + "}]}", "has no items"},
        {head + "\"content\": \"found\", \"items\": [{\"corners\": [[1, 1], [9, 1], [9, 9]]}]}",
         "item 1: \"corners\""},
        {head +
             "\"content\": \"found\", \"items\": [{\"corners\": [[1, 1], [9, 1], [9, 9], [1]]}]}",
         "item 1: \"corners\""},
        {head + "\"content\": \"found\", \"items\": [{\"corners\": [[1, 1], [9, 1], [9, 9], [1, "
                "\"9\"]]}]}",
         "item 1: \"corners\""},
        {head + "\"content\": \"found\", \"items\": [{" + corners + "}, 7]}", "item 2: not"},
        {head + "\"content\": \"found\", \"items\": [{" + corners + ", \"angle\": 90}]}",
         "\"angle\""},
        {head + "\"content\": \"found\", \"items\": [{" + corners + ", \"box\": [1, 2]}]}",
         "\"box\""},
        {head + "\"content\": \"found\", \"items\": [" +
             [&] {
                 // One more than the limit of 10000. Each item takes about 47 bytes, so the line
                 // comes to some 470,000 bytes, well below the 1048576 byte limit, and the item
                 // count is what gets it refused.
                 std::string many;
                 for (int i = 0; i < 10001; ++i) many += (i ? ", {" : "{") + corners + "}";
                 return many;
             }() +
             "]}",
         "more than 10000 items"},
        {head + "\"content\": \"none\", \"items\": [], \"pad\": \"" + std::string(1 << 20, 'x') +
             "\"}",
         "longer than 1048576 bytes"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.reason);
        ScratchDir out;
        WriteFile(out / "c.jsonl", good + "\n" + row.line + "\n" + good);
        const RunResult r = Autocrop(
            {"--items-from", out / "c.jsonl", "--split", out / "o/{stem}-{n}.png", photos});
        EXPECT_EQ(r.exitCode, 2);
        const std::string says = "autocrop: --items-from " + out / "c.jsonl" + ": line 3: ";
        EXPECT_EQ(r.err.compare(0, says.size(), says), 0) << r.err;
        EXPECT_NE(r.err.find(row.reason), std::string::npos) << r.err;
        // A single line of error: the run stops at the first bad line and reports nothing else.
        EXPECT_EQ(SplitLines(r.err).size(), 1u) << r.err;
        EXPECT_EQ(r.out, "");
        // The split pattern points into a directory that does not exist yet, so its absence shows
        // the refusal came before any output was prepared.
        EXPECT_FALSE(FileExists(out / "o"));
    }
}

TEST_F(Corrections, ALineNamingAnythingButTheInputsRefusesTheRun) {
    const std::string photos = *dir_ / "photos.png", multi = *dir_ / "multi.tif";
    struct Row {
        std::vector<std::string> args;  // before the inputs
        std::string line;
        // How the message names the culprit: the bare file name when the file is not an input,
        // with the page added when the file is an input but that page is not part of the run.
        std::string named;
    };
    // Page 0 of multi.tif exists but is refused under --page 1, so the selected pages count, not
    // those in the file. Under --page all, page 2 is refused because the file ends at page 1.
    const Row rows[] = {
        {{}, Line(*dir_ / "other.png", 0, 1, 1, 9, 9), *dir_ / "other.png"},
        // The name as given, not the file it names.
        {{}, Line(dir_->path() + "/./photos.png", 0, 1, 1, 9, 9), dir_->path() + "/./photos.png"},
        {{}, Line(photos, 1, 1, 1, 9, 9), photos + " page 1"},
        {{"--page", "1"}, Line(multi, 0, 1, 1, 9, 9), multi + " page 0"},
        {{"--page", "all"}, Line(multi, 2, 1, 1, 9, 9), multi + " page 2"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.named);
        ScratchDir out;
        WriteFile(out / "c.jsonl", "\n" + row.line);
        std::vector<std::string> args{"--items-from", out / "c.jsonl", "--review",
                                      out / "r",      "--crop",        out / "x/"};
        args.insert(args.end(), row.args.begin(), row.args.end());
        args.push_back(photos);
        args.push_back(multi);
        const RunResult r = Autocrop(args);
        EXPECT_EQ(r.exitCode, 2);
        EXPECT_EQ(r.err, "autocrop: --items-from " + out / "c.jsonl" + ": line 2: " + row.named +
                             " is not among the inputs\n");
        EXPECT_EQ(r.out, "");
        // The review and crop targets both lie in this directory, so finding only the corrections
        // file proves that neither was started.
        EXPECT_EQ(ListDir(out.path()), std::vector<std::string>{"c.jsonl"});
    }
    EXPECT_EQ(Autocrop({"--content-box", "--items-from", *dir_ / "none.jsonl", photos}).exitCode,
              2);
}

}  // namespace
