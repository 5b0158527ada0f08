// SPDX-License-Identifier: BSD-3-Clause
// solve.cpp: T(gamma) X = B for k right-hand sides by Levinson's algorithm, for any symmetric
// Toeplitz matrix whose leading minors are nonsingular, its answer checked and refined by
// checked.cpp; and the direct Toeplitz product that the checks' residuals take. The recursion runs once (its reflection
// coefficients and errors kept, O(n)); the right-hand sides are shared out among the threads in
// blocks of columns, and each thread replays the recursion's coefficients for its block.
#include <omp.h>

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdlib>

#include "core/threads.h"
#include "stats/recursion.h"
#include "stats/toolkit.h"

namespace stats {
namespace {

// The recursion's results that every block replays: kappa[t] and v[t], t = 0 .. n-1.
struct Reflections {
    const double *kappa;
    const double *v;
};

// The columns that a thread solves together, each column-major in the thread's panel: they share
// each order's pass over the coefficients, and the panel bounds the thread's scratch.
constexpr int panelColumns = 16;

// One order's update of `count` columns of a panel (column q at x + q * n), for i = 0 .. t:
//   x[i] = x[i] - mu c[i]   (c[t] = 0: x[t], set to mu beforehand, stays mu),
// and, unless last, the sum for the next order, sum over i of g[i] x[i] with g[i] = gamma[t + 1 - i]
// (in lanes). Columns are taken four at a time so that they share the loads of c and g; every column
// sees the same operations however it is grouped.
STATS_HOT void updateColumns(double *x, int n, int count, const double *c, const double *g, int t, const double *mu,
                             double *sums, bool last) {
    const std::ptrdiff_t terms = t + 1, stride = n;
    int q = 0;
    for (; q + 4 <= count && !last; q += 4) {
        double *__restrict x0 = x + q * stride, *__restrict x1 = x0 + stride, *__restrict x2 = x1 + stride,
                           *__restrict x3 = x2 + stride;
        const Lanes m0 = {mu[q], mu[q], mu[q], mu[q]}, m1 = {mu[q + 1], mu[q + 1], mu[q + 1], mu[q + 1]},
                    m2 = {mu[q + 2], mu[q + 2], mu[q + 2], mu[q + 2]},
                    m3 = {mu[q + 3], mu[q + 3], mu[q + 3], mu[q + 3]};
        Lanes s0 = {}, s1 = {}, s2 = {}, s3 = {};
        std::ptrdiff_t i = 0;
        for (; i + lanes <= terms; i += lanes) {
            const Lanes ci = lanesAt(c + i), gi = lanesAt(g + i);
            const Lanes y0 = lanesAt(x0 + i) - m0 * ci, y1 = lanesAt(x1 + i) - m1 * ci, y2 = lanesAt(x2 + i) - m2 * ci,
                        y3 = lanesAt(x3 + i) - m3 * ci;
            lanesAt(x0 + i) = y0;
            lanesAt(x1 + i) = y1;
            lanesAt(x2 + i) = y2;
            lanesAt(x3 + i) = y3;
            s0 += gi * y0;
            s1 += gi * y1;
            s2 += gi * y2;
            s3 += gi * y3;
        }
        for (int l = 0; i < terms; ++i, ++l) {
            x0[i] = x0[i] - mu[q] * c[i];
            x1[i] = x1[i] - mu[q + 1] * c[i];
            x2[i] = x2[i] - mu[q + 2] * c[i];
            x3[i] = x3[i] - mu[q + 3] * c[i];
            s0[l] += g[i] * x0[i];
            s1[l] += g[i] * x1[i];
            s2[l] += g[i] * x2[i];
            s3[l] += g[i] * x3[i];
        }
        sums[q] = combine(s0);
        sums[q + 1] = combine(s1);
        sums[q + 2] = combine(s2);
        sums[q + 3] = combine(s3);
    }
    for (; q < count; ++q) {
        double *__restrict xq = x + q * stride;
        const double m = mu[q];
        const Lanes mq = {m, m, m, m};
        Lanes sq = {};
        std::ptrdiff_t i = 0;
        for (; i + lanes <= terms; i += lanes) {
            const Lanes y = lanesAt(xq + i) - mq * lanesAt(c + i);
            lanesAt(xq + i) = y;
            if (!last) sq += lanesAt(g + i) * y;
        }
        for (int l = 0; i < terms; ++i, ++l) {
            xq[i] = xq[i] - m * c[i];
            if (!last) sq[l] += g[i] * xq[i];
        }
        sums[q] = combine(sq);
    }
}

// Columns [begin, end) of X = T^-1 B by Levinson's algorithm. For order t, with x the solution of
// order t (rows 0 .. t-1):  mu = (b[t] - sum_i gamma[t - i] x[i]) / v[t],  x' = (x - mu c, mu), c being
// the predictor of order t (the recursion's backward vector). The sum for the next order is taken in
// the pass of the update. reversed: gamma[n-1 .. 0] (reversed[m] = gamma[n - 1 - m]). scratch:
// 2 (n + 1) + panelColumns (n + 2) doubles. x may equal b: each column is read into the panel
// before it is written back.
void solveColumns(const double *gamma, const double *reversed, int n, const Reflections &r, const double *b, int k,
                  double *x, std::size_t begin, std::size_t end, double *scratch, const volatile int *stop) {
    const std::size_t stride = static_cast<std::size_t>(k), rows = static_cast<std::size_t>(n);
    double *forward = scratch, *backward = forward + rows + 1, *panel = backward + rows + 1;
    double *mu = panel + panelColumns * rows, *sums = mu + panelColumns;
    for (std::size_t first = begin; first < end; first += panelColumns) {
        const int count = static_cast<int>(std::min<std::size_t>(panelColumns, end - first));
        for (std::size_t i = 0; i < rows; ++i)
            for (int q = 0; q < count; ++q) panel[q * rows + i] = b[i * stride + first + q];
        for (int q = 0; q < count; ++q) sums[q] = 0.0;
        Recursion recursion(gamma, n, forward, backward);
        for (int t = 0; t < n; ++t) {
            if (interrupted(stop)) return;  // the answer is abandoned
            if (t > 0) recursion.replay(r.kappa[t], r.v[t]);
            const double v = r.v[t];
            for (int q = 0; q < count; ++q) {
                double *xt = panel + q * rows + t;
                mu[q] = (*xt - sums[q]) / v;
                *xt = mu[q];
            }
            const bool last = t == n - 1;
            // coefficients()[t] is the backward array's slot n, which stays 0.0.
            updateColumns(panel, n, count, recursion.coefficients(), last ? reversed : reversed + (n - 2 - t), t, mu,
                          sums, last);
        }
        for (std::size_t i = 0; i < rows; ++i)
            for (int q = 0; q < count; ++q) x[i * stride + first + q] = panel[q * rows + i];
    }
}

// X = T^-1 B over the recursion's results, on the threads; x may equal b. perThread: threads rows of
// solveScratch(n) doubles.
void solveAll(const double *gamma, const double *reversed, int n, const Reflections &r, const double *b, int k,
              double *x, int threads, Scratch &perThread) {
    const volatile int *stop = callInterrupt;
#pragma omp parallel if (threads > 1) num_threads(threads)
    {
        const int me = omp_get_thread_num(), count = omp_get_num_threads();
        const Range range = partOf(static_cast<std::size_t>(k), count, me);
        if (range.end > range.begin)
            solveColumns(gamma, reversed, n, r, b, k, x, range.begin, range.end, perThread.row(me), stop);
    }
}

std::int64_t solveScratch(int n) { return 2 * (std::int64_t{n} + 1) + panelColumns * (std::int64_t{n} + 2); }

}  // namespace

int residual(const double *gamma, int n, const double *source, int k, const double *x, double *out) {
    const TeamScope team(workOrder(n, k));
    const int threads = team.threads();
    Scratch sums(threads, k);
    if (!sums.held()) return toeplitzStatusNoMemory;
    const std::size_t stride = static_cast<std::size_t>(k);
    const volatile int *stop = callInterrupt;
#pragma omp parallel if (threads > 1) num_threads(threads)
    {
        double *__restrict s = sums.row(omp_get_thread_num());
#pragma omp for schedule(static)
        for (int i = 0; i < n; ++i) {
            if (interrupted(stop)) continue;  // the rest of the rows are skipped
            if (k == 1) {
                double sum = 0.0;
                for (int j = 0; j < n; ++j) sum += gamma[std::abs(i - j)] * x[j];
                out[i] = source[i] - sum;
                continue;
            }
            for (std::size_t col = 0; col < stride; ++col) s[col] = 0.0;
            for (int j = 0; j < n; ++j) {
                const double g = gamma[std::abs(i - j)];
                const double *__restrict xj = x + static_cast<std::size_t>(j) * stride;
                for (std::size_t col = 0; col < stride; ++col) s[col] += g * xj[col];
            }
            const std::size_t row = static_cast<std::size_t>(i) * stride;
            for (std::size_t col = 0; col < stride; ++col) out[row + col] = source[row + col] - s[col];
        }
    }
    return toeplitzStatusSuccess;
}

int levinsonChecked(const double *gamma, int n, const double *source, int k, double *x, bool refineAsked,
                    ToeplitzSolveInfo *info) {
    if (n == 0 || k == 0) return toeplitzStatusSuccess;
    const TeamScope team(workOrder(n, k));
    const int threads = std::min(team.threads(), k);
    if (!representable(3, n) || !representable(threads, solveScratch(n))) return toeplitzStatusNoMemory;
    Scratch recursion(3, n), perThread(threads, static_cast<int>(solveScratch(n)));
    if (!recursion.held() || !perThread.held()) return toeplitzStatusNoMemory;
    const Reflections r{recursion.row(0), recursion.row(1)};
    double *reversed = recursion.row(2);
    for (int m = 0; m < n; ++m) reversed[m] = gamma[n - 1 - m];
    double *f = perThread.row(0);
    if (!runRecursion(gamma, n, Need::nonsingular, f, f + n + 1, recursion.row(0), recursion.row(1)))
        return toeplitzStatusSingular;
    // The backward array's slot n must read 0.0 in every thread's replay (updateColumns).
    for (int i = 0; i < threads; ++i) perThread.row(i)[2 * (n + 1) - 1] = 0.0;
    info->method = toeplitzMethodLevinson;
    solveAll(gamma, reversed, n, r, source, k, x, threads, perThread);
    // Nonzero errors can still give a solution beyond the doubles: the matrix is numerically singular.
    if (!allFinite(x, static_cast<std::size_t>(n) * static_cast<std::size_t>(k))) return toeplitzStatusSingular;
    const auto apply = [&](double *rd) {
        solveAll(gamma, reversed, n, r, rd, k, rd, threads, perThread);
        return toeplitzStatusSuccess;
    };
    return refineChecked(gamma, n, source, k, x, refineAsked, apply, info);
}

}  // namespace stats
