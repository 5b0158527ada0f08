// SPDX-License-Identifier: BSD-3-Clause
// reference_test.cpp: the core's routines against the literal algorithms of reference.cpp, bit for
// bit, over every order from 2 to 300 and a few larger ones, for rows that succeed and rows that
// break down at some order.
#include <gtest/gtest.h>

#include <functional>
#include <vector>

#include "core/toeplitz_steps.h"
#include "tests/core/reference.h"
#include "tests/core/support.h"

using support::OwnedMatrix;
using support::OwnedVector;
using support::sameBits;

namespace {

constexpr int maxDenseOrder = 300;
const int largerOrders[] = {511, 512, 513, 1000, 1024};

using RowMaker = std::function<std::vector<double>(int n, support::Random &)>;

// Runs the recursion, the assembly and the completion both ways and compares every output.
void compareAt(const std::vector<double> &r, double EPS) {
    const int n = static_cast<int>(r.size());
    SCOPED_TRACE(testing::Message() << "n=" << n);

    std::vector<double> aRef(n - 1, 0.0), eRef(n, 0.0), aGot(n - 1, 0.0), eGot(n, 0.0);
    double xRef = 0.0, xGot = 0.0;
    const int statusRef = reference::levinson(r.data(), n, aRef.data(), eRef.data(), &xRef, EPS);
    ASSERT_EQ(levinsonRecursion(r.data(), n, aGot.data(), eGot.data(), &xGot, EPS), statusRef);
    for (int i = 0; i < n; ++i) ASSERT_TRUE(sameBits(eGot[i], eRef[i])) << "e[" << i << "]";
    for (int m = 0; m < n - 1; ++m) ASSERT_TRUE(sameBits(aGot[m], aRef[m])) << "a[" << m << "]";
    ASSERT_TRUE(sameBits(xGot, xRef));

    reference::Dense want(n);
    OwnedMatrix B(n, n);
    OwnedVector e(n);
    ASSERT_EQ(trenchInverse(r.data(), n, B.get(), e.get(), EPS), statusRef);
    if (statusRef == statusSuccess) {
        ASSERT_EQ(reference::inverse(r.data(), n, want, eRef.data(), EPS), statusSuccess);
        reference::complete(n, want);
        completeSymmetric(n, B.get());
    }
    for (int i = 0; i < n; ++i)
        for (int j = 0; j < n; ++j) ASSERT_TRUE(sameBits(B[i][j], want.at(i, j))) << i << "," << j;
}

void compareFamily(const RowMaker &make, double EPS, std::uint64_t seed) {
    support::Random random(seed);
    for (int n = 2; n <= maxDenseOrder; ++n) {
        compareAt(make(n, random), EPS);
        if (testing::Test::HasFatalFailure()) return;
    }
    for (const int n : largerOrders) {
        compareAt(make(n, random), EPS);
        if (testing::Test::HasFatalFailure()) return;
    }
}

// A random moving average of order up to 8: positive semi-definite, usually well conditioned.
std::vector<double> randomMovingAverage(int n, support::Random &random) {
    std::vector<double> b(1 + static_cast<int>(random.uniform(0, 8)));
    for (double &c : b) c = random.uniform(-1, 1);
    return support::movingAverage(b, n);
}

// Random lags decaying like 1/k: many of these break down at some order, some succeed.
std::vector<double> randomDecaying(int n, support::Random &random) {
    std::vector<double> r(n);
    r[0] = 1.0 + random.uniform(-1e-3, 1e-3);
    for (int k = 1; k < n; ++k) r[k] = random.uniform(-0.9, 0.9) / k;
    return r;
}

}  // namespace

TEST(Reference, Geometric) {
    const auto row = [](int n, support::Random &random) { return support::geometric(random.uniform(-0.95, 0.95), n); };
    compareFamily(row, 1e-12, 1);
}

TEST(Reference, MovingAverage) { compareFamily(randomMovingAverage, 1e-12, 2); }

TEST(Reference, RandomDecayingWithBreakdowns) { compareFamily(randomDecaying, 1e-2, 3); }

TEST(Reference, RandomDecayingToleranceZero) { compareFamily(randomDecaying, 0.0, 4); }

TEST(Reference, AutoregressiveAndDensity) {
    const auto ar2 = [](int n, support::Random &) { return support::autoregressive2(0.5, -0.3, n); };
    compareFamily(ar2, 1e-12, 5);
    compareFamily([](int n, support::Random &) { return support::besselDensity(n); }, 1e-12, 6);
}

TEST(Reference, NearlySingular) {
    compareFamily([](int n, support::Random &) { return support::gaussianKernel(2.0, n); }, 1e-300, 7);
}
