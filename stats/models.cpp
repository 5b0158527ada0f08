// SPDX-License-Identifier: BSD-3-Clause
// models.cpp: the autocovariances of fractional Gaussian noise (its closed form, summed so that no
// digits cancel), ready for the toolkit's functions. The ARMA process and the other parametric models
// with their Jacobians are in model_acf.cpp.
#include <cfloat>
#include <cmath>
#include <cstddef>
#include <cstdint>

#include "stats/toolkit.h"

namespace stats {
namespace {

// The most terms of the fGn series below; at lag 2, the slowest, it needs about 30.
constexpr int fgnMaxTerms = 200;

// gamma(k) / sigma2 of fGn for k >= 2: k^2H S with S = sum over m >= 1 of C(2H, 2m) k^-2m, the even
// part of (1 + 1/k)^2H + (1 - 1/k)^2H - 2 halved. Every term has the sign of 2H (2H - 1), so the sum
// keeps its digits where the closed form's three powers cancel (at H = 1/2 every term is 0).
double fgnScaled(double H, double k) {
    const double a = 2.0 * H, x2 = 1.0 / (k * k);
    double coefficient = a * (a - 1.0) / 2.0, power = x2, sum = 0.0;
    for (int m = 1; m <= fgnMaxTerms; ++m) {
        const double term = coefficient * power;
        sum += term;
        if (std::fabs(term) <= DBL_EPSILON * std::fabs(sum) || term == 0.0) break;
        // C(a, 2m + 2) = C(a, 2m) (a - 2m) (a - 2m - 1) / ((2m + 1) (2m + 2)).
        coefficient *= (a - 2.0 * m) * (a - 2.0 * m - 1.0) / ((2.0 * m + 1.0) * (2.0 * m + 2.0));
        power *= x2;
    }
    return std::pow(k, a) * sum;
}

}  // namespace
}  // namespace stats

using namespace stats;

int toeplitzAcfFgn(double H, double sigma2, int n, double *gamma) {
    if (n < 0 || (n > 0 && gamma == nullptr)) return toeplitzStatusInvalidArgument;
    if (!std::isfinite(H) || !std::isfinite(sigma2)) return toeplitzStatusNotFinite;
    if (!(H > 0.0 && H < 1.0) || !(sigma2 > 0.0)) return toeplitzStatusInvalidArgument;
    if (n > 0) gamma[0] = sigma2;
    // gamma(1) = sigma2 / 2 (2^2H - 2) = sigma2 (2^(2H - 1) - 1).
    if (n > 1) gamma[1] = sigma2 * std::expm1((2.0 * H - 1.0) * std::log(2.0));
    for (int k = 2; k < n; ++k) gamma[k] = sigma2 * fgnScaled(H, static_cast<double>(k));
    return toeplitzStatusSuccess;
}
