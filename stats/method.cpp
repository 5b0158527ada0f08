// SPDX-License-Identifier: BSD-3-Clause
// method.cpp: the one place that chooses how each entry point computes. The entry points check
// their inputs first (the same checks for every method) and then come here. Superfast is the
// O(n log^2 n) path (superfast/, toeplitzStatusUnavailable where it is not built). Auto takes it when
// preferred (choice.cpp) says that it is the faster at this order, and computes again by Levinson when
// the superfast call's report shows a matrix whose superfast answer would be less accurate
// (accurate, choice.cpp; docs/performance.md), or a value beyond the doubles (toeplitzStatusOverflow).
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
        if (preferred(n)) {
            superfast::Report report;
            const int status = superfast::loglik(gamma, n, z, flags, loglik, &report);
            // Out of memory is said so, not answered by the O(n^2) path at a hundred times the time.
            if (status == toeplitzStatusNotPositiveDefinite || status == toeplitzStatusNoMemory ||
                (status == toeplitzStatusSuccess && accurate(report)))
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
        if (preferred(n, true)) {
            superfast::Report report;
            const int status = superfast::loglikGrad(gamma, n, z, loglik, grad, &report);
            if (status == toeplitzStatusNotPositiveDefinite || status == toeplitzStatusNoMemory ||
                (status == toeplitzStatusSuccess && accurate(report)))
                return status;
        }
        return levinsonLoglikGrad(gamma, n, z, loglik, grad);
    case toeplitzMethodLevinson: return levinsonLoglikGrad(gamma, n, z, loglik, grad);
    case toeplitzMethodSuperfast: return superfast::loglikGrad(gamma, n, z, loglik, grad, nullptr);
    default: return toeplitzStatusInvalidArgument;
    }
}

// The log-likelihood's parts take the log-likelihood's choice (the same crossover and the same
// accuracy check), so that they are the parts of the value that toeplitzGaussianLoglik gives.
int dispatchLogDetQuadratic(int method, const double *gamma, int n, const double *z, unsigned flags, double *logDet,
                            double *quadratic) {
    // As dispatchLoglik: a refinement runs by Levinson (the direct residual is O(n^2) on either path).
    if ((flags & toeplitzRefine) != 0 && method != toeplitzMethodLevinson) {
        if (method == toeplitzMethodSuperfast && !superfast::available()) return toeplitzStatusUnavailable;
        return levinsonLogDetQuadratic(gamma, n, z, flags, logDet, quadratic);
    }
    switch (method) {
    case toeplitzMethodAuto:
        if (preferred(n)) {
            superfast::Report report;
            const int status = superfast::logDetQuadratic(gamma, n, z, flags, logDet, quadratic, &report);
            if (status == toeplitzStatusNotPositiveDefinite || status == toeplitzStatusNoMemory ||
                (status == toeplitzStatusSuccess && accurate(report)))
                return status;
        }
        return levinsonLogDetQuadratic(gamma, n, z, flags, logDet, quadratic);
    case toeplitzMethodLevinson: return levinsonLogDetQuadratic(gamma, n, z, flags, logDet, quadratic);
    case toeplitzMethodSuperfast: return superfast::logDetQuadratic(gamma, n, z, flags, logDet, quadratic, nullptr);
    default: return toeplitzStatusInvalidArgument;
    }
}

}  // namespace stats
