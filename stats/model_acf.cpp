// SPDX-License-Identifier: BSD-3-Clause
// model_acf.cpp: the parametric covariance models of the toolkit and their analytic Jacobians: the
// ARMA process (step-down to the partial autocorrelations, Durbin-Levinson step-up, then the MA
// part's autocovariance convolved in), ARFIMA (the ARMA's autocovariances convolved with fractional
// noise's closed form), fractional Gaussian noise and the Matern family at unit spacing.
#include <omp.h>

#include <cfloat>
#include <cmath>
#include <cstddef>
#include <cstdint>

#include "core/threads.h"
#include "stats/toolkit.h"

namespace stats {
namespace {

// A value and its derivative along one direction: forward-mode differentiation of the ARMA
// recursions, so that each Jacobian row is the exact derivative of the very operations that give
// gamma (and gamma itself is the same computation on plain doubles).
struct Dual {
    double v = 0.0, d = 0.0;
};
inline Dual operator+(Dual a, Dual b) { return {a.v + b.v, a.d + b.d}; }
inline Dual operator-(Dual a, Dual b) { return {a.v - b.v, a.d - b.d}; }
inline Dual operator*(Dual a, Dual b) { return {a.v * b.v, a.d * b.v + a.v * b.d}; }
inline Dual operator/(Dual a, Dual b) { return {a.v / b.v, (a.d * b.v - a.v * b.d) / (b.v * b.v)}; }
inline double value(double a) { return a; }
inline double value(Dual a) { return a.v; }
template <class S>
S constant(double c) {
    if constexpr (sizeof(S) == sizeof(double))
        return c;
    else
        return S{c, 0.0};
}

// The ARMA's autocovariances for unit innovation variance at lags 0 .. count-1 (count >= 1):
//   1. the step-down recursion from the AR coefficients to the partial autocorrelations kappa(m)
//      (Brockwell & Davis §3.4, Monahan 1984), which also decides stationarity (every |kappa| < 1);
//   2. the AR part's autocovariances g(0) = 1 / prod (1 - kappa(m)^2), then g(1 .. p) by the
//      Durbin-Levinson step-up from the kappas, and g(k) = sum ar(i) g(k - i) beyond p;
//   3. gamma(k) = sum over |l| <= q of c(l) g(k - l), c(l) = sum theta(i) theta(i + l) the MA
//      polynomial's autocovariance (theta(0) = 1).
// O(p^2 + (p + q) (count + q)) operations. work: 2 p + count + q + p + 1 values of S. Returns
// toeplitzStatusNotPositiveDefinite when the AR part is not stationary, toeplitzStatusNotFinite when
// a value overflows.
template <class S>
int armaUnitAcf(const S *ar, int p, const S *ma, int q, int count, S *gamma, S *work) {
    S *phi = work, *next = work + p, *g = work + 2 * static_cast<std::ptrdiff_t>(p);
    const S one = constant<S>(1.0);
    // 1. Step-down: phi(m-1, j) = (phi(m, j) + kappa phi(m, m - j)) / (1 - kappa^2); kappa(m) kept in
    //    next[m - 1].
    for (int j = 0; j < p; ++j) phi[j] = ar[j];
    for (int m = p; m >= 1; --m) {
        const S kappa = phi[m - 1];
        if (!(std::fabs(value(kappa)) < 1.0)) return toeplitzStatusNotPositiveDefinite;
        next[m - 1] = kappa;
        const S scale = (one - kappa) * (one + kappa);
        for (int j = 1; j <= (m - 1) / 2 + ((m - 1) % 2); ++j) {
            const S a = phi[j - 1], b = phi[m - 1 - j];
            phi[j - 1] = (a + kappa * b) / scale;
            phi[m - 1 - j] = (b + kappa * a) / scale;
        }
    }
    // 2. Step-up: v(0) = g(0), g(m) = sum_{j<m} phi(m-1, j) g(m - j) + kappa(m) v(m-1).
    S product = one;
    for (int m = 1; m <= p; ++m) product = product * ((one - next[m - 1]) * (one + next[m - 1]));
    const std::int64_t last = std::int64_t{count} - 1 + q;  // g is needed at lags 0 .. last
    const int top = static_cast<int>(last > p ? last : p);
    g[0] = one / product;
    S v = g[0];
    for (int m = 1; m <= p; ++m) {
        const S kappa = next[m - 1];
        S sum = constant<S>(0.0);
        for (int j = 1; j < m; ++j) sum = sum + phi[j - 1] * g[m - j];
        g[m] = sum + kappa * v;
        // phi(m, j) = phi(m-1, j) - kappa phi(m-1, m - j), phi(m, m) = kappa, in pairs.
        for (int j = 1; j <= (m - 1) / 2 + ((m - 1) % 2); ++j) {
            const S a = phi[j - 1], b = phi[m - 1 - j];
            phi[j - 1] = a - kappa * b;
            phi[m - 1 - j] = b - kappa * a;
        }
        phi[m - 1] = kappa;
        v = v * ((one - kappa) * (one + kappa));
    }
    for (int k = p + 1; k <= top; ++k) {
        S sum = constant<S>(0.0);
        for (int i = 1; i <= p; ++i) sum = sum + ar[i - 1] * g[k - i];
        g[k] = sum;
    }
    // 3. The MA part: c(l), l = 0 .. q, after g in the work.
    S *c = g + top + 1;
    for (int l = 0; l <= q; ++l) {
        S sum = l == 0 ? one : ma[l - 1];
        for (int i = 1; i + l <= q; ++i) sum = sum + ma[i - 1] * ma[i + l - 1];
        c[l] = sum;
    }
    for (int k = 0; k < count; ++k) {
        S sum = c[0] * g[k];
        for (int l = 1; l <= q; ++l) sum = sum + c[l] * (g[k >= l ? k - l : l - k] + g[k + l]);
        if (!std::isfinite(value(sum))) return toeplitzStatusNotFinite;
        gamma[k] = sum;
    }
    return toeplitzStatusSuccess;
}

// The largest AR or MA order that the models take (toeplitzStatusNoMemory beyond): far past any that
// O(p^2) time finishes, and small enough that every count built from p and q fits an int.
constexpr int maxModelOrder = 1 << 24;

// The work of armaUnitAcf in values: phi and next (2p), g (lags 0 .. max(count - 1 + q, p)), c (q + 1).
std::int64_t armaWork(int p, int q, int count) {
    const std::int64_t last = std::int64_t{count} - 1 + q;
    return 2 * std::int64_t{p} + (last > p ? last : p) + 1 + q + 1;
}

int armaAcfChecked(const double *ar, int p, const double *ma, int q, int count, double *unit, double *jac,
                   std::ptrdiff_t jacStride) {
    const std::int64_t size = armaWork(p, q, count);
    const std::int64_t dualSize = jac != nullptr ? 2 * (size + p + q) : 0;
    if (!representable(1, size) || !representable(1, dualSize) || !representable(2, count))
        return toeplitzStatusNoMemory;
    Scratch work(1, static_cast<int>(size));
    if (!work.held()) return toeplitzStatusNoMemory;
    int status = armaUnitAcf(ar, p, ma, q, count, unit, work.data());
    if (status != toeplitzStatusSuccess || jac == nullptr) return status;
    // One forward-mode pass per AR and MA coefficient (Dual is two doubles, held in double scratch).
    Scratch dualWork(1, static_cast<int>(dualSize));
    if (!dualWork.held()) return toeplitzStatusNoMemory;
    Dual *w = reinterpret_cast<Dual *>(dualWork.data());
    Dual *arD = w + size, *maD = arD + p;
    Scratch out(1, 2 * count);
    if (!out.held()) return toeplitzStatusNoMemory;
    Dual *g = reinterpret_cast<Dual *>(out.data());
    for (int i = 0; i < p; ++i) arD[i] = {ar[i], 0.0};
    for (int j = 0; j < q; ++j) maD[j] = {ma[j], 0.0};
    for (int r = 0; r < p + q; ++r) {
        Dual *seed = r < p ? arD + r : maD + (r - p);
        seed->d = 1.0;
        status = armaUnitAcf(arD, p, maD, q, count, g, w);
        seed->d = 0.0;
        if (status != toeplitzStatusSuccess) return status;
        double *row = jac + r * jacStride;
        for (int k = 0; k < count; ++k) {
            if (!std::isfinite(g[k].d)) return toeplitzStatusNotFinite;
            row[k] = g[k].d;
        }
    }
    return toeplitzStatusSuccess;
}

// ---- Fractional noise ------------------------------------------------------------------------------

// The digamma function psi(x) for x > 0: the recurrence psi(x) = psi(x + 1) - 1/x up to x >= 10, then
// the asymptotic series ln x - 1/(2x) - sum B(2m) / (2m x^2m) to m = 7 (its error below 1e-17 there).
double digamma(double x) {
    double shift = 0.0;
    while (x < 10.0) {
        shift -= 1.0 / x;
        x += 1.0;
    }
    const double f = 1.0 / (x * x);
    const double series =
        f * (1.0 / 12 -
             f * (1.0 / 120 - f * (1.0 / 252 - f * (1.0 / 240 - f * (1.0 / 132 - f * (691.0 / 32760 - f / 12))))));
    return shift + (std::log(x) - 0.5 / x - series);
}

// The lag from which fractional noise's correlations come from Stirling's series rather than the
// product of ratios (whose rounding errors grow with the lag).
constexpr int fractionalProductLags = 32;

// Stirling's correction ln Gamma(z) - ((z - 1/2) ln z - z + ln(2 pi) / 2) for z >= 32, to z^-9 (the
// next term is below 1e-18 there).
double stirlingCorrection(double z) {
    const double f = 1.0 / (z * z);
    return (1.0 / 12 - f * (1.0 / 360 - f * (1.0 / 1260 - f * (1.0 / 1680 - f / 1188)))) / z;
}

// Fractional noise (1 - B)^-d eps, Var eps = 1 (Hosking 1981): gamma(0) = Gamma(1 - 2d) / Gamma(1 - d)^2
// and gamma(k) = gamma(0) d E(k), E(k) = Gamma(1 - d) Gamma(k + d) / (Gamma(1 + d) Gamma(k + 1 - d)),
// at lags 0 .. count-1. E(k) by E(1) = 1 / (1 - d), E(k) = E(k - 1) (k - 1 + d) / (k - d) for small k,
// and by Stirling's series for Gamma(k + d) / Gamma(k + 1 - d) beyond (each lag to a few ulps, none
// built on the one before). With dgamma: d gamma(k) / dd, by the digamma terms
//   d/dd ln gamma(0) = 2 (psi(1 - 2d) - psi(1 - d)),
//   d/dd [d E(k)]    = E(k) (1 + d S(k)), S(k) = psi(k + d) + psi(k + 1 - d) - psi(1 - d) - psi(1 + d),
// smooth through d = 0 (where gamma(k) = 0 and its derivative is 1 / k).
void fractionalAcf(double d, int count, double *gamma, double *dgamma) {
    const double g0 = std::tgamma(1.0 - 2.0 * d) / (std::tgamma(1.0 - d) * std::tgamma(1.0 - d));
    const double ratio = std::tgamma(1.0 - d) / std::tgamma(1.0 + d);
    const double dLog0 = 2.0 * (digamma(1.0 - d) - digamma(1.0 - 2.0 * d));
    const double psiFixed = digamma(1.0 - d) + digamma(1.0 + d);
    if (count > 0) {
        gamma[0] = g0;
        if (dgamma != nullptr) dgamma[0] = g0 * dLog0;
    }
    double e = 1.0 / (1.0 - d);
    for (int k = 1; k < count; ++k) {
        const double lag = static_cast<double>(k);
        if (k >= fractionalProductLags) {
            // Gamma(a) / Gamma(b), a = k + d, b = k + 1 - d: a^(2d - 1) exp(-(b - 1/2) log1p((1 - 2d) / a)
            // + (1 - 2d) + corr(a) - corr(b)), the exponent small, so no digits are lost.
            const double a = lag + d, b = lag + 1.0 - d;
            const double exponent = ((1.0 - 2.0 * d) - (b - 0.5) * std::log1p((1.0 - 2.0 * d) / a)) +
                                    (stirlingCorrection(a) - stirlingCorrection(b));
            e = ratio * (std::pow(a, 2.0 * d - 1.0) * std::exp(exponent));
        } else if (k > 1) {
            e = e * ((lag - 1.0 + d) / (lag - d));
        }
        const double rho = d * e;
        gamma[k] = g0 * rho;
        if (dgamma != nullptr) {
            const double S = (digamma(lag + d) + digamma(lag + 1.0 - d)) - psiFixed;
            dgamma[k] = g0 * (e * (1.0 + d * S) + rho * dLog0);
        }
    }
}

// The ARMA part's unit autocovariances r(h) decay geometrically; the ARFIMA sum over h stops where the
// last max(p, 1) of them are below this fraction of r(0), and then runs on for half as many lags again
// (so that the derivatives, which decay as h r(h), and any transient of the recursion are far below
// the doubles' resolution).
constexpr double arfimaTail = 1e-17;
// The most lags searched for that point: an AR root within about 6e-4 of the unit circle would need
// more, and the sum's O(n H) time would pass that of an O(n^2) likelihood at n = 10^5.
constexpr int arfimaMaxLags = 1 << 16;

// The lag H of the ARFIMA sum, from the ARMA part's unit autocovariances: q when p = 0 (exact: r
// vanishes beyond q), else as above. Returns 0 with *status set when the series does not converge
// within arfimaMaxLags or fails.
int arfimaLags(const double *ar, int p, const double *ma, int q, int *status) {
    *status = toeplitzStatusSuccess;
    if (p == 0) return q;
    int length = 256 + 2 * (p > q ? p : q);
    for (;;) {
        if (!representable(1, length)) {
            *status = toeplitzStatusNoMemory;
            return 0;
        }
        Scratch r(1, length);
        if (!r.held()) {
            *status = toeplitzStatusNoMemory;
            return 0;
        }
        const int s = armaAcfChecked(ar, p, ma, q, length, r.data(), nullptr, 0);
        if (s != toeplitzStatusSuccess) {
            *status = s;
            return 0;
        }
        const double *g = r.data(), bound = arfimaTail * g[0];
        int run = 0;
        for (int h = 0; h < length; ++h) {
            run = std::fabs(g[h]) <= bound ? run + 1 : 0;
            if (run >= p && h > (p > q ? p : q)) return h + h / 2 + 16;
        }
        if (length >= arfimaMaxLags) {
            *status = toeplitzStatusNotPositiveDefinite;
            return 0;
        }
        length = length > arfimaMaxLags / 4 ? arfimaMaxLags : 4 * length;
    }
}

// out[k] = sigma2 (r[0] f[k] + sum_{h=1..H} r[h] (f[|k - h|] + f[k + h])), k = 0 .. n-1, each lag
// summed over h ascending; lags on the library's threads (each one independent).
void arfimaConvolve(const double *r, int H, const double *f, int n, double sigma2, double *out) {
    const TeamScope team(n);
#pragma omp parallel for if (team.threads() > 1 && std::int64_t{n} * H > 1 << 16) schedule(static)                     \
    num_threads(team.threads())
    for (int k = 0; k < n; ++k) {
        double sum = r[0] * f[k];
        for (int h = 1; h <= H; ++h) sum += r[h] * (f[k >= h ? k - h : h - k] + f[k + h]);
        out[k] = sigma2 * sum;
    }
}

// ---- fGn and Matern -------------------------------------------------------------------------------

// The most terms of the fGn series (as toeplitzAcfFgn's); lag 2 needs about 30.
constexpr int fgnMaxTerms = 200;

// fGn at lag k >= 2, per unit sigma2: k^2H S, S = sum_{m>=1} C(2H, 2m) k^-2m, and its derivative in H,
// the binomial coefficients carried with their derivatives in a = 2H (the product rule on each step's
// factor), so that H = 1/2 (every coefficient 0, the derivative not) needs no special case.
void fgnLag(double H, double k, double *value, double *derivative) {
    const double a = 2.0 * H, x2 = 1.0 / (k * k);
    double c = a * (a - 1.0) / 2.0, dc = (2.0 * a - 1.0) / 2.0, power = x2, sum = 0.0, dsum = 0.0;
    for (int m = 1; m <= fgnMaxTerms; ++m) {
        const double term = c * power, dterm = dc * power;
        sum += term;
        dsum += dterm;
        if ((std::fabs(term) <= DBL_EPSILON * std::fabs(sum) || term == 0.0) &&
            (std::fabs(dterm) <= DBL_EPSILON * std::fabs(dsum) || dterm == 0.0))
            break;
        const double m2 = 2.0 * m, den = (m2 + 1.0) * (m2 + 2.0);
        const double factor = (a - m2) * (a - m2 - 1.0) / den, dfactor = ((a - m2 - 1.0) + (a - m2)) / den;
        dc = dc * factor + c * dfactor;
        c *= factor;
        power *= x2;
    }
    const double scale = std::pow(k, a);
    *value = scale * sum;
    // d/dH = 2 d/da; d/da k^a S = k^a (ln k S + dS/da).
    *derivative = 2.0 * scale * (std::log(k) * sum + dsum);
}

// Matern smoothness: beyond this nu the Bessel function's values leave the doubles at short lags.
constexpr double maternMaxNu = 50.0;
// The trapezoidal rule for dK_nu(x)/dnu = int_0^inf t sinh(nu t) exp(-x cosh t) dt: the integrand is
// analytic in the strip |Im t| < pi/2 and decays double-exponentially, so the rule converges
// geometrically in 1/step (Trefethen & Weideman 2014); the step shrinks as 1/sqrt(x) for large x,
// where the integrand's peak narrows. It stops past the peak once a term is below maternQuadTail of
// the sum, and after at most maternQuadMaxPoints points.
constexpr double maternQuadStep = 0.05;
constexpr double maternQuadTail = 1e-19;
constexpr int maternQuadMaxPoints = 1 << 16;

// K_nu(x) for nu >= 0, x > 0 by libstdc++'s std::cyl_bessel_k; its exceptions (it throws on
// arguments that it cannot take) become NaN, which the caller reports, so none leaves the C interface.
double besselK(double nu, double x) noexcept {
    try {
        return std::cyl_bessel_k(nu, x);
    } catch (...) {
        return NAN;
    }
}

double besselKNuDerivative(double nu, double x) {
    const double step = std::fmin(maternQuadStep, 0.4 / std::sqrt(x));
    double sum = 0.0;
    for (int j = 1; j <= maternQuadMaxPoints; ++j) {
        const double t = j * step;
        const double term = t * std::sinh(nu * t) * std::exp(-x * std::cosh(t));
        sum += term;
        if (term <= maternQuadTail * sum && x * std::sinh(t) >= nu + 2.0 / t) break;
    }
    return step * sum;
}

}  // namespace
}  // namespace stats

using namespace stats;

namespace {

// The checks shared by the models: sizes and arrays, then finiteness. jac may be NULL.
bool badOutputs(int n, const double *gamma) { return n < 0 || (n > 0 && gamma == nullptr); }

bool badArma(const double *ar, int p, const double *ma, int q) {
    return p < 0 || q < 0 || (p > 0 && ar == nullptr) || (q > 0 && ma == nullptr);
}

bool finiteArma(const double *ar, int p, const double *ma, int q) {
    return allFinite(ar, static_cast<std::size_t>(p)) && allFinite(ma, static_cast<std::size_t>(q));
}

// jac rows of n doubles: false when rows * n doubles cannot be addressed.
bool jacAddressable(int rows, int n) { return addressable(std::int64_t{rows} * n); }

}  // namespace

int toeplitzAcfArma(const double *ar, int p, const double *ma, int q, double sigma2, int n, double *gamma) {
    return toeplitzModelArma(ar, p, ma, q, sigma2, n, gamma, nullptr);
}

int toeplitzModelArma(const double *ar, int p, const double *ma, int q, double sigma2, int n, double *gamma,
                      double *jac) {
    if (badArma(ar, p, ma, q) || badOutputs(n, gamma)) return toeplitzStatusInvalidArgument;
    if (!finiteArma(ar, p, ma, q) || !std::isfinite(sigma2)) return toeplitzStatusNotFinite;
    if (!(sigma2 > 0.0)) return toeplitzStatusInvalidArgument;
    if (p > maxModelOrder || q > maxModelOrder) return toeplitzStatusNoMemory;
    const int k = p + q + 1;
    if (jac != nullptr && !jacAddressable(k, n)) return toeplitzStatusNoMemory;
    // Stationarity is checked even when nothing is asked for.
    const int count = n > 0 ? n : 1;
    if (!representable(2, count) || !representable(k, count)) return toeplitzStatusNoMemory;
    Scratch unit(1, count), rows(jac != nullptr && k > 1 ? k - 1 : 1, jac != nullptr ? count : 1);
    if (!unit.held() || !rows.held()) return toeplitzStatusNoMemory;
    const int status = armaAcfChecked(ar, p, ma, q, count, unit.data(), jac != nullptr ? rows.data() : nullptr, count);
    if (status != toeplitzStatusSuccess) return status;
    const double *u = unit.data();
    for (int i = 0; i < n; ++i) {
        if (!std::isfinite(sigma2 * u[i])) return toeplitzStatusNotFinite;
    }
    if (jac != nullptr) {
        const std::size_t w = static_cast<std::size_t>(n);
        for (int r = 0; r < k - 1; ++r)
            for (int i = 0; i < n; ++i) {
                const double value = sigma2 * rows.data()[r * w + i];
                if (!std::isfinite(value)) return toeplitzStatusNotFinite;
                jac[r * w + i] = value;
            }
        for (int i = 0; i < n; ++i) jac[(k - 1) * w + i] = u[i];
    }
    for (int i = 0; i < n; ++i) gamma[i] = sigma2 * u[i];
    return toeplitzStatusSuccess;
}

int toeplitzModelArfima(const double *ar, int p, double d, const double *ma, int q, double sigma2, int n, double *gamma,
                        double *jac) {
    if (badArma(ar, p, ma, q) || badOutputs(n, gamma)) return toeplitzStatusInvalidArgument;
    if (!finiteArma(ar, p, ma, q) || !std::isfinite(d) || !std::isfinite(sigma2)) return toeplitzStatusNotFinite;
    if (!(sigma2 > 0.0) || !(d > -0.5 && d < 0.5)) return toeplitzStatusInvalidArgument;
    if (p > maxModelOrder || q > maxModelOrder) return toeplitzStatusNoMemory;
    const int k = p + q + 2;
    if (jac != nullptr && !jacAddressable(k, n)) return toeplitzStatusNoMemory;
    int status = toeplitzStatusSuccess;
    const int H = arfimaLags(ar, p, ma, q, &status);
    if (status != toeplitzStatusSuccess) return status;
    if (n == 0) return toeplitzStatusSuccess;
    // r and its Jacobian rows at lags 0 .. H; f and df at lags 0 .. n - 1 + H.
    const std::int64_t lagsR = std::int64_t{H} + 1, lagsF = std::int64_t{n} + H;
    if (!representable(2 + (jac != nullptr ? p + q : 0), lagsR) || !representable(2, lagsF))
        return toeplitzStatusNoMemory;
    Scratch r(1 + (jac != nullptr ? p + q : 0), static_cast<int>(lagsR)), f(2, static_cast<int>(lagsF));
    if (!r.held() || !f.held()) return toeplitzStatusNoMemory;
    // (Scratch rows are one row-major block: row i at data() + i * lagsR.)
    status = armaAcfChecked(ar, p, ma, q, static_cast<int>(lagsR), r.row(0),
                            jac != nullptr && p + q > 0 ? r.row(1) : nullptr, static_cast<std::ptrdiff_t>(lagsR));
    if (status != toeplitzStatusSuccess) return status;
    fractionalAcf(d, static_cast<int>(lagsF), f.row(0), jac != nullptr ? f.row(1) : nullptr);
    arfimaConvolve(r.row(0), H, f.row(0), n, sigma2, gamma);
    // At d = 0 the model is the ARMA: its gamma exactly, without the sum's truncation at far lags.
    if (d == 0.0) {
        status = toeplitzModelArma(ar, p, ma, q, sigma2, n, gamma, nullptr);
        if (status != toeplitzStatusSuccess) return status;
    }
    if (!allFinite(gamma, static_cast<std::size_t>(n))) return toeplitzStatusNotFinite;
    if (jac != nullptr) {
        const std::size_t w = static_cast<std::size_t>(n);
        // theta = (ar..., d, ma..., sigma2).
        for (int i = 0; i < p; ++i) arfimaConvolve(r.row(1 + i), H, f.row(0), n, sigma2, jac + i * w);
        arfimaConvolve(r.row(0), H, f.row(1), n, sigma2, jac + p * w);
        for (int j = 0; j < q; ++j) arfimaConvolve(r.row(1 + p + j), H, f.row(0), n, sigma2, jac + (p + 1 + j) * w);
        for (int i = 0; i < n; ++i) jac[(k - 1) * w + i] = gamma[i] / sigma2;
        if (!allFinite(jac, static_cast<std::size_t>(k) * w)) return toeplitzStatusNotFinite;
    }
    return toeplitzStatusSuccess;
}

int toeplitzModelFgn(double H, double sigma2, int n, double *gamma, double *jac) {
    if (badOutputs(n, gamma)) return toeplitzStatusInvalidArgument;
    if (!std::isfinite(H) || !std::isfinite(sigma2)) return toeplitzStatusNotFinite;
    if (!(H > 0.0 && H < 1.0) || !(sigma2 > 0.0)) return toeplitzStatusInvalidArgument;
    if (jac != nullptr && !jacAddressable(2, n)) return toeplitzStatusNoMemory;
    const int status = toeplitzAcfFgn(H, sigma2, n, gamma);
    if (status != toeplitzStatusSuccess || jac == nullptr) return status;
    const std::size_t w = static_cast<std::size_t>(n);
    double *dH = jac, *ds = jac + w;
    for (int k = 0; k < n; ++k) {
        double value = 0.0, derivative = 0.0;
        if (k == 1) {
            // gamma(1) = sigma2 (2^(2H - 1) - 1).
            derivative = 2.0 * std::log(2.0) * std::exp2(2.0 * H - 1.0);
        } else if (k >= 2) {
            fgnLag(H, static_cast<double>(k), &value, &derivative);
        }
        dH[k] = sigma2 * derivative;
        ds[k] = gamma[k] / sigma2;
    }
    return toeplitzStatusSuccess;
}

int toeplitzModelMatern(double range, double nu, double sigma2, int n, double *gamma, double *jac, unsigned flags) {
    if (badOutputs(n, gamma) || (flags & ~static_cast<unsigned>(toeplitzModelFixedNu)) != 0)
        return toeplitzStatusInvalidArgument;
    if (!std::isfinite(range) || !std::isfinite(nu) || !std::isfinite(sigma2)) return toeplitzStatusNotFinite;
    if (!(range > 0.0) || !(nu > 0.0 && nu <= maternMaxNu) || !(sigma2 > 0.0)) return toeplitzStatusInvalidArgument;
    const bool nuRow = (flags & toeplitzModelFixedNu) == 0;
    const int rows = nuRow ? 3 : 2;
    if (jac != nullptr && !jacAddressable(rows, n)) return toeplitzStatusNoMemory;
    const std::size_t w = static_cast<std::size_t>(n);
    // gamma(h) = sigma2 c x^nu K_nu(x), x = h / range, c = 2^(1 - nu) / Gamma(nu); nu = 1/2 is
    // sigma2 exp(-x). d/drange = sigma2 c x^(nu + 1) K_(1 - nu)(x) / range (from (x^nu K_nu)' =
    // -x^nu K_(nu - 1), K even in its order); d/dnu = sigma2 c x^nu ((ln x - ln 2 - psi(nu)) K_nu + dK_nu/dnu).
    const double c = std::exp2(1.0 - nu) / std::tgamma(nu);
    const double dLogC = -std::log(2.0) - digamma(nu);
    const bool exponential = nu == 0.5;
    for (int h = 0; h < n; ++h) {
        double value = 1.0, dRange = 0.0, dNu = 0.0;
        if (h > 0) {
            const double x = h / range;
            if (exponential) {
                value = std::exp(-x);
                dRange = value * x / range;
            } else {
                const double kNu = besselK(nu, x), kOther = besselK(std::fabs(1.0 - nu), x), power = std::pow(x, nu);
                // Far out K underflows to 0 (the correlation is below 1e-150 there), and x^nu may overflow
                // beside it: then 0, and the product by logarithms where the power alone overflows.
                const auto times = [&](double k) {
                    if (k == 0.0) return 0.0;
                    const double product = power * k;
                    return std::isfinite(product)
                               ? product
                               : std::copysign(std::exp(nu * std::log(x) + std::log(std::fabs(k))), k);
                };
                value = c * times(kNu);
                dRange = c * (times(kOther) * x) / range;
                if (nuRow && jac != nullptr && value > 0.0)
                    dNu = c * times((std::log(x) + dLogC) * kNu + besselKNuDerivative(nu, x));
            }
            if (exponential && nuRow && jac != nullptr && value > 0.0) {
                const double kNu = std::sqrt(std::acos(-1.0) / (2.0 * x)) * std::exp(-x);
                dNu = c * std::pow(x, nu) * ((std::log(x) + dLogC) * kNu + besselKNuDerivative(nu, x));
            }
        }
        if (!std::isfinite(value) || !std::isfinite(dRange) || !std::isfinite(dNu) || !std::isfinite(sigma2 * value))
            return toeplitzStatusNotFinite;
        gamma[h] = sigma2 * value;
        if (jac != nullptr) {
            jac[h] = sigma2 * dRange;
            if (nuRow) jac[w + h] = sigma2 * dNu;
            jac[(rows - 1) * w + h] = value;
        }
    }
    return toeplitzStatusSuccess;
}
