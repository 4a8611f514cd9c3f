// The straightforward forms of the region stages that have a faster one. Each
// gives exactly the results of the stage it stands beside (same label map, same
// table, same records); they are kept for the differential tests and for
// DetectCropRectReference.
#ifndef KEL_AUTOCROP_REGIONS_REFERENCE_H
#define KEL_AUTOCROP_REGIONS_REFERENCE_H

#include <cstdint>

#include "AutoCrop/regions/Regions.h"

// LabelComponents as the raster pass describes it, pixel by pixel.
bool LabelComponentsReference(const std::uint8_t* image, std::int32_t width, std::int32_t height,
                              std::uint32_t* labelMap, ComponentTable* table);

// FitRegionRectangle as the candidate loop describes it: every candidate scans
// the whole box of the boundary map and keeps its own histogram rows.
std::int32_t FitRegionRectangleReference(RegionRecord* region, std::int32_t width,
                                         std::int32_t height, double high, double low,
                                         const std::uint32_t* boundaryMap, bool leftStraight,
                                         bool rightStraight, bool topStraight,
                                         bool bottomStraight);

// One side scan (side 0 top, 1 bottom, 2 left, 3 right) in the order the scan
// describes: the lines of the cross coordinate from the side inward, each over
// every scanned position. Same arguments and results as ScanTopSide and its
// siblings.
void ScanRegionSideReference(std::int32_t side, SideScanResult* result,
                             const RegionRecord* region, const std::uint32_t* labelMap,
                             std::int32_t width, std::int32_t height, std::int32_t* firstHit,
                             std::int32_t* histogram, std::uint32_t* boundaryMap);

// AbsorbOverlappingRegions testing the corners and edges of every other
// region; the fast form skips the regions whose box lies off the bounds of the
// fitted quadrilateral, where those tests find nothing.
std::int32_t AbsorbOverlappingRegionsReference(RegionRecord* regions, std::int32_t index,
                                               std::int32_t count, std::uint32_t* labelMap,
                                               std::int32_t width, std::int32_t height);

// TraceRegionOutline (region geometry) as the trace describes it: each column
// walked down and up, each row in from both sides. The fast form reads the box
// once, row by row.
std::int32_t TraceRegionOutlineReference(const RegionRecord* region,
                                         const std::uint32_t* labelMap, std::int32_t width,
                                         std::int32_t height, std::uint32_t* boundaryMap);

// FitRotatedBox (region geometry) with every outline point rotated by
// ApplyAffine; the fast form rounds without its range checks when the map keeps
// the box's points far inside them.
std::int32_t FitRotatedBoxReference(RegionRecord* region, std::int32_t width,
                                    std::int32_t height, const std::uint32_t* boundaryMap,
                                    std::uint8_t trimLeft, std::uint8_t trimRight,
                                    std::uint8_t trimTop, std::uint8_t trimBottom);

// The boundary map's scratch contract. AnalyseRegionSides and
// TraceRegionOutline clear only the region's box (cut to the image) before they
// mark it, and MergeThinRegion leaves the map alone: every reader of the map
// reads inside the box that the same call has just cleared, so marks left
// outside it are never seen. With full clears on, the calling thread (and no
// other) takes the straightforward form: each of the three clears the whole
// map, as the stages were first written. Off by default.
void SetFullBoundaryClears(bool full);
bool FullBoundaryClears();

// Clears columns left .. right and rows top .. bottom (inclusive, cut to the
// image) of a width x height boundary map, or the whole map when full clears
// are on for the calling thread.
void ClearBoundaryBox(std::uint32_t* boundaryMap, std::int32_t width, std::int32_t height,
                      std::int64_t left, std::int64_t right, std::int64_t top,
                      std::int64_t bottom);

#endif  // KEL_AUTOCROP_REGIONS_REFERENCE_H
