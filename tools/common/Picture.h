// Colours of the tools' pictures and the size rule of the scan previews
// (Preview.h makes and draws the pictures through libvips).
#ifndef KEL_TOOLS_COMMON_PICTURE_H
#define KEL_TOOLS_COMMON_PICTURE_H

#include <cstdint>

struct Rgb {
    std::uint8_t r, g, b;
};

// The preview size of a width x height image whose longest side may be at
// most maxSide: the image's own size when it fits, otherwise the longest side
// becomes maxSide and the other one is scaled in proportion (rounded, at least 1).
void PreviewSize(std::int32_t width, std::int32_t height, std::int32_t maxSide,
                 std::int32_t* previewWidth, std::int32_t* previewHeight);

#endif  // KEL_TOOLS_COMMON_PICTURE_H
