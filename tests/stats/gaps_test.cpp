// SPDX-License-Identifier: BSD-3-Clause
// gaps_test.cpp: the functions for missing values (toeplitz_stats.h, "Missing values") from C: the
// observed values' log-likelihood against a long-double Cholesky of T_oo, the statuses of bad index
// lists and inputs, the complete-data answer for m = 0, and the same bits for every thread count.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <vector>

#include "cases.h"
#include "dense.h"
#include "stats/toeplitz_stats.h"
#include "superfast/gaps_products.h"
#include "superfast/superfast.h"

namespace {

// The dense log-likelihood of the values of z outside missing.
dense::Real observedLoglik(const std::vector<double> &gamma, const std::vector<double> &z,
                           const std::vector<int> &missing) {
    // The walk advances k only when missing[k] equals i, so missing must be strictly increasing.
    // With five values and missing {1, 3} it keeps {0, 2, 4}; given {3, 2} it would drop 3 but
    // never match 2, and so keep it.
    std::vector<int> kept;
    for (int i = 0, k = 0; i < static_cast<int>(z.size()); ++i) {
        if (k < static_cast<int>(missing.size()) && missing[k] == i) {
            ++k;
            continue;
        }
        kept.push_back(i);
    }
    const int m = static_cast<int>(kept.size());
    dense::Matrix T(m, std::vector<dense::Real>(m));
    // Dropping indices breaks the Toeplitz structure: kept {0, 2, 3} gives lags 2 and 1 next to
    // the diagonal. The block is therefore filled entry by entry from the original index
    // distances, and dense::loglik, which builds a full Toeplitz matrix, cannot stand in here.
    for (int i = 0; i < m; ++i)
        for (int j = 0; j < m; ++j) T[i][j] = gamma[static_cast<std::size_t>(std::abs(kept[i] - kept[j]))];
    const dense::Matrix L = dense::cholesky(T);
    std::vector<dense::Real> y(m);
    dense::Real logDet = 0.0L, q = 0.0L;
    // Forward substitution solves L y = z over the kept values, row by row, since y[i] needs every
    // earlier y. Then z' T_oo^-1 z is the sum of y[i]^2, and ln det T_oo is twice the sum of ln
    // L[i][i], so no inverse is formed.
    for (int i = 0; i < m; ++i) {
        dense::Real s = z[static_cast<std::size_t>(kept[i])];
        for (int k = 0; k < i; ++k) s -= L[i][k] * y[k];
        y[i] = s / L[i][i];
        logDet += 2.0L * std::log(L[i][i]);
        q += y[i] * y[i];
    }
    return -0.5L * (m * std::log(2.0L * 3.14159265358979323846264338327950288L) + logDet + q);
}

TEST(Gaps, LoglikMatchesDenseCholeskyOfTheObservedBlock) {
    struct Case {
        const char *name;
        std::vector<double> gamma;
        std::vector<int> missing;
    };
    // The gaps leave 39, 34, 90 and 1 observed values. In the last case only index 4 remains, so
    // the observed block is the single number gamma[0] and no lag beyond 0 enters the answer.
    const std::vector<Case> table = {
        {"fgn 0.9, one missing at the start", cases::fgn(0.9, 40), {0}},
        {"fgn 0.9, both ends", cases::fgn(0.9, 40), {0, 1, 2, 37, 38, 39}},
        {"ar1 -0.8, one gap", cases::ar1(-0.8, 101, 0.5), {30, 31, 32, 33, 34, 35, 36, 37, 38, 39, 40}},
        {"fgn 0.3, all but one", cases::fgn(0.3, 9, 2.0), {0, 1, 2, 3, 5, 6, 7, 8}},
    };
    for (const Case &c : table) {
        SCOPED_TRACE(c.name);
        const int n = static_cast<int>(c.gamma.size()), m = static_cast<int>(c.missing.size());
        std::vector<double> z = cases::series(n, 3);
        const dense::Real want = observedLoglik(c.gamma, z, c.missing);
        // The reference has to be computed before this line, while z is still complete. Afterwards
        // a NaN sits at each missing index, so an implementation that let one into its arithmetic
        // would return NaN, and EXPECT_NEAR fails on NaN.
        for (const int i : c.missing) z[static_cast<std::size_t>(i)] = std::numeric_limits<double>::quiet_NaN();
        for (const int method : {toeplitzMethodLevinson, toeplitzMethodSuperfast}) {
            double got = 0.0;
            ASSERT_EQ(toeplitzGapsLoglik(c.gamma.data(), n, z.data(), c.missing.data(), m, &got, method),
                      toeplitzStatusSuccess);
            EXPECT_NEAR(got, static_cast<double>(want), 1e-12 * std::fabs(static_cast<double>(want)));
        }
    }
}

// The calls run in an order that matters: z stays finite until its NaN is planted at index 1. From
// there on, each call that expects anything other than toeplitzStatusNotFinite for z must list
// index 1 as missing, which the list two = {1, 6} does.
TEST(Gaps, BadIndexListsAndInputsHaveTheirStatuses) {
    const std::vector<double> gamma = cases::ar1(0.5, 8);
    std::vector<double> z = cases::series(8, 4);
    double value = 0.0;
    const auto call = [&](const std::vector<int> &missing) {
        return toeplitzGapsLoglik(gamma.data(), 8, z.data(), missing.data(), static_cast<int>(missing.size()), &value,
                                  toeplitzMethodAuto);
    };
    EXPECT_EQ(call({3, 2}), toeplitzStatusInvalidArgument);                    // not increasing
    EXPECT_EQ(call({2, 2}), toeplitzStatusInvalidArgument);                    // twice
    EXPECT_EQ(call({-1}), toeplitzStatusInvalidArgument);                      // outside
    EXPECT_EQ(call({8}), toeplitzStatusInvalidArgument);                       // outside
    EXPECT_EQ(call({0, 1, 2, 3, 4, 5, 6, 7}), toeplitzStatusInvalidArgument);  // nothing observed
    // A null list is refused when the count says there is one index to read. With a count of 0 the
    // same null pointer is accepted, as the complete-data test below relies on.
    EXPECT_EQ(toeplitzGapsLoglik(gamma.data(), 8, z.data(), nullptr, 1, &value, toeplitzMethodAuto),
              toeplitzStatusInvalidArgument);
    EXPECT_EQ(toeplitzGapsLoglik(gamma.data(), 8, z.data(), nullptr, toeplitzMaxGaps + 1, &value, toeplitzMethodAuto),
              toeplitzStatusInvalidArgument);
    const std::vector<int> two = {1, 6};
    EXPECT_EQ(toeplitzGapsLoglik(gamma.data(), 8, z.data(), two.data(), 2, nullptr, toeplitzMethodAuto),
              toeplitzStatusInvalidArgument);
    EXPECT_EQ(toeplitzGapsLoglik(gamma.data(), 8, z.data(), two.data(), 2, &value, 7), toeplitzStatusInvalidArgument);
    // A NaN at a missing index is not read; at an observed one it is refused.
    z[1] = std::numeric_limits<double>::quiet_NaN();
    EXPECT_EQ(call({1, 6}), toeplitzStatusSuccess);
    EXPECT_EQ(call({6}), toeplitzStatusNotFinite);
    std::vector<double> bad = gamma;
    bad[0] = 0.0;
    EXPECT_EQ(toeplitzGapsLoglik(bad.data(), 8, z.data(), two.data(), 2, &value, toeplitzMethodAuto),
              toeplitzStatusNotPositive);
    // With 1 and 6 missing, indices 2 and 3 are both observed and adjacent, so T_oo contains the
    // block [1 2; 2 1] with determinant 1 - 4 = -3. The failure thus shows in the observed values'
    // own matrix, not just in the full one.
    bad = {1.0, 2.0, 0.0, 0.0, 0.0, 0.0, 0.0, 0.0};
    EXPECT_EQ(toeplitzGapsLoglik(bad.data(), 8, z.data(), two.data(), 2, &value, toeplitzMethodAuto),
              toeplitzStatusNotPositiveDefinite);
    // Draws: a negative count, a NaN in the noise.
    std::vector<double> noise = {0.1, std::numeric_limits<double>::quiet_NaN()}, draws(2);
    // Two missing indices and one draw need two noise values. The NaN is already in the noise in
    // this call, yet the expected status is the one for the negative count, so the count has to be
    // judged first.
    EXPECT_EQ(toeplitzGapsSimulate(gamma.data(), 8, z.data(), two.data(), 2, noise.data(), -1, draws.data(),
                                   toeplitzMethodAuto),
              toeplitzStatusInvalidArgument);
    EXPECT_EQ(toeplitzGapsSimulate(gamma.data(), 8, z.data(), two.data(), 2, noise.data(), 1, draws.data(),
                                   toeplitzMethodAuto),
              toeplitzStatusNotFinite);
}

// Both routes to the block of T^-1 at the missing indices (the columns by FFT, the lag passes) against
// the dense inverse in long double.
TEST(Gaps, BothRoutesToTheBlockMatchTheDenseInverse) {
    const int n = 300, m = 25;
    const std::vector<double> gamma = cases::fgn(0.85, n);
    std::vector<int> index;
    // The indices are scattered and may repeat: i = 16 gives 2096 + 4 = 2100, which is 0 modulo
    // 300, as for i = 0, and i = 23 gives 17, as does i = 7. Sorting and removing duplicates
    // leaves k = 23 of the 25, in increasing order.
    for (int i = 0; i < m; ++i) index.push_back((i * 131 + (i * i) % 7) % n);
    std::sort(index.begin(), index.end());
    index.erase(std::unique(index.begin(), index.end()), index.end());
    const int k = static_cast<int>(index.size());
    std::vector<double> a(n);
    double logDet = 0.0, e = 0.0;
    // Both routes start from the same predictor a and error e, so this call must succeed before
    // either of them runs. A difference between byColumns and byBlock then comes from the routes
    // themselves and not from their input.
    ASSERT_EQ(superfast::predictor(gamma.data(), n, a.data(), &logDet, &e), toeplitzStatusSuccess);
    std::vector<double> byColumns(static_cast<std::size_t>(k * k)), byBlock(byColumns.size());
    ASSERT_EQ(superfast::gapsInverseColumns(a.data(), e, n, index.data(), k, byColumns.data(), nullptr),
              toeplitzStatusSuccess);
    ASSERT_EQ(superfast::gapsInverseBlock(a.data(), e, n, index.data(), k, byBlock.data()), toeplitzStatusSuccess);
    // The dense inverse's columns at the indices.
    std::vector<double> unit(static_cast<std::size_t>(n) * k, 0.0);
    // The right-hand side is n x k, row-major, with column c the unit vector at index[c]. Solving
    // against it yields the wanted k columns of T^-1 without the other n - k.
    for (int c = 0; c < k; ++c) unit[static_cast<std::size_t>(index[c]) * k + c] = 1.0;
    const std::vector<dense::Real> inverse = dense::solve(dense::toeplitz(gamma, n), unit, k);
    double scale = 0.0;
    // T^-1 is positive definite, so its entry of largest magnitude within the block lies on the
    // diagonal. Taking the scale from there makes the bound relative to the largest entry, and
    // small off-diagonal entries are not held to their own relative error.
    for (int c = 0; c < k; ++c) scale = std::max(scale, static_cast<double>(std::fabs(inverse[index[c] * k + c])));
    for (int c = 0; c < k; ++c)
        for (int r = 0; r < k; ++r) {
            const double want = static_cast<double>(inverse[static_cast<std::size_t>(index[r]) * k + c]);
            EXPECT_NEAR(byColumns[c * k + r], want, 1e-13 * scale);
            EXPECT_NEAR(byBlock[c * k + r], want, 1e-13 * scale);
        }
}

TEST(Gaps, NoMissingValueIsTheCompleteAnswerToTheBit) {
    const std::vector<double> gamma = cases::fgn(0.7, 50);
    const std::vector<double> z = cases::series(50, 6);
    double gapped = 0.0, complete = 0.0;
    ASSERT_EQ(toeplitzGapsLoglik(gamma.data(), 50, z.data(), nullptr, 0, &gapped, toeplitzMethodAuto),
              toeplitzStatusSuccess);
    ASSERT_EQ(toeplitzGaussianLoglik(gamma.data(), 50, z.data(), toeplitzMethodAuto, 0, &complete),
              toeplitzStatusSuccess);
    // Equality here is exact, with no tolerance: an empty gap list may not change even the
    // rounding compared with toeplitzGaussianLoglik.
    EXPECT_EQ(gapped, complete);
}

TEST(Gaps, SameBitsForEveryThreadCount) {
    const int n = 3000;
    const std::vector<double> gamma = cases::fgn(0.8, n);
    const std::vector<double> z = cases::series(n, 8);
    std::vector<int> missing;
    // The indices run from 5 to 39 * 73 + 5 = 2852, increasing and inside n = 3000.
    for (int i = 0; i < 40; ++i) missing.push_back(i * 73 + 5);
    std::vector<std::vector<double>> grads;
    std::vector<double> values;
    for (const int threads : {1, 3}) {
        ASSERT_EQ(toeplitzSetCallThreads(threads), toeplitzStatusSuccess);
        double value = 0.0;
        std::vector<double> grad(n);
        EXPECT_EQ(toeplitzGapsLoglikGrad(gamma.data(), n, z.data(), missing.data(), 40, &value, grad.data(),
                                         toeplitzMethodAuto),
                  toeplitzStatusSuccess);
        values.push_back(value);
        // The log-likelihood alone takes the lag passes here (evenly spaced gaps).
        EXPECT_EQ(toeplitzGapsLoglik(gamma.data(), n, z.data(), missing.data(), 40, &value, toeplitzMethodAuto),
                  toeplitzStatusSuccess);
        values.push_back(value);
        grads.push_back(grad);
    }
    ASSERT_EQ(toeplitzSetCallThreads(0), toeplitzStatusSuccess);
    // Each pass of the loop pushes the gradient call's value and then the plain call's, so values
    // holds them in the order 1, 1, 3, 3 threads. Elements 0 and 2 compare one function with
    // itself, and so do 1 and 3; the two functions are not compared with each other.
    EXPECT_EQ(values[0], values[2]);
    EXPECT_EQ(values[1], values[3]);
    EXPECT_EQ(grads[0], grads[1]);
}

}  // namespace
