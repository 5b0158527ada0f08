// SPDX-License-Identifier: BSD-3-Clause
// simulation.cpp: the public functions of simulation by circulant embedding (toeplitz_stats.h): the
// checks, in the header's order, before the embedding itself (superfast/circulant.cpp).
#include <cstddef>
#include <cstdint>

#include "stats/toolkit.h"
#include "superfast/circulant.h"

using namespace stats;

int toeplitzCirculantPlanCreate(const double *gamma, int count, int n, ToeplitzCirculantPlan **plan) {
    // Only a null plan returns before *plan is cleared; a failure of the later checks here leaves
    // the caller a null pointer, not a stale one.
    if (plan == nullptr) return toeplitzStatusInvalidArgument;
    *plan = nullptr;
    if (gamma == nullptr || n < 1 || count < n) return toeplitzStatusInvalidArgument;
    if (!allFinite(gamma, static_cast<std::size_t>(count))) return toeplitzStatusNotFinite;
    // gamma[0] exists because count >= n >= 1, and it is known to be finite by now, so this turns
    // away zero and negative values only.
    if (!(gamma[0] > 0.0)) return toeplitzStatusNotPositive;
    return superfast::circulantPlanCreate(gamma, count, n, plan);
}

int toeplitzCirculantPlanSize(const ToeplitzCirculantPlan *plan, long long *size) {
    if (plan == nullptr || size == nullptr) return toeplitzStatusInvalidArgument;
    *size = static_cast<long long>(superfast::circulantSize(plan));
    return toeplitzStatusSuccess;
}

int toeplitzCirculantDraw(const ToeplitzCirculantPlan *plan, const double *noise, int k, double *x) {
    // With k = 0 both noise and x may be null, but the plan may not.
    if (plan == nullptr || k < 0 || (k > 0 && (noise == nullptr || x == nullptr))) return toeplitzStatusInvalidArgument;
    const std::int64_t m = static_cast<std::int64_t>(superfast::circulantSize(plan));
    const std::int64_t n = superfast::circulantLength(plan);
    // The k draws take m noise values each and give n values each. The products are formed in 64
    // bits, since 100000 * 100000 would overflow an int, and are checked before the scan of noise
    // relies on them.
    if (!addressable(m * k) || !addressable(n * k)) return toeplitzStatusInvalidArgument;
    if (k == 0) return toeplitzStatusSuccess;
    if (!allFinite(noise, static_cast<std::size_t>(m) * static_cast<std::size_t>(k))) return toeplitzStatusNotFinite;
    return superfast::circulantDraw(plan, noise, k, x);
}

void toeplitzCirculantPlanFree(ToeplitzCirculantPlan *plan) { superfast::circulantPlanFree(plan); }
