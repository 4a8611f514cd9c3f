// Declared sizes: a small file whose header declares a huge image is refused
// from its header, before anything of that size is allocated or decoded, by
// every decode path (the direct decoder, libvips from a file and from
// memory) and by the tool from a file and from standard input, in both
// detection modes. A decode larger than the memory budget of one decode is
// refused the same way.
#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "../tools/ToolTestSupport.h"
#include "tools/common/ImageIO.h"
#if defined(KEL_HAVE_FAST_DECODE)
#include "tools/common/FastDecode.h"
#endif

namespace {

// A small grey picture saved by libvips ("png", "jpg", "png[bitdepth=1]").
std::string Saved(const std::string& format, std::int32_t side = 64, std::int32_t bands = 1) {
    ScratchDir dir;
    std::vector<std::uint8_t> pixels(static_cast<std::size_t>(side * side * bands), 90);
    const std::string name = format.substr(0, format.find('['));
    SaveVips(ToVips(pixels.data(), side, side, bands, 300),
             dir / ("p." + name + format.substr(name.size())));
    return ReadFile(dir / ("p." + name));
}

// The PNG with the width and height of its IHDR set to these.
std::string PngDeclaring(const std::string& png, std::uint32_t width, std::uint32_t height) {
    std::vector<PngChunkBytes> chunks = PngChunksOf(png);
    for (PngChunkBytes& c : chunks)
        if (c.type == "IHDR") c.data.replace(0, 8, BigEndian32(width) + BigEndian32(height));
    return PngOfChunks(chunks);
}

// A grey TIFF declaring width x height with one strip of 64 bytes.
std::string TiffDeclaring(std::uint32_t width, std::uint32_t height) {
    return TiffStructure(GreyTiffFields(width, height, 64), std::string(64, '\x80'));
}

struct DeclaredCase {
    const char* name;
    std::function<std::string()> bytes;
};

// Each under 32 bits of grey bytes, above the detection's 2^31 - 1 pixels.
const DeclaredCase kHuge[] = {
    {"jpeg-65500-square.jpg", [] { return WithJpegFrameSize(Saved("jpg"), 65500, 65500); }},
    {"png-65500-square.png", [] { return PngDeclaring(Saved("png"), 65500, 65500); }},
    {"png-1-bit-65535-square.png",
     [] { return PngDeclaring(Saved("png[bitdepth=1]"), 65535, 65535); }},
    {"tiff-60000-square.tif", [] { return TiffDeclaring(60000, 60000); }},
};

class DecodeSize : public ::testing::Test {
public:
    static void SetUpTestSuite() {
        std::string error;
        ASSERT_TRUE(StartImageIO("test_reliability_tools", 1, &error)) << error;
    }
    void TearDown() override { SetDecodeWorkers(1); }
};

TEST_F(DecodeSize, HugeDeclaredSizesAreRefusedByEveryDecodePath) {
    ScratchDir dir;
    for (const DeclaredCase& c : kHuge) {
        SCOPED_TRACE(c.name);
        const std::string bytes = c.bytes();
        ASSERT_LT(bytes.size(), 4096u);
        const std::string path = dir / c.name;
        WriteFile(path, bytes);
        std::string error;
        SourceImage source, buffered;
        ASSERT_TRUE(source.Open(path, 0, &error)) << error;
        ASSERT_TRUE(buffered.OpenBuffer(std::make_shared<const std::string>(bytes), 0, &error))
            << error;
        for (const SourceImage* s : {&source, &buffered}) {
            PixelBuffer pixels;
            EXPECT_FALSE(s->Decode(false, &pixels, &error));
            EXPECT_NE(error.find("too large"), std::string::npos) << error;
            EXPECT_NE(error.find("pixels"), std::string::npos) << error;
        }
#if defined(KEL_HAVE_FAST_DECODE)
        PixelBuffer fast;
        std::string reason;
        const FastDecodeResult r = FastDecodeFile(path, false, kMaxDecodedBytes, &fast, &reason);
        EXPECT_NE(r, FastDecodeResult::Decoded);
        if (r == FastDecodeResult::Failed) {
            EXPECT_NE(reason.find("too large"), std::string::npos) << reason;
        }
#endif
    }
}

TEST_F(DecodeSize, TheToolRefusesHugeDeclaredSizesInBothModes) {
    ScratchDir dir;
    for (const DeclaredCase& c : kHuge) {
        const std::string path = dir / c.name;
        WriteFile(path, c.bytes());
        for (const std::vector<std::string>& mode :
             {std::vector<std::string>{"--dpi", "300"},
              std::vector<std::string>{"--items", "--dpi", "1200"}}) {
            for (const std::string& input : {path, std::string("-")}) {
                SCOPED_TRACE(std::string(c.name) + " " + mode[0] + " " + input);
                std::vector<std::string> args = mode;
                args.push_back(input);
                const RunResult r = Autocrop(args, path);
                EXPECT_EQ(r.signal, 0);
                EXPECT_EQ(r.exitCode, 1) << r.out << r.err;
                const std::vector<std::string> err = r.errLines();
                ASSERT_FALSE(err.empty());
                EXPECT_EQ(err[0].find("autocrop: " + input + ": too large"), 0u) << err[0];
            }
        }
    }
}

// With the memory of one decode shared by a million workers, a small image
// is over the budget of each; with one worker it decodes again.
TEST_F(DecodeSize, DecodesBeyondTheBudgetOfOneWorkerAreRefused) {
    SetDecodeWorkers(1);
    const std::uint64_t whole = DecodeBudget();
    EXPECT_GT(whole, 0u);
    EXPECT_LE(whole, kMaxDecodedBytes);
    SetDecodeWorkers(1 << 20);
    const std::uint64_t share = DecodeBudget();
    EXPECT_LT(share, whole);
    const std::int32_t side = 1000;
    if (share >= std::uint64_t{side} * side * 3) GTEST_SKIP() << "a machine of terabytes";

    ScratchDir dir;
    for (const char* format : {"png", "jpg", "tif", "webp"}) {
        SCOPED_TRACE(format);
        const std::string path = dir / (std::string("p.") + format);
        WriteFile(path, Saved(format, side, 3));
        std::string error;
        SourceImage source;
        ASSERT_TRUE(source.Open(path, 0, &error)) << error;
        PixelBuffer pixels;
        SetDecodeWorkers(1 << 20);
        EXPECT_FALSE(source.Decode(false, &pixels, &error));
        EXPECT_NE(error.find("more than the memory one decode may take"), std::string::npos)
            << error;
        EXPECT_FALSE(CheckDecodeSize(side, side, 3, nullptr));
#if defined(KEL_HAVE_FAST_DECODE)
        std::string reason;
        if (std::string(format) == "png" || std::string(format) == "jpg") {
            EXPECT_EQ(FastDecodeFile(path, false, kMaxDecodedBytes, &pixels, &reason),
                      FastDecodeResult::Failed);
            EXPECT_NE(reason.find("more than the memory one decode may take"), std::string::npos)
                << reason;
        }
#endif
        SetDecodeWorkers(1);
        EXPECT_TRUE(source.Decode(false, &pixels, &error)) << error;
        EXPECT_EQ(pixels.size, std::size_t{side} * side * 3);
        EXPECT_TRUE(CheckDecodeSize(side, side, 3, nullptr));
    }
}

}  // namespace
