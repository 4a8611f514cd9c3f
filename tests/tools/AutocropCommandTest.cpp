// autocrop's options as a user meets them: a table of command lines, each with
// what it must print, write or refuse. $D names the folder of the shared
// inputs, $O a fresh folder for the row's outputs.
#include <gtest/gtest.h>
#include <vips/vips.h>

#include <cmath>
#include <functional>

#include "AutoCrop/ImageAutoCrop.h"
#include "ToolTestSupport.h"

namespace {

// Drives the autocrop tool through a table of command lines and checks its exit status, its two
// output streams and the files it writes. The suite's set-up makes the shared inputs once, then
// takes reference rectangles from a plain run of the tool and from CImageAutoCrop on the same
// pixels. Each row gets its own output folder: the parameterised test fills in $D and $O, runs the
// tool, looks for the row's texts and files, and then calls the row's check, if it has one. The
// checks read the reference rectangles when they are called, which is after set-up has filled
// them.
constexpr std::uint32_t kDpi = 100;
// 850 x 1170 pixels: the generator's 8.5 x 11.7 inches at 100 dpi.
constexpr std::int32_t kWidth = 850;
// Also the page height set in multi.tif, so it has to match the height of the generated scans or
// the pages would be cut in the wrong places.
constexpr std::int32_t kHeight = 1170;

using Check = std::function<void(const RunResult&, const Dirs&)>;

// One command line with what it must lead to. The texts in outHas and errHas may contain $D and
// $O, which are replaced before the search; those in errLacks are searched for as they stand.
struct Row {
    const char* name;
    std::vector<std::string> args;
    // The empty string stands for /dev/null, so the tool then finds its standard input empty.
    const char* stdinFile;  // in $D, or "" for none
    int exitCode;
    std::vector<std::string> outHas;
    std::vector<std::string> errHas;
    std::vector<std::string> errLacks;
    // Names relative to $O, written without the $O.
    std::vector<std::string> files;  // in $O, must exist afterwards
    // May be null. It runs after the general checks, even if some of those have failed.
    Check check;
};

// A failed load is recorded as a failure but does not stop the caller, which gets the image in
// whatever state LoadImage left it.
Image MustLoad(const std::string& path) {
    Image image;
    std::string error;
    if (!LoadImage(path, &image, &error)) ADD_FAILURE() << path << ": " << error;
    return image;
}

// A failing row is named, not dumped.
void PrintTo(const Row& row, std::ostream* os) { *os << row.name; }

// The members are public because the checks in the table are free lambdas and read the reference
// rectangles from outside the class. The inputs are shared by all rows, so a check may write to $O
// but must not change $D.
class Commands : public ::testing::TestWithParam<Row> {
public:
    static void SetUpTestSuite() {
        dir_ = new ScratchDir();
        const Scan page = MakeScan(ScanKind::Page, kDpi, 31, 3);
        const Scan photos = MakeScan(ScanKind::Photos, kDpi, 32, 3, 3);
        const Scan blank = MakeScan(ScanKind::Blank, kDpi, 33, 3);
        SavePng(page, *dir_ / "page.png");
        SavePng(photos, *dir_ / "photos.png");
        SavePng(blank, *dir_ / "blank.png");
        // The bracketed part is libvips' way of giving save options within a file name; the file
        // itself is page.jpg.
        SaveVips(ToVips(page), *dir_ / "page.jpg[Q=90]");
        // A PPM has no field for a resolution, so this input needs one from the command line, as
        // nores.png does.
        SaveVips(ToVips(page), *dir_ / "page.ppm");
        // A black lid: the native detection takes all of it as content.
        ScanSpec plan = MakeScene(ScanKind::Page, kDpi, 1, 35);
        // Only the lid changes between black.png and grey.png; the rest of the plan is the same
        // for both.
        plan.lid = LidTone::Black;
        Scan black;
        ASSERT_TRUE(GenerateScan(plan, &black));
        SavePng(black, *dir_ / "black.png");
        plan.lid = LidTone::Grey;
        Scan grey;
        ASSERT_TRUE(GenerateScan(plan, &grey));
        SavePng(grey, *dir_ / "grey.png");
        // The page again, without a stored resolution.
        WriteFile(*dir_ / "nores.png", WithoutPhys(ReadFile(*dir_ / "page.png")));
        // Three pages in one TIFF: the page, the photos, the blank scan.
        VipsImage* pages[3] = {ToVips(page), ToVips(photos), ToVips(blank)};
        VipsImage* joined = nullptr;
        // With one image across, the three are stacked into a strip 850 pixels wide and 3 x 1170 =
        // 3510 high.
        ASSERT_EQ(vips_arrayjoin(pages, &joined, 3, "across", 1, nullptr), 0);
        // The joined image holds its own references to its inputs, so these can be given up here.
        for (VipsImage* p : pages) g_object_unref(p);
        VipsImage* multi = nullptr;
        // libvips counts resolution in pixels per millimetre: 100 / 25.4 is about 3.94. The copy
        // also gives an image of our own to set the page height on.
        ASSERT_EQ(vips_copy(joined, &multi, "xres", kDpi / 25.4, "yres", kDpi / 25.4, nullptr), 0);
        g_object_unref(joined);
        // The TIFF writer cuts the strip into pages of this height, 3510 / 1170 = 3. Without it
        // the file would hold one tall page.
        vips_image_set_int(multi, "page-height", kHeight);
        SaveVips(multi, *dir_ / "multi.tif");
        // The page and its JPEG cut in half.
        const std::string png = ReadFile(*dir_ / "page.png");
        const std::string jpg = ReadFile(*dir_ / "page.jpg");
        // Half a file still has its header, so it is recognised as PNG or JPEG and the damage
        // shows up only in the image data, which is the reason the row for these files expects.
        WriteFile(*dir_ / "cut.png", png.substr(0, png.size() / 2));
        WriteFile(*dir_ / "cut.jpg", jpg.substr(0, jpg.size() / 2));
        // The list has an empty line in the middle and a carriage return before the last line
        // feed; the rows that use it expect neither to become a name or part of one.
        WriteFile(*dir_ / "list.txt", *dir_ / "page.png\n\n" + *dir_ / "blank.png\r\n");
        // A name cut by a NUL byte would open page.png.
        WriteFile(*dir_ / "nul-list.txt",
                  *dir_ / "page.png" + std::string(1, '\0') + ".jpg\n" + *dir_ / "blank.png\n");

        // The rectangles of this run are the standard for the rows that reach the same images
        // another way, through standard input or as pages of a TIFF. It uses no option that
        // affects detection.
        const RunResult ref = Autocrop({"--json", *dir_ / "page.png", *dir_ / "photos.png"});
        ASSERT_EQ(ref.exitCode, 0) << ref.err;
        const std::vector<Json> lines = JsonLines(ref.out);
        // Both records are indexed just below.
        ASSERT_EQ(lines.size(), 2u);
        page_ = RectOf(lines[0]);
        photos_ = RectOf(lines[1]);
        // The content box is what the library's class gives for the same pixels.
        CImageAutoCrop native;
        ASSERT_TRUE(native.Create(static_cast<unsigned char>(page.channels), page.dpi, 2.0));
        ASSERT_NE(native.Apply(page.pixels.data(), static_cast<unsigned long>(page.width),
                               static_cast<unsigned long>(page.height)),
                  0u);
        // box refers to a member of native, so its values are copied into pageBox_ before native
        // goes out of scope.
        const tagIMAGE_RECT& box = native.getBBox();
        pageBox_ = Rect{box.left, box.top, box.right, box.bottom};
    }
    static void TearDownTestSuite() { delete dir_; }

    static ScratchDir* dir_;
    static Rect page_;  // the rectangles of page.png and photos.png
    static Rect photos_;
    static Rect pageBox_;  // CImageAutoCrop's rectangle of page.png
};
ScratchDir* Commands::dir_ = nullptr;
// Zero until SetUpTestSuite fills them in.
Rect Commands::page_{0, 0, 0, 0};
Rect Commands::photos_{0, 0, 0, 0};
Rect Commands::pageBox_{0, 0, 0, 0};

// Writes width x height + left + top. right and bottom are the last pixels inside, hence the + 1:
// the rectangle 0 0 849 1169 becomes 850x1170+0+0.
std::string Geometry(const Rect& r) {
    return std::to_string(r.right - r.left + 1) + "x" + std::to_string(r.bottom - r.top + 1) + "+" +
           std::to_string(r.left) + "+" + std::to_string(r.top);
}

// For runs that must print one record. Any other number is recorded as a failure and the caller
// goes on with the first record, or with an empty one if there is none, so its own checks still
// run.
Json OnlyLine(const RunResult& r) {
    const std::vector<Json> lines = JsonLines(r.out);
    if (lines.size() != 1) ADD_FAILURE() << "one JSON line expected: " << r.out;
    return lines.empty() ? Json() : lines[0];
}

// Accepts a range of colours round the overlay's blue, not one value: 20, 90, 230 passes, while a
// pure 0, 0, 255 does not, as the second channel must lie between 61 and 129. The image needs at
// least three channels.
bool IsBlue(const Image& im, std::int32_t x, std::int32_t y) {
    return im.at(x, y, 0) < 40 && im.at(x, y, 1) > 60 && im.at(x, y, 1) < 130 &&
           im.at(x, y, 2) > 200;
}

// The default margin of 2 mm in pixels at 100 dpi, about 7.87. It is kept as a fraction because
// margin_px is compared to within 1e-9; rectangles, which are whole pixels, are compared to within
// 1.
const double kItemsMarginPx = 2.0 * kDpi / 25.4;

// Fields in order: name, arguments, standard input, exit status, texts standard output must hold,
// texts standard error must hold, texts it must not hold, files that must exist in $O, and a
// further check or nullptr.
const Row kRows[] = {
    // ---- resolution ----
    {"DefaultDpiOnlyForFilesWithoutOne",
     {"--json", "--default-dpi", "300", "$D/nores.png", "$D/page.png", "$D/page.ppm"},
     "",
     0,
     {},
     {},
     {},
     {},
     [](const RunResult& r, const Dirs&) {
         // --default-dpi fills in for nores.png and page.ppm, which carry no resolution, and
         // leaves page.png at its own 100.
         const std::vector<Json> lines = JsonLines(r.out);
         ASSERT_EQ(lines.size(), 3u);
         EXPECT_EQ(lines[0]["dpi"].number, 300);
         EXPECT_EQ(lines[0]["dpi_source"].string, "default");
         EXPECT_EQ(lines[1]["dpi"].number, kDpi);
         EXPECT_EQ(lines[1]["dpi_source"].string, "file");
         EXPECT_EQ(lines[2]["dpi_source"].string, "default");
     }},
    {"DpiOverridesEveryFile",
     {"--json", "--dpi", "150", "$D/page.png", "$D/nores.png"},
     "",
     0,
     {},
     {},
     {},
     {},
     [](const RunResult& r, const Dirs&) {
         // --dpi replaces the 100 stored in page.png just as it fills the gap in nores.png, and
         // both records name the option as the source.
         for (const Json& line : JsonLines(r.out)) {
             EXPECT_EQ(line["dpi"].number, 150);
             EXPECT_EQ(line["dpi_source"].string, "option");
         }
     }},
    {"DefaultDpiShownInTheTextLine",
     {"--default-dpi", "100", "$D/nores.png"},
     "",
     0,
     {"size 850x1170, 100 dpi (default)"},
     {},
     {},
     {},
     nullptr},
    {"WithoutResolutionTheReasonNamesBothOptions",
     {"$D/nores.png"},
     "",
     1,
     {},
     {"nores.png: no resolution stored in the file; give one with --dpi N or --default-dpi N"},
     {},
     {},
     nullptr},
    {"DpiAndDefaultDpiTogetherAreBadUsage",
     {"--dpi", "100", "--default-dpi", "100", "$D/page.png"},
     "",
     2,
     {},
     {"--default-dpi"},
     {},
     {},
     nullptr},

    // ---- what reaches standard error ----
    {"QuietLeavesOnlyErrors",
     {"-q", "$D/page.png", "$D/missing.png"},
     "",
     1,
     {"page.png: rect "},
     {"missing.png: no such file"},
     {"files:", "done"},
     {},
     nullptr},
    {"VerboseGivesTimesAndStageFigures",
     {"-v", "--content-box", "$D/page.png"},
     "",
     0,
     {},
     {"page.png: read ", ", detect ", ", write ", "working image 637x877", "edge threshold",
      " regions", " accepted"},
     {},
     {},
     nullptr},
    {"VerboseGivesTheLidAndTheItems",
     {"-v", "$D/photos.png"},
     "",
     0,
     {},
     {"lid ", "3 items"},
     {},
     {},
     nullptr},
    {"ProgressBarOnRequestWithRateAndTimeLeft",
     {"--progress", "-j", "1", "$D/page.png", "$D/blank.png", "$D/photos.png"},
     "",
     0,
     {},
     {"[##########....................] 1/3", "/s, ", " left", "\r\033[K"},
     {},
     {},
     nullptr},
    {"NoProgressBarWhenNotATerminal",
     {"$D/page.png", "$D/blank.png"},
     "",
     0,
     {},
     {},
     {"\r", "[#"},
     {},
     nullptr},
    {"NoProgressWinsOverNothing",
     {"--no-progress", "$D/page.png"},
     "",
     0,
     {},
     {},
     {"\r"},
     {},
     nullptr},
    {"SummaryCountsDoneSkippedAndFailed",
     {"$D/page.png", "$D/blank.png", "$D/missing.png"},
     "",
     1,
     {},
     {"autocrop: 3 files: 2 done (1 with content, 1 without), 0 skipped, 1 failed ("},
     {},
     {},
     nullptr},

    // ---- help and version ----
    {"Version", {"--version"}, "", 0, {"autocrop (kel_AutoCrop) 1."}, {}, {}, {}, nullptr},
    {"HelpNamesEveryOption",
     {"--help"},
     "",
     0,
     {"usage: autocrop [options] FILE...", "--dpi N", "--default-dpi N", "--margin MM",
      "--page N|all", "--crop OUT", "--quality Q", "--overlay OUT", "--regions", "--debug-dir DIR",
      "--items", "--content-box", "--split PATTERN", "--json", "--geometry", "-j,--jobs N",
      "--force", "--skip-existing", "-q,--quiet", "-v,--verbose", "--progress,--no-progress",
      "--files-from FILE", "--version", "{page}", "{n}", "exit status",
      // A negated flag's name stands alone, its text on the next line.
      "\n  --progress,--no-progress\n                        a progress bar"},
     {},
     {},
     {},
     nullptr},

    // ---- pipes and lists ----
    {"DashReadsOneImageFromStandardInput",
     {"--json", "-"},
     "page.png",
     0,
     {},
     {},
     {},
     {},
     [](const RunResult& r, const Dirs&) {
         // The pixels are those of page.png, so the rectangle must equal the reference run's; only
         // the reported name differs. The resolution comes from the piped bytes, as no option
         // gives one.
         const Json line = OnlyLine(r);
         EXPECT_EQ(line["file"].string, "-");
         EXPECT_EQ(RectOf(line), Commands::page_);
         EXPECT_EQ(line["dpi"].number, kDpi);
     }},
    {"StandardInputNamedStdinInPatterns",
     {"--crop", "$O/{stem}.crop.{ext}", "-"},
     "page.jpg",
     0,
     {"-: rect "},
     {},
     {},
     {"stdin.crop.jpg"},
     nullptr},
    {"CropDashWritesTheCropToStandardOutput",
     {"--crop", "-", "$D/page.png"},
     "",
     0,
     {},
     {"page.png: rect "},
     {},
     {},
     [](const RunResult& r, const Dirs& d) {
         ASSERT_GE(r.out.size(), 8u);
         // The first eight bytes are the PNG signature. Finding them at the very start shows that
         // no text line was printed ahead of the image; with --crop - the rect line goes to
         // standard error.
         EXPECT_EQ(r.out.substr(0, 8), std::string("\x89PNG\r\n\x1a\n", 8));
         // The bytes are stored in $O first because the loader takes a path.
         WriteFile(d.out + "/piped.png", r.out);
         const Image crop = MustLoad(d.out + "/piped.png");
         EXPECT_EQ(crop.width, Commands::page_.right - Commands::page_.left + 1);
         EXPECT_EQ(crop.height, Commands::page_.bottom - Commands::page_.top + 1);
     }},
    {"CropDashAndStdinInBothDirections",
     {"--crop", "-", "-q", "-"},
     "page.png",
     0,
     {},
     {},
     {"rect"},
     {},
     [](const RunResult& r, const Dirs&) {
         // The input here has no name to take a format from, and the crop still comes out as PNG,
         // the format of the piped file.
         EXPECT_EQ(r.out.substr(0, 4), std::string("\x89PNG", 4));
     }},
    {"CropDashTakesOneInputOnly",
     {"--crop", "-", "$D/page.png", "$D/blank.png"},
     "",
     2,
     {},
     {"standard output takes the crop of one image"},
     {},
     {},
     nullptr},
    {"GarbageOnStandardInput",
     {"-"},
     "list.txt",
     1,
     {},
     {"autocrop: -: not an image file"},
     {},
     {},
     nullptr},
    {"NothingOnStandardInput", {"-"}, "", 1, {}, {"autocrop: -: empty file"}, {}, {}, nullptr},
    {"StandardInputOnlyOnce", {"-", "-"}, "page.png", 2, {}, {"only once"}, {}, {}, nullptr},
    {"FilesFromAList",
     {"--json", "--files-from", "$D/list.txt"},
     "",
     0,
     {},
     {},
     {},
     {},
     [](const RunResult& r, const Dirs& d) {
         // list.txt has three lines, one of them empty, so two records mean that the empty line
         // was passed over. The second name matches only if its carriage return has been removed.
         const std::vector<Json> lines = JsonLines(r.out);
         ASSERT_EQ(lines.size(), 2u);
         EXPECT_EQ(lines[0]["file"].string, d.in + "/page.png");
         EXPECT_EQ(lines[1]["file"].string, d.in + "/blank.png");
     }},
    {"FilesFromStandardInputAfterTheCommandLine",
     {"--json", "$D/photos.png", "--files-from", "-"},
     "list.txt",
     0,
     {},
     {},
     {},
     {},
     [](const RunResult& r, const Dirs& d) {
         // One file from the command line and two from the list: the command line's comes first,
         // then the list's in its own order, so blank.png is third.
         const std::vector<Json> lines = JsonLines(r.out);
         ASSERT_EQ(lines.size(), 3u);
         EXPECT_EQ(lines[0]["file"].string, d.in + "/photos.png");
         EXPECT_EQ(lines[2]["file"].string, d.in + "/blank.png");
     }},
    {"FilesFromAListWithANulByte",
     {"--files-from", "$D/nul-list.txt"},
     "",
     2,
     {},
     {"line 1 holds a NUL byte"},
     {},
     {},
     nullptr},
    {"FilesFromAMissingList",
     {"--files-from", "$D/nothing.txt"},
     "",
     2,
     {},
     {"cannot read the list"},
     {},
     {},
     nullptr},

    // ---- what the lines say ----
    {"GeometryInImageMagicksForm",
     {"--geometry", "$D/page.png", "$D/blank.png"},
     "",
     0,
     {},
     {},
     {},
     {},
     [](const RunResult& r, const Dirs&) {
         const std::vector<std::string> lines = r.outLines();
         ASSERT_EQ(lines.size(), 2u);
         // The rectangle is built with the same inclusive + 1 as the crop's size, so the text
         // gives the crop that would be cut out.
         EXPECT_NE(lines[0].find(", geometry " + Geometry(Commands::page_)), std::string::npos)
             << lines[0];
         // Nothing found: the crop is the whole image.
         EXPECT_NE(lines[1].find(", geometry 850x1170+0+0"), std::string::npos) << lines[1];
     }},
    // The README's folder command: the page on every lid, nothing on a blank scan.
    {"TheFolderCommandFindsThePageOnEveryLid",
     {"--default-dpi", "300", "--crop", "$O/", "--overlay", "$O/", "$D/page.png", "$D/grey.png",
      "$D/black.png", "$D/blank.png"},
     "",
     0,
     {"page.png: rect ", "grey.png: rect ", "black.png: rect ",
      "blank.png: no content found, size 850x1170, 100 dpi, crop "},
     {"4 files: 4 done (3 with content, 1 without)"},
     {},
     {"page.crop.png", "grey.crop.png", "black.crop.png", "blank.crop.png", "black.overlay.png"},
     [](const RunResult& r, const Dirs& d) {
         for (const std::string& line : r.outLines()) {
             // The three scans with a page must report a single item; the blank one has none to
             // list and is left out.
             if (line.find("blank.png") == std::string::npos) {
                 EXPECT_NE(line.find(", 1 item: #1 "), std::string::npos) << line;
             }
         }
         // The page's crop, not the whole black scan.
         const Image crop = MustLoad(d.out + "/black.crop.png");
         // The limits are 765 and 1053 pixels. A crop that took in the whole black scan would be
         // 850 x 1170 and fail both.
         EXPECT_LT(crop.width, kWidth * 9 / 10);
         EXPECT_LT(crop.height, kHeight * 9 / 10);
     }},
    {"ABlackLidGivesThePage",
     {"$D/black.png"},
     "",
     0,
     {"black.png: rect ", ", 1 item: #1 "},
     {},
     {},
     {},
     nullptr},
    {"NoContentSaidSo",
     {"$D/blank.png"},
     "",
     0,
     {"blank.png: no content found, size 850x1170, 100 dpi"},
     {},
     {},
     {},
     nullptr},
    // The library's rectangle, as CImageAutoCrop gives it.
    {"ContentBoxOfABlackLidIsTheWholeImage",
     {"--content-box", "$D/black.png"},
     "",
     0,
     {"black.png: whole image (rect 0 0 849 1169)"},
     {},
     {},
     {},
     nullptr},
    {"ContentBoxSaysNoContentWithTheLibrarysRectangle",
     {"--content-box", "$D/blank.png"},
     "",
     0,
     {"blank.png: no content found (rect "},
     {},
     {},
     {},
     nullptr},
    {"ContentBoxRecordsTheLibrarysRectangle",
     {"--json", "--content-box", "$D/page.png", "$D/black.png", "$D/blank.png"},
     "",
     0,
     {},
     {},
     {},
     {},
     [](const RunResult& r, const Dirs&) {
         const std::vector<Json> lines = JsonLines(r.out);
         ASSERT_EQ(lines.size(), 3u);
         for (const Json& line : lines) {
             EXPECT_EQ(line["detection"].string, "content-box");
             EXPECT_FALSE(line.has("items"));
             // About 5.91 pixels: 2 mm counted at 75 dpi, although the files are at 100. The
             // items' margin, by contrast, is counted at the file's resolution and comes to 7.87.
             EXPECT_NEAR(line["margin_px"].number, 2.0 * 75 / 25.4, 1e-9);
         }
         // The tool has to pass on the rectangle the library's class gave in set-up for the same
         // pixels, with nothing added or cut.
         EXPECT_EQ(RectOf(lines[0]), Commands::pageBox_);
         EXPECT_EQ(lines[1]["content"].string, "whole");
         EXPECT_EQ(lines[2]["content"].string, "none");
     }},
    {"ContentBoxAndItemsExcludeEachOther",
     {"--content-box", "--items", "$D/page.png"},
     "",
     2,
     {},
     {"--content-box"},
     {},
     {},
     nullptr},
    {"ContentBoxHasNoItemsToSplit",
     {"--content-box", "--split", "$O/", "$D/photos.png"},
     "",
     2,
     {},
     {"--split writes the items; --content-box has one rectangle and no items"},
     {},
     {},
     nullptr},
    // A margin that shrinks everything away is said, not reported as a blank scan.
    {"MarginThatRemovesTheItems",
     {"--margin", "-500", "$D/page.png", "$D/blank.png"},
     "",
     1,
     {"blank.png: no content found"},
     {"page.png: --margin -500 mm removes the whole rectangle: the items' union is "},
     {},
     {},
     nullptr},
    {"MarginThatRemovesTheContentBox",
     {"--content-box", "--margin", "-500", "$D/page.png"},
     "",
     1,
     {},
     {"page.png: --margin -500 mm removes the whole rectangle: the content box is "},
     {},
     {},
     nullptr},
    {"MarginThatShrinksLeavesAPart",
     {"--json", "--margin", "-5", "$D/page.png"},
     "",
     0,
     {},
     {},
     {},
     {},
     [](const RunResult& r, const Dirs&) {
         // 2 mm outside the items by default, 5 mm inside now: 7 mm a side.
         const Rect rect = RectOf(OnlyLine(r));
         // A margin is 2 mm or kItemsMarginPx, so 7 mm are 3.5 of them, about 27.6 pixels.
         const double shift = 3.5 * kItemsMarginPx;
         EXPECT_NEAR(static_cast<double>(rect.left - Commands::page_.left), shift, 1.0);
         // The difference is turned round for the bottom, which moves up as the left side moves
         // right, so both shifts are positive.
         EXPECT_NEAR(static_cast<double>(Commands::page_.bottom - rect.bottom), shift, 1.0);
     }},
    {"JsonRecordsCarryEveryKey",
     {"--json", "$D/page.png", "$D/black.png", "$D/blank.png", "$D/missing.png"},
     "",
     1,
     {},
     {},
     {},
     {},
     [](const RunResult& r, const Dirs&) {
         const std::vector<Json> lines = JsonLines(r.out);
         // The missing file gets a record too, in its place in the input order, although the run
         // ends with status 1.
         ASSERT_EQ(lines.size(), 4u);
         for (const Json& line : lines)
             for (const char* key : {"file", "page", "width", "height", "dpi", "dpi_source",
                                     "detection", "rect", "content", "found", "crop_size",
                                     "margin_px", "ms", "crop", "overlay", "items", "split"})
                 EXPECT_TRUE(line.has(key)) << key << " missing in " << line["file"].string;
         EXPECT_EQ(lines[0]["detection"].string, "items");
         EXPECT_EQ(lines[0]["content"].string, "found");
         EXPECT_EQ(lines[0]["page"].number, 0);
         EXPECT_EQ(lines[0]["crop_size"].array.at(0).number,
                   Commands::page_.right - Commands::page_.left + 1);
         EXPECT_NEAR(lines[0]["margin_px"].number, kItemsMarginPx, 1e-9);
         // No --crop was given, so the key is there with null as its value.
         EXPECT_EQ(lines[0]["crop"].type, Json::Null);
         EXPECT_EQ(lines[0]["items"].array.size(), 1u);
         // The page on the black lid, not the whole scan.
         EXPECT_EQ(lines[1]["content"].string, "found");
         EXPECT_TRUE(lines[1]["found"].boolean);
         EXPECT_EQ(lines[2]["content"].string, "none");
         EXPECT_FALSE(lines[2]["found"].boolean);
         // With nothing found the crop is the whole scan, so crop_size gives the full 850 x 1170,
         // not zero.
         EXPECT_EQ(lines[2]["crop_size"].array.at(0).number, kWidth);
         EXPECT_EQ(lines[2]["crop_size"].array.at(1).number, kHeight);
         // For a file that could not be read the reason is in error, and the figures that would
         // have come from the image are null. The keys themselves stay, as the loop above has
         // checked.
         EXPECT_EQ(lines[3]["error"].string, "no such file");
         for (const char* key :
              {"width", "dpi", "dpi_source", "rect", "content", "crop_size", "margin_px", "ms"})
             EXPECT_EQ(lines[3][key].type, Json::Null) << key;
     }},

    // ---- overlay and quality ----
    {"OverlayJpegIsAJpeg",
     {"--json", "--overlay", "$O/o.jpg", "$D/page.png"},
     "",
     0,
     {},
     {},
     {},
     {"o.jpg"},
     [](const RunResult& r, const Dirs& d) {
         EXPECT_EQ(OnlyLine(r)["overlay"].string, d.out + "/o.jpg");
         // These three bytes open every JPEG file; the loader's name below then confirms that the
         // whole file decodes as one.
         EXPECT_EQ(ReadFile(d.out + "/o.jpg").substr(0, 3), "\xff\xd8\xff");
         EXPECT_EQ(MustLoad(d.out + "/o.jpg").loader, "jpegload");
     }},
    {"OverlayFolderStaysPng",
     {"--overlay", "$O/", "$D/page.png"},
     "",
     0,
     {},
     {},
     {},
     {"page.overlay.png"},
     nullptr},
    {"OverlayOfAnotherKindIsRefused",
     {"--overlay", "$O/o.gif", "$D/page.png"},
     "",
     2,
     {},
     {"--overlay", "PNG, JPEG, TIFF or WebP"},
     {},
     {},
     nullptr},
    {"QualityForLossyCrops",
     {"--crop", "$O/q95.jpg", "$D/page.jpg"},
     "",
     0,
     {},
     {},
     {},
     {"q95.jpg"},
     [](const RunResult&, const Dirs& d) {
         // The row's own run wrote q95.jpg without a quality option. This second run crops the
         // same input at quality 10 into the same folder, so the two files differ in that setting
         // alone.
         const RunResult low =
             Autocrop({"--quality", "10", "--crop", d.out + "/q10.jpg", d.in + "/page.jpg"});
         ASSERT_EQ(low.exitCode, 0) << low.err;
         // The low quality must give less than half the bytes, which rules out an option that is
         // accepted but has no effect.
         EXPECT_LT(ReadFile(d.out + "/q10.jpg").size() * 2, ReadFile(d.out + "/q95.jpg").size());
         // Quality may change the coding but not the rectangle, so both crops have the same size.
         const Image a = MustLoad(d.out + "/q10.jpg"), b = MustLoad(d.out + "/q95.jpg");
         EXPECT_EQ(a.width, b.width);
         EXPECT_EQ(a.height, b.height);
     }},
    {"DpiThatIsNotAWholeNumber",
     {"--dpi", "300.5", "$D/page.png"},
     "",
     2,
     {},
     {"--dpi: expects a whole number of dots per inch, 1 to 4294967295 (not 300.5)"},
     {},
     {},
     nullptr},
    {"DpiThatIsNotANumber",
     {"--default-dpi", "abc", "$D/page.png"},
     "",
     2,
     {},
     {"--default-dpi: expects a whole number of dots per inch, 1 to 4294967295 (not abc)"},
     {},
     {},
     nullptr},
    // One reason per file, the same alone and beside another file.
    {"TruncatedFilesSayItAlikeWhateverTheWorkers",
     {"-j", "2", "$D/cut.png", "$D/cut.jpg"},
     "",
     1,
     {},
     {"cut.png: truncated or damaged PNG file (image data)\n",
      "cut.jpg: truncated or damaged JPEG file (image data)\n"},
     {},
     {},
     [](const RunResult& r, const Dirs& d) {
         for (const char* name : {"cut.png", "cut.jpg"}) {
             // Each file is run again on its own with one job, and its first error line must
             // appear whole in the output of the run with two jobs. The line feed is included so
             // that a longer reason starting the same way does not match.
             const RunResult alone = Autocrop({"-j", "1", d.in + "/" + name});
             ASSERT_FALSE(alone.errLines().empty());
             EXPECT_NE(r.err.find(alone.errLines()[0] + "\n"), std::string::npos)
                 << alone.err << r.err;
         }
     }},
    {"QualityOutOfRange",
     {"--quality", "0", "$D/page.png"},
     "",
     2,
     {},
     {"--quality"},
     {},
     {},
     nullptr},

    // ---- pages ----
    {"EveryPageOfATiff",
     {"--json", "--page", "all", "--crop", "$O/{stem}-{page}.{ext}", "$D/multi.tif", "$D/page.png"},
     "",
     0,
     {},
     {"4 pages: 4 done"},
     {},
     {"multi-0.tif", "multi-1.tif", "multi-2.tif", "page-0.png"},
     [](const RunResult& r, const Dirs& d) {
         const std::vector<Json> lines = JsonLines(r.out);
         // Three pages of multi.tif and the single one of page.png, in that order.
         ASSERT_EQ(lines.size(), 4u);
         for (int i = 0; i < 3; ++i) {
             EXPECT_EQ(lines[static_cast<std::size_t>(i)]["file"].string, d.in + "/multi.tif");
             // Pages are numbered from 0, in the records as in the file names multi-0.tif to
             // multi-2.tif.
             EXPECT_EQ(lines[static_cast<std::size_t>(i)]["page"].number, i);
         }
         // The first two pages hold the pixels of page.png and photos.png, so they must give the
         // same rectangles as those files did in the reference run.
         EXPECT_EQ(RectOf(lines[0]), Commands::page_);
         EXPECT_EQ(RectOf(lines[1]), Commands::photos_);
         EXPECT_EQ(lines[2]["content"].string, "none");
         EXPECT_EQ(lines[3]["page"].number, 0);
         EXPECT_EQ(MustLoad(d.out + "/multi-2.tif").width, kWidth);  // the whole page kept
     }},
    {"EveryPageTextLinesNameThePage",
     {"--page", "all", "$D/multi.tif"},
     "",
     0,
     {"multi.tif[0]: rect ", "multi.tif[1]: rect ", "multi.tif[2]: no content found"},
     {},
     {},
     {},
     nullptr},
    {"EveryPageFolderOutputsNumberThePages",
     {"--page", "all", "--overlay", "$O/", "$D/multi.tif"},
     "",
     0,
     {},
     {},
     {},
     {"multi-0.overlay.png", "multi-1.overlay.png", "multi-2.overlay.png"},
     nullptr},
    {"EveryPageNeedsPageInThePattern",
     {"--page", "all", "--crop", "$O/{stem}.{ext}", "$D/multi.tif"},
     "",
     2,
     {},
     {"{page}"},
     {},
     {},
     nullptr},
    {"PageFieldOnlyWithEveryPage",
     {"--crop", "$O/{stem}-{page}.{ext}", "$D/page.png"},
     "",
     2,
     {},
     {"unknown placeholder {page}"},
     {},
     {},
     nullptr},
    {"PageWordOtherThanAll",
     {"--page", "every", "$D/multi.tif"},
     "",
     2,
     {},
     {"--page"},
     {},
     {},
     nullptr},

    // ---- items ----
    {"ItemsListEveryPhoto",
     {"--json", "--items", "$D/photos.png"},
     "",
     0,
     {},
     {},
     {},
     {},
     [](const RunResult& r, const Dirs&) {
         const Json line = OnlyLine(r);
         EXPECT_EQ(line["content"].string, "found");
         EXPECT_NEAR(line["margin_px"].number, kItemsMarginPx, 1e-9);
         ASSERT_EQ(line["items"].type, Json::Array);
         // The scan was generated with three photos. The number is asserted because the union
         // worked out below would mean nothing with one missing.
         ASSERT_EQ(line["items"].array.size(), 3u) << r.out;
         // No --split was given, so there are no files to list.
         EXPECT_EQ(line["split"].array.size(), 0u);
         // rect is the union of the boxes widened by the margin (in dpi terms).
         std::int64_t l = kWidth, t = kHeight, rr = 0, b = 0;
         // The union starts inside out, with left and top at the far edges and right and bottom at
         // 0, so that the first box replaces all four values.
         for (const Json& item : line["items"].array) {
             ASSERT_EQ(item["corners"].array.size(), 4u);
             for (const Json& c : item["corners"].array) ASSERT_EQ(c.array.size(), 2u);
             // The range is open at -45 and closed at 45: a rectangle turned by 45 degrees looks
             // the same as one turned by -45, and this leaves one value for it.
             EXPECT_GT(item["angle"].number, -45.0);
             EXPECT_LE(item["angle"].number, 45.0);
             EXPECT_GE(item["score"].number, 0.0);
             EXPECT_LE(item["score"].number, 1.0);
             EXPECT_EQ(item["touches_border"].type, Json::Bool);
             EXPECT_TRUE(item["basis"].string == "edges" || item["basis"].string == "content")
                 << item["basis"].string;
             const std::vector<Json>& box = item["box"].array;
             ASSERT_EQ(box.size(), 4u);
             l = std::min(l, static_cast<std::int64_t>(box[0].number));
             t = std::min(t, static_cast<std::int64_t>(box[1].number));
             rr = std::max(rr, static_cast<std::int64_t>(box[2].number));
             b = std::max(b, static_cast<std::int64_t>(box[3].number));
         }
         const Rect rect = RectOf(line);
         const double m = kItemsMarginPx;
         // Each side must lie one margin, about 7.87 pixels, outside the union. The tolerance of 1
         // allows for rounding to whole pixels. The subtractions are ordered so that outward is
         // positive on all four sides.
         EXPECT_NEAR(static_cast<double>(l - rect.left), m, 1.0) << ToString(rect);
         EXPECT_NEAR(static_cast<double>(t - rect.top), m, 1.0) << ToString(rect);
         EXPECT_NEAR(static_cast<double>(rect.right - rr), m, 1.0) << ToString(rect);
         EXPECT_NEAR(static_cast<double>(rect.bottom - b), m, 1.0) << ToString(rect);
     }},
    {"ItemsInTheTextLine",
     {"$D/photos.png"},
     "",
     0,
     {"photos.png: rect ", ", 3 items: #1 ", ", #3 "},
     {},
     {},
     {},
     nullptr},
    {"ItemsOnABlankScan",
     {"--json", "$D/blank.png"},
     "",
     0,
     {},
     {},
     {},
     {},
     [](const RunResult& r, const Dirs&) {
         // Finding nothing is a result and not an error: the run ends with status 0 and still
         // prints its record, with no items in it.
         const Json line = OnlyLine(r);
         EXPECT_EQ(line["content"].string, "none");
         EXPECT_FALSE(line["found"].boolean);
         EXPECT_EQ(line["items"].array.size(), 0u);
     }},
    {"ItemsOverlayDrawsEachItem",
     {"--overlay", "$O/o.png", "$D/photos.png"},
     "",
     0,
     {},
     {},
     {},
     {"o.png"},
     [](const RunResult&, const Dirs& d) {
         const Image im = MustLoad(d.out + "/o.png");
         std::int64_t blue = 0;
         for (std::int32_t y = 0; y < im.height; ++y)
             for (std::int32_t x = 0; x < im.width; ++x) blue += IsBlue(im, x, y) ? 1 : 0;
         // The limit is 1200 pixels, an average of 100 for each of the twelve sides, which is one
         // inch at this resolution. An outline round a single photo is unlikely to reach it, while
         // lines along all three do.
         EXPECT_GT(blue, 3 * 4 * 100);  // four sides of three items
     }},
    {"SplitWritesOneFilePerItem",
     {"--json", "--split", "$O/", "$D/photos.png"},
     "",
     0,
     {},
     {},
     {},
     {"photos-1.png", "photos-2.png", "photos-3.png"},
     [](const RunResult& r, const Dirs& d) {
         const Json line = OnlyLine(r);
         ASSERT_EQ(line["split"].array.size(), 3u);
         EXPECT_EQ(line["split"].array[0].string, d.out + "/photos-1.png");
         // Counting the folder's entries shows that the three items are all that was written: no
         // crop, no overlay and no fourth item.
         EXPECT_EQ(ListDir(d.out).size(), 3u);
         const Image item = MustLoad(d.out + "/photos-1.png");
         EXPECT_EQ(item.loader, "pngload");
         EXPECT_EQ(item.bands, 3);
         // libvips gives the resolution in pixels per millimetre, so it is multiplied by 25.4 to
         // get dpi. The item must carry on the scan's 100; the tolerance covers the rounding of
         // the stored value.
         EXPECT_NEAR(item.xres * 25.4, kDpi, 0.01);
     }},
    {"SplitNeedsTheItemNumber",
     {"--split", "$O/item.png", "$D/photos.png"},
     "",
     2,
     {},
     {"{n}"},
     {},
     {},
     nullptr},
    {"SplitNamedJpegWritesJpeg",
     {"--split", "$O/{stem}-{n}.jpg", "$D/photos.png"},
     "",
     0,
     {},
     {},
     {},
     {"photos-1.jpg", "photos-2.jpg", "photos-3.jpg"},
     [](const RunResult&, const Dirs& d) {
         // The input is a PNG, so the format must have come from the .jpg in the pattern.
         EXPECT_EQ(MustLoad(d.out + "/photos-1.jpg").loader, "jpegload");
     }},
    {"DebugDirBelongsToTheContentBox",
     {"--debug-dir", "$O/dbg", "$D/photos.png"},
     "",
     2,
     {},
     {"--debug-dir shows the content box's stages: add --content-box"},
     {},
     {},
     nullptr},
    {"RegionsBelongToTheContentBox",
     {"--overlay", "$O/o.png", "--regions", "$D/photos.png"},
     "",
     2,
     {},
     {"--regions draws the content box's regions: add --content-box"},
     {},
     {},
     nullptr},

    // ---- the debug dump is the printed run ----
    {"DebugTraceEndsWithThePrintedRectangle",
     {"--json", "--content-box", "--debug-dir", "$O/dbg", "$D/photos.png"},
     "",
     0,
     {},
     {},
     {},
     {"dbg/photos.trace.txt", "dbg/photos.fitted.png"},
     [](const RunResult& r, const Dirs& d) {
         const Rect rect = RectOf(OnlyLine(r));
         const std::string trace = ReadFile(d.out + "/dbg/photos.trace.txt");
         // The line feeds on both sides make this match a whole line, so a rectangle that only
         // starts with the same digits does not pass.
         EXPECT_NE(trace.find("\nrect " + ToString(rect) + " found=1\n"), std::string::npos);
         // The driver's own bounds line (left, right, top, bottom) of the same run.
         EXPECT_NE(
             trace.find("\nbounds " + std::to_string(rect.left) + " " + std::to_string(rect.right) +
                        " " + std::to_string(rect.top) + " " + std::to_string(rect.bottom) + "\n"),
             std::string::npos)
             << trace.substr(trace.size() > 400 ? trace.size() - 400 : 0);
     }},
};

// Carries out one row: puts the folders into the arguments, runs the tool once, compares the
// general fields, then calls the row's own check. Nearly everything here is an EXPECT, so one
// failing run reports all that is wrong with it at once.
TEST_P(Commands, PrintsAndWritesWhatItShould) {
    const Row& row = GetParam();
    ScratchDir out;
    const Dirs dirs{dir_->path(), out.path()};
    std::vector<std::string> args;
    for (const std::string& a : row.args) args.push_back(Replace(a, dirs));
    // Without a named input the tool reads from /dev/null, so a row that uses - by itself sees an
    // empty file and does not wait for a terminal.
    const std::string input = *row.stdinFile ? dirs.in + "/" + row.stdinFile : "/dev/null";
    const RunResult r = Autocrop(args, input);
    EXPECT_EQ(r.exitCode, row.exitCode) << r.out.substr(0, 2000) << r.err;
    for (const std::string& s : row.outHas)
        EXPECT_NE(r.out.find(Replace(s, dirs)), std::string::npos) << "stdout lacks " << s << ":\n"
                                                                   << r.out;
    for (const std::string& s : row.errHas)
        EXPECT_NE(r.err.find(Replace(s, dirs)), std::string::npos) << "stderr lacks " << s << ":\n"
                                                                   << r.err;
    // These texts are not passed through Replace, so a row cannot use $D or $O in them.
    for (const std::string& s : row.errLacks)
        EXPECT_EQ(r.err.find(s), std::string::npos) << "stderr holds " << s << ":\n" << r.err;
    for (const std::string& f : row.files) EXPECT_TRUE(FileExists(dirs.out + "/" + f)) << f;
    // The check gets both folders and may run the tool again or add files to $O. The search for
    // temporary files comes after it, so it covers those runs too.
    if (row.check) row.check(r, dirs);
    // No temporary file is ever left.
    for (const std::string& name : ListDir(dirs.out)) EXPECT_NE(name[0], '.') << name;
}

// The row's name becomes the end of the test's name, so it has to be unique in the table and
// limited to letters, digits and underscores. It is also what a single row is picked by in a test
// filter.
INSTANTIATE_TEST_SUITE_P(Autocrop, Commands, ::testing::ValuesIn(kRows),
                         [](const ::testing::TestParamInfo<Row>& row) {
                             return std::string(row.param.name);
                         });

}  // namespace
