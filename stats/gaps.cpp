// SPDX-License-Identifier: BSD-3-Clause
// gaps.cpp: the toolkit's functions for a series with missing values (toeplitz_stats.h, "Missing
// values"): the observed values' exact log-likelihood, its gradient, GLS, interpolation, conditioned
// draws and forecasts, all from the full grid's T^-1 = P by the identities
//   log det T_oo = log det T + log det P_MM,   z_o' T_oo^-1 z_o = z~' P z~ - b' P_MM^-1 b,  b = (P z~)_M,
// and z_M | z_o ~ N(-P_MM^-1 b, P_MM^-1) (the Schur complement of T_oo in T, read from P). The full
// grid's recursion (Durbin-Levinson, or the superfast one) gives log det T, P z~ and the predictor of
// order n - 1; the columns of P at the missing indices come from the predictor by the
// Gohberg-Semencul form (superfast/gaps_products.h); P_MM = L L' by Cholesky.
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <new>
#include <vector>

#include "stats/recursion.h"
#include "stats/toolkit.h"
#include "superfast/gaps_products.h"
#include "superfast/superfast.h"

namespace stats {
namespace {

// A Cholesky pivot of P_MM (or of GLS's X' Q X) at or below this fraction of its diagonal element:
// the matrix is singular in floating point (the observed values' covariance has lost its rank).
constexpr double gapsPivotTolerance = 1e-12;

// What every function computes first: the full grid's pass and the factor of P_MM.
struct Observed {
    std::vector<double> a, w, L, y;  // predictor; P z~; the factor of P_MM (m x m, row-major lower); L^-1 b
    double e = 0.0, logDetT = 0.0, quadratic = 0.0, logDetS = 0.0, reduced = 0.0;
};

bool superfastFor(int method, int n) {
    return method == toeplitzMethodSuperfast ||
           (method == toeplitzMethodAuto && superfast::available() && preferred(n));
}

// A in place (m x m, row-major, lower triangle read and written) by Cholesky; false when a pivot
// fails gapsPivotTolerance.
bool cholesky(double *A, std::size_t m) {
    for (std::size_t j = 0; j < m; ++j) {
        const double diagonal = A[j * m + j];
        double d = diagonal;
        for (std::size_t k = 0; k < j; ++k) d -= A[j * m + k] * A[j * m + k];
        if (!(d > gapsPivotTolerance * diagonal) || !std::isfinite(d)) return false;
        const double root = std::sqrt(d);
        A[j * m + j] = root;
        for (std::size_t i = j + 1; i < m; ++i) {
            double s = A[i * m + j];
            for (std::size_t k = 0; k < j; ++k) s -= A[i * m + k] * A[j * m + k];
            A[i * m + j] = s / root;
        }
    }
    return true;
}

// x = L^-1 b (forward) and x = L^-T b (backward), in place allowed.
void lowerSolve(const double *L, std::size_t m, const double *b, double *x) {
    for (std::size_t i = 0; i < m; ++i) {
        double s = b[i];
        for (std::size_t k = 0; k < i; ++k) s -= L[i * m + k] * x[k];
        x[i] = s / L[i * m + i];
    }
}
void upperSolve(const double *L, std::size_t m, const double *b, double *x) {
    for (std::size_t i = m; i-- > 0;) {
        double s = b[i];
        for (std::size_t k = i + 1; k < m; ++k) s -= L[k * m + i] * x[k];
        x[i] = s / L[i * m + i];
    }
}

// The full grid's pass on z~: predictor, error, log det T, P z~ and z~' P z~.
int fullGrid(const double *gamma, int n, const double *zt, int method, Observed &o) {
    const std::size_t un = static_cast<std::size_t>(n);
    o.a.assign(un, 0.0);
    o.w.assign(un, 0.0);
    if (!superfastFor(method, n)) {
        return levinsonPredictor(gamma, n, zt, o.a.data(), o.w.data(), &o.logDetT, &o.quadratic, &o.e);
    }
    int status = superfast::predictor(gamma, n, o.a.data(), &o.logDetT, &o.e);
    if (status != toeplitzStatusSuccess) return status;
    status = superfast::gapsApplyInverse(o.a.data(), o.e, n, zt, 1, o.w.data());
    if (status != toeplitzStatusSuccess) return status;
    o.quadratic = laneDot(zt, o.w.data(), n);
    if (!std::isfinite(o.quadratic)) return toeplitzStatusNotPositiveDefinite;
    return toeplitzStatusSuccess;
}

// Everything from the series: z~, the full grid's pass, P_MM and its factor, L^-1 b and the reduced
// quadratic form z_o' T_oo^-1 z_o. columns: when not null, n x m doubles for the columns P_M.
int observe(const double *gamma, int n, const double *z, const int *missing, int m, int method, Observed &o,
            double *columns) {
    const std::size_t un = static_cast<std::size_t>(n), um = static_cast<std::size_t>(m);
    std::vector<double> zt(z, z + un);
    for (std::size_t i = 0; i < um; ++i) zt[static_cast<std::size_t>(missing[i])] = 0.0;
    int status = fullGrid(gamma, n, zt.data(), method, o);
    if (status != toeplitzStatusSuccess) return status;
    o.L.assign(um * um, 0.0);
    status = columns != nullptr ? superfast::gapsInverseColumns(o.a.data(), o.e, n, missing, m, o.L.data(), columns)
                                : superfast::gapsInverseBlock(o.a.data(), o.e, n, missing, m, o.L.data());
    if (status != toeplitzStatusSuccess) return status;
    // The block is symmetric in exact arithmetic; the factor takes the rows of each column at and
    // below its own index, L[r * m + c] = block[c * m + r] for r >= c (row-major lower).
    for (std::size_t r = 0; r < um; ++r)
        for (std::size_t c = 0; c < r; ++c) o.L[r * um + c] = o.L[c * um + r], o.L[c * um + r] = 0.0;
    if (!cholesky(o.L.data(), um)) return toeplitzStatusSingular;
    double logDetS = 0.0;
    for (std::size_t i = 0; i < um; ++i) logDetS += std::log(o.L[i * um + i]);
    o.logDetS = 2.0 * logDetS;
    o.y.assign(um, 0.0);
    for (std::size_t i = 0; i < um; ++i) o.y[i] = o.w[static_cast<std::size_t>(missing[i])];
    lowerSolve(o.L.data(), um, o.y.data(), o.y.data());
    double explained = 0.0;
    for (std::size_t i = 0; i < um; ++i) explained += o.y[i] * o.y[i];
    o.reduced = o.quadratic - explained;
    // A negative form: the rounding has outgrown the observed values' covariance.
    if (!std::isfinite(o.reduced) || o.reduced < 0.0) return toeplitzStatusSingular;
    return toeplitzStatusSuccess;
}

double observedLoglik(int n, int m, const Observed &o) {
    return gaussianLoglik(n - m, o.logDetT + o.logDetS, o.reduced);
}

// The checks of the section, in the header's order, before anything is allocated. observedX: the
// rows of X that must be finite (p columns). Returns toeplitzStatusSuccess when the call may go on.
int checkGaps(const double *gamma, int n, const double *z, const int *missing, int m, int method, int extraGaps) {
    if (n < 0 || m < 0 || m > n || (n > 0 && (gamma == nullptr || z == nullptr)) || (m > 0 && missing == nullptr) ||
        !knownMethod(method) || std::int64_t{m} + extraGaps > toeplitzMaxGaps)
        return toeplitzStatusInvalidArgument;
    for (int i = 0; i < m; ++i)
        if (missing[i] < 0 || missing[i] >= n || (i > 0 && missing[i] <= missing[i - 1]))
            return toeplitzStatusInvalidArgument;
    if (n > 0 && m == n) return toeplitzStatusInvalidArgument;
    if (!allFinite(gamma, static_cast<std::size_t>(n))) return toeplitzStatusNotFinite;
    for (int i = 0, k = 0; i < n; ++i) {
        if (k < m && missing[k] == i) {
            ++k;
            continue;
        }
        if (!std::isfinite(z[i])) return toeplitzStatusNotFinite;
    }
    if (n > 0 && !(gamma[0] > 0.0)) return toeplitzStatusNotPositive;
    // The m x m block and z~ (the gradient's n x m columns are checked by it).
    if (!representable(m, m) || !representable(4, std::int64_t{n} + 1)) return toeplitzStatusNoMemory;
    return toeplitzStatusSuccess;
}

// The mean -S^-1 b and (when variance is not null) the diagonal of S^-1 from an Observed.
void conditional(const Observed &o, std::size_t m, double *mean, double *variance) {
    upperSolve(o.L.data(), m, o.y.data(), mean);
    for (std::size_t i = 0; i < m; ++i) mean[i] = -mean[i];
    if (variance == nullptr) return;
    // diag(S^-1)[c] = sum over r of (L^-1)[r][c]^2: the columns of L^-1, each by forward substitution
    // from the unit vector (zero above row c).
    std::vector<double> column(m);
    for (std::size_t c = 0; c < m; ++c) {
        double sum = 0.0;
        for (std::size_t i = c; i < m; ++i) {
            double s = i == c ? 1.0 : 0.0;
            for (std::size_t k = c; k < i; ++k) s -= o.L[i * m + k] * column[k];
            column[i] = s / o.L[i * m + i];
            sum += column[i] * column[i];
        }
        variance[c] = sum;
    }
}

template <class Body>
int guarded(Body body) {
    try {
        return body();
    } catch (const std::bad_alloc &) {
        return toeplitzStatusNoMemory;
    }
}

}  // namespace
}  // namespace stats

using namespace stats;

int toeplitzGapsLoglik(const double *gamma, int n, const double *z, const int *missing, int m, double *loglik,
                       int method) {
    if (loglik == nullptr) return toeplitzStatusInvalidArgument;
    const int status = checkGaps(gamma, n, z, missing, m, method, 0);
    if (status != toeplitzStatusSuccess) return status;
    if (m == 0) return dispatchLoglik(method, gamma, n, z, 0, loglik);
    return guarded([&]() -> int {
        Observed o;
        const int s = observe(gamma, n, z, missing, m, method, o, nullptr);
        if (s == toeplitzStatusSuccess) *loglik = observedLoglik(n, m, o);
        return s;
    });
}

int toeplitzGapsLoglikGrad(const double *gamma, int n, const double *z, const int *missing, int m, double *loglik,
                           double *grad, int method) {
    if (loglik == nullptr || (n > 0 && grad == nullptr)) return toeplitzStatusInvalidArgument;
    const int status = checkGaps(gamma, n, z, missing, m, method, 0);
    if (status != toeplitzStatusSuccess) return status;
    if (m == 0) return dispatchLoglikGrad(method, gamma, n, z, loglik, grad);
    if (!representable(m, n)) return toeplitzStatusNoMemory;
    return guarded([&]() -> int {
        const std::size_t un = static_cast<std::size_t>(n), um = static_cast<std::size_t>(m);
        std::vector<double> G(un * um);
        Observed o;
        int s = observe(gamma, n, z, missing, m, method, o, G.data());
        if (s != toeplitzStatusSuccess) return s;
        // G = P_M L^-T, row by row (g_r L' = c_r), and W = Q z~ = P z~ - G y, zero at M.
        std::vector<double> row(um);
        for (std::size_t r = 0; r < un; ++r) {
            for (std::size_t c = 0; c < um; ++c) row[c] = G[c * un + r];
            lowerSolve(o.L.data(), um, row.data(), row.data());
            double fitted = 0.0;
            for (std::size_t c = 0; c < um; ++c) {
                G[c * un + r] = row[c];
                fitted += row[c] * o.y[c];
            }
            o.w[r] = o.w[r] - fitted;
        }
        for (std::size_t i = 0; i < um; ++i) o.w[static_cast<std::size_t>(missing[i])] = 0.0;
        s = superfast::gapsGradientSums(o.a.data(), o.e, n, o.w.data(), G.data(), m, grad);
        if (s != toeplitzStatusSuccess) return s;
        if (!allFinite(grad, un)) return toeplitzStatusSingular;
        grad[0] = 0.5 * grad[0];
        *loglik = observedLoglik(n, m, o);
        return toeplitzStatusSuccess;
    });
}

int toeplitzGapsInterpolate(const double *gamma, int n, const double *z, const int *missing, int m, double *mean,
                            double *variance, int method) {
    if (m > 0 && mean == nullptr) return toeplitzStatusInvalidArgument;
    const int status = checkGaps(gamma, n, z, missing, m, method, 0);
    if (status != toeplitzStatusSuccess || m == 0) return status;
    return guarded([&]() -> int {
        Observed o;
        const int s = observe(gamma, n, z, missing, m, method, o, nullptr);
        if (s != toeplitzStatusSuccess) return s;
        conditional(o, static_cast<std::size_t>(m), mean, variance);
        return toeplitzStatusSuccess;
    });
}

int toeplitzGapsSimulate(const double *gamma, int n, const double *z, const int *missing, int m, const double *noise,
                         int k, double *draws, int method) {
    if (k < 0 || (k > 0 && m > 0 && (noise == nullptr || draws == nullptr))) return toeplitzStatusInvalidArgument;
    int status = checkGaps(gamma, n, z, missing, m, method, 0);
    if (status != toeplitzStatusSuccess) return status;
    if (!addressable(std::int64_t{k} * m)) return toeplitzStatusNoMemory;
    const std::size_t cells = static_cast<std::size_t>(k) * static_cast<std::size_t>(m);
    if (!allFinite(noise, cells)) return toeplitzStatusNotFinite;
    if (m == 0 || k == 0) return toeplitzStatusSuccess;
    return guarded([&]() -> int {
        const std::size_t um = static_cast<std::size_t>(m);
        Observed o;
        const int s = observe(gamma, n, z, missing, m, method, o, nullptr);
        if (s != toeplitzStatusSuccess) return s;
        std::vector<double> mean(um), shock(um);
        conditional(o, um, mean.data(), nullptr);
        for (std::size_t d = 0; d < static_cast<std::size_t>(k); ++d) {
            upperSolve(o.L.data(), um, noise + d * um, shock.data());
            for (std::size_t i = 0; i < um; ++i) draws[d * um + i] = mean[i] + shock[i];
        }
        return toeplitzStatusSuccess;
    });
}

int toeplitzGapsForecast(const double *gamma, int n, const double *z, const int *missing, int m, int h, double *mean,
                         double *variance, int method) {
    if (h < 0 || (h > 0 && (mean == nullptr || variance == nullptr)) || n > INT32_MAX - (h > 0 ? h : 0))
        return toeplitzStatusInvalidArgument;
    int status = checkGaps(gamma, n, z, missing, m, method, h);
    if (status != toeplitzStatusSuccess) return status;
    if (n + h > 0 && !allFinite(gamma, static_cast<std::size_t>(n) + static_cast<std::size_t>(h)))
        return toeplitzStatusNotFinite;
    if (h == 0) return toeplitzStatusSuccess;
    if (m == 0) return toeplitzForecast(gamma, n, z, h, mean, variance);
    return guarded([&]() -> int {
        const int N = n + h, M = m + h;
        std::vector<double> zt(static_cast<std::size_t>(N), 0.0);
        std::vector<int> index(static_cast<std::size_t>(M));
        for (int i = 0; i < n; ++i) zt[static_cast<std::size_t>(i)] = z[i];
        for (int i = 0; i < m; ++i) index[static_cast<std::size_t>(i)] = missing[i];
        for (int j = 0; j < h; ++j) index[static_cast<std::size_t>(m + j)] = n + j;
        for (int i = 0; i < m; ++i) zt[static_cast<std::size_t>(missing[i])] = 0.0;
        std::vector<double> allMean(static_cast<std::size_t>(M)), allVariance(static_cast<std::size_t>(M));
        const int s =
            toeplitzGapsInterpolate(gamma, N, zt.data(), index.data(), M, allMean.data(), allVariance.data(), method);
        if (s != toeplitzStatusSuccess) return s;
        for (int j = 0; j < h; ++j) {
            mean[j] = allMean[static_cast<std::size_t>(m + j)];
            variance[j] = allVariance[static_cast<std::size_t>(m + j)];
        }
        return toeplitzStatusSuccess;
    });
}

int toeplitzGapsGls(const double *gamma, int n, const double *z, const int *missing, int m, const double *X, int p,
                    double *beta, double *loglik, int method) {
    if (p < 0 || (p > 0 && (beta == nullptr || (n > 0 && X == nullptr)))) return toeplitzStatusInvalidArgument;
    int status = checkGaps(gamma, n, z, missing, m, method, 0);
    if (status != toeplitzStatusSuccess) return status;
    if (!representable(std::int64_t{p} + 2, n) || !representable(p, p)) return toeplitzStatusNoMemory;
    // The observed rows of X must be finite.
    const std::size_t un = static_cast<std::size_t>(n), um = static_cast<std::size_t>(m),
                      up = static_cast<std::size_t>(p);
    for (std::size_t i = 0, k = 0; i < un; ++i) {
        if (k < um && static_cast<std::size_t>(missing[k]) == i) {
            ++k;
            continue;
        }
        if (!allFinite(X + i * up, up)) return toeplitzStatusNotFinite;
    }
    if (m == 0) return toeplitzGls(gamma, n, z, X, p, beta, loglik);
    return guarded([&]() -> int {
        Observed o;
        int s = observe(gamma, n, z, missing, m, method, o, nullptr);
        if (s != toeplitzStatusSuccess) return s;
        std::vector<char> isMissing(un, 0);
        for (std::size_t i = 0; i < um; ++i) isMissing[static_cast<std::size_t>(missing[i])] = 1;
        // The columns of X~ (zeros at M), column-major, and P X~ by the generator's products.
        std::vector<double> Xt(up * un, 0.0), PX(up * un, 0.0);
        for (std::size_t i = 0; i < un; ++i)
            if (!isMissing[i])
                for (std::size_t c = 0; c < up; ++c) Xt[c * un + i] = X[i * up + c];
        if (p > 0) {
            s = superfast::gapsApplyInverse(o.a.data(), o.e, n, Xt.data(), p, PX.data());
            if (s != toeplitzStatusSuccess) return s;
        }
        // Y_c = L^-1 (P x~_c)_M; then X' Q X = X~' P X~ - Y' Y and X' Q z = X~' P z~ - Y' y.
        std::vector<double> Y(up * um), A(up * up), rhs(up), b(up);
        for (std::size_t c = 0; c < up; ++c) {
            for (std::size_t i = 0; i < um; ++i) Y[c * um + i] = PX[c * un + static_cast<std::size_t>(missing[i])];
            lowerSolve(o.L.data(), um, Y.data() + c * um, Y.data() + c * um);
        }
        for (std::size_t c = 0; c < up; ++c) {
            for (std::size_t d = 0; d <= c; ++d) {
                const double full = laneDot(Xt.data() + c * un, PX.data() + d * un, n);
                double reduce = 0.0;
                for (std::size_t i = 0; i < um; ++i) reduce += Y[c * um + i] * Y[d * um + i];
                A[c * up + d] = full - reduce;
            }
            double reduce = 0.0;
            for (std::size_t i = 0; i < um; ++i) reduce += Y[c * um + i] * o.y[i];
            rhs[c] = laneDot(Xt.data() + c * un, o.w.data(), n) - reduce;
        }
        if (!cholesky(A.data(), up)) return toeplitzStatusSingular;
        lowerSolve(A.data(), up, rhs.data(), b.data());
        upperSolve(A.data(), up, b.data(), b.data());
        if (!allFinite(b.data(), up)) return toeplitzStatusSingular;
        if (loglik != nullptr) {
            std::vector<double> r(un, 0.0);
            for (std::size_t i = 0; i < un; ++i) {
                if (isMissing[i]) continue;
                double fitted = 0.0;
                for (std::size_t c = 0; c < up; ++c) fitted += X[i * up + c] * b[c];
                r[i] = z[i] - fitted;
            }
            Observed resid;
            s = observe(gamma, n, r.data(), missing, m, method, resid, nullptr);
            if (s != toeplitzStatusSuccess) return s;
            *loglik = observedLoglik(n, m, resid);
        }
        for (std::size_t c = 0; c < up; ++c) beta[c] = b[c];
        return toeplitzStatusSuccess;
    });
}
