// SPDX-License-Identifier: BSD-3-Clause
// method.cpp: the one place that chooses how each entry point computes. The entry points check
// their inputs first (the same checks for every method) and then come here. Superfast is the
// O(n log^2 n) path (superfast/, toeplitzStatusUnavailable where it is not built). Auto takes it when
// superfast::preferred says that it is the faster at this order, and computes again by Levinson when
// the superfast call's report shows a matrix whose superfast answer would be less accurate
// (superfast::accurate; docs/performance.md), or a value beyond the doubles (toeplitzStatusOverflow).
// A breakdown that the superfast path finds is the answer: the Levinson path would find it too, at
// O(n^2). The solves are checked and refined in checked.cpp, which chooses their path itself.
#include "stats/toolkit.h"
#include "superfast/superfast.h"

namespace stats {

bool knownMethod(int method) {
    return method == toeplitzMethodAuto || method == toeplitzMethodLevinson || method == toeplitzMethodSuperfast;
}

int dispatchLoglik(int method, const double *gamma, int n, const double *z, unsigned flags, double *loglik) {
    // A refinement needs the direct residual, which is O(n^2) on either path: it runs by Levinson.
    if ((flags & toeplitzRefine) != 0 && method != toeplitzMethodLevinson) {
        if (method == toeplitzMethodSuperfast && !superfast::available()) return toeplitzStatusUnavailable;
        return levinsonLoglik(gamma, n, z, flags, loglik);
    }
    switch (method) {
    case toeplitzMethodAuto:
        if (superfast::preferred(n)) {
            superfast::Report report;
            const int status = superfast::loglik(gamma, n, z, flags, loglik, &report);
            // Out of memory is said so, not answered by the O(n^2) path at a hundred times the time.
            if (status == toeplitzStatusNotPositiveDefinite || status == toeplitzStatusNoMemory ||
                (status == toeplitzStatusSuccess && superfast::accurate(report)))
                return status;
        }
        return levinsonLoglik(gamma, n, z, flags, loglik);
    case toeplitzMethodLevinson: return levinsonLoglik(gamma, n, z, flags, loglik);
    case toeplitzMethodSuperfast: return superfast::loglik(gamma, n, z, flags, loglik, nullptr);
    default: return toeplitzStatusInvalidArgument;
    }
}

int dispatchLoglikGrad(int method, const double *gamma, int n, const double *z, double *loglik, double *grad) {
    switch (method) {
    case toeplitzMethodAuto:
        if (superfast::preferred(n, true)) {
            superfast::Report report;
            const int status = superfast::loglikGrad(gamma, n, z, loglik, grad, &report);
            if (status == toeplitzStatusNotPositiveDefinite || status == toeplitzStatusNoMemory ||
                (status == toeplitzStatusSuccess && superfast::accurate(report)))
                return status;
        }
        return levinsonLoglikGrad(gamma, n, z, loglik, grad);
    case toeplitzMethodLevinson: return levinsonLoglikGrad(gamma, n, z, loglik, grad);
    case toeplitzMethodSuperfast: return superfast::loglikGrad(gamma, n, z, loglik, grad, nullptr);
    default: return toeplitzStatusInvalidArgument;
    }
}

}  // namespace stats
