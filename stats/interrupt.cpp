// SPDX-License-Identifier: BSD-3-Clause
// interrupt.cpp: the flag that a caller may give its thread's calls, read between the recursion's
// orders (Recursion::advance) and between the rows, columns and lags of the loops around it, so that
// a signal handler that sets it ends a long call within one order's work.
#include "stats/recursion.h"
#include "stats/toeplitz_stats.h"

namespace stats {
thread_local const volatile int *callInterrupt = nullptr;
}  // namespace stats

void toeplitzSetCallInterrupt(const volatile int *flag) { stats::callInterrupt = flag; }
