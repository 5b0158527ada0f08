// SPDX-License-Identifier: BSD-3-Clause
// arma_loglik.cpp: the exact Gaussian log-likelihood of an ARMA process in O(n) time and memory
// independent of n beyond the series: the innovations algorithm on the series transformed to a moving
// average after max(p, q) steps (Ansley 1979; Brockwell & Davis, Time Series: Theory and Methods,
// §5.3 and §8.7), and the innovations themselves.
#include <cmath>
#include <cstddef>
#include <cstdint>

#include "stats/toolkit.h"

namespace stats {
namespace {

// The transformed process W(t) = X(t) for t <= m, W(t) = phi(B) X(t) for t > m (unit innovation
// variance), m = max(p, q), has autocovariances kappa(i, j) (1-based, h = |i - j|):
//   gamma(h)                                    when max(i, j) <= m,
//   gamma(h) - sum_r ar(r) gamma(|r - h|)       when min(i, j) <= m < max(i, j) and h <= q,
//   sum_r theta(r) theta(r + h)                 when min(i, j) > m and h <= q,
//   0                                           otherwise,
// which is band-limited beyond m, so the innovations algorithm's coefficients theta(n, j) vanish for
// j > q once n >= m (B&D (5.3.5)-(5.3.9)).
struct Transformed {
    const double *gamma;  // gamma(0 .. 2m + p) of the ARMA with unit innovations
    const double *ar;
    const double *c;  // c(h) = sum_r theta(r) theta(r + h), h = 0 .. q
    int p, q, m;

    double operator()(int i, int j) const {
        const int lo = i < j ? i : j, hi = i < j ? j : i, h = hi - lo;
        if (hi <= m) return gamma[h];
        if (h > q) return 0.0;
        if (lo > m) return c[h];
        double sum = 0.0;
        for (int r = 1; r <= p; ++r) sum += ar[r - 1] * gamma[r > h ? r - h : h - r];
        return gamma[h] - sum;
    }
};

// The largest AR or MA order taken (toeplitzStatusNoMemory beyond; the ring of m + 1 rows of m + 1
// doubles would not fit a block long before): every count built from p and q fits an int.
constexpr int maxArmaOrder = 1 << 24;

// The checks of the header's order for both entry points.
int armaChecks(const double *ar, int p, const double *ma, int q, double sigma2, const double *z, int n) {
    if (p < 0 || q < 0 || n < 0 || (p > 0 && ar == nullptr) || (q > 0 && ma == nullptr) || (n > 0 && z == nullptr))
        return toeplitzStatusInvalidArgument;
    if (!allFinite(ar, static_cast<std::size_t>(p)) || !allFinite(ma, static_cast<std::size_t>(q)) ||
        !std::isfinite(sigma2) || !allFinite(z, static_cast<std::size_t>(n)))
        return toeplitzStatusNotFinite;
    if (!(sigma2 > 0.0)) return toeplitzStatusInvalidArgument;
    if (p > maxArmaOrder || q > maxArmaOrder) return toeplitzStatusNoMemory;
    return toeplitzStatusSuccess;
}

// One pass of the innovations over z on checked inputs: the sums of ln v(t) and e(t)^2 / v(t) (unit
// innovation variance), and v(t) and e(t) into variances and residuals where they are not NULL.
int armaPass(const double *ar, int p, const double *ma, int q, const double *z, int n, double *logDet,
             double *quadratic, double *variances, double *residuals) {
    const int m = p > q ? p : q;
    // gamma(0 .. 2m + p); the rows of theta(k, 1 .. K), K = max(m, q) = m, for the last m + 1 orders (a
    // ring), with their errors v(k) and innovations e(k).
    const std::int64_t lags = 2 * std::int64_t{m} + p + 1, rows = std::int64_t{m} + 1;
    if (!representable(1, lags) || !representable(rows, rows) || !representable(3, rows) || !representable(1, q + 1))
        return toeplitzStatusNoMemory;
    Scratch acf(1, static_cast<int>(lags)), ring(static_cast<int>(rows), static_cast<int>(rows)),
        small(3, static_cast<int>(rows)), cs(1, q + 1);
    if (!acf.held() || !ring.held() || !small.held() || !cs.held()) return toeplitzStatusNoMemory;
    int status = toeplitzModelArma(ar, p, ma, q, 1.0, static_cast<int>(lags), acf.data(), nullptr);
    if (status != toeplitzStatusSuccess) return status;
    double *c = cs.data();
    for (int h = 0; h <= q; ++h) {
        double sum = h == 0 ? 1.0 : ma[h - 1];
        for (int r = 1; r + h <= q; ++r) sum += ma[r - 1] * ma[r + h - 1];
        c[h] = sum;
    }
    const Transformed kappa{acf.data(), ar, c, p, q, m};
    const int R = static_cast<int>(rows);
    // theta(k, j) at ring.row(k % R)[j], j = 1 .. min(k, m); v(k) at small.row(0)[k % R]; e(k), the
    // innovation of z[k], at small.row(1)[k % R].
    double *v = small.row(0), *e = small.row(1);
    auto theta = [&](int k) { return ring.row(k % R); };
    double sumLog = 0.0, sumSquares = 0.0;
    for (int t = 0; t < n; ++t) {
        // Order t: theta(t, t - k) for the k that it involves, then v(t).
        double *row = theta(t);
        const int first = t >= m ? (t - q > 0 ? t - q : 0) : 0;
        for (int k = first; k < t; ++k) {
            const double *rowK = theta(k);
            double sum = 0.0;
            for (int j = first; j < k; ++j) sum += rowK[k - j] * row[t - j] * v[j % R];
            row[t - k] = (kappa(t + 1, k + 1) - sum) / v[k % R];
        }
        double error = kappa(t + 1, t + 1);
        for (int j = first; j < t; ++j) error -= row[t - j] * row[t - j] * v[j % R];
        if (!(error > 0.0) || !std::isfinite(error)) return toeplitzStatusNotPositiveDefinite;
        // The prediction of z[t] from z[0 .. t-1] by order t (B&D (5.3.9)): the AR part from t = m on,
        // and theta(t, j) on the last innovations (j <= q from t = m on).
        double predicted = 0.0;
        if (t >= m) {
            for (int i = 1; i <= p; ++i) predicted += ar[i - 1] * z[t - i];
        }
        const int span = t >= m ? (q < t ? q : t) : t;
        double sum = 0.0;
        for (int j = 1; j <= span; ++j) sum += row[j] * e[(t - j) % R];
        predicted += sum;
        const double innovation = z[t] - predicted, variance = v[t % R] = error;
        e[t % R] = innovation;
        if (variances != nullptr) variances[t] = variance;
        if (residuals != nullptr) residuals[t] = innovation;
        sumLog += std::log(variance);
        sumSquares += innovation * innovation / variance;
    }
    if (!std::isfinite(sumLog) || !std::isfinite(sumSquares)) return toeplitzStatusNotPositiveDefinite;
    *logDet = sumLog;
    *quadratic = sumSquares;
    return toeplitzStatusSuccess;
}

}  // namespace
}  // namespace stats

using namespace stats;

int toeplitzArmaLoglik(const double *ar, int p, const double *ma, int q, double sigma2, const double *z, int n,
                       double *loglik, double *logDet, double *quadratic) {
    int status = armaChecks(ar, p, ma, q, sigma2, z, n);
    if (status != toeplitzStatusSuccess) return status;
    double sumLog = 0.0, sumSquares = 0.0;
    status = armaPass(ar, p, ma, q, z, n, &sumLog, &sumSquares, nullptr, nullptr);
    if (status != toeplitzStatusSuccess) return status;
    if (logDet != nullptr) *logDet = sumLog;
    if (quadratic != nullptr) *quadratic = sumSquares;
    if (loglik != nullptr)
        *loglik = -0.5 * ((static_cast<double>(n) * (logTwoPi + std::log(sigma2)) + sumLog) + sumSquares / sigma2);
    return toeplitzStatusSuccess;
}

int toeplitzArmaInnovations(const double *ar, int p, const double *ma, int q, const double *z, int n, double *variances,
                            double *residuals) {
    int status = armaChecks(ar, p, ma, q, 1.0, z, n);
    if (status != toeplitzStatusSuccess) return status;
    double sumLog = 0.0, sumSquares = 0.0;
    return armaPass(ar, p, ma, q, z, n, &sumLog, &sumSquares, variances, residuals);
}
