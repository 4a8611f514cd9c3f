// A counting heap for the benchmarks: the detection's blocks come from
// AllocateBlock, which takes them from calloc and malloc and gives them back
// with free. The benchmark executable is linked with those three wrapped
// (--wrap), so every block of the detection, and nothing of the C++ runtime, is
// counted while counting is on.
#ifndef KEL_BENCH_COUNTINGHEAP_H
#define KEL_BENCH_COUNTINGHEAP_H

#include <cstddef>
#include <cstdint>

struct HeapFigures {
    std::size_t peakBytes;     // most bytes held at one time since StartHeapCount
    std::size_t largestBlock;  // the largest single block asked for
    std::int64_t blocks;       // number of blocks asked for
};

// Starts counting from zero; blocks held from before are not counted.
void StartHeapCount();
HeapFigures StopHeapCount();

#endif  // KEL_BENCH_COUNTINGHEAP_H
