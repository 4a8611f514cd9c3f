#include "AutoCrop/DebugRun.h"

#include <cstdint>

#include "AutoCrop/pipeline/Pipeline.h"

namespace {
constexpr unsigned long kMax32 = 0xFFFFFFFFul;
}  // namespace

// The whole of CImageAutoCrop::Apply: the checks, the parameter block, one run
// of the driver and the copy of its bounds into the rectangle.
unsigned long ApplyWithDebug(CImageAutoCrop& crop, const unsigned char* pixels, unsigned long width,
                             unsigned long height, const DebugSink* sink) {
    crop.m_bbox = tagIMAGE_RECT{0, 0, 0, 0};
    std::uint32_t bounds[4] = {0, 0, 0, 0};
    const AutoCropParams params = MakeAutoCropParams(crop.m_resolution, crop.m_marginMm);

    if (width == 0 || height == 0) return 0;
    if (pixels == nullptr || crop.m_resolution == 0 || crop.m_bytesPerPixel == 0) return 0;
    if (width > kMax32 || height > kMax32) return 0;
    // The byte size must fit in 32 bits: such a buffer could not exist where the
    // result is reported as an unsigned 32-bit size.
    const std::uint64_t bytes = static_cast<std::uint64_t>(width) * height * crop.m_bytesPerPixel;
    if (bytes > kMax32) return 0;

    const std::int32_t result = DetectCropRect(
        pixels, static_cast<std::uint32_t>(width), static_cast<std::uint32_t>(height),
        static_cast<std::int32_t>(crop.m_bytesPerPixel * 8), &params, bounds, sink);
    // The driver writes left, right, top, bottom; the rectangle holds left, top,
    // right, bottom. A failed run left bounds at zero.
    crop.m_bbox.left = bounds[0];
    crop.m_bbox.right = bounds[1];
    crop.m_bbox.top = bounds[2];
    crop.m_bbox.bottom = bounds[3];
    if (result != 1) return 0;
    return static_cast<unsigned long>(static_cast<std::uint32_t>(bytes));
}
