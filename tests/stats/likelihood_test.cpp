// SPDX-License-Identifier: BSD-3-Clause
// likelihood_test.cpp: the Gaussian log-likelihood against dense Cholesky in long double, its
// gradient against central differences of that dense log-likelihood, GLS against the dense normal
// equations, the log-likelihood's two parts (toeplitzLogdetQuadform) against the dense factor, and the
// same bits for every thread count.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <utility>
#include <vector>

#include "cases.h"
#include "dense.h"
#include "stats/toeplitz_stats.h"

namespace {

// One positive definite test matrix, given by its first row; the order n is the length of gamma,
// so there is no separate size to keep in step.
struct Row {
    const char *name;
    std::vector<double> gamma;
};

// The orders are 1, 2, 9, 40 and 101. Order 1 has a single entry, 0.7, so its log-likelihood is
// -1/2 (ln 2 pi + ln 0.7 + z^2 / 0.7) and no off-diagonal code is needed to get it right. Tests
// with a costly dense reference skip the longest row by its order.
std::vector<Row> rows() {
    return {{"one", {0.7}},
            {"ar1 0.5 order 2", cases::ar1(0.5, 2)},
            {"fgn 0.3 order 9", cases::fgn(0.3, 9, 2.0)},
            {"fgn 0.9 order 40", cases::fgn(0.9, 40)},
            {"ar1 -0.8 order 101", cases::ar1(-0.8, 101, 0.5)}};
}

TEST(Loglik, MatchesDenseCholesky) {
    for (const Row &row : rows()) {
        SCOPED_TRACE(row.name);
        const int n = static_cast<int>(row.gamma.size());
        const std::vector<double> z = cases::series(n, 5);
        const dense::Real want = dense::loglik(row.gamma, dense::widen(z));
        // The refined path is held to the same dense value and the same bound as the plain one, so
        // toeplitzRefine may change the last bits but not the answer.
        for (const unsigned flags : {0u, static_cast<unsigned>(toeplitzRefine)}) {
            double got = 0.0;
            ASSERT_EQ(toeplitzGaussianLoglik(row.gamma.data(), n, z.data(), toeplitzMethodAuto, flags, &got),
                      toeplitzStatusSuccess);
            EXPECT_NEAR(got, static_cast<double>(want), 1e-13 * std::fabs(static_cast<double>(want)) + 1e-14);
        }
    }
}

TEST(Loglik, EmptySeriesAndNotPositiveDefinite) {
    // The start value -1 differs from the expected 0, so the check after the empty call proves
    // that the function wrote its output. The null pointers are accepted because the length is 0.
    double loglik = -1.0;
    EXPECT_EQ(toeplitzGaussianLoglik(nullptr, 0, nullptr, toeplitzMethodAuto, 0, &loglik), toeplitzStatusSuccess);
    EXPECT_EQ(loglik, 0.0);
    // The leading 2 x 2 minor is 1 - 0.81 = 0.19, still positive, while the 3 x 3 determinant is 1
    // - 1.458 - 1.62 - 0.81 = -2.888. The matrix therefore fails only at its last order, after a
    // recursion has already done valid steps.
    const std::vector<double> gamma = {1.0, 0.9, -0.9}, z = {1.0, 2.0, 3.0};
    std::vector<double> grad(3, 5.0);
    loglik = 5.0;
    EXPECT_EQ(toeplitzGaussianLoglik(gamma.data(), 3, z.data(), toeplitzMethodAuto, 0, &loglik),
              toeplitzStatusNotPositiveDefinite);
    EXPECT_EQ(toeplitzGaussianLoglikGrad(gamma.data(), 3, z.data(), toeplitzMethodAuto, &loglik, grad.data()),
              toeplitzStatusNotPositiveDefinite);
    // Both calls have failed by now, and the 5s set beforehand must survive: on a refused matrix
    // neither the value nor any part of the gradient may be written, not even for the orders that
    // were still positive definite.
    EXPECT_EQ(loglik, 5.0);
    EXPECT_EQ(grad, std::vector<double>(3, 5.0));
}

TEST(LoglikGrad, MatchesCentralDifferencesOfTheDenseLoglik) {
    for (const Row &row : rows()) {
        SCOPED_TRACE(row.name);
        const int n = static_cast<int>(row.gamma.size());
        if (n > 40) continue;  // the dense differences cost n^4
        const std::vector<double> z = cases::series(n, 9);
        double loglik = 0.0, plain = 0.0;
        std::vector<double> grad(n);
        ASSERT_EQ(toeplitzGaussianLoglikGrad(row.gamma.data(), n, z.data(), toeplitzMethodAuto, &loglik, grad.data()),
                  toeplitzStatusSuccess);
        ASSERT_EQ(toeplitzGaussianLoglik(row.gamma.data(), n, z.data(), toeplitzMethodAuto, 0, &plain),
                  toeplitzStatusSuccess);
        // The gradient function must return the same bits as the plain log-likelihood, so an
        // optimizer that switches between the two sees one function.
        EXPECT_EQ(std::memcmp(&loglik, &plain, sizeof loglik), 0);
        for (int k = 0; k < n; ++k) {
            const long double h = 1e-6L * row.gamma[0];
            std::vector<double> up = row.gamma, down = row.gamma;
            // The steps in long double: the dense reference takes the row as doubles, so step by a
            // power of two that doubles hold exactly.
            const double step = std::ldexp(1.0, std::ilogb(static_cast<double>(h)));
            // Changing gamma[k] moves both diagonals at distance k, because dense::toeplitz reads
            // the same element for (i, j) and (j, i). The difference is therefore the derivative
            // by the lag and not by one matrix entry.
            up[k] += step;
            down[k] -= step;
            const dense::Real difference =
                (dense::loglik(up, dense::widen(z)) - dense::loglik(down, dense::widen(z))) / (2 * (dense::Real)step);
            // The bound is far looser than in the trace formula test because a central difference
            // carries its own error: truncation that grows with the step squared, and rounding
            // divided by the step.
            EXPECT_NEAR(grad[k], static_cast<double>(difference), 1e-7 * (1.0 + std::fabs(grad[k]))) << "k = " << k;
        }
    }
}

TEST(LoglikGrad, MatchesTheDenseTraceFormula) {
    // d loglik / d gamma(k) = -1/2 tr(T^-1 E_k) + 1/2 w' E_k w, w = T^-1 z, from the dense inverse.
    for (const Row &row : rows()) {
        SCOPED_TRACE(row.name);
        const int n = static_cast<int>(row.gamma.size());
        const std::vector<double> z = cases::series(n, 13);
        std::vector<double> identity(static_cast<std::size_t>(n) * n, 0.0), grad(n);
        for (int i = 0; i < n; ++i) identity[static_cast<std::size_t>(i) * n + i] = 1.0;
        const dense::Matrix T = dense::toeplitz(row.gamma, n);
        // With the identity as n right-hand sides, solve returns the whole inverse in row-major
        // order. It takes its matrix by value and eliminates in that copy, so T is still intact
        // for the second solve.
        const std::vector<dense::Real> inverse = dense::solve(T, identity, n), w = dense::solve(T, z, 1);
        double loglik = 0.0;
        ASSERT_EQ(toeplitzGaussianLoglikGrad(row.gamma.data(), n, z.data(), toeplitzMethodAuto, &loglik, grad.data()),
                  toeplitzStatusSuccess);
        dense::Real scale = 0;
        std::vector<dense::Real> want(n);
        for (int k = 0; k < n; ++k) {
            dense::Real trace = 0, product = 0;
            for (int i = 0; i + k < n; ++i) {
                trace += inverse[static_cast<std::size_t>(i + k) * n + i];
                product += w[i] * w[i + k];
            }
            // E_0 is the identity, which keeps the factor 1/2. For k > 0, E_k has ones on two
            // diagonals and both sums ran over one of them, so symmetry doubles them and cancels
            // the 1/2. For n = 2, k = 1: w' E_1 w = 2 w0 w1, half of which is w0 w1.
            want[k] = k == 0 ? (product - trace) / 2 : product - trace;
            // A component can nearly vanish when product and trace cancel, so its own size would
            // be no fair measure. The largest component sets the bound for all of them.
            scale = std::max(scale, std::fabs(want[k]));
        }
        for (int k = 0; k < n; ++k)
            EXPECT_NEAR(grad[k], static_cast<double>(want[k]), 1e-12 * static_cast<double>(scale)) << k;
    }
}

TEST(LoglikGrad, SameBitsForEveryThreadCount) {
    const int n = 700;
    const std::vector<double> gamma = cases::fgn(0.75, n, 1.5), z = cases::series(n, 2);
    std::vector<double> one(n), four(n);
    double a = 0.0, b = 0.0;
    {
        cases::Threads threads(1);
        ASSERT_EQ(toeplitzGaussianLoglikGrad(gamma.data(), n, z.data(), toeplitzMethodAuto, &a, one.data()),
                  toeplitzStatusSuccess);
    }
    {
        cases::Threads threads(4);
        ASSERT_EQ(toeplitzGaussianLoglikGrad(gamma.data(), n, z.data(), toeplitzMethodAuto, &b, four.data()),
                  toeplitzStatusSuccess);
    }
    EXPECT_EQ(std::memcmp(&a, &b, sizeof a), 0);
    EXPECT_EQ(std::memcmp(one.data(), four.data(), n * sizeof(double)), 0);
}

// log det T and z' T^-1 z by the dense Cholesky factor, in long double.
std::pair<dense::Real, dense::Real> denseParts(const std::vector<double> &gamma, const std::vector<double> &z) {
    const int n = static_cast<int>(z.size());
    const dense::Matrix L = dense::cholesky(dense::toeplitz(gamma, n));
    dense::Real logDet = 0, q = 0;
    std::vector<dense::Real> y(n);
    for (int i = 0; i < n; ++i) {
        dense::Real s = z[i];
        for (int m = 0; m < i; ++m) s -= L[i][m] * y[m];
        y[i] = s / L[i][i];
        q += y[i] * y[i];
        logDet += 2 * std::log(L[i][i]);
    }
    return {logDet, q};
}

TEST(LogdetQuadform, MatchesDenseCholeskyAndIsTheLoglikOnEveryPath) {
    const double logTwoPi = 1.8378770664093454835606594728112;
    for (const Row &row : rows()) {
        SCOPED_TRACE(row.name);
        const int n = static_cast<int>(row.gamma.size());
        const std::vector<double> z = cases::series(n, 6);
        const auto [wantLogDet, wantQ] = denseParts(row.gamma, z);
        for (const int method : {toeplitzMethodAuto, toeplitzMethodLevinson, toeplitzMethodSuperfast})
            for (const unsigned flags : {0u, static_cast<unsigned>(toeplitzRefine)}) {
                double logDet = 0.0, q = 0.0, loglik = 0.0;
                const int status = toeplitzLogdetQuadform(row.gamma.data(), n, z.data(), &logDet, &q, method, flags);
                // Only an explicit request for the superfast method may be answered with
                // toeplitzStatusUnavailable, and the combination is then skipped. The automatic
                // choice and Levinson have to succeed in every build.
                if (method == toeplitzMethodSuperfast && status == toeplitzStatusUnavailable) continue;
                ASSERT_EQ(status, toeplitzStatusSuccess) << method;
                // The log determinant can be close to zero or negative, as ln 0.7 = -0.36 is for
                // the first row, so its bound has an absolute part. The quadratic form is positive
                // for a nonzero z, which is why a purely relative bound serves for q.
                EXPECT_NEAR(logDet, static_cast<double>(wantLogDet), 1e-12 * (1 + std::fabs(logDet)));
                EXPECT_NEAR(q, static_cast<double>(wantQ), 1e-12 * q);
                // The log-likelihood's own parts: the same path and the same bits.
                ASSERT_EQ(toeplitzGaussianLoglik(row.gamma.data(), n, z.data(), method, flags, &loglik),
                          toeplitzStatusSuccess);
                // The grouping is part of the test. Floating-point addition is not associative, so
                // adding q to logDet first could change the last bit and break the memcmp,
                // although the formula would be mathematically the same.
                const double fromParts = -0.5 * ((n * logTwoPi + logDet) + q);
                EXPECT_EQ(std::memcmp(&fromParts, &loglik, sizeof loglik), 0) << method << " " << flags;
            }
    }
}

TEST(LogdetQuadform, StatusesLeaveTheOutputsAlone) {
    const std::vector<double> notPd = {1.0, 0.9, -0.9}, z = {1.0, 2.0, 3.0}, nan = {1.0, NAN, 0.0};
    double logDet = 5.0, q = 5.0;
    // An int copy of the constant gives the braced list in the loop below a single element type,
    // which the range-for needs to deduce its initializer list.
    const int superfast = toeplitzMethodSuperfast;
    EXPECT_EQ(toeplitzLogdetQuadform(nullptr, 0, nullptr, &logDet, &q, toeplitzMethodAuto, 0), toeplitzStatusSuccess);
    EXPECT_EQ(logDet, 0.0);
    EXPECT_EQ(q, 0.0);
    // The empty call above has succeeded and written zeros, so the markers are set again. From
    // here to the end every call must fail, and the two final checks cover all of them together.
    logDet = q = 5.0;
    for (const int method : {static_cast<int>(toeplitzMethodLevinson), superfast}) {
        const int status = toeplitzLogdetQuadform(notPd.data(), 3, z.data(), &logDet, &q, method, 0);
        EXPECT_TRUE(status == toeplitzStatusNotPositiveDefinite ||
                    (method == superfast && status == toeplitzStatusUnavailable))
            << status;
    }
    EXPECT_EQ(toeplitzLogdetQuadform(nan.data(), 3, z.data(), &logDet, &q, toeplitzMethodAuto, 0),
              toeplitzStatusNotFinite);
    // The matrix in the argument checks is not positive definite, yet
    // toeplitzStatusInvalidArgument is expected. A bad pointer, method or flag therefore has to be
    // reported ahead of anything that factoring the matrix would find.
    EXPECT_EQ(toeplitzLogdetQuadform(notPd.data(), 3, z.data(), nullptr, &q, toeplitzMethodAuto, 0),
              toeplitzStatusInvalidArgument);
    EXPECT_EQ(toeplitzLogdetQuadform(notPd.data(), 3, z.data(), &logDet, nullptr, toeplitzMethodAuto, 0),
              toeplitzStatusInvalidArgument);
    EXPECT_EQ(toeplitzLogdetQuadform(notPd.data(), 3, z.data(), &logDet, &q, 7, 0), toeplitzStatusInvalidArgument);
    EXPECT_EQ(toeplitzLogdetQuadform(notPd.data(), 3, z.data(), &logDet, &q, toeplitzMethodAuto, 8u),
              toeplitzStatusInvalidArgument);
    // A gamma(0) that is not positive has its own status, distinct from that of a matrix whose
    // diagonal is positive but which fails at a later order.
    const std::vector<double> negative = {-1.0, 0.0, 0.0};
    EXPECT_EQ(toeplitzLogdetQuadform(negative.data(), 3, z.data(), &logDet, &q, toeplitzMethodAuto, 0),
              toeplitzStatusNotPositive);
    EXPECT_EQ(logDet, 5.0);
    EXPECT_EQ(q, 5.0);
}

TEST(Gls, MatchesTheDenseNormalEquations) {
    const int n = 30, p = 3;
    const std::vector<double> gamma = cases::fgn(0.7, n, 2.0), z = cases::series(n, 4);
    // X is n x p, row-major: a constant, a linear trend and a sine. The three columns are linearly
    // independent, so X' T^-1 X is positive definite and beta is unique.
    std::vector<double> X(n * p);
    for (int i = 0; i < n; ++i) {
        X[i * p] = 1.0;
        X[i * p + 1] = i / 10.0;
        X[i * p + 2] = std::sin(0.4 * i);
    }
    std::vector<double> beta(p);
    double loglik = 0.0;
    ASSERT_EQ(toeplitzGls(gamma.data(), n, z.data(), X.data(), p, beta.data(), &loglik), toeplitzStatusSuccess);
    // beta = (X' T^-1 X)^-1 X' T^-1 z from T^-1 X and T^-1 z by dense LU.
    const dense::Matrix T = dense::toeplitz(gamma, n);
    const std::vector<dense::Real> tx = dense::solve(T, X, p), tz = dense::solve(T, z, 1);
    dense::Matrix A(p, std::vector<dense::Real>(p));
    std::vector<double> rhs(p);
    std::vector<dense::Real> rhsLong(p);
    // The sums build A = X' T^-1 X and X' T^-1 z directly on top of the zeros that the vectors
    // start with. No inverse is needed, because tx and tz already hold T^-1 applied to X and z.
    for (int a = 0; a < p; ++a) {
        for (int b = 0; b < p; ++b)
            for (int i = 0; i < n; ++i) A[a][b] += X[i * p + a] * tx[i * p + b];
        for (int i = 0; i < n; ++i) rhsLong[a] += X[i * p + a] * tz[i];
    }
    // The p x p solve in long double (dense::solve takes double right-hand sides: scale-free here).
    for (int a = 0; a < p; ++a) rhs[a] = static_cast<double>(rhsLong[a]);
    const std::vector<dense::Real> want = dense::solve(A, rhs, 1);
    std::vector<dense::Real> r(n);
    // The log-likelihood that toeplitzGls reports is that of the residual z - X beta, so it is
    // compared with dense::loglik at r. The dense coefficients are used for r, which keeps the
    // reference independent of the beta under test.
    for (int i = 0; i < n; ++i) {
        r[i] = z[i];
        for (int a = 0; a < p; ++a) r[i] -= X[i * p + a] * want[a];
    }
    for (int a = 0; a < p; ++a) EXPECT_NEAR(beta[a], static_cast<double>(want[a]), 1e-12 * (1 + std::fabs(beta[a])));
    EXPECT_NEAR(loglik, static_cast<double>(dense::loglik(gamma, r)), 1e-11);

    // Dependent columns: the third is a multiple of the first.
    for (int i = 0; i < n; ++i) X[i * p + 2] = 3.0 * X[i * p];
    std::vector<double> untouched(p, 9.0);
    EXPECT_EQ(toeplitzGls(gamma.data(), n, z.data(), X.data(), p, untouched.data(), &loglik), toeplitzStatusSingular);
    EXPECT_EQ(untouched, std::vector<double>(p, 9.0));

    // No columns: the log-likelihood of z itself.
    double alone = 0.0, plain = 0.0;
    // With p = 0 there is nothing to read from X or to write to beta, and null is accepted for
    // both. The comparison is exact, so the two functions have to agree to the last bit here.
    ASSERT_EQ(toeplitzGls(gamma.data(), n, z.data(), nullptr, 0, nullptr, &alone), toeplitzStatusSuccess);
    ASSERT_EQ(toeplitzGaussianLoglik(gamma.data(), n, z.data(), toeplitzMethodAuto, 0, &plain), toeplitzStatusSuccess);
    EXPECT_EQ(alone, plain);
}

}  // namespace
