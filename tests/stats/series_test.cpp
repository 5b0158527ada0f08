// SPDX-License-Identifier: BSD-3-Clause
// series_test.cpp: innovations, forecasts and simulation against closed forms for AR(1) and against
// dense conditional distributions; simulation in place and on any thread count; the ARMA and fGn
// autocovariances against their closed forms.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <vector>

#include "cases.h"
#include "dense.h"
#include "stats/toeplitz_stats.h"

namespace {

TEST(Innovations, Ar1ClosedForms) {
    const double phi = 0.6, sigma2 = 1.7;
    const int n = 25;
    const std::vector<double> gamma = cases::ar1(phi, n, sigma2), z = cases::series(n, 8);
    std::vector<double> v(n), e(n), pacf(n - 1);
    ASSERT_EQ(toeplitzInnovations(gamma.data(), n, z.data(), v.data(), e.data(), pacf.data()), toeplitzStatusSuccess);
    EXPECT_EQ(v[0], gamma[0]);
    EXPECT_EQ(e[0], z[0]);
    EXPECT_NEAR(pacf[0], phi, 1e-15);
    for (int t = 1; t < n; ++t) {
        EXPECT_NEAR(v[t], sigma2, 1e-14);
        EXPECT_NEAR(e[t], z[t] - phi * z[t - 1], 1e-14);
        if (t >= 2) {
            EXPECT_NEAR(pacf[t - 1], 0.0, 1e-15);
        }
    }
    // Any output may be left out, and z with the residuals.
    std::vector<double> alone(n - 1);
    ASSERT_EQ(toeplitzInnovations(gamma.data(), n, nullptr, nullptr, nullptr, alone.data()), toeplitzStatusSuccess);
    EXPECT_EQ(alone, pacf);
}

TEST(Forecast, Ar1ClosedForms) {
    const double phi = -0.7, sigma2 = 0.8;
    const int n = 40, h = 6;
    const std::vector<double> gamma = cases::ar1(phi, n + h, sigma2), z = cases::series(n, 6);
    std::vector<double> mean(h), variance(h);
    ASSERT_EQ(toeplitzForecast(gamma.data(), n, z.data(), h, mean.data(), variance.data()), toeplitzStatusSuccess);
    for (int j = 1; j <= h; ++j) {
        EXPECT_NEAR(mean[j - 1], std::pow(phi, j) * z[n - 1], 1e-14);
        EXPECT_NEAR(variance[j - 1], sigma2 * (1 - std::pow(phi, 2 * j)) / (1 - phi * phi), 1e-14);
    }
}

TEST(Forecast, MatchesTheDenseConditionalDistribution) {
    const int n = 20, h = 5;
    const std::vector<double> gamma = cases::fgn(0.85, n + h, 2.0), z = cases::series(n, 10);
    std::vector<double> mean(h), variance(h);
    ASSERT_EQ(toeplitzForecast(gamma.data(), n, z.data(), h, mean.data(), variance.data()), toeplitzStatusSuccess);
    const dense::Matrix T = dense::toeplitz(gamma, n);
    for (int j = 0; j < h; ++j) {
        // c = T^-1 gamma(n + j - i), i = 0 .. n-1: mean = c' z, variance = gamma0 - c' gamma(...).
        std::vector<double> cross(n);
        for (int i = 0; i < n; ++i) cross[i] = gamma[n + j - i];
        const std::vector<dense::Real> c = dense::solve(T, cross, 1);
        dense::Real m = 0, q = 0;
        for (int i = 0; i < n; ++i) {
            m += c[i] * z[i];
            q += c[i] * cross[i];
        }
        EXPECT_NEAR(mean[j], static_cast<double>(m), 1e-13);
        EXPECT_NEAR(variance[j], static_cast<double>(gamma[0] - q), 1e-13);
    }
    // No data: the forecasts are the mean 0 with the whole variance.
    ASSERT_EQ(toeplitzForecast(gamma.data(), 0, nullptr, 2, mean.data(), variance.data()), toeplitzStatusSuccess);
    EXPECT_EQ(mean[0], 0.0);
    EXPECT_NEAR(variance[1], gamma[0], 1e-15);
}

TEST(Simulate, IdentityNoiseGivesTheCholeskyFactorInPlaceOnAnyThreadCount) {
    // x_r = L e_r for the rows e_r of the identity, so sum_r x_r x_r' = L L' = T.
    const int n = 400;
    const std::vector<double> gamma = cases::fgn(0.3, n, 1.3);
    std::vector<double> noise(n * n, 0.0);
    for (int i = 0; i < n; ++i) noise[i * n + i] = 1.0;
    std::vector<double> one(noise.size()), four = noise;
    {
        cases::Threads threads(1);
        ASSERT_EQ(toeplitzSimulate(gamma.data(), n, noise.data(), n, one.data()), toeplitzStatusSuccess);
    }
    {
        cases::Threads threads(4);
        ASSERT_EQ(toeplitzSimulate(gamma.data(), n, four.data(), n, four.data()), toeplitzStatusSuccess);
    }
    EXPECT_EQ(std::memcmp(one.data(), four.data(), one.size() * sizeof(double)), 0);
    for (int i = 0; i < n; i += 37)
        for (int j = 0; j < n; j += 23) {
            long double s = 0;
            for (int r = 0; r < n; ++r) s += (long double)one[r * n + i] * one[r * n + j];
            ASSERT_NEAR(static_cast<double>(s), gamma[std::abs(i - j)], 1e-13) << i << ", " << j;
        }
}

TEST(AcfArma, ClosedForms) {
    const double sigma2 = 1.8;
    const int n = 8;
    std::vector<double> g(n);
    // ARMA(1, 1): gamma0 = s (1 + 2 phi theta + theta^2) / (1 - phi^2),
    // gamma1 = s (1 + phi theta)(phi + theta) / (1 - phi^2), gamma(k) = phi gamma(k - 1).
    const double phi = 0.55, theta = -0.3;
    ASSERT_EQ(toeplitzAcfArma(&phi, 1, &theta, 1, sigma2, n, g.data()), toeplitzStatusSuccess);
    double want = sigma2 * (1 + 2 * phi * theta + theta * theta) / (1 - phi * phi);
    EXPECT_NEAR(g[0], want, 1e-14);
    want = sigma2 * (1 + phi * theta) * (phi + theta) / (1 - phi * phi);
    for (int k = 1; k < n; ++k, want *= phi) EXPECT_NEAR(g[k], want, 1e-14) << k;
    // MA(2): gamma(k) = s sum_j theta_j theta_{j+k}, theta_0 = 1.
    const double ma[2] = {0.4, -0.25};
    ASSERT_EQ(toeplitzAcfArma(nullptr, 0, ma, 2, sigma2, n, g.data()), toeplitzStatusSuccess);
    EXPECT_NEAR(g[0], sigma2 * (1 + 0.16 + 0.0625), 1e-15);
    EXPECT_NEAR(g[1], sigma2 * (0.4 - 0.4 * 0.25), 1e-15);
    EXPECT_NEAR(g[2], sigma2 * -0.25, 1e-15);
    for (int k = 3; k < n; ++k) EXPECT_EQ(g[k], 0.0);
    // AR(2) with a unit root, and an explosive AR(1): not stationary; gamma untouched.
    const double unit[2] = {1.5, -0.5}, explosive = 1.01;
    std::vector<double> untouched(n, 4.0);
    EXPECT_EQ(toeplitzAcfArma(unit, 2, nullptr, 0, 1.0, n, untouched.data()), toeplitzStatusNotPositiveDefinite);
    EXPECT_EQ(toeplitzAcfArma(&explosive, 1, nullptr, 0, 1.0, n, untouched.data()), toeplitzStatusNotPositiveDefinite);
    EXPECT_EQ(untouched, std::vector<double>(n, 4.0));
}

TEST(AcfFgn, ClosedFormAndWhiteNoise) {
    for (const double H : {0.05, 0.3, 0.5, 0.72, 0.99}) {
        SCOPED_TRACE(H);
        const int n = 60;
        std::vector<double> g(n);
        ASSERT_EQ(toeplitzAcfFgn(H, 2.5, n, g.data()), toeplitzStatusSuccess);
        const std::vector<double> want = cases::fgn(H, n, 2.5);
        for (int k = 0; k < n; ++k) {
            if (H == 0.5) {
                EXPECT_EQ(g[k], k == 0 ? 2.5 : 0.0);
            } else {
                EXPECT_NEAR(g[k], want[k], 1e-14 * std::fabs(want[k]) + 1e-300) << k;
            }
        }
    }
}

}  // namespace
