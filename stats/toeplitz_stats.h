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
 * stationary (a root on or inside the unit circle). */
TOEPLITZ_API int toeplitzAcfArma(const double *ar, int p, const double *ma, int q, double sigma2, int n, double *gamma);

/* Fractional Gaussian noise: gamma(k) = sigma2 / 2 (|k+1|^2H - 2 |k|^2H + |k-1|^2H), 0 < H < 1.
 * toeplitzStatusInvalidArgument when H is outside (0, 1) or sigma2 <= 0. */
TOEPLITZ_API int toeplitzAcfFgn(double H, double sigma2, int n, double *gamma);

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

/* ---- Missing values ------------------------------------------------------------------------------
 * A series z[0 .. n-1] on a full grid whose values at the m indices missing[0 .. m-1] (strictly
 * increasing, in 0 .. n-1) were not observed: the answers are those of the observed values' exact
 * Gaussian distribution, N(0, T_oo), T_oo the rows and columns of T(gamma) at the observed indices.
 * The values of z (and of X's rows) at the missing indices are not read: they may be NaN.
 *
 * Method: with P = T^-1 on the full grid, M the missing indices, z~ = z with zeros at M,
 * b = (P z~)_M and S = P_MM (m x m),
 *   log det T_oo = log det T + log det S,   z_o' T_oo^-1 z_o = z~' P z~ - b' S^-1 b,
 * and the missing values given the observed ones are N(-S^-1 b, S^-1). One Durbin-Levinson pass on
 * the full grid (toeplitzMethodLevinson) or the superfast recursion (toeplitzMethodSuperfast) gives
 * log det T, P z~ and the predictor a of order n - 1; S comes from a by the Gohberg-Semencul form
 * P = (1/e)(A A' - B B'), by the cheaper of two routes: the m columns of P at M, each by three FFTs of
 * about 2n (O(m n log n)), or, for each distinct lag d between two missing indices, one pass each way
 * over a[t] a[t + d] (O(D n) for D distinct lags: few when the gaps come in runs, at the ends or in a
 * regular pattern); the passes are taken when their 2 sum (n - d) elements are at most 40 m n, the
 * measured cost of the columns. Then S = L L' by Cholesky. toeplitzMethodAuto takes the superfast
 * recursion where toeplitzGaussianLoglik's auto would. Cost: O(n^2 + min(m n log n, D n) + m^3) time
 * on the Levinson path, O(n log^2 n + min(m n log n, D n) + m^3) on the superfast one; O(m^2 + n)
 * memory and O(n) per thread (the gradient, which takes the columns whole, O(m n)). m comparable to n
 * is served by the same route, the m^3 Cholesky then dominating, up to toeplitzMaxGaps; beyond it the
 * call is refused (toeplitzStatusInvalidArgument). m = 0 gives the complete-data answer to the bit.
 *
 * Checks, beside the section's common ones: m < 0, m > toeplitzMaxGaps, indices not strictly
 * increasing or outside 0 .. n-1, or no observed value (m = n > 0): toeplitzStatusInvalidArgument.
 * A NaN or infinity in gamma or in an observed value: toeplitzStatusNotFinite. T(gamma) not positive
 * definite on the full grid: toeplitzStatusNotPositiveDefinite. S (so T_oo) singular in floating
 * point (a Cholesky pivot at or below 1e-12 of its diagonal): toeplitzStatusSingular. The FFT is
 * needed: toeplitzStatusUnavailable in a library built without it (m > 0). */

/* The most missing values that these functions take. */
enum { toeplitzMaxGaps = 4096 };

/*! toeplitzGapsLoglik() :
 * The exact log-likelihood of the observed values,
 *   -1/2 ((n - m) log(2 pi) + log det T_oo + z_o' T_oo^-1 z_o).
 *   gamma:   in, n doubles.
 *   z:       in, n doubles (the missing ones not read).
 *   missing: in, m ints, strictly increasing, 0 <= missing[i] < n.
 *   loglik:  out, one double.
 *   method:  toeplitzMethodAuto, toeplitzMethodLevinson or toeplitzMethodSuperfast.
 * Threads: the recursion's, and the columns of P shared out whole.
 * @return : toeplitzStatusSuccess, or a status of the section's checks, toeplitzStatusNoMemory. */
TOEPLITZ_API int toeplitzGapsLoglik(const double *gamma, int n, const double *z, const int *missing, int m,
                                    double *loglik, int method);

/*! toeplitzGapsLoglikGrad() :
 * The log-likelihood of the observed values and its gradient with respect to gamma:
 * grad[k] = d loglik / d gamma[k], k = 0 .. n-1, by
 *   grad[k] = 1/2 w' E_k w - 1/2 tr(Q E_k),  Q = P - P_M S^-1 P_M' (T_oo^-1 at the observed indices,
 *   zeros elsewhere),  w = Q z~,
 * E_k the ones on the diagonals +k and -k; the sums of each diagonal by FFT correlations.
 *   gamma, z, missing, method: as toeplitzGapsLoglik.
 *   loglik: out, one double; grad: out, n doubles.
 * Memory: n x m doubles more (the columns P_M). Time: that of toeplitzGapsLoglik and O(n m^2).
 * @return : as toeplitzGapsLoglik. */
TOEPLITZ_API int toeplitzGapsLoglikGrad(const double *gamma, int n, const double *z, const int *missing, int m,
                                        double *loglik, double *grad, int method);

/*! toeplitzGapsGls() :
 * Generalised least squares on the observed values: beta = (X_o' T_oo^-1 X_o)^-1 X_o' T_oo^-1 z_o,
 * and the log-likelihood of the observed values of z - X beta.
 *   gamma, z, missing, method: as toeplitzGapsLoglik.
 *   X:      in, n x p doubles, row-major (the rows at missing indices not read).
 *   beta:   out, p doubles.
 *   loglik: out, one double (may be NULL).
 * @return : as toeplitzGapsLoglik; toeplitzStatusSingular also when X_o' T_oo^-1 X_o is singular. */
TOEPLITZ_API int toeplitzGapsGls(const double *gamma, int n, const double *z, const int *missing, int m,
                                 const double *X, int p, double *beta, double *loglik, int method);

/*! toeplitzGapsInterpolate() :
 * The missing values given the observed ones (kriging, the smoothed values): their conditional mean
 * E[z_M | z_o] = -S^-1 b and variance, the diagonal of Cov(z_M | z_o) = S^-1.
 *   gamma, z, missing, method: as toeplitzGapsLoglik (m >= 1 for anything to be written).
 *   mean:     out, m doubles, in the order of missing.
 *   variance: out, m doubles (may be NULL).
 * @return : as toeplitzGapsLoglik. */
TOEPLITZ_API int toeplitzGapsInterpolate(const double *gamma, int n, const double *z, const int *missing, int m,
                                         double *mean, double *variance, int method);

/*! toeplitzGapsSimulate() :
 * Draws of the missing values from their distribution given the observed ones, exactly:
 * draw = E[z_M | z_o] + L^-T noise, S = L L' (so Cov = S^-1).
 *   gamma, z, missing, method: as toeplitzGapsLoglik.
 *   noise: in, k x m doubles, row-major: independent standard normal values, one draw per row.
 *   k:     the number of draws (0 or more).
 *   draws: out, k x m doubles (may equal noise).
 * @return : as toeplitzGapsLoglik; toeplitzStatusInvalidArgument also for k < 0. */
TOEPLITZ_API int toeplitzGapsSimulate(const double *gamma, int n, const double *z, const int *missing, int m,
                                      const double *noise, int k, double *draws, int method);

/*! toeplitzGapsForecast() :
 * Forecasts h steps ahead of a series with missing values: the mean and variance of z[n + j] given
 * the observed values, j = 0 .. h-1 (the interpolation on the grid of n + h values whose last h are
 * missing).
 *   gamma:    in, n + h doubles.
 *   z, missing, method: as toeplitzGapsLoglik; m + h <= toeplitzMaxGaps.
 *   h:        the steps (0 or more).
 *   mean, variance: out, h doubles each.
 * @return : as toeplitzGapsLoglik. */
TOEPLITZ_API int toeplitzGapsForecast(const double *gamma, int n, const double *z, const int *missing, int m, int h,
                                      double *mean, double *variance, int method);

#ifdef __cplusplus
}
#endif

#endif /* TOEPLITZ_STATS_H */
