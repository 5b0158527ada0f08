// SPDX-License-Identifier: BSD-3-Clause
// model_info.cpp: the score of a parametric covariance model (the likelihood's gradient in gamma
// contracted with the model's Jacobian) and its expected Fisher information, on the Levinson path in
// O(n^2) time and O(n) memory beside the inputs.
#include <omp.h>

#include <cmath>
#include <cstddef>
#include <cstdint>

#include "core/threads.h"
#include "stats/toolkit.h"
#include "superfast/information.h"

namespace stats {
namespace {

// The lags of the information's diagonal sums that a thread takes at a time, interleaved.
constexpr int informationChunk = 64;

// The order n - 1 Durbin-Levinson prediction-error filter a = (1, -phi(n-1, 1), ..., -phi(n-1, n-1))
// and its error v, with their derivatives along the direction gamma + s dgamma (the recursion
// differentiated step by step):
//   kappa = (gamma[t+1] - sum_j phi(t, j) gamma[t+1-j]) / v,
//   dkappa = (dgamma[t+1] - sum_j (dphi(t, j) gamma[t+1-j] + phi(t, j) dgamma[t+1-j]) - kappa dv) / v,
//   phi(t+1, j) = phi(t, j) - kappa phi(t, t+1-j), dphi likewise by the product rule,
//   v' = v (1 - kappa)(1 + kappa), dv' = dv (1 - kappa)(1 + kappa) - 2 v kappa dkappa.
// a, da: n doubles each (a[0] = 1, da[0] = 0). Each sum ascends over j from 0.0. False when an error
// is not positive and finite (T(gamma) not positive definite).
bool tangentLevinson(const double *gamma, const double *dgamma, int n, double *a, double *da, double *v, double *dv) {
    // phi(t, j) at a[j] with the sign flipped at the end; dphi at da[j].
    double err = gamma[0], derr = dgamma[0];
    for (int j = 0; j < n; ++j) a[j] = da[j] = 0.0;
    for (int t = 0; t + 1 < n; ++t) {
        double sum = 0.0, dsum = 0.0;
        for (int j = 1; j <= t; ++j) {
            sum += a[j] * gamma[t + 1 - j];
            dsum += da[j] * gamma[t + 1 - j] + a[j] * dgamma[t + 1 - j];
        }
        const double kappa = (gamma[t + 1] - sum) / err;
        const double dkappa = ((dgamma[t + 1] - dsum) - kappa * derr) / err;
        for (int j = 1; j <= (t + 1) / 2; ++j) {
            const int m = t + 1 - j;
            const double x = a[j], y = a[m], dx = da[j], dy = da[m];
            if (j == m) {
                a[j] = x - kappa * x;
                da[j] = (dx - dkappa * x) - kappa * dx;
            } else {
                a[j] = x - kappa * y;
                a[m] = y - kappa * x;
                da[j] = (dx - dkappa * y) - kappa * dy;
                da[m] = (dy - dkappa * x) - kappa * dx;
            }
        }
        a[t + 1] = kappa;
        da[t + 1] = dkappa;
        const double shrink = (1.0 - kappa) * (1.0 + kappa);
        derr = derr * shrink - 2.0 * err * kappa * dkappa;
        err = err * shrink;
        if (!(err > 0.0) || !std::isfinite(err) || !std::isfinite(derr)) return false;
    }
    a[0] = 1.0;
    da[0] = 0.0;
    for (int j = 1; j < n; ++j) {
        a[j] = -a[j];
        da[j] = -da[j];
    }
    *v = err;
    *dv = derr;
    return true;
}

// Row i of the information before its symmetrisation: M[j] = -1/2 sum_l jac[j][l] dw(l)/dtheta_i,
// the n diagonal sums on `threads` threads (interleaved chunks: the sum of lag l has n - l terms).
// a, da, dw: n doubles each. False when T(gamma) is not positive definite.
bool informationRow(const double *gamma, int n, const double *jac, int k, int i, double *a, double *da, double *dw,
                    int threads, double *M) {
    const std::size_t w = static_cast<std::size_t>(n);
    double v = 0.0, dv = 0.0;
    if (n > 0 && !tangentLevinson(gamma, jac + i * w, n, a, da, &v, &dv)) return false;
#pragma omp parallel for if (threads > 1) schedule(static, informationChunk) num_threads(threads)
    for (int l = 0; l < n; ++l) {
        double sum = 0.0, dsum = 0.0;
        for (int j = 0; j + l < n; ++j) {
            const double weight = static_cast<double>(n - l - 2 * j);
            sum += weight * (a[j] * a[j + l]);
            dsum += weight * (da[j] * a[j + l] + a[j] * da[j + l]);
        }
        const double d = (dsum - (dv / v) * sum) / v;
        dw[l] = l == 0 ? d : 2.0 * d;
    }
    for (int j = 0; j < k; ++j) {
        double sum = 0.0;
        for (int l = 0; l < n; ++l) sum += jac[j * w + l] * dw[l];
        M[j] = -0.5 * sum;
    }
    return true;
}

}  // namespace
}  // namespace stats

using namespace stats;

int toeplitzGaussianScore(const double *gamma, int n, const double *z, const double *jac, int k, double *loglik,
                          double *score, int method) {
    if (n < 0 || k < 0 || loglik == nullptr || (k > 0 && score == nullptr) ||
        (n > 0 && (gamma == nullptr || z == nullptr || (k > 0 && jac == nullptr))) || !knownMethod(method))
        return toeplitzStatusInvalidArgument;
    if (!addressable(std::int64_t{k} * n)) return toeplitzStatusNoMemory;
    if (!allFinite(gamma, static_cast<std::size_t>(n)) || !allFinite(z, static_cast<std::size_t>(n)) ||
        !allFinite(jac, static_cast<std::size_t>(k) * static_cast<std::size_t>(n)))
        return toeplitzStatusNotFinite;
    if (n > 0 && !(gamma[0] > 0.0)) return toeplitzStatusNotPositive;
    Scratch grad(1, n);
    if (!grad.held()) return toeplitzStatusNoMemory;
    double value = 0.0;
    const int status = dispatchLoglikGrad(method, gamma, n, z, &value, grad.data());
    if (status != toeplitzStatusSuccess) return status;
    const double *g = grad.data();
    const std::size_t w = static_cast<std::size_t>(n);
    for (int i = 0; i < k; ++i) {
        double sum = 0.0;
        for (int j = 0; j < n; ++j) sum += jac[i * w + j] * g[j];
        score[i] = sum;
    }
    *loglik = value;
    return toeplitzStatusSuccess;
}

// I(i, j) = 1/2 tr(T^-1 D_i T^-1 D_j), D_i = T(jac row i). With w(l) = tr(T^-1 E_l), E_l the
// symmetric Toeplitz indicator of lag l, tr(T^-1 D_j) = sum_l jac(j, l) w(l), and
// d/dtheta_i T^-1 = -T^-1 D_i T^-1, so I(i, j) = -1/2 sum_l jac(j, l) dw(l)/dtheta_i. By the
// Gohberg-Semencul formula T^-1 = (A A' - B B') / v (A, B lower triangular Toeplitz from the order
// n - 1 prediction-error filter a), w(l) = (2 - [l = 0]) / v sum_j (n - l - 2j) a(j) a(j + l); its
// derivative along jac row i comes from a and v differentiated through the Durbin-Levinson recursion
// (tangentLevinson). Per parameter O(n^2) (the recursion, then the n diagonal sums), 3n doubles per
// thread at work; the two halves of I are averaged so that it is exactly symmetric.
int toeplitzFisherInformation(const double *gamma, int n, const double *jac, int k, double *info, int method) {
    if (n < 0 || k < 0 || (k > 0 && info == nullptr) || (n > 0 && (gamma == nullptr || (k > 0 && jac == nullptr))) ||
        !knownMethod(method))
        return toeplitzStatusInvalidArgument;
    if (!addressable(std::int64_t{k} * n) || !addressable(std::int64_t{k} * k)) return toeplitzStatusNoMemory;
    if (!allFinite(gamma, static_cast<std::size_t>(n)) ||
        !allFinite(jac, static_cast<std::size_t>(k) * static_cast<std::size_t>(n)))
        return toeplitzStatusNotFinite;
    if (n > 0 && !(gamma[0] > 0.0)) return toeplitzStatusNotPositive;
    // The superfast kernel (superfast/information.cpp): the predictor once, then O(n log n) a parameter.
    if (n > 0 && k > 0 && (method == toeplitzMethodSuperfast || (method == toeplitzMethodAuto && preferred(n))))
        return superfast::fisherInformation(gamma, n, jac, k, info);
    const TeamScope team(n);
    // With two or more parameters and threads, the parameters are shared out (each one's tangent
    // recursion is a chain of its own, 3n doubles a thread); else one at a time, its n diagonal sums on
    // the threads. The operations on each value are the same either way.
    const int shared = k >= 2 && team.threads() > 1 ? (team.threads() < k ? team.threads() : k) : 1;
    if (!representable(3 * std::int64_t{shared}, n) || !representable(1, std::int64_t{k} * k + k))
        return toeplitzStatusNoMemory;
    Scratch rows(3 * shared, n), half(1, k * k + k);
    if (!rows.held() || !half.held()) return toeplitzStatusNoMemory;
    double *M = half.data(), *failed = M + static_cast<std::size_t>(k) * k;
    const std::size_t kw = static_cast<std::size_t>(k);
    if (shared > 1) {
#pragma omp parallel for schedule(static, 1) num_threads(shared)
        for (int i = 0; i < k; ++i) {
            const int slot = omp_get_thread_num();
            if (!informationRow(gamma, n, jac, k, i, rows.row(3 * slot), rows.row(3 * slot + 1), rows.row(3 * slot + 2),
                                1, M + i * kw))
                failed[i] = 1.0;
        }
    } else {
        for (int i = 0; i < k; ++i)
            if (!informationRow(gamma, n, jac, k, i, rows.row(0), rows.row(1), rows.row(2), team.threads(), M + i * kw))
                failed[i] = 1.0;
    }
    for (int i = 0; i < k; ++i)
        if (failed[i] != 0.0) return toeplitzStatusNotPositiveDefinite;
    for (int i = 0; i < k; ++i)
        for (int j = 0; j < k; ++j) info[i * kw + j] = i == j ? M[i * kw + j] : 0.5 * (M[i * kw + j] + M[j * kw + i]);
    return toeplitzStatusSuccess;
}
