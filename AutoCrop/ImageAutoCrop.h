// kel_AutoCrop: finds the scanned item inside a flatbed scan.
//
// Configure an object with Create (bytes per pixel, scan resolution, margin in
// millimetres), run Apply on a raw pixel buffer, then read the rectangle with
// getLeft/getTop/getRight/getBottom or getBBox. Coordinates are pixels of the
// buffer given to Apply, origin top-left, all four edges inclusive.
#ifndef KEL_AUTOCROP_IMAGEAUTOCROP_H
#define KEL_AUTOCROP_IMAGEAUTOCROP_H

#include <cstdint>

// The observer of the project tools' debug entry, ApplyWithDebug
// (AutoCrop/DebugRun.h, not installed).
struct DebugSink;

#if defined(_WIN32)
#define KEL_AUTOCROP_API __declspec(dllexport)
#else
#define KEL_AUTOCROP_API __attribute__((visibility("default")))
#endif

// The detected rectangle: left and top at least 0, right at most width - 1 and
// bottom at most height - 1 after a successful detection. When no content was
// found the rectangle is inverted (left > right, top > bottom).
typedef struct tagIMAGE_RECT {
    std::uint32_t left;
    std::uint32_t top;
    std::uint32_t right;
    std::uint32_t bottom;
} IMAGE_RECT;

class KEL_AUTOCROP_API CImageAutoCrop {
public:
    // Everything zero: rectangle 0, 0, 0, 0; resolution 0; bytes per pixel 0; margin 0.0.
    CImageAutoCrop();
    ~CImageAutoCrop();
    CImageAutoCrop& operator=(const CImageAutoCrop& other);

    // Stores the configuration and returns true. Returns false and changes
    // nothing for bytesPerPixel other than 1 (8-bit grey) or 3 (24-bit), for a
    // resolution of 0 or one that does not fit in 32 bits, and for a margin that
    // is not a finite number.
    bool Create(unsigned char bytesPerPixel, unsigned long resolution, double marginMm);

    // Runs the detection on width x height pixels, rows packed (row length =
    // width x bytes per pixel). Returns the buffer's byte size on success and 0
    // on failure (rectangle 0, 0, 0, 0): no configuration, null pixels, a size of
    // 0 or one whose byte count does not fit in 32 bits, a working image of more
    // than 2^26 pixels, or memory not available. The buffer is only read.
    unsigned long Apply(const unsigned char* pixels, unsigned long width, unsigned long height);

    unsigned long getLeft() const;
    unsigned long getTop() const;
    unsigned long getRight() const;
    unsigned long getBottom() const;
    const tagIMAGE_RECT& getBBox() const;

private:
    // Apply is ApplyWithDebug without an observer: both run one body, so the
    // debug entry gives exactly Apply's rectangle and result.
    friend unsigned long ApplyWithDebug(CImageAutoCrop& crop, const unsigned char* pixels,
                                        unsigned long width, unsigned long height,
                                        const DebugSink* sink);

    tagIMAGE_RECT m_bbox;
    std::uint32_t m_resolution;
    std::uint32_t m_bytesPerPixel;
    double m_marginMm;
};

#endif  // KEL_AUTOCROP_IMAGEAUTOCROP_H
