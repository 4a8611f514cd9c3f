// Steps of the region stages that their fast forms and their straightforward
// forms (AutoCrop/reference/) share: the geometry and the in-order walk of a
// side scan, the slope range and the settling of the side analysis, the
// candidates of the rectangle fit, and the overlap tests of the absorption.
// Maps are width x height, rows packed, index y * width + x.
#ifndef KEL_AUTOCROP_REGIONS_REGIONSTEPS_H
#define KEL_AUTOCROP_REGIONS_REGIONSTEPS_H

#include <cstdint>

#include "AutoCrop/pipeline/Types.h"
#include "AutoCrop/regions/Regions.h"

// ---- side scans --------------------------------------------------------------

// First hits are compared between columns (rows) this far apart.
constexpr std::int64_t kPairStep = 8;

// How one side is looked at. The scan walks the cross coordinate (rows for the
// top and bottom sides, columns for the left and right) from crossStart by
// crossStep to crossEnd, and within it the scanned positions alongBegin ..
// alongEnd of the along coordinate; all of them lie inside the image.
struct SideGeometry {
    bool alongIsX;
    std::int64_t origin;       // box left (top) edge: slot d = along - origin
    std::int64_t alongExtent;  // box extent along the side, inclusive: first-hit slots
    std::int64_t crossExtent;  // box extent across it: the histogram has 2 * crossExtent counters
    std::int64_t alongBegin, alongEnd;
    std::int64_t crossStart, crossEnd, crossStep;
};

// The scan of side 0 top, 1 bottom, 2 left or 3 right of region's closed box,
// kept inside the width x height image: the scanned positions leave kPairStep
// at each end of the side.
SideGeometry SideScanGeometry(std::int32_t side, const RegionRecord& region, std::int32_t width,
                              std::int32_t height);

// Whether the side lies within 15 pixels of its image border, where it counts
// as straight whatever its shape.
bool SideNearBorder(std::int32_t side, const RegionRecord& region, std::int32_t width,
                    std::int32_t height);

// The side scan in the order it is described: the lines of the cross
// coordinate from the side inward, each over every scanned position; a slot
// takes its first hit once, is marked 1 in boundaryMap, and each pair of slots
// kPairStep apart is counted into the offset histogram when the later of the
// two is found. Clears firstHit (g.alongExtent entries) and histogram (2 *
// g.crossExtent entries) first; offsets outside the histogram are not counted.
// Writes result's dominantOffset and straight (not side or the border rule).
void ScanSideInOrder(SideScanResult* result, const RegionRecord& region,
                     const std::uint32_t* labelMap, std::int32_t width, std::int32_t* firstHit,
                     std::int32_t* histogram, std::uint32_t* boundaryMap, const SideGeometry& g);

// The dominant offset and the straightness from a side's offset histogram of
// bins counters: the lowest offset with the largest count, straight when it and
// its stronger neighbour hold more than half the slots.
void FinishSideScan(SideScanResult* result, const std::int32_t* histogram, std::int64_t bins,
                    const SideGeometry& g);

// ---- side analysis -------------------------------------------------------------

// Writes region's straightSide flags from the four scans and the slope range
// [*low, *high] (cut to [-1, 1]) that covers the straight sides: a dominant
// offset m over eight columns (rows) allows the slopes within one pixel of
// m / 8. False when no side is straight (*low and *high untouched).
bool SlopeRangeOfSides(const SideScanResult sides[4], RegionRecord* region, std::int32_t width,
                       std::int32_t height, double* high, double* low);

// A region without a straight side: state Unfitted, fitted corners = box
// corners, slope and angle 0.0.
void KeepBoxAsFit(RegionRecord* region);

// The state after the fit: Rescan when the absorption took in a region, else
// Line for a fit longer than 100 one way and narrower than 10 the other, else
// the fit's state (Fitted).
void SettleFittedRegion(RegionRecord* region, bool absorbed);

// ---- rectangle fit ---------------------------------------------------------------

// The candidates (one per pixel of rise of the top side across the box width,
// starting at row y0) and the ranges of the rotated coordinates' histograms.
struct FitRanges {
    std::int32_t y0;
    std::int64_t n;
    std::int32_t yMin, yMax, xMin, xMax;
    std::int64_t xBins, yBins;
};
FitRanges CandidateRanges(const RegionRecord& region, double high, double low);

// What one candidate slope produced: its rotated extremes after the sides were
// placed, the side scores (top, bottom, left, right) and the mapped corners.
struct CandidateFit {
    std::int32_t minX, maxX, minY, maxY;
    std::int32_t score[4];
    IntPoint corners[4];
    double t;
    bool eligible;  // both axes received at least one rotated boundary point
};

// Candidate k's slope t and its maps: forward takes the deskewed frame to the
// image, inverse the image to the frame (the triangle of the box's top-left
// corner and the ends of its top and left sides at slope t, turned
// axis-parallel about the top-left corner).
void CandidateMaps(const RegionRecord& region, const FitRanges& ranges, std::int64_t k, double* t,
                   AffineMap* forward, AffineMap* inverse);

// One axis of the rotated points: a histogram row over positions lo .. hi.
struct AxisHistogram {
    const std::int32_t* row;
    std::int64_t lo, hi;
    bool Inside(std::int64_t pos) const { return pos >= lo && pos <= hi; }
    std::int32_t At(std::int64_t pos) const { return row[pos - lo]; }
};

// Places the straight sides of fit (whose extremes hold the raw extremes of the
// rotated points) on the candidate's histograms, scores them and maps the
// rectangle's corners back to the image through forward.
void PlaceCandidateSides(CandidateFit* fit, const AxisHistogram& xAxis, const AxisHistogram& yAxis,
                         std::int32_t width, std::int32_t height, const AffineMap& forward,
                         bool leftStraight, bool rightStraight, bool topStraight,
                         bool bottomStraight);

// The cost of an eligible candidate: the rectangle's extents minus its scores.
std::int64_t CandidateCost(const CandidateFit& fit);

// Whether both n x bins products of the histogram rows fit in 64 bits.
bool FitTablesFit(const FitRanges& ranges);

// The start of a rectangle fit: the candidates' ranges and the part of the
// boundary map a candidate reads, the closed box cut to the image (rows
// rowBegin .. rowEnd, columns colBegin .. colEnd, inclusive).
struct FitStart {
    FitRanges ranges;
    std::int32_t rowBegin, rowEnd, colBegin, colEnd;
};

// 1 for a box without width or height, which has no reference triangle (its
// three points are collinear): its own corners are the rectangle
// (FitBoxCorners). -1 when the histogram rows cannot be counted in 64 bits
// (FitTablesFit). Otherwise 0 with *start written, and the fit goes on.
std::int32_t StartRectangleFit(RegionRecord* region, std::int32_t width, std::int32_t height,
                               double high, double low, FitStart* start);

// The fit of a box without width or height, or when no candidate is eligible:
// fitted corners = box corners, slope and angle 0.0, state Fitted.
void FitBoxCorners(RegionRecord* region);

// The winner's corners, slope (-t), angle and state Fitted.
void TakeCandidate(RegionRecord* region, const CandidateFit& winner);

// ---- absorption ------------------------------------------------------------------

// The fitted quadrilateral of a region as four per-row and per-column bounds,
// all inclusive, with the bounds of every inside point.
struct Quadrilateral {
    Buffer<std::int32_t> topY;     // per column, width entries
    Buffer<std::int32_t> bottomY;  // per column
    Buffer<std::int32_t> leftX;    // per row, height entries
    Buffer<std::int32_t> rightX;   // per row
    std::int32_t width, height;
    // Every inside point has xLo <= x <= xHi and yLo <= y <= yHi.
    std::int64_t xLo, xHi, yLo, yHi;

    bool Inside(std::int64_t x, std::int64_t y) const {
        // Boxes and centres lie inside the image; anything else is outside.
        if (x < 0 || y < 0 || x >= width || y >= height) return false;
        return leftX[static_cast<std::size_t>(y)] <= x &&
               x <= rightX[static_cast<std::size_t>(y)] && topY[static_cast<std::size_t>(x)] <= y &&
               y <= bottomY[static_cast<std::size_t>(x)];
    }
};

// The quadrilateral of absorber's fitted corners at its slope. False when its
// tables cannot be allocated.
bool BuildQuadrilateral(const RegionRecord& absorber, std::int32_t width, std::int32_t height,
                        Quadrilateral* quad);

// Verdicts of the overlap test; otherwise the number of box corners inside.
constexpr int kOwnPixelInside = 3;  // the centre or one of the region's pixels is inside
constexpr int kAllCorners = 4;      // the whole box is inside but its centre is not

// The verdict for a region whose centre lies outside the quadrilateral: the
// number of its box corners inside, 1 when only an edge point of its closed
// box is inside, raised to kOwnPixelInside when a single touching point comes
// with one of the region's own pixels inside (its half-open box, cut to the
// image).
int EdgeVerdict(const Quadrilateral& quad, const RegionRecord& other, const std::uint32_t* labelMap,
                std::int32_t width, std::int32_t height);

// Whether the span of other's box corners meets the bounds of the inside
// points; when it does not, EdgeVerdict is 0.
bool BoxMeetsBounds(const Quadrilateral& quad, const RegionRecord& other);

// Acts on a verdict: kAllCorners removes other (its pixels keep their label);
// 2 and kOwnPixelInside remove it, relabel its pixels (half-open box, cut to the
// image) to absorber's label and grow absorber's box to the union. True when
// other was absorbed (not only removed).
bool ApplyVerdict(RegionRecord* absorber, RegionRecord* other, int verdict, std::uint32_t* labelMap,
                  std::int32_t width, std::int32_t height);

#endif  // KEL_AUTOCROP_REGIONS_REGIONSTEPS_H
