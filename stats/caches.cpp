// SPDX-License-Identifier: BSD-3-Clause
// caches.cpp: toeplitzClearCaches, the one call that gives back what the library keeps between calls
// (the superfast path's workspaces and FFT plans; the Levinson paths keep nothing).
#include "stats/toeplitz_stats.h"
#include "superfast/superfast.h"

void toeplitzClearCaches(void) { superfast::clearCaches(); }
