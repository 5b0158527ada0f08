// SPDX-License-Identifier: BSD-3-Clause
// checks_test.cpp: every entry point's statuses for bad input, in the header's order (misuse, then
// non-finite values, then gamma[0] <= 0, then the matrix), with the outputs left alone; the methods
// and flags; and refused allocations, which give toeplitzStatusNoMemory and leave nothing held.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <functional>
#include <limits>
#include <vector>

#include "cases.h"
#include "refused_allocations.h"
#include "stats/toeplitz_stats.h"

namespace {

// Feeds the library's entry points bad input and refused allocations. The first test is a table of
// named calls, each with the status it must return; the loop below it runs them one by one on a
// fresh buffer of sentinels and then requires the buffer to be unchanged. The second test hands a
// list of valid calls to the refused-allocation helper. Both keep their inputs in local vectors
// that the lambdas capture by reference, so the calls must run before the test function returns.
constexpr double nan = std::numeric_limits<double>::quiet_NaN();
constexpr double inf = std::numeric_limits<double>::infinity();
// An ordinary finite number is needed here: the buffers are compared with ==, and a NaN sentinel
// would not even equal itself.
constexpr double sentinel = 42.0;

// The call is stored rather than made, so that the loop can give it a new buffer and check that
// buffer straight afterwards.
struct Case {
    const char *name;
    int want;
    std::function<int(double *out)> call;  // out: 64 doubles of sentinels
};

// Success belongs in the table too when there is nothing to compute: solve with n = 0 must return
// success and still leave x alone.
TEST(Checks, BadInputsGiveTheirStatusesAndWriteNothing) {
    // This row is a valid one: 2.0 exceeds the sum of the other entries in any row of the matrix,
    // at most 0.5 + 0.5 + 0.25 = 1.25, so the matrix is positive definite and a failure must come
    // from the argument under test.
    const std::vector<double> g = {2.0, 0.5, 0.25, 0.1}, z = {1.0, -1.0, 0.5, 2.0};
    // The NaN sits at lag 1, so the forecast case with n = 1 and h = 3 meets it only among the
    // lags beyond the observed series.
    const std::vector<double> gNan = {2.0, nan, 0.25, 0.1}, zInf = {1.0, -inf, 0.5, 2.0};
    // A zero gamma[0] is reported as singular by solve but as not positive by the likelihood,
    // innovations and gradient calls.
    const std::vector<double> gZero = {0.0, 0.5, 0.25, 0.1}, gNeg = {-1.0, 0.5, 0.25, 0.1};
    // For notPd the leading 2 by 2 determinant is 1 - 0.81 = 0.19, but the 3 by 3 one is 1 - 1.458
    // - 2.43 = -2.888, so it fails only at the third order. For singular the leading 2 by 2
    // determinant is already 1 - 1 = 0.
    const std::vector<double> notPd = {1.0, 0.9, -0.9, 0.0}, singular = {1.0, 1.0, 0.5, 0.2};
    // Read in pairs, X holds a constant and a trend from 0 to 3, two independent regressors for
    // four observations.
    const std::vector<double> X = {1, 0, 1, 1, 1, 2, 1, 3}, xNan = {1, 0, nan, 1, 1, 2, 1, 3};
    // An AR coefficient of exactly 1 is a unit root, for which no stationary autocovariance
    // exists; the table expects the not positive definite status for it.
    const double ar = 0.5, ma = 0.3, explosive = 1.0;
    const double *G = g.data(), *Z = z.data();
    // Calls with several outputs place them at o, o + 8 and o + 16, apart from each other and
    // inside the 64 doubles, so a write to any of them is seen. The rows named superfast expect
    // the input's own status rather than toeplitzStatusUnavailable, so the input must be checked
    // before the library finds out whether that path is built.
    const std::vector<Case> table = {
        // toeplitzSolve
        {"solve n < 0", toeplitzStatusInvalidArgument, [&](double *o) { return toeplitzSolve(G, -1, Z, 1, o, 0, 0); }},
        {"solve k < 0", toeplitzStatusInvalidArgument, [&](double *o) { return toeplitzSolve(G, 4, Z, -1, o, 0, 0); }},
        {"solve no gamma", toeplitzStatusInvalidArgument,
         [&](double *o) { return toeplitzSolve(nullptr, 4, Z, 1, o, 0, 0); }},
        {"solve no b", toeplitzStatusInvalidArgument,
         [&](double *o) { return toeplitzSolve(G, 4, nullptr, 1, o, 0, 0); }},
        {"solve no x", toeplitzStatusInvalidArgument,
         [&](double *) { return toeplitzSolve(G, 4, Z, 1, nullptr, 0, 0); }},
        {"solve method", toeplitzStatusInvalidArgument, [&](double *o) { return toeplitzSolve(G, 4, Z, 1, o, 3, 0); }},
        {"solve flags", toeplitzStatusInvalidArgument, [&](double *o) { return toeplitzSolve(G, 4, Z, 1, o, 0, 2); }},
        {"solve NaN gamma", toeplitzStatusNotFinite,
         [&](double *o) { return toeplitzSolve(gNan.data(), 4, Z, 1, o, 0, 0); }},
        {"solve inf b", toeplitzStatusNotFinite,
         [&](double *o) { return toeplitzSolve(G, 4, zInf.data(), 1, o, 0, 0); }},
        {"solve singular", toeplitzStatusSingular,
         [&](double *o) { return toeplitzSolve(singular.data(), 4, Z, 1, o, 0, 0); }},
        {"solve gamma0 = 0", toeplitzStatusSingular,
         [&](double *o) { return toeplitzSolve(gZero.data(), 4, Z, 1, o, 0, 0); }},
        {"solve superfast NaN", toeplitzStatusNotFinite,
         [&](double *o) { return toeplitzSolve(gNan.data(), 4, Z, 1, o, 2, 0); }},
        {"solve empty", toeplitzStatusSuccess, [&](double *o) { return toeplitzSolve(G, 0, Z, 1, o, 0, 0); }},
        // toeplitzGaussianLoglik and its gradient
        {"loglik n < 0", toeplitzStatusInvalidArgument,
         [&](double *o) { return toeplitzGaussianLoglik(G, -2, Z, 0, 0, o); }},
        {"loglik no z", toeplitzStatusInvalidArgument,
         [&](double *o) { return toeplitzGaussianLoglik(G, 4, nullptr, 0, 0, o); }},
        {"loglik no out", toeplitzStatusInvalidArgument,
         [&](double *) { return toeplitzGaussianLoglik(G, 4, Z, 0, 0, nullptr); }},
        {"loglik method", toeplitzStatusInvalidArgument,
         [&](double *o) { return toeplitzGaussianLoglik(G, 4, Z, -1, 0, o); }},
        {"loglik flags", toeplitzStatusInvalidArgument,
         [&](double *o) { return toeplitzGaussianLoglik(G, 4, Z, 0, 8, o); }},
        {"loglik NaN before sign", toeplitzStatusNotFinite,
         [&](double *o) {
             // This row has two faults at once: -1.0 alone would give the not positive status, as
             // the gNeg case shows, so the expected result proves that the scan for non-finite
             // values comes first.
             const std::vector<double> both = {-1.0, nan, 0.0, 0.0};
             return toeplitzGaussianLoglik(both.data(), 4, Z, 0, 0, o);
         }},
        {"loglik inf z", toeplitzStatusNotFinite,
         [&](double *o) { return toeplitzGaussianLoglik(G, 4, zInf.data(), 0, 0, o); }},
        {"loglik gamma0 = 0", toeplitzStatusNotPositive,
         [&](double *o) { return toeplitzGaussianLoglik(gZero.data(), 4, Z, 0, 0, o); }},
        {"loglik gamma0 < 0", toeplitzStatusNotPositive,
         [&](double *o) { return toeplitzGaussianLoglik(gNeg.data(), 4, Z, 0, 1, o); }},
        {"loglik not pd", toeplitzStatusNotPositiveDefinite,
         [&](double *o) { return toeplitzGaussianLoglik(notPd.data(), 4, Z, 0, 0, o); }},
        {"loglik not pd refined", toeplitzStatusNotPositiveDefinite,
         [&](double *o) { return toeplitzGaussianLoglik(notPd.data(), 4, Z, 0, 1, o); }},
        {"loglik superfast gamma0", toeplitzStatusNotPositive,
         [&](double *o) { return toeplitzGaussianLoglik(gZero.data(), 4, Z, 2, 0, o); }},
        {"grad no grad", toeplitzStatusInvalidArgument,
         [&](double *o) { return toeplitzGaussianLoglikGrad(G, 4, Z, 0, o, nullptr); }},
        {"grad method", toeplitzStatusInvalidArgument,
         [&](double *o) { return toeplitzGaussianLoglikGrad(G, 4, Z, 7, o, o + 1); }},
        {"grad NaN", toeplitzStatusNotFinite,
         [&](double *o) { return toeplitzGaussianLoglikGrad(gNan.data(), 4, Z, 0, o, o + 1); }},
        {"grad gamma0", toeplitzStatusNotPositive,
         [&](double *o) { return toeplitzGaussianLoglikGrad(gZero.data(), 4, Z, 0, o, o + 1); }},
        {"grad not pd", toeplitzStatusNotPositiveDefinite,
         [&](double *o) { return toeplitzGaussianLoglikGrad(notPd.data(), 4, Z, 0, o, o + 1); }},
        {"grad superfast NaN", toeplitzStatusNotFinite,
         [&](double *o) { return toeplitzGaussianLoglikGrad(gNan.data(), 4, Z, 2, o, o + 1); }},
        // toeplitzGls
        {"gls p < 0", toeplitzStatusInvalidArgument,
         [&](double *o) { return toeplitzGls(G, 4, Z, X.data(), -1, o, o + 8); }},
        {"gls no X", toeplitzStatusInvalidArgument,
         [&](double *o) { return toeplitzGls(G, 4, Z, nullptr, 2, o, o + 8); }},
        {"gls no beta", toeplitzStatusInvalidArgument,
         [&](double *o) { return toeplitzGls(G, 4, Z, X.data(), 2, nullptr, o); }},
        {"gls NaN X", toeplitzStatusNotFinite,
         [&](double *o) { return toeplitzGls(G, 4, Z, xNan.data(), 2, o, o + 8); }},
        {"gls gamma0", toeplitzStatusNotPositive,
         [&](double *o) { return toeplitzGls(gNeg.data(), 4, Z, X.data(), 2, o, o + 8); }},
        {"gls not pd", toeplitzStatusNotPositiveDefinite,
         [&](double *o) { return toeplitzGls(notPd.data(), 4, Z, X.data(), 2, o, o + 8); }},
        {"gls no rows", toeplitzStatusSingular, [&](double *o) { return toeplitzGls(G, 0, Z, X.data(), 2, o, o + 8); }},
        // toeplitzInnovations, toeplitzForecast, toeplitzSimulate
        {"innovations residuals without z", toeplitzStatusInvalidArgument,
         [&](double *o) { return toeplitzInnovations(G, 4, nullptr, o, o + 8, o + 16); }},
        {"innovations inf z", toeplitzStatusNotFinite,
         [&](double *o) { return toeplitzInnovations(G, 4, zInf.data(), o, nullptr, nullptr); }},
        {"innovations gamma0", toeplitzStatusNotPositive,
         [&](double *o) { return toeplitzInnovations(gZero.data(), 4, Z, o, o + 8, o + 16); }},
        {"innovations not pd", toeplitzStatusNotPositiveDefinite,
         [&](double *o) { return toeplitzInnovations(notPd.data(), 4, Z, o, o + 8, o + 16); }},
        {"forecast h < 0", toeplitzStatusInvalidArgument,
         [&](double *o) { return toeplitzForecast(G, 2, Z, -1, o, o + 8); }},
        {"forecast no variance", toeplitzStatusInvalidArgument,
         [&](double *o) { return toeplitzForecast(G, 2, Z, 2, o, nullptr); }},
        {"forecast NaN beyond n", toeplitzStatusNotFinite,
         [&](double *o) { return toeplitzForecast(gNan.data(), 1, Z, 3, o, o + 8); }},
        {"forecast not pd beyond n", toeplitzStatusNotPositiveDefinite,
         [&](double *o) { return toeplitzForecast(notPd.data(), 1, Z, 3, o, o + 8); }},
        {"simulate m < 0", toeplitzStatusInvalidArgument, [&](double *o) { return toeplitzSimulate(G, 4, Z, -1, o); }},
        {"simulate inf noise", toeplitzStatusNotFinite,
         [&](double *o) { return toeplitzSimulate(G, 4, zInf.data(), 1, o); }},
        {"simulate gamma0", toeplitzStatusNotPositive,
         [&](double *o) { return toeplitzSimulate(gNeg.data(), 4, Z, 1, o); }},
        {"simulate not pd", toeplitzStatusNotPositiveDefinite,
         [&](double *o) { return toeplitzSimulate(notPd.data(), 4, Z, 1, o); }},
        // the models
        {"arma p < 0", toeplitzStatusInvalidArgument,
         [&](double *o) { return toeplitzAcfArma(&ar, -1, &ma, 1, 1.0, 4, o); }},
        {"arma no ar", toeplitzStatusInvalidArgument,
         [&](double *o) { return toeplitzAcfArma(nullptr, 1, &ma, 1, 1.0, 4, o); }},
        {"arma NaN sigma2", toeplitzStatusNotFinite,
         [&](double *o) { return toeplitzAcfArma(&ar, 1, &ma, 1, nan, 4, o); }},
        {"arma sigma2 <= 0", toeplitzStatusInvalidArgument,
         [&](double *o) { return toeplitzAcfArma(&ar, 1, &ma, 1, 0.0, 4, o); }},
        {"arma unit root", toeplitzStatusNotPositiveDefinite,
         [&](double *o) { return toeplitzAcfArma(&explosive, 1, &ma, 1, 1.0, 4, o); }},
        {"fgn n < 0", toeplitzStatusInvalidArgument, [&](double *o) { return toeplitzAcfFgn(0.5, 1.0, -1, o); }},
        {"fgn NaN H", toeplitzStatusNotFinite, [&](double *o) { return toeplitzAcfFgn(nan, 1.0, 4, o); }},
        {"fgn H = 1", toeplitzStatusInvalidArgument, [&](double *o) { return toeplitzAcfFgn(1.0, 1.0, 4, o); }},
        {"fgn H = 0", toeplitzStatusInvalidArgument, [&](double *o) { return toeplitzAcfFgn(0.0, 1.0, 4, o); }},
        {"fgn sigma2 < 0", toeplitzStatusInvalidArgument, [&](double *o) { return toeplitzAcfFgn(0.5, -1.0, 4, o); }},
    };
    for (const Case &c : table) {
        // A new buffer for each case keeps one call's stray write from being blamed on the next.
        std::vector<double> out(64, sentinel);
        EXPECT_EQ(c.call(out.data()), c.want) << c.name;
        // All 64 values are compared, not just the first, which also catches partial results
        // written before a failure was found, for instance by a recursion that stops at the third
        // order of notPd.
        EXPECT_EQ(out, std::vector<double>(64, sentinel)) << c.name << ": an output was written";
    }
}

// The inputs here are all valid, so a failing status can be put down to the refused allocation.
TEST(Checks, RefusedAllocationsGiveNoMemoryAndLeaveNothingHeld) {
    const int n = 12, h = 3;
    // Forecasting needs n + h = 15 lags, and the other calls use the first 12. The 24 values of X
    // serve twice: as two regressors for toeplitzGls and as the noise for two simulated series.
    const std::vector<double> g = cases::fgn(0.7, n + h), z = cases::series(n, 1), X = cases::series(2 * n, 2);
    // That is 576 doubles. The third innovations output starts at index 24, so even a full 12 by
    // 12 matrix there would end at 168.
    std::vector<double> out(4 * n * n);
    // The lambdas allocate nothing themselves: the vectors already exist and the ARMA coefficients
    // are local arrays. Inputs are const and out is simply overwritten, so a call can be repeated
    // under the same conditions.
    const std::vector<std::function<int()>> calls = {
        [&] { return toeplitzSolve(g.data(), n, z.data(), 1, out.data(), 0, toeplitzRefine); },
        [&] { return toeplitzGaussianLoglik(g.data(), n, z.data(), 0, toeplitzRefine, out.data()); },
        [&] { return toeplitzGaussianLoglikGrad(g.data(), n, z.data(), 0, out.data(), out.data() + 1); },
        [&] { return toeplitzGls(g.data(), n, z.data(), X.data(), 2, out.data(), out.data() + 2); },
        [&] { return toeplitzInnovations(g.data(), n, z.data(), out.data(), out.data() + n, out.data() + 2 * n); },
        [&] { return toeplitzForecast(g.data(), n, z.data(), h, out.data(), out.data() + h); },
        [&] { return toeplitzSimulate(g.data(), n, X.data(), 2, out.data()); },
        [&] {
            // These coefficients are stationary, since 0.5 + 0.2 < 1, 0.2 - 0.5 < 1 and |0.2| < 1,
            // so the model itself gives no reason to fail.
            const double ar[2] = {0.5, 0.2}, ma[1] = {0.3};
            return toeplitzAcfArma(ar, 2, ma, 1, 1.0, n, out.data());
        },
    };
    refused::expectEveryRefusalClean(calls);
}

}  // namespace
