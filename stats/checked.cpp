// SPDX-License-Identifier: BSD-3-Clause
// checked.cpp: what makes a solve's answer a success. Every answer of toeplitzSolve is measured
// before it is returned: its normwise backward error (Rigal and Gaches)
//   eta = ||b - T x||_2 / (||T||_inf ||x||_2 + ||b||_2),
// per column, against solveTolerance(n); an answer above it is refined (the residual by the direct
// Toeplitz product, a second solve, the better of the two kept per column) and, when it stays above,
// either computed again by Levinson (the superfast path) or refused with
// toeplitzStatusIllConditioned. Inputs far from 1 are scaled by powers of two first (exact), so that
// a row at 1e-160 or 1e306 is answered as the same row near 1. Also the scaled likelihoods.
#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <new>
#include <numbers>
#include <vector>

#include "stats/recursion.h"
#include "stats/toolkit.h"
#include "superfast/superfast.h"

namespace stats {
namespace {

constexpr double unitRoundoff = 0x1p-53;
// The bound on the backward error is solveBackwardFactor n u (n at least solveBackwardOrder): the
// direct residual's own rounding reaches n u ||T|| ||x|| at worst, so a bound of a few n u is what a
// backward-stable solve can promise (Cholesky's is of that order, Higham, Theorem 10.3).
constexpr double solveBackwardFactor = 8.0;
constexpr int solveBackwardOrder = 64;
// Refinement steps at most, and the gain that a step must make for another to follow.
constexpr int maxRefinements = 3;
constexpr double refinementGain = 0.5;
// Rows and right-hand sides whose largest element lies within 2^+-scaleFreeExponent are taken as
// they are (their bits stay those of the unscaled computation); others are scaled by a power of two.
constexpr int scaleFreeExponent = 64;

// The power of two that brings `value` (nonzero, finite) near 1, or 0 when it is near enough.
int scaleExponent(double value) {
    const int e = std::ilogb(std::fabs(value));
    return e > scaleFreeExponent || e < -scaleFreeExponent ? e : 0;
}

double largest(const double *values, std::size_t count) {
    double m = 0.0;
    for (std::size_t i = 0; i < count; ++i) m = std::max(m, std::fabs(values[i]));
    return m;
}

// The 2-norms of the k columns of an n x k row-major array, scaled by each column's largest
// modulus so that no square overflows.
void columnNorms(const double *a, int n, int k, std::vector<double> &norm) {
    const std::size_t un = static_cast<std::size_t>(n), uk = static_cast<std::size_t>(k);
    std::vector<double> top(uk, 0.0), sum(uk, 0.0);
    for (std::size_t i = 0; i < un; ++i)
        for (std::size_t c = 0; c < uk; ++c) top[c] = std::max(top[c], std::fabs(a[i * uk + c]));
    for (std::size_t i = 0; i < un; ++i)
        for (std::size_t c = 0; c < uk; ++c)
            if (top[c] > 0.0) {
                const double v = a[i * uk + c] / top[c];
                sum[c] += v * v;
            }
    norm.assign(uk, 0.0);
    for (std::size_t c = 0; c < uk; ++c) norm[c] = top[c] * std::sqrt(sum[c]);
}

// Per column: eta (above) and the condition's lower estimate ||T||_inf ||x||_2 / ||b||_2.
void columnErrors(const double *b, const double *x, const double *r, int n, int k, double normT,
                  std::vector<double> &eta, std::vector<double> &condition) {
    std::vector<double> nb, nx, nr;
    columnNorms(b, n, k, nb);
    columnNorms(x, n, k, nx);
    columnNorms(r, n, k, nr);
    eta.assign(static_cast<std::size_t>(k), 0.0);
    condition.assign(static_cast<std::size_t>(k), 1.0);
    for (std::size_t c = 0; c < static_cast<std::size_t>(k); ++c) {
        const double denominator = normT * nx[c] + nb[c];
        eta[c] = denominator > 0.0 ? nr[c] / denominator : (nr[c] > 0.0 ? HUGE_VAL : 0.0);
        if (!std::isfinite(eta[c])) eta[c] = HUGE_VAL;
        if (nb[c] > 0.0) condition[c] = std::max(1.0, normT * nx[c] / nb[c]);
    }
}

void summarise(const std::vector<double> &eta, const std::vector<double> &condition, ToeplitzSolveInfo *info) {
    info->backwardError = eta.empty() ? 0.0 : *std::max_element(eta.begin(), eta.end());
    info->condition = condition.empty() ? 1.0 : *std::max_element(condition.begin(), condition.end());
}

}  // namespace

double solveTolerance(int n) { return solveBackwardFactor * unitRoundoff * std::max(n, solveBackwardOrder); }

double toeplitzNormInf(const double *gamma, int n) {
    if (n <= 0) return 0.0;
    // Row i sums |gamma| over lags 0 .. i and 0 .. n-1-i, |gamma[0]| once: P(i) + P(n-1-i) - |gamma[0]|
    // with P the ascending prefix sums; the middle rows are the largest, but every row is looked at.
    std::vector<double> prefix(static_cast<std::size_t>(n));
    double sum = 0.0;
    for (int j = 0; j < n; ++j) prefix[static_cast<std::size_t>(j)] = sum += std::fabs(gamma[j]);
    double best = 0.0;
    for (int i = 0; i < n; ++i)
        best = std::max(best, prefix[static_cast<std::size_t>(i)] + prefix[static_cast<std::size_t>(n - 1 - i)] -
                                  std::fabs(gamma[0]));
    return best;
}

int refineChecked(const double *gamma, int n, const double *source, int k, double *x, bool refineAsked,
                  const std::function<int(double *)> &apply, ToeplitzSolveInfo *info) {
    const std::size_t cells = static_cast<std::size_t>(n) * static_cast<std::size_t>(k);
    const double normT = toeplitzNormInf(gamma, n), tolerance = solveTolerance(n);
    info->bound = tolerance;
    if (!representable(2, static_cast<std::int64_t>(cells))) return toeplitzStatusNoMemory;
    Scratch store(2, static_cast<int>(cells));
    if (!store.held()) return toeplitzStatusNoMemory;
    double *R = store.row(0), *trial = store.row(1);
    int status = residual(gamma, n, source, k, x, R);
    if (status != toeplitzStatusSuccess) return status;
    std::vector<double> eta, condition, etaTrial, conditionTrial;
    columnErrors(source, x, R, n, k, normT, eta, condition);
    const std::size_t uk = static_cast<std::size_t>(k);
    std::vector<char> active(uk);
    bool any = false;
    for (std::size_t c = 0; c < uk; ++c) any |= (active[c] = eta[c] > tolerance || refineAsked) != 0;
    for (int step = 0; any && step < maxRefinements; ++step) {
        status = apply(R);  // R = T^-1 R: the corrections
        if (status == toeplitzStatusNoMemory) return status;
        if (status != toeplitzStatusSuccess) break;
        for (std::size_t i = 0; i < cells; ++i) trial[i] = active[i % uk] ? x[i] + R[i] : x[i];
        status = residual(gamma, n, source, k, trial, R);
        if (status != toeplitzStatusSuccess) return status;
        columnErrors(source, trial, R, n, k, normT, etaTrial, conditionTrial);
        ++info->refinements;
        any = false;
        for (std::size_t c = 0; c < uk; ++c) {
            if (!active[c]) continue;
            // A step is kept only when it lowers the column's backward error: never a worse answer.
            if (etaTrial[c] < eta[c] && std::isfinite(etaTrial[c])) {
                for (std::size_t i = c; i < cells; i += uk) x[i] = trial[i];
                const bool gained = etaTrial[c] <= refinementGain * eta[c];
                eta[c] = etaTrial[c];
                condition[c] = conditionTrial[c];
                active[c] = gained && eta[c] > tolerance;
            } else {
                active[c] = false;
            }
            any |= active[c] != 0;
        }
        // The residuals of the columns that go on are those of their new x (R holds them).
    }
    summarise(eta, condition, info);
    return info->backwardError <= tolerance ? toeplitzStatusSuccess : toeplitzStatusIllConditioned;
}

namespace {

// The superfast answer, checked by the circulant residual (its bound added), and else refined with
// the direct residual. toeplitzStatusIllConditioned: it is not good enough (the caller then takes
// Levinson); toeplitzStatusUnavailable/NoMemory: as they come.
int superfastChecked(const double *gamma, int n, const double *source, int k, double *x, bool refineAsked,
                     ToeplitzSolveInfo *info, bool *indefinite) {
    superfast::Report report;
    int status = superfast::solve(gamma, n, source, k, x, 0, &report);
    *indefinite = report.indefinite;
    if (report.indefinite) return toeplitzStatusIllConditioned;  // its Schur steps are unstable there
    if (status != toeplitzStatusSuccess) return status;
    info->method = toeplitzMethodSuperfast;
    info->bound = solveTolerance(n);
    if (!refineAsked) {
        const std::size_t cells = static_cast<std::size_t>(n) * static_cast<std::size_t>(k);
        std::vector<double> r;
        try {
            r.resize(cells);
        } catch (const std::bad_alloc &) {
            return toeplitzStatusNoMemory;
        }
        status = superfast::fftResidual(gamma, n, source, k, x, r.data());
        if (status != toeplitzStatusSuccess) return status;
        std::vector<double> eta, condition;
        columnErrors(source, x, r.data(), n, k, toeplitzNormInf(gamma, n), eta, condition);
        summarise(eta, condition, info);
        if (info->backwardError + superfast::fftResidualBound(n) <= info->bound) return toeplitzStatusSuccess;
    }
    const auto apply = [&](double *rd) {
        superfast::Report unused;
        return superfast::solve(gamma, n, rd, k, rd, 0, &unused);
    };
    return refineChecked(gamma, n, source, k, x, refineAsked, apply, info);
}

}  // namespace

int checkedSolve(int method, const double *gamma, int n, const double *b, int k, double *x, unsigned flags,
                 ToeplitzSolveInfo *info) {
    *info = ToeplitzSolveInfo{0.0, solveTolerance(n), 1.0, 0, toeplitzMethodLevinson};
    if (n == 0 || k == 0) return toeplitzStatusSuccess;
    if (gamma[0] == 0.0) return toeplitzStatusSingular;  // the first leading minor
    const bool refineAsked = (flags & toeplitzRefine) != 0;
    const std::size_t un = static_cast<std::size_t>(n), cells = un * static_cast<std::size_t>(k);
    // Scaled copies where the inputs are far from 1: T' = 2^-e T, b' = 2^-f b, x = 2^(f - e) x'.
    const int e = scaleExponent(gamma[0]);
    const double bTop = largest(b, cells);
    const int f = bTop > 0.0 ? scaleExponent(bTop) : 0;
    std::vector<double> scaledGamma, scaledB;
    const double *g = gamma, *source = b;
    try {
        if (e != 0) {
            scaledGamma.resize(un);
            for (std::size_t j = 0; j < un; ++j) scaledGamma[j] = std::ldexp(gamma[j], -e);
            g = scaledGamma.data();
        }
        // The checks need b after x has overwritten it when they share storage.
        if (f != 0 || x == b) {
            scaledB.resize(cells);
            for (std::size_t i = 0; i < cells; ++i) scaledB[i] = std::ldexp(b[i], -f);
            source = scaledB.data();
        }
    } catch (const std::bad_alloc &) {
        return toeplitzStatusNoMemory;
    }

    int status = toeplitzStatusIllConditioned;
    bool useSuperfast = method == toeplitzMethodSuperfast || (method == toeplitzMethodAuto && preferred(n));
    if (useSuperfast) {
        bool indefinite = false;
        status = superfastChecked(g, n, source, k, x, refineAsked, info, &indefinite);
        // An explicit superfast call where the library has none says so; a superfast breakdown on a
        // definite row is the answer (Levinson would meet it too, at O(n^2)).
        if (status == toeplitzStatusUnavailable || status == toeplitzStatusNoMemory ||
            (status == toeplitzStatusSingular && !indefinite))
            return status;
    }
    if (status != toeplitzStatusSuccess) {
        *info = ToeplitzSolveInfo{0.0, solveTolerance(n), 1.0, 0, toeplitzMethodLevinson};
        status = levinsonChecked(g, n, source, k, x, refineAsked, info);
    }
    if (status != toeplitzStatusSuccess && status != toeplitzStatusIllConditioned) return status;
    // Nonzero errors can still give a solution beyond the doubles: numerically singular.
    if (!allFinite(x, cells)) return toeplitzStatusSingular;
    if (f - e != 0) {
        for (std::size_t i = 0; i < cells; ++i) x[i] = std::ldexp(x[i], f - e);
        if (!allFinite(x, cells)) return toeplitzStatusOverflow;
    }
    return status;
}

// ---- Scaled likelihoods ------------------------------------------------------------------------

int scaledLikelihood(int method, const double *gamma, int n, const double *z, unsigned flags, double *loglik,
                     double *grad) {
    // T' = 2^-e T and z' = 2^(-e/2) z with e even: w = 2^(-e/2) w', z' T'^-1 z' = z' T^-1 z exactly,
    // log det T = log det T' + n e ln 2, and the gradient 2^-e times that of the scaled row.
    int e = n > 0 ? scaleExponent(gamma[0]) : 0;
    e -= e % 2;
    const double *g = gamma, *y = z;
    std::vector<double> scaledGamma, scaledZ;
    if (e != 0) {
        try {
            scaledGamma.resize(static_cast<std::size_t>(n));
            scaledZ.resize(static_cast<std::size_t>(n));
        } catch (const std::bad_alloc &) {
            return toeplitzStatusNoMemory;
        }
        for (int j = 0; j < n; ++j) {
            scaledGamma[static_cast<std::size_t>(j)] = std::ldexp(gamma[j], -e);
            scaledZ[static_cast<std::size_t>(j)] = std::ldexp(z[j], -e / 2);
        }
        g = scaledGamma.data();
        y = scaledZ.data();
    }
    double value = 0.0;
    const int status = grad != nullptr ? dispatchLoglikGrad(method, g, n, y, &value, grad)
                                       : dispatchLoglik(method, g, n, y, flags, &value);
    if (status != toeplitzStatusSuccess) return status;
    if (e != 0) {
        value -= 0.5 * (static_cast<double>(n) * static_cast<double>(e) * std::numbers::ln2);
        if (grad != nullptr)
            for (int j = 0; j < n; ++j) grad[j] = std::ldexp(grad[j], -e);
    }
    if (!std::isfinite(value) || (grad != nullptr && !allFinite(grad, static_cast<std::size_t>(n))))
        return toeplitzStatusOverflow;
    *loglik = value;
    return toeplitzStatusSuccess;
}

}  // namespace stats

using namespace stats;

double toeplitzSolveTolerance(int n) { return n < 0 ? 0.0 : solveTolerance(n); }

int toeplitzSolveReport(const double *gamma, int n, const double *b, int k, double *x, ToeplitzSolveInfo *info,
                        int method, unsigned flags) {
    if (n < 0 || k < 0 || (n > 0 && gamma == nullptr) || (n > 0 && k > 0 && (b == nullptr || x == nullptr)) ||
        !knownMethod(method) || (flags & ~knownFlags) != 0)
        return toeplitzStatusInvalidArgument;
    // B's n x k doubles must be addressable before they can be read.
    if (!addressable(std::int64_t{n} * k)) return toeplitzStatusNoMemory;
    if (!allFinite(gamma, static_cast<std::size_t>(n)) ||
        !allFinite(b, static_cast<std::size_t>(n) * static_cast<std::size_t>(k)))
        return toeplitzStatusNotFinite;
    ToeplitzSolveInfo local;
    return checkedSolve(method, gamma, n, b, k, x, flags, info != nullptr ? info : &local);
}

int toeplitzSolve(const double *gamma, int n, const double *b, int k, double *x, int method, unsigned flags) {
    return toeplitzSolveReport(gamma, n, b, k, x, nullptr, method, flags);
}
