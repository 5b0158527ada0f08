// SPDX-License-Identifier: BSD-3-Clause
// levinson_test.cpp: the recursion on small rows with known results, at the edges of the tolerance
// (strict test of r[0], non-strict floor for the errors, NaN on either side), and on orders 0 and 1.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <vector>

#include "core/toeplitz_steps.h"
#include "tests/core/support.h"

using support::sameBits;

namespace {

constexpr double sentinel = -123.25;  // marks output storage that must stay unwritten
const double qnan = std::numeric_limits<double>::quiet_NaN();

// What one run wrote: the status, all of a and e (sentinel where unwritten), and x.
struct Outcome {
    int status;
    std::vector<double> a, e;
    double x;
};

Outcome run(const std::vector<double> &r, double EPS) {
    const int n = static_cast<int>(r.size());
    Outcome out{0, std::vector<double>(n > 1 ? n - 1 : 0, sentinel), std::vector<double>(n, sentinel), sentinel};
    out.status = levinsonRecursion(r.data(), n, out.a.data(), out.e.data(), &out.x, EPS);
    return out;
}

}  // namespace

// Rows whose coefficients and errors are known in closed form, to within a few rounding errors.
TEST(Levinson, KnownRows) {
    struct Case {
        const char *name;
        std::vector<double> r, a, e;
    };
    const Case cases[] = {
        {"two", {1, 0.5}, {0.5}, {1, 0.75}},
        {"flat3", {1, 0.5, 0.5}, {1.0 / 3, 1.0 / 3}, {1, 0.75, 2.0 / 3}},
        {"flat4", {1, 0.5, 0.5, 0.5}, {0.25, 0.25, 0.25}, {1, 0.75, 2.0 / 3, 0.625}},
        {"half", {1, 0.5, 0.25}, {0.5, 0}, {1, 0.75, 0.75}},
        {"ar1+", support::geometric(0.3, 8), {0.3, 0, 0, 0, 0, 0, 0}, std::vector<double>(8, 0.91)},
        {"ar1-", support::geometric(-0.6, 8), {-0.6, 0, 0, 0, 0, 0, 0}, std::vector<double>(8, 0.64)},
        {"ar1 near 1", support::geometric(0.9, 6), {0.9, 0, 0, 0, 0}, std::vector<double>(6, 0.19)},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        const Outcome out = run(c.r, 1e-9);
        ASSERT_EQ(out.status, statusSuccess);
        for (std::size_t m = 0; m < c.a.size(); ++m) EXPECT_NEAR(out.a[m], c.a[m], 1e-14) << m;
        EXPECT_TRUE(sameBits(out.e[0], c.r[0]));
        for (std::size_t i = 1; i < c.e.size(); ++i) EXPECT_NEAR(out.e[i], c.e[i], 1e-14) << i;
        EXPECT_TRUE(sameBits(out.x, out.e.back()));
    }
}

// r[k] = 0.5^k is exact in binary, and so is every step of its recursion.
TEST(Levinson, HalfPowersAreExact) {
    const Outcome out = run({1, 0.5, 0.25}, 1e-9);
    ASSERT_EQ(out.status, statusSuccess);
    EXPECT_EQ(out.a, (std::vector<double>{0.5, 0.0}));
    EXPECT_EQ(out.e, (std::vector<double>{1.0, 0.75, 0.75}));
    EXPECT_EQ(out.x, 0.75);
}

// Where the two tolerance tests fall: which status, and which prefix of e was written.
TEST(Levinson, ToleranceEdges) {
    struct Case {
        const char *name;
        std::vector<double> r;
        double EPS;
        int status;
        int eWritten;  // e[0 .. eWritten - 1] written, the rest untouched
    };
    const double above075 = std::nextafter(0.75, 1.0);
    const Case cases[] = {
        {"error equal to EPS passes", {1, 0.5}, 0.75, statusSuccess, 2},
        {"EPS one ulp above the error", {1, 0.5}, above075, statusBreakdown, 2},
        {"|r0 - 1| equal to EPS passes", {1.5, 0.5}, 0.5, statusSuccess, 2},
        {"1.05 - 1 rounds above 0.05", {1.05, 0.5}, 0.05, statusNotNormalised, 0},
        {"negative EPS", {1, 0.5}, -1e-9, statusNotNormalised, 0},
        {"tiny negative EPS, exact r0", {1, 0}, -1e-300, statusNotNormalised, 0},
        {"NaN EPS is not normalised", {1, 0.5, 0.2}, qnan, statusNotNormalised, 0},
        {"NaN r0 is not normalised", {qnan, 0.5}, 1e-12, statusNotNormalised, 0},
        {"NaN r0 and EPS", {qnan, 0.5, 0.2}, qnan, statusNotNormalised, 0},
        {"|r1| > 1", {1, 1.5}, 0.0, statusBreakdown, 2},
        {"|r1| > 1 with negative lag", {1, -1.25, 0.3}, 1e-9, statusBreakdown, 2},
        {"second order negative", {1, 0.9, 0.5}, 0.1, statusBreakdown, 3},
        {"NaN in r1", {1, qnan, 0.2}, 1e-9, statusBreakdown, 2},
        {"NaN in r2", {1, 0.5, qnan, 0.1}, 1e-9, statusBreakdown, 3},
        {"NaN in r3", {1, 0.5, 0.2, qnan}, 1e-9, statusBreakdown, 4},
        {"EPS 0, |r1| = 1, n = 2: a zero error breaks down", {1, 1}, 0.0, statusBreakdown, 2},
        {"EPS 0, r1 = -1, n = 2", {1, -1}, 0.0, statusBreakdown, 2},
        {"negative zero EPS, zero error", {1, 1}, -0.0, statusBreakdown, 2},
        {"EPS 0, |r1| = 1, n = 3: stops at the zero", {1, 1, 0.5}, 0.0, statusBreakdown, 2},
        {"EPS 0, zero error then more orders", {1, -1, 1, -1}, 0.0, statusBreakdown, 2},
        {"EPS 0, zero error at order 2", {1, 0.5, -0.5}, 0.0, statusBreakdown, 3},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        const Outcome out = run(c.r, c.EPS);
        EXPECT_EQ(out.status, c.status);
        for (int i = 0; i < static_cast<int>(c.r.size()); ++i) {
            EXPECT_EQ(sameBits(out.e[i], sentinel), i >= c.eWritten) << "e[" << i << "]";
        }
        // a and x are written only on success.
        const bool success = c.status == statusSuccess;
        for (double v : out.a) EXPECT_EQ(sameBits(v, sentinel), !success);
        EXPECT_EQ(sameBits(out.x, sentinel), !success);
        if (c.eWritten > 0) {
            EXPECT_TRUE(sameBits(out.e[0], c.r[0]));
        }
    }
}

TEST(Levinson, FailingValuesAreReportedAsTheyCame) {
    // e[2] of (1, 0.9, 0.5): (1 - k^2) * 0.19 with k = (0.5 - 0.81) / 0.19, which is negative.
    const Outcome second = run({1, 0.9, 0.5}, 0.1);
    EXPECT_LT(second.e[2], 0.0);
    EXPECT_NEAR(second.e[1], 0.19, 1e-15);
    // A zero error is a breakdown whatever EPS is: no later order divides by it.
    const Outcome zero = run({1, 1, 0.5}, 0.0);
    EXPECT_EQ(zero.status, statusBreakdown);
    EXPECT_EQ(zero.e[1], 0.0);
    EXPECT_TRUE(sameBits(zero.e[2], sentinel));
    // With n = 2 the zero error would be the final one, which the inverse divides by.
    const Outcome last = run({1, -1}, 0.0);
    EXPECT_EQ(last.status, statusBreakdown);
    EXPECT_EQ(last.e[1], 0.0);
    EXPECT_TRUE(sameBits(last.x, sentinel));
    // A NaN in r[1] makes the error of order 1 NaN.
    EXPECT_TRUE(std::isnan(run({1, qnan, 0.2}, 1e-9).e[1]));
    EXPECT_TRUE(std::isnan(run({1, 0.5, qnan, 0.1}, 1e-9).e[2]));
    EXPECT_EQ(run({1, 0.5}, std::nextafter(0.75, 1.0)).e[1], 0.75);
}

// From order 1 on only 1 stands for r[0]: an r[0] off by no more than EPS changes e[0] alone.
TEST(Levinson, OnlyE0SeesR0) {
    struct Case {
        const char *name;
        double r0, EPS;
    };
    const Case cases[] = {
        {"within EPS", 1.001, 0.01}, {"below within EPS", 0.995, 0.01}, {"exactly EPS away", 1.5, 0.5}};
    const std::vector<double> base = {1, 0.5, 0.2, 0.1};
    const Outcome want = run(base, 1e-9);
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<double> r = base;
        r[0] = c.r0;
        const Outcome out = run(r, c.EPS);
        ASSERT_EQ(out.status, statusSuccess);
        EXPECT_TRUE(sameBits(out.e[0], c.r0));
        for (std::size_t i = 1; i < r.size(); ++i) EXPECT_TRUE(sameBits(out.e[i], want.e[i])) << i;
        for (std::size_t m = 0; m < want.a.size(); ++m) EXPECT_TRUE(sameBits(out.a[m], want.a[m])) << m;
        EXPECT_TRUE(sameBits(out.x, want.x));
    }
}

// n = 2: a[0] = r[1], e = (r[0], 1 - r[1]^2), x = e[1].
TEST(Levinson, OrderTwo) {
    for (const double r1 : {0.0, 0.3, -0.7, 0.999, -0.5}) {
        const Outcome out = run({1, r1}, 1e-9);
        ASSERT_EQ(out.status, statusSuccess) << r1;
        EXPECT_TRUE(sameBits(out.a[0], r1));
        EXPECT_TRUE(sameBits(out.e[1], 1.0 - r1 * r1));
        EXPECT_TRUE(sameBits(out.x, out.e[1]));
    }
}

// n = 1 is the 1 x 1 matrix (1): e[0] = r[0], and the final error is that of order 0, exactly 1.
TEST(Levinson, OrderOne) {
    struct Case {
        double r0, EPS;
        int status;
    };
    const Case cases[] = {{1.0, 1e-9, statusSuccess},       {1.0 + 1e-12, 1e-9, statusSuccess},
                          {1.5, 0.5, statusSuccess},        {qnan, 1e-9, statusNotNormalised},
                          {1.0, qnan, statusNotNormalised}, {1.0, 2.0, statusSuccess},
                          {1.5, 0.1, statusNotNormalised},  {1.0, -1.0, statusNotNormalised}};
    for (const Case &c : cases) {
        double e0 = sentinel, x = sentinel;
        const int status = levinsonRecursion(&c.r0, 1, nullptr, &e0, &x, c.EPS);
        EXPECT_EQ(status, c.status) << c.r0 << " " << c.EPS;
        if (c.status == statusSuccess) {
            EXPECT_TRUE(sameBits(e0, c.r0));
            EXPECT_EQ(x, 1.0);
        } else {
            EXPECT_EQ(e0, sentinel);
            EXPECT_EQ(x, sentinel);
        }
    }
}

// n = 0 reads and writes nothing; a negative order is refused the same way without a touch.
TEST(Levinson, EmptyAndNegativeOrders) {
    double x = sentinel;
    EXPECT_EQ(levinsonRecursion(nullptr, 0, nullptr, nullptr, &x, 1e-9), statusSuccess);
    EXPECT_EQ(x, sentinel);
    EXPECT_EQ(levinsonRecursion(nullptr, -1, nullptr, nullptr, &x, 1e-9), statusNoMemory);
    EXPECT_EQ(levinsonRecursion(nullptr, -1000, nullptr, nullptr, nullptr, 1e-9), statusNoMemory);
    EXPECT_EQ(x, sentinel);
}
