// Shared types and helpers of the detection: rounding, points and affine maps,
// the region record, and the owned buffers every stage allocates through.
#ifndef KEL_AUTOCROP_PIPELINE_TYPES_H
#define KEL_AUTOCROP_PIPELINE_TYPES_H

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>

// Truncates toward zero like a plain cast, but saturates: values beyond the
// 32-bit range become INT32_MIN or INT32_MAX and NaN becomes 0.
inline std::int32_t TruncateToInt32(double v) {
    if (!(v == v)) return 0;
    if (v >= 2147483647.0) return INT32_MAX;
    if (v <= -2147483648.0) return INT32_MIN;
    return static_cast<std::int32_t>(v);
}

// Rounds to the nearest integer, exact halves toward zero (2.5 -> 2, 2.51 -> 3,
// -2.5 -> -2, -2.6 -> -3). Saturates like TruncateToInt32.
inline std::int32_t RoundToNearest(double v) {
    if (!(v == v)) return 0;
    if (v >= 2147483647.0) return INT32_MAX;
    if (v <= -2147483648.0) return INT32_MIN;
    const std::int32_t t = static_cast<std::int32_t>(v);
    if (std::fabs(v - static_cast<double>(t)) <= 0.5) return t;
    return v > 0.0 ? t + 1 : t - 1;
}

// RoundToNearest for |v| below 2^30, without branches: v - t is exact, and the
// rounding steps away from the truncation exactly when it exceeds one half.
inline std::int32_t RoundSmall(double v) {
    const std::int32_t t = static_cast<std::int32_t>(v);
    const double r = v - static_cast<double>(t);
    return t + static_cast<std::int32_t>(r > 0.5) - static_cast<std::int32_t>(r < -0.5);
}

// Signed 32-bit products and sums that wrap instead of overflowing undefinedly
// (squared distances of far-apart points).
inline std::int32_t WrapMul(std::int32_t a, std::int32_t b) {
    return static_cast<std::int32_t>(static_cast<std::uint32_t>(a) * static_cast<std::uint32_t>(b));
}
inline std::int32_t WrapAdd(std::int32_t a, std::int32_t b) {
    return static_cast<std::int32_t>(static_cast<std::uint32_t>(a) + static_cast<std::uint32_t>(b));
}
// dx*dx + dy*dy formed in signed 32-bit (wrapping), then widened to double.
inline double SquaredDistance32(std::int32_t dx, std::int32_t dy) {
    return static_cast<double>(WrapAdd(WrapMul(dx, dx), WrapMul(dy, dy)));
}

// A point in working-image pixels: x = column, y = row, origin top-left.
struct IntPoint {
    std::int32_t x;
    std::int32_t y;
};

// The map (x, y) -> (a*x + b*y + c, d*x + e*y + f).
struct AffineMap {
    double a, b, c, d, e, f;
};

enum RegionState : std::int32_t {
    Removed = -1,
    Unfitted = 0,
    Fitted = 1,
    Line = 2,
    Small = 3,
    Rescan = 10,
};

// The angle of a region without any straight side.
constexpr double NoAngle = -10.0;

// One region of the working image.
//
// The box. The eight corner values always describe one axis-aligned box:
// cornerX[0] = cornerX[2] is its left edge, cornerX[1] = cornerX[3] its right
// end, cornerY[0] = cornerY[1] its top and cornerY[2] = cornerY[3] its bottom
// end. Left and top are the first column and row of the region (inclusive);
// right and bottom are one past its last column and row (exclusive, as the
// component table's ends), except that they never exceed W - 1 and H - 1, so a
// region touching the last column or row ends there inclusively. Read the box
// through Left(), Right(), Top() and Bottom(); every writer keeps the
// equalities by changing the box only through pairwise minima (left, top) and
// maxima (right, bottom). Stages that scan "the box" say which reading they
// take: the half-open [Left, Right) x [Top, Bottom) (merges, relabelling) or
// the closed [Left, Right] x [Top, Bottom] cut to the image (side analysis,
// outline trace, absorption tests).
//
// Corner order everywhere: top-left, top-right, bottom-left, bottom-right.
// straightSide: [0] top, [1] bottom, [2] left, [3] right. state holds a
// RegionState.
struct RegionRecord {
    std::int32_t cornerX[4];
    std::int32_t cornerY[4];
    double slope;
    double angle;
    std::int32_t pixelCount;
    std::int32_t centreX;
    std::int32_t centreY;
    std::int32_t boxArea;
    std::int32_t state;
    IntPoint fitCorners[4];
    std::uint32_t label;
    std::uint8_t straightSide[4];

    std::int32_t Left() const { return cornerX[0]; }    // first column
    std::int32_t Right() const { return cornerX[1]; }   // one past the last column, at most W - 1
    std::int32_t Top() const { return cornerY[0]; }     // first row
    std::int32_t Bottom() const { return cornerY[2]; }  // one past the last row, at most H - 1
};

// Owned heap blocks. Every working buffer and every stage's scratch comes from
// AllocArray, so that an early return frees everything it holds. AllocateBlock
// is the one allocator of the detection: the tests' allocation-failure seam
// wraps it at link time (tests/support/AllocationFailure.h).
struct FreeDeleter {
    void operator()(void* p) const noexcept { std::free(p); }
};
template <class T>
using Buffer = std::unique_ptr<T[], FreeDeleter>;

// count elements of elementSize bytes, zero-filled when zero is set. Returns
// null for a negative count, for more than 2^31 - 1 bytes in one block (the
// most a 32-bit process could hold) and when memory is not available. A request
// for zero elements succeeds with a valid (unusable) block.
void* AllocateBlock(std::int64_t count, std::size_t elementSize, bool zero);

template <class T>
Buffer<T> AllocArray(std::int64_t count, bool zero = true) {
    return Buffer<T>(static_cast<T*>(AllocateBlock(count, sizeof(T), zero)));
}

#endif  // KEL_AUTOCROP_PIPELINE_TYPES_H
