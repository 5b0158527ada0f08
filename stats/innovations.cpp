// SPDX-License-Identifier: BSD-3-Clause
// innovations.cpp: what the Durbin-Levinson kernel says about a series beyond its likelihood: the
// innovations (prediction errors, their variances and the partial autocorrelations), forecasts with
// their error variances, and exact simulation x = L noise with T(gamma) = L L'.
#include <omp.h>

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdint>

#include "core/threads.h"
#include "stats/recursion.h"
#include "stats/toolkit.h"

namespace stats {
namespace {

int levinsonInnovations(const double *gamma, int n, const double *z, double *variances, double *residuals,
                        double *pacf) {
    if (n == 0) return toeplitzStatusSuccess;
    if (!representable(5, std::int64_t{n} + 1)) return toeplitzStatusNoMemory;
    Scratch scratch(5, n + 1);
    if (!scratch.held()) return toeplitzStatusNoMemory;
    double *v = scratch.row(2), *e = scratch.row(3), *kappa = scratch.row(4);
    const bool withResiduals = residuals != nullptr;
    Recursion recursion(gamma, n, scratch.row(0), scratch.row(1));
    double predicted = 0.0;
    for (int t = 0;; ++t) {
        v[t] = recursion.error();
        kappa[t] = recursion.reflection();
        if (withResiduals) e[t] = z[t] - predicted;
        if (t == n - 1) break;
        const bool holds =
            withResiduals ? recursion.advance<true, false>(Need::positiveDefinite, z, &predicted, nullptr, 0.0)
                          : recursion.advance<false, false>(Need::positiveDefinite, nullptr, nullptr, nullptr, 0.0);
        if (!holds) return toeplitzStatusNotPositiveDefinite;
    }
    if (variances != nullptr) std::copy(v, v + n, variances);
    if (withResiduals) std::copy(e, e + n, residuals);
    if (pacf != nullptr) std::copy(kappa + 1, kappa + n, pacf);
    return toeplitzStatusSuccess;
}

// Forecasts: the recursion runs on to order n + h - 1 over the series extended by its own forecasts,
// since the best predictor of z[t] from z[0 .. n-1] is that from z[0 .. t-1] with the unknown values
// replaced by their forecasts: O(n^2 + n h + h^2) time. The variances are the diagonal of the
// covariance S of z[n .. n+h-1] given z[0 .. n-1], the Schur complement of T(gamma)'s first n rows
// and columns, whose displacement S - Z S Z' is (psi psi' - phi phi') / v[n] (the generators after n
// steps of the Schur algorithm; Kailath and Sayed, Fast Reliable Algorithms for Matrices with
// Structure, ch. 1): so S[a][a] = sum over j <= a of (psi[j]^2 - phi[j]^2) / v[n], with, from the
// predictor of order n (phi(n, k), k = 1 .. n),
//   psi[j] = gamma(j) - sum_k phi(n, k) gamma(j + k)      (Cov(z[n + j], e[n]); psi[0] = v[n]),
//   phi[j] = gamma(n + j) - sum_k phi(n, k) gamma(n + j - k) for j >= 1, phi[0] = 0,
// each sum in the lanes: O(n h) time and O(n + h) memory beside the outputs (no h x h triangle). A
// variance is at least v[n + a], the error given z[0 .. n+a-1] (less data, no less error); the sum's
// rounding below it is taken up to it.
int levinsonForecast(const double *gamma, int n, const double *z, int h, double *mean, double *variance) {
    const std::int64_t orders = std::int64_t{n} + h;
    if (!representable(4, orders + 1)) return toeplitzStatusNoMemory;
    const int total = static_cast<int>(orders);
    Scratch scratch(4, total + 1);
    if (!scratch.held()) return toeplitzStatusNoMemory;
    double *y = scratch.row(2), *var = scratch.row(3);
    std::copy(z, z + n, y);
    Recursion recursion(gamma, total, scratch.row(0), scratch.row(1));
    double predicted = 0.0, sum = 0.0;
    for (int t = 0;; ++t) {
        if (t == n) {
            // The order-n predictor: f[k] = phi(n, k) (f[0] = -1), c[i] = phi(n, n - i).
            const double *f = recursion.forward(), *c = recursion.coefficients(), vn = recursion.error();
            for (int j = 0; j < h; ++j) {
                const double psi = gamma[j] - laneDot(f + 1, gamma + j + 1, n);
                const double phi = j == 0 ? 0.0 : gamma[n + j] - laneDot(c, gamma + j, n);
                sum += (psi * psi - phi * phi) / vn;
                var[j] = sum;
            }
        }
        if (t >= n) {
            const int a = t - n;
            var[a] = std::fmax(var[a], recursion.error());
            y[t] = predicted;
        }
        if (t == total - 1) break;
        if (!recursion.advance<true, false>(Need::positiveDefinite, y, &predicted, nullptr, 0.0))
            return toeplitzStatusNotPositiveDefinite;
    }
    if (!allFinite(y + n, static_cast<std::size_t>(h)) || !allFinite(var, static_cast<std::size_t>(h)))
        return toeplitzStatusOverflow;
    std::copy(y + n, y + total, mean);
    std::copy(var, var + h, variance);
    return toeplitzStatusSuccess;
}

// x[t] = sum_i c[i] x[i] + sqrt(v[t]) noise[t] for each series, the predictor c of order t replayed
// from one run of the recursion; the series are shared out among the threads.
int levinsonSimulate(const double *gamma, int n, const double *noise, int m, double *x) {
    if (n == 0 || m == 0) return toeplitzStatusSuccess;
    const TeamScope team(workOrder(n, m));
    const int threads = std::min(team.threads(), m);
    if (!representable(3, n) || !representable(2 * std::int64_t{threads}, std::int64_t{n} + 1))
        return toeplitzStatusNoMemory;
    Scratch recursion(3, n), perThread(2 * threads, n + 1);
    if (!recursion.held() || !perThread.held()) return toeplitzStatusNoMemory;
    double *kappa = recursion.row(0), *v = recursion.row(1), *root = recursion.row(2);
    if (!runRecursion(gamma, n, Need::positiveDefinite, perThread.row(0), perThread.row(1), kappa, v))
        return toeplitzStatusNotPositiveDefinite;
    for (int t = 0; t < n; ++t) root[t] = std::sqrt(v[t]);
    const std::size_t length = static_cast<std::size_t>(n);
#pragma omp parallel if (threads > 1) num_threads(threads)
    {
        const int me = omp_get_thread_num(), count = omp_get_num_threads();
        const Range range = partOf(static_cast<std::size_t>(m), count, me);
        if (range.end > range.begin) {
            Recursion replayed(gamma, n, perThread.row(2 * me), perThread.row(2 * me + 1));
            for (int t = 0; t < n; ++t) {
                if (t > 0) replayed.replay(kappa[t], v[t]);
                const double *c = replayed.coefficients();
                for (std::size_t series = range.begin; series < range.end; ++series) {
                    double *xs = x + series * length;
                    const double drawn = noise[series * length + static_cast<std::size_t>(t)];
                    xs[t] = laneDot(c, xs, t) + root[t] * drawn;
                }
            }
        }
    }
    return allFinite(x, length * static_cast<std::size_t>(m)) ? toeplitzStatusSuccess
                                                              : toeplitzStatusNotPositiveDefinite;
}

}  // namespace
}  // namespace stats

using namespace stats;

int toeplitzInnovations(const double *gamma, int n, const double *z, double *variances, double *residuals,
                        double *pacf) {
    if (n < 0 || (n > 0 && gamma == nullptr) || (n > 0 && residuals != nullptr && z == nullptr))
        return toeplitzStatusInvalidArgument;
    if (!allFinite(gamma, static_cast<std::size_t>(n)) || (z != nullptr && !allFinite(z, static_cast<std::size_t>(n))))
        return toeplitzStatusNotFinite;
    if (n > 0 && !(gamma[0] > 0.0)) return toeplitzStatusNotPositive;
    return levinsonInnovations(gamma, n, z, variances, residuals, pacf);
}

int toeplitzForecast(const double *gamma, int n, const double *z, int h, double *mean, double *variance) {
    if (n < 0 || h < 0 || (n + std::int64_t{h} > 0 && gamma == nullptr) || (n > 0 && z == nullptr) ||
        (h > 0 && (mean == nullptr || variance == nullptr)))
        return toeplitzStatusInvalidArgument;
    // gamma's n + h values must be countable by the recursion's int orders.
    if (std::int64_t{n} + h > INT32_MAX - 1) return toeplitzStatusNoMemory;
    if (!allFinite(gamma, static_cast<std::size_t>(n) + static_cast<std::size_t>(h)) ||
        !allFinite(z, static_cast<std::size_t>(n)))
        return toeplitzStatusNotFinite;
    if (n + std::int64_t{h} > 0 && !(gamma[0] > 0.0)) return toeplitzStatusNotPositive;
    if (h == 0) return toeplitzStatusSuccess;
    return levinsonForecast(gamma, n, z, h, mean, variance);
}

int toeplitzSimulate(const double *gamma, int n, const double *noise, int m, double *x) {
    if (n < 0 || m < 0 || (n > 0 && gamma == nullptr) || (n > 0 && m > 0 && (noise == nullptr || x == nullptr)))
        return toeplitzStatusInvalidArgument;
    if (!addressable(std::int64_t{n} * m)) return toeplitzStatusNoMemory;
    if (!allFinite(gamma, static_cast<std::size_t>(n)) ||
        !allFinite(noise, static_cast<std::size_t>(n) * static_cast<std::size_t>(m)))
        return toeplitzStatusNotFinite;
    if (n > 0 && !(gamma[0] > 0.0)) return toeplitzStatusNotPositive;
    return levinsonSimulate(gamma, n, noise, m, x);
}
