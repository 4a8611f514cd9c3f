// Transitional: the straightforward forms of the stages live in
// AutoCrop/reference/Reference.h (the library kel_reference, linked only by
// tests, benchmarks and fuzzers). This header forwards there for the tests not
// yet moved, and goes away once none includes it.
#ifndef KEL_AUTOCROP_REGIONS_REFERENCE_H
#define KEL_AUTOCROP_REGIONS_REFERENCE_H

#include "AutoCrop/reference/Reference.h"

// The straightforward forms always clear the whole boundary map now, and the
// fast forms only a region's box: there is no switch left to set.
inline void SetFullBoundaryClears(bool /*full*/) {}

#endif  // KEL_AUTOCROP_REGIONS_REFERENCE_H
