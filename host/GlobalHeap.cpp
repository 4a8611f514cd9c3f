// The host's global heap on top of calloc/free, with a live-block counter and
// an allocation-failure switch for tests.
#include "GlobalHeap.h"

#include <atomic>
#include <cstdlib>

namespace {
std::atomic<long> g_liveBlocks{0};
std::atomic<long> g_failCountdown{-1};

bool ShouldFail() {
    long current = g_failCountdown.load();
    while (current >= 0) {
        if (g_failCountdown.compare_exchange_weak(current, current - 1)) return current == 0;
    }
    return false;
}
}  // namespace

extern "C" {

void* KelGlobalAlloc(std::size_t bytes) {
    if (ShouldFail()) return nullptr;
    void* block = std::calloc(bytes == 0 ? 1 : bytes, 1);
    if (block != nullptr) ++g_liveBlocks;
    return block;
}

void KelGlobalFree(void* block) {
    if (block == nullptr) return;
    --g_liveBlocks;
    std::free(block);
}

long KelGlobalLiveBlocks(void) { return g_liveBlocks.load(); }

void KelGlobalFailAfter(long countdown) { g_failCountdown.store(countdown < 0 ? -1 : countdown); }

}  // extern "C"
