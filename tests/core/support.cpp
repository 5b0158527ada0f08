// SPDX-License-Identifier: BSD-3-Clause
// support.cpp: the families of first rows used by the core's tests.
#include "tests/core/support.h"

#include <cmath>

namespace support {

std::vector<double> geometric(double phi, int n) {
    std::vector<double> r(static_cast<std::size_t>(n));
    double p = 1.0;
    for (auto &v : r) {
        v = p;
        p *= phi;
    }
    return r;
}

std::vector<double> autoregressive2(double c1, double c2, int n) {
    std::vector<double> r(static_cast<std::size_t>(n));
    if (n > 0) r[0] = 1.0;
    // Lag 1 solves r[1] = c1 + c2 r[1], so c2 must not be 1; c1 = 0.5, c2 = -0.3 give 0.5 / 1.3,
    // about 0.385.
    if (n > 1) r[1] = c1 / (1.0 - c2);
    for (int k = 2; k < n; ++k) r[k] = c1 * r[k - 1] + c2 * r[k - 2];
    return r;
}

// I_k(1) by its power series, sum over m of (1/2)^(2m+k) / (m! (m+k)!).
static double besselI(int k, double z) {
    double term = 1.0;
    for (int i = 1; i <= k; ++i) term *= (z / 2.0) / i;
    double sum = 0.0;
    // The term enters as (z/2)^k / k! and shrinks until it underflows to zero; for a large k it is
    // zero at once and the sum is 0.
    for (int m = 0; m < 200 && term != 0.0; ++m) {
        sum += term;
        term *= (z / 2.0) * (z / 2.0) / ((m + 1.0) * (m + 1.0 + k));
    }
    return sum;
}

std::vector<double> besselDensity(int n) {
    std::vector<double> r(static_cast<std::size_t>(n));
    const double i0 = besselI(0, 1.0);
    for (int k = 0; k < n; ++k) r[k] = besselI(k, 1.0) / i0;
    if (n > 0) r[0] = 1.0;
    return r;
}

std::vector<double> gaussianKernel(double width, int n) {
    std::vector<double> r(static_cast<std::size_t>(n));
    for (int k = 0; k < n; ++k) r[k] = std::exp(-0.5 * (k / width) * (k / width));
    return r;
}

// Lags from b.size() on stay zero. For b = (1, 0.5) the norm is 1.25 and r[1] = 0.5 / 1.25 = 0.4.
// At least one coefficient must be nonzero if b has several, or the later lags become 0 / 0.
std::vector<double> movingAverage(const std::vector<double> &b, int n) {
    std::vector<double> r(static_cast<std::size_t>(n), 0.0);
    double norm = 0.0;
    for (double c : b) norm += c * c;
    for (int k = 0; k < n && k < static_cast<int>(b.size()); ++k) {
        double s = 0.0;
        for (std::size_t j = 0; j + k < b.size(); ++j) s += b[j] * b[j + k];
        r[k] = s / norm;
    }
    // An empty b skips the loop, so r[0] gets its 1 only here.
    if (n > 0) r[0] = 1.0;
    return r;
}

double Random::uniform(double lo, double hi) {
    // The unsigned product wraps modulo 2^64, which is the generator's modulus.
    state_ = state_ * 6364136223846793005ULL + 1442695040888963407ULL;
    // The top 53 bits fit a double exactly, so unit is at most 1 - 2^-53 and never reaches 1.
    const double unit = static_cast<double>(state_ >> 11) * 0x1p-53;
    return lo + (hi - lo) * unit;
}

}  // namespace support
