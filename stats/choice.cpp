// SPDX-License-Identifier: BSD-3-Clause
// choice.cpp: which method toeplitzMethodAuto takes. By default a fixed rule of the order and the
// function: the superfast path from the crossover orders below, which were measured once (on the
// 15-core machine of docs/performance.md, "Auto's fixed rule") and are the same in every process and
// on every machine, so that auto gives the same bits in every run. On request
// (TOEPLITZ_AUTO_CALIBRATE=1 in the environment of the process) the crossovers are measured instead,
// once per process, on the machine that runs it: the Levinson and superfast log-likelihoods (and, for
// the gradient, the two gradients) are timed at one order (calibrationOrder, best of a few runs), and
// each time is carried to other orders by its operation count, n^2 for Levinson and n log2(n)^2 for
// the superfast recursion; a crossover is the order where the two carried times meet. A calibrated
// process may then take the other method near the crossover, and its last bits may differ run to run.
#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <vector>

#include "stats/toolkit.h"
#include "superfast/superfast.h"

namespace stats {
namespace {

// The fixed crossovers (docs/performance.md, "Auto's fixed rule"): the orders from which the
// superfast log-likelihood (and solve), and the superfast gradient, were faster than Levinson's on the
// default (KissFFT) build, measured by bench/python/bench_auto.py.
constexpr int fixedLoglikCrossover = 3072;
constexpr int fixedGradientCrossover = 2048;
// The environment variable that asks for a calibration of this machine instead ("1" does).
constexpr const char *calibrateVariable = "TOEPLITZ_AUTO_CALIBRATE";

// The order at which both methods are timed: large enough that the superfast recursion has several
// levels and near the crossovers that this library has shown (so that the carrying is short), small
// enough that the measurement costs a few tens of milliseconds once.
constexpr int calibrationOrder = 2048;
constexpr int calibrationRuns = 7;
// Below this order the recursion is mostly its direct ranges and Levinson is never slower.
constexpr int smallestSuperfastOrder = 256;
// The largest order that the search for the crossover looks at.
constexpr int largestCrossover = 1 << 26;

// One timed call of either method at calibrationOrder; a failure counts as forever.
double seconds(const std::vector<double> &gamma, const std::vector<double> &z, bool superfastPath, bool gradient,
               std::vector<double> &grad) {
    double value = 0.0;
    const double *g = gamma.data(), *y = z.data();
    const auto start = std::chrono::steady_clock::now();
    const int status =
        gradient ? (superfastPath ? superfast::loglikGrad(g, calibrationOrder, y, &value, grad.data(), nullptr)
                                  : levinsonLoglikGrad(g, calibrationOrder, y, &value, grad.data()))
                 : (superfastPath ? superfast::loglik(g, calibrationOrder, y, 0, &value, nullptr)
                                  : levinsonLoglik(g, calibrationOrder, y, 0, &value));
    const double elapsed = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    return status == toeplitzStatusSuccess ? elapsed : 1e300;
}

int measureCrossover(bool gradient) {
    // Fractional Gaussian noise with H = 0.7 and a fixed series.
    std::vector<double> gamma(calibrationOrder), z(calibrationOrder);
    for (int k = 0; k < calibrationOrder; ++k) {
        const double x = k;
        gamma[k] = 0.5 * (std::pow(x + 1.0, 1.4) - 2.0 * std::pow(x, 1.4) + std::pow(std::fabs(x - 1.0), 1.4));
        z[k] = std::sin(0.37 * x) + 0.1 * std::cos(1.3 * x);
    }
    // The two methods in turn, so that a busy moment of the machine falls on both; the best of each
    // after a first round that makes the plans and the work storage.
    double levinson = 1e300, fast = 1e300;
    std::vector<double> grad(calibrationOrder);
    for (int run = 0; run <= calibrationRuns; ++run) {
        const double slow = seconds(gamma, z, false, gradient, grad), quick = seconds(gamma, z, true, gradient, grad);
        if (run == 0) continue;
        levinson = std::min(levinson, slow);
        fast = std::min(fast, quick);
    }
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

std::once_flag measured[2], asked;
int crossoverOrder[2] = {largestCrossover, largestCrossover};
bool calibrating = false;

}  // namespace

bool calibrated() {
    std::call_once(asked, [] {
        const char *value = std::getenv(calibrateVariable);
        calibrating = value != nullptr && std::strcmp(value, "1") == 0;
    });
    return calibrating;
}

int crossover(bool gradient) {
    if (!superfast::available()) return 0;
    if (!calibrated()) return gradient ? fixedGradientCrossover : fixedLoglikCrossover;
    const int k = gradient ? 1 : 0;
    std::call_once(measured[k], [k] { crossoverOrder[k] = measureCrossover(k == 1); });
    return crossoverOrder[k];
}

int measuredCrossover(bool gradient) { return measureCrossover(gradient); }

bool preferred(int n, bool gradient) {
    return superfast::available() && n >= smallestSuperfastOrder && n >= crossover(gradient);
}

// Measured on the accuracy table (docs/performance.md): on positive definite rows the superfast
// answers are as accurate as Levinson's to within a small factor either way; on indefinite ones its
// unrefined solve loses one to two digits more, and its refined solve is the better of the two.
bool accurate(const superfast::Report &report) { return !report.indefinite || report.refined; }

}  // namespace stats
