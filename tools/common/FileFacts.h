// What the tools learn from an image file's own header before decoding it,
// for what libvips cannot tell:
// - the stored resolution: whether the file states one, and its value, both
//   decided here by one rule (see "Stated resolution" below) from PNG pHYs,
//   JPEG JFIF density and EXIF, TIFF XResolution with its unit and WebP EXIF
//   (PNM stores none). libvips reports a default for files that store none
//   and reads some fields otherwise, so its value is not used;
// - PNM headers, checked in full before the decoder sees them, since it
//   takes fields it cannot use as 1;
// - the details of writing a crop back in the same form that the loaders do
//   not report: TIFF compression and bits per sample of the page, lossless
//   or lossy WebP, PNG colour type and bit depth.
// The loader itself and the number of pages come from libvips (SourceImage).
//
// Stated resolution. A file states a resolution when one of its fields gives
// both axes with a physical unit and a plausible value:
// - the unit: PNG pHYs unit 1 (metre); JFIF units 1 (inch) or 2 (cm); EXIF
//   and TIFF ResolutionUnit 2 (inch) or 3 (cm), inch when the tag is absent.
//   Unit 0 of pHYs and JFIF and ResolutionUnit 1 give only the pixels'
//   aspect ratio, so they state none;
// - the value: one number per axis (a TIFF or EXIF field of count 1, of any
//   numeric type: BYTE, SHORT, LONG, RATIONAL, FLOAT, DOUBLE and their signed
//   forms), the vertical one taken from the horizontal when absent or 0;
//   both from kMinStatedDpi to kMaxStatedDpi dots per inch. Below 10 dpi a
//   pixel is 2.5 mm or more across: no scanner or camera makes such images,
//   and the values seen there are fields left at 1 (a JFIF density of
//   1 x 1 dpi). Above 100000 dpi (a quarter of a micrometre) lies no scanner
//   either, but what damaged or filled fields give: JFIF 65535 px/cm is
//   166459 dpi, pHYs 0xFFFFFFFF px/m 109 million dpi, a TIFF 2^32 - 1.
//   Resolutions that are possible but leave the working image of a small
//   image empty (4800, 9600, 65535 dpi) are stated; the detection judges
//   the image at them.
// A field that fails either test states nothing, and the caller uses its
// default resolution, as for a file without the field.
// - JPEG with both: EXIF's resolution when it states one, else JFIF's. The
//   software that writes both keeps its own resolution in EXIF and often
//   leaves JFIF's density at a default; an EXIF field without a unit or
//   with an implausible value does not hide a stated JFIF density. Only the
//   first JFIF segment and the first EXIF segment count, as in the decoder.
// - PNG: the first pHYs chunk before the image data; TIFF: the fields of the
//   page read; WebP: the first EXIF chunk.
#ifndef KEL_TOOLS_COMMON_FILEFACTS_H
#define KEL_TOOLS_COMMON_FILEFACTS_H

#include <cstddef>
#include <cstdint>
#include <string>

enum class ImageFileFormat { Unknown, Png, Jpeg, Tiff, WebP, Pnm };

// The range of resolutions a file can state, in dots per inch, inclusive.
constexpr double kMinStatedDpi = 10.0;
constexpr double kMaxStatedDpi = 100000.0;

struct FileFacts {
    ImageFileFormat format = ImageFileFormat::Unknown;
    std::uint64_t fileSize = 0;

    // The stated resolution in dots per inch, unrounded (see "Stated
    // resolution" above); both 0 when the file states none.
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

// The stated resolution rounded to the nearest whole dpi (the horizontal one;
// scanners store the same value twice). 0 when the file states none.
std::uint32_t RoundedDpi(const FileFacts& facts);

#endif  // KEL_TOOLS_COMMON_FILEFACTS_H
