// Image preparation: the grey image, the working image at 75 dpi, the edge map
// and the border-band detectors. All images are 8-bit, rows packed (row length
// = width), origin top-left, pixel (x, y) at index y * width + x.
#ifndef KEL_AUTOCROP_PREPARE_PREPARE_H
#define KEL_AUTOCROP_PREPARE_PREPARE_H

#include <cstddef>
#include <cstdint>

// Fills grey (width x height bytes) from pixels through the tone table
// T[i] = 255 * (i / 255)^7 + 0.499999, truncated. 24 bits per pixel: rows of
// width * 3 bytes, grey = (T[b0] + T[b1] + T[b2]) / 3; 8 bits: grey = T[byte].
// Any other bitsPerPixel writes nothing. pixels is only read and must not
// overlap grey.
void ConvertToGrey(const std::uint8_t* pixels, std::uint8_t* grey, std::int32_t width,
                   std::int32_t height, std::int32_t bitsPerPixel);

// Bilinear resampling with 10 fractional bits, sampling (no area averaging):
// destination pixel (x, y) samples source position (x * srcWidth / dstWidth,
// y * srcHeight / dstHeight); beyond the last source row or column the edge
// pixel repeats. Writes every dst pixel (dstWidth x dstHeight bytes; src,
// srcWidth x srcHeight, is only read and must not overlap it). A size below 1
// writes nothing.
void ResampleGrey(const std::uint8_t* src, std::int32_t srcWidth, std::int32_t srcHeight,
                  std::uint8_t* dst, std::int32_t dstWidth, std::int32_t dstHeight);

// Sobel edge map of the working image: 0 = edge pixel, 255 = no edge. The
// threshold t = (mLow + mHigh) / 3 comes from SplitTwoClasses over the interior
// magnitudes; a pixel is an edge when its magnitude is at least t (the border
// pixels have magnitude 0, so they are edges only when t is 0). edgeMap and
// working are width x height bytes and must not overlap; working is only read.
// Note the order: height before width. Returns t (0 for an empty image).
std::int32_t BuildEdgeMap(const std::uint8_t* working, std::uint8_t* edgeMap, std::int32_t height,
                          std::int32_t width);

// BuildEdgeMap on the baseline instructions whatever the machine: the same
// bytes and threshold, the magnitudes from the staircase tables one pixel at a
// time where BuildEdgeMap takes 32 pixels at a time with a float square root
// on a machine with AVX-512 (F, BW, VBMI2). The same arguments and results.
std::int32_t BuildEdgeMapBaseline(const std::uint8_t* working, std::uint8_t* edgeMap,
                                  std::int32_t height, std::int32_t width);

// The two class means of a population (counts[i] members of value values[i]),
// split by the between-class variance criterion, climbing from the middle
// split. The first class is a prefix of the list. n = 0 gives 0, 0; n = 1
// gives the one value twice; n = 2 the two values. values and counts hold n
// entries each, only read; all sums wrap in unsigned 32-bit.
struct ClassMeans {
    std::uint32_t first;
    std::uint32_t second;
};
ClassMeans SplitTwoClasses(const std::uint32_t* values, const std::uint32_t* counts,
                           std::uint32_t n);

// Border-band detectors. Each examines the first 100 lines from its side of the
// edge map (0 = edge), skipping depth positions at each end of a line, writes
// the number of blank lines at the border to *edgeOffset (always), and returns
// the band width to erase: -1 when no band was found, else 0 .. depth. The
// edge map (width x height bytes) is only read; lines beyond the image are not
// read, and an image narrower than 2 * depth along its lines has no positions
// to examine.
std::int32_t FindTopBand(const std::uint8_t* edgeMap, std::int32_t width, std::int32_t height,
                         std::int32_t depth, std::int32_t* edgeOffset);
std::int32_t FindBottomBand(const std::uint8_t* edgeMap, std::int32_t width, std::int32_t height,
                            std::int32_t depth, std::int32_t* edgeOffset);
std::int32_t FindLeftBand(const std::uint8_t* edgeMap, std::int32_t width, std::int32_t height,
                          std::int32_t depth, std::int32_t* edgeOffset);
std::int32_t FindRightBand(const std::uint8_t* edgeMap, std::int32_t width, std::int32_t height,
                           std::int32_t depth, std::int32_t* edgeOffset);

// The working image straight from the caller's pixels: the same bytes as
// ConvertToGrey into a grey image followed by ResampleGrey to workingWidth x
// workingHeight (equal sizes give the plain copy), without the grey image.
// Only the source pixels that the resampling weighs are converted; the column
// positions are computed once. Scratch: a few entries per working column.
// pixels (rows of width * bitsPerPixel / 8 bytes) is only read and must not
// overlap working (workingWidth x workingHeight bytes, every byte written). 1,
// or -1 when the scratch is not available. Any bitsPerPixel other than 8 or 24,
// and any size below 1, writes nothing (result 1), like ConvertToGrey.
std::int32_t MakeWorkingImage(const std::uint8_t* pixels, std::int32_t width, std::int32_t height,
                              std::int32_t bitsPerPixel, std::uint8_t* working,
                              std::int32_t workingWidth, std::int32_t workingHeight);

// MakeWorkingImage on the baseline instructions whatever the machine: the same
// bytes, one column at a time where MakeWorkingImage converts whole rows 64
// pixels at a time and picks 16 columns at a time on a machine with AVX-512
// VBMI. The same arguments and results.
std::int32_t MakeWorkingImageBaseline(const std::uint8_t* pixels, std::int32_t width,
                                      std::int32_t height, std::int32_t bitsPerPixel,
                                      std::uint8_t* working, std::int32_t workingWidth,
                                      std::int32_t workingHeight);

// The edge threshold of a histogram of the edge map's interior magnitudes
// (histogram[m] pixels of magnitude m, 256 entries, only read): t = (mLow +
// mHigh) / 3 from SplitTwoClasses over the magnitudes that occur. 0 for an
// empty histogram.
std::int32_t EdgeThreshold(const std::uint32_t* histogram);

// The edge map's magnitudes of count squared gradients gx^2 + gy^2 (each 0 ...
// 2 * 1020^2): RoundToNearest(sqrt(squared) / 4.0), 255 from 255 on, taken from
// the tables BuildEdgeMap uses instead of the square root. squared and
// magnitudes hold count entries each.
void EdgeMagnitudes(const std::int32_t* squared, std::uint8_t* magnitudes, std::size_t count);

// The same magnitudes the way BuildEdgeMap computes them on this machine: 16
// at a time from a float square root where the machine has AVX-512 (F, BW, VBMI2),
// else EdgeMagnitudes. The same arguments.
void EdgeMagnitudesOfMachine(const std::int32_t* squared, std::uint8_t* magnitudes,
                             std::size_t count);

#endif  // KEL_AUTOCROP_PREPARE_PREPARE_H
