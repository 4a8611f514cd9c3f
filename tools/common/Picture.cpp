/*
 * Works out a preview's size in whole-number arithmetic, before Preview::Make scales a single
 * pixel to it.
 */
#include "tools/common/Picture.h"

#include <algorithm>

void PreviewSize(std::int32_t width, std::int32_t height, std::int32_t maxSide,
                 std::int32_t* previewWidth, std::int32_t* previewHeight) {
    if (width <= maxSide && height <= maxSide) {
        *previewWidth = width;
        *previewHeight = height;
        return;
    }
    const std::int64_t longSide = std::max(width, height);
    const std::int64_t shortSide = std::min(width, height);
    // Half the divisor is added to round to nearest: 3000 x 2001 with maxSide 1000 gives (2001000
    // + 1500) / 3000 = 667.
    const std::int64_t scaled =
        std::max<std::int64_t>(1, (shortSide * maxSide + longSide / 2) / longSide);
    if (width >= height) {
        *previewWidth = maxSide;
        *previewHeight = static_cast<std::int32_t>(scaled);
    } else {
        *previewWidth = static_cast<std::int32_t>(scaled);
        *previewHeight = maxSide;
    }
}
