// The host's bitmap class: rows in one global-heap block.
#include "BitmapBuffer.h"

#include <atomic>
#include <cstdint>
#include <cstring>
#include <new>

#include "GlobalHeap.h"

namespace {
// Holds a bitmap's pixel rows in one global-heap block and counts live bitmaps and write locks for
// the whole process. The constructor settles the row length and asks for the block; if either step
// fails, the object still exists but both Lock overloads return null. Lock hands out a pointer
// into the block itself, not a copy, and Unlock merely lowers the count, so such a pointer is
// valid until the destructor frees the rows.
std::atomic<long> g_liveBitmaps{0};
std::atomic<unsigned long> g_writeLocks{0};
}  // namespace

unsigned int KelBitsPerPixel(int format) {
    switch (format) {
        case IF_RGBA32:
        case IF_BGRA32:
        case IF_RGBX32:
        case IF_CMYK32:
            return 32;
        case IF_RGB24:
        case IF_BGR24:
            return 24;
        case IF_GREY8:
        case IF_INDEXED8:
            return 8;
        case IF_MONO1:
            return 1;
        case IF_RGB565:
            return 16;
        default:
            return 0;
    }
}

kel_palette::kel_palette() : m_entries{}, m_count(0) {}

kel_palette::kel_palette(const unsigned int* entries, unsigned int count)
    : m_entries{}, m_count(0) {
    if (entries == nullptr) return;
    m_count = count > 256 ? 256 : count;
    std::memcpy(m_entries, entries, m_count * sizeof(unsigned int));
}

unsigned int kel_palette::GetEntry(unsigned int index) const {
    return index < m_count ? m_entries[index] : 0;
}

BitmapBuffer::BitmapBuffer(unsigned int width, unsigned int height, unsigned int rowBytes,
                           ImageFormat format, int resolution, int reserved,
                           const kel_palette* palette, bool reservedFlag)
    : m_width(width),
      m_height(height),
      m_rowBytes(rowBytes),
      m_format(format),
      m_resolution(resolution),
      m_reserved(reserved),
      m_reservedFlag(reservedFlag),
      m_palette(nullptr),
      m_rows(nullptr),
      m_locks(0) {
    ++g_liveBitmaps;
    // Rounds the row up to whole bytes in 64 bits, so a large width cannot wrap: 10 pixels at 1
    // bit give 17 / 8 = 2 bytes.
    const std::uint64_t minRow =
        (static_cast<std::uint64_t>(width) * KelBitsPerPixel(format) + 7) / 8;
    if (rowBytes == 0) {
        // A row that does not fit in 32 bits leaves the bitmap without rows.
        if (minRow > 0xFFFFFFFFull) return;
        m_rowBytes = static_cast<unsigned int>(minRow);
    } else if (rowBytes < minRow) {
        return;
    }
    const std::uint64_t total = static_cast<std::uint64_t>(m_rowBytes) * height;
    if (total > static_cast<std::uint64_t>(SIZE_MAX)) return;
    // A total of 0 still yields a non-null block, because KelGlobalAlloc raises 0 bytes to 1; null
    // rows therefore mean failure, not an empty picture.
    m_rows = static_cast<unsigned char*>(KelGlobalAlloc(static_cast<std::size_t>(total)));
    if (palette != nullptr) {
        void* block = KelGlobalAlloc(sizeof(kel_palette));
        if (block != nullptr) m_palette = new (block) kel_palette(*palette);
    }
}

BitmapBuffer::~BitmapBuffer() {
    KelGlobalFree(m_rows);
    // The palette was built by placement new in a heap block, so its destructor and the release
    // are separate steps.
    if (m_palette != nullptr) {
        m_palette->~kel_palette();
        KelGlobalFree(m_palette);
    }
    --g_liveBitmaps;
}

const unsigned char* BitmapBuffer::Lock(unsigned int first, unsigned int count) const {
    // Testing first before subtracting keeps m_height - first from wrapping; first equal to the
    // height passes with a count of 0.
    if (m_rows == nullptr || first > m_height || count > m_height - first) return nullptr;
    ++m_locks;
    return m_rows + static_cast<std::size_t>(first) * m_rowBytes;
}

unsigned char* BitmapBuffer::Lock(unsigned int first, unsigned int count) {
    if (m_rows == nullptr || first > m_height || count > m_height - first) return nullptr;
    ++m_locks;
    ++g_writeLocks;
    return m_rows + static_cast<std::size_t>(first) * m_rowBytes;
}

void BitmapBuffer::Unlock(const unsigned char* rows) const {
    if (rows != nullptr && m_locks > 0) --m_locks;
}

void BitmapBuffer::Unlock(unsigned char* rows) {
    if (rows != nullptr && m_locks > 0) --m_locks;
}

unsigned int BitmapBuffer::GetBitsPerPixel() const { return KelBitsPerPixel(m_format); }

// Being noexcept, this makes a new expression yield null without running the constructor when the
// heap is exhausted, so callers test the result.
void* BitmapBuffer::operator new(std::size_t bytes) noexcept { return KelGlobalAlloc(bytes); }

void BitmapBuffer::operator delete(void* block) noexcept { KelGlobalFree(block); }

long BitmapBuffer::LiveCount() { return g_liveBitmaps.load(); }

unsigned long BitmapBuffer::WriteLockTotal() { return g_writeLocks.load(); }
