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

    const FileFacts& facts() const { return m_facts; }
    std::int32_t width() const;
    std::int32_t height() const;
    // Channels of the buffer that Decode(false, ...) makes, 1 or 3: the bands
    // of the same conversion, set up but not run (a grey TIFF with extra
    // samples takes them as alpha and gives 1).
    std::int32_t detectionChannels() const;
    VipsImage* image() const { return m_image; }

    // Decodes into 8-bit grey or 24-bit RGB (always RGB when forceRgb is set).
    // False with a reason when the pixel data is truncated or damaged or memory
    // is not available.
    bool Decode(bool forceRgb, PixelBuffer* out, std::string* error) const;

    // Writes the area left, top, width x height (source pixels) through fd, in
    // the source's format and form, storing xDpi / yDpi as its resolution.
    bool SaveArea(std::int32_t left, std::int32_t top, std::int32_t width, std::int32_t height,
                  double xDpi, double yDpi, int fd, std::string* error) const;

private:
    FileFacts m_facts;
    VipsImage* m_image = nullptr;
};

// Writes 8-bit pixels (1 or 3 channels, rows packed) as `format` (PNG, JPEG,
// TIFF, WebP or PNM) through fd, with dpi stored as the resolution where the
// format keeps one (0: none given, 72 is stored).
bool WritePixels(const std::uint8_t* pixels, std::int32_t width, std::int32_t height,
                 std::int32_t channels, std::uint32_t dpi, ImageFileFormat format, int fd,
                 std::string* error);

#endif  // KEL_TOOLS_COMMON_IMAGEIO_H
