// SPDX-License-Identifier: BSD-3-Clause
// levinson.cpp: the Levinson-Durbin recursion on the first row of a symmetric Toeplitz matrix
// whose r[0] is 1 within EPS: the predictor coefficients of the highest order, the prediction error
// of every order, and the final error. Every value is rounded exactly as the plain recursion over
// an n x n work matrix rounds it; only the storage is smaller (see below).
#include "core/toeplitz_steps.h"

#include <cmath>

namespace toeplitz {

namespace {

// Order i reads only the coefficients of order i - 1, so the work matrix keeps just two live rows,
// row i in slot i % 2 and row i - 1 in the other: 2n doubles instead of n x n.
constexpr int liveRows = 2;

double *rowOf(Matrix work, int order) { return work[order % liveRows]; }

// A prediction error lets the recursion go on when it is at least EPS, and non-zero and finite
// whatever EPS is: the next order divides by it, and the inverse divides by the last one.
bool errorHolds(double e, double EPS) { return e >= EPS && e != 0.0 && std::isfinite(e); }

// Coefficients of order i from those of order i - 1 and the reflection coefficient cur[i], and,
// in the same pass, the inner product of order i + 1 over them:
//   cur[k] = prev[k] - cur[i] * prev[i - k]      for k = 1 .. i - 1 (each depends only on prev);
//   s = sum of cur[m] * r[i + 1 - m]             for m = 1 .. i, in increasing m,
// each product rounded and then added to s, starting from +0.0. The sum is a chain of dependent
// additions; running the update beside it hides the update behind the chain's latency. Reads
// r[1 .. i] only, so it is safe for the last order, whose sum goes unused.
double updateOrderAndSum(const double *prev, double *cur, const double *r, int i) {
    const double kappa = cur[i];
    double s = 0.0;
    for (int k = 1; k <= i - 1; ++k) {
        const double c = prev[k] - kappa * prev[i - k];
        cur[k] = c;
        s = s + c * r[i + 1 - k];
    }
    return s + cur[i] * r[1];
}

}  // namespace

int levinsonRecursion(const double *r, int n, Vector a, Vector e, double *x, double EPS) {
    if (n < 0) return statusNoMemory;  // a negative order has no storage at all
    if (n == 0) return statusSuccess;  // nothing to read, nothing to compute

    // |r[0] - 1| = EPS passes; a NaN in r[0] or EPS is not normalised.
    const double d = std::fabs(r[0] - 1.0);
    if (!(d <= EPS)) return statusNotNormalised;

    if (n == 1) {
        // The 1 x 1 matrix (1): no order runs, and the error of order 0 is exactly 1.
        e[0] = r[0];
        *x = 1.0;
        return statusSuccess;
    }

    const Matrix work = newMatrix(liveRows, n);
    if (work == nullptr) return statusNoMemory;

    // Order 1: the reflection coefficient is r[1] itself, as if r[0] were exactly 1.
    double *cur = rowOf(work, 1);
    cur[1] = r[1];
    e[0] = r[0];
    e[1] = 1.0 - cur[1] * cur[1];
    if (!errorHolds(e[1], EPS)) {
        freeMatrix(work);
        return statusBreakdown;
    }

    // The inner product of order 2 has one term, W[1][1] * r[1], added to +0.0.
    double s = 0.0 + cur[1] * r[1];
    for (int i = 2; i <= n - 1; ++i) {
        const double *prev = rowOf(work, i - 1);
        cur = rowOf(work, i);
        // A product with the reciprocal, not a quotient: the two can differ in the last bit.
        const double reciprocal = 1.0 / e[i - 1];
        cur[i] = (r[i] - s) * reciprocal;
        e[i] = (1.0 - cur[i] * cur[i]) * e[i - 1];
        if (!errorHolds(e[i], EPS)) {
            freeMatrix(work);
            return statusBreakdown;
        }
        s = updateOrderAndSum(prev, cur, r, i);
    }

    for (int m = 1; m <= n - 1; ++m) a[m - 1] = cur[m];
    *x = e[n - 1];
    freeMatrix(work);
    return statusSuccess;
}

}  // namespace toeplitz
