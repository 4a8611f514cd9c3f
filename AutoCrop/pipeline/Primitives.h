// Primitives that several stages share: small integer helpers, the box of a
// region record (union, area, centre, containment), relabelling inside a box,
// the nearest pair of box corners and the boundary map's clear. Part of the
// base layer, so every stage group reaches them.
#ifndef KEL_AUTOCROP_PIPELINE_PRIMITIVES_H
#define KEL_AUTOCROP_PIPELINE_PRIMITIVES_H

#include <cstddef>
#include <cstdint>

#include "AutoCrop/pipeline/Types.h"

inline std::int32_t Min32(std::int32_t a, std::int32_t b) { return a < b ? a : b; }
inline std::int32_t Max32(std::int32_t a, std::int32_t b) { return a > b ? a : b; }
inline std::int64_t Min64(std::int64_t a, std::int64_t b) { return a < b ? a : b; }
inline std::int64_t Max64(std::int64_t a, std::int64_t b) { return a > b ? a : b; }
inline std::int64_t Abs64(std::int64_t v) { return v < 0 ? -v : v; }

// a - b in signed 32-bit, wrapping instead of overflowing.
inline std::int32_t WrapSub(std::int32_t a, std::int32_t b) {
    return static_cast<std::int32_t>(static_cast<std::uint32_t>(a) - static_cast<std::uint32_t>(b));
}

// All four side flags set, or none of them.
inline bool AllSidesStraight(const RegionRecord& r) {
    return r.straightSide[0] && r.straightSide[1] && r.straightSide[2] && r.straightSide[3];
}
inline bool NoSideStraight(const RegionRecord& r) {
    return !r.straightSide[0] && !r.straightSide[1] && !r.straightSide[2] && !r.straightSide[3];
}

// t's box becomes the union with s's: each corner value takes the pairwise
// minimum (left and top values) or maximum (right and bottom values), which
// keeps the box's equalities.
inline void UniteBoxes(RegionRecord* t, const RegionRecord& s) {
    t->cornerX[0] = Min32(t->cornerX[0], s.cornerX[0]);
    t->cornerY[0] = Min32(t->cornerY[0], s.cornerY[0]);
    t->cornerX[1] = Max32(t->cornerX[1], s.cornerX[1]);
    t->cornerY[1] = Min32(t->cornerY[1], s.cornerY[1]);
    t->cornerX[2] = Min32(t->cornerX[2], s.cornerX[2]);
    t->cornerY[2] = Max32(t->cornerY[2], s.cornerY[2]);
    t->cornerX[3] = Max32(t->cornerX[3], s.cornerX[3]);
    t->cornerY[3] = Max32(t->cornerY[3], s.cornerY[3]);
}

// (right - left) x (bottom - top), wrapping rather than overflowing for odd records.
inline std::int32_t BoxArea(const RegionRecord& r) {
    return WrapMul(WrapSub(r.Right(), r.Left()), WrapSub(r.Bottom(), r.Top()));
}

// The box's centre, (right + left) / 2 and (bottom + top) / 2 truncated toward zero.
inline void CentreFromBox(RegionRecord* r) {
    r->centreX = static_cast<std::int32_t>((static_cast<std::int64_t>(r->Right()) + r->Left()) / 2);
    r->centreY = static_cast<std::int32_t>((static_cast<std::int64_t>(r->Bottom()) + r->Top()) / 2);
}

// Box area and the box's centre.
inline void UpdateBoxFigures(RegionRecord* r) {
    r->boxArea = BoxArea(*r);
    CentreFromBox(r);
}

// The mean of the four fitted corners, each coordinate sum / 4 + 0.5 truncated.
inline void CentreFromFitCorners(RegionRecord* r) {
    double sx = 0.0, sy = 0.0;
    for (int k = 0; k < 4; ++k) {
        sx += r->fitCorners[k].x;
        sy += r->fitCorners[k].y;
    }
    r->centreX = TruncateToInt32(sx / 4.0 + 0.5);
    r->centreY = TruncateToInt32(sy / 4.0 + 0.5);
}

// The mean of the four box corners, the same way.
inline void CentreFromBoxCorners(RegionRecord* r) {
    double sx = 0.0, sy = 0.0;
    for (int k = 0; k < 4; ++k) {
        sx += r->cornerX[k];
        sy += r->cornerY[k];
    }
    r->centreX = TruncateToInt32(sx / 4.0 + 0.5);
    r->centreY = TruncateToInt32(sy / 4.0 + 0.5);
}

// Whether (x, y) lies in r's box, all four ends included.
inline bool InBox(const RegionRecord& r, std::int32_t x, std::int32_t y) {
    return r.Left() <= x && x <= r.Right() && r.Top() <= y && y <= r.Bottom();
}

// Over rows Top() .. Bottom() - 1 and columns Left() .. Right() - 1 of box (its
// half-open box, cut to the width x height label map), every pixel labelled
// from becomes to. Returns the number of pixels rewritten.
inline std::int64_t RelabelInBox(std::uint32_t* labelMap, std::int32_t width, std::int32_t height,
                                 const RegionRecord& box, std::uint32_t from, std::uint32_t to) {
    const std::int32_t yEnd = Min32(box.Bottom(), height);
    const std::int32_t xEnd = Min32(box.Right(), width);
    const std::size_t stride = width > 0 ? static_cast<std::size_t>(width) : 0;
    std::int64_t rewritten = 0;
    for (std::int32_t y = Max32(box.Top(), 0); y < yEnd; ++y) {
        std::uint32_t* row = labelMap + static_cast<std::size_t>(y) * stride;
        for (std::int32_t x = Max32(box.Left(), 0); x < xEnd; ++x)
            if (row[x] == from) {
                row[x] = to;
                ++rewritten;
            }
    }
    return rewritten;
}

// The 16 squared distances (dx^2 + dy^2 in signed 32-bit, then double) between
// a box corner of a and one of b, in the order a's corner, then b's corner.
// Each one strictly smaller than *best replaces it; returns whether any did.
inline bool CloserCorners(const RegionRecord& a, const RegionRecord& b, double* best) {
    bool closer = false;
    for (int i = 0; i < 4; ++i)
        for (int j = 0; j < 4; ++j) {
            const double d =
                SquaredDistance32(a.cornerX[i] - b.cornerX[j], a.cornerY[i] - b.cornerY[j]);
            if (d < *best) {
                *best = d;
                closer = true;
            }
        }
    return closer;
}

// The boundary map's scratch contract. The stages that mark the boundary map
// (the side analysis, the outline trace) clear only the region's box before
// they mark it, and every reader reads inside the box that the same call has
// just cleared, so marks left outside it are never seen.
//
// Clears columns left .. right and rows top .. bottom (inclusive, cut to the
// image) of a width x height boundary map; nothing when the range misses the
// image.
void ClearBoundaryBox(std::uint32_t* boundaryMap, std::int32_t width, std::int32_t height,
                      std::int64_t left, std::int64_t right, std::int64_t top, std::int64_t bottom);

// Clears the whole width x height boundary map; nothing for an empty image.
void ClearBoundaryMap(std::uint32_t* boundaryMap, std::int32_t width, std::int32_t height);

#endif  // KEL_AUTOCROP_PIPELINE_PRIMITIVES_H
