// SPDX-License-Identifier: BSD-3-Clause
// batch_test.cpp: toeplitzBatchLoglik and toeplitzBatchLoglikGrad: every value the one-series
// function's to the bit for every thread count and both ways of sharing the threads, per-series
// statuses with NaN values for the failing series, the misuse statuses, and the caller's thread count
// left as it was.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <vector>

#include "cases.h"
#include "stats/toeplitz_stats.h"

namespace {

// Checks the batch log-likelihood and its gradient against the one-series functions. panel fills a
// Panel with m autocovariance rows and m data rows of n values, stored end to end, so series i
// starts at i * n in both vectors. The tests then compare results bit for bit across thread
// counts, compare one shared row with the same row repeated, spoil chosen series to see their
// statuses, and try bad arguments and empty batches.
struct Panel {
    int m, n;
    std::vector<double> gammas, zs;  // m rows each
};

// Each series gets its own exponent, variance and seed, so a result stored under the wrong index
// shows up. The exponent stays below 0.95: for m = 4 it is 0.55, 0.65, 0.75 and 0.85.
Panel panel(int m, int n) {
    Panel p{m, n, {}, {}};
    for (int i = 0; i < m; ++i) {
        const std::vector<double> g = cases::fgn(0.55 + 0.4 * i / m, n, 1.0 + 0.1 * i);
        const std::vector<double> z = cases::series(n, 100 + static_cast<std::uint64_t>(i));
        p.gammas.insert(p.gammas.end(), g.begin(), g.end());
        p.zs.insert(p.zs.end(), z.begin(), z.end());
    }
    return p;
}

// Comparing bytes is stricter than ==, since 0.0 and -0.0 differ and identical NaNs match. The
// size test comes first so that memcmp stays inside both vectors.
bool sameBits(const std::vector<double> &a, const std::vector<double> &b) {
    return a.size() == b.size() && std::memcmp(a.data(), b.data(), a.size() * sizeof(double)) == 0;
}

TEST(Batch, EveryValueIsTheOneSeriesFunctions) {
    // Short series (a series per thread), and few long ones.
    for (const auto &[m, n] : {std::pair{40, 60}, std::pair{3, 700}, std::pair{1, 50}}) {
        SCOPED_TRACE(testing::Message() << m << " series of " << n);
        const Panel p = panel(m, n);
        // Auto may choose differently for the log-likelihood and for its gradient (each has its own
        // crossover), so each batch is held to its own one-series function.
        std::vector<double> want(m), wantGradValues(m), wantGrads(static_cast<std::size_t>(m) * n);
        // The reference values are computed once, before the loop changes the thread count, and
        // serve all four settings.
        for (int i = 0; i < m; ++i) {
            const double *g = &p.gammas[static_cast<std::size_t>(i) * n], *z = &p.zs[static_cast<std::size_t>(i) * n];
            ASSERT_EQ(toeplitzGaussianLoglikGrad(g, n, z, toeplitzMethodAuto, &wantGradValues[i],
                                                 &wantGrads[static_cast<std::size_t>(i) * n]),
                      toeplitzStatusSuccess);
            ASSERT_EQ(toeplitzGaussianLoglik(g, n, z, toeplitzMethodAuto, 0, &want[i]), toeplitzStatusSuccess);
        }
        // The list ends with 0, so that is the setting the later tests start from.
        for (const int threads : {1, 2, 4, 0}) {
            ASSERT_EQ(toeplitzSetCallThreads(threads), toeplitzStatusSuccess);
            std::vector<double> got(m), gradValues(m), grads(static_cast<std::size_t>(m) * n);
            // Starting at -1 makes an entry the call never writes differ from the expected
            // success.
            std::vector<int> statuses(m, -1);
            EXPECT_EQ(toeplitzBatchLoglik(p.gammas.data(), m, n, p.zs.data(), m, toeplitzMethodAuto, got.data(),
                                          statuses.data()),
                      toeplitzStatusSuccess);
            EXPECT_EQ(toeplitzBatchLoglikGrad(p.gammas.data(), m, n, p.zs.data(), m, toeplitzMethodAuto,
                                              gradValues.data(), grads.data(), nullptr),
                      toeplitzStatusSuccess);
            // A positive setting must read back unchanged after both batch calls; 0 names no
            // particular number, so there the expectation is read from the library.
            EXPECT_EQ(toeplitzThreads(), threads > 0 ? threads : toeplitzThreads());
            EXPECT_TRUE(sameBits(got, want)) << threads << " threads";
            EXPECT_TRUE(sameBits(gradValues, wantGradValues)) << threads << " threads";
            EXPECT_TRUE(sameBits(grads, wantGrads)) << threads << " threads";
            EXPECT_EQ(statuses, std::vector<int>(m, toeplitzStatusSuccess));
        }
    }
}

// One gamma row with m = 12 series must act like twelve copies of it. The panel's other rows
// differ from the first, so stepping through them by mistake would change the values.
TEST(Batch, ASharedRowIsEveryRow) {
    const Panel p = panel(12, 30);
    std::vector<double> tiled;
    for (int i = 0; i < p.m; ++i) tiled.insert(tiled.end(), p.gammas.begin(), p.gammas.begin() + p.n);
    std::vector<double> shared(p.m), each(p.m);
    ASSERT_EQ(
        toeplitzBatchLoglik(p.gammas.data(), 1, p.n, p.zs.data(), p.m, toeplitzMethodAuto, shared.data(), nullptr),
        toeplitzStatusSuccess);
    ASSERT_EQ(toeplitzBatchLoglik(tiled.data(), p.m, p.n, p.zs.data(), p.m, toeplitzMethodAuto, each.data(), nullptr),
              toeplitzStatusSuccess);
    EXPECT_TRUE(sameBits(shared, each));
}

TEST(Batch, FailingSeriesGetTheirStatusesAndNaN) {
    Panel p = panel(30, 8);
    p.zs[5 * 8 + 2] = NAN;   // series 5: not finite
    p.gammas[9 * 8] = -1.0;  // series 9: no variance
    // The leading 3 by 3 block has determinant 1 - 2 * 0.99^2 = -0.9602, so the failure comes from
    // the matrix although gamma[0] is positive.
    const double notPd[8] = {1.0, 0.99, 0.0, -0.99, 0.0, 0.0, 0.0, 0.0};
    std::memcpy(&p.gammas[20 * 8], notPd, sizeof notPd);  // series 20: not positive definite
    std::vector<double> values(30), grads(30 * 8);
    std::vector<int> statuses(30);
    // Series 5, 9 and 20 fail in different ways; the return value must be that of the lowest
    // index, whatever order the threads finish in.
    EXPECT_EQ(toeplitzBatchLoglikGrad(p.gammas.data(), 30, 8, p.zs.data(), 30, toeplitzMethodAuto, values.data(),
                                      grads.data(), statuses.data()),
              toeplitzStatusNotFinite);  // the first failing series' status
    for (int i = 0; i < 30; ++i) {
        const int want = i == 5    ? toeplitzStatusNotFinite
                         : i == 9  ? toeplitzStatusNotPositive
                         : i == 20 ? toeplitzStatusNotPositiveDefinite
                                   : 0;
        EXPECT_EQ(statuses[i], want) << "series " << i;
        EXPECT_EQ(std::isnan(values[i]), want != 0) << "series " << i;
        // Only the last of a series' eight gradient entries is looked at, which for series 5 is
        // index 47.
        EXPECT_EQ(std::isnan(grads[i * 8 + 7]), want != 0) << "series " << i;
    }
}

TEST(Batch, MisuseAndEmptyBatches) {
    const Panel p = panel(4, 5);
    // The 7s make the final check meaningful: a zero there must have been written by a call.
    double values[4] = {7, 7, 7, 7}, grads[20];
    const double *g = p.gammas.data(), *z = p.zs.data();
    // The calls run while the array is being initialized, in the order listed, and got stores
    // their results. The empty series case must stay the last to write values, because the zeros
    // checked at the end are its output.
    struct Case {
        const char *what;
        int status;
        int got;
    } cases[] = {
        {"negative m", toeplitzStatusInvalidArgument, toeplitzBatchLoglik(g, 1, 5, z, -1, 0, values, nullptr)},
        {"negative n", toeplitzStatusInvalidArgument, toeplitzBatchLoglik(g, 1, -5, z, 4, 0, values, nullptr)},
        {"3 rows of gamma for 4 series", toeplitzStatusInvalidArgument,
         toeplitzBatchLoglik(g, 3, 5, z, 4, 0, values, nullptr)},
        {"unknown method", toeplitzStatusInvalidArgument, toeplitzBatchLoglik(g, 4, 5, z, 4, 7, values, nullptr)},
        {"no zs", toeplitzStatusInvalidArgument, toeplitzBatchLoglik(g, 4, 5, nullptr, 4, 0, values, nullptr)},
        {"no values", toeplitzStatusInvalidArgument, toeplitzBatchLoglik(g, 4, 5, z, 4, 0, nullptr, nullptr)},
        {"no grads", toeplitzStatusInvalidArgument,
         toeplitzBatchLoglikGrad(g, 4, 5, z, 4, 0, values, nullptr, nullptr)},
        {"no series", toeplitzStatusSuccess,
         toeplitzBatchLoglikGrad(nullptr, 1, 5, nullptr, 0, 0, nullptr, nullptr, nullptr)},
        {"empty series", toeplitzStatusSuccess,
         toeplitzBatchLoglikGrad(nullptr, 4, 0, nullptr, 4, 0, values, grads, nullptr)},
    };
    for (const Case &c : cases) EXPECT_EQ(c.got, c.status) << c.what;
    for (const double v : values) EXPECT_EQ(v, 0.0);  // the log-likelihood of an empty series
}

}  // namespace
