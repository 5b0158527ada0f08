// SPDX-License-Identifier: BSD-3-Clause
// solve_test.cpp: toeplitzSolve against dense LU in long double, for positive definite and indefinite
// rows and several right-hand sides; each column's bits independent of the others; in place; a
// singular leading minor; refinement; the same bits for every thread count.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <utility>
#include <vector>

#include "cases.h"
#include "dense.h"
#include "stats/toeplitz_stats.h"

namespace {

// One row of the table for MatchesDenseLu. The order n is not stored: it is the length of gamma,
// the first row of the symmetric matrix. k counts the right-hand sides.
struct SolveCase {
    const char *name;
    std::vector<double> gamma;
    int k;
    double tolerance;  // on max |x - x_ref| / max |x_ref|
};

std::vector<double> indefinite(int n) {
    // gamma(k) = cos(k) / (1 + k): symmetric, indefinite, leading minors nonzero.
    std::vector<double> g(n);
    // The extra 1.5 at k = 1 makes the matrix indefinite: gamma(0) = 1 while gamma(1) = 0.54 / 2 +
    // 1.5, about 1.77, so the leading 2 by 2 minor is about 1 - 3.13, below zero.
    for (int k = 0; k < n; ++k) g[k] = std::cos(1.0 * k) / (1.0 + k) + (k == 1 ? 1.5 : 0.0);
    return g;
}

// Takes the row by value, so the caller's copy keeps its signs. Negating a positive definite row
// gives a negative definite matrix, whose leading minors are still all nonzero.
std::vector<double> negated(std::vector<double> g) {
    for (double &v : g) v = -v;
    return g;
}

TEST(Solve, MatchesDenseLu) {
    const std::vector<SolveCase> table = {
        {"one", {2.5}, 3, 1e-15},
        {"ar1 order 2", cases::ar1(0.5, 2), 1, 1e-15},
        {"fgn 0.7 order 33", cases::fgn(0.7, 33), 5, 1e-13},
        {"fgn 0.3 order 130", cases::fgn(0.3, 130), 9, 1e-13},
        {"ar1 0.9 order 64", cases::ar1(0.9, 64, 2.0), 4, 1e-13},
        {"indefinite order 7", indefinite(7), 2, 1e-12},
        {"indefinite order 40", indefinite(40), 6, 1e-10},
        {"negative definite order 20", negated(cases::fgn(0.6, 20)), 3, 1e-13},
    };
    for (const SolveCase &c : table) {
        SCOPED_TRACE(c.name);
        const int n = static_cast<int>(c.gamma.size());
        const std::vector<double> b = cases::series(n * c.k, 7);
        std::vector<double> x(b.size(), -1.0);
        // Levinson is asked for by name and without refinement, so the tolerances in the table
        // hold for the plain recursion.
        ASSERT_EQ(toeplitzSolve(c.gamma.data(), n, b.data(), c.k, x.data(), toeplitzMethodLevinson, 0),
                  toeplitzStatusSuccess);
        const std::vector<dense::Real> want = dense::solve(dense::toeplitz(c.gamma, n), b, c.k);
        // The error is normwise: one scale, the largest reference entry over all columns, divides
        // the largest difference. Small entries are therefore not held to the tolerance relative
        // to their own size.
        dense::Real scale = 0, error = 0;
        for (std::size_t i = 0; i < x.size(); ++i) {
            scale = std::max(scale, std::fabs(want[i]));
            error = std::max(error, std::fabs(x[i] - want[i]));
        }
        EXPECT_LE(static_cast<double>(error / scale), c.tolerance);
    }
}

TEST(Solve, ColumnsAreSolvedAloneInPlaceAndOnAnyThreadCount) {
    // Both calls are large enough for the threads to share the columns: by the order, and by the
    // count of columns.
    for (const auto &[n, k] : {std::pair{450, 11}, std::pair{100, 40}})
        for (const unsigned flags : {0u, static_cast<unsigned>(toeplitzRefine)}) {
            SCOPED_TRACE(n);
            SCOPED_TRACE(flags);
            const std::vector<double> gamma = cases::fgn(0.8, n, 3.0);
            const std::vector<double> b = cases::series(n * k, 3);
            // inPlace starts as a copy of b because the solve overwrites it, while b is still
            // needed for the single columns below.
            std::vector<double> one(b.size()), four(b.size()), inPlace = b;
            {
                cases::Threads threads(1);
                ASSERT_EQ(toeplitzSolve(gamma.data(), n, b.data(), k, one.data(), toeplitzMethodAuto, flags),
                          toeplitzStatusSuccess);
            }
            {
                cases::Threads threads(4);
                ASSERT_EQ(toeplitzSolve(gamma.data(), n, b.data(), k, four.data(), toeplitzMethodAuto, flags),
                          toeplitzStatusSuccess);
                ASSERT_EQ(toeplitzSolve(gamma.data(), n, inPlace.data(), k, inPlace.data(), toeplitzMethodAuto, flags),
                          toeplitzStatusSuccess);
            }
            // memcmp asks for equal bits, which is stricter than ==: 0.0 and -0.0 would differ
            // here.
            EXPECT_EQ(std::memcmp(one.data(), four.data(), one.size() * sizeof(double)), 0);
            EXPECT_EQ(std::memcmp(one.data(), inPlace.data(), one.size() * sizeof(double)), 0);
            for (int j : {0, 5, k - 1}) {
                std::vector<double> column(n), alone(n);
                // Right-hand sides are stored row by row, so column j has stride k: with k = 11
                // and j = 5, row 2 is b[27].
                for (int i = 0; i < n; ++i) column[i] = b[i * k + j];
                ASSERT_EQ(toeplitzSolve(gamma.data(), n, column.data(), 1, alone.data(), toeplitzMethodAuto, flags),
                          toeplitzStatusSuccess);
                for (int i = 0; i < n; ++i) ASSERT_EQ(std::memcmp(&alone[i], &one[i * k + j], sizeof(double)), 0);
            }
        }
}

TEST(Solve, SingularLeadingMinorLeavesTheOutputAlone) {
    // T(1, 1, 0.5) has the singular leading minor ((1, 1), (1, 1)); gamma[0] = 0 is one too.
    for (const std::vector<double> &gamma : {std::vector<double>{1.0, 1.0, 0.5}, std::vector<double>{0.0, 1.0, 0.5}}) {
        std::vector<double> b = {1.0, 2.0, 3.0}, x(3, 7.0);
        EXPECT_EQ(toeplitzSolve(gamma.data(), 3, b.data(), 1, x.data(), toeplitzMethodAuto, 0), toeplitzStatusSingular);
        EXPECT_EQ(x, std::vector<double>(3, 7.0));
        // With b as its own output, the right-hand side must still be intact after the failure.
        EXPECT_EQ(toeplitzSolve(gamma.data(), 3, b.data(), 1, b.data(), toeplitzMethodAuto, 0), toeplitzStatusSingular);
        EXPECT_EQ(b, (std::vector<double>{1.0, 2.0, 3.0}));
    }
}

TEST(Solve, RefinementLowersTheResidualOfAnIllConditionedRow) {
    // MA(1) with theta = -1: T = tridiag(-1, 2, -1), condition about 4 n^2 / pi^2.
    const int n = 300;
    // At n = 300 that condition number is about 36,000, enough for rounding in the plain solve to
    // show in the residual.
    std::vector<double> gamma(n, 0.0);
    gamma[0] = 2.0;
    gamma[1] = -1.0;
    const std::vector<double> b = cases::series(n, 11);
    // Largest entry of |b - T x|. Only j = i - 1 .. i + 1 is visited, clipped at the ends, since
    // gamma is zero past lag 1. The cast keeps each product in dense::Real, so that rounding in
    // the check does not hide the difference being measured.
    auto residual = [&](const std::vector<double> &x) {
        dense::Real worst = 0;
        for (int i = 0; i < n; ++i) {
            dense::Real s = b[i];
            for (int j = std::max(0, i - 1); j <= std::min(n - 1, i + 1); ++j)
                s -= (dense::Real)gamma[std::abs(i - j)] * x[j];
            worst = std::max(worst, std::fabs(s));
        }
        return worst;
    };
    std::vector<double> plain(n), refined(n);
    ASSERT_EQ(toeplitzSolve(gamma.data(), n, b.data(), 1, plain.data(), toeplitzMethodAuto, 0), toeplitzStatusSuccess);
    ASSERT_EQ(toeplitzSolve(gamma.data(), n, b.data(), 1, refined.data(), toeplitzMethodAuto, toeplitzRefine),
              toeplitzStatusSuccess);
    // The comparison is relative and strict: a refined solution with the same residual as the
    // plain one fails.
    EXPECT_LT(residual(refined), residual(plain));
}

}  // namespace
