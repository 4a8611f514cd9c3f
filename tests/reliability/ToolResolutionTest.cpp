// Stated resolutions: one rule decides, for every format, whether a file
// states a resolution and its value (FileFacts.h). A field without a
// physical unit or with an implausible value states none, so the tool takes
// --default-dpi and says so in its record; the header facts, the opened
// image (from a file and from memory) and the tool all agree.
#include <gtest/gtest.h>
#include <vips/vips.h>

#include <cstdint>
#include <cstring>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "../tools/ToolTestSupport.h"
#include "tools/common/FileFacts.h"
#include "tools/common/ImageIO.h"

namespace {

// Builds small PNG, JPEG, TIFF and WebP files in memory, each with a chosen resolution field, and
// checks which resolution is read from them. The builders encode a base picture once per format
// and then splice in hand-made metadata bytes, so a case controls the field down to its type,
// count and unit. One table pairs each built file with its expected rounded dpi, and both tests
// walk that table. The first compares the header facts with the opened images, from a path and
// from memory; the second compares the tool's JSON records. The base pictures are encoded by
// libvips on first use, so image I/O has to be started before a case is built.
constexpr std::int32_t kSide = 400;
// Differs from the dpi of every case in the table, so a record showing 123 can only have taken the
// default, not a value from the file.
constexpr std::uint32_t kDefaultDpi = 123;

// A plain grey picture saved by libvips in `format` ("png", "jpg", "webp[lossless]").
std::string Saved(const std::string& format) {
    ScratchDir dir;
    std::vector<std::uint8_t> pixels(static_cast<std::size_t>(kSide) * kSide, 200);
    for (std::int32_t y = 100; y < 300; ++y)
        for (std::int32_t x = 120; x < 260; ++x)
            pixels[static_cast<std::size_t>(y) * kSide + static_cast<std::size_t>(x)] = 40;
    // The options in brackets steer the saver but are not part of the file name: "webp[lossless]"
    // is saved as "p.webp[lossless]" and read back as "p.webp". Without a bracket find gives npos,
    // so name is the whole format and the appended suffix is empty.
    const std::string name = format.substr(0, format.find('['));
    SaveVips(ToVips(pixels.data(), kSide, kSide, 1, 300),
             dir / ("p." + name + format.substr(name.size())));
    return ReadFile(dir / ("p." + name));
}

// Encoded on the first call and kept for the rest of the process; callers get a reference to the
// shared string and build their variants from copies.
const std::string& SavedPng() {
    static const std::string png = Saved("png");
    return png;
}
const std::string& SavedJpeg() {
    static const std::string jpeg = Saved("jpg");
    return jpeg;
}
const std::string& SavedWebP() {
    static const std::string webp = Saved("webp[lossless]");
    return webp;
}

// The PNG with its pHYs chunk replaced by this one.
std::string PngPhys(std::uint32_t x, std::uint32_t y, int unit) {
    std::vector<PngChunkBytes> chunks;
    for (const PngChunkBytes& c : PngChunksOf(SavedPng())) {
        // Dropping any pHYs chunk already present leaves the new one as the only statement of
        // resolution.
        if (c.type == "pHYs") continue;
        chunks.push_back(c);
        // PNG requires pHYs before the image data, and directly after IHDR meets that. The data is
        // 9 bytes: two big-endian 32-bit densities and the unit byte.
        if (c.type == "IHDR")
            chunks.push_back({"pHYs", BigEndian32(x) + BigEndian32(y) + static_cast<char>(unit)});
    }
    return PngOfChunks(chunks);
}

std::string Rational(std::uint32_t num, std::uint32_t den) {
    return LittleEndian32(num) + LittleEndian32(den);
}
// The IEEE bit pattern in little-endian order: 300.0f is 0x43960000, so the bytes are 00 00 96 43.
std::string FloatBytes(float f) {
    std::uint32_t bits = 0;
    std::memcpy(&bits, &f, 4);
    return LittleEndian32(bits);
}
std::string DoubleBytes(double d) {
    std::uint64_t bits = 0;
    std::memcpy(&bits, &d, 8);
    // Low word first, as a little-endian 64-bit value needs: 300.0 is 0x4072C00000000000, which
    // gives four zero bytes and then 00 C0 72 40.
    return LittleEndian32(static_cast<std::uint32_t>(bits)) +
           LittleEndian32(static_cast<std::uint32_t>(bits >> 32));
}

// Resolution fields: x and y of one type, and a unit (0: no unit field).
std::vector<TiffField> ResolutionFields(std::uint16_t type, const std::string& x,
                                        const std::string& y, int unit, std::uint32_t count = 1) {
    // The count is written as given and not checked against the length of x and y, which lets the
    // count-0 and count-2 cases be built.
    std::vector<TiffField> f = {{282, type, count, x}, {283, type, count, y}};
    // Leaving the field out differs from unit 1, "no unit": the cases expect a missing field to be
    // read as inches (200 gives 200 dpi) and unit 1 to state nothing.
    if (unit != 0) f.push_back({296, 3, 1, LittleEndian16(static_cast<std::uint32_t>(unit))});
    return f;
}
// Both axes get the same fraction, so 999/100 gives 9.99, just under the lowest accepted value.
// Unit 2 is per inch, 3 per centimetre.
std::vector<TiffField> RationalDpi(std::uint32_t num, std::uint32_t den, int unit) {
    return ResolutionFields(5, Rational(num, den), Rational(num, den), unit);
}

std::string Exif(const std::vector<TiffField>& fields) {
    return ExifSegment(TiffStructure(fields));
}

std::string Jpeg(const std::vector<std::string>& segments) {
    return WithJpegAppSegments(SavedJpeg(), segments);
}

std::string Tiff(const std::vector<TiffField>& resolution) {
    return GreyTiff(kSide, kSide, 200, resolution);
}

// The lossless WebP in the extended form, with this EXIF chunk.
std::string WebPWithExif(const std::string& tiffStructure) {
    const std::string& webp = SavedWebP();
    std::string image;
    // Chunks start after the 12 bytes of "RIFF", the file size and "WEBP". The condition keeps the
    // 8-byte chunk header inside the string before it is read.
    for (std::size_t at = 12; at + 8 <= webp.size();) {
        const auto* p = reinterpret_cast<const unsigned char*>(webp.data() + at + 4);
        const std::size_t size = p[0] | (p[1] << 8) | (p[2] << 16) | (std::size_t{p[3]} << 24);
        // Keeps the image chunk whole, with its header and, for an odd size, the padding byte, so
        // it can be put into the new container unchanged.
        if (webp.compare(at, 4, "VP8L") == 0 || webp.compare(at, 4, "VP8 ") == 0)
            image = webp.substr(at, 8 + size + (size & 1));
        at += 8 + size + (size & 1);
    }
    // The extended header stores width and height less one in 24 bits each: 399 is 0x18F, written
    // 8F 01 00.
    const std::uint32_t edge = kSide - 1;
    // The payload is 10 bytes: four of flags, where 0x08 announces an EXIF chunk, then three for
    // each edge. The explicit length 4 is needed because the flag bytes contain zeros, which would
    // end a plain literal.
    const std::string vp8x = std::string("VP8X", 4) + LittleEndian32(10) +
                             std::string("\x08\0\0\0", 4) + LittleEndian32(edge).substr(0, 3) +
                             LittleEndian32(edge).substr(0, 3);
    std::string exif = std::string("EXIF", 4) +
                       LittleEndian32(static_cast<std::uint32_t>(tiffStructure.size())) +
                       tiffStructure;
    // The padding byte keeps the chunk at an even length but is not counted in the size written
    // above.
    if (tiffStructure.size() % 2 != 0) exif += '\0';
    const std::string body = "WEBP" + vp8x + image + exif;
    // The RIFF size covers all that follows it, including the four letters "WEBP", hence the size
    // of the whole body.
    return "RIFF" + LittleEndian32(static_cast<std::uint32_t>(body.size())) + body;
}

struct ResolutionCase {
    const char* name;  // file name, with the extension of its format
    // A function rather than ready bytes, because the table is initialised before main, when image
    // I/O has not been started yet.
    std::function<std::string()> bytes;
    std::uint32_t dpi;  // the stated resolution rounded, 0 for none
};

// The limits are tested from both sides: 10 and 100000 dpi are accepted, 9.99 and 100001 are not.
// Metric values are converted first, so 118 per cm is 299.72 and rounds to 300, while 65535 per cm
// is about 166459 and states nothing.
const ResolutionCase kCases[] = {
    // PNG pHYs: pixels per metre with unit 1, or an aspect ratio (unit 0).
    {"phys-300.png", [] { return PngPhys(11811, 11811, 1); }, 300},
    {"phys-y-0.png", [] { return PngPhys(11811, 0, 1); }, 300},
    {"phys-9600.png", [] { return PngPhys(377953, 377953, 1); }, 9600},
    {"phys-unit-0.png", [] { return PngPhys(11811, 11811, 0); }, 0},
    {"phys-1-dpi.png", [] { return PngPhys(39, 39, 1); }, 0},
    {"phys-all-ones.png", [] { return PngPhys(0xFFFFFFFFu, 0xFFFFFFFFu, 1); }, 0},
    {"phys-y-absurd.png", [] { return PngPhys(11811, 0xFFFFFFFFu, 1); }, 0},
    // JPEG: JFIF density, EXIF, both.
    {"jfif-300.jpg", [] { return Jpeg({JfifSegment(1, 300, 300)}); }, 300},
    {"jfif-118-per-cm.jpg", [] { return Jpeg({JfifSegment(2, 118, 118)}); }, 300},
    {"jfif-1x1-dpi.jpg", [] { return Jpeg({JfifSegment(1, 1, 1)}); }, 0},
    {"jfif-aspect-only.jpg", [] { return Jpeg({JfifSegment(0, 300, 300)}); }, 0},
    {"jfif-65535-per-cm.jpg", [] { return Jpeg({JfifSegment(2, 65535, 65535)}); }, 0},
    {"jfif-300-exif-600-no-unit.jpg",
     [] {
         // EXIF without a physical unit does not override the JFIF density.
         return Jpeg({JfifSegment(1, 300, 300), Exif(RationalDpi(600, 1, 1))});
     },
     300},
    {"jfif-72-exif-300.jpg",
     [] {
         // With two usable statements EXIF wins over JFIF.
         return Jpeg({JfifSegment(1, 72, 72), Exif(RationalDpi(300, 1, 2))});
     },
     300},
    {"jfif-300-exif-absurd.jpg",
     [] {
         // An implausible EXIF value is passed over and the JFIF density still counts; the same
         // EXIF alone gives 0 in exif-absurd.jpg.
         return Jpeg({JfifSegment(1, 300, 300), Exif(RationalDpi(4294967280u, 1, 2))});
     },
     300},
    {"exif-absurd.jpg", [] { return Jpeg({Exif(RationalDpi(4294967280u, 1, 2))}); }, 0},
    {"exif-600-per-cm.jpg", [] { return Jpeg({Exif(RationalDpi(600, 1, 3))}); }, 1524},
    {"exif-no-unit-field.jpg", [] { return Jpeg({Exif(RationalDpi(200, 1, 0))}); }, 200},
    // TIFF: the value of any numeric type, count 1; the unit.
    {"rational-300.tif", [] { return Tiff(RationalDpi(300, 1, 2)); }, 300},
    {"float-300.tif",
     [] { return Tiff(ResolutionFields(11, FloatBytes(300.0f), FloatBytes(300.0f), 2)); }, 300},
    {"double-300.tif",
     [] { return Tiff(ResolutionFields(12, DoubleBytes(300.0), DoubleBytes(300.0), 2)); }, 300},
    {"short-300.tif",
     [] { return Tiff(ResolutionFields(3, LittleEndian16(300), LittleEndian16(300), 2)); }, 300},
    {"per-cm.tif", [] { return Tiff(RationalDpi(11811, 100, 3)); }, 300},
    {"count-0.tif",
     [] { return Tiff(ResolutionFields(5, LittleEndian32(8), LittleEndian32(8), 2, 0)); }, 0},
    {"count-2.tif",
     [] {
         // Two equal values of 300 still state nothing, since the count has to be 1.
         return Tiff(ResolutionFields(5, Rational(300, 1) + Rational(300, 1),
                                      Rational(300, 1) + Rational(300, 1), 2, 2));
     },
     0},
    {"no-unit.tif", [] { return Tiff(RationalDpi(300, 1, 1)); }, 0},
    {"negative.tif",
     [] {
         // Type 10 is the signed rational: 0xFFFFFED4 is 2^32 - 300, read as -300.
         return Tiff(ResolutionFields(10, Rational(0xFFFFFED4u, 1), Rational(0xFFFFFED4u, 1), 2));
     },
     0},
    {"all-ones.tif", [] { return Tiff(RationalDpi(0xFFFFFFFFu, 1, 2)); }, 0},
    {"lowest.tif", [] { return Tiff(RationalDpi(10, 1, 2)); }, 10},
    {"below-lowest.tif", [] { return Tiff(RationalDpi(999, 100, 2)); }, 0},
    {"highest.tif", [] { return Tiff(RationalDpi(100000, 1, 2)); }, 100000},
    {"above-highest.tif", [] { return Tiff(RationalDpi(100001, 1, 2)); }, 0},
    // WebP: its EXIF chunk.
    {"exif-300.webp", [] { return WebPWithExif(TiffStructure(RationalDpi(300, 1, 2))); }, 300},
    {"exif-5.webp", [] { return WebPWithExif(TiffStructure(RationalDpi(5, 1, 2))); }, 0},
    // An empty EXIF chunk states nothing (and is read into no buffer at all).
    {"exif-empty.webp", [] { return WebPWithExif(""); }, 0},
};

class StatedResolution : public ::testing::Test {
public:
    static void SetUpTestSuite() {
        std::string error;
        ASSERT_TRUE(StartImageIO("test_reliability_tools", 1, &error)) << error;
    }
};

TEST_F(StatedResolution, HeaderFactsAndOpenedImagesAgreeOnEveryCase) {
    ScratchDir dir;
    for (const ResolutionCase& c : kCases) {
        SCOPED_TRACE(c.name);
        const std::string bytes = c.bytes();
        const std::string path = dir / c.name;
        WriteFile(path, bytes);
        FileFacts facts;
        std::string error;
        ASSERT_TRUE(ReadFileFacts(path, 0, &facts, &error)) << error;
        EXPECT_EQ(RoundedDpi(facts), c.dpi);
        // Checked apart from the rounded value, so the flag and the number cannot disagree on
        // whether a resolution is stated.
        EXPECT_EQ(facts.hasResolution, c.dpi != 0);
        FileFacts inMemory;
        ASSERT_TRUE(ReadBufferFacts(reinterpret_cast<const std::uint8_t*>(bytes.data()),
                                    bytes.size(), 0, &inMemory, &error))
            << error;
        EXPECT_EQ(RoundedDpi(inMemory), c.dpi);

        SourceImage source, buffered;
        ASSERT_TRUE(source.Open(path, 0, &error)) << error;
        EXPECT_EQ(RoundedDpi(source.facts()), c.dpi);
        ASSERT_TRUE(buffered.OpenBuffer(std::make_shared<const std::string>(bytes), 0, &error))
            << error;
        EXPECT_EQ(RoundedDpi(buffered.facts()), c.dpi);
    }
}

// The tool's record: the file's resolution with dpi_source "file", or the
// default one with dpi_source "default", from a file as from standard input.
TEST_F(StatedResolution, TheToolTakesTheDefaultWhereTheFileStatesNone) {
    ScratchDir dir;
    std::vector<std::string> args = {"--json", "--default-dpi", std::to_string(kDefaultDpi)};
    for (const ResolutionCase& c : kCases) {
        WriteFile(dir / c.name, c.bytes());
        args.push_back(dir / c.name);
    }
    // One run takes all the files, so a file without a resolution must not change the dpi of the
    // files around it.
    const RunResult r = Autocrop(args);
    EXPECT_EQ(r.signal, 0);
    std::map<std::string, Json> records;
    // Keyed by path, so the checks below do not depend on the order in which the tool prints its
    // records.
    for (const Json& line : JsonLines(r.out)) records[line["file"].string] = line;
    auto check = [](const ResolutionCase& c, const Json& record) {
        const std::uint32_t dpi = c.dpi != 0 ? c.dpi : kDefaultDpi;
        EXPECT_EQ(record["dpi"].number, dpi) << c.name;
        EXPECT_EQ(record["dpi_source"].string, c.dpi != 0 ? "file" : "default") << c.name;
    };
    for (const ResolutionCase& c : kCases) {
        // Stops before the lookup below, where operator[] would insert an empty record for a
        // missing path.
        ASSERT_EQ(records.count(dir / c.name), 1u) << c.name << "\n" << r.out << r.err;
        check(c, records[dir / c.name]);
        const RunResult piped =
            Autocrop({"--json", "--default-dpi", std::to_string(kDefaultDpi), "-"}, dir / c.name);
        const std::vector<Json> lines = JsonLines(piped.out);
        ASSERT_EQ(lines.size(), 1u) << c.name << " from standard input\n" << piped.err;
        // Taken by position, since the only argument was "-" and the record cannot be looked up by
        // the file's path.
        check(c, lines[0]);
    }
}

}  // namespace
