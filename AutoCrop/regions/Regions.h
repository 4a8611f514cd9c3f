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
// Releases both arrays and clears the table; a cleared table may be freed again.
void FreeComponentTable(ComponentTable* table);
// The most recently released record, else the next fresh one (cleared, label =
// index + 1), else the table doubles. Null when it cannot grow.
ComponentRecord* AcquireComponentRecord(ComponentTable* table);
// pixelCount 0, reserved -1, -1, box 0; the label goes onto the free stack.
void ReleaseComponentRecord(ComponentRecord* record, ComponentTable* table);

// Holds a component table and releases it on every exit of its scope.
struct ComponentTableOwner {
    ComponentTable table{};
    ComponentTableOwner() = default;
    ComponentTableOwner(const ComponentTableOwner&) = delete;
    ComponentTableOwner& operator=(const ComponentTableOwner&) = delete;
    ~ComponentTableOwner() { FreeComponentTable(&table); }
};

// 8-connected components of the foreground (byte 0) of image (width x height
// bytes, only read), in one raster pass over 1 <= x <= width - 2, 1 <= y <=
// height - 1 (row 0, column 0 and the last column never get a label). labelMap
// (width x height, must not overlap image) must be all 0 on entry; afterwards
// exactly the pixels of each kept component (80 pixels or more) carry its label,
// and table holds its record. Scratch: two rows of labels. False when scratch
// memory is not available (nothing written) or when the table cannot grow.
bool LabelComponents(const std::uint8_t* image, std::int32_t width, std::int32_t height,
                     std::uint32_t* labelMap, ComponentTable* table);

// Result of one side scan: side 0 top, 1 bottom, 2 left, 3 right.
struct SideScanResult {
    std::int32_t side;
    std::int32_t dominantOffset;
    bool straight;
};

// Side scans of one region's closed box [Left, Right] x [Top, Bottom], cut to
// the width x height image; the scanned columns (rows) leave eight at each end
// of the side. Per column (row) the first pixel of the region's label seen from
// that side is marked 1 in boundaryMap (width x height; nothing else written
// there), and the offsets between first hits eight columns (rows) apart give
// the dominant offset and the straightness. A side within 15 pixels of its
// image border counts as straight. firstHit has room for the box's extent along
// the side (Right - Left + 1 for top and bottom), histogram for twice the
// extent across it; both are cleared by the scan. labelMap is only read.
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

// Side analysis of regions[index] (count records; maps width x height):
// clears the region's closed box in boundaryMap (cut to the image; marks
// outside it are left, and nothing here reads them), runs the four side scans,
// fits a rectangle over the slope range of the straight sides and absorbs the
// regions that overlap it (relabelling labelMap, setting them Removed).
// Writes the region's straightSide, fitCorners, slope, angle and state.
// Returns -1 when memory is not available; 1 with state Unfitted when no side
// is straight (fitted corners = box corners, slope and angle 0.0); otherwise
// the new state: Fitted, Line (a thin fit) or Rescan (regions were absorbed:
// the box grew, call again).
std::int32_t AnalyseRegionSides(RegionRecord* regions, std::int32_t index, std::int32_t count,
                                std::uint32_t* labelMap, std::int32_t width, std::int32_t height,
                                std::uint32_t* boundaryMap);

// After a fit of regions[index]: absorbs the regions that overlap it and
// settles its state (Rescan when one was absorbed, Line for a thin fit); the
// tail of AnalyseRegionSides. Returns the new state.
std::int32_t AbsorbAfterFit(RegionRecord* regions, std::int32_t index, std::int32_t count,
                            std::uint32_t* labelMap, std::int32_t width, std::int32_t height);

// Scratch of one thread for the fit of FitRegionRectangleOfPoints: xs, ys,
// rotatedX and rotatedY hold `points` entries, xRow and yRow `bins`, copies
// 2 * bins.
struct FitPointScratch {
    std::int64_t points;
    std::int64_t bins;
    double* xs;
    double* ys;
    std::int32_t* rotatedX;
    std::int32_t* rotatedY;
    std::int32_t* xRow;
    std::int32_t* yRow;
    std::int32_t* copies;
};

// Scratch of one thread for AnalyseRegionAhead, for boxes up to `extent`
// wide and high: hits holds extent entries, offsets 2 * extent, marks
// markCapacity points (8 * extent: each of the four scans marks at most two
// pixels per scanned position).
struct AheadScratch {
    std::int64_t extent;
    std::int32_t* hits;
    std::int32_t* offsets;
    IntPoint* marks;
    std::int64_t markCapacity;
    FitPointScratch fit;
};

// What AnalyseRegionAhead did.
constexpr std::int32_t kNotAhead = 0;     // nothing: the region needs AnalyseRegionSides
constexpr std::int32_t kAheadKept = 1;    // no straight side: the box kept, state Unfitted
constexpr std::int32_t kAheadFitted = 2;  // fitted: AbsorbAfterFit follows

// The part of AnalyseRegionSides that reads only the region's own pixels: the
// four side scans and the rectangle fit of `region` (or the box kept), written
// to *out (a copy of region with straightSide, fitCorners, slope, angle and
// state as AnalyseRegionSides writes them before its absorption). Reads
// labelMap, writes only *out and the scratch, allocates nothing: safe on
// several threads at once over one label map that nobody writes meanwhile.
// kNotAhead when the box does not fit the scratch, when the fit would fail or
// is large enough to split its candidates over the threads itself; then *out
// is to be ignored.
std::int32_t AnalyseRegionAhead(const RegionRecord& region, const std::uint32_t* labelMap,
                                std::int32_t width, std::int32_t height, const AheadScratch& s,
                                RegionRecord* out);

// FitRegionRectangle over the region's marked pixels given as points (in row
// order, each once, inside the closed box cut to the image; compacted in place
// to those inside), with the scratch given: 1 with the record written as
// FitRegionRectangle writes it; 0 (record to be ignored) when the fit would
// fail, when the scratch is too small, or when the fit has enough work to
// split its candidates over the run's threads.
std::int32_t FitRegionRectangleOfPoints(RegionRecord* region, std::int32_t width,
                                        std::int32_t height, double high, double low,
                                        IntPoint* points, std::int64_t marked,
                                        const FitPointScratch& s, bool leftStraight,
                                        bool rightStraight, bool topStraight, bool bottomStraight);

// Fits the rotated rectangle through the marked boundary pixels (entries equal
// to 1 of the width x height boundaryMap, only read, inside the region's
// closed box cut to the image), trying every one-pixel rise step of the top
// side within the slope range [low, high] (either order); the straight flags
// say which sides are placed on their histogram's peak. On success writes
// fitCorners, slope, angle and state Fitted and returns 1 (a box without width
// or height, or a fit without points, keeps its box corners); -1 when scratch
// memory is not available (record unchanged).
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

// Tests every other live region of the count records against the fitted
// quadrilateral of regions[index] (its fitted corners at its slope, cut to the
// width x height image): a region whose centre or one of whose pixels lies
// inside, or two of whose box corners do, is absorbed (state Removed, its
// pixels in its half-open box relabelled in labelMap, the box of
// regions[index] grown to the union); a region whose four corners lie inside
// but whose centre does not is only removed. Returns 1 when at least one region
// was absorbed, else 0 (also when its tables cannot be allocated: nothing
// changes).
std::int32_t AbsorbOverlappingRegions(RegionRecord* regions, std::int32_t index, std::int32_t count,
                                      std::uint32_t* labelMap, std::int32_t width,
                                      std::int32_t height);

#endif  // KEL_AUTOCROP_REGIONS_REGIONS_H
