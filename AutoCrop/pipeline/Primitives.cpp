/*
 * Zeroes the boundary map with memset, either as one packed block or row by row inside a clipped
 * box, so a box clear costs only the box's own pixels.
 */
#include "AutoCrop/pipeline/Primitives.h"

#include <cstring>

void ClearBoundaryMap(std::uint32_t* boundaryMap, std::int32_t width, std::int32_t height) {
    if (width <= 0 || height <= 0) return;
    std::memset(
        boundaryMap, 0,
        static_cast<std::size_t>(width) * static_cast<std::size_t>(height) * sizeof(std::uint32_t));
}

void ClearBoundaryBox(std::uint32_t* boundaryMap, std::int32_t width, std::int32_t height,
                      std::int64_t left, std::int64_t right, std::int64_t top,
                      std::int64_t bottom) {
    if (width <= 0 || height <= 0) return;
    const std::size_t stride = static_cast<std::size_t>(width);
    const std::int64_t x0 = Max64(left, 0);
    const std::int64_t x1 = Min64(right, static_cast<std::int64_t>(width) - 1);
    const std::int64_t y0 = Max64(top, 0);
    const std::int64_t y1 = Min64(bottom, static_cast<std::int64_t>(height) - 1);
    // Without this exit a box right of the image, say left 10 at width 8, gives a count of -2 that
    // becomes a huge unsigned run; an empty row range needs no test, as the loop simply does not
    // start.
    if (x0 > x1) return;
    const std::size_t run = static_cast<std::size_t>(x1 - x0 + 1) * sizeof(std::uint32_t);
    for (std::int64_t y = y0; y <= y1; ++y)
        std::memset(
            boundaryMap + static_cast<std::size_t>(y) * stride + static_cast<std::size_t>(x0), 0,
            run);
}
