// The detection pipeline: the driver DetectCropRect and its own stages (the
// foreground map, the region table, the region classification and the crop
// bounds). Working buffers have the working size W x H (the source at 75 dpi),
// rows packed, index y * W + x.
#ifndef KEL_AUTOCROP_PIPELINE_PIPELINE_H
#define KEL_AUTOCROP_PIPELINE_PIPELINE_H

#include <cstdint>

#include "AutoCrop/pipeline/Types.h"

// The parameter block that CImageAutoCrop::Apply hands to the driver.
struct AutoCropParams {
    std::uint32_t resolution;         // of the source buffer, dots per inch
    std::uint32_t workingResolution;  // kWorkingResolution
    double marginMm;                  // added around the result
    std::uint32_t mergeDistance;      // kMergeDistance, working pixels
};

// The fixed values of every run: the resolution of the working images (dots
// per inch) and the distance limit of the merges (working pixels).
constexpr std::uint32_t kWorkingResolution = 75;
constexpr std::uint32_t kMergeDistance = 50;

// The parameter block of a run on a source of the given resolution (dots per
// inch) with the given margin (millimetres): the one place that fills in the
// working resolution and the merge distance. No check of its own; the driver
// refuses a resolution of 0.
AutoCropParams MakeAutoCropParams(std::uint32_t resolution, double marginMm);

// Optional observer of a run, for tools: every callback may be null, and the
// whole sink may be null (the default). Text lines come without line ends.
struct DebugSink {
    void* user;
    void (*text)(void* user, const char* line);
    void (*image)(void* user, const char* label, const std::uint8_t* pixels, std::int32_t width,
                  std::int32_t height);
    void (*labels)(void* user, const char* label, const std::uint32_t* labels, std::int32_t width,
                   std::int32_t height);
    void (*regions)(void* user, const char* label, const RegionRecord* regions, std::int32_t n,
                    const std::uint8_t* working, std::int32_t width, std::int32_t height);
};

// Sides of the image, in the order the band detectors run.
enum BorderSide : std::int32_t {
    kBorderLeft = 0,
    kBorderRight = 1,
    kBorderTop = 2,
    kBorderBottom = 3
};

// What the foreground stage keeps per side: the number of lines that touch
// foreground within the band depth, the erased band's width (0 or less: none)
// and the detector's edge offset.
struct BorderBands {
    std::int32_t count[4];
    std::int32_t bandWidth[4];
    std::int32_t edgeOffset[4];
};

// Values the driver derives from the parameters and the source size.
struct WorkingGeometry {
    double scale;                // resolution / workingResolution
    double margin;               // marginMm * workingResolution / 25.4, working pixels
    std::int32_t width;          // RoundToNearest(source width / scale)
    std::int32_t height;         // RoundToNearest(source height / scale)
    std::int32_t minRegionSize;  // resolution / scale, truncated: one inch in working pixels
};

// Derives the working geometry. False when the parameters make no working
// image: a resolution of 0, or a working size of 0 or above 2^26 pixels.
bool DeriveWorkingGeometry(std::uint32_t width, std::uint32_t height, const AutoCropParams* params,
                           WorkingGeometry* geometry);

// Runs the whole detection on a source of width x height pixels (8 or 24 bits
// per pixel, rows packed) and writes the crop rectangle to bounds in the order
// left, right, top, bottom (source pixels, inclusive). Returns 1 on success and
// -1 when memory is not available or the parameters make no working image;
// bounds is written only on success. Finding no content is success with an
// inverted rectangle.
std::int32_t DetectCropRect(const std::uint8_t* pixels, std::uint32_t width, std::uint32_t height,
                            std::int32_t bitsPerPixel, const AutoCropParams* params,
                            std::uint32_t* bounds, const DebugSink* sink = nullptr);

// Allocates edgeMap (W x H), fills it from the working image and turns it into
// the foreground map in place: 0 = foreground (edge or dark pixel), 255 =
// background, with the border bands erased and a 3 x 3 closing applied. Writes
// bands. 1, or -1 when memory is not available. When edgeThreshold is given it
// receives the edge map's threshold; a sink receives the edge map as "edges".
std::int32_t PrepareForegroundMap(const std::uint8_t* working, std::int32_t width,
                                  std::int32_t height, Buffer<std::uint8_t>& edgeMap,
                                  BorderBands* bands, std::int32_t* edgeThreshold = nullptr,
                                  const DebugSink* sink = nullptr);

// The 3 x 3 closing pass of the foreground stage: out = 0 exactly when every
// pixel of the window (the 3 x 3 neighbourhood cut to the image) is 255 in in.
void ClosingPass(const std::uint8_t* in, std::uint8_t* out, std::int32_t width,
                 std::int32_t height);

// Labels the foreground map into labelMap (allocated here, W x H) and builds the
// region table: one record per kept component, by descending box area (ties in
// component-table order), then drops regions under 70 and merges regions under
// 5000 into a neighbour. *count receives n (0 is no failure). 1, or -1.
std::int32_t BuildRegionTable(const std::uint8_t* foreground, std::int32_t width,
                              std::int32_t height, Buffer<std::uint32_t>& labelMap,
                              Buffer<RegionRecord>& regions, std::int32_t* count);

// Runs the classification passes over the region table (analysis, seam, thin,
// rejection, small merge, fallback); afterwards the Fitted regions are the
// content. seamMap is allocated here and kept for the caller. 1, or -1.
std::int32_t ClassifyRegions(RegionRecord* regions, std::int32_t count, std::uint32_t* labelMap,
                             std::int32_t width, std::int32_t height, std::int32_t mergeDistance,
                             std::int32_t minRegionSize, Buffer<std::int32_t>& seamMap,
                             const DebugSink* sink = nullptr);

// The union of the Fitted regions' fitted corners, corrected at the erased
// border bands, scaled back to source pixels, widened by the margin and cut to
// the source. Writes bounds as left, right, top, bottom. Cannot fail.
void ComputeCropBounds(const RegionRecord* regions, std::int32_t count, const BorderBands& bands,
                       const WorkingGeometry& geometry, std::uint32_t width, std::uint32_t height,
                       std::uint32_t* bounds);

// The trace line of one region, in the debug sink's text format.
void FormatRegionLine(const RegionRecord& region, std::int32_t index, char* out, std::size_t size);

// The same run as DetectCropRect with the straightforward form of every stage
// that has a faster one: the grey image at source size and ResampleGrey, and
// the reference forms of the foreground and region-table stages. Same result,
// same bounds and the same debug trace; kept for the differential tests and the
// benchmarks.
std::int32_t DetectCropRectReference(const std::uint8_t* pixels, std::uint32_t width,
                                     std::uint32_t height, std::int32_t bitsPerPixel,
                                     const AutoCropParams* params, std::uint32_t* bounds,
                                     const DebugSink* sink = nullptr);

// The straightforward forms of the foreground and region-table stages: the
// same results as PrepareForegroundMap and BuildRegionTable, built on
// BuildEdgeMapReference, the plain closing and LabelComponentsReference. Kept
// for the differential tests and DetectCropRectReference.
std::int32_t PrepareForegroundMapReference(const std::uint8_t* working, std::int32_t width,
                                           std::int32_t height, Buffer<std::uint8_t>& edgeMap,
                                           BorderBands* bands,
                                           std::int32_t* edgeThreshold = nullptr,
                                           const DebugSink* sink = nullptr);
std::int32_t BuildRegionTableReference(const std::uint8_t* foreground, std::int32_t width,
                                       std::int32_t height, Buffer<std::uint32_t>& labelMap,
                                       Buffer<RegionRecord>& regions, std::int32_t* count);

// The closing pass of ClosingPass done in place: image receives what ClosingPass
// would write to its out, from the image's own content. scratch: W x H bytes,
// overwritten. The foreground stage runs it twice.
void ClosingPassInPlace(std::uint8_t* image, std::uint8_t* scratch, std::int32_t width,
                        std::int32_t height);

#endif  // KEL_AUTOCROP_PIPELINE_PIPELINE_H
