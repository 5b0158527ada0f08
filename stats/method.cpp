// SPDX-License-Identifier: BSD-3-Clause
// method.cpp: the one place that chooses how each entry point computes. The entry points check
// their inputs first (the same checks for every method) and then come here. Auto runs Levinson, the
// only path built so far; Superfast answers statusUnavailable until the O(n log^2 n) path is built
// in: it then goes into the Superfast cases below, and Auto may choose it by the order.
#include "stats/toolkit.h"

namespace stats {

bool knownMethod(int method) {
    return method == toeplitzMethodAuto || method == toeplitzMethodLevinson || method == toeplitzMethodSuperfast;
}

int dispatchSolve(int method, const double *gamma, int n, const double *b, int k, double *x, unsigned flags) {
    switch (method) {
    case toeplitzMethodAuto:
    case toeplitzMethodLevinson: return levinsonSolve(gamma, n, b, k, x, flags);
    case toeplitzMethodSuperfast: return statusUnavailable;
    default: return statusInvalidArgument;
    }
}

int dispatchLoglik(int method, const double *gamma, int n, const double *z, unsigned flags, double *loglik) {
    switch (method) {
    case toeplitzMethodAuto:
    case toeplitzMethodLevinson: return levinsonLoglik(gamma, n, z, flags, loglik);
    case toeplitzMethodSuperfast: return statusUnavailable;
    default: return statusInvalidArgument;
    }
}

int dispatchLoglikGrad(int method, const double *gamma, int n, const double *z, double *loglik, double *grad) {
    switch (method) {
    case toeplitzMethodAuto:
    case toeplitzMethodLevinson: return levinsonLoglikGrad(gamma, n, z, loglik, grad);
    case toeplitzMethodSuperfast: return statusUnavailable;
    default: return statusInvalidArgument;
    }
}

}  // namespace stats
