// What the benchmarks share: the scene every benchmark of a document scan
// measures (an A4 glass with one page of text, slightly turned, and the lid's
// dark edge along the left and top borders), and the detection's threads for
// one benchmark.
#ifndef KEL_BENCH_BENCHSCENE_H
#define KEL_BENCH_BENCHSCENE_H

#include <cstdint>

#ifndef KEL_BENCH_BEFORE
#include "AutoCrop/Threads.h"
#endif
#include "tools/scangen/ScanGenerator.h"

inline ScanSpec BenchPageSpec(std::uint32_t dpi, std::int32_t channels) {
    ScanSpec plan = MakeScene(ScanKind::Page, dpi, 0, 20240611u, 8.27, 11.69, 2.0);
    plan.bandSides = kBandLeft | kBandTop;
    plan.bandInches = 0.08;
    plan.channels = channels;
    return plan;
}

// The detection's threads for one benchmark, 1 again afterwards. A tree from
// before the setting has only its caller's thread.
class ThreadSetting {
public:
    explicit ThreadSetting(int threads) {
#ifndef KEL_BENCH_BEFORE
        kel::SetDetectionThreads(threads);
#else
        (void)threads;
#endif
    }
    ~ThreadSetting() {
#ifndef KEL_BENCH_BEFORE
        kel::SetDetectionThreads(1);
#endif
    }
    ThreadSetting(const ThreadSetting&) = delete;
    ThreadSetting& operator=(const ThreadSetting&) = delete;
};

#endif  // KEL_BENCH_BENCHSCENE_H
