// The allocation-failure seam of the test builds. Every test executable links
// the detection with AllocateBlock wrapped (-Wl,--wrap): the wrapper counts the
// calls of the calling thread and fails the chosen one. The shipped library has
// no such switch.
#ifndef KEL_TESTS_SUPPORT_ALLOCATIONFAILURE_H
#define KEL_TESTS_SUPPORT_ALLOCATIONFAILURE_H

#include <cstdint>

// Per thread: the nth call of AllocateBlock from now on (1-based) fails; 0
// turns it off. AllocationCount tells how many calls were made since the last
// SetAllocationFailure.
void SetAllocationFailure(std::int64_t nth);
std::int64_t AllocationCount();

// Fails the nth allocation of the calling thread for the guard's lifetime, and
// turns the failure off again on every exit of the scope.
struct AllocationFailureGuard {
    explicit AllocationFailureGuard(std::int64_t nth) { SetAllocationFailure(nth); }
    ~AllocationFailureGuard() { SetAllocationFailure(0); }
    AllocationFailureGuard(const AllocationFailureGuard&) = delete;
    AllocationFailureGuard& operator=(const AllocationFailureGuard&) = delete;
};

#endif  // KEL_TESTS_SUPPORT_ALLOCATIONFAILURE_H
