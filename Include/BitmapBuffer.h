// The host's bitmap class, as the engine's plug-ins see it.
//
// Library: libkel_hostbitmap.so (CMake target kel_hostbitmap).
//
// A BitmapBuffer holds `height` rows of `rowBytes` bytes each, top row first,
// one row directly after the other, in one zero-filled block of the global heap
// (GlobalHeap.h). A 24-bit RGB bitmap (IF_RGB24, value 3) stores each pixel as
// the three bytes R, G, B; the crop detection reads Lock(0, height) of such a
// bitmap as one block of rows of width x 3 bytes, so format-3 bitmaps given to
// the plug-in must be made with rowBytes = width x 3 (or rowBytes 0, which
// means exactly that).
//
// Objects are created with `new` and destroyed with `delete`: the class's own
// operators take zero-filled memory from the global heap and return it there.
// `new` gives null (it does not throw) when the heap has no memory; a bitmap
// whose row memory could not be had (or whose sizes do not fit) is still an
// object, but every Lock on it gives null.
//
// Script hosts wrap a BitmapBuffer in an LBitmap userdata (LBitmap.h) whose
// metatable, registered as "LBitmap", deletes the bitmap when the value is
// collected; host/LuaBitmap.h has the ready-made host side of that.
#ifndef KEL_INCLUDE_BITMAPBUFFER_H
#define KEL_INCLUDE_BITMAPBUFFER_H

#include <cstddef>

#include "KelHostApi.h"

// Pixel formats. Only IF_RGB24 (3) is accepted by the plug-in's script functions.
enum ImageFormat {
    IF_RGBA32 = 0,    // 32 bits: R, G, B, alpha
    IF_BGRA32 = 1,    // 32 bits: B, G, R, alpha
    IF_RGBX32 = 2,    // 32 bits: R, G, B, unused
    IF_RGB24 = 3,     // 24 bits: R, G, B
    IF_BGR24 = 4,     // 24 bits: B, G, R
    IF_GREY8 = 5,     // 8 bits: grey level, 0 black
    IF_MONO1 = 6,     // 1 bit per pixel, most significant bit first
    IF_UNKNOWN = 7,   // no pixel layout (0 bits per pixel)
    IF_INDEXED8 = 8,  // 8 bits: index into the palette
    IF_CMYK32 = 9,    // 32 bits: C, M, Y, K
    IF_RGB565 = 10    // 16 bits: 5-6-5 packed
};

// Bits per pixel of a format: 32 for 0, 1, 2, 9; 24 for 3, 4; 8 for 5, 8; 1 for
// 6; 16 for 10; 0 for 7 and every value above 10 (and for negative values).
KEL_HOST_API unsigned int KelBitsPerPixel(int format);

// The host's palette: up to 256 entries of 0x00RRGGBB.
class KEL_HOST_API kel_palette {
public:
    kel_palette();
    kel_palette(const unsigned int* entries, unsigned int count);
    unsigned int GetCount() const { return m_count; }
    unsigned int GetEntry(unsigned int index) const;

private:
    unsigned int m_entries[256];
    unsigned int m_count;
};

class KEL_HOST_API BitmapBuffer {
public:
    // width x height pixels of `format`, rows of `rowBytes` bytes (0: the
    // smallest row that holds width pixels; a positive value smaller than that
    // makes the bitmap unusable), `resolution` in dots per inch. `reserved`
    // must be 0 and `reservedFlag` false (kept for the host's other callers).
    // The palette, when given, is copied.
    BitmapBuffer(unsigned int width, unsigned int height, unsigned int rowBytes, ImageFormat format,
                 int resolution, int reserved, const kel_palette* palette, bool reservedFlag);
    ~BitmapBuffer();

    BitmapBuffer(const BitmapBuffer&) = delete;
    BitmapBuffer& operator=(const BitmapBuffer&) = delete;

    // Read access to rows first .. first + count - 1: a pointer to row `first`,
    // the rows following one another at GetRowBytes() intervals. Null when the
    // rows are not all inside the bitmap or the bitmap has no row memory.
    const unsigned char* Lock(unsigned int first, unsigned int count) const;
    // Write access, same rules. The bytes written belong to the bitmap.
    unsigned char* Lock(unsigned int first, unsigned int count);
    // Ends an access begun by Lock; the pointer is the one Lock returned.
    void Unlock(const unsigned char* rows) const;
    void Unlock(unsigned char* rows);

    unsigned int GetWidth() const { return m_width; }
    unsigned int GetHeight() const { return m_height; }
    unsigned int GetRowBytes() const { return m_rowBytes; }
    int GetResolution() const { return m_resolution; }
    ImageFormat GetFormat() const { return m_format; }
    // KelBitsPerPixel(GetFormat()).
    unsigned int GetBitsPerPixel() const;
    // The palette copied at construction, or null.
    const kel_palette* GetPalette() const { return m_palette; }
    // Number of Lock calls not yet matched by Unlock.
    unsigned int GetLockCount() const { return m_locks; }

    // Global-heap allocation: zero-filled, null on failure (no exception).
    static void* operator new(std::size_t bytes) noexcept;
    static void operator delete(void* block) noexcept;

    // Counters of this process, for tests and diagnostics: bitmaps alive, and
    // write Lock calls made since the start of the process.
    static long LiveCount();
    static unsigned long WriteLockTotal();

private:
    unsigned int m_width;
    unsigned int m_height;
    unsigned int m_rowBytes;
    ImageFormat m_format;
    int m_resolution;
    int m_reserved;
    bool m_reservedFlag;
    kel_palette* m_palette;
    unsigned char* m_rows;
    mutable unsigned int m_locks;
};

#endif  // KEL_INCLUDE_BITMAPBUFFER_H
