// The detection's one allocator.
#include <cstdlib>

#include "AutoCrop/pipeline/Types.h"

namespace {
constexpr std::uint64_t kMaxBlockBytes = 0x7FFFFFFFu;
}  // namespace

void* AllocateBlock(std::int64_t count, std::size_t elementSize, bool zero) {
    if (count < 0 || elementSize == 0) return nullptr;
    const std::uint64_t n = static_cast<std::uint64_t>(count);
    if (n != 0 && n > kMaxBlockBytes / elementSize) return nullptr;
    std::size_t bytes = static_cast<std::size_t>(n * elementSize);
    // A request for zero elements still gets a block of its own.
    if (bytes == 0) bytes = 1;
    return zero ? std::calloc(1, bytes) : std::malloc(bytes);
}
