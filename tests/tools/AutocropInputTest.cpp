// autocrop on every input kind: each file is made from one generated scan, so
// a lossless kind must give exactly the rectangle of its reference (the same
// pixels reach the detection), a lossy one a rectangle close to it.
#include <gtest/gtest.h>
#include <vips/vips.h>

#include <cstdlib>
#include <functional>
#include <memory>

#include "ToolTestSupport.h"

namespace {

// Builds scans in memory, writes them through libvips in many containers and depths, runs autocrop
// on the files and compares the rectangles in its JSON lines. A suite-wide setup first measures
// the reference rectangles on plain PNGs; the table-driven test then derives each kind from the
// same shared images and looks its reference up by name. Further tests cover page choice, alpha,
// where the resolution comes from and the margin. The shared images are reference counted, so code
// that hands one on takes a reference first.
constexpr std::uint32_t kDpi = 100;

// The operation's output once it has run (rc 0), a thrown error otherwise.
VipsImage* Take(int rc, VipsImage** out, const char* what) {
    if (rc != 0) {
        // Copied before the clear, which empties the buffer this text comes from. Without the
        // clear the next failure would report this message again.
        const std::string why = vips_error_buffer();
        vips_error_clear();
        throw std::runtime_error(std::string(what) + ": " + why);
    }
    return *out;
}

VipsImage* WithAlpha(VipsImage* in) {
    VipsImage* out = nullptr;
    // 255 is fully opaque for 8-bit samples, so flattening leaves the colours unchanged and the
    // kind can demand the exact rectangle.
    return Take(vips_bandjoin_const1(in, &out, 255.0, nullptr), &out, "bandjoin");
}

VipsImage* Sixteen(VipsImage* in, VipsInterpretation type) {
    VipsImage *wide = nullptr, *cast = nullptr, *tagged = nullptr;
    // 257 maps the 8-bit range onto the full 16-bit one: 255 becomes 65535 and 128 becomes 32896,
    // which is 0x8080. Both bytes equal the old sample, so going back to 8 bits loses nothing.
    Take(vips_linear1(in, &wide, 257.0, 0.0, nullptr), &wide, "linear");
    // vips_linear1 yields floating point, hence the cast to real 16-bit samples.
    Take(vips_cast(wide, &cast, VIPS_FORMAT_USHORT, nullptr), &cast, "cast");
    // The cast image keeps its own reference to its input, so the local one can be dropped before
    // any pixel is computed.
    g_object_unref(wide);
    // Changes the header only; the pixel values pass through untouched.
    Take(vips_copy(cast, &tagged, "interpretation", type, nullptr), &tagged, "copy");
    g_object_unref(cast);
    return tagged;
}

VipsImage* Threshold(VipsImage* in) {
    VipsImage *mask = nullptr, *tagged = nullptr;
    // Comparisons in libvips give 255 for true and 0 for false: a sample of 128 turns white, 127
    // turns black.
    Take(vips_moreeq_const1(in, &mask, 128.0, nullptr), &mask, "moreeq");
    Take(vips_copy(mask, &tagged, "interpretation", VIPS_INTERPRETATION_B_W, nullptr), &tagged,
         "copy");
    g_object_unref(mask);
    return tagged;
}

VipsImage* ToCmyk(VipsImage* in) {
    VipsImage* out = nullptr;
    // Both profiles are libvips built-ins and an embedded one is ignored, so the result does not
    // depend on the input's metadata. The trip through CMYK does not restore every colour exactly,
    // which is why these kinds expect only a near rectangle.
    return Take(
        vips_icc_transform(in, &out, "cmyk", "input_profile", "srgb", "embedded", FALSE, nullptr),
        &out, "icc_transform");
}

// Two images of the same size as the pages of one TIFF.
VipsImage* TwoPages(VipsImage* first, VipsImage* second) {
    VipsImage *joined = nullptr, *out = nullptr;
    VipsImage* pages[2] = {first, second};
    // One image across means stacked vertically: two scans of 850 x 1170 give one image of 850 x
    // 2340, with the second page starting at row 1170.
    Take(vips_arrayjoin(pages, &joined, 2, "across", 1, nullptr), &joined, "arrayjoin");
    Take(vips_copy(joined, &out, "xres", second->Xres, "yres", second->Yres, "interpretation",
                   second->Type, nullptr),
         &out, "copy");
    g_object_unref(joined);
    // The TIFF writer cuts the tall image into pages at this height, so it has to be set before
    // saving. Without it the file would hold a single page of double height.
    vips_image_set_int(out, "page-height", second->Ysize);
    return out;
}

enum class Expect { Same, Near };

// One row of the table: how to make the image, how to write it, and how closely its rectangle must
// match which reference.
struct Kind {
    const char* name;       // file name; its extension picks the writer
    const char* reference;  // "rgb", "grey" or "bw"
    Expect expect;
    bool needsDpi;  // the format stores no resolution
    // Zero-based; 0 leaves the --page option out, so those rows also exercise the default.
    int page;
    // Must return a reference of its own. The shared images are released once in the teardown, so
    // a function that returns one unchanged has to add a reference.
    std::function<VipsImage*(VipsImage* rgb, VipsImage* grey, VipsImage* bw)> make;
};

class InputKinds : public ::testing::Test {
public:
    // Runs once before the suite's first test, because the scans and the three reference runs
    // serve all of its tests.
    static void SetUpTestSuite() {
        dir_ = new ScratchDir();
        // The same page as RGB and as grey, and a two-level version of the grey.
        const Scan rgb = MakeScan(ScanKind::Page, kDpi, 11, 3);
        const Scan grey = MakeScan(ScanKind::Page, kDpi, 11, 1);
        rgb_ = ToVips(rgb);
        grey_ = ToVips(grey);
        // Needs grey_ to exist already, as the two-level image is computed from it.
        bw_ = Threshold(grey_);
        // A different picture of the same size, used as the other page in the TIFF tests, so that
        // reading the wrong page shows up as a wrong rectangle.
        photos_ = ToVips(MakeScan(ScanKind::Photos, kDpi, 12, 3, 2));
        SaveVips(ToVipsCopy(rgb_), *dir_ / "rgb.png");
        SaveVips(ToVipsCopy(grey_), *dir_ / "grey.png");
        SaveVips(ToVipsCopy(bw_), *dir_ / "bw.png");
        // Measures each reference with autocrop itself. The tests therefore check agreement
        // between input kinds, not whether the rectangle is the best one for the page.
        for (const char* ref : {"rgb", "grey", "bw"}) {
            const RunResult r = Autocrop({"--json", *dir_ / (std::string(ref) + ".png")});
            ASSERT_EQ(r.exitCode, 0) << r.err;
            const Json line = JsonLines(r.out).at(0);
            // A reference without content would make the comparisons worthless, since two failed
            // detections could agree.
            ASSERT_TRUE(line["found"].boolean) << r.out;
            ASSERT_EQ(line["dpi"].number, kDpi);
            refs_[ref] = RectOf(line);
        }
    }
    static void TearDownTestSuite() {
        g_object_unref(rgb_);
        g_object_unref(grey_);
        g_object_unref(bw_);
        g_object_unref(photos_);
        delete dir_;
    }
    // Copies no pixels: it raises the reference count and returns the same pointer, so saving does
    // not use up the fixture's own reference.
    static VipsImage* ToVipsCopy(VipsImage* in) {
        g_object_ref(in);
        return in;
    }

    // GoogleTest creates a new fixture object for every test, so whatever is to outlive one test
    // has to be static.
    static ScratchDir* dir_;
    static VipsImage* rgb_;
    static VipsImage* grey_;
    static VipsImage* bw_;
    static VipsImage* photos_;
    static std::map<std::string, Rect> refs_;
};

ScratchDir* InputKinds::dir_ = nullptr;
VipsImage* InputKinds::rgb_ = nullptr;
VipsImage* InputKinds::grey_ = nullptr;
VipsImage* InputKinds::bw_ = nullptr;
VipsImage* InputKinds::photos_ = nullptr;
std::map<std::string, Rect> InputKinds::refs_;

VipsImage* Ref(VipsImage* in) {
    g_object_ref(in);
    return in;
}

// Text in brackets after a name is passed to the libvips writer as save options. The two-page row
// reads photos_ inside its lambda at call time; capturing the pointer here would store null,
// because this table is initialised before the suite's setup runs.
const Kind kKinds[] = {
    {"rgb.ppm", "rgb", Expect::Same, true, 0,
     [](VipsImage* c, VipsImage*, VipsImage*) { return Ref(c); }},
    {"rgb-lzw.tif[compression=lzw]", "rgb", Expect::Same, false, 0,
     [](VipsImage* c, VipsImage*, VipsImage*) { return Ref(c); }},
    {"rgb-lossless.webp[lossless]", "rgb", Expect::Same, false, 0,
     [](VipsImage* c, VipsImage*, VipsImage*) { return Ref(c); }},
    {"rgba-opaque.png", "rgb", Expect::Same, false, 0,
     [](VipsImage* c, VipsImage*, VipsImage*) { return WithAlpha(c); }},
    {"rgb16.png", "rgb", Expect::Same, false, 0,
     [](VipsImage* c, VipsImage*, VipsImage*) { return Sixteen(c, VIPS_INTERPRETATION_RGB16); }},
    {"rgb16.tif", "rgb", Expect::Same, false, 0,
     [](VipsImage* c, VipsImage*, VipsImage*) { return Sixteen(c, VIPS_INTERPRETATION_RGB16); }},
    {"two-pages.tif", "rgb", Expect::Same, false, 1,
     [](VipsImage* c, VipsImage*, VipsImage*) { return TwoPages(InputKinds::photos_, c); }},
    {"grey.pgm", "grey", Expect::Same, true, 0,
     [](VipsImage*, VipsImage* g, VipsImage*) { return Ref(g); }},
    {"grey-deflate.tif[compression=deflate]", "grey", Expect::Same, false, 0,
     [](VipsImage*, VipsImage* g, VipsImage*) { return Ref(g); }},
    {"grey-alpha.png", "grey", Expect::Same, false, 0,
     [](VipsImage*, VipsImage* g, VipsImage*) { return WithAlpha(g); }},
    {"grey16.png", "grey", Expect::Same, false, 0,
     [](VipsImage*, VipsImage* g, VipsImage*) { return Sixteen(g, VIPS_INTERPRETATION_GREY16); }},
    // A palette of grey entries reaches the detection as RGB with three equal
    // channels, which the grey conversion treats like the grey value itself.
    {"grey-palette.png[palette,dither=0,Q=100]", "grey", Expect::Same, false, 0,
     [](VipsImage*, VipsImage* g, VipsImage*) { return Ref(g); }},
    {"bw-1bit.png[bitdepth=1]", "bw", Expect::Same, false, 0,
     [](VipsImage*, VipsImage*, VipsImage* b) { return Ref(b); }},
    {"bw-1bit-g4.tif[bitdepth=1,compression=ccittfax4]", "bw", Expect::Same, false, 0,
     [](VipsImage*, VipsImage*, VipsImage* b) { return Ref(b); }},
    {"bw.pbm[bitdepth=1]", "bw", Expect::Same, true, 0,
     [](VipsImage*, VipsImage*, VipsImage* b) { return Ref(b); }},
    {"rgb.jpg[Q=95]", "rgb", Expect::Near, false, 0,
     [](VipsImage* c, VipsImage*, VipsImage*) { return Ref(c); }},
    {"grey.jpg[Q=95]", "grey", Expect::Near, false, 0,
     [](VipsImage*, VipsImage* g, VipsImage*) { return Ref(g); }},
    {"rgb-lossy.webp[Q=95]", "rgb", Expect::Near, false, 0,
     [](VipsImage* c, VipsImage*, VipsImage*) { return Ref(c); }},
    {"cmyk.jpg[Q=95]", "rgb", Expect::Near, false, 0,
     [](VipsImage* c, VipsImage*, VipsImage*) { return ToCmyk(c); }},
    {"cmyk.tif", "rgb", Expect::Near, false, 0,
     [](VipsImage* c, VipsImage*, VipsImage*) { return ToCmyk(c); }},
};

// Strips the save options to get the name on disk: "rgb.jpg[Q=95]" becomes "rgb.jpg", and a name
// without a bracket comes back whole.
std::string FileNameOf(const char* nameWithOptions) {
    std::string name = nameWithOptions;
    const std::size_t bracket = name.find('[');
    return bracket == std::string::npos ? name : name.substr(0, bracket);
}

TEST_F(InputKinds, EveryKindGivesTheRectangleOfItsReference) {
    // Lossy coding moves edges by a few pixels at most on this page.
    constexpr std::int64_t kNear = 12;
    for (const Kind& kind : kKinds) {
        SCOPED_TRACE(kind.name);
        const std::string file = *dir_ / FileNameOf(kind.name);
        // Written under the name with options but read by the plain name, since the options are
        // not part of the file's name.
        SaveVips(kind.make(rgb_, grey_, bw_), *dir_ / kind.name);
        std::vector<std::string> args{"--json", file};
        // Given only where the format cannot store a resolution. For the other kinds the dpi check
        // below thus proves that the value came out of the file.
        if (kind.needsDpi) args.push_back("--dpi=" + std::to_string(kDpi));
        if (kind.page > 0) args.push_back("--page=" + std::to_string(kind.page));
        const RunResult r = Autocrop(args);
        ASSERT_EQ(r.exitCode, 0) << r.out << r.err;
        const Json line = JsonLines(r.out).at(0);
        EXPECT_EQ(line["dpi"].number, kDpi);
        EXPECT_EQ(line["width"].number, rgb_->Xsize);
        // For the two-page TIFF this must be the height of one page, 1170, not the 2340 rows of
        // the joined image.
        EXPECT_EQ(line["height"].number, rgb_->Ysize);
        // Stops at the first kind without a rectangle, as the comparisons below would have nothing
        // to work on.
        ASSERT_TRUE(line["found"].boolean);
        const Rect got = RectOf(line);
        const Rect want = refs_[kind.reference];
        if (kind.expect == Expect::Same) {
            EXPECT_EQ(got, want) << "got " << ToString(got) << ", reference " << ToString(want);
        } else {
            // Each side is tested by itself, so the error names the edge that moved: with a
            // reference of 100, a left edge at 112 passes and 113 fails.
            EXPECT_LE(std::llabs(got.left - want.left), kNear)
                << ToString(got) << " vs " << ToString(want);
            EXPECT_LE(std::llabs(got.top - want.top), kNear)
                << ToString(got) << " vs " << ToString(want);
            EXPECT_LE(std::llabs(got.right - want.right), kNear)
                << ToString(got) << " vs " << ToString(want);
            EXPECT_LE(std::llabs(got.bottom - want.bottom), kNear)
                << ToString(got) << " vs " << ToString(want);
        }
    }
}

TEST_F(InputKinds, FirstPageOfATiffIsTheDefaultAndMissingPagesAreRefused) {
    // The order is the reverse of the two-page row in the table: here the wanted scan comes first
    // and no --page is given.
    SaveVips(TwoPages(rgb_, photos_), *dir_ / "pages.tif");
    const RunResult first = Autocrop({"--json", *dir_ / "pages.tif"});
    ASSERT_EQ(first.exitCode, 0) << first.err;
    EXPECT_EQ(RectOf(JsonLines(first.out).at(0)), refs_["rgb"]) << first.out;

    // Pages count from 0, so a two-page file has pages 0 and 1, and 2 is the first number that
    // must be refused.
    const RunResult missing = Autocrop({"--page", "2", *dir_ / "pages.tif"});
    EXPECT_EQ(missing.exitCode, 1);
    EXPECT_NE(missing.err.find("no page 2"), std::string::npos) << missing.err;

    // A single-image format has page 0 only, so asking for page 1 is an error and not silently
    // ignored.
    const RunResult png = Autocrop({"--page", "1", *dir_ / "rgb.png"});
    EXPECT_EQ(png.exitCode, 1);
    EXPECT_NE(png.err.find("page 1"), std::string::npos) << png.err;
}

TEST_F(InputKinds, AlphaIsFlattenedOnWhite) {
    // A black square that is opaque only in its middle: flattened on white it
    // is the same picture as white paper with a black box in the middle.
    const std::int32_t w = 800, h = 1000;
    // All colour samples stay 0 and only alpha varies. A reader that dropped alpha instead of
    // flattening would see a fully black picture and fail the comparison.
    std::vector<std::uint8_t> rgba(static_cast<std::size_t>(w) * h * 4, 0);
    std::vector<std::uint8_t> plain(static_cast<std::size_t>(w) * h * 3, 255);
    for (std::int32_t y = 300; y < 700; ++y)
        for (std::int32_t x = 200; x < 600; ++x) {
            // Pixel index in row order; the channel count then scales it. For x 200, y 300 it is
            // 240200, so the alpha byte is at 960803 and the first plain byte at 720600.
            const std::size_t i = static_cast<std::size_t>(y) * w + static_cast<std::size_t>(x);
            rgba[i * 4 + 3] = 255;
            plain[i * 3] = plain[i * 3 + 1] = plain[i * 3 + 2] = 0;
        }
    SaveVips(ToVips(rgba.data(), w, h, 4, kDpi), *dir_ / "alpha.png");
    SaveVips(ToVips(plain.data(), w, h, 3, kDpi), *dir_ / "flat.png");
    const RunResult r = Autocrop({"--json", *dir_ / "alpha.png", *dir_ / "flat.png"});
    ASSERT_EQ(r.exitCode, 0) << r.err;
    const std::vector<Json> lines = JsonLines(r.out);
    ASSERT_EQ(lines.size(), 2u);
    // Checked on the flat file before comparing, because two results without content could be
    // equal as well.
    ASSERT_TRUE(lines[1]["found"].boolean);
    EXPECT_EQ(RectOf(lines[0]), RectOf(lines[1]));
    // The box lies inside the rectangle.
    const Rect box = RectOf(lines[1]);
    EXPECT_LE(box.left, 200);
    EXPECT_LE(box.top, 300);
    // Rectangles include their last column and row: the loops stop before 600 and 700, so the box
    // ends at 599 and 699.
    EXPECT_GE(box.right, 599);
    EXPECT_GE(box.bottom, 699);
}

// ---- resolution ----

// The value of the first pHYs chunk of a PNG file (pixels per unit, x).
std::uint32_t PngPixelsPerUnit(const std::string& bytes) {
    const std::size_t at = bytes.find("pHYs");
    // 0 stands for a file without the chunk.
    if (at == std::string::npos) return 0;
    // Skips the four letters of the chunk type; the horizontal density follows as a big-endian
    // 32-bit number. Unsigned bytes keep values above 127 from turning negative in the shifts.
    const auto* p = reinterpret_cast<const unsigned char*>(bytes.data() + at + 4);
    // The bytes 00 00 2E 23 give 46 x 256 + 35 = 11811.
    return (std::uint32_t{p[0]} << 24) | (std::uint32_t{p[1]} << 16) | (std::uint32_t{p[2]} << 8) |
           p[3];
}

TEST(Resolution, ComesFromTheFileRoundedToWholeDpi) {
    ScratchDir dir;
    const Scan scan = MakeScan(ScanKind::Page, 300, 3, 1);
    SavePng(scan, dir / "p300.png");
    // 300 dpi is stored as 11811 pixels per metre (299.9994 dpi).
    EXPECT_EQ(PngPixelsPerUnit(ReadFile(dir / "p300.png")), 11811u);
    VipsImage* img = ToVips(scan);
    // Stores the density per centimetre instead of per inch, so the reader has to honour the TIFF
    // unit tag.
    SaveVips(img, dir / "cm.tif[resunit=cm]");
    // The same pixels under another resolution tag: only the stored number differs, and the page
    // is not resampled.
    img = ToVips(scan.pixels.data(), scan.width, scan.height, 1, 150);
    SaveVips(img, dir / "p150.jpg");
    img = ToVips(scan.pixels.data(), scan.width, scan.height, 1, 200);
    SaveVips(img, dir / "p200.webp");

    const RunResult r =
        Autocrop({"--json", dir / "p300.png", dir / "cm.tif", dir / "p150.jpg", dir / "p200.webp"});
    ASSERT_EQ(r.exitCode, 0) << r.err;
    const std::vector<Json> lines = JsonLines(r.out);
    ASSERT_EQ(lines.size(), 4u);
    // Cutting off the fraction of 299.9994 would report 299, so this value pins the rounding.
    EXPECT_EQ(lines[0]["dpi"].number, 300);
    EXPECT_EQ(lines[1]["dpi"].number, 300);  // 118.11 pixels per centimetre
    EXPECT_EQ(lines[2]["dpi"].number, 150);
    EXPECT_EQ(lines[3]["dpi"].number, 200);
}

TEST(Resolution, DpiOptionOverridesAndAFileWithoutOneNamesTheOption) {
    ScratchDir dir;
    const Scan scan = MakeScan(ScanKind::Page, 100, 5, 3);
    SavePng(scan, dir / "p.png");
    WriteFile(dir / "nophys.png", WithoutPhys(ReadFile(dir / "p.png")));
    SaveVips(ToVips(scan), dir / "p.ppm");

    // The file says 100 dpi and the option 200, so a result of 200 shows that the option wins.
    const RunResult over = Autocrop({"--json", "--dpi", "200", dir / "p.png"});
    ASSERT_EQ(over.exitCode, 0) << over.err;
    EXPECT_EQ(JsonLines(over.out).at(0)["dpi"].number, 200);

    for (const char* name : {"nophys.png", "p.ppm"}) {
        SCOPED_TRACE(name);
        const RunResult r = Autocrop({dir / name});
        EXPECT_EQ(r.exitCode, 1);
        EXPECT_TRUE(r.out.empty()) << r.out;
        const std::vector<std::string> err = r.errLines();
        ASSERT_GE(err.size(), 1u) << r.err;
        // The message has to name both the file and the option that resolves the problem, whatever
        // the rest of its wording.
        EXPECT_NE(err[0].find(name), std::string::npos) << err[0];
        EXPECT_NE(err[0].find("--dpi"), std::string::npos) << err[0];
    }
    // The same two files succeed once the option is given, so the missing resolution was the only
    // obstacle.
    const RunResult given = Autocrop({"--json", "--dpi=100", dir / "nophys.png", dir / "p.ppm"});
    EXPECT_EQ(given.exitCode, 0) << given.err;
}

TEST(Margin, IsPassedAsGivenAndWidensEachSideByMmTimes75Over254SourcePixels) {
    // The content box: at 150 dpi (scale 2) the content edges are even source
    // columns, so the margin moves each side by RoundToNearest(MM x 75 /
    // 25.4): 2 mm -> 6, 4 mm -> 12 pixels, whatever the resolution.
    ScratchDir dir;
    SavePng(MakeScan(ScanKind::Page, 150, 21, 3), dir / "p.png");
    Rect rects[3];
    const char* margins[3] = {"0", "2", "4"};
    for (int i = 0; i < 3; ++i) {
        const RunResult r =
            Autocrop({"--json", "--content-box", "--margin", margins[i], dir / "p.png"});
        ASSERT_EQ(r.exitCode, 0) << r.err;
        rects[i] = RectOf(JsonLines(r.out).at(0));
    }
    const RunResult byDefault = Autocrop({"--json", "--content-box", dir / "p.png"});
    EXPECT_EQ(RectOf(JsonLines(byDefault.out).at(0)), rects[1]);  // 2.0 mm by default
    // Left and top shrink as the margin grows while right and bottom increase, so the operands
    // swap to keep every difference positive. 2 x 75 / 25.4 is 5.91, rounded to 6.
    EXPECT_EQ(rects[0].left - rects[1].left, 6);
    EXPECT_EQ(rects[0].top - rects[1].top, 6);
    EXPECT_EQ(rects[1].right - rects[0].right, 6);
    EXPECT_EQ(rects[1].bottom - rects[0].bottom, 6);
    // 4 x 75 / 25.4 is 11.81, rounded to 12; rounding the 2 mm step first and doubling it would
    // happen to give the same.
    EXPECT_EQ(rects[0].left - rects[2].left, 12);
    EXPECT_EQ(rects[2].bottom - rects[0].bottom, 12);
}

}  // namespace
