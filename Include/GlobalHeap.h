// The host's global heap: fixed, zero-filled memory blocks.
//
// Library: libkel_hostbitmap.so (CMake target kel_hostbitmap).
//
// BitmapBuffer objects and their pixel rows live in blocks of this heap: the
// class's operator new takes a block with KelGlobalAlloc, operator delete gives
// it back with KelGlobalFree. Blocks are zero-filled and never move.
//
// For tests the heap counts its live blocks and can be told to refuse an
// allocation, so that "the new bitmap cannot be allocated" can be reached.
#ifndef KEL_INCLUDE_GLOBALHEAP_H
#define KEL_INCLUDE_GLOBALHEAP_H

#include <cstddef>

#include "KelHostApi.h"

extern "C" {

// A zero-filled block of `bytes` bytes (at least one byte is reserved, so a
// request for 0 bytes gives a valid block), or null when no memory is available.
KEL_HOST_API void* KelGlobalAlloc(std::size_t bytes);

// Returns a block of KelGlobalAlloc to the heap; null is ignored.
KEL_HOST_API void KelGlobalFree(void* block);

// Number of blocks handed out and not yet freed, in this process.
KEL_HOST_API long KelGlobalLiveBlocks(void);

// Makes the allocation after the next `countdown` successful ones fail (0: the
// very next one fails); a negative value switches failures off (the default).
KEL_HOST_API void KelGlobalFailAfter(long countdown);

}  // extern "C"

#endif  // KEL_INCLUDE_GLOBALHEAP_H
