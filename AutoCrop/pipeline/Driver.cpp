#include <cinttypes>
#include <cstdarg>
#include <cstdio>
#include <cstring>

#include "AutoCrop/pipeline/Pipeline.h"
#include "AutoCrop/prepare/Prepare.h"

namespace {

// The largest working image the stages are given: 2^26 pixels (a resolution
// far below 75 would otherwise ask for gigabytes of 32-bit maps).
constexpr std::int64_t kMaxWorkingPixels = std::int64_t{1} << 26;

void Text(const DebugSink* sink, const char* format, ...) __attribute__((format(printf, 2, 3)));

void Text(const DebugSink* sink, const char* format, ...) {
    if (sink == nullptr || sink->text == nullptr) return;
    char line[512];
    va_list args;
    va_start(args, format);
    std::vsnprintf(line, sizeof line, format, args);
    va_end(args);
    sink->text(sink->user, line);
}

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
    if (params->resolution == 0 || params->workingResolution == 0) return false;
    const double scale =
        static_cast<double>(params->resolution) / static_cast<double>(params->workingResolution);
    WorkingGeometry g;
    g.scale = scale;
    g.margin = params->marginMm * static_cast<double>(params->workingResolution) / 25.4;
    g.width = RoundToNearest(static_cast<double>(width) / scale);
    g.height = RoundToNearest(static_cast<double>(height) / scale);
    g.minRegionSize = TruncateToInt32(static_cast<double>(params->resolution) / scale);
    *geometry = g;
    if (g.width <= 0 || g.height <= 0) return false;
    return static_cast<std::int64_t>(g.width) * g.height <= kMaxWorkingPixels;
}

namespace {

// The largest source the grey image can hold: one block of at most 2^31 - 1
// bytes. The fused path has no grey image but refuses the same sources, so that
// both paths give the same results.
constexpr std::uint64_t kMaxSourcePixels = 0x7FFFFFFFu;

// The working image through the grey image at source size, as the stages
// describe it.
std::int32_t MakeWorkingImageReference(const std::uint8_t* pixels, std::uint32_t width,
                                       std::uint32_t height, std::int32_t bitsPerPixel,
                                       const WorkingGeometry& geometry,
                                       Buffer<std::uint8_t>& working) {
    const std::int64_t workingSize = static_cast<std::int64_t>(geometry.width) * geometry.height;
    // One allocation of more than 2^31 - 1 bytes fails, so once the grey image
    // exists both source sides fit in signed 32 bits.
    Buffer<std::uint8_t> grey =
        AllocArray<std::uint8_t>(static_cast<std::int64_t>(width) * height, false);
    if (!grey) return -1;
    ConvertToGrey(pixels, grey.get(), static_cast<std::int32_t>(width),
                  static_cast<std::int32_t>(height), bitsPerPixel);
    working = AllocArray<std::uint8_t>(workingSize, false);
    if (!working) return -1;
    if (geometry.scale == 1.0)
        std::memcpy(working.get(), grey.get(), static_cast<std::size_t>(workingSize));
    else
        ResampleGrey(grey.get(), static_cast<std::int32_t>(width),
                     static_cast<std::int32_t>(height), working.get(), geometry.width,
                     geometry.height);
    return 1;
}

// The working image straight from the source: no buffer of the source size.
std::int32_t MakeWorkingImageFast(const std::uint8_t* pixels, std::uint32_t width,
                                  std::uint32_t height, std::int32_t bitsPerPixel,
                                  const WorkingGeometry& geometry, Buffer<std::uint8_t>& working) {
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

std::int32_t RunDetection(const std::uint8_t* pixels, std::uint32_t width, std::uint32_t height,
                          std::int32_t bitsPerPixel, const AutoCropParams* params,
                          std::uint32_t* bounds, const DebugSink* sink, bool reference) {
    WorkingGeometry geometry;
    if (!DeriveWorkingGeometry(width, height, params, &geometry)) return -1;
    const std::int32_t W = geometry.width, H = geometry.height;
    Text(sink, "scale %.17g", geometry.scale);
    Text(sink, "working %d %d", W, H);
    Text(sink, "margin %.17g", geometry.margin);
    Text(sink, "minsize %d", geometry.minRegionSize);

    Buffer<std::uint8_t> working;
    if ((reference
             ? MakeWorkingImageReference(pixels, width, height, bitsPerPixel, geometry, working)
             : MakeWorkingImageFast(pixels, width, height, bitsPerPixel, geometry, working)) != 1)
        return -1;
    if (sink != nullptr && sink->image != nullptr)
        sink->image(sink->user, "working", working.get(), W, H);

    Buffer<std::uint8_t> foreground;
    BorderBands bands;
    std::int32_t edgeThreshold = 0;
    if ((reference ? PrepareForegroundMapReference(working.get(), W, H, foreground, &bands,
                                                   &edgeThreshold, sink)
                   : PrepareForegroundMap(working.get(), W, H, foreground, &bands, &edgeThreshold,
                                          sink)) != 1)
        return -1;
    Text(sink, "edge t=%d", edgeThreshold);
    static const char* const kSideNames[4] = {"left", "right", "top", "bottom"};
    for (std::int32_t side = 0; side < 4; ++side)
        Text(sink, "side %s count=%d band=%d offset=%d", kSideNames[side], bands.count[side],
             bands.bandWidth[side], bands.edgeOffset[side]);
    if (sink != nullptr && sink->image != nullptr)
        sink->image(sink->user, "foreground", foreground.get(), W, H);

    Buffer<std::uint32_t> labelMap;
    Buffer<RegionRecord> regions;
    std::int32_t n = 0;
    if ((reference ? BuildRegionTableReference(foreground.get(), W, H, labelMap, regions, &n)
                   : BuildRegionTable(foreground.get(), W, H, labelMap, regions, &n)) != 1)
        return -1;
    Text(sink, "n %d", n);
    if (sink != nullptr && sink->text != nullptr) {
        char line[512];
        Text(sink, "table build n=%d", n);
        for (std::int32_t i = 0; i < n; ++i) {
            FormatRegionLine(regions[i], i, line, sizeof line);
            sink->text(sink->user, line);
        }
    }
    if (sink != nullptr && sink->labels != nullptr)
        sink->labels(sink->user, "labels", labelMap.get(), W, H);

    Buffer<std::int32_t> seamMap;
    if (ClassifyRegions(regions.get(), n, labelMap.get(), W, H,
                        static_cast<std::int32_t>(params->mergeDistance), geometry.minRegionSize,
                        seamMap, sink) != 1)
        return -1;
    if (sink != nullptr && sink->regions != nullptr)
        sink->regions(sink->user, "fitted", regions.get(), n, working.get(), W, H);

    std::uint32_t result[4];
    ComputeCropBounds(regions.get(), n, bands, geometry, width, height, result);
    Text(sink, "bounds %" PRIu32 " %" PRIu32 " %" PRIu32 " %" PRIu32, result[0], result[1],
         result[2], result[3]);
    std::memcpy(bounds, result, sizeof result);
    return 1;
}

}  // namespace

std::int32_t DetectCropRect(const std::uint8_t* pixels, std::uint32_t width, std::uint32_t height,
                            std::int32_t bitsPerPixel, const AutoCropParams* params,
                            std::uint32_t* bounds, const DebugSink* sink) {
    return RunDetection(pixels, width, height, bitsPerPixel, params, bounds, sink, false);
}

std::int32_t DetectCropRectReference(const std::uint8_t* pixels, std::uint32_t width,
                                     std::uint32_t height, std::int32_t bitsPerPixel,
                                     const AutoCropParams* params, std::uint32_t* bounds,
                                     const DebugSink* sink) {
    return RunDetection(pixels, width, height, bitsPerPixel, params, bounds, sink, true);
}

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
