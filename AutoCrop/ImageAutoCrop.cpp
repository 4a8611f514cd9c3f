#include "AutoCrop/ImageAutoCrop.h"

#include <cmath>
#include <cstdint>

#include "AutoCrop/pipeline/Pipeline.h"

namespace {
constexpr std::uint32_t kWorkingResolution = 75;
constexpr std::uint32_t kMergeDistance = 50;
constexpr unsigned long kMax32 = 0xFFFFFFFFul;
}  // namespace

CImageAutoCrop::CImageAutoCrop()
    : m_bbox{0, 0, 0, 0}, m_resolution(0), m_bytesPerPixel(0), m_marginMm(0.0) {}

CImageAutoCrop::~CImageAutoCrop() {}

CImageAutoCrop& CImageAutoCrop::operator=(const CImageAutoCrop& other) {
    m_bbox = other.m_bbox;
    m_resolution = other.m_resolution;
    m_bytesPerPixel = other.m_bytesPerPixel;
    m_marginMm = other.m_marginMm;
    return *this;
}

bool CImageAutoCrop::Create(unsigned char bytesPerPixel, unsigned long resolution,
                            double marginMm) {
    // The grey conversion reads 1 and 3 bytes per pixel only; a resolution wider
    // than 32 bits would be truncated into a wrong scale.
    if (bytesPerPixel != 1 && bytesPerPixel != 3) return false;
    if (resolution == 0 || resolution > kMax32) return false;
    if (!std::isfinite(marginMm)) return false;
    m_bytesPerPixel = bytesPerPixel;
    m_resolution = static_cast<std::uint32_t>(resolution);
    m_marginMm = marginMm;
    return true;
}

unsigned long CImageAutoCrop::Apply(const unsigned char* pixels, unsigned long width,
                                    unsigned long height) {
    m_bbox = tagIMAGE_RECT{0, 0, 0, 0};
    std::uint32_t bounds[4] = {0, 0, 0, 0};
    AutoCropParams params;
    params.resolution = m_resolution;
    params.workingResolution = kWorkingResolution;
    params.marginMm = m_marginMm;
    params.mergeDistance = kMergeDistance;

    if (width == 0 || height == 0) return 0;
    if (pixels == nullptr || m_resolution == 0 || m_bytesPerPixel == 0) return 0;
    if (width > kMax32 || height > kMax32) return 0;
    // The byte size must fit in 32 bits: such a buffer could not exist where the
    // result is reported as an unsigned 32-bit size.
    const std::uint64_t bytes = static_cast<std::uint64_t>(width) * height * m_bytesPerPixel;
    if (bytes > kMax32) return 0;

    const std::int32_t result = DetectCropRect(pixels, static_cast<std::uint32_t>(width),
                                               static_cast<std::uint32_t>(height),
                                               static_cast<std::int32_t>(m_bytesPerPixel * 8),
                                               &params, bounds);
    m_bbox.left = bounds[0];
    m_bbox.right = bounds[1];
    m_bbox.top = bounds[2];
    m_bbox.bottom = bounds[3];
    if (result != 1) return 0;
    return static_cast<unsigned long>(static_cast<std::uint32_t>(bytes));
}

unsigned long CImageAutoCrop::getLeft() const { return m_bbox.left; }
unsigned long CImageAutoCrop::getTop() const { return m_bbox.top; }
unsigned long CImageAutoCrop::getRight() const { return m_bbox.right; }
unsigned long CImageAutoCrop::getBottom() const { return m_bbox.bottom; }
const tagIMAGE_RECT& CImageAutoCrop::getBBox() const { return m_bbox; }
