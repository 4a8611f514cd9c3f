// A direct decoder for the two formats scans mostly come in, PNG and baseline
// or progressive JPEG (libjpeg-turbo), into the buffer the detection takes,
// without libvips' pipeline. 8-bit grey and RGB PNG files without
// interlacing or transparency (what scanners write) are read here with
// libdeflate, which inflates about twice as fast as zlib (the chunks and
// their CRCs, the image data with its checksum, the five row filters); the
// other PNG forms with libspng. It gives exactly the pixels that
// SourceImage::Decode (ImageIO.h) gives for the same file, and declines every
// file it cannot promise that for, so that a caller tries it first and hands
// a declined file to SourceImage unchanged.
//
// Decoded here (each checked against SourceImage::Decode):
// - PNG without alpha and without a tRNS chunk: grey of 1, 2, 4, 8 or 16 bits
//   (1, 2 and 4 bits scaled to 0 ... 255 by repeating their bits, 16 bits cut
//   to their high byte), RGB of 8 or 16 bits (high byte), palette of any depth
//   (expanded to RGB). No gamma or colour profile is applied.
// - JPEG with one component (grey) or three (YCbCr or RGB), in libjpeg's
//   default decoding (accurate integer inverse DCT, smooth upsampling).
// Declined: every other PNG and JPEG (alpha or tRNS, CMYK or YCCK, other
// component counts), every other format, and every file whose data the
// decoder finds damaged or truncated, including a JPEG that only draws a
// warning: the general decoder then makes its usual report, so the messages a
// user sees do not depend on which decoder looked first.
//
// The file is read whole, in one call, into one block (a file larger than
// `maxBytes` plus an eighth and 64 MiB is declined): the libdeflate path
// checks each chunk's CRC where it lies and moves the image data together in
// the same block, libjpeg-turbo reads from it in memory. The decoded size,
// width x height x channels, is checked against `maxBytes` before anything of
// that size is allocated. The libdeflate path refuses image data beyond the
// decoded size plus an eighth and inflates into one block of the filtered
// rows, which become the result; the other PNG forms are read by libspng
// from the file again, its chunk limits keeping ancillary chunks to a few
// megabytes. No resolution is read: the callers take it from ReadFileFacts
// (FileFacts.h) as before.
//
// Safe to call from several threads at once on different files: nothing is
// shared between calls.
#ifndef KEL_TOOLS_COMMON_FASTDECODE_H
#define KEL_TOOLS_COMMON_FASTDECODE_H

#include <cstdint>
#include <string>

#include "tools/common/ImageIO.h"

enum class FastDecodeResult {
    Decoded,   // `out` holds the image
    Declined,  // not decoded here; `reason` says why; give the file to SourceImage
    Failed,    // memory not available, or larger than maxBytes; `reason` says which
};

// Decodes the PNG or JPEG file at `path` into `out`: rows packed, top row
// first, row length = width x channels; channels 1 (8-bit grey, 0 black) or 3
// (R, G, B bytes in that order, as libvips gives them and as the tool hands
// them to CImageAutoCrop). With forceRgb a grey image comes as three equal
// channels. `out->data` is freed with free(); on anything but Decoded `out` is
// left empty. `reason` gets a short text without the file name ("PNG with
// alpha", "damaged JPEG data (...)", "too large: 40000 x 40000 pixels x 3
// bytes"). Nothing is thrown.
FastDecodeResult FastDecodeFile(const std::string& path, bool forceRgb, std::uint64_t maxBytes,
                                PixelBuffer* out, std::string* reason);

#endif  // KEL_TOOLS_COMMON_FASTDECODE_H
