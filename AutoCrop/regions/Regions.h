// Region extraction: component labeling and the component table, the side
// analysis, the rectangle fit with its affine helpers, and the absorption of
// overlapping regions. Label, boundary maps: unsigned 32-bit per working pixel,
// rows packed, index y * width + x.
#ifndef KEL_AUTOCROP_REGIONS_REGIONS_H
#define KEL_AUTOCROP_REGIONS_REGIONS_H

#include <cstdint>

#include "AutoCrop/pipeline/Types.h"

// One component: label = index in the record array + 1; pixelCount 0 marks a
// free record; box [minX, endX) x [minY, endY); reserved 0 when fresh, -1 after
// a release.
struct ComponentRecord {
    std::uint32_t label;
    std::int32_t pixelCount;
    std::int32_t minX;
    std::int32_t minY;
    std::int32_t endX;
    std::int32_t endY;
    std::int32_t reserved[2];
};

// The table owns both arrays. freeLabels is a stack of freeCount labels;
// records 0 .. recordsUsed - 1 have been handed out at least once.
struct ComponentTable {
    std::uint32_t freeCapacity;
    std::uint32_t freeCount;
    std::uint32_t* freeLabels;
    std::uint32_t recordCapacity;
    std::uint32_t recordsUsed;
    ComponentRecord* records;
};

// Clears the table and allocates both arrays with capacity entries (the record
// array is not cleared). False when either allocation failed; FreeComponentTable
// releases what was allocated.
bool InitComponentTable(ComponentTable* table, std::uint32_t capacity);
void FreeComponentTable(ComponentTable* table);
// The most recently released record, else the next fresh one (cleared, label =
// index + 1), else the table doubles. Null when it cannot grow.
ComponentRecord* AcquireComponentRecord(ComponentTable* table);
// pixelCount 0, reserved -1, -1, box 0; the label goes onto the free stack.
void ReleaseComponentRecord(ComponentRecord* record, ComponentTable* table);

// 8-connected components of the foreground (byte 0) of image, in one raster
// pass over 1 <= x <= width - 2, 1 <= y <= height - 1 (row 0, column 0 and the
// last column never get a label). labelMap must be all 0 on entry; afterwards
// exactly the pixels of each kept component (80 pixels or more) carry its
// label. False when scratch memory is not available (nothing written) or when
// the table cannot grow.
bool LabelComponents(const std::uint8_t* image, std::int32_t width, std::int32_t height,
                     std::uint32_t* labelMap, ComponentTable* table);

// Result of one side scan: side 0 top, 1 bottom, 2 left, 3 right.
struct SideScanResult {
    std::int32_t side;
    std::int32_t dominantOffset;
    bool straight;
};

// Side scans of one region's box: per column (row) the first region pixel seen
// from that side is marked 1 in the boundary map, and the offsets between first
// hits eight columns (rows) apart give the dominant offset and straightness.
// firstHit has room for the box's extent along the side, histogram for twice the
// extent across it; both are cleared by the scan.
void ScanTopSide(SideScanResult* result, const RegionRecord* region, const std::uint32_t* labelMap,
                 std::int32_t width, std::int32_t height, std::int32_t* firstHit,
                 std::int32_t* histogram, std::uint32_t* boundaryMap);
void ScanBottomSide(SideScanResult* result, const RegionRecord* region,
                    const std::uint32_t* labelMap, std::int32_t width, std::int32_t height,
                    std::int32_t* firstHit, std::int32_t* histogram, std::uint32_t* boundaryMap);
void ScanLeftSide(SideScanResult* result, const RegionRecord* region, const std::uint32_t* labelMap,
                  std::int32_t width, std::int32_t height, std::int32_t* firstHit,
                  std::int32_t* histogram, std::uint32_t* boundaryMap);
void ScanRightSide(SideScanResult* result, const RegionRecord* region,
                   const std::uint32_t* labelMap, std::int32_t width, std::int32_t height,
                   std::int32_t* firstHit, std::int32_t* histogram, std::uint32_t* boundaryMap);

// Side analysis of regions[index]: clears the region's box in the boundary map
// (inclusive, cut to the image; marks outside it are left, and nothing here
// reads them), runs the four side scans, fits a rectangle over the slope range
// of the straight sides and absorbs the regions that overlap it. Returns -1 when memory is not
// available; 1 with state Unfitted when no side is straight (fitted corners = box corners);
// otherwise the new state: Fitted (1), Line (2) or Rescan (10: regions were
// absorbed, call again).
std::int32_t AnalyseRegionSides(RegionRecord* regions, std::int32_t index, std::int32_t count,
                                std::uint32_t* labelMap, std::int32_t width, std::int32_t height,
                                std::uint32_t* boundaryMap);

// Fits the rotated rectangle through the marked boundary pixels (1) of region,
// trying every one-pixel rise step of the top side within the slope range
// [low, high] (either order). On success writes fitCorners, slope, angle and
// state Fitted and returns 1; -1 when scratch memory is not available (record
// unchanged).
std::int32_t FitRegionRectangle(RegionRecord* region, std::int32_t width, std::int32_t height,
                                double high, double low, const std::uint32_t* boundaryMap,
                                bool leftStraight, bool rightStraight, bool topStraight,
                                bool bottomStraight);

// (RoundToNearest(a*x + b*y + c), RoundToNearest(d*x + e*y + f)).
IntPoint ApplyAffine(IntPoint point, const AffineMap& map);
// Whether map takes every point of [0, maxX] x [0, maxY] to coordinates below
// 2^30 in size, so that RoundSmall rounds them exactly as RoundToNearest (false
// for a map with NaN or infinite terms).
inline bool MapStaysSmall(const AffineMap& m, double maxX, double maxY) {
    const double limit = 1073741824.0;
    const double u = std::fabs(m.a) * maxX + std::fabs(m.b) * maxY + std::fabs(m.c);
    const double v = std::fabs(m.d) * maxX + std::fabs(m.e) * maxY + std::fabs(m.f);
    return u < limit && v < limit;
}
// Euclidean distance of two points.
double PointDistance(IntPoint p, IntPoint q);
// forward takes (xs[i], ys[i]) to (us[i], vs[i]), i = 0..2; inverse is its
// inverse. The three points must span a triangle. Returns 0.
std::int32_t AffineFromThreePoints(const std::int32_t* xs, const std::int32_t* ys,
                                   const std::int32_t* us, const std::int32_t* vs,
                                   AffineMap* inverse, AffineMap* forward);

// Tests every other live region against the fitted quadrilateral of
// regions[index]: regions overlapping it enough are absorbed (state Removed,
// pixels relabelled, box of regions[index] grown); a region wholly inside whose
// centre lies outside is only removed. Returns 1 when at least one region was
// absorbed, else 0 (also when its tables cannot be allocated: nothing changes).
std::int32_t AbsorbOverlappingRegions(RegionRecord* regions, std::int32_t index, std::int32_t count,
                                      std::uint32_t* labelMap, std::int32_t width,
                                      std::int32_t height);

#endif  // KEL_AUTOCROP_REGIONS_REGIONS_H
