// Bad image files at the autocrop tool: empty, truncated, lying about their
// size, with absurd or zero dimensions, broken headers and loops, in every
// format the tool reads. Each file gets a clear result: status 1 with one
// "autocrop: FILE: reason" line (or status 0 where the file is in fact
// readable), never a signal, a hang or a sanitizer report, from a file as from
// standard input; the reading functions give the same answer in this process.
#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "../tools/ToolTestSupport.h"
#include "tools/common/FileFacts.h"
#include "tools/common/ImageIO.h"

namespace {

// ---- byte builders ----

std::string Be32(std::uint32_t v) {
    return std::string{static_cast<char>(v >> 24), static_cast<char>(v >> 16),
                       static_cast<char>(v >> 8), static_cast<char>(v)};
}
std::string Le16(std::uint32_t v) {
    return std::string{static_cast<char>(v), static_cast<char>(v >> 8)};
}
std::string Le32(std::uint32_t v) {
    return std::string{static_cast<char>(v), static_cast<char>(v >> 8), static_cast<char>(v >> 16),
                       static_cast<char>(v >> 24)};
}

std::uint32_t Crc32(const std::string& bytes) {
    std::uint32_t crc = 0xFFFFFFFFu;
    for (unsigned char c : bytes) {
        crc ^= c;
        for (int k = 0; k < 8; ++k) crc = (crc >> 1) ^ (0xEDB88320u & (0u - (crc & 1u)));
    }
    return ~crc;
}

std::string PngChunk(const std::string& type, const std::string& data, bool goodCrc = true) {
    return Be32(static_cast<std::uint32_t>(data.size())) + type + data +
           Be32(Crc32(type + data) ^ (goodCrc ? 0u : 1u));
}

// A PNG whose header claims width x height (bit depth, colour type) and whose
// pixel data is one stored zlib block of `zeros` zero bytes.
std::string Png(std::uint32_t width, std::uint32_t height, int depth = 8, int colour = 2,
                std::uint32_t zeros = 16, bool goodCrc = true) {
    const std::string ihdr = Be32(width) + Be32(height) + static_cast<char>(depth) +
                             static_cast<char>(colour) + std::string(3, '\0');
    std::uint32_t a = 1, b = 0;
    for (std::uint32_t i = 0; i < zeros; ++i) b = (b + a) % 65521;
    const std::string idat = std::string("\x78\x01\x01", 3) + Le16(zeros) + Le16(~zeros & 0xFFFF) +
                             std::string(zeros, '\0') + Be32((b << 16) | a);
    return std::string("\x89PNG\r\n\x1a\n", 8) + PngChunk("IHDR", ihdr, goodCrc) +
           PngChunk("IDAT", idat) + PngChunk("IEND", "");
}

// A little-endian TIFF with one grey strip: the IFD at offset 8, `next` the
// offset of the next IFD (8 makes a loop), the strip at stripOffset with
// stripBytes declared and `data` bytes really present after the IFD.
std::string Tiff(std::uint32_t width, std::uint32_t height, std::uint32_t stripOffset,
                 std::uint32_t stripBytes, std::uint32_t next, std::uint32_t data,
                 std::uint32_t samples = 1) {
    struct Entry {
        std::uint16_t tag, type;
        std::uint32_t count, value;
    };
    const Entry entries[] = {{256, 4, 1, width},   {257, 4, 1, height}, {258, 3, 1, 8},
                             {259, 3, 1, 1},       {262, 3, 1, 1},      {273, 4, 1, stripOffset},
                             {277, 3, 1, samples}, {278, 4, 1, height}, {279, 4, 1, stripBytes},
                             {296, 3, 1, 2}};
    std::string t = std::string("II*\0", 4) + Le32(8) + Le16(std::size(entries));
    for (const Entry& e : entries) t += Le16(e.tag) + Le16(e.type) + Le32(e.count) + Le32(e.value);
    t += Le32(next);
    return t + std::string(data, '\x80');
}

// A baseline JPEG header up to its frame: width x height, one component, no
// scan data.
std::string JpegFrame(std::uint16_t width, std::uint16_t height) {
    std::string j("\xFF\xD8", 2);
    j += std::string("\xFF\xC0\x00\x0B\x08", 5) + static_cast<char>(height >> 8) +
         static_cast<char>(height & 0xFF) + static_cast<char>(width >> 8) +
         static_cast<char>(width & 0xFF) + std::string("\x01\x01\x11\x00", 4);
    return j + std::string("\xFF\xD9", 2);
}

std::string Pnm(const std::string& header, std::size_t bytes, char fill = '\x80') {
    return header + std::string(bytes, fill);
}

// ---- the table ----

struct BadFile {
    const char* name;
    std::function<std::string()> bytes;
    int status;          // autocrop's exit status
    const char* reason;  // part of the error line ("" for any)
};

const BadFile kFiles[] = {
    // Empty and truncated.
    {"empty.ppm", [] { return std::string(); }, 1, "empty"},
    {"magic-only.ppm", [] { return std::string("P6"); }, 1, ""},
    {"header-no-data.ppm", [] { return Pnm("P6\n100 100\n255\n", 0); }, 1, ""},
    {"half-the-data.ppm", [] { return Pnm("P6\n100 100\n255\n", 15000); }, 1, ""},
    {"one-byte-short.pgm", [] { return Pnm("P5\n64 48\n255\n", 64 * 48 - 1); }, 1, ""},
    {"png-signature-only.png", [] { return std::string("\x89PNG\r\n\x1a\n", 8); }, 1, ""},
    {"jpeg-start-only.jpg", [] { return std::string("\xFF\xD8", 2); }, 1, ""},
    {"tiff-header-only.tif", [] { return std::string("II*\0\x08\0\0\0", 8); }, 1, ""},
    {"webp-riff-only.webp", [] { return std::string("RIFF\x04\0\0\0WEBP", 12); }, 1, ""},
    // Lying about their size.
    {"pnm-claims-more.pgm", [] { return Pnm("P5\n1000 1000\n255\n", 100); }, 1, ""},
    {"pnm-holds-more.pgm", [] { return Pnm("P5\n64 48\n255\n", 64 * 48 * 4); }, 0, ""},
    {"png-claims-more.png", [] { return Png(500, 400, 8, 0, 16); }, 1, ""},
    {"tiff-strip-past-the-end.tif", [] { return Tiff(64, 48, 130, 64 * 48, 0, 100); }, 1, ""},
    {"tiff-strip-offset-absurd.tif", [] { return Tiff(64, 48, 0xFFFFFF00u, 64 * 48, 0, 64 * 48); },
     1, ""},
    {"webp-riff-size-absurd.webp",
     [] { return std::string("RIFF\xFF\xFF\xFF\xFFWEBPVP8 \xFF\xFF\xFF\x7F", 20) + "xxxx"; }, 1,
     ""},
    // Absurd and zero dimensions.
    {"pnm-above-32-bits.ppm", [] { return Pnm("P6\n70000 70000\n255\n", 64); }, 1, ""},
    {"pnm-65535-square.pgm", [] { return Pnm("P5\n65535 65535\n255\n", 64); }, 1, ""},
    {"png-zero.png", [] { return Png(0, 0); }, 1, ""},
    {"png-2^31-wide.png", [] { return Png(0x7FFFFFFFu, 1); }, 1, ""},
    {"png-2^32-1-high.png", [] { return Png(1, 0xFFFFFFFFu); }, 1, ""},
    {"png-65535-square-grey.png", [] { return Png(65535, 65535, 8, 0); }, 1, ""},
    {"png-above-32-bits.png", [] { return Png(40000, 40000); }, 1, "32 bits"},
    {"jpeg-65500-square.jpg", [] { return JpegFrame(65500, 65500); }, 1, ""},
    {"jpeg-zero-high.jpg", [] { return JpegFrame(100, 0); }, 1, ""},
    {"tiff-zero.tif", [] { return Tiff(0, 0, 130, 0, 0, 16); }, 1, ""},
    {"tiff-100000-square.tif", [] { return Tiff(100000, 100000, 130, 100, 0, 100); }, 1, ""},
    // Broken headers and structure.
    {"png-bad-header-crc.png", [] { return Png(64, 48, 8, 2, 16, false); }, 1, ""},
    {"png-bit-depth-3.png", [] { return Png(64, 48, 3, 0); }, 1, ""},
    {"png-colour-type-7.png", [] { return Png(64, 48, 8, 7); }, 1, ""},
    // A first IFD that names itself as the next one: the page count stops,
    // and the first page is a good image.
    {"tiff-ifd-loop.tif", [] { return Tiff(64, 48, 130, 64 * 48, 8, 64 * 48); }, 0, ""},
    {"tiff-no-entries.tif", [] { return std::string("II*\0\x08\0\0\0\0\0\0\0\0\0", 14); }, 1, ""},
    {"random-bytes.png",
     [] {
         std::string s;
         std::uint32_t x = 12345;
         for (int i = 0; i < 4096; ++i)
             s += static_cast<char>((x = x * 1103515245u + 12345u) >> 24);
         return s;
     },
     1, ""},
    {"text.tif", [] { return std::string("II*\0 this is not a tiff at all\n", 32); }, 1, ""},
};

// PNM headers whose numbers are out of range, and ASCII data that is no
// numbers. The PNM loader takes such a header's fields as 1 (a 4e9 x 4e9 file
// becomes a 1 x 1 image) and reads garbage as samples, so the tool must check
// the header itself.
const BadFile kPnmLies[] = {
    {"pnm-4e9-square.ppm", [] { return Pnm("P6\n4000000000 4000000000\n255\n", 64); }, 1, ""},
    {"pnm-negative.pgm", [] { return Pnm("P5\n-5 10\n255\n", 64); }, 1, ""},
    {"pnm-zero.pgm", [] { return Pnm("P5\n0 0\n255\n", 64); }, 1, ""},
    {"pnm-maxval-0.pgm", [] { return Pnm("P5\n8 6\n0\n", 48); }, 1, ""},
    {"pnm-maxval-70000.pgm", [] { return Pnm("P5\n8 6\n70000\n", 96); }, 1, ""},
    {"ascii-pnm-garbage.ppm", [] { return std::string("P3\n4 4\n255\n1 2 x y z\n"); }, 1, ""},
};

void ExpectClearResult(const BadFile& f, const ScratchDir& dir) {
    const std::string path = dir / f.name;
    WriteFile(path, f.bytes());
    const RunResult r = Autocrop({"--dpi", "100", path});
    EXPECT_EQ(r.signal, 0) << f.name << " ended by signal " << r.signal << "\n" << r.err;
    EXPECT_EQ(r.exitCode, f.status) << f.name << "\n" << r.out << r.err;
    if (f.status == 1) {
        const std::vector<std::string> err = r.errLines();
        ASSERT_FALSE(err.empty()) << f.name;
        EXPECT_EQ(err[0].find("autocrop: " + path + ": "), 0u) << err[0];
        EXPECT_NE(err[0].find(f.reason), std::string::npos) << err[0];
        EXPECT_TRUE(r.out.empty()) << f.name << ": " << r.out;
    }
    // The same bytes on standard input get the same result.
    const RunResult piped = Autocrop({"--dpi", "100", "-"}, path);
    EXPECT_EQ(piped.signal, 0) << f.name << " from standard input ended by signal " << piped.signal;
    EXPECT_EQ(piped.exitCode, f.status) << f.name << " from standard input\n" << piped.err;
    if (f.status == 1) {
        const std::vector<std::string> err = piped.errLines();
        ASSERT_FALSE(err.empty()) << f.name;
        EXPECT_EQ(err[0].find("autocrop: -: "), 0u) << err[0];
        EXPECT_NE(err[0].find(f.reason), std::string::npos) << err[0];
    }
}

// Found by fuzz_image_file: a grey (BlackIsZero) TIFF with three samples per
// pixel. Decode flattens the extra samples as alpha and gives one channel, so
// the size check before decoding must count the same.
TEST(ToolReading, DetectionChannelsAreTheChannelsDecodeMakes) {
    std::string error;
    ASSERT_TRUE(StartImageIO("test_reliability_tools", 1, &error)) << error;
    ScratchDir dir;
    const std::uint32_t w = 48, h = 12;
    WriteFile(dir / "grey3.tif", Tiff(w, h, 130, w * h * 3, 0, w * h * 3, 3));
    SourceImage source;
    ASSERT_TRUE(source.Open(dir / "grey3.tif", 0, &error)) << error;
    PixelBuffer pixels;
    ASSERT_TRUE(source.Decode(false, &pixels, &error)) << error;
    EXPECT_EQ(source.detectionChannels(), pixels.channels);
}

class ToolBadInput : public ::testing::Test {
public:
    static void SetUpTestSuite() {
        std::string error;
        ASSERT_TRUE(StartImageIO("test_reliability_tools", 1, &error)) << error;
    }
};

TEST_F(ToolBadInput, EveryBadFileGetsAClearResult) {
    ScratchDir dir;
    for (const BadFile& f : kFiles) ExpectClearResult(f, dir);
}

TEST_F(ToolBadInput, PnmHeadersOutOfRangeAreRefused) {
    ScratchDir dir;
    for (const BadFile& f : kPnmLies) ExpectClearResult(f, dir);
}

TEST_F(ToolBadInput, ReadingFunctionsAgreeInProcess) {
    // The tool's own reading steps: header facts, open, size check, decode.
    ScratchDir dir;
    for (const BadFile& f : kFiles) {
        const std::string path = dir / f.name;
        WriteFile(path, f.bytes());
        std::string error;
        FileFacts facts;
        const bool known = ReadFileFacts(path, 0, &facts, &error);
        if (!known) {
            EXPECT_FALSE(error.empty()) << f.name;
        }
        SourceImage source;
        bool readable = false;
        if (source.Open(path, 0, &error)) {
            const std::uint64_t bytes = static_cast<std::uint64_t>(source.width()) *
                                        static_cast<std::uint64_t>(source.height()) *
                                        static_cast<std::uint64_t>(source.detectionChannels());
            EXPECT_GT(source.width(), 0) << f.name;
            EXPECT_GT(source.height(), 0) << f.name;
            PixelBuffer pixels;
            if (bytes > 0xFFFFFFFFull) {
                error = "more than fits in 32 bits";
            } else if (source.Decode(false, &pixels, &error)) {
                readable = true;
                EXPECT_EQ(pixels.size, bytes) << f.name;
            }
        }
        if (!readable) {
            EXPECT_FALSE(error.empty()) << f.name;
        }
        EXPECT_EQ(readable, f.status == 0) << f.name << ": " << error;
    }
}

}  // namespace
