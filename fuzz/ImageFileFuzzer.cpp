// Fuzzes the image-file reading of the autocrop tool: the input is written to a
// file and read the way the tool reads its inputs: the header facts
// (ReadFileFacts, RoundedDpi), SourceImage::Open, and for images of at most
// 2^20 pixels Decode (alternately to the detection's channels and to RGB),
// followed by the detection at the file's resolution. The same bytes are also
// read as standard input is (ReadBufferFacts, SourceImage::OpenBuffer).
//
// Checked: no crash or sanitizer report; a decoded buffer has exactly the
// opened size, one or three channels (three when asked for RGB) and
// width x height x channels bytes; the file and the bytes in memory give the
// same facts, size and pages; Decode from the file and from memory agree.
// Where the tool's direct PNG and JPEG decoder is built, it reads page 0 too:
// whatever it decodes the general decoder decodes as well, byte for byte the
// same (so a file never succeeds or fails by which decoder read it), and
// whatever it declines or fails comes with a reason and no buffer.
#include <fcntl.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>

#include "AutoCrop/ImageAutoCrop.h"
#include "fuzz/FuzzInput.h"
#include "tools/common/FileFacts.h"
#include "tools/common/ImageIO.h"
#if defined(KEL_HAVE_FAST_DECODE)
#include <cstring>

#include "tools/common/FastDecode.h"
#endif

namespace {

constexpr std::uint64_t kMaxDecodePixels = std::uint64_t{1} << 20;
constexpr std::uint64_t kMaxWorkingPixels = std::uint64_t{1} << 16;

std::string g_path;
std::shared_ptr<const std::string> g_bytes;

bool WriteInput(const std::uint8_t* data, std::size_t size) {
    const int fd = open(g_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    if (fd < 0) return false;
    std::size_t done = 0;
    while (done < size) {
        const ssize_t n = write(fd, data + done, size - done);
        if (n <= 0) break;
        done += static_cast<std::size_t>(n);
    }
    return close(fd) == 0 && done == size;
}

void ReadPage(std::int32_t page, bool forceRgb) {
    std::string error, bufferError;
    SourceImage source, inMemory;
    const bool opened = source.Open(g_path, page, &error);
    KEL_FUZZ_CHECK(opened == inMemory.OpenBuffer(g_bytes, page, &bufferError));
    if (!opened) {
        KEL_FUZZ_CHECK(!error.empty() && !bufferError.empty());
        return;
    }
    KEL_FUZZ_CHECK(inMemory.width() == source.width() && inMemory.height() == source.height());
    KEL_FUZZ_CHECK(inMemory.pages() == source.pages());
    KEL_FUZZ_CHECK(RoundedDpi(inMemory.facts()) == RoundedDpi(source.facts()));
    const std::int64_t width = source.width(), height = source.height();
    const std::int32_t channels = source.detectionChannels();
    KEL_FUZZ_CHECK(width > 0 && height > 0);
    KEL_FUZZ_CHECK(channels == 1 || channels == 3);
    if (static_cast<std::uint64_t>(width) * static_cast<std::uint64_t>(height) > kMaxDecodePixels)
        return;

    PixelBuffer pixels, fromMemory;
    const bool decoded = source.Decode(forceRgb, &pixels, &error);
    KEL_FUZZ_CHECK(decoded == inMemory.Decode(forceRgb, &fromMemory, &bufferError));
    fromMemory = PixelBuffer();
#if defined(KEL_HAVE_FAST_DECODE)
    if (page == 0) {
        PixelBuffer fast;
        std::string reason;
        const FastDecodeResult r =
            FastDecodeFile(g_path, forceRgb, kMaxDecodePixels * 3, &fast, &reason);
        if (r == FastDecodeResult::Decoded) {
            KEL_FUZZ_CHECK(decoded);
            KEL_FUZZ_CHECK(fast.width == pixels.width && fast.height == pixels.height);
            KEL_FUZZ_CHECK(fast.channels == pixels.channels && fast.size == pixels.size);
            KEL_FUZZ_CHECK(std::memcmp(fast.data.get(), pixels.data.get(), fast.size) == 0);
        } else {
            KEL_FUZZ_CHECK(!reason.empty() && fast.data == nullptr);
        }
    }
#endif
    if (!decoded) {
        KEL_FUZZ_CHECK(!error.empty() && pixels.data == nullptr);
        return;
    }
    KEL_FUZZ_CHECK(pixels.width == width && pixels.height == height);
    // The size check before decoding counts the channels Decode makes.
    KEL_FUZZ_CHECK(forceRgb ? pixels.channels == 3 : pixels.channels == channels);
    KEL_FUZZ_CHECK(pixels.size == static_cast<std::size_t>(width * height * pixels.channels));

    // The tool's next step: the detection at the stored resolution.
    const std::uint32_t dpi = RoundedDpi(source.facts());
    if (dpi == 0) return;
    const double side = 75.0 / dpi;
    if (static_cast<double>(width) * side * static_cast<double>(height) * side >
        static_cast<double>(kMaxWorkingPixels))
        return;
    CImageAutoCrop crop;
    if (!crop.Create(static_cast<unsigned char>(pixels.channels), dpi, 2.0)) return;
    crop.Apply(pixels.data.get(), static_cast<unsigned long>(width),
               static_cast<unsigned long>(height));
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int* argc, char*** argv) {
    std::string error;
    if (!StartImageIO(*argc > 0 ? (*argv)[0] : "fuzz_image_file", 1, &error)) {
        std::fprintf(stderr, "%s\n", error.c_str());
        std::abort();
    }
    const char* dir = std::getenv("TMPDIR");
    g_path = std::string(dir != nullptr && *dir != '\0' ? dir : "/tmp") + "/kel_fuzz_image_" +
             std::to_string(getpid());
    std::atexit([] { unlink(g_path.c_str()); });
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (!WriteInput(data, size)) return 0;
    g_bytes = std::make_shared<const std::string>(reinterpret_cast<const char*>(data), size);
    FileFacts facts, bufferFacts;
    std::string error, bufferError;
    const bool known = ReadFileFacts(g_path, 0, &facts, &error);
    KEL_FUZZ_CHECK(known || !error.empty());
    KEL_FUZZ_CHECK(known == ReadBufferFacts(data, size, 0, &bufferFacts, &bufferError));
    KEL_FUZZ_CHECK(error == bufferError);
    if (known) {
        KEL_FUZZ_CHECK(facts.fileSize == size);
        RoundedDpi(facts);
    }
    const bool forceRgb = (size & 1) != 0;
    ReadPage(0, forceRgb);
    if (known && facts.format == ImageFileFormat::Tiff && facts.tiffPages > 1) {
        ReadPage(1, !forceRgb);
        ReadPage(facts.tiffPages - 1, forceRgb);
    }
    return 0;
}
