#include <cstdint>

#include "AutoCrop/pipeline/Pipeline.h"

void ComputeCropBounds(const RegionRecord* regions, std::int32_t count, const BorderBands& bands,
                       const WorkingGeometry& geometry, std::uint32_t width, std::uint32_t height,
                       std::uint32_t* bounds) {
    const std::int32_t W = geometry.width, H = geometry.height;
    std::int32_t xmin = W, xmax = 0, ymin = H, ymax = 0;
    for (std::int32_t i = 0; i < count; ++i) {
        const RegionRecord& r = regions[i];
        if (r.state != Fitted) continue;
        const IntPoint* c = r.fitCorners;
        if (c[0].x < xmin) xmin = c[0].x;
        if (c[2].x < xmin) xmin = c[2].x;
        if (c[1].x > xmax) xmax = c[1].x;
        if (c[3].x > xmax) xmax = c[3].x;
        if (c[0].y < ymin) ymin = c[0].y;
        if (c[1].y < ymin) ymin = c[1].y;
        if (c[2].y > ymax) ymax = c[2].y;
        if (c[3].y > ymax) ymax = c[3].y;
    }

    // A side of the content that reaches to within one pixel of an erased band
    // moves to the first line, counted from that border, that was not blank.
    if (bands.bandWidth[kBorderLeft] > 0 &&
        static_cast<std::int64_t>(xmin) - bands.bandWidth[kBorderLeft] - 1 <= 0)
        xmin = bands.edgeOffset[kBorderLeft];
    if (bands.bandWidth[kBorderRight] > 0 &&
        static_cast<std::int64_t>(xmax) + bands.bandWidth[kBorderRight] + 1 >= W - 1)
        xmax = W - 1 - bands.edgeOffset[kBorderRight];
    if (bands.bandWidth[kBorderTop] > 0 &&
        static_cast<std::int64_t>(ymin) - bands.bandWidth[kBorderTop] - 1 <= 0)
        ymin = bands.edgeOffset[kBorderTop];
    if (bands.bandWidth[kBorderBottom] > 0 &&
        static_cast<std::int64_t>(ymax) + bands.bandWidth[kBorderBottom] + 1 >= H - 1)
        ymax = H - 1 - bands.edgeOffset[kBorderBottom];

    // The margin stays a length in working pixels: it is added after scaling.
    const double scale = geometry.scale, margin = geometry.margin;
    std::int64_t left = RoundToNearest(xmin * scale - margin);
    std::int64_t top = RoundToNearest(ymin * scale - margin);
    std::int64_t right = RoundToNearest(xmax * scale + margin);
    std::int64_t bottom = RoundToNearest(ymax * scale + margin);
    if (left < 0) left = 0;
    if (top < 0) top = 0;
    if (right >= width) right = static_cast<std::int64_t>(width) - 1;
    if (bottom >= height) bottom = static_cast<std::int64_t>(height) - 1;
    // A negative margin can push right or bottom below 0; they stay at 0 rather
    // than wrapping round to a huge unsigned value.
    if (right < 0) right = 0;
    if (bottom < 0) bottom = 0;
    bounds[0] = static_cast<std::uint32_t>(left);
    bounds[1] = static_cast<std::uint32_t>(right);
    bounds[2] = static_cast<std::uint32_t>(top);
    bounds[3] = static_cast<std::uint32_t>(bottom);
}
