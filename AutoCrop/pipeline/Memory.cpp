#include "AutoCrop/pipeline/Types.h"

#include <cstring>

namespace {
thread_local std::int64_t tFailAt = 0;
thread_local std::int64_t tCalls = 0;
constexpr std::uint64_t kMaxBlockBytes = 0x7FFFFFFFu;
}  // namespace

void* AllocateBlock(std::int64_t count, std::size_t elementSize, bool zero) {
    ++tCalls;
    if (tFailAt != 0 && tCalls == tFailAt) return nullptr;
    if (count < 0 || elementSize == 0) return nullptr;
    const std::uint64_t n = static_cast<std::uint64_t>(count);
    if (n != 0 && n > kMaxBlockBytes / elementSize) return nullptr;
    std::size_t bytes = static_cast<std::size_t>(n * elementSize);
    if (bytes == 0) bytes = 1;
    return zero ? std::calloc(1, bytes) : std::malloc(bytes);
}

void SetAllocationFailure(std::int64_t nth) {
    tFailAt = nth;
    tCalls = 0;
}

std::int64_t AllocationCount() { return tCalls; }
