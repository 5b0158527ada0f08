// SPDX-License-Identifier: BSD-3-Clause
// dense.h: the toolkit tests' independent references, written out on the dense n x n matrix in long
// double: LU with partial pivoting for solves, Cholesky for the Gaussian log-likelihood, GLS by the
// normal equations, conditional means and variances for forecasts. Slow and plain on purpose.
#pragma once

#include <cmath>
#include <cstddef>
#include <vector>

namespace dense {

using Real = long double;
using Matrix = std::vector<std::vector<Real>>;

inline Matrix toeplitz(const std::vector<double> &gamma, int n) {
    Matrix T(n, std::vector<Real>(n));
    for (int i = 0; i < n; ++i)
        for (int j = 0; j < n; ++j) T[i][j] = gamma[static_cast<std::size_t>(i > j ? i - j : j - i)];
    return T;
}

// Solves A X = B (n x k, row-major) by LU with partial pivoting.
inline std::vector<Real> solve(Matrix A, const std::vector<double> &b, int k) {
    const int n = static_cast<int>(A.size());
    std::vector<Real> x(b.begin(), b.end());
    for (int c = 0; c < n; ++c) {
        int p = c;
        for (int r = c + 1; r < n; ++r)
            if (std::fabs(A[r][c]) > std::fabs(A[p][c])) p = r;
        std::swap(A[c], A[p]);
        for (int j = 0; j < k; ++j) std::swap(x[c * k + j], x[p * k + j]);
        for (int r = c + 1; r < n; ++r) {
            const Real f = A[r][c] / A[c][c];
            for (int j = c; j < n; ++j) A[r][j] -= f * A[c][j];
            for (int j = 0; j < k; ++j) x[r * k + j] -= f * x[c * k + j];
        }
    }
    for (int r = n - 1; r >= 0; --r)
        for (int j = 0; j < k; ++j) {
            Real s = x[r * k + j];
            for (int c = r + 1; c < n; ++c) s -= A[r][c] * x[c * k + j];
            x[r * k + j] = s / A[r][r];
        }
    return x;
}

// The lower Cholesky factor of a positive definite A.
inline Matrix cholesky(const Matrix &A) {
    const int n = static_cast<int>(A.size());
    Matrix L(n, std::vector<Real>(n));
    for (int j = 0; j < n; ++j) {
        Real d = A[j][j];
        for (int m = 0; m < j; ++m) d -= L[j][m] * L[j][m];
        L[j][j] = std::sqrt(d);
        for (int i = j + 1; i < n; ++i) {
            Real e = A[i][j];
            for (int m = 0; m < j; ++m) e -= L[i][m] * L[j][m];
            L[i][j] = e / L[j][j];
        }
    }
    return L;
}

// -1/2 (n ln 2 pi + ln det T + z' T^-1 z) by Cholesky.
inline Real loglik(const std::vector<double> &gamma, const std::vector<Real> &z) {
    const int n = static_cast<int>(z.size());
    const Matrix L = cholesky(toeplitz(gamma, n));
    Real logDet = 0, q = 0;
    std::vector<Real> y(n);
    for (int i = 0; i < n; ++i) {
        Real s = z[i];
        for (int m = 0; m < i; ++m) s -= L[i][m] * y[m];
        y[i] = s / L[i][i];
        q += y[i] * y[i];
        logDet += 2 * std::log(L[i][i]);
    }
    const Real logTwoPi = 1.837877066409345483560659472811235279722794947275566825634L;
    return -0.5L * (n * logTwoPi + logDet + q);
}

inline std::vector<Real> widen(const std::vector<double> &v) { return {v.begin(), v.end()}; }

}  // namespace dense
