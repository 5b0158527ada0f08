// SPDX-License-Identifier: BSD-3-Clause
// cases.h: rows and data that the toolkit's tests share: autocovariances written out from their
// closed forms (not from the library), a fixed pseudo-random series, and a scope that sets the
// library's thread count.
#pragma once

#include <cmath>
#include <cstdint>
#include <vector>

#include "stats/toeplitz_stats.h"

namespace cases {

// fGn: gamma(k) = sigma2 / 2 (|k+1|^2H - 2 |k|^2H + |k-1|^2H).
inline std::vector<double> fgn(double H, int n, double sigma2 = 1.0) {
    std::vector<double> g(n);
    for (int k = 0; k < n; ++k) {
        const long double a = 2.0L * H, kk = k;
        g[k] = static_cast<double>(sigma2 / 2.0L *
                                   (std::pow(kk + 1, a) - 2 * std::pow(kk, a) + std::pow(std::fabs(kk - 1), a)));
    }
    return g;
}

// AR(1) with innovation variance sigma2: gamma(k) = sigma2 phi^k / (1 - phi^2).
inline std::vector<double> ar1(double phi, int n, double sigma2 = 1.0) {
    std::vector<double> g(n);
    for (int k = 0; k < n; ++k)
        g[k] = static_cast<double>(sigma2 * std::pow((long double)phi, k) / (1 - (long double)phi * phi));
    return g;
}

// A fixed series of values in (-2, 2) (a linear congruential generator; the same on every build).
inline std::vector<double> series(int n, std::uint64_t seed = 12345) {
    std::vector<double> z(n);
    std::uint64_t s = seed;
    for (double &v : z) {
        s = s * 6364136223846793005ULL + 1442695040888963407ULL;
        v = 4.0 * (static_cast<double>(s >> 11) / 9007199254740992.0) - 2.0;
    }
    return z;
}

// Sets the library's thread count for a scope.
class Threads {
public:
    explicit Threads(int count) { toeplitzSetThreads(count); }
    ~Threads() { toeplitzSetThreads(0); }
    Threads(const Threads &) = delete;
    Threads &operator=(const Threads &) = delete;
};

}  // namespace cases
