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

namespace stats {
namespace {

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
// (tangentLevinson). Per parameter O(n^2) (the recursion, then the n diagonal sums on the library's
// threads, each independent), O(n) memory; the two halves of I are averaged so that it is exactly
// symmetric.
int toeplitzFisherInformation(const double *gamma, int n, const double *jac, int k, double *info, int method) {
    if (n < 0 || k < 0 || (k > 0 && info == nullptr) || (n > 0 && (gamma == nullptr || (k > 0 && jac == nullptr))) ||
        !knownMethod(method))
        return toeplitzStatusInvalidArgument;
    if (!addressable(std::int64_t{k} * n) || !addressable(std::int64_t{k} * k)) return toeplitzStatusNoMemory;
    if (!allFinite(gamma, static_cast<std::size_t>(n)) ||
        !allFinite(jac, static_cast<std::size_t>(k) * static_cast<std::size_t>(n)))
        return toeplitzStatusNotFinite;
    if (n > 0 && !(gamma[0] > 0.0)) return toeplitzStatusNotPositive;
    if (method == toeplitzMethodSuperfast) return toeplitzStatusUnavailable;
    if (!representable(3, n) || !representable(1, std::int64_t{k} * k)) return toeplitzStatusNoMemory;
    Scratch rows(3, n), half(1, k * k);
    if (!rows.held() || !half.held()) return toeplitzStatusNoMemory;
    double *a = rows.row(0), *da = rows.row(1), *dw = rows.row(2), *M = half.data();
    const std::size_t w = static_cast<std::size_t>(n), kw = static_cast<std::size_t>(k);
    for (int i = 0; i < k; ++i) {
        double v = 0.0, dv = 0.0;
        if (n > 0 && !tangentLevinson(gamma, jac + i * w, n, a, da, &v, &dv)) return toeplitzStatusNotPositiveDefinite;
        const TeamScope team(n);
#pragma omp parallel for if (team.threads() > 1) schedule(static) num_threads(team.threads())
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
            M[i * kw + j] = -0.5 * sum;
        }
    }
    for (int i = 0; i < k; ++i)
        for (int j = 0; j < k; ++j) info[i * kw + j] = i == j ? M[i * kw + j] : 0.5 * (M[i * kw + j] + M[j * kw + i]);
    return toeplitzStatusSuccess;
}
