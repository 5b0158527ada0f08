// SPDX-License-Identifier: BSD-3-Clause
// choice.cpp: which method toeplitzMethodAuto takes. The crossover is measured once per process, on
// the machine that runs it: the Levinson and superfast log-likelihoods are timed at one order
// (calibrationOrder, best of a few runs), and each time is carried to other orders by its operation
// count, n^2 for Levinson and n log2(n)^2 for the superfast recursion. The crossover is the order
// where the two carried times meet (docs/performance.md).
#include <algorithm>
#include <chrono>
#include <cmath>
#include <mutex>
#include <vector>

#include "stats/toolkit.h"
#include "superfast/superfast.h"

namespace superfast {
namespace {

// The order at which both methods are timed: large enough that the superfast recursion has several
// levels, small enough that the measurement costs a few milliseconds once.
constexpr int calibrationOrder = 1024;
constexpr int calibrationRuns = 3;
// Below this order the recursion is mostly its direct ranges and Levinson is never slower.
constexpr int smallestSuperfastOrder = 256;
// The largest order that the search for the crossover looks at.
constexpr int largestCrossover = 1 << 26;

double bestSeconds(const std::vector<double> &gamma, const std::vector<double> &z, bool superfastPath) {
    double best = 1e300, value = 0.0;
    for (int run = 0; run <= calibrationRuns; ++run) {
        const auto start = std::chrono::steady_clock::now();
        const int status = superfastPath ? loglik(gamma.data(), calibrationOrder, z.data(), 0, &value, nullptr)
                                         : stats::levinsonLoglik(gamma.data(), calibrationOrder, z.data(), 0, &value);
        const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        if (status != statusSuccess) return 1e300;
        if (run > 0) best = std::min(best, seconds);  // the first run makes the plans
    }
    return best;
}

int measureCrossover() {
    // Fractional Gaussian noise with H = 0.7 and a fixed series.
    std::vector<double> gamma(calibrationOrder), z(calibrationOrder);
    for (int k = 0; k < calibrationOrder; ++k) {
        const double x = k;
        gamma[k] = 0.5 * (std::pow(x + 1.0, 1.4) - 2.0 * std::pow(x, 1.4) + std::pow(std::fabs(x - 1.0), 1.4));
        z[k] = std::sin(0.37 * x) + 0.1 * std::cos(1.3 * x);
    }
    const double levinson = bestSeconds(gamma, z, false), fast = bestSeconds(gamma, z, true);
    if (!(fast < 1e300) || !(levinson < 1e300)) return largestCrossover;
    const double n0 = calibrationOrder, log0 = std::log2(n0);
    // carried(n) = superfast time / Levinson time at n; it falls with n. The crossover: carried = 1.
    const auto carried = [&](double n) {
        const double ratio = std::log2(n) / log0;
        return (fast * (n / n0) * ratio * ratio) / (levinson * (n / n0) * (n / n0));
    };
    if (carried(smallestSuperfastOrder) <= 1.0) return smallestSuperfastOrder;
    if (carried(largestCrossover) > 1.0) return largestCrossover;
    double low = smallestSuperfastOrder, high = largestCrossover;
    while (high - low > 1.0) {
        const double middle = std::floor(0.5 * (low + high));
        (carried(middle) > 1.0 ? low : high) = middle;
    }
    return static_cast<int>(high);
}

std::once_flag measured;
int crossoverOrder = largestCrossover;

}  // namespace

int crossover() {
    std::call_once(measured, [] { crossoverOrder = measureCrossover(); });
    return crossoverOrder;
}

bool preferred(int n) { return n >= smallestSuperfastOrder && n >= crossover(); }

// Measured on the accuracy table (docs/performance.md): on positive definite rows the superfast
// answers are as accurate as Levinson's to within a small factor either way; on indefinite ones its
// unrefined solve loses one to two digits more, and its refined solve is the better of the two.
bool accurate(const Report &report) { return !report.indefinite || report.refined; }

}  // namespace superfast
