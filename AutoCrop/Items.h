// kel_AutoCrop: every item of a scan, on any lid.
//
// FindItems is the second detection beside CImageAutoCrop: it estimates the
// lid (the scanner background) from the scan itself, on white, grey or black
// lids, and returns every item that a gap of lid separates from its neighbours,
// each with its turned rectangle and angle, and whether the scan is blank or
// filled by its content. Standard C++17 types only; nothing is thrown out of it.
#ifndef KEL_AUTOCROP_ITEMS_H
#define KEL_AUTOCROP_ITEMS_H

#include <array>
#include <cstddef>
#include <cstdint>
#include <vector>

#include "AutoCrop/ImageAutoCrop.h"

namespace kel {

// The pixels FindItems reads: width x height pixels of bytesPerPixel bytes (1:
// 8-bit grey, 3: 24-bit, read in the order the native class reads them), rows
// stride bytes apart (stride >= width * bytesPerPixel). Only read.
struct ImageView {
    const std::uint8_t* pixels = nullptr;
    std::uint32_t width = 0;
    std::uint32_t height = 0;
    std::uint32_t bytesPerPixel = 0;
    std::size_t stride = 0;
};

struct ItemsOptions {
    // Added around the union rectangle, in millimetres at the scan's resolution.
    double marginMm = 2.0;
};

enum class ItemsStatus : std::int32_t {
    Ok = 0,
    Refused = 1,      // a view or resolution the native door refuses too
    OutOfMemory = 2,  // a working buffer could not be allocated
};

enum class Content : std::int32_t {
    None = 0,   // a blank scan: only lid (dust, streaks, bands); no items
    Found = 1,  // items separate from the lid
    Whole = 2,  // the content fills the scan; nothing separates from a background
};

enum class LidKind : std::int32_t { Light = 0, Mid = 1, Dark = 2 };

struct Lid {
    double tone = 0.0;  // the lid's grey level, 0 (black) .. 255 (white)
    LidKind kind = LidKind::Light;
};

struct Point {
    double x = 0.0;  // source pixels, origin top-left of the first pixel
    double y = 0.0;
};

// How an item was found: by its own sides (a step of tone from the lid, a
// sheet's rim or shadow), or, where none of its sides shows (a white sheet on
// a white lid), from the marks it holds: then its rectangle is theirs.
enum class ItemBasis : std::int32_t { Edges = 0, Content = 1 };

struct Item {
    // Clockwise, starting at the corner that is top-left when the item is
    // turned upright; sub-pixel positions in source pixels.
    std::array<Point, 4> corners{};
    // The turn from upright in degrees, positive clockwise on screen, in (-45, 45].
    double angle = 0.0;
    // The enclosing box, inclusive, cut to the image.
    std::uint32_t left = 0, top = 0, right = 0, bottom = 0;
    double score = 0.0;  // 0 .. 1: how clearly the item stands out from the lid
    bool touchesBorder = false;
    ItemBasis basis = ItemBasis::Edges;
};

struct ItemsResult {
    ItemsStatus status = ItemsStatus::Refused;
    Content content = Content::None;
    Lid lid{};
    // In reading order: top to bottom, then left to right.
    std::vector<Item> items;
    // The union of the items' boxes widened by the margin and cut to the image,
    // inclusive. The whole image for Content::Whole; all zero for Content::None
    // and on failure.
    IMAGE_RECT rect{0, 0, 0, 0};
};

// Finds the items of the scan in view at dpi dots per inch. Refuses (status
// Refused, nothing read) what CImageAutoCrop refuses: null pixels, a width or
// height of 0, a byte size above 32 bits (the span from the first pixel to the
// last, row padding included: (height - 1) x stride + width x bytesPerPixel),
// bytes per pixel other than 1 and 3, a stride shorter than a row, a resolution
// of 0, a working image larger than 2^26 pixels, a margin that is not finite;
// and a resolution above 52,428,824 dpi, at which no image of a 32-bit size is
// more than one working pixel across. Deterministic; separate calls may run on
// several threads at once.
KEL_AUTOCROP_API ItemsResult FindItems(const ImageView& view, std::uint32_t dpi,
                                       const ItemsOptions& options = ItemsOptions()) noexcept;

// "none", "found", "whole"; "light", "mid", "dark"; "edges", "content".
KEL_AUTOCROP_API const char* ContentName(Content content) noexcept;
KEL_AUTOCROP_API const char* LidKindName(LidKind kind) noexcept;
KEL_AUTOCROP_API const char* ItemBasisName(ItemBasis basis) noexcept;

}  // namespace kel

#endif  // KEL_AUTOCROP_ITEMS_H
