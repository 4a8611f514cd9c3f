// Image files in and out, through libvips: PNG, JPEG, TIFF (one page), WebP and
// PNM. The detection takes 8-bit grey or 24-bit RGB buffers, so decoding for it
// flattens alpha on white, turns CMYK into sRGB, reduces 16-bit and float
// samples to 8 bits and expands palettes and 1-bit images. Crops are written
// back in the source's own form (format, bit depth, palette, compression).
//
// Every writer here takes the open descriptor of a PendingOutput
// (SafeOutput.h), never a file name.
#ifndef KEL_TOOLS_COMMON_IMAGEIO_H
#define KEL_TOOLS_COMMON_IMAGEIO_H

#include <cstdint>
#include <memory>
#include <string>

#include "tools/common/FileFacts.h"

typedef struct _VipsImage VipsImage;

// Starts libvips once per process (argv0 as libvips wants it). threads: the
// worker threads of each libvips operation (0: libvips' default). False with
// a reason when libvips cannot start.
bool StartImageIO(const char* argv0, int threads, std::string* error);

// Whether error reasons quote libvips' own text (default on). libvips keeps
// one error text for the whole process, so a program decoding several files at
// once turns this off to keep one file's reason out of another's report.
void SetImageErrorDetails(bool on);

// The quality lossy encoders use unless told otherwise (JPEG, lossy WebP,
// JPEG-compressed TIFF).
constexpr int kDefaultQuality = 95;

// ---- the size of a decode ----
//
// Every decode (SourceImage::Decode, from a file or from memory, and the
// direct decoder of FastDecode.h) checks the size the header declares before
// anything of that size is allocated or decoded, so that a small file
// declaring a huge image costs nothing:
// - the result, width x height x channels bytes, at most kMaxDecodedBytes,
//   and width x height at most kMaxDecodedPixels: the largest buffer the
//   detection takes (CImageAutoCrop refuses more than 2^31 - 1 pixels);
// - the result at most DecodeBudget() bytes.
constexpr std::uint64_t kMaxDecodedBytes = 0xFFFFFFFFull;
constexpr std::uint64_t kMaxDecodedPixels = 0x7FFFFFFFull;

// The number of decodes a program runs at once (default 1; values below 1
// count as 1). Safe to call from any thread.
void SetDecodeWorkers(int workers);

// The memory one decode may take: half of the machine's memory (or of the
// address space or data limit, when one is set lower), shared by the
// workers, at most kMaxDecodedBytes.
std::uint64_t DecodeBudget();

// Whether a decode of width x height pixels into `channels` bytes each is
// allowed by the limits above; when not, and reason is not null, a short
// text without the file name ("too large: 65500 x 65500 = 4290250000 pixels,
// more than the detection takes (2147483647)").
bool CheckDecodeSize(std::uint64_t width, std::uint64_t height, std::uint64_t channels,
                     std::string* reason);

// Owned pixels of a decoded image: rows packed, row length = width x channels.
struct PixelBuffer {
    std::unique_ptr<std::uint8_t, void (*)(void*)> data{nullptr, nullptr};
    std::size_t size = 0;
    std::int32_t width = 0;
    std::int32_t height = 0;
    std::int32_t channels = 0;  // 1 (8-bit grey) or 3 (24-bit RGB)
};

// One page of an image file, opened but not yet decoded.
class SourceImage {
public:
    SourceImage() = default;
    ~SourceImage();
    SourceImage(const SourceImage&) = delete;
    SourceImage& operator=(const SourceImage&) = delete;

    // Reads the header. page counts from 0 and is allowed above 0 for TIFF
    // only. False with a reason: missing, unreadable, not an image, damaged
    // header, no such page; for PNM also bad data (see ReadFileFacts) or a
    // header the decoder reads otherwise than ReadFileFacts.
    bool Open(const std::string& path, std::int32_t page, std::string* error);
    // The same for a whole file held in memory (standard input); the bytes
    // are kept alive by the image.
    bool OpenBuffer(std::shared_ptr<const std::string> bytes, std::int32_t page,
                    std::string* error);

    const FileFacts& facts() const { return m_facts; }
    // The file's number of pages as the loader counts them (1 for every
    // format but TIFF).
    std::int32_t pages() const { return m_facts.tiffPages > 0 ? m_facts.tiffPages : 1; }
    std::int32_t width() const;
    std::int32_t height() const;
    // Channels of the buffer that Decode(false, ...) makes, 1 or 3: the bands
    // of the same conversion, set up but not run (a grey TIFF with extra
    // samples takes them as alpha and gives 1).
    std::int32_t detectionChannels() const;
    VipsImage* image() const { return m_image; }

    // Decodes into 8-bit grey or 24-bit RGB (always RGB when forceRgb is set).
    // False with a reason when the size is beyond the limits of a decode
    // (CheckDecodeSize, checked before decoding), the pixel data is truncated
    // or damaged, or memory is not available.
    bool Decode(bool forceRgb, PixelBuffer* out, std::string* error) const;

    // Writes the area left, top, width x height (source pixels) through fd
    // as `format`, storing xDpi / yDpi as its resolution; lossy encoders use
    // `quality` (1 to 100). In the source's format (or Unknown) the source's
    // form is kept (bit depth, palette, compression); in another one depth,
    // alpha and two levels are kept as far as that format holds them (JPEG:
    // 8-bit grey or RGB, alpha flattened on white; WebP: 8 bits, lossless
    // unless the source is lossy; PNM: no alpha; PNG and TIFF: all).
    bool SaveArea(std::int32_t left, std::int32_t top, std::int32_t width, std::int32_t height,
                  double xDpi, double yDpi, ImageFileFormat format, int quality, int fd,
                  std::string* error) const;

    // Writes a turned area upright: the width x height rectangle (source
    // pixels) centred on centreX, centreY (coordinates with the origin at
    // the top-left corner of the first pixel) and turned clockwise by
    // angleDegrees, turned back by the same angle with bicubic interpolation.
    // Parts outside the image are filled with the grey fillTone, 0 (black)
    // .. 255 (white), on the image's own scale (CMYK as black ink, alpha
    // opaque). Format, form and resolution as SaveArea.
    bool SaveTurnedArea(double centreX, double centreY, double angleDegrees, std::int32_t width,
                        std::int32_t height, double fillTone, double xDpi, double yDpi,
                        ImageFileFormat format, int quality, int fd, std::string* error) const;

private:
    bool Load(std::int32_t page, std::string* error);

    FileFacts m_facts;
    VipsImage* m_image = nullptr;
    std::string m_path;                          // or
    std::shared_ptr<const std::string> m_bytes;  // the file in memory
};

// Writes 8-bit pixels (1 or 3 channels, rows packed) as `format` (PNG, JPEG,
// TIFF, WebP or PNM) through fd, with dpi stored as the resolution where the
// format keeps one (0: none given, 72 is stored); JPEG at `quality`, the
// others lossless.
bool WritePixels(const std::uint8_t* pixels, std::int32_t width, std::int32_t height,
                 std::int32_t channels, std::uint32_t dpi, ImageFileFormat format, int fd,
                 std::string* error, int quality = kDefaultQuality);

// The same for an image libvips holds (8-bit, 1 or 3 bands).
bool WriteImage(VipsImage* image, std::uint32_t dpi, ImageFileFormat format, int quality, int fd,
                std::string* error);

#endif  // KEL_TOOLS_COMMON_IMAGEIO_H
