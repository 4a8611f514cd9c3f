// autocrop's outputs: the text and JSON lines, the crop (size, pixels, format
// and resolution against the rectangle), the overlay preview and the debug
// dump.
#include <gtest/gtest.h>
#include <vips/vips.h>

#include <cmath>

#include "ToolTestSupport.h"
#include "tools/common/FileFacts.h"

namespace {

// Runs autocrop on generated scans and checks what it writes: report lines, crops, overlays, debug
// images and the formats chosen for them. Two fixtures each keep one folder of inputs for their
// whole suite, while a test writes its results to a scratch folder of its own. Most image checks
// follow one path: the JSON line supplies the rectangle, the written file is loaded back, and its
// pixels are compared with the source at that offset. Rectangles include their last row and
// column, so a size is always the difference plus one.
class Outputs : public ::testing::Test {
public:
    static void SetUpTestSuite() {
        dir_ = new ScratchDir();
        SavePng(MakeScan(ScanKind::Page, 100, 31, 3), *dir_ / "page.png");
        SavePng(MakeScan(ScanKind::Photos, 100, 32, 3, 3), *dir_ / "photos.png");
        SavePng(MakeScan(ScanKind::Blank, 100, 33, 3), *dir_ / "blank.png");
        // Scanned at 300 dpi so that it exceeds the overlay's size limit; the three scans at 100
        // dpi stay below it.
        SavePng(MakeScan(ScanKind::Page, 300, 34, 1), *dir_ / "big.png");
    }
    static void TearDownTestSuite() { delete dir_; }
    static ScratchDir* dir_;
};
ScratchDir* Outputs::dir_ = nullptr;

// Reports a failed load without ending the test, since a fatal GoogleTest assertion is only
// allowed in functions returning void. The caller goes on with whatever the image then holds.
Image MustLoad(const std::string& path) {
    Image image;
    std::string error;
    if (!LoadImage(path, &image, &error)) ADD_FAILURE() << path << ": " << error;
    return image;
}

// Every pixel of `crop` equals the source pixel at the rectangle's offset.
void ExpectCropOf(const Image& source, const Image& crop, const Rect& rect) {
    // The shape is asserted before any pixel is read, so the loops below cannot run past either
    // image because of a size mismatch. A failed assertion leaves only this helper, not the test
    // that called it.
    ASSERT_EQ(crop.width, rect.right - rect.left + 1);
    ASSERT_EQ(crop.height, rect.bottom - rect.top + 1);
    ASSERT_EQ(crop.bands, source.bands);
    // Sample depth has to agree too, as 8-bit and 16-bit values are not comparable directly.
    ASSERT_EQ(crop.sixteen, source.sixteen);
    // Differences are counted and reported once; an expectation per sample could print a message
    // for each of about three million samples on a full page.
    std::int64_t differing = 0;
    for (std::int32_t y = 0; y < crop.height; ++y)
        for (std::int32_t x = 0; x < crop.width; ++x)
            for (std::int32_t b = 0; b < crop.bands; ++b)
                if (crop.at(x, y, b) != source.at(x + static_cast<std::int32_t>(rect.left),
                                                  y + static_cast<std::int32_t>(rect.top), b))
                    ++differing;
    EXPECT_EQ(differing, 0) << "pixels differing from the source inside " << ToString(rect);
}

TEST_F(Outputs, JsonLinesCarryEveryKeyWithItsType) {
    // The missing file stands between two good ones, so the third line proves that a failure does
    // not stop the run.
    const RunResult r = Autocrop({"--json", "--content-box", *dir_ / "page.png",
                                  *dir_ / "missing.png", *dir_ / "blank.png"});
    EXPECT_EQ(r.exitCode, 1);  // one file failed
    const std::vector<Json> lines = JsonLines(r.out);
    ASSERT_EQ(lines.size(), 3u) << r.out;
    for (const Json& line : lines) {
        EXPECT_EQ(line.type, Json::Object);
        // These keys are required in every line, the failed file's included, so a reader of the
        // output need not test for them.
        for (const char* key : {"file", "width", "height", "dpi", "rect", "found", "ms"})
            EXPECT_TRUE(line.has(key)) << key << " missing in a line";
    }
    // In input order.
    EXPECT_EQ(lines[0]["file"].string, *dir_ / "page.png");
    EXPECT_EQ(lines[1]["file"].string, *dir_ / "missing.png");
    EXPECT_EQ(lines[2]["file"].string, *dir_ / "blank.png");

    const Json& ok = lines[0];
    EXPECT_EQ(ok["width"].number, 850);
    EXPECT_EQ(ok["height"].number, 1170);
    EXPECT_EQ(ok["dpi"].number, 100);
    EXPECT_EQ(ok["found"].type, Json::Bool);
    EXPECT_TRUE(ok["found"].boolean);
    EXPECT_EQ(ok["ms"].type, Json::Number);
    EXPECT_GE(ok["ms"].number, 0.0);
    EXPECT_FALSE(ok.has("error"));
    const Rect rect = RectOf(ok);
    EXPECT_LE(0, rect.left);
    EXPECT_LE(rect.left, rect.right);
    // The last valid column of an image 850 wide is 849.
    EXPECT_LE(rect.right, 849);
    EXPECT_LE(0, rect.top);
    EXPECT_LE(rect.top, rect.bottom);
    EXPECT_LE(rect.bottom, 1169);

    const Json& failed = lines[1];
    EXPECT_EQ(failed["error"].type, Json::String);
    EXPECT_NE(failed["error"].string.find("no such file"), std::string::npos);
    EXPECT_FALSE(failed["found"].boolean);
    // A file that could not be read has a null rectangle, which keeps it apart from a blank page,
    // whose rectangle exists but is inverted.
    EXPECT_EQ(failed["rect"].type, Json::Null);

    // Finding nothing is no failure: the rectangle is inverted and found false.
    const Json& blank = lines[2];
    EXPECT_FALSE(blank.has("error"));
    EXPECT_FALSE(blank["found"].boolean);
    const Rect inverted = RectOf(blank);
    // Inversion along one axis is enough to make the rectangle empty.
    EXPECT_TRUE(inverted.left > inverted.right || inverted.top > inverted.bottom)
        << ToString(inverted);
}

TEST_F(Outputs, TextLineNamesFileRectangleSizeAndResolution) {
    const RunResult json = Autocrop({"--json", "--content-box", *dir_ / "page.png"});
    // The expected rectangle comes from a JSON run with the same options, so this test checks the
    // text layout and not the detection.
    const Rect rect = RectOf(JsonLines(json.out).at(0));
    const RunResult r = Autocrop({"--content-box", *dir_ / "page.png"});
    ASSERT_EQ(r.exitCode, 0) << r.err;
    // Exactly one line on standard output for one file: the summary must stay on standard error,
    // where it cannot mix with the records.
    ASSERT_EQ(r.outLines().size(), 1u) << r.out;
    EXPECT_EQ(r.outLines()[0],
              *dir_ / "page.png" + ": rect " + ToString(rect) + ", size 850x1170, 100 dpi");
    // A summary on standard error.
    EXPECT_NE(r.err.find("1 file"), std::string::npos) << r.err;

    const RunResult blank = Autocrop({*dir_ / "blank.png"});
    // A blank page is a normal result in text mode as well, so the exit code stays 0.
    ASSERT_EQ(blank.exitCode, 0) << blank.err;
    EXPECT_NE(blank.out.find("no content found"), std::string::npos) << blank.out;
}

// A name with a line end or another control character would break the text
// output into lines that are not records (or drive the terminal): the text
// lines and the messages show it with backslash escapes, the JSON records as
// JSON strings. Each name is a file of its own, cropped into a folder so
// that the crop's name holds the same bytes.
TEST_F(Outputs, TextOutputEscapesControlCharactersInNames) {
    // Characters with a C escape letter are shown by it, others as three octal digits: 0x1b is 033
    // and 0x7f is 177. The backslash is doubled, so a shown name cannot be mistaken for an escaped
    // control character.
    const struct {
        const char* name;
        const char* shown;
    } cases[] = {
        {"line\nend.png", "line\\nend.png"}, {"tab\there.png", "tab\\there.png"},
        {"return\r.png", "return\\r.png"},   {"back\\slash.png", "back\\\\slash.png"},
        {"bell\a.png", "bell\\a.png"},       {"esc\x1b[31m.png", "esc\\033[31m.png"},
        {"del\x7f.png", "del\\177.png"},
    };
    ScratchDir work;
    const std::string page = ReadFile(*dir_ / "page.png");
    for (const auto& c : cases) {
        SCOPED_TRACE(c.shown);
        const std::string input = work / c.name;
        WriteFile(input, page);
        // Drops the four characters of ".png", from the raw name and the shown one alike, to build
        // the crop's name in both forms.
        const std::string stem = std::string(c.name).substr(0, std::string(c.name).size() - 4);
        const std::string shownStem =
            std::string(c.shown).substr(0, std::string(c.shown).size() - 4);
        // The trailing slash marks a folder, in which the crop gets the default name: stem,
        // ".crop" and extension.
        const RunResult r = Autocrop({"--crop", work / "out/", input});
        ASSERT_EQ(r.exitCode, 0) << r.err;
        ASSERT_EQ(r.outLines().size(), 1u) << r.out;
        const std::string line = r.outLines()[0];
        // Position 0, so the record starts with the escaped path and nothing comes before it.
        EXPECT_EQ(line.find(work / c.shown + ": rect "), 0u) << line;
        EXPECT_NE(line.find(", crop " + work / ("out/" + shownStem + ".crop.png")),
                  std::string::npos)
            << line;
        // Only the display is escaped; the file on disk carries the original bytes.
        EXPECT_TRUE(FileExists(work / ("out/" + stem + ".crop.png")));
        // The record has the name as it is.
        const RunResult json = Autocrop({"--json", input});
        EXPECT_EQ(JsonLines(json.out).at(0)["file"].string, input);
        // A message names the file on one line too.
        const RunResult missing = Autocrop({input + ".missing"});
        EXPECT_EQ(missing.exitCode, 1);
        // The message and one further line. An unescaped line end in the name would split the
        // message and raise the count.
        ASSERT_EQ(missing.errLines().size(), 2u) << missing.err;
        EXPECT_EQ(missing.errLines()[0], "autocrop: " + work / c.shown + ".missing: no such file");
    }
}

TEST_F(Outputs, CropHasTheRectanglesSizeAndPixelsInTheInputsFormat) {
    ScratchDir out;
    const RunResult r = Autocrop({"--json", "--crop", out / "page.crop.png", *dir_ / "page.png"});
    ASSERT_EQ(r.exitCode, 0) << r.err;
    const Json line = JsonLines(r.out).at(0);
    EXPECT_EQ(line["crop"].string, out / "page.crop.png");
    const Image source = MustLoad(*dir_ / "page.png");
    const Image crop = MustLoad(out / "page.crop.png");
    // The loader libvips picks depends on the file's content, so this checks the real format and
    // not just the extension.
    EXPECT_EQ(crop.loader, "pngload");
    // Resolutions are in pixels per millimetre here: 100 dpi is about 3.937. The tolerance allows
    // for the rounding of the stored value.
    EXPECT_NEAR(crop.xres, source.xres, 1e-3);  // the input's resolution
    ExpectCropOf(source, crop, RectOf(line));
}

TEST_F(Outputs, CropKeepsBitDepthAndContainer) {
    ScratchDir work;
    // 16-bit PNG, 1-bit TIFF and an 8-bit grey PGM stay what they are.
    const Image page = MustLoad(*dir_ / "page.png");
    std::vector<std::uint8_t> grey(static_cast<std::size_t>(page.width) * page.height);
    for (std::size_t i = 0; i < grey.size(); ++i)
        grey[i] = static_cast<std::uint8_t>(page.samples[i * 3 + 1]);
    std::vector<std::uint8_t> bw(grey.size());
    // A hard threshold leaves only 0 and 255, so storing the image with one bit per pixel loses
    // nothing.
    for (std::size_t i = 0; i < grey.size(); ++i) bw[i] = grey[i] >= 128 ? 255 : 0;
    SaveVips(ToVips(bw.data(), page.width, page.height, 1, 100),
             work / "bw.tif[bitdepth=1,compression=ccittfax4]");
    SaveVips(ToVips(grey.data(), page.width, page.height, 1, 100), work / "grey.pgm");

    struct Case {
        const char* input;
        const char* crop;
        const char* loader;
        bool dpi;
    } cases[] = {
        {"bw.tif", "bw.crop.tif", "tiffload", false},
        {"grey.pgm", "grey.crop.pgm", "ppmload", true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.input);
        std::vector<std::string> args{"--json", "--crop", work / c.crop, work / c.input};
        // PGM has no field for a resolution, so this input cannot be processed without the option.
        if (c.dpi) args.push_back("--dpi=100");
        const RunResult r = Autocrop(args);
        ASSERT_EQ(r.exitCode, 0) << r.err;
        const Json line = JsonLines(r.out).at(0);
        ASSERT_TRUE(line["found"].boolean);
        const Image source = MustLoad(work / c.input);
        const Image crop = MustLoad(work / c.crop);
        EXPECT_EQ(crop.loader, c.loader);
        ExpectCropOf(source, crop, RectOf(line));
    }
    // Pixel equality cannot tell a 1-bit file from an 8-bit one holding the same two values, so
    // depth and compression are read from the TIFF itself.
    FileFacts facts;
    std::string error;
    ASSERT_TRUE(ReadFileFacts(work / "bw.crop.tif", 0, &facts, &error)) << error;
    EXPECT_EQ(facts.tiffBitsPerSample, 1);
    EXPECT_EQ(facts.tiffCompression, 4);  // CCITT group 4, as the input
    EXPECT_EQ(RoundedDpi(facts), 100u);
}

TEST_F(Outputs, CropPatternWritesOneFilePerInputAndNoContentKeepsTheWholeImage) {
    ScratchDir work;
    for (const char* name : {"page.png", "blank.png"})
        WriteFile(work / name, ReadFile(*dir_ / name));
    // {dir} is the input's folder, {stem} its name without extension and {ext} the extension, so
    // each input gets a crop of its own under work/out.
    const RunResult r =
        Autocrop({"--crop", "{dir}/out/{stem}.crop.{ext}", work / "page.png", work / "blank.png"});
    ASSERT_EQ(r.exitCode, 0) << r.err;
    const std::vector<std::string> lines = r.outLines();
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_NE(lines[1].find("whole image kept"), std::string::npos) << lines[1];
    // Compares the complete listing, so a leftover or an extra file in the folder fails as well.
    EXPECT_EQ(ListDir(work / "out"), (std::vector<std::string>{"blank.crop.png", "page.crop.png"}));
    const Image whole = MustLoad(work / "out/blank.crop.png");
    EXPECT_EQ(whole.width, 850);
    EXPECT_EQ(whole.height, 1170);
    // With no content found the crop must equal the input pixel for pixel, expressed as the
    // rectangle that covers all of its 850 x 1170 pixels.
    ExpectCropOf(MustLoad(work / "blank.png"), whole, Rect{0, 0, 849, 1169});

    // The folder does not exist yet, so this run also needs autocrop to create it.
    const RunResult json = Autocrop({"--json", "--crop", work / "again/", work / "blank.png"});
    ASSERT_EQ(json.exitCode, 0) << json.err;
    const Json line = JsonLines(json.out).at(0);
    EXPECT_FALSE(line["found"].boolean);
    // Tells a reader of the JSON that the crop file is the untouched page, which "found" being
    // false does not say by itself.
    EXPECT_TRUE(line["crop_whole"].boolean);
    EXPECT_EQ(line["crop"].string, work / "again/blank.crop.png");
}

// True when the pixel is the overlay's rectangle colour.
bool IsRed(const Image& im, std::int32_t x, std::int32_t y) {
    // Limits instead of exact values, so a slightly different shade still counts; a high first
    // channel with two low ones rules out grey and white.
    return im.at(x, y, 0) > 200 && im.at(x, y, 1) < 40 && im.at(x, y, 2) < 40;
}
bool IsGreen(const Image& im, std::int32_t x, std::int32_t y) {
    return im.at(x, y, 0) < 40 && im.at(x, y, 1) > 150 && im.at(x, y, 2) < 40;
}
// Takes the colour test as a function pointer and visits each pixel once, so one loop serves both
// colours.
std::int64_t Count(const Image& im, bool (*test)(const Image&, std::int32_t, std::int32_t)) {
    std::int64_t n = 0;
    for (std::int32_t y = 0; y < im.height; ++y)
        for (std::int32_t x = 0; x < im.width; ++x) n += test(im, x, y) ? 1 : 0;
    return n;
}

TEST_F(Outputs, OverlayIsAPngOfAtMost1200PixelsWithTheRectangleDrawn) {
    ScratchDir out;
    // 2550 x 3510 at 300 dpi: the long side becomes 1200, the other
    // 2550 x 1200 / 3510 = 871.8 -> 872.
    const RunResult r = Autocrop({"--json", "--overlay", out / "big.png", *dir_ / "big.png"});
    ASSERT_EQ(r.exitCode, 0) << r.err;
    const Json line = JsonLines(r.out).at(0);
    EXPECT_EQ(line["overlay"].string, out / "big.png");
    const std::string bytes = ReadFile(out / "big.png");
    ASSERT_GE(bytes.size(), 8u);
    // The eight signature bytes that open every PNG file.
    EXPECT_EQ(bytes.substr(0, 8), std::string("\x89PNG\r\n\x1a\n", 8));
    const Image overlay = MustLoad(out / "big.png");
    EXPECT_EQ(overlay.loader, "pngload");
    EXPECT_EQ(overlay.width, 872);
    EXPECT_EQ(overlay.height, 1200);
    EXPECT_EQ(overlay.bands, 3);
    // The left edge of the rectangle is drawn at its place in the preview.
    const Rect rect = RectOf(line);
    const double s = 1200.0 / 3510.0;
    const double left = static_cast<double>(rect.left);
    // Half-way down the side, away from the corners, so that only the left edge can supply the
    // colour.
    const double middle = static_cast<double>(rect.top + rect.bottom) / 2.0;
    // Maps pixel centres, not pixel corners: a source column of 100 gives 100.5 x 0.34188 - 0.5 =
    // 33.86, hence column 34.
    const std::int32_t x = static_cast<std::int32_t>(std::lround((left + 0.5) * s - 0.5));
    const std::int32_t y = static_cast<std::int32_t>(std::lround(middle * s));
    // One column either way is accepted, as the drawing may round the position differently from
    // this test.
    EXPECT_TRUE(IsRed(overlay, x, y) || IsRed(overlay, x + 1, y) || IsRed(overlay, x - 1, y));
    EXPECT_EQ(Count(overlay, IsGreen), 0);  // no regions without --regions

    // A small image keeps its size; --regions adds the regions' outlines.
    const RunResult small = Autocrop(
        {"--content-box", "--overlay", out / "small.png", "--regions", *dir_ / "photos.png"});
    ASSERT_EQ(small.exitCode, 0) << small.err;
    const Image preview = MustLoad(out / "small.png");
    EXPECT_EQ(preview.width, 850);
    EXPECT_EQ(preview.height, 1170);
    // A clear number of pixels, not just one, so that a few stray ones cannot pass for an outline.
    EXPECT_GT(Count(preview, IsGreen), 100);
    EXPECT_GT(Count(preview, IsRed), 100);
}

TEST_F(Outputs, DebugDirHoldsTheStageImagesAndTheTrace) {
    ScratchDir out;
    const RunResult r =
        Autocrop({"--json", "--content-box", "--debug-dir", out / "dbg", *dir_ / "page.png"});
    ASSERT_EQ(r.exitCode, 0) << r.err;
    // The complete list of files, each named after the input's stem. A new debug stage has to be
    // added here.
    EXPECT_EQ(ListDir(out / "dbg"),
              (std::vector<std::string>{"page.edges.png", "page.fitted.png", "page.foreground.png",
                                        "page.labels.png", "page.trace.txt", "page.working.png"}));
    // The working size: the source at 75 dpi, 850 x 1170 / (100 / 75) =
    // 637.5 x 877.5, halves rounded toward zero.
    for (const char* stage : {"working", "edges", "foreground", "labels", "fitted"}) {
        SCOPED_TRACE(stage);
        const Image im = MustLoad(out / (std::string("dbg/page.") + stage + ".png"));
        // Pins the rounding too: 637.5 becomes 637, where rounding to nearest would give 638.
        EXPECT_EQ(im.width, 637);
        EXPECT_EQ(im.height, 877);
    }
    const std::string trace = ReadFile(out / "dbg/page.trace.txt");
    EXPECT_EQ(trace.compare(0, 6, "scale "), 0) << trace.substr(0, 80);
    const Rect rect = RectOf(JsonLines(r.out).at(0));
    // The trace has to end in the same rectangle as the JSON line, so the dump describes the run
    // that was reported.
    EXPECT_NE(trace.find("rect " + ToString(rect) + " found=1"), std::string::npos);
}

// The format of a crop or an item is its name's, else --format's, else the
// input's; what a format cannot hold is reduced (JPEG: 8 bits, no alpha, a
// two-level image as grey), the rest kept. $O is the row's folder.
struct FormatRow {
    const char* name;
    const char* input;  // in the suite's folder
    std::vector<std::string> args;
    const char* written;  // in $O
    const char* loader;
    std::int32_t bands;
    bool sixteen;
    bool samePixels;  // every pixel as the input's inside the rectangle
};

// GoogleTest finds this overload by argument lookup and prints the row's name; otherwise a failure
// would show the struct as raw bytes.
void PrintTo(const FormatRow& row, std::ostream* os) { *os << row.name; }

// Rows that end in JPEG never ask for equal pixels, because its coding is lossy. Band count and
// depth state the reduction instead: alpha goes from 4 bands to 3, 16 bits become 8, and a
// two-level image stays at 1 band.
const FormatRow kFormatRows[] = {
    {"NameChoosesJpeg", "page.png", {"--crop", "$O/c.jpg"}, "c.jpg", "jpegload", 3, false, false},
    {"NameChoosesTiff", "page.png", {"--crop", "$O/c.tif"}, "c.tif", "tiffload", 3, false, true},
    {"NameChoosesLosslessWebp",
     "page.png",
     {"--crop", "$O/c.webp"},
     "c.webp",
     "webpload",
     3,
     false,
     true},
    {"SixteenBitsStayInTiff",
     "page16.png",
     {"--crop", "$O/c.tiff"},
     "c.tiff",
     "tiffload",
     3,
     true,
     true},
    {"SixteenBitsToJpegAreEight",
     "page16.png",
     {"--crop", "$O/c.jpg"},
     "c.jpg",
     "jpegload",
     3,
     false,
     false},
    {"AlphaFlattenedInJpeg",
     "alpha.png",
     {"--crop", "$O/c.jpg"},
     "c.jpg",
     "jpegload",
     3,
     false,
     false},
    {"AlphaKeptInWebp", "alpha.png", {"--crop", "$O/c.webp"}, "c.webp", "webpload", 4, false, true},
    {"TwoLevelsToJpegAreGrey",
     "bw.tif",
     {"--crop", "$O/c.jpg"},
     "c.jpg",
     "jpegload",
     1,
     false,
     false},
    {"TwoLevelsStayInPng", "bw.tif", {"--crop", "$O/c.png"}, "c.png", "pngload", 1, false, true},
    {"FolderTakesFormat",
     "page.png",
     {"--crop", "$O/", "--format", "webp"},
     "page.crop.webp",
     "webpload",
     3,
     false,
     true},
    {"ExtKeepsTheInputsFormat",
     "page.jpg",
     {"--crop", "$O/{stem}.{ext}"},
     "page.jpg",
     "jpegload",
     3,
     false,
     false},
    {"ExtTakesFormat",
     "page.jpg",
     {"--crop", "$O/{stem}.{ext}", "--format", "png"},
     "page.png",
     "pngload",
     3,
     false,
     false},
    {"SplitNameChoosesJpeg",
     "photos.png",
     {"--split", "$O/{n}.jpg"},
     "1.jpg",
     "jpegload",
     3,
     false,
     false},
};

// Keeps one folder of inputs per suite: an RGB page as PNG and JPEG, and versions of it with 16
// bits, with alpha and with two levels, plus a scan of photos for the split row.
class OutputFormats : public ::testing::TestWithParam<FormatRow> {
public:
    static void SetUpTestSuite() {
        dir_ = new ScratchDir();
        const Scan page = MakeScan(ScanKind::Page, 100, 31, 3);
        SavePng(page, *dir_ / "page.png");
        SavePng(MakeScan(ScanKind::Photos, 100, 32, 3, 3), *dir_ / "photos.png");
        SaveVips(ToVips(page), *dir_ / "page.jpg");
        VipsImage* wide = nullptr;
        VipsImage* sixteen = nullptr;
        VipsImage* page16 = ToVips(page);
        // Spreads 8 bits over the full 16-bit range, 255 to 65535, so a writer that clips instead
        // of scaling down would turn nearly the whole page white.
        ASSERT_EQ(vips_linear1(page16, &wide, 257.0, 0.0, nullptr), 0);
        ASSERT_EQ(vips_cast_ushort(wide, &sixteen, nullptr), 0);
        // The later image holds references to those it was computed from, so the local ones can go
        // before the pixels are evaluated on saving.
        g_object_unref(page16);
        g_object_unref(wide);
        // Marks the samples as 16-bit RGB; the cast changed only their numeric type.
        sixteen->Type = VIPS_INTERPRETATION_RGB16;
        SaveVips(sixteen, *dir_ / "page16.png");
        VipsImage* alpha = nullptr;
        VipsImage* rgb = ToVips(page);
        // Partly transparent on purpose: on white, a black sample becomes 255 - 200 = 55, so
        // keeping and flattening alpha give different colours.
        ASSERT_EQ(vips_bandjoin_const1(rgb, &alpha, 200.0, nullptr), 0);
        g_object_unref(rgb);
        SaveVips(alpha, *dir_ / "alpha.png");
        std::vector<std::uint8_t> bw(static_cast<std::size_t>(page.width) * page.height);
        for (std::size_t i = 0; i < bw.size(); ++i) bw[i] = page.pixels[i * 3 + 1] >= 128 ? 255 : 0;
        SaveVips(ToVips(bw.data(), page.width, page.height, 1, 100),
                 *dir_ / "bw.tif[bitdepth=1,compression=ccittfax4]");
    }
    static void TearDownTestSuite() { delete dir_; }
    static ScratchDir* dir_;
};
ScratchDir* OutputFormats::dir_ = nullptr;

// The mean of band 0 inside the rectangle on an 8-bit scale, or of the
// whole image when rect is null.
double MeanOfFirstBand(const Image& im, const Rect* rect) {
    // A null rectangle selects the whole image, so one function measures the crop and the matching
    // part of the source.
    const std::int32_t x0 = rect ? static_cast<std::int32_t>(rect->left) : 0;
    const std::int32_t y0 = rect ? static_cast<std::int32_t>(rect->top) : 0;
    const std::int32_t w =
        rect ? static_cast<std::int32_t>(rect->right - rect->left + 1) : im.width;
    // Height and width count the last row and column, and the rectangle must not be empty, as
    // their product is the divisor at the end.
    const std::int32_t h =
        rect ? static_cast<std::int32_t>(rect->bottom - rect->top + 1) : im.height;
    double sum = 0.0;
    for (std::int32_t y = y0; y < y0 + h; ++y)
        for (std::int32_t x = x0; x < x0 + w; ++x)
            sum += im.at(x, y, 0) / (im.sixteen ? 257.0 : 1.0);
    // The cast comes before the product, so the pixel count is computed in floating point and
    // cannot overflow 32 bits.
    return sum / (static_cast<double>(w) * h);
}

TEST_P(OutputFormats, NameOrFormatChoosesIt) {
    const FormatRow& row = GetParam();
    ScratchDir out;
    std::vector<std::string> args{"--json"};
    // Fills in the folders that the static table can only name by a mark, because they are not
    // created until the tests run.
    for (const std::string& a : row.args)
        args.push_back(Replace(a, Dirs{dir_->path(), out.path()}));
    args.push_back(*dir_ / row.input);
    const RunResult r = Autocrop(args);
    ASSERT_EQ(r.exitCode, 0) << r.err;
    // No name may start with a dot, so no hidden temporary file is left next to the finished
    // output.
    for (const std::string& name : ListDir(out.path())) EXPECT_NE(name[0], '.') << name;
    const Image source = MustLoad(*dir_ / row.input);
    const Image written = MustLoad(out / row.written);
    const Rect rect = RectOf(JsonLines(r.out).at(0));
    EXPECT_EQ(written.loader, row.loader);
    EXPECT_EQ(written.bands, row.bands);
    EXPECT_EQ(written.sixteen, row.sixteen);
    // The resolution check leaves WebP rows out; the other formats must still say 100 dpi, within
    // half a dot.
    if (written.loader != "webpload") {
        EXPECT_NEAR(written.xres * 25.4, 100.0, 0.5);
    }
    if (row.samePixels) {
        // Lossless rows use the strict comparison, which covers size, bands, depth and each
        // sample.
        ExpectCropOf(source, written, rect);
    } else if (written.bands == source.bands && written.width == rect.right - rect.left + 1) {
        // Reduced or recoded, not clipped: the same tones on the whole.
        EXPECT_NEAR(MeanOfFirstBand(written, nullptr), MeanOfFirstBand(source, &rect), 2.0);
    }
}

INSTANTIATE_TEST_SUITE_P(Autocrop, OutputFormats, ::testing::ValuesIn(kFormatRows),
                         [](const ::testing::TestParamInfo<FormatRow>& row) {
                             // The row's name becomes the end of the test's name, so it must be
                             // unique and contain only letters, digits or underscores.
                             return std::string(row.param.name);
                         });

// Uses the fixture without a parameter, so GetParam must not be called here. GoogleTest treats it
// as a suite apart from the instantiated one, and the folder is set up and deleted once for each.
TEST_F(OutputFormats, StandardOutputTakesFormat) {
    const RunResult kept = Autocrop({"--crop", "-", *dir_ / "page.png"});
    ASSERT_EQ(kept.exitCode, 0) << kept.err;
    // Run without --json and checked from the first byte, so the image has to be the first thing
    // on standard output. With no format given it keeps the input's, PNG.
    EXPECT_EQ(kept.out.substr(0, 4), "\x89PNG");
    const RunResult jpeg = Autocrop({"--crop", "-", "--format", "jpeg", *dir_ / "page.png"});
    ASSERT_EQ(jpeg.exitCode, 0) << jpeg.err;
    // The bytes that open a JPEG file, which shows that --format applies even where there is no
    // file name to choose by.
    EXPECT_EQ(jpeg.out.substr(0, 3), "\xff\xd8\xff");
}

}  // namespace
