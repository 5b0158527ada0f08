// SPDX-License-Identifier: BSD-3-Clause
// faults.cpp: the counter behind faults.h, in fault-injection test builds only.
#include "faults.h"

#include <atomic>

namespace {
std::atomic<long> refuseAt{0};
std::atomic<long> counted{0};
thread_local int inside = 0;
}  // namespace

extern "C" {

MLAPI void MLFaultRefuseAt(long n) {
    counted = 0;
    refuseAt = n;
}

MLAPI long MLFaultCount(void) { return counted; }

MLAPI int MLFaultTake(int always) {
    if (inside == 0 && always == 0) return 0;
    const long n = ++counted;
    return n == refuseAt ? 1 : 0;
}

MLAPI void MLFaultEnter(void) { ++inside; }
MLAPI void MLFaultLeave(void) { --inside; }

}  // extern "C"
