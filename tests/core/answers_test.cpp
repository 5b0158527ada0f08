// SPDX-License-Identifier: BSD-3-Clause
// answers_test.cpp: the two whole answers, toeplitzInverse and toeplitzQuadraticForm: the known
// small cases and every status, the caller's storage overwritten whatever it held, the bits of the
// literal reference (recursion, fill, completion, then the ascending sums) for many orders (those
// around the strips of w and the order where threads start among them), and the
// summing orders of the three sums.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <vector>

#include "core/toeplitz_steps.h"
#include "tests/core/reference.h"
#include "tests/core/support.h"

using support::bits;
using support::sameBits;

namespace {

constexpr double eps = 1e-9;
constexpr double stale = -777.5;  // what the caller's storage holds before a call

struct InverseCase {
    const char *name;
    std::vector<double> r;
    double EPS;
    int status;
    std::vector<double> inverse;  // row by row; empty: all zeros
};

// The literal reference: the inverse, and S and L with the sums written out in ascending order.
int referenceQuadraticForm(const std::vector<double> &r, const std::vector<double> &z, double EPS, double &S,
                           double &L) {
    const int n = static_cast<int>(r.size());
    reference::Dense B(n);
    std::vector<double> e(n);
    S = L = 0.0;
    const int status = reference::inverse(r.data(), n, B, e.data(), EPS);
    if (status != statusSuccess) return status;
    reference::complete(n, B);
    double logDet = 0.0;
    for (int k = 1; k < n; ++k) logDet = logDet + std::log(e[k]);
    double sum = 0.0;
    for (int i = 0; i < n; ++i) {
        double w = 0.0;
        for (int j = 0; j < n; ++j) w = w + B.at(j, i) * z[j];
        sum = sum + w * z[i];
    }
    S = sum;
    L = logDet;
    return statusSuccess;
}

}  // namespace

TEST(Answers, InverseOfSmallOrdersAndEveryStatus) {
    const InverseCase cases[] = {
        {"two", {1.0, 0.5}, eps, statusSuccess, {4.0 / 3.0, -2.0 / 3.0, -2.0 / 3.0, 4.0 / 3.0}},
        {"r[0] not 1", {1.5, 0.5}, eps, statusNotNormalised, {}},
        {"singular", {1.0, 1.0}, eps, statusBreakdown, {}},
        {"negative EPS", {1.0, 0.5, 0.25}, -1.0, statusNotNormalised, {}},
        {"breaks down at order 2", {1.0, 0.9, 0.5}, 0.1, statusBreakdown, {}},
        {"order 1", {1.0}, eps, statusSuccess, {1.0}},
    };
    for (const InverseCase &c : cases) {
        SCOPED_TRACE(c.name);
        const int n = static_cast<int>(c.r.size());
        std::vector<double> inverse(static_cast<std::size_t>(n) * n + 1, stale);
        EXPECT_EQ(toeplitzInverse(c.r.data(), n, c.EPS, inverse.data()), c.status);
        for (int k = 0; k < n * n; ++k) {
            const double want = c.inverse.empty() ? 0.0 : c.inverse[k];
            EXPECT_TRUE(sameBits(inverse[k], want)) << k << ": " << inverse[k];
        }
        EXPECT_EQ(inverse[n * n], stale) << "written beyond n * n";
    }
}

TEST(Answers, InverseTouchesNothingForOrdersWithoutElementsOrAMisuse) {
    const double r[] = {1.0, 0.5};
    double cell = stale;
    EXPECT_EQ(toeplitzInverse(nullptr, 0, eps, &cell), statusSuccess);
    EXPECT_EQ(toeplitzInverse(nullptr, -1, eps, &cell), statusInvalidArgument);
    EXPECT_EQ(toeplitzInverse(r, -1000, eps, &cell), statusInvalidArgument);
    EXPECT_EQ(toeplitzInverse(nullptr, 2, eps, &cell), statusInvalidArgument);
    EXPECT_EQ(toeplitzInverse(r, 2, eps, nullptr), statusInvalidArgument);
    EXPECT_EQ(cell, stale);
    // An order whose n * n doubles no storage holds is still a matter of memory.
    EXPECT_EQ(toeplitzInverse(r, 2000000000, eps, &cell), statusNoMemory);
    EXPECT_EQ(cell, stale);
}

// Every element of the reference, to the bit, whatever the storage held, for orders that cover the
// completion's tiles and rows that succeed or break down.
TEST(Answers, InverseHasTheBitsOfTheReference) {
    support::Random random(11);
    std::vector<int> orders;
    for (int n = 2; n <= 70; ++n) orders.push_back(n);  // the reference starts at order 2
    for (const int n : {127, 128, 129, 255, 256, 257, 500}) orders.push_back(n);
    for (const int n : orders) {
        for (const bool breakdown : {false, true}) {
            SCOPED_TRACE(testing::Message() << "n=" << n << (breakdown ? " breaking down" : ""));
            std::vector<double> r = support::geometric(random.uniform(-0.95, 0.95), n);
            if (breakdown && n > 2) r[n / 2] = 0.999;
            std::vector<double> e(n);
            reference::Dense want(n);
            const int status = reference::inverse(r.data(), n, want, e.data(), eps);
            if (status == statusSuccess) reference::complete(n, want);
            std::vector<double> got(static_cast<std::size_t>(n) * n, stale);
            ASSERT_EQ(toeplitzInverse(r.data(), n, eps, got.data()), status);
            for (std::size_t k = 0; k < got.size(); ++k)
                ASSERT_TRUE(sameBits(got[k], status == statusSuccess ? want.values[k] : 0.0)) << k;
        }
    }
}

struct QuadraticCase {
    const char *name;
    std::vector<double> r, z;
    int status;
    double S, L;
};

TEST(Answers, QuadraticFormOfSmallOrdersAndEveryStatus) {
    const QuadraticCase cases[] = {
        {"two", {1.0, 0.5}, {1.0, 1.0}, statusSuccess, 4.0 / 3.0 - 2.0 / 3.0 - 2.0 / 3.0 + 4.0 / 3.0, std::log(0.75)},
        {"z zero", {1.0, 0.5}, {0.0, 0.0}, statusSuccess, 0.0, std::log(0.75)},
        {"lengths differ", {1.0, 0.5}, {1.0}, statusLengthMismatch, 0.0, 0.0},
        {"empty r", {}, {1.0}, statusLengthMismatch, 0.0, 0.0},
        {"lengths first", {2.0, 0.5}, {1.0}, statusLengthMismatch, 0.0, 0.0},
        {"r[0] not 1", {2.0, 0.5}, {1.0, 2.0}, statusNotNormalised, 0.0, 0.0},
        {"singular", {1.0, 1.0}, {1.0, 2.0}, statusBreakdown, 0.0, 0.0},
        {"order 1", {1.0}, {3.0}, statusSuccess, 9.0, 0.0},
        {"order 0", {}, {}, statusSuccess, 0.0, 0.0},
    };
    for (const QuadraticCase &c : cases) {
        SCOPED_TRACE(c.name);
        double S = stale, L = stale;
        const int n = static_cast<int>(c.r.size()), m = static_cast<int>(c.z.size());
        EXPECT_EQ(toeplitzQuadraticForm(c.r.data(), n, c.z.data(), m, eps, &S, &L), c.status);
        EXPECT_DOUBLE_EQ(S, c.S);
        EXPECT_TRUE(sameBits(L, c.L)) << L;
        if (c.status != statusSuccess) {
            EXPECT_EQ(bits(S) | bits(L), 0u) << "zeros after a failure";
        }
    }
}

// A misuse is statusInvalidArgument: a negative length, a missing array, a missing output (then
// nothing at all is written).
TEST(Answers, QuadraticFormRefusesAMisuse) {
    const double r[] = {1.0, 0.5}, z[] = {1.0, 1.0};
    struct Misuse {
        const char *name;
        const double *r;
        int n;
        const double *z;
        int m;
    };
    const Misuse misuses[] = {
        {"negative lengths", r, -1, z, -1},
        {"negative lengths, no arrays", nullptr, -7, nullptr, -7},
        {"no r", nullptr, 2, z, 2},
        {"no z", r, 2, nullptr, 2},
    };
    for (const Misuse &c : misuses) {
        SCOPED_TRACE(c.name);
        double S = stale, L = stale;
        EXPECT_EQ(toeplitzQuadraticForm(c.r, c.n, c.z, c.m, eps, &S, &L), statusInvalidArgument);
        EXPECT_EQ(bits(S) | bits(L), 0u);
    }
    double S = stale;
    EXPECT_EQ(toeplitzQuadraticForm(r, 2, z, 2, eps, &S, nullptr), statusInvalidArgument);
    EXPECT_EQ(toeplitzQuadraticForm(r, 2, z, 2, eps, nullptr, &S), statusInvalidArgument);
    EXPECT_EQ(S, stale);
    // Lengths that differ are tested before the sign of either.
    EXPECT_EQ(toeplitzQuadraticForm(r, 2, z, -1, eps, &S, &S), statusLengthMismatch);
}

// Every input is read before an output is written: S and logDet inside z (or r) give the bits of the
// same call with separate outputs, for orders below and above the one where threads start.
TEST(Answers, QuadraticFormOutputsMayAliasItsInputs) {
    support::Random random(13);
    for (const int n : {2, 3, 17, 400}) {
        SCOPED_TRACE(testing::Message() << "n=" << n);
        const std::vector<double> r = support::autoregressive2(0.6, -0.3, n);
        std::vector<double> z(n);
        for (double &v : z) v = random.uniform(-1.0, 1.0);
        double wantS = stale, wantL = stale;
        ASSERT_EQ(toeplitzQuadraticForm(r.data(), n, z.data(), n, eps, &wantS, &wantL), statusSuccess);

        std::vector<double> inZ = z;
        ASSERT_EQ(toeplitzQuadraticForm(r.data(), n, inZ.data(), n, eps, &inZ[0], &inZ[1]), statusSuccess);
        EXPECT_TRUE(sameBits(inZ[0], wantS) && sameBits(inZ[1], wantL)) << inZ[0] << " " << inZ[1];

        std::vector<double> turned = z;  // logDet before S, at the end of z
        ASSERT_EQ(toeplitzQuadraticForm(r.data(), n, turned.data(), n, eps, &turned[n - 1], &turned[0]), statusSuccess);
        EXPECT_TRUE(sameBits(turned[n - 1], wantS) && sameBits(turned[0], wantL));

        std::vector<double> inR = r;
        ASSERT_EQ(toeplitzQuadraticForm(inR.data(), n, z.data(), n, eps, &inR[0], &inR[n - 1]), statusSuccess);
        EXPECT_TRUE(sameBits(inR[0], wantS) && sameBits(inR[n - 1], wantL));
    }
}

// z is not tested: a NaN or an infinity gives statusSuccess with the S that the sums make of it, and
// the log-determinant of r (which z does not touch).
TEST(Answers, QuadraticFormOfANonFiniteZIsWhatTheSumsGive) {
    constexpr double inf = std::numeric_limits<double>::infinity();
    const double nan = std::numeric_limits<double>::quiet_NaN();
    const std::vector<double> r = {1.0, 0.5, 0.25};
    double finiteS = 0.0, L = 0.0;
    const std::vector<double> ones = {1.0, 1.0, 1.0};
    ASSERT_EQ(toeplitzQuadraticForm(r.data(), 3, ones.data(), 3, eps, &finiteS, &L), statusSuccess);
    struct NonFinite {
        const char *name;
        std::vector<double> z;
    };
    const NonFinite cases[] = {
        {"NaN first", {nan, 1.0, 1.0}}, {"NaN last", {1.0, 1.0, nan}},         {"+inf", {1.0, inf, 1.0}},
        {"-inf", {-inf, 1.0, 1.0}},     {"both infinities", {inf, 1.0, -inf}},
    };
    for (const NonFinite &c : cases) {
        SCOPED_TRACE(c.name);
        double S = stale, gotL = stale, wantS = 0.0, wantL = 0.0;
        EXPECT_EQ(toeplitzQuadraticForm(r.data(), 3, c.z.data(), 3, eps, &S, &gotL), statusSuccess);
        EXPECT_FALSE(std::isfinite(S)) << S;
        ASSERT_EQ(referenceQuadraticForm(r, c.z, eps, wantS, wantL), statusSuccess);
        EXPECT_EQ(std::isnan(S), std::isnan(wantS)) << S << " " << wantS;
        if (!std::isnan(S)) {
            EXPECT_EQ(S, wantS);
        }
        EXPECT_TRUE(sameBits(gotL, L));
    }
    // Order 1: S = z[0] * z[0] exactly, so an infinity gives +inf.
    const double one = 1.0;
    for (const double z : {inf, -inf}) {
        double S = 0.0, gotL = stale;
        EXPECT_EQ(toeplitzQuadraticForm(&one, 1, &z, 1, eps, &S, &gotL), statusSuccess);
        EXPECT_EQ(S, inf);
        EXPECT_EQ(gotL, 0.0);
    }
}

TEST(Answers, QuadraticFormHasTheBitsOfTheReference) {
    support::Random random(12);
    for (const int n : {2, 3, 4, 5, 17, 32, 33, 63, 64, 65, 100, 128, 129, 257, 383, 384, 385, 1000}) {
        for (const double EPS : {eps, 0.3}) {
            SCOPED_TRACE(testing::Message() << "n=" << n << " EPS=" << EPS);
            const std::vector<double> r = support::autoregressive2(random.uniform(0.2, 0.9), -0.3, n);
            std::vector<double> z(n);
            for (double &v : z) v = random.uniform(-1.0, 1.0);
            double wantS = 0.0, wantL = 0.0, S = stale, L = stale;
            const int status = referenceQuadraticForm(r, z, EPS, wantS, wantL);
            ASSERT_EQ(toeplitzQuadraticForm(r.data(), n, z.data(), n, EPS, &S, &L), status);
            EXPECT_TRUE(sameBits(S, wantS)) << S << " " << wantS;
            EXPECT_TRUE(sameBits(L, wantL)) << L << " " << wantL;
        }
    }
}

TEST(Answers, SumsRunFromZeroInAscendingOrder) {
    // 1e16 + 1 rounds back to 1e16, so only the ascending order gives 0 here.
    const double big[] = {1e16, 1.0, -1e16};
    const double ones[] = {1.0, 1.0, 1.0};
    EXPECT_EQ(dotProduct(3, big, ones), 0.0);
    EXPECT_EQ(dotProduct(0, big, ones), 0.0);
    EXPECT_EQ(dotProduct(-1, big, ones), 0.0);

    const double e[] = {123.0, std::exp(1.0), std::exp(2.0)};
    EXPECT_EQ(logDeterminant(3, e), std::log(e[1]) + std::log(e[2]));  // e[0] is left out
    EXPECT_EQ(logDeterminant(1, e), 0.0);
    EXPECT_EQ(logDeterminant(0, e), 0.0);

    // w[i] runs down column i of B: B[0][i] z[0] + B[1][i] z[1] + B[2][i] z[2].
    double rows[3][3] = {{1e16, 0.0, 2.0}, {1.0, 1.0, 0.0}, {-1e16, 0.0, 3.0}};
    double *B[3] = {rows[0], rows[1], rows[2]};
    double w[3] = {7.0, 7.0, 7.0};
    inverseTimesVector(3, ones, B, w);
    EXPECT_EQ(w[0], 0.0);
    EXPECT_EQ(w[1], 1.0);
    EXPECT_EQ(w[2], 5.0);
    double untouched = 7.0;
    inverseTimesVector(0, ones, B, &untouched);
    EXPECT_EQ(untouched, 7.0);
}
