// SPDX-License-Identifier: BSD-3-Clause
// superfast_test.cpp: the superfast path against an O(n^2) Levinson reference in long double, over a
// table of rows and of orders around the recursion's split points (ranges of 64 orders run directly;
// the transforms are powers of two and their neighbours); the gradient against central differences
// and a dense inverse; a breakdown; the same bits for one thread and four.
#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <thread>
#include <string>
#include <vector>

#include "core/threads.h"
#include "core/toeplitz.h"
#include "stats/toeplitz_stats.h"
#include "stats/toolkit.h"
#include "superfast/superfast.h"

namespace {

using Row = std::function<double(int)>;

struct RowCase {
    const char *name;
    Row gamma;
    double tolerance;  // the relative agreement expected of every value (well-conditioned rows)
};

double fgn(double H, int k) {
    const double h2 = 2.0 * H, x = static_cast<double>(k);
    return 0.5 * (std::pow(std::fabs(x + 1.0), h2) - 2.0 * std::pow(x, h2) + std::pow(std::fabs(x - 1.0), h2));
}

const std::vector<RowCase> &rows() {
    static const std::vector<RowCase> table = {
        {"fgn07", [](int k) { return fgn(0.7, k); }, 1e-12},
        {"fgn09", [](int k) { return fgn(0.9, k); }, 1e-11},
        {"ar1_09", [](int k) { return 2.5 * std::pow(0.9, k); }, 1e-11},
        {"ma1_05", [](int k) { return k == 0   ? 1.25
                                      : k == 1 ? 0.5
                                               : 0.0; }, 1e-12},
        {"damped", [](int k) { return std::exp(-0.05 * k) * std::cos(0.3 * k) / (1.0 + 0.01 * k); }, 1e-10},
    };
    return table;
}

const std::vector<int> orders = {1,   2,   3,   63,  64,  65,  66,   67,   127,  128,
                                 129, 130, 131, 255, 256, 257, 1023, 1024, 1025, 2049};

std::vector<double> makeRow(const Row &row, int n) {
    std::vector<double> g(static_cast<std::size_t>(n));
    for (int k = 0; k < n; ++k) g[static_cast<std::size_t>(k)] = row(k);
    return g;
}

std::vector<double> series(int n, unsigned seed) {
    std::vector<double> z(static_cast<std::size_t>(n));
    unsigned long long s = 0x9E3779B97F4A7C15ull * (seed + 1);
    for (auto &v : z) {
        s = s * 6364136223846793005ull + 1442695040888963407ull;
        v = static_cast<double>((s >> 11) & ((1ull << 53) - 1)) / 9007199254740992.0 - 0.5;
    }
    return z;
}

// The O(n^2) reference in long double: Durbin's predictor a (a[0] = 1) and errors, the Levinson solve
// of T x = y, and from them the log-likelihood and its gradient (the diagonal sums of T^-1 from its
// Gohberg-Semencul form, summed directly).
struct Reference {
    std::vector<long double> a, x;
    long double e = 0, logDet = 0, loglik = 0;
    std::vector<long double> grad;
    bool ok = true;
};

Reference reference(const std::vector<double> &g, const std::vector<double> &y) {
    const int n = static_cast<int>(g.size());
    Reference r;
    r.a.assign(static_cast<std::size_t>(n), 0.0L);
    r.x.assign(static_cast<std::size_t>(n), 0.0L);
    std::vector<long double> next(static_cast<std::size_t>(n));
    r.a[0] = 1.0L;
    long double e = g[0];
    r.logDet = std::log(e);
    r.x[0] = y[0] / e;
    for (int k = 1; k < n; ++k) {
        long double s = 0.0L;
        for (int j = 0; j < k; ++j) s += r.a[j] * g[k - j];
        const long double rho = s / e;
        for (int j = 0; j <= k; ++j) next[j] = r.a[j] - rho * (k - j >= 0 ? r.a[k - j] : 0.0L);
        next[k] = -rho;
        for (int j = 0; j <= k; ++j) r.a[j] = next[j];
        e = e * (1.0L - rho) * (1.0L + rho);
        if (!(e > 0.0L)) r.ok = false;
        r.logDet += std::log(std::fabs(e));
        // x <- (x, 0) + ((y[k] - sum_j g[k - j] x[j]) / e) rev(a)
        long double t = y[k];
        for (int j = 0; j < k; ++j) t -= g[k - j] * r.x[j];
        const long double mu = t / e;
        for (int j = 0; j <= k; ++j) r.x[j] += mu * r.a[k - j];
    }
    r.e = e;
    long double q = 0.0L;
    for (int i = 0; i < n; ++i) q += y[i] * r.x[i];
    r.loglik = -0.5L * (n * std::log(2.0L * 3.14159265358979323846264338327950288L) + r.logDet + q);
    r.grad.assign(static_cast<std::size_t>(n), 0.0L);
    for (int k = 0; k < n; ++k) {
        long double s = 0.0L, ww = 0.0L;
        for (int m = 0; m + k < n; ++m) {
            const long double bm = m == 0 ? 0.0L : r.a[n - m], bmk = m + k == 0 ? 0.0L : r.a[n - m - k];
            s += static_cast<long double>(n - k - m) * (r.a[m] * r.a[m + k] - bm * bmk);
            ww += r.x[m] * r.x[m + k];
        }
        s /= e;
        r.grad[k] = k == 0 ? 0.5L * (ww - s) : ww - s;
    }
    return r;
}

double maxAbs(const std::vector<long double> &v) {
    long double m = 0.0L;
    for (const long double x : v) m = std::fmax(m, std::fabs(x));
    return static_cast<double>(m);
}

template <class A>
double maxDiff(const A &got, const std::vector<long double> &want) {
    long double m = 0.0L;
    for (std::size_t i = 0; i < want.size(); ++i) m = std::fmax(m, std::fabs(got[i] - want[i]));
    return static_cast<double>(m);
}

class Agreement : public testing::TestWithParam<std::size_t> {};

TEST_P(Agreement, WithTheLevinsonReferenceAroundTheSplitPoints) {
    const RowCase &row = rows()[GetParam()];
    for (const int n : orders) {
        SCOPED_TRACE(std::string(row.name) + " n=" + std::to_string(n));
        const std::vector<double> g = makeRow(row.gamma, n), z = series(n, static_cast<unsigned>(n));
        const Reference ref = reference(g, z);
        ASSERT_TRUE(ref.ok);
        const std::size_t un = static_cast<std::size_t>(n);
        std::vector<double> a(un), x(un), grad(un);
        double logDet = 0.0, last = 0.0, loglik = 0.0, loglik2 = 0.0;
        ASSERT_EQ(superfast::predictor(g.data(), n, a.data(), &logDet, &last), toeplitzStatusSuccess);
        EXPECT_LE(maxDiff(a, ref.a), row.tolerance * maxAbs(ref.a));
        EXPECT_NEAR(logDet, static_cast<double>(ref.logDet), row.tolerance * (1.0 + std::fabs(logDet)));
        EXPECT_NEAR(last, static_cast<double>(ref.e), row.tolerance * static_cast<double>(ref.e));
        ASSERT_EQ(superfast::solve(g.data(), n, z.data(), 1, x.data(), 0, nullptr), toeplitzStatusSuccess);
        EXPECT_LE(maxDiff(x, ref.x), 10 * row.tolerance * maxAbs(ref.x));
        ASSERT_EQ(superfast::loglik(g.data(), n, z.data(), 0, &loglik, nullptr), toeplitzStatusSuccess);
        EXPECT_NEAR(loglik, static_cast<double>(ref.loglik), row.tolerance * std::fabs(loglik));
        ASSERT_EQ(superfast::loglikGrad(g.data(), n, z.data(), &loglik2, grad.data(), nullptr), toeplitzStatusSuccess);
        EXPECT_EQ(loglik2, loglik);
        EXPECT_LE(maxDiff(grad, ref.grad), 10 * row.tolerance * maxAbs(ref.grad));
    }
}

INSTANTIATE_TEST_SUITE_P(Rows, Agreement, testing::Range<std::size_t>(0, 5),
                         [](const testing::TestParamInfo<std::size_t> &param) { return rows()[param.param].name; });

// Several right-hand sides are the columns' own solves, in NumPy's (n, k) layout.
TEST(Solve, SeveralRightHandSidesByColumns) {
    const int n = 300, k = 3;
    const std::vector<double> g = makeRow(rows()[0].gamma, n);
    std::vector<double> b(static_cast<std::size_t>(n * k)), x(b.size());
    std::vector<std::vector<double>> columns;
    for (int c = 0; c < k; ++c) {
        columns.push_back(series(n, 100u + static_cast<unsigned>(c)));
        for (int i = 0; i < n; ++i)
            b[static_cast<std::size_t>(i * k + c)] = columns.back()[static_cast<std::size_t>(i)];
    }
    ASSERT_EQ(superfast::solve(g.data(), n, b.data(), k, x.data(), 0, nullptr), toeplitzStatusSuccess);
    for (int c = 0; c < k; ++c) {
        std::vector<double> one(static_cast<std::size_t>(n));
        ASSERT_EQ(superfast::solve(g.data(), n, columns[static_cast<std::size_t>(c)].data(), 1, one.data(), 0, nullptr),
                  toeplitzStatusSuccess);
        for (int i = 0; i < n; ++i) EXPECT_EQ(x[static_cast<std::size_t>(i * k + c)], one[static_cast<std::size_t>(i)]);
    }
}

// The gradient against central differences of the log-likelihood (each gamma[k] moves both of its
// diagonals), and its diagonal sums against a dense inverse built column by column.
TEST(Gradient, AgainstCentralDifferences) {
    const int n = 150;
    const std::vector<double> g = makeRow(rows()[1].gamma, n), z = series(n, 7);
    std::vector<double> grad(static_cast<std::size_t>(n));
    double value = 0.0;
    ASSERT_EQ(superfast::loglikGrad(g.data(), n, z.data(), &value, grad.data(), nullptr), toeplitzStatusSuccess);
    for (const int k : {0, 1, 2, 64, 65, 100, n - 1}) {
        const double h = 1e-5;
        std::vector<double> up = g, down = g;
        up[static_cast<std::size_t>(k)] += h;
        down[static_cast<std::size_t>(k)] -= h;
        double lu = 0.0, ld = 0.0;
        ASSERT_EQ(superfast::loglik(up.data(), n, z.data(), 0, &lu, nullptr), toeplitzStatusSuccess);
        ASSERT_EQ(superfast::loglik(down.data(), n, z.data(), 0, &ld, nullptr), toeplitzStatusSuccess);
        EXPECT_NEAR(grad[static_cast<std::size_t>(k)], (lu - ld) / (2 * h), 1e-5 * (1.0 + std::fabs(grad[k]))) << k;
    }
    // tr(T^-1 dT/dgamma[k]) from the dense inverse: grad[k] = sum w w - (sum of the diagonal).
    std::vector<double> inverse(static_cast<std::size_t>(n * n)), w(static_cast<std::size_t>(n));
    ASSERT_EQ(superfast::solve(g.data(), n, z.data(), 1, w.data(), 0, nullptr), toeplitzStatusSuccess);
    for (int c = 0; c < n; ++c) {
        std::vector<double> e(static_cast<std::size_t>(n), 0.0), col(static_cast<std::size_t>(n));
        e[static_cast<std::size_t>(c)] = 1.0;
        ASSERT_EQ(superfast::solve(g.data(), n, e.data(), 1, col.data(), 0, nullptr), toeplitzStatusSuccess);
        for (int i = 0; i < n; ++i) inverse[static_cast<std::size_t>(i * n + c)] = col[static_cast<std::size_t>(i)];
    }
    for (const int k : {0, 1, 37, n - 1}) {
        double diagonal = 0.0, product = 0.0;
        for (int i = 0; i + k < n; ++i) {
            diagonal += inverse[static_cast<std::size_t>((i + k) * n + i)];
            product += w[static_cast<std::size_t>(i)] * w[static_cast<std::size_t>(i + k)];
        }
        const double want = k == 0 ? 0.5 * (product - diagonal) : product - diagonal;
        EXPECT_NEAR(grad[static_cast<std::size_t>(k)], want, 1e-10 * (1.0 + std::fabs(want))) << k;
    }
}

// A row whose matrix stops being positive definite beyond the first range of the recursion: a
// status, and the outputs untouched.
TEST(Breakdown, IsAStatusNeverANaN) {
    const int n = 400;
    std::vector<double> g = makeRow(rows()[2].gamma, n);
    g[150] = 2.0;  // beyond gamma[0] = 2.5's reach once the order is past 150
    const std::vector<double> z = series(n, 3);
    EXPECT_FALSE(reference(g, z).ok);
    std::vector<double> grad(static_cast<std::size_t>(n), 7.0), a(static_cast<std::size_t>(n));
    double value = 7.0, logDet = 7.0, last = 7.0;
    EXPECT_EQ(superfast::loglik(g.data(), n, z.data(), 0, &value, nullptr), toeplitzStatusNotPositiveDefinite);
    EXPECT_EQ(superfast::loglikGrad(g.data(), n, z.data(), &value, grad.data(), nullptr),
              toeplitzStatusNotPositiveDefinite);
    EXPECT_EQ(superfast::predictor(g.data(), n, a.data(), &logDet, &last), toeplitzStatusNotPositiveDefinite);
    EXPECT_EQ(value, 7.0);
    for (const double v : grad) EXPECT_EQ(v, 7.0);
    // A solve needs only nonsingular leading minors: the indefinite matrix is solved, and the report
    // says that it is indefinite.
    std::vector<double> x(static_cast<std::size_t>(n));
    superfast::Report report;
    ASSERT_EQ(superfast::solve(g.data(), n, z.data(), 1, x.data(), 0, &report), toeplitzStatusSuccess);
    EXPECT_TRUE(report.indefinite);
    const Reference ref = reference(g, z);
    EXPECT_LE(maxDiff(x, ref.x), 1e-6 * maxAbs(ref.x));
    // A singular leading minor: gamma = (1, 1, 1, ...) has rank one.
    const std::vector<double> ones(static_cast<std::size_t>(n), 1.0);
    EXPECT_EQ(superfast::solve(ones.data(), n, z.data(), 1, x.data(), 0, nullptr), toeplitzStatusSingular);
    EXPECT_EQ(superfast::loglik(ones.data(), n, z.data(), 0, &value, nullptr), toeplitzStatusNotPositiveDefinite);
}

// The refinement step on an indefinite row, where the Schur steps with |rho| > 1 lose digits: it
// brings the solve back to the reference's accuracy; and Auto's request (refine when indefinite) does
// the same for a call that did not ask.
TEST(Solve, RefinementOnAnIndefiniteRow) {
    const int n = 2000;
    std::vector<double> g = makeRow(rows()[2].gamma, n);
    g[30] = 1.5;
    const std::vector<double> z = series(n, 11);
    const Reference ref = reference(g, z);
    std::vector<double> x(static_cast<std::size_t>(n)), xr(x.size()), xa(x.size());
    superfast::Report plainReport, autoReport;
    autoReport.refineIndefinite = true;
    ASSERT_EQ(superfast::solve(g.data(), n, z.data(), 1, x.data(), 0, &plainReport), toeplitzStatusSuccess);
    ASSERT_EQ(superfast::solve(g.data(), n, z.data(), 1, xr.data(), toeplitzRefine, nullptr), toeplitzStatusSuccess);
    ASSERT_EQ(superfast::solve(g.data(), n, z.data(), 1, xa.data(), 0, &autoReport), toeplitzStatusSuccess);
    EXPECT_TRUE(plainReport.indefinite && !plainReport.refined && !stats::accurate(plainReport));
    EXPECT_TRUE(autoReport.refined && stats::accurate(autoReport));
    const double plain = maxDiff(x, ref.x) / maxAbs(ref.x), refined = maxDiff(xr, ref.x) / maxAbs(ref.x);
    EXPECT_LE(refined, 1e-11);
    EXPECT_GT(plain, 10 * refined);
    EXPECT_EQ(xa, xr);
}

// One thread and four give the same bits (n large enough for the transforms' tasks to be shared).
TEST(Threads, SameBitsForOneAndFour) {
    const int n = 20000, k = 3;
    const std::vector<double> g = makeRow(rows()[0].gamma, n), z = series(n, 5);
    std::vector<double> b(static_cast<std::size_t>(n * k));
    for (std::size_t i = 0; i < b.size(); ++i) b[i] = z[i % z.size()] * static_cast<double>(1 + i % 3);
    struct Answer {
        double loglik = 0.0, loglik2 = 0.0;
        std::vector<double> grad, x;
    };
    auto run = [&](int threads) {
        setCoreThreads(threads);
        Answer answer;
        answer.grad.resize(static_cast<std::size_t>(n));
        answer.x.resize(b.size());
        EXPECT_EQ(superfast::loglik(g.data(), n, z.data(), 0, &answer.loglik, nullptr), toeplitzStatusSuccess);
        EXPECT_EQ(superfast::loglikGrad(g.data(), n, z.data(), &answer.loglik2, answer.grad.data(), nullptr),
                  toeplitzStatusSuccess);
        EXPECT_EQ(superfast::solve(g.data(), n, b.data(), k, answer.x.data(), toeplitzRefine, nullptr),
                  toeplitzStatusSuccess);
        setCoreThreads(0);
        return answer;
    };
    const Answer one = run(1), four = run(4);
    EXPECT_EQ(one.loglik, four.loglik);
    EXPECT_EQ(one.loglik2, four.loglik2);
    EXPECT_EQ(one.grad, four.grad);
    EXPECT_EQ(one.x, four.x);
}

}  // namespace

namespace {

// The toolkit's entry points: Superfast is this path to the bit, Auto is one of the two methods, and
// the inputs are checked before either runs.
TEST(Toolkit, MethodsThroughThePublicFunctions) {
    for (const int n : {100, 5000}) {
        const std::vector<double> g = makeRow(rows()[1].gamma, n), z = series(n, 9);
        double fast = 0.0, slow = 0.0, chosen = 0.0, direct = 0.0;
        ASSERT_EQ(toeplitzGaussianLoglik(g.data(), n, z.data(), toeplitzMethodSuperfast, 0, &fast),
                  toeplitzStatusSuccess);
        ASSERT_EQ(toeplitzGaussianLoglik(g.data(), n, z.data(), toeplitzMethodLevinson, 0, &slow),
                  toeplitzStatusSuccess);
        ASSERT_EQ(toeplitzGaussianLoglik(g.data(), n, z.data(), toeplitzMethodAuto, 0, &chosen), toeplitzStatusSuccess);
        ASSERT_EQ(superfast::loglik(g.data(), n, z.data(), 0, &direct, nullptr), toeplitzStatusSuccess);
        EXPECT_EQ(fast, direct);
        EXPECT_TRUE(chosen == fast || chosen == slow);
        EXPECT_NEAR(fast, slow, 1e-12 * std::fabs(slow));
        std::vector<double> gf(static_cast<std::size_t>(n)), gs(gf.size()), x(gf.size());
        ASSERT_EQ(toeplitzGaussianLoglikGrad(g.data(), n, z.data(), toeplitzMethodSuperfast, &fast, gf.data()),
                  toeplitzStatusSuccess);
        ASSERT_EQ(toeplitzGaussianLoglikGrad(g.data(), n, z.data(), toeplitzMethodLevinson, &slow, gs.data()),
                  toeplitzStatusSuccess);
        double scale = 0.0, worst = 0.0;
        for (std::size_t i = 0; i < gf.size(); ++i) {
            scale = std::fmax(scale, std::fabs(gs[i]));
            worst = std::fmax(worst, std::fabs(gf[i] - gs[i]));
        }
        EXPECT_LE(worst, 1e-11 * scale);
        // Solved in place (x may be b).
        x = z;
        ASSERT_EQ(toeplitzSolve(g.data(), n, x.data(), 1, x.data(), toeplitzMethodSuperfast, 0), toeplitzStatusSuccess);
        std::vector<double> want(gf.size());
        ASSERT_EQ(superfast::solve(g.data(), n, z.data(), 1, want.data(), 0, nullptr), toeplitzStatusSuccess);
        EXPECT_EQ(x, want);
    }
    const std::vector<double> bad = {1.0, NAN, 0.0}, z = {1.0, 2.0, 3.0};
    double value = 0.0;
    EXPECT_EQ(toeplitzGaussianLoglik(bad.data(), 3, z.data(), toeplitzMethodSuperfast, 0, &value),
              toeplitzStatusNotFinite);
    const std::vector<double> negative = {-1.0, 0.0, 0.0};
    EXPECT_EQ(toeplitzGaussianLoglik(negative.data(), 3, z.data(), toeplitzMethodSuperfast, 0, &value),
              toeplitzStatusNotPositive);
}

// Calls from several threads at once (the batches run series side by side): each takes its own work
// block from the pool and shares the plans, and every answer equals the lone call's.
TEST(Toolkit, ConcurrentCallsGiveTheLoneCallsBits) {
    const int n = 3000, callers = 4;
    const std::vector<double> g = makeRow(rows()[0].gamma, n);
    std::vector<std::vector<double>> zs, grads(callers, std::vector<double>(static_cast<std::size_t>(n)));
    std::vector<double> values(callers), want(callers);
    for (int c = 0; c < callers; ++c) {
        zs.push_back(series(n, 40u + static_cast<unsigned>(c)));
        std::vector<double> grad(static_cast<std::size_t>(n));
        ASSERT_EQ(superfast::loglikGrad(g.data(), n, zs.back().data(), &want[c], grad.data(), nullptr),
                  toeplitzStatusSuccess);
    }
    std::vector<std::thread> threads;
    std::vector<int> statuses(callers, -1);
    for (int c = 0; c < callers; ++c)
        threads.emplace_back([&, c] {
            statuses[c] = superfast::loglikGrad(g.data(), n, zs[c].data(), &values[c], grads[c].data(), nullptr);
        });
    for (auto &t : threads) t.join();
    for (int c = 0; c < callers; ++c) {
        EXPECT_EQ(statuses[c], toeplitzStatusSuccess);
        EXPECT_EQ(values[c], want[c]);
    }
}

}  // namespace
