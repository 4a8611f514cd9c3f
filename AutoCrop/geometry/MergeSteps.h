// Steps shared by the small and thin merges: growing the survivor's box,
// handing over the absorbed region's pixels, the box figures and centre, and
// the refit at the survivor's own slope.
#ifndef KEL_AUTOCROP_GEOMETRY_MERGESTEPS_H
#define KEL_AUTOCROP_GEOMETRY_MERGESTEPS_H

#include <algorithm>
#include <cstddef>
#include <cstdint>

#include "AutoCrop/geometry/Geometry.h"
#include "AutoCrop/pipeline/Types.h"

// t's box points become the pairwise union with s's.
inline void UniteBoxes(RegionRecord* t, const RegionRecord& s) {
    t->cornerX[0] = std::min(t->cornerX[0], s.cornerX[0]);
    t->cornerY[0] = std::min(t->cornerY[0], s.cornerY[0]);
    t->cornerX[1] = std::max(t->cornerX[1], s.cornerX[1]);
    t->cornerY[1] = std::min(t->cornerY[1], s.cornerY[1]);
    t->cornerX[2] = std::min(t->cornerX[2], s.cornerX[2]);
    t->cornerY[2] = std::max(t->cornerY[2], s.cornerY[2]);
    t->cornerX[3] = std::max(t->cornerX[3], s.cornerX[3]);
    t->cornerY[3] = std::max(t->cornerY[3], s.cornerY[3]);
}

// Inside box's half-open box (cut to the image), every pixel labelled from
// becomes to.
inline void RelabelInBox(std::uint32_t* labelMap, std::int32_t width, std::int32_t height,
                         const RegionRecord& box, std::uint32_t from, std::uint32_t to) {
    const std::int32_t yEnd = std::min(box.cornerY[2], height);
    const std::int32_t xEnd = std::min(box.cornerX[1], width);
    const std::size_t stride = width > 0 ? static_cast<std::size_t>(width) : 0;
    for (std::int32_t y = std::max(box.cornerY[0], 0); y < yEnd; ++y) {
        std::uint32_t* row = labelMap + static_cast<std::size_t>(y) * stride;
        for (std::int32_t x = std::max(box.cornerX[0], 0); x < xEnd; ++x)
            if (row[x] == from) row[x] = to;
    }
}

inline std::int32_t WrapSub(std::int32_t a, std::int32_t b) {
    return static_cast<std::int32_t>(static_cast<std::uint32_t>(a) - static_cast<std::uint32_t>(b));
}

// (right - left) x (bottom - top), wrapping rather than overflowing for odd records.
inline std::int32_t BoxArea(const RegionRecord& r) {
    return WrapMul(WrapSub(r.cornerX[1], r.cornerX[0]), WrapSub(r.cornerY[2], r.cornerY[0]));
}

// Box area and the box's centre, halves truncated.
inline void UpdateBoxFigures(RegionRecord* r) {
    r->boxArea = BoxArea(*r);
    r->centreX =
        static_cast<std::int32_t>((static_cast<std::int64_t>(r->cornerX[1]) + r->cornerX[0]) / 2);
    r->centreY =
        static_cast<std::int32_t>((static_cast<std::int64_t>(r->cornerY[2]) + r->cornerY[0]) / 2);
}

// The mean of four corners, rounded by adding a half.
inline void CentreFromCorners(RegionRecord* r, const std::int32_t* xs, const std::int32_t* ys,
                              std::size_t step) {
    double sx = 0.0, sy = 0.0;
    for (std::size_t k = 0; k < 4; ++k) {
        sx += xs[k * step];
        sy += ys[k * step];
    }
    r->centreX = TruncateToInt32(sx / 4.0 + 0.5);
    r->centreY = TruncateToInt32(sy / 4.0 + 0.5);
}

inline void CentreFromFitCorners(RegionRecord* r) {
    CentreFromCorners(r, &r->fitCorners[0].x, &r->fitCorners[0].y, 2);
}

inline void CentreFromBoxCorners(RegionRecord* r) {
    CentreFromCorners(r, r->cornerX, r->cornerY, 1);
}

// Outline trace and refit at the region's slope, trimming its straight sides.
inline std::int32_t RefitAtOwnSlope(RegionRecord* r, const std::uint32_t* labelMap,
                                    std::int32_t width, std::int32_t height,
                                    std::uint32_t* boundaryMap) {
    if (TraceRegionOutline(r, labelMap, width, height, boundaryMap) < 0) return -1;
    return FitRotatedBox(r, width, height, boundaryMap, r->straightSide[2], r->straightSide[3],
                         r->straightSide[0], r->straightSide[1]);
}

#endif  // KEL_AUTOCROP_GEOMETRY_MERGESTEPS_H
