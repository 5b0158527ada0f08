// SPDX-License-Identifier: BSD-3-Clause
// reference.h: the core's algorithms written out literally for the tests to compare against: the
// recursion over a full n x n work matrix, the fill straight from v, and the two completion passes
// with the row test in 1-based numbering. Plain loops, no care for speed.
#pragma once

#include <vector>

namespace reference {

// A dense n x n matrix, row-major, all zero.
struct Dense {
    int n = 0;
    std::vector<double> values;
    explicit Dense(int order) : n(order), values(static_cast<std::size_t>(order) * order, 0.0) {}
    double &at(int i, int j) { return values[static_cast<std::size_t>(i) * n + j]; }
    double at(int i, int j) const { return values[static_cast<std::size_t>(i) * n + j]; }
};

// n >= 2. a: n - 1 coefficients; e: n errors; same statuses as levinsonRecursion.
int levinson(const double *r, int n, double *a, double *e, double *x, double EPS);
// n >= 1. Writes the upper wedge of B.
void fill(const double *a, double x, int n, Dense &B);
// n >= 2 (n = 1 is the 1 x 1 case of the core: B[0][0] = 1). B all zero on entry.
int inverse(const double *r, int n, Dense &B, double *e, double EPS);
// The persymmetric pass, then the symmetric pass.
void complete(int n, Dense &B);

}  // namespace reference
