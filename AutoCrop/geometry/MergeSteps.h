// Steps of the region-geometry stages that their fast forms and their
// straightforward forms (AutoCrop/reference/) share: the frame and the
// histograms of the rotated-box refit, the refit at a region's own slope, and
// the partner choice and the join of the thin and the small merges. Maps are
// width x height, rows packed, index y * width + x.
#ifndef KEL_AUTOCROP_GEOMETRY_MERGESTEPS_H
#define KEL_AUTOCROP_GEOMETRY_MERGESTEPS_H

#include <cstddef>
#include <cstdint>

#include "AutoCrop/geometry/Geometry.h"
#include "AutoCrop/pipeline/Primitives.h"
#include "AutoCrop/pipeline/Types.h"

// ---- outline trace ---------------------------------------------------------------

// The outline of a region's label inside its box: per column x0 .. x1 the first
// and the last row holding the label (topY, bottomY; width entries), per row y0
// .. y1 its first and last column (leftX, rightX; height entries), -1 where the
// label does not occur. The bounds are the box's, inclusive, cut to the image.
struct OutlineTables {
    Buffer<std::int32_t> topY, bottomY, leftX, rightX;
    std::int32_t x0, x1, y0, y1;
};

// Clears region's box of the boundary map (the outline lies inside it, and the
// refit reads only the box), allocates the tables (not filled) and sets their
// bounds. False when a table cannot be allocated.
bool StartOutline(const RegionRecord& region, std::int32_t width, std::int32_t height,
                  std::uint32_t* boundaryMap, OutlineTables* tables);

// Marks 1 in the width-wide boundary map at every outline point of tables.
void MarkOutline(const OutlineTables& tables, std::int32_t width, std::uint32_t* boundaryMap);

// ---- rotated-box refit ---------------------------------------------------------

// A box without width or height spans no frame: it keeps its own corners as
// the fit (state Fitted) and true is returned; false for any other box.
bool KeepFlatBox(RegionRecord* region);

// The deskewed frame of a region's box at its slope: deskew takes the image to
// the frame where sides of that slope are axis-parallel, toImage back; the
// histogram ranges xLo .. xHi and yLo .. yHi span the deskewed box corners,
// widened to [0, width] and [0, height].
struct DeskewFrame {
    AffineMap toImage;
    AffineMap deskew;
    std::int32_t xLo, xHi, yLo, yHi;
};
void MakeDeskewFrame(const RegionRecord& region, std::int32_t width, std::int32_t height,
                     DeskewFrame* frame);

// The extremes of the deskewed outline points counted so far; they start at
// width, 0, height, 0.
struct DeskewExtremes {
    std::int32_t xlo, xhi, ylo, yhi;
};

// The frame of a refit and its histograms, hx (xHi - xLo + 1 counters) and hy
// (yHi - yLo + 1), all 0.
struct RefitTables {
    DeskewFrame frame;
    Buffer<std::int32_t> hx, hy;
};

// The start of a rotated-box refit: 1 for a box without width or height (it
// keeps its own corners, KeepFlatBox), -1 when a histogram cannot be
// allocated, else 0 with the frame and histograms of region in *tables.
std::int32_t StartRotatedBox(RegionRecord* region, std::int32_t width, std::int32_t height,
                             RefitTables* tables);

// Counts one deskewed outline point d into hx (xHi - xLo + 1 counters) and hy
// (yHi - yLo + 1), extending the extremes. False when d leaves the frame's
// range, which ends the scan of its row: outside the x range it is not counted
// at all, outside the y range it is counted in x only.
inline bool CountDeskewedPoint(IntPoint d, const DeskewFrame& f, std::int32_t* hx, std::int32_t* hy,
                               DeskewExtremes* e) {
    if (d.x < f.xLo || d.x > f.xHi) return false;
    ++hx[static_cast<std::size_t>(d.x - f.xLo)];
    e->xlo = Min32(e->xlo, d.x);
    e->xhi = Max32(e->xhi, d.x);
    if (d.y < f.yLo || d.y > f.yHi) return false;
    ++hy[static_cast<std::size_t>(d.y - f.yLo)];
    e->ylo = Min32(e->ylo, d.y);
    e->yhi = Max32(e->yhi, d.y);
    return true;
}

// Trims thin tails off the sides whose flag is set (each extreme moves inward
// past the bins below a tenth of the peak of its first ten bins), maps the
// deskewed rectangle back to the image as the fitted corners, state Fitted.
void FinishRotatedBox(RegionRecord* region, const DeskewFrame& frame, const std::int32_t* hx,
                      const std::int32_t* hy, DeskewExtremes extremes, std::uint8_t trimLeft,
                      std::uint8_t trimRight, std::uint8_t trimTop, std::uint8_t trimBottom);

// Outline trace and refit at the region's slope, trimming its straight sides.
// 1, or -1 when scratch memory is not available.
inline std::int32_t RefitAtOwnSlope(RegionRecord* r, const std::uint32_t* labelMap,
                                    std::int32_t width, std::int32_t height,
                                    std::uint32_t* boundaryMap) {
    if (TraceRegionOutline(r, labelMap, width, height, boundaryMap) < 0) return -1;
    return FitRotatedBox(r, width, height, boundaryMap, r->straightSide[2], r->straightSide[3],
                         r->straightSide[0], r->straightSide[1]);
}

// ---- the merges --------------------------------------------------------------------

// Below this angle difference two regions run in the same direction: a merge
// may then reach 1.5 merge distances, and the survivor keeps its slope.
constexpr double kParallelAngle = 0.02;

// The thin region regions[index]'s partner: every live region gets a row of
// table (count entries) with its angle difference and its pixel gap (none
// behind a seam); the best angle is tried first, and a candidate too far away
// for its angle is struck off. Returns the partner's index, or -1.
std::int32_t ChooseThinPartner(const RegionRecord* regions, std::int32_t index, std::int32_t count,
                               const std::uint32_t* labelMap, std::int32_t width,
                               std::int32_t height, std::int32_t mergeDistance,
                               const std::int32_t* seamMap, PairCandidate* table);

// Joins the thin region and its partner: the one with more pixels survives (the
// partner on equal counts) with the union box, the other is Removed and its
// pixels take the survivor's label; box area and centre from the box. Returns
// the survivor's index.
std::int32_t JoinThinPair(RegionRecord* regions, std::int32_t index, std::int32_t partner,
                          std::uint32_t* labelMap, std::int32_t width, std::int32_t height);

// The first steps of the thin merge: the partner chosen (ChooseThinPartner, on
// a table of its own) and the pair joined (JoinThinPair). -1 when the table
// cannot be allocated; 0 when there is no partner, the thin region then being
// Unfitted; 1 when the pair is joined, *survivor then being the index of the
// region that stays and *parallel whether the pair's angle difference is below
// kParallelAngle.
std::int32_t JoinThinPartner(RegionRecord* regions, std::int32_t index, std::int32_t count,
                             std::uint32_t* labelMap, std::int32_t width, std::int32_t height,
                             std::int32_t mergeDistance, const std::int32_t* seamMap,
                             std::int32_t* survivor, bool* parallel);

// A fit longer than 100 one way and narrower than 10 the other makes the region
// a Line.
void MarkIfThin(RegionRecord* region);

// The pair the small merge takes next, found over the Small regions in table
// order against every live region and written into pairs (rows x count
// entries, one row per Small region scanned; the rows the previous pass wrote,
// *dirtyRows of them, are cleared first, and *dirtyRows becomes this pass's).
// The scan stops at the first pair closer than the merge distance. False when
// no pair is close enough to merge.
bool FindSmallMergePair(const RegionRecord* regions, PairCandidate* pairs, std::int32_t count,
                        std::int32_t rows, std::int32_t width, std::int32_t height,
                        std::int32_t mergeDistance, std::size_t* dirtyRows, PairCandidate* best);

// The join of a small-merge pair: the smaller box is absorbed (the Small region
// on equal areas) into the union box, its pixels relabelled, its state Removed,
// and the survivor's box area and centre recomputed from the box.
struct SmallJoin {
    std::int32_t survivor;  // index of the region that stays
    std::int32_t oldState;  // the survivor's state before the join
    bool similar;           // box areas within a factor of 3 before the join
    bool keepSlope;         // the survivor has an angle and is ten times the absorbed box
};
SmallJoin JoinSmallPair(RegionRecord* regions, const PairCandidate& pair, std::uint32_t* labelMap,
                        std::int32_t width, std::int32_t height);

// After the survivor's refit: a similar pair below box area 900 stays Small,
// any other survivor gets its old state back; the centre is the mean of the
// box corners for a region without an angle, else of the fitted corners.
void SettleSmallSurvivor(RegionRecord* survivor, const SmallJoin& join);

// The end of the small merge: Small regions of box area above 900 become Fitted.
void AcceptLargeSmallRegions(RegionRecord* regions, std::int32_t count);

#endif  // KEL_AUTOCROP_GEOMETRY_MERGESTEPS_H
