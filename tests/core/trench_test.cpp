// SPDX-License-Identifier: BSD-3-Clause
// trench_test.cpp: the Trench assembly: which elements the fill writes (exactly the upper wedge),
// its values on small orders, failures that leave B untouched, and orders 0, 1 and 2.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <vector>

#include "core/toeplitz_steps.h"
#include "tests/core/support.h"

using support::bits;
using support::OwnedMatrix;
using support::OwnedVector;
using support::sameBits;

namespace {

const double qnan = std::numeric_limits<double>::quiet_NaN();

bool inUpperWedge(int n, int i, int j) { return i <= j && i + j <= n - 1; }

// True when every element of the n x n B is +0.0.
bool allPositiveZero(const OwnedMatrix &B, int n) {
    for (int i = 0; i < n; ++i)
        for (int j = 0; j < n; ++j)
            if (bits(B[i][j]) != 0) return false;
    return true;
}

}  // namespace

// The fill writes exactly the upper wedge, floor((n + 1)^2 / 4) elements, whatever B held before.
TEST(Trench, FillWritesExactlyTheUpperWedge) {
    const double marker = -777.5;
    for (int n = 1; n <= 41; ++n) {
        OwnedMatrix B(n, n);
        for (int i = 0; i < n; ++i)
            for (int j = 0; j < n; ++j) B[i][j] = marker;
        std::vector<double> a(n - 1);
        for (int k = 0; k < n - 1; ++k) a[k] = 0.01 * (k + 1);
        ASSERT_EQ(trenchFill(a.data(), 0.5, n, B.get()), statusSuccess);
        int written = 0;
        for (int i = 0; i < n; ++i) {
            for (int j = 0; j < n; ++j) {
                const bool changed = !sameBits(B[i][j], marker);
                EXPECT_EQ(changed, inUpperWedge(n, i, j)) << "n=" << n << " (" << i << "," << j << ")";
                written += changed;
            }
        }
        EXPECT_EQ(written, (n + 1) * (n + 1) / 4) << n;
    }
}

TEST(Trench, WedgeSizesOfSmallOrders) {
    const int expected[] = {0, 1, 2, 4, 6, 9, 12};  // n = 0 .. 6
    for (int n = 0; n <= 6; ++n) {
        int count = 0;
        for (int i = 0; i < n; ++i)
            for (int j = 0; j < n; ++j) count += inUpperWedge(n, i, j);
        EXPECT_EQ(count, expected[n]);
    }
}

// n = 2: only B[0][0] = 1/x and B[0][1] = -a[0]/x, with a[0] = r[1] and x = 1 - r[1]^2.
TEST(Trench, OrderTwo) {
    const double r[] = {1.0, 0.6};
    OwnedMatrix B(2, 2);
    OwnedVector e(2);
    ASSERT_EQ(trenchInverse(r, 2, B.get(), e.get(), 1e-9), statusSuccess);
    const double x = 1.0 - 0.6 * 0.6;
    EXPECT_TRUE(sameBits(B[0][0], 1.0 / x));
    EXPECT_TRUE(sameBits(B[0][1], -(0.6 / x)));
    EXPECT_EQ(bits(B[1][0]), 0u);
    EXPECT_EQ(bits(B[1][1]), 0u);
}

// n = 3 with r = (1, 0.5, 0.25): row 0 is (4/3, -2/3, 0), B[1][1] = 5/3, and the rest stays zero.
TEST(Trench, OrderThree) {
    const double r[] = {1.0, 0.5, 0.25};
    OwnedMatrix B(3, 3);
    OwnedVector e(3);
    ASSERT_EQ(trenchInverse(r, 3, B.get(), e.get(), 1e-9), statusSuccess);
    EXPECT_DOUBLE_EQ(B[0][0], 4.0 / 3);
    EXPECT_DOUBLE_EQ(B[0][1], -2.0 / 3);
    EXPECT_EQ(B[0][2], 0.0);
    EXPECT_DOUBLE_EQ(B[1][1], 5.0 / 3);
    for (const auto &[i, j] : {std::pair{1, 0}, {1, 2}, {2, 0}, {2, 1}, {2, 2}}) {
        EXPECT_EQ(bits(B[i][j]), 0u) << i << "," << j;
    }
    completeSymmetric(3, B.get());
    const double want[3][3] = {{1, -0.5, 0}, {-0.5, 1.25, -0.5}, {0, -0.5, 1}};
    for (int i = 0; i < 3; ++i)
        for (int j = 0; j < 3; ++j) EXPECT_NEAR(B[i][j], want[i][j] / 0.75, 1e-15) << i << "," << j;
}

// The fill in closed form on a few orders: first row (1, -a[0], ..., -a[n-2]) / x, and
// B[i][j] = B[i-1][j-1] + (a[i-1] a[j-1] - a[n-1-i] a[n-1-j]) / x up to rounding.
TEST(Trench, FillMatchesItsClosedForm) {
    for (const int n : {4, 5, 6, 7, 12}) {
        std::vector<double> a(n - 1);
        for (int k = 0; k < n - 1; ++k) a[k] = 0.3 / (k + 1) - 0.05 * k;
        const double x = 0.625;
        OwnedMatrix B(n, n);
        ASSERT_EQ(trenchFill(a.data(), x, n, B.get()), statusSuccess);
        EXPECT_TRUE(sameBits(B[0][0], 1.0 / x));
        for (int j = 1; j < n; ++j) EXPECT_TRUE(sameBits(B[0][j], -(a[j - 1] / x))) << j;
        for (int i = 1; i <= (n - 1) / 2; ++i) {
            for (int j = i; j <= n - 1 - i; ++j) {
                const double want = B[i - 1][j - 1] + (a[i - 1] * a[j - 1] - a[n - 1 - i] * a[n - 1 - j]) / x;
                EXPECT_NEAR(B[i][j], want, 1e-14) << n << ": " << i << "," << j;
            }
        }
    }
}

// A zero final error is not tested: its infinities and NaNs are stored as they come.
TEST(Trench, ZeroFinalErrorIsStoredAsItComes) {
    const double a[] = {1.0};
    OwnedMatrix B(2, 2);
    ASSERT_EQ(trenchFill(a, 0.0, 2, B.get()), statusSuccess);
    EXPECT_EQ(B[0][0], std::numeric_limits<double>::infinity());
    EXPECT_EQ(B[0][1], -std::numeric_limits<double>::infinity());
}

// With status 1 or 2 the status comes back unchanged and B stays all zero.
TEST(Trench, FailuresLeaveBAllZero) {
    struct Case {
        const char *name;
        std::vector<double> r;
        double EPS;
        int status;
    };
    const Case cases[] = {
        {"not normalised", {1.1, 0.5, 0.2}, 0.01, statusNotNormalised},
        {"negative EPS", {1.0, 0.5, 0.2}, -1.0, statusNotNormalised},
        {"first order", {1.0, 1.2, 0.2}, 1e-9, statusBreakdown},
        {"second order", {1.0, 0.9, 0.5}, 0.1, statusBreakdown},
        {"late order", {1.0, 0.5, 0.5, 0.5, 0.5, 2.0}, 1e-9, statusBreakdown},
        {"NaN lag", {1.0, 0.5, qnan, 0.1}, 1e-9, statusBreakdown},
        {"NaN EPS", {1.0, 0.5, 0.25}, qnan, statusNotNormalised},
        {"NaN r0", {qnan, 0.5}, 1e-12, statusNotNormalised},
        {"zero final error with EPS 0", {1.0, 1.0}, 0.0, statusBreakdown},
        {"zero error at order 2 with EPS 0", {1.0, 0.5, 1.0}, 0.0, statusBreakdown},
        {"order 1 not normalised", {2.0}, 0.5, statusNotNormalised},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        const int n = static_cast<int>(c.r.size());
        OwnedMatrix B(n, n);
        OwnedVector e(n);
        EXPECT_EQ(trenchInverse(c.r.data(), n, B.get(), e.get(), c.EPS), c.status);
        EXPECT_TRUE(allPositiveZero(B, n));
    }
}

// An r[0] within EPS of 1 gives the inverse for r[0] = 1 exactly.
TEST(Trench, NearlyNormalisedRowIsTakenAsNormalised) {
    std::vector<double> r = {1.0, 0.5, 0.2, 0.1, -0.05};
    const int n = static_cast<int>(r.size());
    OwnedMatrix want(n, n), got(n, n);
    OwnedVector e(n);
    ASSERT_EQ(trenchInverse(r.data(), n, want.get(), e.get(), 0.01), statusSuccess);
    r[0] = 1.004;
    ASSERT_EQ(trenchInverse(r.data(), n, got.get(), e.get(), 0.01), statusSuccess);
    EXPECT_EQ(e[0], 1.004);
    for (int i = 0; i < n; ++i)
        for (int j = 0; j < n; ++j) EXPECT_TRUE(sameBits(got[i][j], want[i][j])) << i << "," << j;
}

// n = 1 is the inverse of (1); n = 0 computes nothing; a negative order touches nothing.
TEST(Trench, SmallestOrders) {
    const double one[] = {1.0 + 1e-12};
    OwnedMatrix B(1, 1);
    OwnedVector e(1);
    ASSERT_EQ(trenchInverse(one, 1, B.get(), e.get(), 1e-9), statusSuccess);
    EXPECT_EQ(B[0][0], 1.0);
    EXPECT_TRUE(sameBits(e[0], one[0]));
    completeSymmetric(1, B.get());
    EXPECT_EQ(B[0][0], 1.0);

    EXPECT_EQ(trenchInverse(nullptr, 0, nullptr, nullptr, 1e-9), statusSuccess);
    EXPECT_EQ(trenchFill(nullptr, 1.0, 0, nullptr), statusSuccess);
    EXPECT_EQ(trenchInverse(nullptr, -3, nullptr, nullptr, 1e-9), statusNoMemory);
    EXPECT_EQ(trenchFill(nullptr, 1.0, -3, nullptr), statusNoMemory);
}
