// SPDX-License-Identifier: BSD-3-Clause
// reference.cpp: the literal algorithms of reference.h. Each step is written in the order in which
// the core evaluates it, so that the optimised routines must agree with it to the bit.
#include "tests/core/reference.h"

#include <cmath>

namespace reference {

// Row i of W holds the coefficients of order i, numbered from 1, so row 0 and column 0 stay
// unused. Each error is stored before it is tested, so a failing value still reaches the caller; a
// and x are written only on success.
int levinson(const double *r, int n, double *a, double *e, double *x, double EPS) {
    double d = r[0] - 1.0;
    d = std::fabs(d);
    if (d > EPS) return 2;

    Dense W(n);
    W.at(1, 1) = r[1];
    e[0] = r[0];
    e[1] = 1.0 - W.at(1, 1) * W.at(1, 1);
    // Negated so that a NaN error stops here too.
    if (!(e[1] >= EPS)) return 1;

    for (int i = 2; i <= n - 1; ++i) {
        double s = 0.0;
        for (int m = 1; m <= i - 1; ++m) s = s + W.at(i - 1, m) * r[i - m];
        // Multiplying by the rounded reciprocal can differ in the last bit from dividing, so both
        // steps must stay.
        const double reciprocal = 1.0 / e[i - 1];
        W.at(i, i) = (r[i] - s) * reciprocal;
        e[i] = (1.0 - W.at(i, i) * W.at(i, i)) * e[i - 1];
        if (!(e[i] >= EPS)) return 1;
        for (int k = i - 1; k >= 1; --k) W.at(i, k) = W.at(i - 1, k) - W.at(i, i) * W.at(i - 1, i - k);
    }

    for (int m = 1; m <= n - 1; ++m) a[m - 1] = W.at(n - 1, m);
    *x = e[n - 1];
    return 0;
}

void fill(const double *a, double x, int n, Dense &B) {
    std::vector<double> v(static_cast<std::size_t>(n), 0.0);
    for (int j = 0; j <= n - 2; ++j) v[j] = -(a[n - 2 - j] / x);
    B.at(0, 0) = 1.0 / x;
    for (int j = 1; j <= n - 1; ++j) B.at(0, j) = v[n - 1 - j];
    const int L = (n - 1) / 2;
    // Row i spans columns i to n - 1 - i, so row i - 1 has already filled each upper-left
    // neighbour; with n = 5, row 1 covers columns 1 to 3 and row 2 only column 2.
    for (int i = 1; i <= L; ++i) {
        for (int j = i; j <= n - 1 - i; ++j) {
            const double p = v[n - 1 - j] * v[n - 1 - i];
            const double q = v[j - 1] * v[i - 1];
            const double d = p - q;
            const double dx = d * x;
            B.at(i, j) = B.at(i - 1, j - 1) + dx;
        }
    }
}

int inverse(const double *r, int n, Dense &B, double *e, double EPS) {
    std::vector<double> a(static_cast<std::size_t>(n - 1), 0.0);
    double x = 0.0;
    const int status = levinson(r, n, a.data(), e, &x, EPS);
    if (status != 0) return status;
    fill(a.data(), x, n, B);
    return 0;
}

void complete(int n, Dense &B) {
    for (int j = 0; j <= n - 1; ++j) {
        for (int i = 0; i <= j; ++i) {
            const int row = i + 1;
            const int col = j + 1;
            // True exactly when row + col > n + 1, below the anti-diagonal, so the source lies in
            // the wedge that fill wrote. With n = 5, (2, 5) gives 2 > 1 and is copied; (2, 4)
            // gives 2 > 2 and is not.
            if (row > (row - col + n + 1) / 2) B.at(i, j) = B.at(n - 1 - j, n - 1 - i);
        }
    }
    for (int i = 1; i <= n - 1; ++i) {
        for (int j = 0; j <= i - 1; ++j) B.at(i, j) = B.at(j, i);
    }
}

}  // namespace reference
