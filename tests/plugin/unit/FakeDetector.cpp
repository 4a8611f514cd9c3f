/*
 * Defines the CImageAutoCrop members without any detection. Create and Apply note their arguments
 * in g_fakeDetector, and Apply takes its rectangle or failure from there, so a test programs the
 * global before the call and reads it afterwards. The getters return the object's own copy of the
 * box, which later changes to the global leave alone.
 */
#include "FakeDetector.h"

#include "AutoCrop/ImageAutoCrop.h"

FakeDetector g_fakeDetector;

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
    ++g_fakeDetector.creates;
    g_fakeDetector.bytesPerPixel = bytesPerPixel;
    g_fakeDetector.resolution = resolution;
    g_fakeDetector.marginMm = marginMm;
    m_bytesPerPixel = bytesPerPixel;
    m_resolution = static_cast<std::uint32_t>(resolution);
    m_marginMm = marginMm;
    return bytesPerPixel != 0 && resolution != 0;
}

unsigned long CImageAutoCrop::Apply(const unsigned char* pixels, unsigned long width,
                                    unsigned long height) {
    ++g_fakeDetector.applies;
    g_fakeDetector.pixels = pixels;
    g_fakeDetector.width = width;
    g_fakeDetector.height = height;
    // Cleared before the failure check, so a failed Apply leaves an empty box and not the previous
    // one.
    m_bbox = tagIMAGE_RECT{0, 0, 0, 0};
    if (g_fakeDetector.fail) return 0;
    m_bbox = tagIMAGE_RECT{g_fakeDetector.left, g_fakeDetector.top, g_fakeDetector.right,
                           g_fakeDetector.bottom};
    // Success is a byte count: 64 x 48 at 3 bytes gives 9216. Before Create it is 0, which reads
    // as failure.
    return width * height * m_bytesPerPixel;
}

unsigned long CImageAutoCrop::getLeft() const { return m_bbox.left; }
unsigned long CImageAutoCrop::getTop() const { return m_bbox.top; }
unsigned long CImageAutoCrop::getRight() const { return m_bbox.right; }
unsigned long CImageAutoCrop::getBottom() const { return m_bbox.bottom; }
const tagIMAGE_RECT& CImageAutoCrop::getBBox() const { return m_bbox; }
