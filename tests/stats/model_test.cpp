// SPDX-License-Identifier: BSD-3-Clause
// model_test.cpp: the parametric models (ARMA, ARFIMA, fGn, Matern), their Jacobians against central
// differences, their autocovariances against independent long-double references and closed forms,
// the score and the Fisher information against dense traces and closed forms (AR(1), white noise as
// fGn at H = 1/2), on any thread count, and the O(n) ARMA likelihood against the dense and Toeplitz
// ones, with the statuses of bad input and of refused allocations.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <functional>
#include <string>
#include <vector>

#include "cases.h"
#include "dense.h"
#include "refused_allocations.h"
#include "stats/toeplitz_stats.h"

namespace {

using Real = long double;
// A model as a function of its parameter vector: gamma(0 .. n-1), and the Jacobian when jac != NULL.
using Model = std::function<int(const std::vector<double> &, int, double *, double *)>;

// A model with one parameter point. The order of theta is the one its closure unpacks, and it is
// also the order of the Jacobian's rows: the tests read d gamma(l) / d theta[i] at jac[i * n + l].
struct ModelCase {
    std::string name;
    Model model;
    std::vector<double> theta;
};

std::vector<ModelCase> modelCases() {
    // Theta is laid out as p AR coefficients, q MA coefficients, then sigma2. For arma(2, 1),
    // {1.2, -0.5, 0.3, 0.4} splits into 1.2 and -0.5, then 0.3, then 0.4. The inner lambda copies
    // p and q because it outlives the outer call.
    auto arma = [](int p, int q) {
        return [p, q](const std::vector<double> &t, int n, double *g, double *j) {
            return toeplitzModelArma(t.data(), p, t.data() + p, q, t[p + q], n, g, j);
        };
    };
    // Here d stands between the AR and MA coefficients, which shifts the later ones by one: for
    // arfima(1, d, 1), {0.6, -0.2, 0.4, 0.8} means phi 0.6, d -0.2, theta 0.4 and sigma2 0.8.
    auto arfima = [](int p, int q) {
        return [p, q](const std::vector<double> &t, int n, double *g, double *j) {
            return toeplitzModelArfima(t.data(), p, t[p], t.data() + p + 1, q, t[p + q + 1], n, g, j);
        };
    };
    return {
        {"arma(2,1)", arma(2, 1), {1.2, -0.5, 0.3, 0.4}},
        {"arma(0,2)", arma(0, 2), {0.5, -0.3, 1.7}},
        {"arma(3,0)", arma(3, 0), {0.9, -0.2, 0.1, 1.0}},
        {"arfima(0,d,0)", arfima(0, 0), {0.3, 1.1}},
        {"arfima(1,d,1)", arfima(1, 1), {0.6, -0.2, 0.4, 0.8}},
        {"arfima(0,d,2) at d = 0", arfima(0, 2), {0.0, 0.5, -0.3, 1.0}},
        {"fgn",
         [](const std::vector<double> &t, int n, double *g, double *j) {
             return toeplitzModelFgn(t[0], t[1], n, g, j);
         },
         {0.8, 1.5}},
        {"fgn at H = 1/2",
         [](const std::vector<double> &t, int n, double *g, double *j) {
             return toeplitzModelFgn(t[0], t[1], n, g, j);
         },
         {0.5, 2.0}},
        {"matern",
         [](const std::vector<double> &t, int n, double *g, double *j) {
             return toeplitzModelMatern(t[0], t[1], t[2], n, g, j, 0);
         },
         {3.0, 1.3, 2.0}},
        {"matern nu = 1/2",
         [](const std::vector<double> &t, int n, double *g, double *j) {
             return toeplitzModelMatern(t[0], t[1], t[2], n, g, j, 0);
         },
         {2.0, 0.5, 1.0}},
        {"matern, nu fixed",
         [](const std::vector<double> &t, int n, double *g, double *j) {
             // With nu held at 2.5, theta has only two elements, range and sigma2. Callers size
             // the Jacobian from theta, so under toeplitzModelFixedNu two rows may be written and
             // not three.
             return toeplitzModelMatern(t[0], 2.5, t[1], n, g, j, toeplitzModelFixedNu);
         },
         {1.2, 0.7}},
    };
}

std::vector<double> gammaOf(const ModelCase &c, const std::vector<double> &theta, int n) {
    std::vector<double> g(n);
    // An EXPECT is used because an ASSERT returns without a value on failure and so compiles only
    // in a void function. After a failure the caller goes on with whatever g holds, and the
    // failure is already recorded.
    EXPECT_EQ(c.model(theta, n, g.data(), nullptr), toeplitzStatusSuccess) << c.name;
    return g;
}

TEST(Models, JacobiansMatchCentralDifferences) {
    const int n = 80;
    for (const ModelCase &c : modelCases()) {
        const int k = static_cast<int>(c.theta.size());
        std::vector<double> g(n), jac(static_cast<std::size_t>(k) * n);
        ASSERT_EQ(c.model(c.theta, n, g.data(), jac.data()), toeplitzStatusSuccess) << c.name;
        // gamma is the same with and without the Jacobian.
        EXPECT_EQ(g, gammaOf(c, c.theta, n)) << c.name;
        for (int i = 0; i < k; ++i) {
            // The step is 1e-5 for parameters up to 1 in size and grows in proportion above that,
            // 3e-5 for a range of 3. Cases at d = 0 and H = 1/2 are differenced across those
            // points, which checks that gamma joins smoothly on both sides of them.
            const double h = 1e-5 * (std::fabs(c.theta[i]) > 1 ? std::fabs(c.theta[i]) : 1.0);
            std::vector<double> up = c.theta, down = c.theta;
            up[i] += h;
            down[i] -= h;
            const std::vector<double> gu = gammaOf(c, up, n), gd = gammaOf(c, down, n);
            double scale = 0.0;
            // The bound is relative to the largest derivative in the row, since individual lags
            // can be near zero. The small absolute term covers rounding in gamma itself, which the
            // division by 2h magnifies.
            for (int l = 0; l < n; ++l) scale = std::fmax(scale, std::fabs(jac[i * n + l]));
            for (int l = 0; l < n; ++l)
                EXPECT_NEAR(jac[i * n + l], (gu[l] - gd[l]) / (2 * h), 1e-8 * scale + 1e-12)
                    << c.name << " parameter " << i << " lag " << l;
        }
    }
}

// The ARMA autocovariances from the MA(infinity) weights, summed in long double to convergence.
std::vector<double> armaByPsi(const std::vector<double> &ar, const std::vector<double> &ma, double sigma2, int n) {
    const int terms = 4000;
    std::vector<Real> psi(terms);
    for (int j = 0; j < terms; ++j) {
        // The weights follow psi(j) = ma(j) + sum_i ar(i) psi(j - i) with psi(0) = 1. For ar {0.9}
        // and ma {-0.5, 0.2} they are 1, -0.5 + 0.9 = 0.4, 0.2 + 0.36 = 0.56, and from then on
        // each is 0.9 times the one before.
        Real s = j == 0 ? 1 : (j <= static_cast<int>(ma.size()) ? ma[j - 1] : 0);
        for (int i = 1; i <= static_cast<int>(ar.size()) && i <= j; ++i) s += ar[i - 1] * psi[j - i];
        psi[j] = s;
    }
    std::vector<double> g(n);
    // gamma(k) is sigma2 times the sum of psi(j) psi(j + k), cut off where j + k reaches the 4000
    // terms. This needs weights that have died out by then, so the AR part must be stationary and
    // not too close to a unit root.
    for (int k = 0; k < n; ++k) {
        Real s = 0;
        for (int j = 0; j + k < terms; ++j) s += psi[j] * psi[j + k];
        g[k] = static_cast<double>(sigma2 * s);
    }
    return g;
}

TEST(Models, ArmaMatchesItsMaInfinityForm) {
    struct Case {
        std::vector<double> ar, ma;
    };
    // The last case has no AR part, so the sums are finite and easy to check by hand: gamma(0) =
    // 1.3 (1 + 4 + 1) = 7.8, gamma(1) = 1.3 (2 + 2) = 5.2, gamma(2) = 1.3, and zero beyond.
    const Case table[] = {
        {{1.2, -0.5}, {0.3}}, {{0.9}, {-0.5, 0.2}}, {{0.3, 0.2, -0.4, 0.1}, {0.6, 0.1, 0.05}}, {{}, {2.0, 1.0}}};
    const int n = 60;
    for (const Case &c : table) {
        const std::vector<double> ref = armaByPsi(c.ar, c.ma, 1.3, n);
        std::vector<double> g(n);
        ASSERT_EQ(toeplitzModelArma(c.ar.data(), static_cast<int>(c.ar.size()), c.ma.data(),
                                    static_cast<int>(c.ma.size()), 1.3, n, g.data(), nullptr),
                  toeplitzStatusSuccess);
        // Every lag is measured against gamma(0). A bound relative to ref[k] would be zero at the
        // lags where a pure MA model has no covariance.
        for (int k = 0; k < n; ++k) EXPECT_NEAR(g[k], ref[k], 1e-14 * std::fabs(ref[0])) << "lag " << k;
    }
}

TEST(Models, ArmaOverflowIsNotCalledNonStationary) {
    // No AR part: nothing is non-stationary; (1 + 1e200^2) overflows.
    const double ma = 1e200;
    std::vector<double> g(3, -1.0);
    EXPECT_EQ(toeplitzAcfArma(nullptr, 0, &ma, 1, 1.0, 3, g.data()), toeplitzStatusNotFinite);
    EXPECT_EQ(toeplitzModelArma(nullptr, 0, &ma, 1, 1.0, 3, g.data(), nullptr), toeplitzStatusNotFinite);
    // Both functions were given the same buffer, so the -1 still being there shows that neither
    // wrote its first element before it reported the overflow.
    EXPECT_EQ(g[0], -1.0);
}

// Fractional noise in long double: gamma(0) = Gamma(1 - 2d) / Gamma(1 - d)^2, then the product of
// ratios (k - 1 + d) / (k - d).
std::vector<Real> fractionalNoise(Real d, int n) {
    std::vector<Real> f(n);
    // d must lie below 1/2, where the argument 1 - 2d is still positive. At d = 0 this is 1 and
    // the first ratio is 0 / 1, so all later lags are exactly 0 and the result is white noise.
    f[0] = std::tgamma(1 - 2 * d) / (std::tgamma(1 - d) * std::tgamma(1 - d));
    for (int k = 1; k < n; ++k) f[k] = f[k - 1] * ((k - 1 + d) / (k - d));
    return f;
}

TEST(Models, ArfimaMatchesLongDoubleSums) {
    struct Case {
        double phi, d;
    };
    const Case table[] = {{0.0, 0.45}, {0.0, -0.45}, {0.0, 0.1}, {0.9, 0.3}, {-0.7, -0.3}, {0.5, 0.0}};
    const int n = 3000;
    for (const Case &c : table) {
        // gamma(k) = sigma2 sum_h phi^|h| / (1 - phi^2) f(k - h), |h| <= 1000 (phi^1000 far below 1e-40).
        const int terms = c.phi == 0.0 ? 0 : 1000;
        // The largest index read is |k - h| = 2999 + 1000 = 3999, at k = 2999 and h = -1000, which
        // is the last element of an array of n + terms.
        const std::vector<Real> f = fractionalNoise(c.d, n + terms);
        std::vector<double> g(n);
        const int p = c.phi == 0.0 ? 0 : 1;
        ASSERT_EQ(toeplitzModelArfima(&c.phi, p, c.d, nullptr, 0, 1.1, n, g.data(), nullptr), toeplitzStatusSuccess);
        const Real phi = c.phi;
        for (int k : {0, 1, 2, 31, 32, 33, 500, 2999}) {
            Real s = 0;
            // The autocovariance of an AR(1) filter applied to fractional noise is the filter's
            // own, phi^|h| / (1 - phi^2), convolved with f. Both signs of h are needed because k -
            // h and k + h are different lags.
            for (int h = -terms; h <= terms; ++h)
                s += std::pow(phi, std::abs(h)) / (1 - phi * phi) * f[std::abs(k - h)];
            const Real ref = 1.1L * s;
            // The bound is relative to each lag's own value, far tails included. For phi = 0.5, d
            // = 0 and lag 2999 no h reaches f(0), so the reference and the bound are 0 and g must
            // be exactly 0; the true 0.5^2999 is below the smallest double.
            EXPECT_NEAR(g[k], static_cast<double>(ref), 4e-15 * std::fabs(static_cast<double>(ref)))
                << "phi " << c.phi << " d " << c.d << " lag " << k;
        }
    }
}

TEST(Models, MaternClosedForms) {
    // nu = 1/2, 3/2, 5/2: exp(-x) (1), (1 + x), (1 + x + x^2 / 3).
    const double range = 2.7, sigma2 = 1.4;
    const int n = 40;
    for (double nu : {0.5, 1.5, 2.5}) {
        std::vector<double> g(n);
        ASSERT_EQ(toeplitzModelMatern(range, nu, sigma2, n, g.data(), nullptr, 0), toeplitzStatusSuccess);
        for (int h = 0; h < n; ++h) {
            // The lag is divided by the range alone, with no factor that depends on nu, so this
            // test also pins down how toeplitzModelMatern scales its range parameter.
            const double x = h / range;
            const double poly = nu == 0.5 ? 1.0 : (nu == 1.5 ? 1.0 + x : 1.0 + x + x * x / 3.0);
            EXPECT_NEAR(g[h], sigma2 * poly * std::exp(-x), 1e-14 * sigma2) << "nu " << nu << " lag " << h;
        }
    }
}

TEST(Models, FgnJacobianAtOneHalf) {
    // At H = 1/2: d gamma(k) / dH = sigma2 ((k+1) ln(k+1) - 2 k ln k + (k-1) ln(k-1)).
    const int n = 50;
    const double sigma2 = 1.3;
    std::vector<double> g(n), jac(2 * n);
    ASSERT_EQ(toeplitzModelFgn(0.5, sigma2, n, g.data(), jac.data()), toeplitzStatusSuccess);
    // gamma(0) is sigma2 whatever H is, so its derivative by H has to be exactly zero and not just
    // small. The H row comes first in jac, and the sigma2 row starts at jac[n].
    EXPECT_EQ(jac[0], 0.0);
    for (int k = 1; k < n; ++k) {
        const Real kk = k;
        const Real ref =
            sigma2 * ((kk + 1) * std::log(kk + 1) - 2 * kk * std::log(kk) + (k > 1 ? (kk - 1) * std::log(kk - 1) : 0));
        EXPECT_NEAR(jac[k], static_cast<double>(ref), 1e-15 * sigma2) << "lag " << k;
    }
}

// 1/2 tr(T^-1 D_i T^-1 D_j) and the score 1/2 a' D_i a - 1/2 tr(T^-1 D_i), a = T^-1 z, dense in long double.
struct DenseInfo {
    std::vector<Real> info, score;
};

DenseInfo denseInfo(const std::vector<double> &gamma, const std::vector<double> &jac, int k,
                    const std::vector<double> &z) {
    const int n = static_cast<int>(gamma.size());
    const dense::Matrix T = dense::toeplitz(gamma, n);
    std::vector<double> identity(static_cast<std::size_t>(n) * n, 0.0);
    for (int i = 0; i < n; ++i) identity[i * n + i] = 1.0;
    const std::vector<Real> inv = dense::solve(T, identity, n);
    const std::vector<Real> a = dense::solve(T, z, 1);
    // M_i = T^-1 D_i.
    std::vector<std::vector<Real>> M(k, std::vector<Real>(static_cast<std::size_t>(n) * n));
    DenseInfo out{std::vector<Real>(static_cast<std::size_t>(k) * k), std::vector<Real>(k)};
    for (int i = 0; i < k; ++i) {
        for (int r = 0; r < n; ++r)
            for (int c = 0; c < n; ++c) {
                Real s = 0;
                // D_i is the symmetric Toeplitz matrix whose first row is row i of jac, so its
                // entry (m, c) is read at lag |m - c| and the matrix is never stored. This triple
                // loop costs n^3 for each parameter and limits the n that tests can use.
                for (int m = 0; m < n; ++m) s += inv[r * n + m] * jac[i * n + std::abs(m - c)];
                M[i][r * n + c] = s;
            }
        Real trace = 0, quad = 0;
        for (int r = 0; r < n; ++r) {
            trace += M[i][r * n + r];
            for (int c = 0; c < n; ++c) quad += a[r] * jac[i * n + std::abs(r - c)] * a[c];
        }
        out.score[i] = 0.5L * quad - 0.5L * trace;
    }
    for (int i = 0; i < k; ++i)
        for (int j = 0; j < k; ++j) {
            Real s = 0;
            // The trace of M_i M_j needs only the diagonal of the product, which is the sum of
            // M_i(r, c) M_j(c, r). That takes n^2 steps where forming the product would take n^3;
            // the swapped indices matter because M_i is not symmetric in general.
            for (int r = 0; r < n; ++r)
                for (int c = 0; c < n; ++c) s += M[i][r * n + c] * M[j][c * n + r];
            out.info[i * k + j] = 0.5L * s;
        }
    return out;
}

TEST(Information, MatchesDenseTracesAndTheScoreTheDenseGradient) {
    const int n = 120;
    const std::vector<double> z = cases::series(n, 77);
    for (const ModelCase &c : modelCases()) {
        const int k = static_cast<int>(c.theta.size());
        std::vector<double> g(n), jac(static_cast<std::size_t>(k) * n), info(k * k), score(k);
        ASSERT_EQ(c.model(c.theta, n, g.data(), jac.data()), toeplitzStatusSuccess) << c.name;
        ASSERT_EQ(toeplitzFisherInformation(g.data(), n, jac.data(), k, info.data(), toeplitzMethodLevinson),
                  toeplitzStatusSuccess)
            << c.name;
        double loglik = 0.0;
        ASSERT_EQ(
            toeplitzGaussianScore(g.data(), n, z.data(), jac.data(), k, &loglik, score.data(), toeplitzMethodAuto),
            toeplitzStatusSuccess)
            << c.name;
        EXPECT_NEAR(loglik, static_cast<double>(dense::loglik(g, dense::widen(z))), 1e-12 * std::fabs(loglik));
        const DenseInfo ref = denseInfo(g, jac, k, z);
        for (int i = 0; i < k; ++i) {
            const double scale = std::sqrt(static_cast<double>(ref.info[i * k + i]));
            for (int j = 0; j < k; ++j) {
                // Symmetry is required exactly, so the two halves must come from one computed
                // value or from identical arithmetic.
                EXPECT_EQ(info[i * k + j], info[j * k + i]);
                // No element exceeds sqrt(I_ii I_jj) in size, by the Cauchy-Schwarz inequality, so
                // this is the natural scale for element (i, j). It also makes the bound
                // independent of the units in which the parameters are expressed.
                const double bound = 1e-12 * scale * std::sqrt(static_cast<double>(ref.info[j * k + j]));
                EXPECT_NEAR(info[i * k + j], static_cast<double>(ref.info[i * k + j]), bound)
                    << c.name << " " << i << j;
            }
            // The square root of I_ii is the standard deviation of the score under the model, so
            // it gives the score's scale. The factor sqrt(n), about 11 here, leaves room for
            // rounding in sums over n terms.
            EXPECT_NEAR(score[i], static_cast<double>(ref.score[i]), 1e-11 * scale * std::sqrt(n))
                << c.name << " " << i;
        }
    }
}

TEST(Information, ClosedForms) {
    // AR(1), theta = (phi, sigma2): the stationary start and n - 1 conditional steps,
    // I = [(n-1)/(1-phi^2) + 2 phi^2/(1-phi^2)^2, phi/((1-phi^2) sigma2); ., n/(2 sigma2^2)].
    const int n = 500;
    const double phi = 0.6, sigma2 = 1.7, u = 1 - phi * phi;
    std::vector<double> g(n), jac(2 * n), info(4);
    ASSERT_EQ(toeplitzModelArma(&phi, 1, nullptr, 0, sigma2, n, g.data(), jac.data()), toeplitzStatusSuccess);
    ASSERT_EQ(toeplitzFisherInformation(g.data(), n, jac.data(), 2, info.data(), toeplitzMethodAuto),
              toeplitzStatusSuccess);
    // With phi = 0.6, u is 0.64, so the first element is 499 / 0.64 + 0.72 / 0.4096, about 781.4,
    // and the last is 500 / 5.78, about 86.5. The divisors are doubles, so the integer n is not
    // divided as an integer.
    const double ar1[4] = {(n - 1) / u + 2 * phi * phi / (u * u), phi / (u * sigma2), phi / (u * sigma2),
                           n / (2 * sigma2 * sigma2)};
    for (int i = 0; i < 4; ++i) EXPECT_NEAR(info[i], ar1[i], 1e-12 * std::fabs(ar1[i])) << i;

    // fGn at H = 1/2 is white noise, T = sigma2 I: I_HH = 1/(2 sigma2^2) sum_{r,c} dgamma(|r-c|)^2,
    // I_H,sigma2 = 0, I_sigma2,sigma2 = n / (2 sigma2^2).
    const double s2 = 1.3;
    ASSERT_EQ(toeplitzModelFgn(0.5, s2, n, g.data(), jac.data()), toeplitzStatusSuccess);
    ASSERT_EQ(toeplitzFisherInformation(g.data(), n, jac.data(), 2, info.data(), toeplitzMethodLevinson),
              toeplitzStatusSuccess);
    Real hh = 0;
    // A lag l > 0 occurs at 2 (n - l) positions of the n x n matrix, which turns the double sum
    // over r and c into a single one. Lag 0 is left out because the derivative of gamma(0) by H is
    // zero.
    for (int l = 1; l < n; ++l) hh += 2.0L * (n - l) * jac[l] * jac[l];
    hh /= 2.0L * s2 * s2;
    EXPECT_NEAR(info[0], static_cast<double>(hh), 1e-12 * static_cast<double>(hh));
    // The expected value is zero, so it offers no scale of its own and the bound is taken from
    // I_HH.
    EXPECT_NEAR(info[1], 0.0, 1e-12 * static_cast<double>(hh));
    EXPECT_NEAR(info[3], n / (2 * s2 * s2), 1e-12 * n / (2 * s2 * s2));
}

TEST(Information, SameBitsForEveryThreadCount) {
    const int n = 1500;  // above the threads' threshold
    const double ar[2] = {0.5, 0.2}, d = 0.3, ma = 0.4;
    // Five rows: two AR coefficients, d, one MA coefficient and sigma2, in that order. The
    // one-parameter check at the end relies on it when it takes row 2 as d.
    std::vector<double> g(n), jac(5 * n);
    std::vector<double> info1(25), info4(25), jac4(5 * n), g4(n);
    {
        cases::Threads threads(1);
        ASSERT_EQ(toeplitzModelArfima(ar, 2, d, &ma, 1, 1.0, n, g.data(), jac.data()), toeplitzStatusSuccess);
        ASSERT_EQ(toeplitzFisherInformation(g.data(), n, jac.data(), 5, info1.data(), toeplitzMethodLevinson),
                  toeplitzStatusSuccess);
    }
    {
        cases::Threads threads(4);
        ASSERT_EQ(toeplitzModelArfima(ar, 2, d, &ma, 1, 1.0, n, g4.data(), jac4.data()), toeplitzStatusSuccess);
        ASSERT_EQ(toeplitzFisherInformation(g4.data(), n, jac4.data(), 5, info4.data(), toeplitzMethodLevinson),
                  toeplitzStatusSuccess);
    }
    EXPECT_EQ(g, g4);
    EXPECT_EQ(jac, jac4);
    EXPECT_EQ(info1, info4);
    // One parameter alone (its diagonal sums on the threads) gives that parameter's diagonal element.
    for (int threads : {1, 4}) {
        cases::Threads scope(threads);
        double alone = 0.0;
        // The pointer jac + 2n makes the row of d the only parameter, so the result must equal
        // element (2, 2) of the full 5 x 5 matrix, at position 2 * 5 + 2 = 12. It is compared
        // exactly, at both thread counts.
        ASSERT_EQ(toeplitzFisherInformation(g.data(), n, jac.data() + 2 * n, 1, &alone, toeplitzMethodLevinson),
                  toeplitzStatusSuccess);
        EXPECT_EQ(alone, info1[2 * 5 + 2]) << threads << " threads";
    }
}

TEST(ArmaLoglik, MatchesTheDenseAndTheToeplitzLikelihoods) {
    struct Case {
        std::vector<double> ar, ma;
    };
    // Besides ordinary models the table has white noise with no coefficients at all, AR and MA
    // factors that almost cancel (0.99 and -0.98), and an MA root on the unit circle, which is not
    // invertible but still has a positive definite covariance.
    const Case table[] = {{{}, {}},
                          {{0.5}, {}},
                          {{}, {0.4}},
                          {{1.2, -0.5}, {0.3}},
                          {{0.3}, {0.5, -0.2, 0.1}},
                          {{0.9, -0.2, 0.1}, {-0.3}},
                          {{0.99}, {-0.98}},
                          {{}, {1.0}}};
    const double sigma2 = 1.7;
    for (const Case &c : table) {
        const int p = static_cast<int>(c.ar.size()), q = static_cast<int>(c.ma.size());
        // Lengths below, at and above max(p, q), where the transformation changes, and a long one.
        for (int n : {1, 2, 3, 4, 60, 2000}) {
            const std::vector<double> z = cases::series(n, 3 + n);
            std::vector<double> g(n);
            ASSERT_EQ(toeplitzModelArma(c.ar.data(), p, c.ma.data(), q, sigma2, n, g.data(), nullptr),
                      toeplitzStatusSuccess);
            double loglik = 0.0, logDet = 0.0, quadratic = 0.0, toeplitz = 0.0;
            ASSERT_EQ(
                toeplitzArmaLoglik(c.ar.data(), p, c.ma.data(), q, sigma2, z.data(), n, &loglik, &logDet, &quadratic),
                toeplitzStatusSuccess);
            // The profile parts give the log-likelihood at any sigma2.
            EXPECT_NEAR(loglik, -0.5 * (n * std::log(2 * M_PI * sigma2) + logDet + quadratic / sigma2),
                        1e-13 * std::fabs(loglik));
            // The innovations are those of the Toeplitz path, and give the same sums.
            std::vector<double> v(n), e(n), vt(n), et(n);
            ASSERT_EQ(toeplitzArmaInnovations(c.ar.data(), p, c.ma.data(), q, z.data(), n, v.data(), e.data()),
                      toeplitzStatusSuccess);
            std::vector<double> unit(n);
            // toeplitzArmaInnovations takes no sigma2, so its variances v are in units of sigma2.
            // The autocovariances are divided by it to make the Toeplitz path's variances
            // comparable; the prediction errors e would be the same either way.
            for (int i = 0; i < n; ++i) unit[i] = g[i] / sigma2;
            ASSERT_EQ(toeplitzInnovations(unit.data(), n, z.data(), vt.data(), et.data(), nullptr),
                      toeplitzStatusSuccess);
            double sumLog = 0.0, sumSquares = 0.0;
            for (int i = 0; i < n; ++i) {
                EXPECT_NEAR(v[i], vt[i], 1e-10 * vt[i]);
                EXPECT_NEAR(e[i], et[i], 1e-10);
                // The one-step errors are uncorrelated with variances v, so ln det is the sum of
                // ln v(i) and the quadratic form is the sum of e(i)^2 / v(i). The two checks after
                // the loop tie the innovations to the parts that toeplitzArmaLoglik returned.
                sumLog += std::log(v[i]);
                sumSquares += e[i] * e[i] / v[i];
            }
            EXPECT_NEAR(sumLog, logDet, 1e-12 * (1 + std::fabs(logDet)));
            EXPECT_NEAR(sumSquares, quadratic, 1e-12 * quadratic);
            // The dense reference costs n^3 time and n^2 long doubles of memory, so it stops at 60
            // values. The series of 2000 is compared with the Levinson path instead.
            if (n <= 60) {
                EXPECT_NEAR(loglik, static_cast<double>(dense::loglik(g, dense::widen(z))), 1e-13 * std::fabs(loglik))
                    << "p " << p << " q " << q << " n " << n;
            } else {
                ASSERT_EQ(toeplitzGaussianLoglik(g.data(), n, z.data(), toeplitzMethodLevinson, 0, &toeplitz),
                          toeplitzStatusSuccess);
                // (MA(1) at theta = 1 is ill-conditioned for the O(n^2) path, not for this one.)
                EXPECT_NEAR(loglik, toeplitz, (q == 1 && c.ma[0] == 1.0 ? 1e-10 : 1e-12) * std::fabs(loglik))
                    << "p " << p << " q " << q;
            }
        }
    }
    double loglik = 0.0;
    // The same value 1 is used twice with opposite outcomes: as an AR coefficient it is a unit
    // root and is refused, while as an MA coefficient it is accepted.
    const double unit = 1.0, z[3] = {0.1, 0.2, 0.3};
    EXPECT_EQ(toeplitzArmaLoglik(&unit, 1, nullptr, 0, 1.0, z, 3, &loglik, nullptr, nullptr),
              toeplitzStatusNotPositiveDefinite);
    EXPECT_EQ(toeplitzArmaLoglik(nullptr, 0, nullptr, 0, 0.0, z, 3, &loglik, nullptr, nullptr),
              toeplitzStatusInvalidArgument);
    EXPECT_EQ(toeplitzArmaLoglik(nullptr, 0, nullptr, 0, 1.0, nullptr, 3, &loglik, nullptr, nullptr),
              toeplitzStatusInvalidArgument);
    EXPECT_EQ(toeplitzArmaLoglik(nullptr, 0, &unit, 1, 1.0, z, 0, &loglik, nullptr, nullptr), toeplitzStatusSuccess);
    EXPECT_EQ(loglik, 0.0);
}

TEST(Models, Statuses) {
    const double ar = 0.5, explosive = 1.0, nearUnit = 0.9995, ma = 0.3, nan = std::nan("");
    double g[4], jac[8], info[4], score[2], loglik;
    // gamma halves at each lag and is positive definite. In bad the first 2 x 2 minor is 1 - 4 =
    // -3, so the matrix fails at order 2 although its diagonal is positive.
    const double gamma[4] = {1.0, 0.5, 0.25, 0.125}, bad[4] = {1.0, 2.0, 0.0, 0.0}, z[4] = {0.1, -0.2, 0.3, 0.0};
    // Two Jacobian rows of four lags: the first is 1 at lag 0, the derivative by a variance on the
    // diagonal, and the second is 1 at lag 1. They are finite, so an error status must come from
    // the other arguments.
    const double flat[8] = {1, 0, 0, 0, 0, 1, 0, 0};
    struct Case {
        const char *what;
        int expected, got;
    };
    // The calls run while the table is being built, in the order written, and only their statuses
    // are kept. They share g, jac, info and score as scratch space, so nothing can be read from
    // those buffers afterwards.
    const Case table[] = {
        {"arma negative p", toeplitzStatusInvalidArgument, toeplitzModelArma(&ar, -1, &ma, 1, 1.0, 4, g, jac)},
        {"arma NaN", toeplitzStatusNotFinite, toeplitzModelArma(&nan, 1, &ma, 1, 1.0, 4, g, jac)},
        {"arma sigma2 0", toeplitzStatusInvalidArgument, toeplitzModelArma(&ar, 1, &ma, 1, 0.0, 4, g, jac)},
        {"arma unit root", toeplitzStatusNotPositiveDefinite, toeplitzModelArma(&explosive, 1, &ma, 1, 1.0, 4, g, jac)},
        {"arfima d = 1/2", toeplitzStatusInvalidArgument, toeplitzModelArfima(&ar, 1, 0.5, &ma, 1, 1.0, 4, g, jac)},
        {"arfima unit root", toeplitzStatusNotPositiveDefinite,
         toeplitzModelArfima(&explosive, 1, 0.2, &ma, 1, 1.0, 4, g, jac)},
        {"arfima too near a unit root", toeplitzStatusNotPositiveDefinite,
         toeplitzModelArfima(&nearUnit, 1, 0.2, &ma, 1, 1.0, 4, g, jac)},
        {"arfima no gamma", toeplitzStatusInvalidArgument,
         toeplitzModelArfima(&ar, 1, 0.2, &ma, 1, 1.0, 4, nullptr, jac)},
        {"fgn H = 1", toeplitzStatusInvalidArgument, toeplitzModelFgn(1.0, 1.0, 4, g, jac)},
        {"fgn NaN", toeplitzStatusNotFinite, toeplitzModelFgn(nan, 1.0, 4, g, jac)},
        {"matern range 0", toeplitzStatusInvalidArgument, toeplitzModelMatern(0.0, 1.0, 1.0, 4, g, jac, 0)},
        {"matern nu 51", toeplitzStatusInvalidArgument, toeplitzModelMatern(1.0, 51.0, 1.0, 4, g, jac, 0)},
        {"matern flag", toeplitzStatusInvalidArgument, toeplitzModelMatern(1.0, 1.0, 1.0, 4, g, jac, 8)},
        {"info superfast not positive definite", toeplitzStatusNotPositiveDefinite,
         toeplitzFisherInformation(bad, 4, flat, 2, info, toeplitzMethodSuperfast)},
        {"info unknown method", toeplitzStatusInvalidArgument, toeplitzFisherInformation(gamma, 4, flat, 2, info, 7)},
        {"info not positive definite", toeplitzStatusNotPositiveDefinite,
         toeplitzFisherInformation(bad, 4, flat, 2, info, toeplitzMethodLevinson)},
        {"info NaN", toeplitzStatusNotFinite,
         toeplitzFisherInformation(gamma, 1, &nan, 1, info, toeplitzMethodLevinson)},
        {"score no jac", toeplitzStatusInvalidArgument,
         toeplitzGaussianScore(gamma, 4, z, nullptr, 2, &loglik, score, toeplitzMethodAuto)},
        {"score not positive definite", toeplitzStatusNotPositiveDefinite,
         toeplitzGaussianScore(bad, 4, z, flat, 2, &loglik, score, toeplitzMethodLevinson)},
    };
    for (const Case &c : table) EXPECT_EQ(c.got, c.expected) << c.what;
}

TEST(Models, RefusedAllocationsGiveNoMemoryAndLeaveNothingHeld) {
    const int n = 12;
    const double ar[2] = {0.5, 0.2}, ma[1] = {0.3};
    const std::vector<double> g = cases::fgn(0.7, n), z = cases::series(n, 1);
    // The ARFIMA call needs the most room: n values of gamma and five Jacobian rows, 6n in all,
    // which fits in the 8n of out. The rows of ones in jac are just finite input for the score and
    // information calls.
    std::vector<double> jac(5 * n, 1.0), out(8 * n), info(4);
    double loglik = 0.0;
    // The closures hold references to the buffers above, so those must outlive every run of calls.
    // Each closure returns the status of its call and takes no arguments, so functions with quite
    // different signatures fit in one list.
    const std::vector<std::function<int()>> calls = {
        [&] { return toeplitzModelArma(ar, 2, ma, 1, 1.0, n, out.data(), out.data() + n); },
        [&] { return toeplitzModelArfima(ar, 2, 0.3, ma, 1, 1.0, n, out.data(), out.data() + n); },
        [&] { return toeplitzModelFgn(0.7, 1.0, n, out.data(), out.data() + n); },
        [&] { return toeplitzModelMatern(2.0, 1.5, 1.0, n, out.data(), out.data() + n, 0); },
        [&] { return toeplitzGaussianScore(g.data(), n, z.data(), jac.data(), 2, &loglik, out.data(), 0); },
        [&] { return toeplitzFisherInformation(g.data(), n, jac.data(), 2, info.data(), 0); },
        [&] { return toeplitzArmaLoglik(ar, 2, ma, 1, 1.0, z.data(), n, &loglik, nullptr, nullptr); },
    };
    refused::expectEveryRefusalClean(calls);
}

// The superfast information (the superfast predictor, then O(n log n) a parameter) against the
// Levinson path's on an ARMA(1, 1) at n = 5000, where the two are computed by unrelated routes.
TEST(Models, SuperfastInformationMatchesLevinsons) {
    // Both are compile-time constants because they size the plain arrays for the two matrices. The
    // three parameters are the AR coefficient, the MA coefficient and sigma2.
    constexpr int n = 5000, k = 3;
    const double ar = 0.6, ma = 0.3;
    std::vector<double> gamma(n), jac(static_cast<std::size_t>(k) * n);
    ASSERT_EQ(toeplitzModelArma(&ar, 1, &ma, 1, 1.5, n, gamma.data(), jac.data()), toeplitzStatusSuccess);
    double levinson[k * k], fast[k * k];
    ASSERT_EQ(toeplitzFisherInformation(gamma.data(), n, jac.data(), k, levinson, toeplitzMethodLevinson),
              toeplitzStatusSuccess);
    const int status = toeplitzFisherInformation(gamma.data(), n, jac.data(), k, fast, toeplitzMethodSuperfast);
    // This is checked before the success assertion, so a build that lacks the method reports the
    // test as skipped and not as failed.
    if (status == toeplitzStatusUnavailable) GTEST_SKIP() << "a build without the superfast path";
    ASSERT_EQ(status, toeplitzStatusSuccess);
    for (int i = 0; i < k * k; ++i)
        EXPECT_NEAR(fast[i], levinson[i], 1e-9 * std::fabs(levinson[i]) + 1e-9 * std::fabs(levinson[0])) << i;
}

}  // namespace
