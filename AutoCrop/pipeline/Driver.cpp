/*
 * Turns a scanned image into four crop bounds and reports the intermediate results to an optional
 * debug sink. Sizes and margin are derived first, then the source is reduced to a working image, a
 * foreground map, a label map with its region table, and finally bounds scaled back to source
 * pixels. The stages run strictly in this order because each reads buffers filled by earlier ones,
 * and classification changes the labels and records in place. A failing stage ends the run with
 * -1. The trace functions only pass data to the sink's callbacks and do nothing when the sink or
 * the callback is null.
 */
#include <cinttypes>
#include <cstdarg>
#include <cstdio>
#include <cstring>

#include "AutoCrop/Threads.h"
#include "AutoCrop/pipeline/Pipeline.h"
#include "AutoCrop/prepare/Prepare.h"
#include "AutoCrop/threads/Workers.h"

namespace {

// The largest working image the stages are given: 2^26 pixels (a resolution
// far below 75 would otherwise ask for gigabytes of 32-bit maps).
constexpr std::int64_t kMaxWorkingPixels = std::int64_t{1} << 26;

}  // namespace

AutoCropParams MakeAutoCropParams(std::uint32_t resolution, double marginMm) {
    AutoCropParams params;
    params.resolution = resolution;
    params.workingResolution = kWorkingResolution;
    params.marginMm = marginMm;
    params.mergeDistance = kMergeDistance;
    return params;
}

bool DeriveWorkingGeometry(std::uint32_t width, std::uint32_t height, const AutoCropParams* params,
                           WorkingGeometry* geometry) {
    // Tested before the division; on this path the caller's geometry stays unwritten, while the
    // size checks below return false after filling it.
    if (params->resolution == 0 || params->workingResolution == 0) return false;
    const double scale =
        static_cast<double>(params->resolution) / static_cast<double>(params->workingResolution);
    WorkingGeometry g;
    g.scale = scale;
    g.margin = params->marginMm * static_cast<double>(params->workingResolution) / 25.4;
    g.width = RoundToNearest(static_cast<double>(width) / scale);
    g.height = RoundToNearest(static_cast<double>(height) / scale);
    // The scale cancels out: 300 / 4 gives 75, the working resolution again, up to rounding in the
    // two divisions.
    g.minRegionSize = TruncateToInt32(static_cast<double>(params->resolution) / scale);
    *geometry = g;
    if (g.width <= 0 || g.height <= 0) return false;
    // The limit itself is accepted: 8192 x 8192 is exactly 2^26. The product is taken in 64 bits
    // because two 32-bit sides can overflow 32.
    return static_cast<std::int64_t>(g.width) * g.height <= kMaxWorkingPixels;
}

namespace {

// The working image straight from the source: no buffer of the source size.
std::int32_t MakeWorkingImageOfSource(const std::uint8_t* pixels, std::uint32_t width,
                                      std::uint32_t height, std::int32_t bitsPerPixel,
                                      const WorkingGeometry& geometry,
                                      Buffer<std::uint8_t>& working) {
    // Widening one factor first keeps the product exact, since two 32-bit values always fit in 64
    // bits.
    if (static_cast<std::uint64_t>(width) * height > kMaxSourcePixels) return -1;
    working = AllocArray<std::uint8_t>(static_cast<std::int64_t>(geometry.width) * geometry.height,
                                       false);
    if (!working) return -1;
    // With a scale of exactly 1 the sizes are equal, and the resampling of
    // equal sizes is the plain copy.
    return MakeWorkingImage(pixels, static_cast<std::int32_t>(width),
                            static_cast<std::int32_t>(height), bitsPerPixel, working.get(),
                            geometry.width, geometry.height);
}

}  // namespace

// The run as its list of named intermediates: the working image, the
// foreground map, the label map with the region table, the classified regions
// and the bounds. Each buffer lives until the end of the run.
std::int32_t DetectCropRect(const std::uint8_t* pixels, std::uint32_t width, std::uint32_t height,
                            std::int32_t bitsPerPixel, const AutoCropParams* params,
                            std::uint32_t* bounds, const DebugSink* sink) {
    // The worker threads of this run, when the setting asks for more than the
    // caller's own; the stages that split their work find them as the current
    // group. Without them (no memory for a group) the run keeps to this thread.
    const DetectionWorkers workers(kel::DetectionThreads());

    WorkingGeometry geometry;
    if (!DeriveWorkingGeometry(width, height, params, &geometry)) return -1;
    const std::int32_t W = geometry.width, H = geometry.height;
    TraceWorkingGeometry(sink, geometry);

    Buffer<std::uint8_t> working;
    if (MakeWorkingImageOfSource(pixels, width, height, bitsPerPixel, geometry, working) != 1)
        return -1;
    TraceImage(sink, "working", working.get(), W, H);

    Buffer<std::uint8_t> foreground;
    // Filled while the foreground is prepared and needed again at the end: content reaching an
    // erased band has its bound moved outwards or inwards to the recorded edge offset.
    BorderBands bands;
    std::int32_t edgeThreshold = 0;
    if (PrepareForegroundMap(working.get(), W, H, foreground, &bands, &edgeThreshold, sink) != 1)
        return -1;
    TraceForeground(sink, edgeThreshold, bands, foreground.get(), W, H);

    Buffer<std::uint32_t> labelMap;
    Buffer<RegionRecord> regions;
    std::int32_t n = 0;
    if (BuildRegionTable(foreground.get(), W, H, labelMap, regions, &n) != 1) return -1;
    // Must come before classification, which relabels absorbed pixels and changes the records.
    TraceBuiltTable(sink, regions.get(), n, labelMap.get(), W, H);

    Buffer<std::int32_t> seamMap;
    // Works on the records in place and leaves n alone: absorbed regions keep their slots as
    // Removed, and the bounds computation counts only those left as Fitted.
    if (ClassifyRegions(regions.get(), n, labelMap.get(), W, H,
                        static_cast<std::int32_t>(params->mergeDistance), geometry.minRegionSize,
                        seamMap, sink) != 1)
        return -1;
    TraceFitted(sink, regions.get(), n, working.get(), W, H);

    // Order is left, right, top, bottom in source pixels, both ends inclusive. The local copy
    // means that a failed run leaves the caller's bounds untouched.
    std::uint32_t result[4];
    ComputeCropBounds(regions.get(), n, bands, geometry, width, height, result);
    TraceBounds(sink, result);
    std::memcpy(bounds, result, sizeof result);
    return 1;
}

// Text beyond 511 characters is cut off, still terminated. The line lives on this stack frame, so
// a callback that wants to keep it must copy it.
void TraceLine(const DebugSink* sink, const char* format, ...) {
    if (sink == nullptr || sink->text == nullptr) return;
    char line[512];
    va_list args;
    va_start(args, format);
    std::vsnprintf(line, sizeof line, format, args);
    va_end(args);
    sink->text(sink->user, line);
}

// Hands over the live buffer, not a snapshot: the map shown as "edges" is later overwritten to
// become "foreground".
void TraceImage(const DebugSink* sink, const char* label, const std::uint8_t* pixels,
                std::int32_t width, std::int32_t height) {
    if (sink != nullptr && sink->image != nullptr)
        sink->image(sink->user, label, pixels, width, height);
}

// Removed regions are listed too, so an index names the same record in the tables of successive
// passes. One buffer serves for all lines, each overwriting the last.
void TraceRegionTable(const DebugSink* sink, const char* pass, const RegionRecord* regions,
                      std::int32_t n) {
    if (sink == nullptr || sink->text == nullptr) return;
    char line[512];
    std::snprintf(line, sizeof line, "table %s n=%d", pass, n);
    sink->text(sink->user, line);
    for (std::int32_t i = 0; i < n; ++i) {
        FormatRegionLine(regions[i], i, line, sizeof line);
        sink->text(sink->user, line);
    }
}

void TraceWorkingGeometry(const DebugSink* sink, const WorkingGeometry& geometry) {
    // Seventeen significant digits are enough to read back the identical double.
    TraceLine(sink, "scale %.17g", geometry.scale);
    TraceLine(sink, "working %d %d", geometry.width, geometry.height);
    TraceLine(sink, "margin %.17g", geometry.margin);
    TraceLine(sink, "minsize %d", geometry.minRegionSize);
}

void TraceForeground(const DebugSink* sink, std::int32_t edgeThreshold, const BorderBands& bands,
                     const std::uint8_t* foreground, std::int32_t width, std::int32_t height) {
    TraceLine(sink, "edge t=%d", edgeThreshold);
    // The order must match the side indices, which also select the detectors in EraseBorderBands.
    static const char* const kSideNames[4] = {"left", "right", "top", "bottom"};
    for (std::int32_t side = 0; side < 4; ++side)
        TraceLine(sink, "side %s count=%d band=%d offset=%d", kSideNames[side], bands.count[side],
                  bands.bandWidth[side], bands.edgeOffset[side]);
    TraceImage(sink, "foreground", foreground, width, height);
}

void TraceBuiltTable(const DebugSink* sink, const RegionRecord* regions, std::int32_t n,
                     const std::uint32_t* labelMap, std::int32_t width, std::int32_t height) {
    TraceLine(sink, "n %d", n);
    TraceRegionTable(sink, "build", regions, n);
    if (sink != nullptr && sink->labels != nullptr)
        sink->labels(sink->user, "labels", labelMap, width, height);
}

// Passes the whole table whatever the states, so the receiver has to pick out the Fitted regions
// itself.
void TraceFitted(const DebugSink* sink, const RegionRecord* regions, std::int32_t n,
                 const std::uint8_t* working, std::int32_t width, std::int32_t height) {
    if (sink != nullptr && sink->regions != nullptr)
        sink->regions(sink->user, "fitted", regions, n, working, width, height);
}

void TraceBounds(const DebugSink* sink, const std::uint32_t* bounds) {
    TraceLine(sink, "bounds %" PRIu32 " %" PRIu32 " %" PRIu32 " %" PRIu32, bounds[0], bounds[1],
              bounds[2], bounds[3]);
}

// The box is written as four x values, a slash, then four y values, while fit corners are x,y
// pairs. Corners run top left, top right, bottom left, bottom right: box=10,90,10,90/20,20,70,70
// spans x 10 to 90 and y 20 to 70.
void FormatRegionLine(const RegionRecord& r, std::int32_t index, char* out, std::size_t size) {
    std::snprintf(out, size,
                  "region %d state=%d box=%d,%d,%d,%d/%d,%d,%d,%d centre=%d,%d boxArea=%d "
                  "pixelCount=%d label=%" PRIu32
                  " slope=%.17g angle=%.17g straight=%d%d%d%d fit=%d,%d;%d,%d;%d,%d;%d,%d",
                  index, r.state, r.cornerX[0], r.cornerX[1], r.cornerX[2], r.cornerX[3],
                  r.cornerY[0], r.cornerY[1], r.cornerY[2], r.cornerY[3], r.centreX, r.centreY,
                  r.boxArea, r.pixelCount, r.label, r.slope, r.angle, r.straightSide[0],
                  r.straightSide[1], r.straightSide[2], r.straightSide[3], r.fitCorners[0].x,
                  r.fitCorners[0].y, r.fitCorners[1].x, r.fitCorners[1].y, r.fitCorners[2].x,
                  r.fitCorners[2].y, r.fitCorners[3].x, r.fitCorners[3].y);
}
