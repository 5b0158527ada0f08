// SPDX-License-Identifier: BSD-3-Clause
// likelihood.cpp: the exact Gaussian log-likelihood of z ~ N(0, T(gamma)), its gradient with respect
// to gamma, and generalised least squares for a mean X beta, all from the innovations of the one
// Durbin-Levinson kernel in O(n) memory, and the likelihood's two parts (log det T, z' T^-1 z) on their
// own. The entry points check their inputs in the public header's order and go through method.cpp;
// the Levinson paths are here.
#include <omp.h>

#include <cmath>
#include <cstddef>

#include "core/threads.h"
#include "stats/recursion.h"
#include "stats/toolkit.h"

namespace stats {
namespace {

// A pivot of the Cholesky factor of X' T^-1 X at or below this fraction of its diagonal element means
// that the column lies in the span of the ones before it (within about 1e-6 of its length).
constexpr double glsRankTolerance = 1e-12;

// The orders of the gradient's diagonal sums that one thread takes at a time: the cost of order k
// falls with k, so the orders are dealt out in small chunks.
constexpr int gradientChunk = 16;

// The innovations pass: for t = 0 .. n-1 the prediction error e = z[t] - sum c[i] z[i] and its
// variance v, summed into logDet = sum ln v and quadratic = sum (e e) / v (each ascending from 0.0).
// withW: also w = T^-1 z, by the Levinson update w' = (w, 0) + (e / v) (-c, 1) taken in the
// kernel's pass (w holds n + 1 doubles, w[-1] being a slot that the update may touch). forward and
// backward: n + 1 doubles each; on success they hold the predictor of order n - 1, and *lastError
// its error.
template <bool withW>
int innovationsPass(const double *gamma, int n, const double *z, double *forward, double *backward, double *w,
                    double *logDet, double *quadratic, double *lastError) {
    Recursion recursion(gamma, n, forward, backward);
    double sumLog = 0.0, sumSquares = 0.0, predicted = 0.0, mu = 0.0;
    for (int t = 0;; ++t) {
        const double v = recursion.error();
        const double e = z[t] - predicted;
        sumLog += std::log(v);
        sumSquares += (e * e) / v;
        if constexpr (withW) mu = e / v;
        if (t == n - 1) break;
        if (!recursion.advance<true, withW>(Need::positiveDefinite, z, &predicted, w, mu))
            return toeplitzStatusNotPositiveDefinite;
        if constexpr (withW) w[t] = mu;
    }
    if constexpr (withW) {
        const double *c = recursion.coefficients();
        for (int i = 0; i < n - 1; ++i) w[i] = w[i] - mu * c[i];
        w[n - 1] = mu;
    }
    // Finite data and positive errors can still overflow the sum: z' T^-1 z lies beyond the doubles.
    if (!std::isfinite(sumSquares)) return toeplitzStatusOverflow;
    *logDet = sumLog;
    *quadratic = sumSquares;
    *lastError = recursion.error();
    return toeplitzStatusSuccess;
}

double largestModulus(const double *values, int n) {
    double m = 0.0;
    for (int i = 0; i < n; ++i) m = std::fmax(m, std::fabs(values[i]));
    return m;
}

// z' T^-1 z with one step of iterative refinement of w = T^-1 z: r = z - T w by the direct Toeplitz
// product, then w + T^-1 r, kept only when its own residual is no larger (a step never makes the
// answer worse), and z . w (lanes). scratch: 6 rows of n + 1 doubles (f, c, w, r, the correction,
// the second residual).
int refinedQuadratic(const double *gamma, int n, const double *z, Scratch &scratch, double *logDet, double *quadratic) {
    double *w = scratch.row(2) + 1, *r = scratch.row(3), *d = scratch.row(4) + 1, *r2 = scratch.row(5);
    double last = 0.0, unusedLog = 0.0, unusedSquares = 0.0;
    int status = innovationsPass<true>(gamma, n, z, scratch.row(0), scratch.row(1), w, logDet, &unusedSquares, &last);
    if (status != toeplitzStatusSuccess) return status;
    status = residual(gamma, n, z, 1, w, r);
    if (status != toeplitzStatusSuccess) return status;
    status = innovationsPass<true>(gamma, n, r, scratch.row(0), scratch.row(1), d, &unusedLog, &unusedSquares, &last);
    if (status != toeplitzStatusSuccess) return status;
    const double before = largestModulus(r, n);
    for (int i = 0; i < n; ++i) d[i] = w[i] + d[i];
    status = residual(gamma, n, z, 1, d, r2);
    if (status != toeplitzStatusSuccess) return status;
    const double *best = largestModulus(r2, n) <= before ? d : w;
    const double q = laneDot(z, best, n);
    if (!std::isfinite(q)) return toeplitzStatusOverflow;
    *quadratic = q;
    return toeplitzStatusSuccess;
}

// The gradient's sums of order k, over j = 0 .. n-1-k in lanes: returns sum (n - k - 2j) (f[j] f[j + k])
// and puts sum w[j] w[j + k] in *product. The weights are exact integers in doubles.
STATS_HOT double diagonalSums(const double *f, const double *w, int n, int k, double *product) {
    const std::ptrdiff_t count = n - k;
    const double first = static_cast<double>(count);
    Lanes sa = {}, sw = {}, weight = {first, first - 2.0, first - 4.0, first - 6.0};
    const Lanes step = {2.0 * lanes, 2.0 * lanes, 2.0 * lanes, 2.0 * lanes};
    std::ptrdiff_t j = 0;
    for (; j + lanes <= count; j += lanes) {
        sa += weight * (lanesAt(f + j) * lanesAt(f + j + k));
        sw += lanesAt(w + j) * lanesAt(w + j + k);
        weight -= step;
    }
    for (int l = 0; j < count; ++j, ++l) {
        sa[l] += (first - 2.0 * static_cast<double>(j)) * (f[j] * f[j + k]);
        sw[l] += w[j] * w[j + k];
    }
    *product = combine(sw);
    return combine(sa);
}

}  // namespace

int logDetAndQuadratic(const double *gamma, int n, const double *z, double *logDet, double *quadratic) {
    if (n == 0) {
        *logDet = *quadratic = 0.0;
        return toeplitzStatusSuccess;
    }
    Scratch scratch(2, n + 1);
    if (!scratch.held()) return toeplitzStatusNoMemory;
    double last = 0.0;
    return innovationsPass<false>(gamma, n, z, scratch.row(0), scratch.row(1), nullptr, logDet, quadratic, &last);
}

int levinsonPredictor(const double *gamma, int n, const double *z, double *a, double *w, double *logDet,
                      double *quadratic, double *lastError) {
    if (!representable(3, std::int64_t{n} + 1)) return toeplitzStatusNoMemory;
    Scratch scratch(3, n + 1);
    if (!scratch.held()) return toeplitzStatusNoMemory;
    double *f = scratch.row(0), *u = scratch.row(2) + 1;
    const int status = innovationsPass<true>(gamma, n, z, f, scratch.row(1), u, logDet, quadratic, lastError);
    if (status != toeplitzStatusSuccess) return status;
    for (int j = 0; j < n; ++j) a[j] = -f[j];
    for (int j = 0; j < n; ++j) w[j] = u[j];
    return toeplitzStatusSuccess;
}

int levinsonLogDetQuadratic(const double *gamma, int n, const double *z, unsigned flags, double *logDet,
                            double *quadratic) {
    if ((flags & toeplitzRefine) != 0 && n > 0) {
        if (!representable(6, std::int64_t{n} + 1)) return toeplitzStatusNoMemory;
        Scratch scratch(6, n + 1);
        if (!scratch.held()) return toeplitzStatusNoMemory;
        return refinedQuadratic(gamma, n, z, scratch, logDet, quadratic);
    }
    return logDetAndQuadratic(gamma, n, z, logDet, quadratic);
}

int levinsonLoglik(const double *gamma, int n, const double *z, unsigned flags, double *loglik) {
    double logDet = 0.0, quadratic = 0.0;
    const int status = levinsonLogDetQuadratic(gamma, n, z, flags, &logDet, &quadratic);
    if (status != toeplitzStatusSuccess) return status;
    *loglik = gaussianLoglik(n, logDet, quadratic);
    return toeplitzStatusSuccess;
}

// d loglik / d gamma[k] = -1/2 tr(T^-1 E_k) + 1/2 w' E_k w, w = T^-1 z, E_k = dT / d gamma[k] (ones on
// the diagonals +k and -k). By the Gohberg-Semencul form T^-1 = (1/v)(A A' - B B'), A and B lower
// triangular Toeplitz with first columns a = -f = (1, -phi(n-1, 1), ...) and (0, a[n-1], ..., a[1]),
// the sum of the k-th diagonal of T^-1 is (1/v) sum_j (n - k - 2j) a[j] a[j + k], j = 0 .. n-1-k
// (B's terms are A's, re-indexed). Each order k is independent: the threads share them out.
int levinsonLoglikGrad(const double *gamma, int n, const double *z, double *loglik, double *grad) {
    if (n == 0) {
        *loglik = 0.0;
        return toeplitzStatusSuccess;
    }
    if (!representable(3, std::int64_t{n} + 1)) return toeplitzStatusNoMemory;
    Scratch scratch(3, n + 1);
    if (!scratch.held()) return toeplitzStatusNoMemory;
    double *f = scratch.row(0), *w = scratch.row(2) + 1;
    double logDet = 0.0, quadratic = 0.0, v = 0.0;
    const int status = innovationsPass<true>(gamma, n, z, f, scratch.row(1), w, &logDet, &quadratic, &v);
    if (status != toeplitzStatusSuccess) return status;

    const TeamScope team(n);
    const volatile int *stop = callInterrupt;
#pragma omp parallel for if (team.threads() > 1) schedule(dynamic, gradientChunk) num_threads(team.threads())
    for (int k = 0; k < n; ++k) {
        if (interrupted(stop)) continue;
        double product = 0.0;
        const double diagonal = diagonalSums(f, w, n, k, &product) / v;
        grad[k] = k == 0 ? 0.5 * (product - diagonal) : product - diagonal;
    }
    *loglik = gaussianLoglik(n, logDet, quadratic);
    return toeplitzStatusSuccess;
}

// GLS: one innovations pass gives the whitened z and columns of X (each column's prediction summed over
// i ascending, the columns side by side), and from them X' T^-1 X and X' T^-1 z; beta by Cholesky;
// then the log-likelihood of z - X beta by a second pass.
int levinsonGls(const double *gamma, int n, const double *z, const double *X, int p, double *beta, double *loglik) {
    if (p > 0 && n == 0) return toeplitzStatusSingular;
    const std::int64_t cols = std::int64_t{n} + 1 > std::int64_t{p} * p ? std::int64_t{n} + 1 : std::int64_t{p} * p;
    if (!representable(3, cols) || !representable(4, p)) return toeplitzStatusNoMemory;
    Scratch rows(3, static_cast<int>(cols)), small(4, p > 0 ? p : 1);
    if (!rows.held() || !small.held()) return toeplitzStatusNoMemory;
    double *A = rows.row(2), *sums = small.row(0), *ex = small.row(1), *xz = small.row(2), *b = small.row(3);
    const std::size_t width = static_cast<std::size_t>(p);
    if (p > 0) {
        Recursion recursion(gamma, n, rows.row(0), rows.row(1));
        double predicted = 0.0;
        for (int t = 0;; ++t) {
            const double v = recursion.error(), ez = z[t] - predicted;
            const double *c = recursion.coefficients();
            for (std::size_t col = 0; col < width; ++col) sums[col] = 0.0;
            for (int i = 0; i < t; ++i) {
                const double ci = c[i];
                const double *xi = X + static_cast<std::size_t>(i) * width;
                for (std::size_t col = 0; col < width; ++col) sums[col] += ci * xi[col];
            }
            const double *xt = X + static_cast<std::size_t>(t) * width;
            for (std::size_t col = 0; col < width; ++col) ex[col] = xt[col] - sums[col];
            for (std::size_t a = 0; a < width; ++a) {
                for (std::size_t d = 0; d <= a; ++d) A[a * width + d] += (ex[a] * ex[d]) / v;
                xz[a] += (ex[a] * ez) / v;
            }
            if (t == n - 1) break;
            if (!recursion.advance<true, false>(Need::positiveDefinite, z, &predicted, nullptr, 0.0))
                return toeplitzStatusNotPositiveDefinite;
        }
        // Sums beyond the doubles are an overflow, not dependent columns (X of 1e200 is no rank loss).
        for (std::size_t a = 0; a < width; ++a)
            for (std::size_t d = 0; d <= a; ++d)
                if (!std::isfinite(A[a * width + d])) return toeplitzStatusOverflow;
        if (!allFinite(xz, width)) return toeplitzStatusOverflow;
        // A = L L' in place (lower triangle), then L L' beta = xz.
        for (std::size_t j = 0; j < width; ++j) {
            const double diagonal = A[j * width + j];
            double d = diagonal;
            for (std::size_t m = 0; m < j; ++m) d -= A[j * width + m] * A[j * width + m];
            if (!(d > glsRankTolerance * diagonal) || !std::isfinite(d)) return toeplitzStatusSingular;
            const double root = std::sqrt(d);
            A[j * width + j] = root;
            for (std::size_t i = j + 1; i < width; ++i) {
                double e = A[i * width + j];
                for (std::size_t m = 0; m < j; ++m) e -= A[i * width + m] * A[j * width + m];
                A[i * width + j] = e / root;
            }
        }
        for (std::size_t i = 0; i < width; ++i) {
            double e = xz[i];
            for (std::size_t m = 0; m < i; ++m) e -= A[i * width + m] * b[m];
            b[i] = e / A[i * width + i];
        }
        for (std::size_t i = width; i-- > 0;) {
            double e = b[i];
            for (std::size_t m = i + 1; m < width; ++m) e -= A[m * width + i] * b[m];
            b[i] = e / A[i * width + i];
        }
        if (!allFinite(b, width)) return toeplitzStatusSingular;
    }
    if (loglik != nullptr) {
        // The residual z - X beta, each element's sum over the columns ascending.
        double *r = rows.row(2);
        for (int i = 0; i < n; ++i) {
            const double *xi = X + static_cast<std::size_t>(i) * width;
            double fitted = 0.0;
            for (std::size_t col = 0; col < width; ++col) fitted += xi[col] * b[col];
            r[i] = z[i] - fitted;
        }
        double logDet = 0.0, quadratic = 0.0;
        const int status = logDetAndQuadratic(gamma, n, r, &logDet, &quadratic);
        if (status != toeplitzStatusSuccess) return status;
        *loglik = gaussianLoglik(n, logDet, quadratic);
    }
    for (std::size_t col = 0; col < width; ++col) beta[col] = b[col];
    return toeplitzStatusSuccess;
}

}  // namespace stats

using namespace stats;

int toeplitzGls(const double *gamma, int n, const double *z, const double *X, int p, double *beta, double *loglik) {
    if (n < 0 || p < 0 || (p > 0 && beta == nullptr) || (n > 0 && (gamma == nullptr || z == nullptr)) ||
        (n > 0 && p > 0 && X == nullptr))
        return toeplitzStatusInvalidArgument;
    if (!addressable(std::int64_t{n} * p)) return toeplitzStatusNoMemory;
    if (!allFinite(gamma, static_cast<std::size_t>(n)) || !allFinite(z, static_cast<std::size_t>(n)) ||
        !allFinite(X, static_cast<std::size_t>(n) * static_cast<std::size_t>(p)))
        return toeplitzStatusNotFinite;
    if (n > 0 && !(gamma[0] > 0.0)) return toeplitzStatusNotPositive;
    return levinsonGls(gamma, n, z, X, p, beta, loglik);
}

int toeplitzGaussianLoglik(const double *gamma, int n, const double *z, int method, unsigned flags, double *loglik) {
    if (n < 0 || loglik == nullptr || (n > 0 && (gamma == nullptr || z == nullptr)) || !knownMethod(method) ||
        (flags & ~knownFlags) != 0)
        return toeplitzStatusInvalidArgument;
    if (!allFinite(gamma, static_cast<std::size_t>(n)) || !allFinite(z, static_cast<std::size_t>(n)))
        return toeplitzStatusNotFinite;
    if (n > 0 && !(gamma[0] > 0.0)) return toeplitzStatusNotPositive;
    return scaledLikelihood(method, gamma, n, z, flags, loglik, nullptr);
}

int toeplitzLogdetQuadform(const double *gamma, int n, const double *z, double *logdet, double *quadform, int method,
                           unsigned flags) {
    if (n < 0 || logdet == nullptr || quadform == nullptr || (n > 0 && (gamma == nullptr || z == nullptr)) ||
        !knownMethod(method) || (flags & ~knownFlags) != 0)
        return toeplitzStatusInvalidArgument;
    if (!allFinite(gamma, static_cast<std::size_t>(n)) || !allFinite(z, static_cast<std::size_t>(n)))
        return toeplitzStatusNotFinite;
    if (n > 0 && !(gamma[0] > 0.0)) return toeplitzStatusNotPositive;
    double logDet = 0.0, quadratic = 0.0;  // written on success only
    const int status = dispatchLogDetQuadratic(method, gamma, n, z, flags, &logDet, &quadratic);
    if (status != toeplitzStatusSuccess) return status;
    *logdet = logDet;
    *quadform = quadratic;
    return toeplitzStatusSuccess;
}

int toeplitzGaussianLoglikGrad(const double *gamma, int n, const double *z, int method, double *loglik, double *grad) {
    if (n < 0 || loglik == nullptr || (n > 0 && (gamma == nullptr || z == nullptr || grad == nullptr)) ||
        !knownMethod(method))
        return toeplitzStatusInvalidArgument;
    if (!allFinite(gamma, static_cast<std::size_t>(n)) || !allFinite(z, static_cast<std::size_t>(n)))
        return toeplitzStatusNotFinite;
    if (n > 0 && !(gamma[0] > 0.0)) return toeplitzStatusNotPositive;
    return scaledLikelihood(method, gamma, n, z, 0, loglik, grad);
}
