// The scene every benchmark of a document scan measures: an A4 glass with one
// page of text, slightly turned, and the lid's dark edge along the left and
// top borders.
#ifndef KEL_BENCH_BENCHSCENE_H
#define KEL_BENCH_BENCHSCENE_H

#include <cstdint>

#include "tools/scangen/ScanGenerator.h"

inline ScanSpec BenchPageSpec(std::uint32_t dpi, std::int32_t channels) {
    ScanSpec plan = MakeScene(ScanKind::Page, dpi, 0, 20240611u, 8.27, 11.69, 2.0);
    plan.bandSides = kBandLeft | kBandTop;
    plan.bandInches = 0.08;
    plan.channels = channels;
    return plan;
}

#endif  // KEL_BENCH_BENCHSCENE_H
