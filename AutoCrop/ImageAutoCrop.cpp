/*
 * Holds the detector's settings and its last rectangle, and leaves the detection to
 * ApplyWithDebug, which as a friend reads the settings and writes m_bbox directly. Create has to
 * succeed before Apply, because a resolution or pixel size still at zero makes Apply return 0. The
 * getters only read what the latest run left.
 */
#include "AutoCrop/ImageAutoCrop.h"

#include <cmath>
#include <cstdint>

#include "AutoCrop/DebugRun.h"

namespace {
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
    // Matters where unsigned long has 64 bits: 4294967296 would otherwise be stored as 0 by the
    // cast below.
    if (resolution == 0 || resolution > kMax32) return false;
    if (!std::isfinite(marginMm)) return false;
    // m_bbox is not reset here, so an earlier rectangle stays readable until the next Apply.
    m_bytesPerPixel = bytesPerPixel;
    m_resolution = static_cast<std::uint32_t>(resolution);
    m_marginMm = marginMm;
    return true;
}

unsigned long CImageAutoCrop::Apply(const unsigned char* pixels, unsigned long width,
                                    unsigned long height) {
    return ApplyWithDebug(*this, pixels, width, height, nullptr);
}

unsigned long CImageAutoCrop::getLeft() const { return m_bbox.left; }
unsigned long CImageAutoCrop::getTop() const { return m_bbox.top; }
unsigned long CImageAutoCrop::getRight() const { return m_bbox.right; }
unsigned long CImageAutoCrop::getBottom() const { return m_bbox.bottom; }
const tagIMAGE_RECT& CImageAutoCrop::getBBox() const { return m_bbox; }
