// The same file gives the same result whichever decoder reads it: the direct
// PNG and JPEG decoder (FastDecode.h) declines what the general decoder
// (SourceImage, libvips) refuses, and decodes the same bytes where both
// decode. PNG files whose image data is laid out in ways the general
// decoder's zlib reading refuses (image data chunks not consecutive, a zlib
// window smaller than the references reach, a stream not terminated or
// without its checksum although every row is there), for both of the direct
// decoder's PNG paths (8-bit grey and RGB, the other forms), and the tool
// on each of them from a file and from standard input.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "../tools/ToolTestSupport.h"
#include "tools/common/ImageIO.h"
#if defined(KEL_HAVE_FAST_DECODE)
#include "tools/common/FastDecode.h"
#endif

namespace {

constexpr std::int32_t kWidth = 300, kHeight = 40;

// Grey noise, the same in every row: a PNG encoder that filters nothing
// refers each row back to the row above, kWidth + 1 bytes away.
std::vector<std::uint8_t> RepeatedNoise() {
    std::vector<std::uint8_t> pixels(static_cast<std::size_t>(kWidth) * kHeight);
    std::uint32_t x = 7;
    for (std::int32_t i = 0; i < kWidth; ++i) {
        x = x * 1103515245u + 12345u;
        // Light enough that the 1-bit form keeps both tones.
        pixels[static_cast<std::size_t>(i)] = static_cast<std::uint8_t>((x >> 24) | 0x20);
    }
    for (std::int32_t y = 1; y < kHeight; ++y)
        std::memcpy(&pixels[static_cast<std::size_t>(y) * kWidth], pixels.data(), kWidth);
    return pixels;
}

// The noise saved by libvips, without row filters; options as libvips takes
// them ("bitdepth=1").
std::string SavedPng(const std::string& options) {
    ScratchDir dir;
    const std::vector<std::uint8_t> pixels = RepeatedNoise();
    const std::string opts = options.empty() ? "filter=none" : "filter=none," + options;
    SaveVips(ToVips(pixels.data(), kWidth, kHeight, 1, 300), dir / ("p.png[" + opts + "]"));
    return ReadFile(dir / "p.png");
}

std::vector<PngChunkBytes> WithoutImageData(const std::string& png) {
    std::vector<PngChunkBytes> chunks;
    for (const PngChunkBytes& c : PngChunksOf(png))
        if (c.type != "IDAT") chunks.push_back(c);
    return chunks;
}

// The PNG with its image data replaced by `idat` chunks, placed before IEND.
std::string WithImageData(const std::string& png, const std::vector<PngChunkBytes>& idat) {
    std::vector<PngChunkBytes> chunks = WithoutImageData(png);
    chunks.insert(chunks.end() - 1, idat.begin(), idat.end());
    return PngOfChunks(chunks);
}

// The image data in two IDAT chunks with a text chunk between them.
std::string ImageDataSplit(const std::string& png) {
    const std::string data = PngImageData(png);
    const std::size_t half = data.size() / 2;
    return WithImageData(png, {{"IDAT", data.substr(0, half)},
                               {"tEXt", std::string("Comment\0split", 13)},
                               {"IDAT", data.substr(half)}});
}

// The zlib header's window set to 256 bytes (the references reach further).
std::string SmallWindow(const std::string& png) {
    std::string data = PngImageData(png);
    const unsigned cmf = 0x08;  // deflate, 2^(0 + 8) bytes
    unsigned flg = static_cast<unsigned char>(data[1]) & 0xE0u;
    flg += 31 - (cmf * 256 + flg) % 31;
    data[0] = static_cast<char>(cmf);
    data[1] = static_cast<char>(flg);
    return WithImageData(png, {{"IDAT", data}});
}

// The filtered rows of an 8-bit grey or 1-bit image of the noise, each row
// with filter type 0.
std::string FilteredRows(int depth) {
    const std::vector<std::uint8_t> pixels = RepeatedNoise();
    const std::size_t rowBytes = depth == 8 ? kWidth : (kWidth + 7) / 8;
    std::string rows;
    for (std::int32_t y = 0; y < kHeight; ++y) {
        std::string row(rowBytes, '\0');
        for (std::int32_t x = 0; x < kWidth; ++x) {
            const std::uint8_t v =
                pixels[static_cast<std::size_t>(y) * kWidth + static_cast<std::size_t>(x)];
            if (depth == 8)
                row[static_cast<std::size_t>(x)] = static_cast<char>(v);
            else if (v >= 128)
                row[static_cast<std::size_t>(x / 8)] |= static_cast<char>(0x80 >> (x % 8));
        }
        rows += '\0' + row;
    }
    return rows;
}

// zlib streams of stored blocks (at most 65535 bytes each) holding `rows`.
enum class StreamEnd { Whole, NoFinalBlock, NoChecksum, BadChecksum };
std::string StoredStream(const std::string& rows, StreamEnd end) {
    std::string z("\x78\x01", 2);
    for (std::size_t at = 0; at < rows.size(); at += 65535) {
        const std::size_t n = std::min<std::size_t>(65535, rows.size() - at);
        const bool last = at + n == rows.size() && end != StreamEnd::NoFinalBlock;
        z += static_cast<char>(last ? 1 : 0);
        z += LittleEndian16(static_cast<std::uint32_t>(n)) +
             LittleEndian16(static_cast<std::uint32_t>(~n & 0xFFFF)) + rows.substr(at, n);
    }
    if (end == StreamEnd::NoChecksum) return z;
    return z + BigEndian32(Adler32Of(rows) ^ (end == StreamEnd::BadChecksum ? 1u : 0u));
}

std::string Stored(const std::string& png, int depth, StreamEnd end) {
    return WithImageData(png, {{"IDAT", StoredStream(FilteredRows(depth), end)}});
}

const std::string& Grey8() {
    static const std::string png = SavedPng("");
    return png;
}
const std::string& Grey1() {
    static const std::string png = SavedPng("bitdepth=1");
    return png;
}

struct AgreementCase {
    const char* name;
    std::function<std::string()> bytes;
    bool whole = false;  // a well-formed file: the direct decoder decodes it
};

const AgreementCase kCases[] = {
    // The files as written, and whole stored streams: every decoder decodes them.
    {"grey8.png", [] { return Grey8(); }, true},
    {"grey1.png", [] { return Grey1(); }, true},
    {"grey8-stored.png", [] { return Stored(Grey8(), 8, StreamEnd::Whole); }, true},
    {"grey1-stored.png", [] { return Stored(Grey1(), 1, StreamEnd::Whole); }, true},
    // Image data chunks with another chunk between them.
    {"grey8-idat-split.png", [] { return ImageDataSplit(Grey8()); }},
    {"grey1-idat-split.png", [] { return ImageDataSplit(Grey1()); }},
    // A window smaller than the distances the stream refers back.
    {"grey8-small-window.png", [] { return SmallWindow(Grey8()); }},
    {"grey1-small-window.png", [] { return SmallWindow(Grey1()); }},
    // Every row there, the stream not ended or without its checksum.
    {"grey8-no-final-block.png", [] { return Stored(Grey8(), 8, StreamEnd::NoFinalBlock); }},
    {"grey1-no-final-block.png", [] { return Stored(Grey1(), 1, StreamEnd::NoFinalBlock); }},
    {"grey8-no-checksum.png", [] { return Stored(Grey8(), 8, StreamEnd::NoChecksum); }},
    {"grey1-no-checksum.png", [] { return Stored(Grey1(), 1, StreamEnd::NoChecksum); }},
    {"grey8-bad-checksum.png", [] { return Stored(Grey8(), 8, StreamEnd::BadChecksum); }},
    {"grey1-bad-checksum.png", [] { return Stored(Grey1(), 1, StreamEnd::BadChecksum); }},
};

class DecoderAgreement : public ::testing::Test {
public:
    static void SetUpTestSuite() {
        std::string error;
        ASSERT_TRUE(StartImageIO("test_reliability_tools", 1, &error)) << error;
    }
};

TEST_F(DecoderAgreement, TheDirectDecoderDecodesOnlyWhatTheGeneralOneDecodes) {
    ScratchDir dir;
    for (const AgreementCase& c : kCases) {
        SCOPED_TRACE(c.name);
        const std::string bytes = c.bytes();
        const std::string path = dir / c.name;
        WriteFile(path, bytes);
        std::string error, bufferError;
        SourceImage source, buffered;
        ASSERT_TRUE(source.Open(path, 0, &error)) << error;
        ASSERT_TRUE(buffered.OpenBuffer(std::make_shared<const std::string>(bytes), 0, &error))
            << error;
        for (bool forceRgb : {false, true}) {
            PixelBuffer general, fromMemory;
            const bool decoded = source.Decode(forceRgb, &general, &error);
            EXPECT_EQ(buffered.Decode(forceRgb, &fromMemory, &bufferError), decoded)
                << error << " / " << bufferError;
#if defined(KEL_HAVE_FAST_DECODE)
            PixelBuffer fast;
            std::string reason;
            const FastDecodeResult r =
                FastDecodeFile(path, forceRgb, 0xFFFFFFFFull, &fast, &reason);
            // Declining is allowed (the tool then asks the general decoder),
            // but not for the files as an encoder writes them.
            if (c.whole) {
                EXPECT_TRUE(decoded) << error;
                EXPECT_EQ(r, FastDecodeResult::Decoded) << reason;
            }
            if (r == FastDecodeResult::Decoded) {
                EXPECT_TRUE(decoded) << "general decoder: " << error;
            }
            if (r == FastDecodeResult::Decoded && decoded) {
                ASSERT_EQ(fast.size, general.size);
                EXPECT_EQ(std::memcmp(fast.data.get(), general.data.get(), fast.size), 0);
            }
#endif
        }
    }
}

// The tool: one answer per file, the same from standard input.
TEST_F(DecoderAgreement, TheToolGivesOneAnswerFromAFileAndFromStandardInput) {
    ScratchDir dir;
    for (const AgreementCase& c : kCases) {
        SCOPED_TRACE(c.name);
        const std::string path = dir / c.name;
        WriteFile(path, c.bytes());
        const RunResult named = Autocrop({"--dpi", "300", path});
        const RunResult piped = Autocrop({"--dpi", "300", "-"}, path);
        EXPECT_EQ(named.signal, 0);
        EXPECT_EQ(named.exitCode, piped.exitCode) << named.err << piped.err;
    }
}

}  // namespace
