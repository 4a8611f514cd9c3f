// What the tools learn from an image file's own header before decoding it,
// for what libvips cannot tell:
// - whether a resolution is stored at all: libvips reports a default for
//   files that store none, so its presence is read here from the headers
//   (PNG pHYs, JPEG JFIF density or EXIF, TIFF XResolution with its unit,
//   WebP EXIF; PNM stores none). SourceImage then takes the value from the
//   loader, except for WebP, whose loader does not read it from EXIF;
// - PNM headers, checked in full before the decoder sees them, since it
//   takes fields it cannot use as 1;
// - the details of writing a crop back in the same form that the loaders do
//   not report: TIFF compression and bits per sample of the page, lossless
//   or lossy WebP, PNG colour type and bit depth.
// The loader itself and the number of pages come from libvips (SourceImage).
#ifndef KEL_TOOLS_COMMON_FILEFACTS_H
#define KEL_TOOLS_COMMON_FILEFACTS_H

#include <cstddef>
#include <cstdint>
#include <string>

enum class ImageFileFormat { Unknown, Png, Jpeg, Tiff, WebP, Pnm };

struct FileFacts {
    ImageFileFormat format = ImageFileFormat::Unknown;
    std::uint64_t fileSize = 0;

    // The stored resolution in dots per inch, unrounded; only when the file
    // gives one with a physical unit.
    bool hasResolution = false;
    double xDpi = 0.0;
    double yDpi = 0.0;
    bool perCentimetre = false;  // the file counts pixels per centimetre

    // PNG: IHDR bit depth and colour type (3 = palette).
    std::int32_t pngBitDepth = 0;
    std::int32_t pngColourType = -1;

    // TIFF: number of pages (the IFDs counted here; SourceImage replaces it
    // by the loader's count) and, for the page read, bits per sample and the
    // compression tag value.
    std::int32_t tiffPages = 0;
    std::int32_t tiffBitsPerSample = 0;
    std::int32_t tiffCompression = 0;

    // WebP: lossless (VP8L) or lossy (VP8) coding.
    bool webpLossless = false;

    // PNM: the digit or letter after 'P' ('1' ... '6', 'f', 'F'), and the
    // header's size and maxval (0 for bitmaps and float maps).
    char pnmMagic = 0;
    std::int32_t pnmWidth = 0;
    std::int32_t pnmHeight = 0;
    std::int32_t pnmMaxval = 0;
};

// Reads the header of the file at `path`, for page `page` (counted from 0) of a
// multi-page TIFF. False with a short reason in `error` (no file name) when the
// file is missing, unreadable, empty, truncated in its header, or not one of
// PNG, JPEG, TIFF, WebP and PNM.
//
// A PNM file is checked in full, since its decoder takes fields it cannot use
// as 1: magic, width and height from 1 to 10^7, maxval from 1 to 65535,
// width x height x channels within 32 bits ("too large: ..."), then the data:
// enough bytes in a binary map, and in a plain (ASCII) map as many samples as
// the size asks for, each a whole number up to maxval (0 or 1 in a bitmap).
bool ReadFileFacts(const std::string& path, std::int32_t page, FileFacts* facts,
                   std::string* error);

// The same for a whole file held in memory (standard input), `size` bytes at
// `data`; only read.
bool ReadBufferFacts(const std::uint8_t* data, std::size_t size, std::int32_t page,
                     FileFacts* facts, std::string* error);

// "PNG", "JPEG", "TIFF", "WebP", "PNM".
const char* FormatName(ImageFileFormat format);

// The usual file name extensions of a format, lower case without the dot
// ("png"; "jpg", "jpeg"; ...): true when `ext` names `format`.
bool ExtensionNamesFormat(const std::string& ext, ImageFileFormat format);

// The format an extension names, Unknown for none.
ImageFileFormat FormatOfExtension(const std::string& ext);

// The stored resolution rounded to the nearest whole dpi (the horizontal one;
// scanners store the same value twice). 0 when the file stores none.
std::uint32_t RoundedDpi(const FileFacts& facts);

#endif  // KEL_TOOLS_COMMON_FILEFACTS_H
