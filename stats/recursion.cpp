// SPDX-License-Identifier: BSD-3-Clause
// recursion.cpp: the loops of the Durbin-Levinson kernel (one order's pass over the coefficients,
// in the four lanes of recursion.h), the run that keeps every order's reflection coefficient and
// error, and the finiteness scan that every entry point's checks use.
#include "stats/recursion.h"

#include <cmath>

#include "stats/toolkit.h"

namespace stats {
namespace {

// The pass of one order; see orderPass in recursion.h. Lane l of the sums takes j = 4m + l.
template <bool withY, bool withX>
__attribute__((always_inline)) inline double
passBody(double *__restrict f, double *__restrict p, const double *__restrict g, const double *__restrict y,
         double *__restrict x, double mu, std::ptrdiff_t count, double kappa, double *ySum) {
    const Lanes k = {kappa, kappa, kappa, kappa}, m = {mu, mu, mu, mu};
    Lanes sg = {}, sy = {};
    std::ptrdiff_t j = 0;
    for (; j + lanes <= count; j += lanes) {
        // Both old values are copied before either array is written, because each new value needs
        // both of them.
        const Lanes a = lanesAt(f + j), b = lanesAt(p + j);
        const Lanes c = b - k * a;
        lanesAt(f + j) = a - k * b;
        lanesAt(p + j) = c;
        sg += c * lanesAt(g + j);
        if constexpr (withY) sy += c * lanesAt(y + j);
        // b is still the old p[j], which is c[j - 1] of the order before, hence the index j - 1 on
        // x. At j = 0 this touches x[-1] with b = 0.0, the zero that advance stores in p[0], so a
        // finite mu leaves that slot's value as it was.
        if constexpr (withX) lanesAt(x + j - 1) = lanesAt(x + j - 1) - m * b;
    }
    // At most three elements are left, and j is a multiple of four here, so starting l at 0 keeps
    // the lane j % 4: with count = 6, j = 4 adds to lane 0 and j = 5 to lane 1.
    for (int l = 0; j < count; ++j, ++l) {
        const double a = f[j], b = p[j];
        const double c = b - kappa * a;
        f[j] = a - kappa * b;
        p[j] = c;
        sg[l] += c * g[j];
        if constexpr (withY) sy[l] += c * y[j];
        if constexpr (withX) x[j - 1] = x[j - 1] - mu * b;
    }
    if constexpr (withY) *ySum = combine(sy);
    return combine(sg);
}

STATS_HOT double laneDotHot(const double *a, const double *b, std::ptrdiff_t count) {
    Lanes s = {};
    std::ptrdiff_t j = 0;
    for (; j + lanes <= count; j += lanes) s += lanesAt(a + j) * lanesAt(b + j);
    for (int l = 0; j < count; ++j, ++l) s[l] += a[j] * b[j];
    return combine(s);
}

// The null y, x and ySum are never touched, since if constexpr drops their branches. passBody is
// inlined by force so that its loop is compiled for each clone's instruction set.
STATS_HOT double orderPassHot(double *f, double *p, const double *g, std::ptrdiff_t count, double kappa) {
    return passBody<false, false>(f, p, g, nullptr, nullptr, 0.0, count, kappa, nullptr);
}

STATS_HOT double orderPassDotHot(double *f, double *p, const double *g, const double *y, std::ptrdiff_t count,
                                 double kappa, double *ySum) {
    return passBody<true, false>(f, p, g, y, nullptr, 0.0, count, kappa, ySum);
}

STATS_HOT double orderPassUpdateHot(double *f, double *p, const double *g, const double *y, double *x, double mu,
                                    std::ptrdiff_t count, double kappa, double *ySum) {
    return passBody<true, true>(f, p, g, y, x, mu, count, kappa, ySum);
}

STATS_HOT void replayPassHot(double *__restrict f, double *__restrict p, std::ptrdiff_t count, double kappa) {
    const Lanes k = {kappa, kappa, kappa, kappa};
    std::ptrdiff_t j = 0;
    for (; j + lanes <= count; j += lanes) {
        const Lanes a = lanesAt(f + j), b = lanesAt(p + j);
        lanesAt(f + j) = a - k * b;
        lanesAt(p + j) = b - k * a;
    }
    for (; j < count; ++j) {
        const double a = f[j], b = p[j];
        f[j] = a - kappa * b;
        p[j] = b - kappa * a;
    }
}

}  // namespace

// The cloned loops stay internal to this file (a clone's resolver would otherwise be exported).
double laneDot(const double *a, const double *b, std::ptrdiff_t count) { return laneDotHot(a, b, count); }
double orderPass(double *f, double *p, const double *g, std::ptrdiff_t count, double kappa) {
    return orderPassHot(f, p, g, count, kappa);
}
double orderPassDot(double *f, double *p, const double *g, const double *y, std::ptrdiff_t count, double kappa,
                    double *ySum) {
    return orderPassDotHot(f, p, g, y, count, kappa, ySum);
}
double orderPassUpdate(double *f, double *p, const double *g, const double *y, double *x, double mu,
                       std::ptrdiff_t count, double kappa, double *ySum) {
    return orderPassUpdateHot(f, p, g, y, x, mu, count, kappa, ySum);
}
void replayPass(double *f, double *p, std::ptrdiff_t count, double kappa) { replayPassHot(f, p, count, kappa); }

bool runRecursion(const double *gamma, int n, Need need, double *forward, double *backward, double *kappa, double *v) {
    if (n <= 0) return true;
    Recursion recursion(gamma, n, forward, backward);
    kappa[0] = 0.0;
    v[0] = recursion.error();
    // The constructor does not test order 0, and the first advance divides by this error, so
    // gamma[0] = 0.0 must fail here under either need. The floor is 0.0 because the recursion's
    // own floor is a fraction of this same value.
    if (!errorHolds(v[0], need, 0.0)) return false;
    for (int t = 1; t < n; ++t) {
        // False comes from an interrupt as well as from a failed error, and kappa and v are then
        // unwritten from t on. For gamma = (1, 0.5, 0.25), t = 1 gives kappa 0.5 and v 0.75; the
        // sum kept for t = 2 is 0.5 * 0.5 = 0.25, so kappa is 0 and v stays 0.75.
        if (!recursion.advance<false, false>(need, nullptr, nullptr, nullptr, 0.0)) return false;
        kappa[t] = recursion.reflection();
        v[t] = recursion.error();
    }
    return true;
}

// Stops at the first NaN or infinity; a count of 0 gives true without reading values.
bool allFinite(const double *values, std::size_t count) {
    for (std::size_t i = 0; i < count; ++i)
        if (!std::isfinite(values[i])) return false;
    return true;
}

}  // namespace stats
