// SPDX-License-Identifier: BSD-3-Clause
// information_test.cpp: the superfast Fisher information 1/2 tr(T^-1 A_i T^-1 A_j) against dense
// traces in long double (Gauss-Jordan inverse), over a table of rows, orders and Toeplitz directions;
// a matrix that is not positive definite; the same bits for one thread and four.
#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <vector>

#include "core/threads.h"
#include "superfast/information.h"

namespace {

using Row = std::function<double(int)>;

// Autocovariance of unit-variance fractional Gaussian noise at lag k. The fabs matters at k = 0,
// where x - 1 is -1 and pow with a fractional exponent would give NaN; there the value is 0.5 * (1
// - 0 + 1) = 1 for every H > 0.
double fgn(double H, int k) {
    const double h2 = 2.0 * H, x = static_cast<double>(k);
    return 0.5 * (std::pow(std::fabs(x + 1.0), h2) - 2.0 * std::pow(x, h2) + std::pow(std::fabs(x - 1.0), h2));
}

// The directions: the derivative of fGn in H (by a central difference; any Toeplitz A serves), the
// identity (the derivative in a scale), and a slowly decaying oscillation.
std::vector<double> directions(int n) {
    // Three first rows stored end to end: direction p fills jac[p * n] to jac[p * n + n - 1], the
    // layout dense() reads back through alpha.
    std::vector<double> jac(3 * static_cast<std::size_t>(n), 0.0);
    for (int l = 0; l < n; ++l) {
        // The divisor is twice the step of 1e-5. At l = 0 both terms are 1, so this direction has
        // a zero diagonal.
        jac[static_cast<std::size_t>(l)] = (fgn(0.7 + 1e-5, l) - fgn(0.7 - 1e-5, l)) / 2e-5;
        jac[static_cast<std::size_t>(n + l)] = l == 0 ? 1.0 : 0.0;
        jac[static_cast<std::size_t>(2 * n + l)] = std::cos(0.3 * l) / (1.0 + l);
    }
    return jac;
}

// 1/2 tr(T^-1 A_i T^-1 A_j) densely.
std::vector<long double> dense(const std::vector<double> &gamma, const std::vector<double> &jac, int k) {
    const int n = static_cast<int>(gamma.size());
    // Row-major index; i is widened before the multiplication, so the product is not formed in
    // int.
    const auto at = [n](int i, int j) { return static_cast<std::size_t>(i) * n + j; };
    std::vector<long double> M(static_cast<std::size_t>(n) * n), X(M.size(), 0.0L);
    for (int i = 0; i < n; ++i)
        for (int j = 0; j < n; ++j) M[at(i, j)] = gamma[static_cast<std::size_t>(std::abs(i - j))];
    for (int i = 0; i < n; ++i) X[at(i, i)] = 1.0L;
    for (int c = 0; c < n; ++c) {  // Gauss-Jordan; T is positive definite, so no pivoting
        // Copied before the loop, which overwrites M[at(c, c)] with 1 when j reaches c; f below is
        // copied for the same reason.
        const long double pivot = M[at(c, c)];
        for (int j = 0; j < n; ++j) {
            M[at(c, j)] /= pivot;
            X[at(c, j)] /= pivot;
        }
        for (int i = 0; i < n; ++i)
            if (i != c) {
                const long double f = M[at(i, c)];
                // A zero factor would change nothing, so the row is skipped, which saves work on
                // banded rows such as ma1.
                if (f == 0.0L) continue;
                for (int j = 0; j < n; ++j) {
                    M[at(i, j)] -= f * M[at(c, j)];
                    X[at(i, j)] -= f * X[at(c, j)];
                }
            }
    }
    // XA[p] is T^-1 A_p, with A_p expanded from its first row as alpha[|m - j|]. Each product
    // costs n^3 steps.
    std::vector<std::vector<long double>> XA(static_cast<std::size_t>(k));
    for (int p = 0; p < k; ++p) {
        XA[static_cast<std::size_t>(p)].assign(static_cast<std::size_t>(n) * n, 0.0L);
        const double *alpha = jac.data() + static_cast<std::size_t>(p) * n;
        for (int i = 0; i < n; ++i)
            for (int m = 0; m < n; ++m) {
                const long double x = X[at(i, m)];
                for (int j = 0; j < n; ++j) XA[static_cast<std::size_t>(p)][at(i, j)] += x * alpha[std::abs(m - j)];
            }
    }
    std::vector<long double> info(static_cast<std::size_t>(k) * k);
    for (int p = 0; p < k; ++p)
        for (int q = 0; q < k; ++q) {
            // The trace of a product needs only its diagonal, so entries (i, j) and (j, i) are
            // paired and the product is never formed. For n = 1 with gamma[0] = 2.5 and the
            // identity twice, XA is 0.4 and the entry is 0.5 * 0.16 = 0.08.
            long double sum = 0.0L;
            for (int i = 0; i < n; ++i)
                for (int j = 0; j < n; ++j)
                    sum += XA[static_cast<std::size_t>(p)][at(i, j)] * XA[static_cast<std::size_t>(q)][at(j, i)];
            info[static_cast<std::size_t>(p) * k + q] = 0.5L * sum;
        }
    return info;
}

// A named autocovariance: gamma maps a lag to its value, and name labels the failure messages.
struct RowCase {
    const char *name;
    Row gamma;
};

TEST(Information, MatchesDenseTraces) {
    // The ma1 row is zero past lag 1 and stays positive definite at every order, since 1.25 > 2 *
    // 0.5.
    const std::vector<RowCase> rows = {
        {"fgn07", [](int l) { return fgn(0.7, l); }},
        {"ar1_09", [](int l) { return 2.5 * std::pow(0.9, l); }},
        {"ma1", [](int l) { return l == 0   ? 1.25
                                   : l == 1 ? 0.5
                                            : 0.0; }},
    };
    for (const RowCase &row : rows)
        for (const int n : {1, 2, 3, 17, 64, 65, 130, 300}) {
            std::vector<double> gamma(static_cast<std::size_t>(n));
            for (int l = 0; l < n; ++l) gamma[static_cast<std::size_t>(l)] = row.gamma(l);
            const std::vector<double> jac = directions(n);
            // Prefilled with -1, which no diagonal entry can equal, as those are never negative.
            std::vector<double> info(9, -1.0);
            ASSERT_EQ(superfast::fisherInformation(gamma.data(), n, jac.data(), 3, info.data()), toeplitzStatusSuccess)
                << row.name << " n = " << n;
            const std::vector<long double> want = dense(gamma, jac, 3);
            // The tolerance is relative to the largest entry, because some entries are exactly
            // zero: at n = 1 the first direction is 0, and so are its row and column.
            long double scale = 0.0L;
            for (const long double v : want) scale = std::fmax(scale, std::fabs(v));
            for (std::size_t q = 0; q < 9; ++q)
                EXPECT_NEAR(info[q], static_cast<double>(want[q]), 1e-10 * static_cast<double>(scale))
                    << row.name << " n = " << n << " entry " << q;
        }
}

TEST(Information, RefusesAMatrixThatIsNotPositiveDefinite) {
    // The leading minor of order 2 is 1 - 0.81 = 0.19, but that of order 3 is about -2.89, so the
    // failure appears only at the third order.
    const std::vector<double> gamma = {1.0, 0.9, -0.9, 0.2}, jac = {1.0, 0.0, 0.0, 0.0};
    // A sentinel: a refused call must leave the output as it was.
    double info = 7.0;
    EXPECT_EQ(superfast::fisherInformation(gamma.data(), 4, jac.data(), 1, &info), toeplitzStatusNotPositiveDefinite);
    EXPECT_EQ(info, 7.0);
}

TEST(Information, SameBitsForOneThreadAndFour) {
    const int n = 140000;  // transforms of the four steps
    std::vector<double> gamma(static_cast<std::size_t>(n));
    for (int l = 0; l < n; ++l) gamma[static_cast<std::size_t>(l)] = fgn(0.7, l);
    const std::vector<double> jac = directions(n);
    std::vector<double> one(9), four(9);
    setCoreThreads(1);
    ASSERT_EQ(superfast::fisherInformation(gamma.data(), n, jac.data(), 3, one.data()), toeplitzStatusSuccess);
    setCoreThreads(4);
    ASSERT_EQ(superfast::fisherInformation(gamma.data(), n, jac.data(), 3, four.data()), toeplitzStatusSuccess);
    setCoreThreads(0);
    // Exact equality with no tolerance, so the order of the floating-point sums may not depend on
    // the thread count.
    EXPECT_EQ(one, four);
}

}  // namespace
