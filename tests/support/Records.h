// Region records drawn in code.
#ifndef KEL_TESTS_SUPPORT_RECORDS_H
#define KEL_TESTS_SUPPORT_RECORDS_H

#include <cstdint>

#include "AutoCrop/pipeline/Types.h"

// An axis-aligned region over the box [x0, x1) x [y0, y1) whose fitted corners
// are its box corners; every other field zero.
inline RegionRecord BoxRecord(std::int32_t x0, std::int32_t y0, std::int32_t x1, std::int32_t y1) {
    RegionRecord r{};
    r.cornerX[0] = r.cornerX[2] = x0;
    r.cornerX[1] = r.cornerX[3] = x1;
    r.cornerY[0] = r.cornerY[1] = y0;
    r.cornerY[2] = r.cornerY[3] = y1;
    r.fitCorners[0] = {x0, y0};
    r.fitCorners[1] = {x1, y0};
    r.fitCorners[2] = {x0, y1};
    r.fitCorners[3] = {x1, y1};
    return r;
}

#endif  // KEL_TESTS_SUPPORT_RECORDS_H
