// Small RGB pictures of the detection's working image with the regions drawn
// on them (the debug dump), and the size rule of the scan previews (Preview.h
// makes and draws those through libvips).
#ifndef KEL_TOOLS_COMMON_PICTURE_H
#define KEL_TOOLS_COMMON_PICTURE_H

#include <cstdint>
#include <vector>

struct RgbPicture {
    std::vector<std::uint8_t> rgb;  // width x height x 3, rows packed
    std::int32_t width = 0;
    std::int32_t height = 0;
};

struct Rgb {
    std::uint8_t r, g, b;
};

// The preview size of a width x height image whose longest side may be at
// most maxSide: the image's own size when it fits, otherwise the longest side
// becomes maxSide and the other one is scaled in proportion (rounded, at least 1).
void PreviewSize(std::int32_t width, std::int32_t height, std::int32_t maxSide,
                 std::int32_t* previewWidth, std::int32_t* previewHeight);

// Grey or RGB pixels as an RGB picture of the same size.
RgbPicture ToRgb(const std::uint8_t* pixels, std::int32_t width, std::int32_t height,
                 std::int32_t channels);

// A line between two pixel centres, `thickness` pixels wide; parts outside
// the picture are cut off.
void DrawLine(RgbPicture* picture, double x0, double y0, double x1, double y1, Rgb colour,
              std::int32_t thickness);

// The outline of the box from column left to right and row top to bottom
// (inclusive pixel positions).
void DrawBox(RgbPicture* picture, double left, double top, double right, double bottom, Rgb colour,
             std::int32_t thickness);

#endif  // KEL_TOOLS_COMMON_PICTURE_H
