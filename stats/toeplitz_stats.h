// SPDX-License-Identifier: BSD-3-Clause
/* toeplitz_stats.h: the Toeplitz toolkit for stationary Gaussian series, on autocovariances. Every
 * function takes gamma, the autocovariances gamma(0 .. n-1) of a stationary series (the first row of
 * its covariance matrix T(gamma)[i][j] = gamma[|i - j|], any gamma[0] > 0: the scaling is the
 * library's), and works in O(n) memory beside its inputs and outputs: no n x n storage. Plain arrays,
 * caller-owned storage, one integer status from enum ToeplitzStatus (toeplitz.h); the outputs are
 * written only on toeplitzStatusSuccess, except where a function says otherwise. Compiles as C99 and C++.
 *
 * Checks, in this order, for every function: a negative size or a missing array that the sizes need
 * (toeplitzStatusInvalidArgument), a NaN or infinity in an input (toeplitzStatusNotFinite), gamma[0] <= 0
 * (toeplitzStatusNotPositive), storage that cannot be had (toeplitzStatusNoMemory, checked before allocating), then
 * the matrix itself: toeplitzStatusNotPositiveDefinite for the likelihood, innovation, forecast and
 * simulation functions, toeplitzStatusSingular for toeplitzSolve. Sizes of 0 succeed and write nothing
 * (the log-likelihood of an empty series is 0). Outputs may not overlap inputs unless a function
 * says that they may. Every value is the same to the bit for every thread count. */
#ifndef TOEPLITZ_STATS_H
#define TOEPLITZ_STATS_H

#include "toeplitz.h"

#ifdef __cplusplus
extern "C" {
#endif

/* How a function computes. Auto chooses by the order (and the conditioning it can see) the faster of
 * the methods that this library has; Levinson is the O(n^2) Durbin-Levinson path; Superfast the
 * O(n log^2 n) divide and conquer (toeplitzStatusUnavailable where it is not built). */
enum ToeplitzMethod { toeplitzMethodAuto = 0, toeplitzMethodLevinson = 1, toeplitzMethodSuperfast = 2 };

/* Flags. toeplitzRefine: one step of iterative refinement (the residual by a Toeplitz product, then a
 * second solve), for ill-conditioned rows. */
enum ToeplitzFlags { toeplitzRefine = 1 };

/* ---- Solving ------------------------------------------------------------------------------------ */

/* Solves T(gamma) X = B for k right-hand sides, for any symmetric Toeplitz matrix whose leading
 * minors are nonsingular (positive definite or not).
 *   gamma:  in, n doubles (gamma[0] may be any nonzero value here; toeplitzStatusNotPositive is not tested).
 *   b:      in, n x k doubles, row-major: element (i, j) at i * k + j (a NumPy (n, k) C array).
 *   x:      out, n x k doubles in the layout of b; x may equal b (solved in place).
 *   method, flags: as above.
 * Returns toeplitzStatusSingular when a leading minor is zero. The right-hand sides share one recursion.
 * A solution that overflows the doubles (a matrix numerically singular for this B) also returns
 * toeplitzStatusSingular, after x (and b when x == b) has been written. */
TOEPLITZ_API int toeplitzSolve(const double *gamma, int n, const double *b, int k, double *x, int method,
                               unsigned flags);

/* ---- Exact Gaussian likelihood -------------------------------------------------------------------
 * z ~ N(0, T(gamma)): loglik = -1/2 (n log(2 pi) + log det T + z' T^-1 z). */

/* The log-likelihood. z: in, n doubles. loglik: out, one double. */
TOEPLITZ_API int toeplitzGaussianLoglik(const double *gamma, int n, const double *z, int method, unsigned flags,
                                        double *loglik);

/* The log-likelihood and its gradient with respect to gamma: grad[k] = d loglik / d gamma[k] for
 * k = 0 .. n-1, gamma[k] being the value of both the k-th super- and sub-diagonal.
 *   grad: out, n doubles. */
TOEPLITZ_API int toeplitzGaussianLoglikGrad(const double *gamma, int n, const double *z, int method, double *loglik,
                                            double *grad);

/* Generalised least squares for the mean X beta: beta-hat = (X' T^-1 X)^-1 X' T^-1 z, and the
 * log-likelihood of z - X beta-hat.
 *   X:      in, n x p doubles, row-major (element (i, j) at i * p + j).
 *   beta:   out, p doubles.
 *   loglik: out, one double (may be NULL).
 * toeplitzStatusSingular when X' T^-1 X is singular (columns of X dependent). */
TOEPLITZ_API int toeplitzGls(const double *gamma, int n, const double *z, const double *X, int p, double *beta,
                             double *loglik);

/* ---- Innovations and forecasts ------------------------------------------------------------------ */

/* The Durbin-Levinson innovations of z.
 *   variances: out, n doubles: v[t], the variance of the one-step prediction error of z[t] from
 *              z[0 .. t-1] (v[0] = gamma[0]).
 *   residuals: out, n doubles: e[t] = z[t] - zhat[t].
 *   pacf:      out, n - 1 doubles: the partial autocorrelations of lags 1 .. n-1 (the reflection
 *              coefficients).
 * Any of the three outputs may be NULL (not computed); z may be NULL when residuals is. */
TOEPLITZ_API int toeplitzInnovations(const double *gamma, int n, const double *z, double *variances, double *residuals,
                                     double *pacf);

/* Forecasts h steps ahead of the series z[0 .. n-1].
 *   gamma:    in, n + h doubles (the autocovariances up to lag n + h - 1).
 *   mean:     out, h doubles: E[z[n + j] | z], j = 0 .. h-1.
 *   variance: out, h doubles: the variances of the forecast errors. */
TOEPLITZ_API int toeplitzForecast(const double *gamma, int n, const double *z, int h, double *mean, double *variance);

/* Simulation: maps m series of independent standard normal noise to series with covariance
 * T(gamma), exactly (x = L noise with T = L L' its Cholesky factor, by the innovations).
 *   noise: in, m x n doubles, row-major, one series per row.
 *   x:     out, m x n doubles; x may equal noise (x is written, and the status is
 *          toeplitzStatusNotPositiveDefinite, when a value overflows the doubles). */
TOEPLITZ_API int toeplitzSimulate(const double *gamma, int n, const double *noise, int m, double *x);

/* ---- Autocovariances of common models ----------------------------------------------------------- */

/* The ARMA process x[t] = sum_i ar[i] x[t-1-i] + eps[t] + sum_j ma[j] eps[t-1-j], Var eps = sigma2
 * (signs as statsmodels' arma_acovf with its polynomials 1 - ar and 1 + ma).
 *   ar: in, p doubles; ma: in, q doubles; gamma: out, n doubles, gamma(0 .. n-1).
 * toeplitzStatusInvalidArgument when sigma2 <= 0; toeplitzStatusNotPositiveDefinite when the AR part is not
 * stationary (a root on or inside the unit circle); toeplitzStatusNotFinite when an autocovariance
 * overflows the doubles. O(p^2 + (p + q)(n + q)) time (toeplitzModelArma's method). */
TOEPLITZ_API int toeplitzAcfArma(const double *ar, int p, const double *ma, int q, double sigma2, int n, double *gamma);

/* Fractional Gaussian noise: gamma(k) = sigma2 / 2 (|k+1|^2H - 2 |k|^2H + |k-1|^2H), 0 < H < 1.
 * toeplitzStatusInvalidArgument when H is outside (0, 1) or sigma2 <= 0. */
TOEPLITZ_API int toeplitzAcfFgn(double H, double sigma2, int n, double *gamma);

/* ---- Parametric models, their score and information ---------------------------------------------
 * Each model writes gamma(0 .. n-1) for its parameters theta and, when jac is not NULL, the analytic
 * Jacobian d gamma / d theta as a k x n row-major array: row i (jac[i * n .. i * n + n-1]) holds
 * d gamma(0 .. n-1) / d theta_i, in the order of theta that each function names. The parameters are
 * checked in the header's order: sizes and arrays (toeplitzStatusInvalidArgument), NaN or infinity
 * (toeplitzStatusNotFinite), then their ranges (toeplitzStatusInvalidArgument). An answer that
 * overflows the doubles returns toeplitzStatusNotFinite (toeplitzModelArfima and toeplitzModelMatern
 * may have written part of gamma and jac by then). One thread except where a function says. */

/* Flags of the models: toeplitzModelFixedNu: toeplitzModelMatern's smoothness is held fixed, and its
 * Jacobian has no nu row. */
enum ToeplitzModelFlags { toeplitzModelFixedNu = 1 };

/*! toeplitzModelArma() :
 * The ARMA process x[t] = sum_i ar[i] x[t-1-i] + eps[t] + sum_j ma[j] eps[t-1-j], Var eps = sigma2
 * (toeplitzAcfArma's convention), and its Jacobian in theta = (ar[0 .. p-1], ma[0 .. q-1], sigma2),
 * k = p + q + 1.
 *   ar:     in, p doubles (may be NULL when p = 0); ma: in, q doubles (may be NULL when q = 0).
 *   sigma2: in, the innovation variance, > 0.
 *   n:      in, the lags wanted, >= 0.
 *   gamma:  out, n doubles.
 *   jac:    out, k x n doubles, or NULL (not computed).
 * Method: the step-down recursion from ar to the partial autocorrelations (which decides
 * stationarity: every one inside (-1, 1)), the AR part's autocovariances from them by the
 * Durbin-Levinson step-up, the AR recursion beyond lag p, then the convolution with the MA
 * polynomial's autocovariance (Brockwell & Davis, Time Series: Theory and Methods, §3.3 and §5.2).
 * O(p^2 + (p + q)(n + q)) time and O(p + n + q) memory; the Jacobian is the same computation
 * differentiated in forward mode, once per AR and MA coefficient (p + q times the cost).
 * @return : toeplitzStatusSuccess; toeplitzStatusInvalidArgument (sigma2 <= 0, a bad size);
 *           toeplitzStatusNotFinite (a NaN or infinity in, or an answer that overflows);
 *           toeplitzStatusNotPositiveDefinite (the AR part not stationary: a root of
 *           1 - sum ar[i] B^(i+1) on or inside the unit circle); toeplitzStatusNoMemory (also for p or
 *           q above 2^24, as for toeplitzModelArfima, toeplitzArmaLoglik and toeplitzArmaInnovations). */
TOEPLITZ_API int toeplitzModelArma(const double *ar, int p, const double *ma, int q, double sigma2, int n,
                                   double *gamma, double *jac);

/*! toeplitzModelArfima() :
 * ARFIMA(p, d, q): (1 - B)^d x[t] is the ARMA process of toeplitzModelArma, -1/2 < d < 1/2; theta =
 * (ar[0 .. p-1], d, ma[0 .. q-1], sigma2), k = p + q + 2.
 *   ar, p, ma, q, sigma2, n, gamma, jac: as toeplitzModelArma; d: in, the fractional difference.
 * Method: gamma(k) = sigma2 sum over h of r(h) f(k - h), r the ARMA part's autocovariances for unit
 * variance and f those of fractional noise (1 - B)^-d eps in closed form (Hosking 1981: f(0) =
 * Gamma(1 - 2d) / Gamma(1 - d)^2, f(k) = f(0) Gamma(k + d) Gamma(1 - d) / (Gamma(k - d + 1) Gamma(d)),
 * the ratio of Gamma functions by Stirling's series beyond lag 32, so each lag is correct to a few
 * ulps). The sum is exact for p = 0 (r vanishes beyond q); for p > 0 it runs over |h| <= H, H
 * one and a half times the lag beyond which r stays below 1e-17 r(0), so the truncation is below the
 * doubles' resolution (at d = 0, gamma is toeplitzModelArma's). d f / dd by the digamma terms, the
 * other rows by the ARMA part's Jacobian.
 * O(n H) time on the library's threads (lags independent), O(n + (p + q) H) memory.
 * @return : as toeplitzModelArma; toeplitzStatusInvalidArgument also for d outside (-1/2, 1/2);
 *           toeplitzStatusNotPositiveDefinite also when r has not fallen below 1e-17 r(0) within 2^16
 *           lags (an AR root within about 6e-4 of the unit circle). */
TOEPLITZ_API int toeplitzModelArfima(const double *ar, int p, double d, const double *ma, int q, double sigma2, int n,
                                     double *gamma, double *jac);

/*! toeplitzModelFgn() :
 * Fractional Gaussian noise (toeplitzAcfFgn, the same gamma to the bit) and its Jacobian in theta =
 * (H, sigma2), k = 2: d gamma(k) / dH from the same binomial series, differentiated term by term
 * (exact at H = 1/2, where gamma(k) = 0 for k > 0 but its derivative is not).
 *   H: in, 0 < H < 1; sigma2: in, > 0; n, gamma, jac: as toeplitzModelArma.
 * @return : toeplitzStatusSuccess, toeplitzStatusInvalidArgument, toeplitzStatusNotFinite,
 *           toeplitzStatusNoMemory. */
TOEPLITZ_API int toeplitzModelFgn(double H, double sigma2, int n, double *gamma, double *jac);

/*! toeplitzModelMatern() :
 * The Matern covariance at unit spacing, gamma(h) = sigma2 2^(1 - nu) / Gamma(nu) x^nu K_nu(x),
 * x = h / range (K_nu the modified Bessel function of the second kind); nu = 1/2 is the exponential
 * sigma2 exp(-h / range). theta = (range, nu, sigma2), k = 3, or (range, sigma2), k = 2, with
 * toeplitzModelFixedNu.
 *   range: in, > 0; nu: in, 0 < nu <= 50; sigma2: in, > 0; n, gamma, jac: as toeplitzModelArma.
 *   flags: in, 0 or toeplitzModelFixedNu.
 * d/drange = sigma2 c x^(nu+1) K_(1-nu)(x) / range (c = 2^(1 - nu) / Gamma(nu)); d/dnu =
 * sigma2 c x^nu ((ln x - ln 2 - psi(nu)) K_nu(x) + dK_nu(x)/dnu), the last by the trapezoidal rule on
 * dK_nu(x)/dnu = int_0^inf t sinh(nu t) exp(-x cosh t) dt, geometrically convergent for this
 * analytic, double-exponentially decaying integrand (to about 1e-15 relative). O(n) Bessel calls
 * (and O(n) quadratures of at most 2^16 points for the nu row).
 * @return : toeplitzStatusSuccess, toeplitzStatusInvalidArgument (range, nu or sigma2 out of range,
 *           an unknown flag), toeplitzStatusNotFinite, toeplitzStatusNoMemory. */
TOEPLITZ_API int toeplitzModelMatern(double range, double nu, double sigma2, int n, double *gamma, double *jac,
                                     unsigned flags);

/*! toeplitzGaussianScore() :
 * The exact log-likelihood of z ~ N(0, T(gamma(theta))) and its score d loglik / d theta_i =
 * sum_l jac[i][l] d loglik / d gamma(l) (toeplitzGaussianLoglikGrad contracted with the Jacobian,
 * each sum over l ascending).
 *   gamma: in, n doubles; z: in, n doubles; jac: in, k x n doubles (a model's Jacobian); k: in, >= 0.
 *   loglik: out, one double; score: out, k doubles.
 *   method: toeplitzMethodAuto, Levinson or Superfast, as toeplitzGaussianLoglikGrad.
 * Time and memory those of toeplitzGaussianLoglikGrad plus O(k n).
 * @return : the statuses of toeplitzGaussianLoglikGrad. */
TOEPLITZ_API int toeplitzGaussianScore(const double *gamma, int n, const double *z, const double *jac, int k,
                                       double *loglik, double *score, int method);

/*! toeplitzFisherInformation() :
 * The expected Fisher information of theta for z ~ N(0, T(gamma(theta))):
 * info[i][j] = 1/2 tr(T^-1 D_i T^-1 D_j), D_i = T(jac row i) (symmetric Toeplitz), exactly symmetric.
 *   gamma: in, n doubles; jac: in, k x n doubles; k: in, >= 0; info: out, k x k doubles, row-major.
 *   method: toeplitzMethodAuto and toeplitzMethodLevinson take the Levinson path below;
 *           toeplitzMethodSuperfast returns toeplitzStatusUnavailable (not built yet).
 * Method: tr(T^-1 D_j) = sum_l jac[j][l] w(l), w(l) the sum of T^-1's diagonals at lag +-l, which the
 * Gohberg-Semencul formula gives from the Durbin-Levinson prediction-error filter a and error v of
 * order n - 1: w(l) = (2 - [l = 0]) / v sum_j (n - l - 2j) a(j) a(j + l). Since d T^-1 / dtheta_i =
 * -T^-1 D_i T^-1, info[i][j] = -1/2 sum_l jac[j][l] dw(l)/dtheta_i, with a and v differentiated
 * along row i through the recursion. O(k n^2) time; 3n doubles for each thread at work, beside the
 * inputs (no n x n matrix). Threads: the parameters are shared out among them when k >= 2 (each
 * parameter's recursion is one chain), else the n diagonal sums; the same bits for every thread
 * count.
 * @return : toeplitzStatusSuccess, toeplitzStatusInvalidArgument, toeplitzStatusNotFinite,
 *           toeplitzStatusNotPositive, toeplitzStatusNotPositiveDefinite, toeplitzStatusUnavailable,
 *           toeplitzStatusNoMemory. */
TOEPLITZ_API int toeplitzFisherInformation(const double *gamma, int n, const double *jac, int k, double *info,
                                           int method);

/*! toeplitzArmaLoglik() :
 * The exact Gaussian log-likelihood of z (mean zero) under the ARMA process of toeplitzModelArma, in
 * O(n (p + q^2) + (p + q)^2) time and O((p + q)^2) memory beside z: the same value as
 * toeplitzGaussianLoglik on toeplitzModelArma's gamma (to rounding), without the O(n^2) recursion.
 *   ar, p, ma, q, sigma2: in, the model (as toeplitzModelArma).
 *   z:         in, n doubles.
 *   loglik:    out, one double: -1/2 (n ln(2 pi sigma2) + logDet + quadratic / sigma2) (may be NULL).
 *   logDet:    out, one double: ln det(T / sigma2), T's for unit innovation variance (may be NULL).
 *   quadratic: out, one double: z' (T / sigma2)^-1 z (may be NULL). With logDet, sigma2 profiles out:
 *              sigma2-hat = quadratic / n.
 * Method: the innovations algorithm on the series transformed to a moving average after m = max(p, q)
 * steps, W(t) = z(t) for t <= m and (1 - sum ar(i) B^i) z(t) beyond, whose covariances vanish beyond
 * lag q there, so each step costs O(q^2 + p) (Ansley 1979; Brockwell & Davis, Time Series: Theory
 * and Methods, §5.3 and §8.7). One thread.
 * @return : toeplitzStatusSuccess; toeplitzStatusInvalidArgument (a bad size, sigma2 <= 0);
 *           toeplitzStatusNotFinite; toeplitzStatusNotPositiveDefinite (the AR part not stationary, or a
 *           prediction error that is not positive); toeplitzStatusNoMemory. */
TOEPLITZ_API int toeplitzArmaLoglik(const double *ar, int p, const double *ma, int q, double sigma2, const double *z,
                                    int n, double *loglik, double *logDet, double *quadratic);

/*! toeplitzArmaInnovations() :
 * The innovations of z under the ARMA process, by toeplitzArmaLoglik's pass: the one-step prediction
 * errors e(t) = z(t) - zhat(t) from z(0 .. t-1) and their variances for unit innovation variance
 * (the variance of e(t) is sigma2 v(t); the standardised residual e(t) / sqrt(sigma2 v(t))). The
 * same values as toeplitzInnovations on toeplitzModelArma's gamma with sigma2 = 1 (to rounding), in
 * O(n (p + q^2)) time.
 *   ar, p, ma, q: in, the model (as toeplitzModelArma); z: in, n doubles.
 *   variances: out, n doubles: v(t), or NULL; residuals: out, n doubles: e(t), or NULL.
 * Either output may have been written in part when the status is toeplitzStatusNotPositiveDefinite.
 * @return : as toeplitzArmaLoglik. */
TOEPLITZ_API int toeplitzArmaInnovations(const double *ar, int p, const double *ma, int q, const double *z, int n,
                                         double *variances, double *residuals);

/* ---- Batches -------------------------------------------------------------------------------------
 * m series of one length n, in parallel on the library's threads (a series per thread when the
 * series are short, the threads inside each series when they are long); every value equals the
 * one-series function's to the bit.
 *   gammas:     in, gammaRows x n doubles, row-major; gammaRows is 1 (one row shared by all series)
 *               or m.
 *   zs:         in, m x n doubles, row-major.
 *   logliks:    out, m doubles.
 *   grads:      out, m x n doubles (toeplitzBatchLoglikGrad).
 *   statuses:   out, m ints (may be NULL): each series' own status; a series that fails gets NaN
 *               values. The return value is toeplitzStatusSuccess when every series succeeded, else the
 *               first failing series' status. */
TOEPLITZ_API int toeplitzBatchLoglik(const double *gammas, int gammaRows, int n, const double *zs, int m, int method,
                                     double *logliks, int *statuses);
TOEPLITZ_API int toeplitzBatchLoglikGrad(const double *gammas, int gammaRows, int n, const double *zs, int m,
                                         int method, double *logliks, double *grads, int *statuses);

#ifdef __cplusplus
}
#endif

#endif /* TOEPLITZ_STATS_H */
