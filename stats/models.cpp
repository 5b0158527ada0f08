// SPDX-License-Identifier: BSD-3-Clause
// models.cpp: the autocovariances of two common models, ready for the toolkit's functions: the
// stationary ARMA process (the linear system of its first max(p, q) + 1 autocovariances, then the AR
// recursion) and fractional Gaussian noise (its closed form, summed so that no digits cancel).
#include <cfloat>
#include <cmath>
#include <cstddef>
#include <cstdint>

#include "stats/toolkit.h"

namespace stats {
namespace {

// The most terms of the fGn series below; at lag 2, the slowest, it needs about 30.
constexpr int fgnMaxTerms = 200;

// True when 1 - ar[0] B - ... - ar[p-1] B^p has every root outside the unit circle: the step-down
// recursion from the AR coefficients to the partial autocorrelations finds each of them inside
// (-1, 1). work: p doubles.
bool stationary(const double *ar, int p, double *work) {
    for (int j = 0; j < p; ++j) work[j] = ar[j];
    for (int m = p; m >= 1; --m) {
        const double kappa = work[m - 1];
        if (!(std::fabs(kappa) < 1.0)) return false;
        const double scale = (1.0 - kappa) * (1.0 + kappa);
        // phi(m-1, j) = (phi(m, j) + kappa phi(m, m - j)) / (1 - kappa^2), j = 1 .. m-1, in pairs.
        for (int j = 1; j <= (m - 1) / 2 + ((m - 1) % 2); ++j) {
            const double a = work[j - 1], b = work[m - 1 - j];
            work[j - 1] = (a + kappa * b) / scale;
            work[m - 1 - j] = (b + kappa * a) / scale;
        }
    }
    return true;
}

// Solves the s x s system A g = rhs (row-major, both overwritten) by Gaussian elimination with
// partial pivoting; false when a pivot is zero or the answer is not finite.
bool solveDense(double *A, double *rhs, int s) {
    const std::size_t w = static_cast<std::size_t>(s);
    for (std::size_t col = 0; col < w; ++col) {
        std::size_t pivot = col;
        for (std::size_t row = col + 1; row < w; ++row)
            if (std::fabs(A[row * w + col]) > std::fabs(A[pivot * w + col])) pivot = row;
        if (A[pivot * w + col] == 0.0) return false;
        if (pivot != col) {
            for (std::size_t j = 0; j < w; ++j) std::swap(A[col * w + j], A[pivot * w + j]);
            std::swap(rhs[col], rhs[pivot]);
        }
        for (std::size_t row = col + 1; row < w; ++row) {
            const double factor = A[row * w + col] / A[col * w + col];
            for (std::size_t j = col; j < w; ++j) A[row * w + j] -= factor * A[col * w + j];
            rhs[row] -= factor * rhs[col];
        }
    }
    for (std::size_t row = w; row-- > 0;) {
        double sum = rhs[row];
        for (std::size_t j = row + 1; j < w; ++j) sum -= A[row * w + j] * rhs[j];
        rhs[row] = sum / A[row * w + row];
    }
    for (std::size_t j = 0; j < w; ++j)
        if (!std::isfinite(rhs[j])) return false;
    return true;
}

// gamma(k) / sigma2 of fGn for k >= 2: k^2H S with S = sum over m >= 1 of C(2H, 2m) k^-2m, the even
// part of (1 + 1/k)^2H + (1 - 1/k)^2H - 2 halved. Every term has the sign of 2H (2H - 1), so the sum
// keeps its digits where the closed form's three powers cancel (at H = 1/2 every term is 0).
double fgnScaled(double H, double k) {
    const double a = 2.0 * H, x2 = 1.0 / (k * k);
    double coefficient = a * (a - 1.0) / 2.0, power = x2, sum = 0.0;
    for (int m = 1; m <= fgnMaxTerms; ++m) {
        const double term = coefficient * power;
        sum += term;
        if (std::fabs(term) <= DBL_EPSILON * std::fabs(sum) || term == 0.0) break;
        // C(a, 2m + 2) = C(a, 2m) (a - 2m) (a - 2m - 1) / ((2m + 1) (2m + 2)).
        coefficient *= (a - 2.0 * m) * (a - 2.0 * m - 1.0) / ((2.0 * m + 1.0) * (2.0 * m + 2.0));
        power *= x2;
    }
    return std::pow(k, a) * sum;
}

}  // namespace
}  // namespace stats

using namespace stats;

int toeplitzAcfArma(const double *ar, int p, const double *ma, int q, double sigma2, int n, double *gamma) {
    if (p < 0 || q < 0 || n < 0 || (p > 0 && ar == nullptr) || (q > 0 && ma == nullptr) || (n > 0 && gamma == nullptr))
        return toeplitzStatusInvalidArgument;
    if (!allFinite(ar, static_cast<std::size_t>(p)) || !allFinite(ma, static_cast<std::size_t>(q)) ||
        !std::isfinite(sigma2))
        return toeplitzStatusNotFinite;
    if (!(sigma2 > 0.0)) return toeplitzStatusInvalidArgument;
    // s = max(p, q) + 1 unknowns gamma(0 .. s-1); the work holds the s x s system and a few vectors.
    const std::int64_t s = (p > q ? p : q) + std::int64_t{1};
    const std::int64_t length = s > n ? s : n;
    if (!representable(1, s * s) || !representable(4, length)) return toeplitzStatusNoMemory;
    Scratch system(1, static_cast<int>(s * s)), vectors(4, static_cast<int>(length));
    if (!system.held() || !vectors.held()) return toeplitzStatusNoMemory;
    double *psi = vectors.row(0), *g = vectors.row(1), *work = vectors.row(2);
    if (!stationary(ar, p, work)) return toeplitzStatusNotPositiveDefinite;

    const int unknowns = static_cast<int>(s);
    // theta(0) = 1, theta(j) = ma[j - 1]; psi, the MA(infinity) weights up to lag q.
    auto theta = [&](int j) { return j == 0 ? 1.0 : (j <= q ? ma[j - 1] : 0.0); };
    for (int j = 0; j <= q; ++j) {
        double sum = theta(j);
        for (int i = 1; i <= (j < p ? j : p); ++i) sum += ar[i - 1] * psi[j - i];
        psi[j] = sum;
    }
    // Row k: gamma(k) - sum_i ar[i-1] gamma(|k - i|) = sigma2 sum_{j=k..q} theta(j) psi(j - k).
    double *A = system.data();
    const std::size_t w = static_cast<std::size_t>(unknowns);
    for (int k = 0; k < unknowns; ++k) {
        A[k * w + k] += 1.0;
        for (int i = 1; i <= p; ++i) A[k * w + static_cast<std::size_t>(std::abs(k - i))] -= ar[i - 1];
        double sum = 0.0;
        for (int j = k; j <= q; ++j) sum += theta(j) * psi[j - k];
        g[k] = sigma2 * sum;
    }
    if (!solveDense(A, g, unknowns)) return toeplitzStatusNotPositiveDefinite;
    for (std::int64_t k = s; k < n; ++k) {
        double sum = 0.0;
        for (int i = 1; i <= p; ++i) sum += ar[i - 1] * g[k - i];
        g[k] = sum;
    }
    for (int k = 0; k < n; ++k) gamma[k] = g[k];
    return toeplitzStatusSuccess;
}

int toeplitzAcfFgn(double H, double sigma2, int n, double *gamma) {
    if (n < 0 || (n > 0 && gamma == nullptr)) return toeplitzStatusInvalidArgument;
    if (!std::isfinite(H) || !std::isfinite(sigma2)) return toeplitzStatusNotFinite;
    if (!(H > 0.0 && H < 1.0) || !(sigma2 > 0.0)) return toeplitzStatusInvalidArgument;
    if (n > 0) gamma[0] = sigma2;
    // gamma(1) = sigma2 / 2 (2^2H - 2) = sigma2 (2^(2H - 1) - 1).
    if (n > 1) gamma[1] = sigma2 * std::expm1((2.0 * H - 1.0) * std::log(2.0));
    for (int k = 2; k < n; ++k) gamma[k] = sigma2 * fgnScaled(H, static_cast<double>(k));
    return toeplitzStatusSuccess;
}
