// SPDX-License-Identifier: BSD-3-Clause
// circulant_test.cpp: the FFT's large transforms (the four steps on the threads) against a direct DFT
// in long double, and the superfast path's bits on one, three and four threads where its
// Gohberg-Semencul transforms take the four steps; the circulant plan's statuses; its draws the same
// bits for one thread and four, both when draws run side by side and when each transform runs on the
// threads.
#include <gtest/gtest.h>

#include <cmath>
#include <numbers>
#include <random>
#include <vector>

#include "core/threads.h"
#include "stats/toeplitz_stats.h"
#include "superfast/fft.h"
#include "superfast/superfast.h"

namespace {

double fgn(double H, int k) {
    const double h2 = 2.0 * H, x = static_cast<double>(k);
    return 0.5 * (std::pow(std::fabs(x + 1.0), h2) - 2.0 * std::pow(x, h2) + std::pow(std::fabs(x - 1.0), h2));
}

std::vector<double> normals(std::size_t count, unsigned seed) {
    std::mt19937_64 engine(seed);
    std::normal_distribution<double> normal;
    std::vector<double> v(count);
    for (double &x : v) x = normal(engine);
    return v;
}

// Sizes below and at the four-step threshold (a complex size of 2^17), a 5-smooth one above.
TEST(Fft, LargeTransformsMatchADirectDft) {
    for (const std::size_t L : {std::size_t{1} << 17, std::size_t{1} << 18, std::size_t{600000}}) {
        const auto plan = superfast::fftPlan(L);
        const std::vector<double> x = normals(L, static_cast<unsigned>(L));
        std::vector<superfast::Complex> spectrum(L / 2 + 1), work(L / 2 + 1);
        plan->forward(x.data(), spectrum.data());
        double norm = 0.0;
        for (const double v : x) norm += v * v;
        const double scale = std::sqrt(norm);  // |X[k]| is of this order
        for (const std::size_t k :
             {std::size_t{0}, std::size_t{1}, std::size_t{7}, L / 6, L / 4 + 3, L / 2 - 1, L / 2}) {
            long double re = 0.0L, im = 0.0L;
            for (std::size_t j = 0; j < L; ++j) {
                const long double angle =
                    -2.0L * std::numbers::pi_v<long double> * static_cast<long double>((j * k) % L) / L;
                re += x[j] * std::cos(angle);
                im += x[j] * std::sin(angle);
            }
            EXPECT_NEAR(spectrum[k].real(), static_cast<double>(re), 1e-13 * scale) << L << " bin " << k;
            EXPECT_NEAR(spectrum[k].imag(), static_cast<double>(im), 1e-13 * scale) << L << " bin " << k;
        }
        std::vector<double> back(L);
        plan->inverse(spectrum.data(), work.data(), back.data());
        double worst = 0.0;
        for (std::size_t j = 0; j < L; ++j) worst = std::fmax(worst, std::fabs(back[j] - x[j]));
        EXPECT_LT(worst, 1e-13) << L;
    }
}

// n = 140000: the transforms of size 2n - 1 and more are large (a complex size >= 2^17).
TEST(Fft, SuperfastSameBitsOnEveryThreadCountWithLargeTransforms) {
    const int n = 140000;
    std::vector<double> gamma(static_cast<std::size_t>(n));
    for (int k = 0; k < n; ++k) gamma[static_cast<std::size_t>(k)] = fgn(0.7, k);
    const std::vector<double> z = normals(static_cast<std::size_t>(n), 4);
    std::vector<std::vector<double>> answers;
    for (const int threads : {1, 3, 4}) {
        setCoreThreads(threads);
        std::vector<double> out(2 * static_cast<std::size_t>(n) + 2);
        ASSERT_EQ(superfast::loglik(gamma.data(), n, z.data(), 0, &out[0], nullptr), toeplitzStatusSuccess);
        ASSERT_EQ(superfast::loglikGrad(gamma.data(), n, z.data(), &out[1], out.data() + 2, nullptr),
                  toeplitzStatusSuccess);
        ASSERT_EQ(superfast::solve(gamma.data(), n, z.data(), 1, out.data() + 2 + n, 0, nullptr),
                  toeplitzStatusSuccess);
        answers.push_back(out);
    }
    setCoreThreads(0);
    EXPECT_EQ(answers[0], answers[1]);
    EXPECT_EQ(answers[0], answers[2]);
}

TEST(Circulant, Statuses) {
    const double gamma[3] = {1.0, 0.5, 0.25}, nan[2] = {1.0, NAN}, negative[2] = {-1.0, 0.5};
    // [1, 0.4, -0.3] is positive definite, its circulant of size 4 is not (an eigenvalue 1 - 0.8 - 0.3).
    const double oscillating[3] = {1.0, 0.4, -0.3};
    ToeplitzCirculantPlan *plan = reinterpret_cast<ToeplitzCirculantPlan *>(&plan);
    EXPECT_EQ(toeplitzCirculantPlanCreate(gamma, 3, 3, nullptr), toeplitzStatusInvalidArgument);
    EXPECT_EQ(toeplitzCirculantPlanCreate(nullptr, 3, 3, &plan), toeplitzStatusInvalidArgument);
    EXPECT_EQ(plan, nullptr);
    EXPECT_EQ(toeplitzCirculantPlanCreate(gamma, 3, 0, &plan), toeplitzStatusInvalidArgument);
    EXPECT_EQ(toeplitzCirculantPlanCreate(gamma, 2, 3, &plan), toeplitzStatusInvalidArgument);
    EXPECT_EQ(toeplitzCirculantPlanCreate(nan, 2, 2, &plan), toeplitzStatusNotFinite);
    EXPECT_EQ(toeplitzCirculantPlanCreate(negative, 2, 2, &plan), toeplitzStatusNotPositive);
    EXPECT_EQ(toeplitzCirculantPlanCreate(oscillating, 3, 3, &plan), toeplitzStatusNotPositiveDefinite);
    EXPECT_EQ(plan, nullptr);
    ASSERT_EQ(toeplitzCirculantPlanCreate(gamma, 3, 3, &plan), toeplitzStatusSuccess);
    long long m = 0;
    EXPECT_EQ(toeplitzCirculantPlanSize(plan, &m), toeplitzStatusSuccess);
    EXPECT_EQ(m, 4);
    EXPECT_EQ(toeplitzCirculantPlanSize(nullptr, &m), toeplitzStatusInvalidArgument);
    std::vector<double> noise(8, 0.5), x(6);
    noise[5] = INFINITY;
    EXPECT_EQ(toeplitzCirculantDraw(plan, noise.data(), -1, x.data()), toeplitzStatusInvalidArgument);
    EXPECT_EQ(toeplitzCirculantDraw(plan, nullptr, 1, x.data()), toeplitzStatusInvalidArgument);
    EXPECT_EQ(toeplitzCirculantDraw(plan, noise.data(), 2, x.data()), toeplitzStatusNotFinite);
    EXPECT_EQ(toeplitzCirculantDraw(plan, nullptr, 0, nullptr), toeplitzStatusSuccess);
    toeplitzCirculantPlanFree(plan);
    toeplitzCirculantPlanFree(nullptr);
}

// n = 5000: draws side by side, a draw per thread; n = 300001: one after another, the transforms on
// the threads.
TEST(Circulant, SameBitsForOneThreadAndFour) {
    for (const int n : {5000, 300001}) {
        std::vector<double> gamma(static_cast<std::size_t>(n));
        for (int k = 0; k < n; ++k) gamma[static_cast<std::size_t>(k)] = fgn(0.8, k);
        ToeplitzCirculantPlan *plan = nullptr;
        ASSERT_EQ(toeplitzCirculantPlanCreate(gamma.data(), n, n, &plan), toeplitzStatusSuccess);
        long long m = 0;
        toeplitzCirculantPlanSize(plan, &m);
        const int k = 5;
        const std::vector<double> noise = normals(static_cast<std::size_t>(m) * k, 11);
        std::vector<double> one(static_cast<std::size_t>(n) * k), four(one.size());
        setCoreThreads(1);
        EXPECT_EQ(toeplitzCirculantDraw(plan, noise.data(), k, one.data()), toeplitzStatusSuccess);
        setCoreThreads(4);
        EXPECT_EQ(toeplitzCirculantDraw(plan, noise.data(), k, four.data()), toeplitzStatusSuccess);
        setCoreThreads(0);
        EXPECT_EQ(one, four) << n;
        toeplitzCirculantPlanFree(plan);
    }
}

}  // namespace
