// The detection pipeline: the driver DetectCropRect and its own stages (the
// foreground map, the region table, the region classification and the crop
// bounds). Working buffers have the working size W x H (the source at 75 dpi),
// rows packed, index y * W + x.
#ifndef KEL_AUTOCROP_PIPELINE_PIPELINE_H
#define KEL_AUTOCROP_PIPELINE_PIPELINE_H

#include <cstddef>
#include <cstdint>

#include "AutoCrop/pipeline/Types.h"
#include "AutoCrop/regions/Regions.h"  // ComponentTable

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

// The largest source the detection takes: the grey image at source size (the
// straightforward path) is one block of at most 2^31 - 1 bytes. The fused path
// has no grey image but refuses the same sources, so that both paths give the
// same results.
constexpr std::uint64_t kMaxSourcePixels = 0x7FFFFFFFu;

// Runs the whole detection on a source of width x height pixels (8 or 24 bits
// per pixel, rows packed, only read) and writes the crop rectangle to bounds
// (4 values) in the order left, right, top, bottom (source pixels, inclusive).
// Returns 1 on success and -1 when memory is not available or the parameters
// make no working image (or the source has more than 2^31 - 1 pixels); bounds
// is written only on success. Finding no content is success with an inverted
// rectangle. A sink, when given, observes every stage (the trace below).
std::int32_t DetectCropRect(const std::uint8_t* pixels, std::uint32_t width, std::uint32_t height,
                            std::int32_t bitsPerPixel, const AutoCropParams* params,
                            std::uint32_t* bounds, const DebugSink* sink = nullptr);

// ---- the foreground map ------------------------------------------------------

// A working-image value below this is foreground whatever the edge map says.
constexpr std::uint8_t kDarkThreshold = 100;
// The border counts and the band detectors look this many lines deep.
constexpr std::int32_t kBandDepth = 25;

// Allocates edgeMap (W x H bytes), fills it from the working image (W x H,
// only read) and turns it into the foreground map in place: 0 = foreground
// (edge or dark pixel), 255 = background, with the border bands erased and a
// 3 x 3 closing applied. Writes bands. 1, or -1 when memory is not available
// (edgeMap may then hold a block or be null). When edgeThreshold is given it
// receives the edge map's threshold; a sink receives the edge map as "edges".
std::int32_t PrepareForegroundMap(const std::uint8_t* working, std::int32_t width,
                                  std::int32_t height, Buffer<std::uint8_t>& edgeMap,
                                  BorderBands* bands, std::int32_t* edgeThreshold = nullptr,
                                  const DebugSink* sink = nullptr);

// The border step of the foreground stage, on a W x H map (0 = foreground) in
// place: per side the count of lines with a 0 within kBandDepth of it (a line
// stops at its first 0; an image narrower than the depth is scanned over its
// width); then, side by side in the order left, right, top, bottom, for a count
// above a quarter of the smaller side, the band detector's width and edge
// offset, and the band set to 255 (a band wider than the image erases all of
// it). Each detector sees the bands of the sides before it already erased.
// Writes all of bands (0 for a side without a band).
void EraseBorderBands(std::uint8_t* map, std::int32_t width, std::int32_t height,
                      BorderBands* bands);

// One pass of the foreground stage's 3 x 3 closing, in place on a W x H map:
// a pixel becomes 0 exactly when every pixel of its window (the 3 x 3
// neighbourhood cut to the image: 2 x 2 at the corners, 3 x 2 or 2 x 3 along the
// sides) was 255, else 255. scratch: W x H bytes, overwritten; it must not
// overlap image. The stage runs it twice (grow, then shrink).
void ClosingPass(std::uint8_t* image, std::uint8_t* scratch, std::int32_t width,
                 std::int32_t height);

// ---- the region table ----------------------------------------------------------

// Labels the foreground map (W x H, 0 = foreground, only read) into labelMap
// (allocated here, W x H) and builds the region table (allocated here): one
// record per kept component, by descending box area (ties in component-table
// order), then drops regions under 70 and merges regions under 5000 into a
// neighbour. *count receives n (0 is no failure, with an empty table). 1, or
// -1 when memory is not available.
std::int32_t BuildRegionTable(const std::uint8_t* foreground, std::int32_t width,
                              std::int32_t height, Buffer<std::uint32_t>& labelMap,
                              Buffer<RegionRecord>& regions, std::int32_t* count);

// The region table from a filled component table, the second half of
// BuildRegionTable: SortedRegionsFromComponents, then MergeSmallTableRegions.
// 1, or -1 when memory is not available (the component table is then left for
// its owner to release).
std::int32_t RegionTableFromComponents(ComponentTable* components, std::int32_t width,
                                       std::int32_t height, std::uint32_t* labelMap,
                                       Buffer<RegionRecord>& regions, std::int32_t* count);

// The records of the components (the component table is released as soon as
// they are made), boxes cut to the W x H image, sorted by descending box area
// (ties in component-table order) into regions (allocated here); *count
// receives n. 1, or -1 when memory is not available.
std::int32_t SortedRegionsFromComponents(ComponentTable* components, std::int32_t width,
                                         std::int32_t height, Buffer<RegionRecord>& regions,
                                         std::int32_t* count);

// The small-region pass over the sorted table of n regions, from its end up to
// the first region of box area kSmallRegionStopArea or more (region 0 is never
// visited): a region under kSmallRegionDropArea is Removed; any other is merged
// into the region FindSmallRegionTarget gives (if any): the union box, its
// pixels of the W x H labelMap relabelled to the target's label and counted
// into the target's pixels, the centre from the box; the source is Removed.
constexpr std::int32_t kSmallRegionStopArea = 5000;
constexpr std::int32_t kSmallRegionDropArea = 70;
void MergeSmallTableRegions(RegionRecord* regions, std::int32_t n, std::uint32_t* labelMap,
                            std::int32_t width, std::int32_t height);

// The target of small region idx among the n regions, searched in index
// order: the first live region whose box holds idx's centre or has two of its
// corners inside idx's box, or the one whose corners came closest once that
// distance is under the near-corner limit; -1 when the search does not stop.
std::int32_t FindSmallRegionTarget(const RegionRecord* regions, std::int32_t n, std::int32_t idx,
                                   std::int32_t width, std::int32_t height);

// The first half of BuildRegionTable before the labeling: labelMap allocated
// (W x H, all 0) and components set up with room for the first 300 records.
// False when memory is not available (components may then hold arrays for its
// owner to release).
bool StartRegionTable(std::int32_t width, std::int32_t height, Buffer<std::uint32_t>& labelMap,
                      ComponentTable* components);

// ---- the classification ----------------------------------------------------------

// Runs the classification passes over the region table (n records) in order,
// each one traced to the sink as "table <pass>": AnalysisPass, SeamPass,
// ThinPass, RejectionPass, SmallMergePass, FallbackPass. Afterwards the Fitted
// regions are the content. The boundary map is this stage's scratch (allocated
// and released here); seamMap receives the seam map (W x H, allocated here,
// written by the seam pass and read by the thin merges), which the caller only
// holds until the end of the run. labelMap (W x H) is relabelled by the merges.
// 1, or -1 when memory is not available or a stage fails.
std::int32_t ClassifyRegions(RegionRecord* regions, std::int32_t count, std::uint32_t* labelMap,
                             std::int32_t width, std::int32_t height, std::int32_t mergeDistance,
                             std::int32_t minRegionSize, Buffer<std::int32_t>& seamMap,
                             const DebugSink* sink = nullptr);

// The passes. Each goes through the indices 0 .. n - 1 in order and tests a
// region's state when it reaches it, so a change made earlier in the same pass
// is seen. Maps are W x H: labelMap relabelled by the merges, boundaryMap the
// analysis's scratch (any content on entry), seamMap written only by SeamPass.

// AnalyseRegionSides on region i again and again while it returns Rescan;
// returns its last result (-1 on failure).
std::int32_t AnalyseUntilSettled(RegionRecord* regions, std::int32_t i, std::int32_t n,
                                 std::uint32_t* labelMap, std::int32_t width, std::int32_t height,
                                 std::uint32_t* boundaryMap);
// The side analysis of every region not Removed. 1, or -1.
std::int32_t AnalysisPass(RegionRecord* regions, std::int32_t n, std::uint32_t* labelMap,
                          std::int32_t width, std::int32_t height, std::uint32_t* boundaryMap);
// Seams between pairs of Fitted regions with all sides straight, the later one
// of box area above 1500, whose gap lies strictly between 0 and 150. seamMap
// must be all zero on entry. 1, or -1.
std::int32_t SeamPass(const RegionRecord* regions, std::int32_t n, const std::uint32_t* labelMap,
                      std::int32_t width, std::int32_t height, std::int32_t* seamMap);
// MergeThinRegion on each Line region while it stays a Line and merges. 1, or -1.
std::int32_t ThinPass(RegionRecord* regions, std::int32_t n, std::uint32_t* labelMap,
                      std::int32_t width, std::int32_t height, std::int32_t mergeDistance,
                      const std::int32_t* seamMap, std::uint32_t* boundaryMap);
// Regions below the minimum size (box, or fitted sides for a region with a
// straight side) and the smaller of two regions whose box corners come closer
// than squared distance 10 become Small; regions without a straight side get
// the angle NoAngle. Returns the number of times a region was set to Small (a
// region can be counted twice). Cannot fail.
std::int32_t RejectionPass(RegionRecord* regions, std::int32_t n, std::int32_t width,
                           std::int32_t height, std::int32_t minRegionSize);
// MergeSmallRegions once with a pair table of n x smallCount entries (allocated
// and released here; 0 entries is no failure), then the whole boundary map
// cleared. 1, or -1.
std::int32_t SmallMergePass(RegionRecord* regions, std::int32_t n, std::int32_t smallCount,
                            std::uint32_t* labelMap, std::int32_t width, std::int32_t height,
                            std::int32_t mergeDistance, const std::int32_t* seamMap,
                            std::uint32_t* boundaryMap);
// Unfitted regions of box area above 900 are accepted: their box becomes the
// fit, and while the absorption takes in a region they are analysed again
// (centre = mean of the fitted corners); then Fitted. 1, or -1.
std::int32_t FallbackPass(RegionRecord* regions, std::int32_t n, std::uint32_t* labelMap,
                          std::int32_t width, std::int32_t height, std::uint32_t* boundaryMap);
// The fallback's first step for one region: an Unfitted region of box area
// above 900 takes its box corners as the fit, slope and angle 0.0, and true is
// returned; any other region is left as it is (false).
bool StartFallback(RegionRecord* region);

// ---- the crop bounds ---------------------------------------------------------------

// The union of the Fitted regions' fitted corners, corrected at the erased
// border bands, scaled back to source pixels, widened by the margin and cut to
// the source. Writes bounds (4 values) as left, right, top, bottom. Cannot fail.
void ComputeCropBounds(const RegionRecord* regions, std::int32_t count, const BorderBands& bands,
                       const WorkingGeometry& geometry, std::uint32_t width, std::uint32_t height,
                       std::uint32_t* bounds);

// ---- the trace -------------------------------------------------------------------

// The run's trace, each a no-op without a sink or without the callback it
// uses. Text lines are at most 511 characters, formatted as printf does.
void TraceLine(const DebugSink* sink, const char* format, ...)
    __attribute__((format(printf, 2, 3)));
void TraceImage(const DebugSink* sink, const char* label, const std::uint8_t* pixels,
                std::int32_t width, std::int32_t height);
// "table <pass> n=<n>" and one FormatRegionLine per record.
void TraceRegionTable(const DebugSink* sink, const char* pass, const RegionRecord* regions,
                      std::int32_t n);
// The driver's own trace, stage by stage: the derived values; the edge
// threshold, the bands and the foreground map; n, the built table and the
// label map; the fitted regions over the working image; the bounds.
void TraceWorkingGeometry(const DebugSink* sink, const WorkingGeometry& geometry);
void TraceForeground(const DebugSink* sink, std::int32_t edgeThreshold, const BorderBands& bands,
                     const std::uint8_t* foreground, std::int32_t width, std::int32_t height);
void TraceBuiltTable(const DebugSink* sink, const RegionRecord* regions, std::int32_t n,
                     const std::uint32_t* labelMap, std::int32_t width, std::int32_t height);
void TraceFitted(const DebugSink* sink, const RegionRecord* regions, std::int32_t n,
                 const std::uint8_t* working, std::int32_t width, std::int32_t height);
void TraceBounds(const DebugSink* sink, const std::uint32_t* bounds);

// The trace line of one region, in the debug sink's text format, into out
// (size bytes, always terminated).
void FormatRegionLine(const RegionRecord& region, std::int32_t index, char* out, std::size_t size);

#endif  // KEL_AUTOCROP_PIPELINE_PIPELINE_H
