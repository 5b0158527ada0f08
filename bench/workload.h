// SPDX-License-Identifier: BSD-3-Clause
// workload.h: the inputs that every side of the performance comparison works on: a first row whose
// Toeplitz matrix is well conditioned at every order (a sum of damped exponentials and a damped
// cosine, so its spectrum stays above 0.1), and a vector z from a fixed integer generator. The Levinson
// peer (levinson_peer.py) computes the same numbers with the same operations in the same order.
#pragma once

#include <cmath>
#include <cstdint>
#include <vector>

namespace perf {

constexpr double workloadEps = 1e-12;  // tolerance of every call: far below the smallest error
constexpr std::uint64_t zSeed = 0x5EED5EEDULL;
constexpr std::uint64_t lcgMultiplier = 6364136223846793005ULL;  // a full-period 64-bit generator
constexpr std::uint64_t lcgIncrement = 1442695040888963407ULL;

// r[0] = 1; r[k] = 0.5 * 0.9^k + 0.3 * (-0.6)^k + 0.2 * 0.95^k * cos(0.3 k).
inline std::vector<double> workloadRow(int n) {
    std::vector<double> r(static_cast<std::size_t>(n));
    if (n > 0) r[0] = 1.0;
    for (int k = 1; k < n; ++k) {
        const double kd = static_cast<double>(k);
        r[static_cast<std::size_t>(k)] =
            0.5 * std::pow(0.9, kd) + 0.3 * std::pow(-0.6, kd) + 0.2 * std::pow(0.95, kd) * std::cos(0.3 * kd);
    }
    return r;
}

// z[i] in [-1, 1): the top 53 bits of a 64-bit linear congruential generator, scaled.
inline std::vector<double> workloadVector(int n) {
    std::vector<double> z(static_cast<std::size_t>(n));
    std::uint64_t state = zSeed;
    for (double &v : z) {
        state = state * lcgMultiplier + lcgIncrement;
        v = static_cast<double>(state >> 11) * 0x1.0p-53 * 2.0 - 1.0;
    }
    return z;
}

}  // namespace perf
