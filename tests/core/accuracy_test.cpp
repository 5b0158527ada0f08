// SPDX-License-Identifier: BSD-3-Clause
// accuracy_test.cpp: for positive definite rows the completed inverse is exactly symmetric and
// persymmetric, and T * B is the identity to within n times the condition number times the double
// epsilon (T * B formed in long double, so that the check adds little error of its own).
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <vector>

#include "core/toeplitz_steps.h"
#include "tests/core/support.h"

using support::OwnedMatrix;
using support::OwnedVector;

namespace {

// The residual bound is residualFactor * n * cond1(T) * epsilon. The factor leaves room for
// the recursion's growth of rounding errors on ill conditioned rows.
constexpr double residualFactor = 1.0;

struct Family {
    const char *name;
    std::vector<double> (*make)(int n);
};

const Family families[] = {
    {"geometric 0.5", [](int n) { return support::geometric(0.5, n); }},
    {"geometric -0.9", [](int n) { return support::geometric(-0.9, n); }},
    {"geometric 0.995", [](int n) { return support::geometric(0.995, n); }},
    {"AR(2) real roots", [](int n) { return support::autoregressive2(0.5, -0.3, n); }},
    {"AR(2) complex roots", [](int n) { return support::autoregressive2(1.6, -0.9, n); }},
    {"density exp(cos w)", [](int n) { return support::besselDensity(n); }},
    {"moving average",
     [](int n) {
         return support::movingAverage({1.0, 0.8, -0.4, 0.2}, n);
     }},
    {"nearly singular kernel", [](int n) { return support::gaussianKernel(2.0, n); }},
};

const int orders[] = {2, 3, 4, 5, 8, 17, 64, 127, 200, 301};

}  // namespace

TEST(Accuracy, SymmetricPersymmetricAndAnInverse) {
    for (const Family &family : families) {
        for (const int n : orders) {
            SCOPED_TRACE(testing::Message() << family.name << ", n=" << n);
            const std::vector<double> r = family.make(n);
            OwnedMatrix B(n, n);
            OwnedVector e(n);
            ASSERT_EQ(trenchInverse(r.data(), n, B.get(), e.get(), 1e-300), statusSuccess);
            completeSymmetric(n, B.get());

            for (int i = 0; i < n; ++i) {
                for (int j = 0; j < n; ++j) {
                    ASSERT_EQ(B[i][j], B[j][i]) << i << "," << j;
                    ASSERT_EQ(B[i][j], B[n - 1 - j][n - 1 - i]) << i << "," << j;
                }
            }

            // One-norms: columns of T are rows of T; T uses 1 for r[0].
            auto t = [&](int i, int j) { return i == j ? 1.0 : r[std::abs(i - j)]; };
            double normT = 0.0, normB = 0.0, residual = 0.0;
            for (int j = 0; j < n; ++j) {
                double colT = 0.0, colB = 0.0;
                long double colR = 0.0L;
                for (int i = 0; i < n; ++i) {
                    colT += std::fabs(t(i, j));
                    colB += std::fabs(B[i][j]);
                    long double s = 0.0L;
                    for (int k = 0; k < n; ++k) s += static_cast<long double>(t(i, k)) * B[k][j];
                    colR += std::fabs(s - (i == j ? 1.0L : 0.0L));
                }
                normT = std::max(normT, colT);
                normB = std::max(normB, colB);
                residual = std::max(residual, static_cast<double>(colR));
            }
            const double cond = normT * normB;
            const double bound = residualFactor * n * cond * std::numeric_limits<double>::epsilon();
            EXPECT_LE(residual, bound) << "cond " << cond << ", residual/(n cond eps) "
                                       << residual / (n * cond * std::numeric_limits<double>::epsilon());
        }
    }
}
