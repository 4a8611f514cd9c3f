// Region geometry: gaps and seams between fitted regions, the merging of small
// and thin regions into their neighbours, and the rotated-box refit of a merged
// region. Maps are width x height, rows packed: label and boundary maps
// unsigned 32-bit, the seam map signed 32-bit (1 = seam).
#ifndef KEL_AUTOCROP_GEOMETRY_GEOMETRY_H
#define KEL_AUTOCROP_GEOMETRY_GEOMETRY_H

#include <cstdint>

#include "AutoCrop/pipeline/Types.h"

// One pair of the small and thin merges' work arrays.
struct PairCandidate {
    std::uint32_t valid;
    std::int32_t first;
    std::int32_t second;
    double angleDiff;
    double gap;
};

// Distance of the fitted quadrilaterals of regions[first] and regions[second],
// from their closest corner pair and the perpendicular distances of that
// pair's corners to the other region's sides (axis-parallel sides for a region
// whose angle is NoAngle). Never negative; reads only the two records and
// changes nothing.
double MeasureRegionGap(const RegionRecord* regions, std::int32_t first, std::int32_t second);

// Draws a one-pixel seam (1) into seamMap (width x height; only seam pixels are
// written, each inside the image) down the middle of the empty strip between
// the facing straight sides of two fitted regions, unless 10 or more pixels of
// other regions (labelMap, only read) lie in that strip. The records are only
// read. Returns 1 when done (seam or not), -1 when its tables cannot be
// allocated (seam map unchanged).
std::int32_t MarkRegionSeam(const RegionRecord* regions, std::int32_t first, std::int32_t second,
                            const std::uint32_t* labelMap, std::int32_t* seamMap,
                            std::int32_t width, std::int32_t height);

// Merges Small regions into their nearest neighbours one at a time until no
// pair is close enough, then promotes Small regions of box area above 900 to
// Fitted. pairs has rows x count entries (rows at least the number of Small
// regions; a row per Small region scanned, count entries each); it is cleared
// here and holds the last pass's pairs afterwards. seamMap is not read (the
// small merge does not look at seams). Returns 1, or -1 when the refit runs
// out of memory.
std::int32_t MergeSmallRegions(RegionRecord* regions, PairCandidate* pairs, std::int32_t count,
                               std::int32_t rows, std::uint32_t* labelMap, std::int32_t width,
                               std::int32_t height, std::int32_t mergeDistance,
                               const std::int32_t* seamMap, std::uint32_t* boundaryMap);

// Joins the thin (Line) region regions[index] (of count records) to the
// neighbour that best continues it, never across a seam (seamMap, only read):
// the one with more pixels survives with the union box, the other is Removed
// and its pixels relabelled in labelMap; the survivor is refitted at its slope
// (same direction) or analysed again. boundaryMap is scratch (not read before
// it is cleared). Maps are width x height. Returns 1 when merged, 0 when no
// partner was found (the region is then Unfitted), -1 when memory is not
// available.
std::int32_t MergeThinRegion(RegionRecord* regions, std::int32_t index, std::int32_t count,
                             std::uint32_t* labelMap, std::int32_t width, std::int32_t height,
                             std::int32_t mergeDistance, const std::int32_t* seamMap,
                             std::uint32_t* boundaryMap);

// -1.0 when a seam (seamMap, only read; reads outside the image find none) lies
// within the four-pixel window along the line between the two centres;
// otherwise the distance between the two regions' closest labelled pixels as
// found by one walk over their union half-open box, cut to the width x height
// labelMap. Changes nothing.
double MeasurePixelGap(const RegionRecord* regions, std::int32_t first, std::int32_t second,
                       std::int32_t width, std::int32_t height, const std::uint32_t* labelMap,
                       const std::int32_t* seamMap);

// Clears the region's closed box in boundaryMap (width x height; bounds
// inclusive, cut to the image; marks outside it are left, and the refit never
// reads them), then marks with 1 per column the top-most and bottom-most and
// per row the left-most and right-most pixel of the region's label (labelMap,
// only read) inside that box. Scratch: four tables of width and height
// entries. 1, or -1 when scratch memory is not available (the box then
// cleared, nothing marked).
std::int32_t TraceRegionOutline(const RegionRecord* region, const std::uint32_t* labelMap,
                                std::int32_t width, std::int32_t height,
                                std::uint32_t* boundaryMap);

// New fitted corners at the region's own slope from the outline marks (any
// non-zero entry of the width x height boundaryMap, only read, inside the
// region's half-open box cut to the image), trimming thin tails on the sides
// whose flag is set; state Fitted. A box without width or height keeps its box
// corners. The box, slope and angle are not changed. 1, or -1 when a histogram
// cannot be allocated (region unchanged).
std::int32_t FitRotatedBox(RegionRecord* region, std::int32_t width, std::int32_t height,
                           const std::uint32_t* boundaryMap, std::uint8_t trimLeft,
                           std::uint8_t trimRight, std::uint8_t trimTop, std::uint8_t trimBottom);

#endif  // KEL_AUTOCROP_GEOMETRY_GEOMETRY_H
