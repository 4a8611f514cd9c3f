// The straightforward forms of the stages that have a faster one, built as the
// library kel_reference that only tests, benchmarks and fuzzers link; the
// shipped library holds none of them. Each is <Name>Reference with the
// signature of the stage <Name> and gives exactly its results (same maps, same
// tables, same records, same return values) the way the stage is described,
// without the shortcuts of the fast form. DetectCropRectReference runs the
// whole detection on them.
//
// The boundary map's scratch contract: the fast stages clear only a region's
// box of the boundary map before they mark it (ClearBoundaryBox), since every
// reader reads inside the box the same call has just cleared. The
// straightforward stages that clear the map (the side analysis, the refit's
// outline trace inside the merges, the thin merge) clear all of it, as the
// stages were first written; TraceRegionOutlineReference itself keeps the
// fast form's box clear, so that the two traces can be compared map for map.
#ifndef KEL_AUTOCROP_REFERENCE_REFERENCE_H
#define KEL_AUTOCROP_REFERENCE_REFERENCE_H

#include <cstdint>

#include "AutoCrop/geometry/Geometry.h"
#include "AutoCrop/pipeline/Pipeline.h"
#include "AutoCrop/prepare/Prepare.h"
#include "AutoCrop/regions/Regions.h"

// ---- image preparation (ReferencePrepare.cpp) ---------------------------------

// MakeWorkingImage through the grey image at source size: ConvertToGrey into a
// block of width x height bytes, then the plain copy (equal sizes) or
// ResampleGrey. 1, or -1 when the grey image cannot be allocated.
std::int32_t MakeWorkingImageReference(const std::uint8_t* pixels, std::int32_t width,
                                       std::int32_t height, std::int32_t bitsPerPixel,
                                       std::uint8_t* working, std::int32_t workingWidth,
                                       std::int32_t workingHeight);

// BuildEdgeMap pixel by pixel with the square root: the same map and threshold.
std::int32_t BuildEdgeMapReference(const std::uint8_t* working, std::uint8_t* edgeMap,
                                   std::int32_t height, std::int32_t width);

// ClosingPass as the window sum describes it: image is copied into scratch and
// every pixel of image is written from its window there.
void ClosingPassReference(std::uint8_t* image, std::uint8_t* scratch, std::int32_t width,
                          std::int32_t height);

// ---- region extraction (ReferenceRegions.cpp) -----------------------------------

// LabelComponents as the raster pass describes it: every pixel visited, every
// label looked up in the row's list.
bool LabelComponentsReference(const std::uint8_t* image, std::int32_t width, std::int32_t height,
                              std::uint32_t* labelMap, ComponentTable* table);

// The side scans in the order the scan describes (ScanSideInOrder for every
// box): the lines of the cross coordinate from the side inward, each over every
// scanned position.
void ScanTopSideReference(SideScanResult* result, const RegionRecord* region,
                          const std::uint32_t* labelMap, std::int32_t width, std::int32_t height,
                          std::int32_t* firstHit, std::int32_t* histogram,
                          std::uint32_t* boundaryMap);
void ScanBottomSideReference(SideScanResult* result, const RegionRecord* region,
                             const std::uint32_t* labelMap, std::int32_t width, std::int32_t height,
                             std::int32_t* firstHit, std::int32_t* histogram,
                             std::uint32_t* boundaryMap);
void ScanLeftSideReference(SideScanResult* result, const RegionRecord* region,
                           const std::uint32_t* labelMap, std::int32_t width, std::int32_t height,
                           std::int32_t* firstHit, std::int32_t* histogram,
                           std::uint32_t* boundaryMap);
void ScanRightSideReference(SideScanResult* result, const RegionRecord* region,
                            const std::uint32_t* labelMap, std::int32_t width, std::int32_t height,
                            std::int32_t* firstHit, std::int32_t* histogram,
                            std::uint32_t* boundaryMap);

// FitRegionRectangle as the candidate loop describes it: every candidate scans
// the whole box of the boundary map and keeps its own histogram rows.
std::int32_t FitRegionRectangleReference(RegionRecord* region, std::int32_t width,
                                         std::int32_t height, double high, double low,
                                         const std::uint32_t* boundaryMap, bool leftStraight,
                                         bool rightStraight, bool topStraight, bool bottomStraight);

// AbsorbOverlappingRegions testing the corners and edges of every other region.
std::int32_t AbsorbOverlappingRegionsReference(RegionRecord* regions, std::int32_t index,
                                               std::int32_t count, std::uint32_t* labelMap,
                                               std::int32_t width, std::int32_t height);

// AnalyseRegionSides on the straightforward scans, fit and absorption, with the
// whole boundary map cleared first.
std::int32_t AnalyseRegionSidesReference(RegionRecord* regions, std::int32_t index,
                                         std::int32_t count, std::uint32_t* labelMap,
                                         std::int32_t width, std::int32_t height,
                                         std::uint32_t* boundaryMap);

// ---- region geometry (ReferenceGeometry.cpp) ------------------------------------

// TraceRegionOutline as the trace describes it: each column walked down and
// up, each row in from both sides (the box cleared first, as the fast form does).
std::int32_t TraceRegionOutlineReference(const RegionRecord* region, const std::uint32_t* labelMap,
                                         std::int32_t width, std::int32_t height,
                                         std::uint32_t* boundaryMap);

// FitRotatedBox with every outline point rotated by ApplyAffine.
std::int32_t FitRotatedBoxReference(RegionRecord* region, std::int32_t width, std::int32_t height,
                                    const std::uint32_t* boundaryMap, std::uint8_t trimLeft,
                                    std::uint8_t trimRight, std::uint8_t trimTop,
                                    std::uint8_t trimBottom);

// MergeThinRegion with the whole boundary map cleared first, and the refit,
// absorption and side analysis of the survivor in their straightforward forms.
std::int32_t MergeThinRegionReference(RegionRecord* regions, std::int32_t index, std::int32_t count,
                                      std::uint32_t* labelMap, std::int32_t width,
                                      std::int32_t height, std::int32_t mergeDistance,
                                      const std::int32_t* seamMap, std::uint32_t* boundaryMap);

// MergeSmallRegions with the refit, absorption and side analysis of each
// survivor in their straightforward forms.
std::int32_t MergeSmallRegionsReference(RegionRecord* regions, PairCandidate* pairs,
                                        std::int32_t count, std::int32_t rows,
                                        std::uint32_t* labelMap, std::int32_t width,
                                        std::int32_t height, std::int32_t mergeDistance,
                                        const std::int32_t* seamMap, std::uint32_t* boundaryMap);

// ---- the pipeline (ReferencePipeline.cpp) -----------------------------------------

// ClearBoundaryBox as the stages were first written: the whole width x height
// map is cleared, whatever the box.
void ClearBoundaryBoxReference(std::uint32_t* boundaryMap, std::int32_t width, std::int32_t height,
                               std::int64_t left, std::int64_t right, std::int64_t top,
                               std::int64_t bottom);

// PrepareForegroundMap on BuildEdgeMapReference, the plain dark-pixel loop and
// ClosingPassReference.
std::int32_t PrepareForegroundMapReference(const std::uint8_t* working, std::int32_t width,
                                           std::int32_t height, Buffer<std::uint8_t>& edgeMap,
                                           BorderBands* bands,
                                           std::int32_t* edgeThreshold = nullptr,
                                           const DebugSink* sink = nullptr);

// MergeSmallTableRegions relabelling each merged region's pixels over the
// whole union box of source and target.
void MergeSmallTableRegionsReference(RegionRecord* regions, std::int32_t n, std::uint32_t* labelMap,
                                     std::int32_t width, std::int32_t height);

// BuildRegionTable on LabelComponentsReference and MergeSmallTableRegionsReference.
std::int32_t BuildRegionTableReference(const std::uint8_t* foreground, std::int32_t width,
                                       std::int32_t height, Buffer<std::uint32_t>& labelMap,
                                       Buffer<RegionRecord>& regions, std::int32_t* count);

// ClassifyRegions whose passes call the straightforward region stages.
std::int32_t ClassifyRegionsReference(RegionRecord* regions, std::int32_t count,
                                      std::uint32_t* labelMap, std::int32_t width,
                                      std::int32_t height, std::int32_t mergeDistance,
                                      std::int32_t minRegionSize, Buffer<std::int32_t>& seamMap,
                                      const DebugSink* sink = nullptr);

// The same run as DetectCropRect on the straightforward form of every stage:
// the grey image at source size, then every reference stage above. Same result,
// same bounds and the same debug trace.
std::int32_t DetectCropRectReference(const std::uint8_t* pixels, std::uint32_t width,
                                     std::uint32_t height, std::int32_t bitsPerPixel,
                                     const AutoCropParams* params, std::uint32_t* bounds,
                                     const DebugSink* sink = nullptr);

#endif  // KEL_AUTOCROP_REFERENCE_REFERENCE_H
