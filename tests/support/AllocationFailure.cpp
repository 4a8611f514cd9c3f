// The wrapper of AllocateBlock that the test executables are linked with
// (-Wl,--wrap=_Z13AllocateBlocklmb): the linker sends every call of the
// detection's allocator here, and __real_ reaches the allocator itself.
#include "support/AllocationFailure.h"

#include <cstddef>
#include <cstdint>
#include <type_traits>

#include "AutoCrop/pipeline/Types.h"

// The wrapped symbol is the mangled name of exactly this signature.
static_assert(
    std::is_same<decltype(&AllocateBlock), void* (*)(std::int64_t, std::size_t, bool)>::value,
    "the --wrap option of the tests names AllocateBlock(long, unsigned long, bool)");

namespace {
thread_local std::int64_t tFailAt = 0;
thread_local std::int64_t tCalls = 0;
}  // namespace

extern "C" void* __real__Z13AllocateBlocklmb(std::int64_t count, std::size_t elementSize,
                                             bool zero);

extern "C" void* __wrap__Z13AllocateBlocklmb(std::int64_t count, std::size_t elementSize,
                                             bool zero) {
    ++tCalls;
    if (tFailAt != 0 && tCalls == tFailAt) return nullptr;
    return __real__Z13AllocateBlocklmb(count, elementSize, zero);
}

void SetAllocationFailure(std::int64_t nth) {
    tFailAt = nth;
    tCalls = 0;
}

std::int64_t AllocationCount() { return tCalls; }
