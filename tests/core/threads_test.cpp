// SPDX-License-Identifier: BSD-3-Clause
// threads_test.cpp: the whole answers are the same to the bit for every thread count: 1, 2, 3, 7,
// every CPU, and more threads than some parts have work for, at orders around the order where the
// threads start, the completion's 32-element tiles and the fill's bands.
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "core/threads.h"
#include "core/toeplitz.h"
#include "tests/core/support.h"

namespace {

struct Answers {
    int status = -1;
    std::vector<double> inverse;
    double S = 0.0, L = 0.0;
    int qformStatus = -1;
};

Answers compute(const std::vector<double> &r, const std::vector<double> &z, int threads) {
    setCoreThreads(threads);
    const int n = static_cast<int>(r.size());
    Answers a;
    a.inverse.assign(static_cast<std::size_t>(n) * n, -1.0);
    a.status = toeplitzInverse(r.data(), n, 1e-12, a.inverse.data());
    a.qformStatus = toeplitzQuadraticForm(r.data(), n, z.data(), n, 1e-12, &a.S, &a.L);
    setCoreThreads(0);
    return a;
}

class Threads : public testing::Test {
protected:
    void TearDown() override { setCoreThreads(0); }
};

}  // namespace

TEST_F(Threads, EveryThreadCountGivesTheSameBits) {
    const int all = coreThreads();
    ASSERT_GE(all, 1);
    const int counts[] = {2, 3, 7, all, 40};
    const int orders[] = {parallelOrder - 1, parallelOrder, parallelOrder + 1, 415, 416, 417, 449, 511, 512, 513, 1001};
    support::Random random(21);
    for (const int n : orders) {
        const std::vector<double> r = support::autoregressive2(random.uniform(0.3, 0.9), -0.4, n);
        std::vector<double> z(n);
        for (double &v : z) v = random.uniform(-1.0, 1.0);
        const Answers one = compute(r, z, 1);
        ASSERT_EQ(one.status, statusSuccess) << n;
        ASSERT_EQ(one.qformStatus, statusSuccess) << n;
        for (const int threads : counts) {
            SCOPED_TRACE(testing::Message() << "n=" << n << ", threads=" << threads);
            const Answers many = compute(r, z, threads);
            EXPECT_EQ(many.status, one.status);
            EXPECT_EQ(std::memcmp(many.inverse.data(), one.inverse.data(), one.inverse.size() * sizeof(double)), 0);
            EXPECT_TRUE(support::sameBits(many.S, one.S)) << many.S << " " << one.S;
            EXPECT_TRUE(support::sameBits(many.L, one.L));
        }
    }
}

// A breakdown in the recursion stops everything before a thread starts: all zeros, as on one thread.
TEST_F(Threads, AFailureGivesZerosOnEveryThreadCount) {
    const int n = 2 * parallelOrder;
    std::vector<double> r = support::geometric(0.5, n);
    r[n / 2] = 0.9999;
    for (const int threads : {1, 3, coreThreads()}) {
        setCoreThreads(threads);
        std::vector<double> inverse(static_cast<std::size_t>(n) * n, -1.0);
        const int status = toeplitzInverse(r.data(), n, 1e-12, inverse.data());
        EXPECT_NE(status, statusSuccess) << threads;
        for (const double v : inverse) ASSERT_EQ(support::bits(v), 0u) << threads;
    }
}
