#include "bench/CountingHeap.h"

#include <cstdint>
#include <cstdlib>

extern "C" {
void* __real_malloc(std::size_t size);
void* __real_calloc(std::size_t count, std::size_t size);
void __real_free(void* p);
void* __wrap_malloc(std::size_t size);
void* __wrap_calloc(std::size_t count, std::size_t size);
void __wrap_free(void* p);
}

namespace {

// The benchmarks run on one thread; counting is on only around a measured call.
// Blocks handed out while counting are kept in an open-addressing table with
// their requested sizes, so that free knows what it gives back.
constexpr std::size_t kSlots = std::size_t{1} << 16;
const void* const kGone = reinterpret_cast<const void*>(std::uintptr_t{1});

struct Slot {
    const void* block;
    std::size_t size;
};

bool gCounting = false;
std::size_t gHeld = 0;
std::size_t gTracked = 0;
HeapFigures gFigures{};
Slot gSlots[kSlots];

std::size_t Home(const void* p) {
    return static_cast<std::size_t>(
               (reinterpret_cast<std::uintptr_t>(p) >> 4) * 0x9E3779B97F4A7C15ull >> 48) &
           (kSlots - 1);
}

void Track(const void* p, std::size_t size) {
    if (p == nullptr) return;
    ++gFigures.blocks;
    if (size > gFigures.largestBlock) gFigures.largestBlock = size;
    gHeld += size;
    if (gHeld > gFigures.peakBytes) gFigures.peakBytes = gHeld;
    // Keep a quarter of the table free so that probes stay short.
    if (gTracked >= kSlots / 4 * 3) return;
    for (std::size_t i = Home(p);; i = (i + 1) & (kSlots - 1)) {
        if (gSlots[i].block == nullptr || gSlots[i].block == kGone) {
            gSlots[i] = Slot{p, size};
            ++gTracked;
            return;
        }
    }
}

void Untrack(const void* p) {
    for (std::size_t i = Home(p);; i = (i + 1) & (kSlots - 1)) {
        if (gSlots[i].block == nullptr) return;
        if (gSlots[i].block == p) {
            gHeld -= gSlots[i].size;
            gSlots[i].block = kGone;
            return;
        }
    }
}

}  // namespace

extern "C" void* __wrap_malloc(std::size_t size) {
    void* p = __real_malloc(size);
    if (gCounting) Track(p, size);
    return p;
}

extern "C" void* __wrap_calloc(std::size_t count, std::size_t size) {
    void* p = __real_calloc(count, size);
    if (gCounting) Track(p, count * size);
    return p;
}

extern "C" void __wrap_free(void* p) {
    if (p != nullptr && gTracked != 0) Untrack(p);
    __real_free(p);
}

void StartHeapCount() {
    for (Slot& s : gSlots) s = Slot{nullptr, 0};
    gHeld = 0;
    gTracked = 0;
    gFigures = HeapFigures{};
    gCounting = true;
}

HeapFigures StopHeapCount() {
    gCounting = false;
    return gFigures;
}
