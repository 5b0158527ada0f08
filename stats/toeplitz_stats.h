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

/* ---- Simulation by circulant embedding ---------------------------------------------------------
 * Exact draws of N(0, T(gamma)) in O(m log m) each (Davies & Harte 1987; Wood & Chan 1994): T(gamma)
 * of order n is the leading block of a symmetric circulant C of size m >= 2(n - 1), an FFT-fast size,
 * whose first row holds gamma(0 .. m/2) and its mirror image; the lags from count on, where gamma
 * stops, are zero (the zero extension, no taper). When C is nonnegative definite (every eigenvalue
 * >= -1e-10 times the largest; those between are the FFT's rounding and are set to 0) a draw is the
 * first n values of an inverse real FFT of the noise scaled by C's eigenvalues: exact in
 * distribution. Otherwise the next sizes are tried (about twice the last each time, up to 16 times
 * the first and 2^28), as long as they read more of the given lags: past them a larger C samples the
 * same trigonometric polynomial more finely and cannot become nonnegative definite. The noise is the
 * caller's, as for toeplitzSimulate, so that the draws follow the caller's generator: m standard
 * normals per draw (toeplitzCirculantPlanSize), independent of each other. A plan is immutable once
 * made: any number of threads may draw from it at once. */

/* An embedding, made once per gamma and n for any number of draws. */
typedef struct ToeplitzCirculantPlan ToeplitzCirculantPlan;

/*! toeplitzCirculantPlanCreate() :
 * Embeds T(gamma) of order n and checks the embedding, trying larger sizes as above.
 *   gamma: in, count doubles: gamma(0 .. count - 1), count >= n; the lags past n - 1 are the model's
 *          continuation, which the larger embeddings read (count = n: none, only the first size).
 *   count: the number of lags given, n <= count.
 *   n:     the length of a draw, n >= 1.
 *   plan:  out, the plan (free it with toeplitzCirculantPlanFree); NULL unless the status is success.
 * Memory: about 2.5 m doubles while it is made, m / 2 + 1 kept. Thread-safe.
 * @return : toeplitzStatusSuccess; toeplitzStatusInvalidArgument (n < 1, count < n, a NULL pointer);
 *   toeplitzStatusNotFinite; toeplitzStatusNotPositive (gamma[0] <= 0); toeplitzStatusNotPositiveDefinite
 *   when no embedding tried is nonnegative definite (T(gamma) itself may still be positive definite:
 *   toeplitzSimulate draws it exactly, in O(n^2)); toeplitzStatusNoMemory (the first size is beyond
 *   2^28, or the memory cannot be had); toeplitzStatusUnavailable in a build without the FFT. */
TOEPLITZ_API int toeplitzCirculantPlanCreate(const double *gamma, int count, int n, ToeplitzCirculantPlan **plan);

/*! toeplitzCirculantPlanSize() :
 * The embedding's size m, which is the number of standard normals that one draw takes.
 *   plan: in; size: out, one long long (m <= 2^28).
 * @return : toeplitzStatusSuccess; toeplitzStatusInvalidArgument for a NULL pointer. */
TOEPLITZ_API int toeplitzCirculantPlanSize(const ToeplitzCirculantPlan *plan, long long *size);

/*! toeplitzCirculantDraw() :
 * k draws of N(0, T(gamma)) from k rows of m independent standard normals each.
 *   plan:  in, from toeplitzCirculantPlanCreate.
 *   noise: in, k x m doubles, row-major (a draw per row): in each row, noise[0] and noise[1] go to the
 *          spectrum's real bins 0 and m / 2, noise[2j] and noise[2j + 1] to the real and imaginary
 *          parts of bin j, 0 < j < m / 2.
 *   k:     the number of draws, k >= 0.
 *   x:     out, k x n doubles, row-major; may not overlap noise.
 * The draws run in parallel on the library's threads (a draw per thread, each by the one-thread code:
 * the same bits for every thread count), fewer threads when their scratch (3 m doubles each) would
 * pass 1 GiB. Thread-safe.
 * @return : toeplitzStatusSuccess; toeplitzStatusInvalidArgument (k < 0, a NULL pointer with k > 0,
 *   k x m or k x n beyond the addressable); toeplitzStatusNotFinite (a NaN or infinity in noise);
 *   toeplitzStatusNoMemory. */
TOEPLITZ_API int toeplitzCirculantDraw(const ToeplitzCirculantPlan *plan, const double *noise, int k, double *x);

/*! toeplitzCirculantPlanFree() :
 * Frees a plan (NULL: nothing). */
TOEPLITZ_API void toeplitzCirculantPlanFree(ToeplitzCirculantPlan *plan);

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

#ifdef __cplusplus
}
#endif

#endif /* TOEPLITZ_STATS_H */
