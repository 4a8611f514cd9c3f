// Corrections made on the review page (autocrop --items-from FILE): per scan
// the items, and whether it is blank or whole, that replace what the
// detection found. One JSON object per line:
//
//   {"file": F, "page": P, "content": "found"|"none"|"whole",
//    "items": [{"corners": [[x, y] x 4], "angle": A, "box": [l, t, r, b]}]}
//
// Corners are source pixels, origin at the top-left corner of the first pixel,
// clockwise from the item's own top-left; they may lie outside the image. The
// angle (degrees, positive clockwise on screen) is taken from the corners when
// a line leaves it out; the box is made again from the corners.
#ifndef KEL_TOOLS_AUTOCROP_CORRECTIONS_H
#define KEL_TOOLS_AUTOCROP_CORRECTIONS_H

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "AutoCrop/Items.h"

namespace autocrop {

constexpr std::size_t kMaxCorrectionLine = 1u << 20;  // bytes
constexpr std::size_t kMaxCorrectionItems = 10000;

struct CorrectedItem {
    std::array<kel::Point, 4> corners{};
    double angle = 0.0;
};

// One line of the file.
struct Correction {
    std::size_t line = 0;  // from 1
    std::string file;      // as the record names it
    std::int32_t page = 0;
    kel::Content content = kel::Content::Found;
    std::vector<CorrectedItem> items;
};

// Reads every line of `path` (kStdStream: standard input), empty ones
// skipped. False with "--items-from FILE: line N: reason" for the first line
// that is not a correction, or the file that cannot be read.
bool ReadCorrections(const std::string& path, std::vector<Correction>* out, std::string* error);

// The items, rect and content of a width x height scan after the correction:
// each item's box from its corners (the pixels whose centres lie inside, cut
// to the image), score 1, basis edges, touching the border when its box
// reaches an edge of the image; rect the union of the boxes widened by
// marginPx, rounded and cut to the image (the whole image for whole, zeros
// for none). A whole correction without items is one item, the scan. False
// with a reason for an item that lies wholly outside the image.
bool ApplyCorrection(const Correction& c, std::int32_t width, std::int32_t height, double marginPx,
                     std::vector<kel::Item>* items, kel::Content* content, IMAGE_RECT* rect,
                     std::string* error);

}  // namespace autocrop

#endif  // KEL_TOOLS_AUTOCROP_CORRECTIONS_H
