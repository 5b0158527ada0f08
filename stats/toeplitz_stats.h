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

/* Flags. toeplitzRefine: iterative refinement, the residual by the direct Toeplitz product, then a
 * second solve (toeplitzSolve: at least one step, kept where it lowers the backward error; the
 * log-likelihood: one step, by Levinson on every method, kept where it lowers the residual). */
enum ToeplitzFlags { toeplitzRefine = 1 };

/* ---- Solving ------------------------------------------------------------------------------------ */

/* Solves T(gamma) X = B for k right-hand sides, for any symmetric Toeplitz matrix whose leading
 * minors are nonsingular (positive definite or not).
 *   gamma:  in, n doubles (gamma[0] may be any nonzero value here; toeplitzStatusNotPositive is not tested).
 *   b:      in, n x k doubles, row-major: element (i, j) at i * k + j (a NumPy (n, k) C array).
 *   x:      out, n x k doubles in the layout of b; x may equal b (solved in place).
 *   method, flags: as above.
 * Returns toeplitzStatusSingular when a leading minor is singular to working precision. The right-hand
 * sides share one recursion. Every answer is checked and refined as toeplitzSolveReport says;
 * toeplitzStatusIllConditioned when its backward error stays above toeplitzSolveTolerance(n). A
 * solution that overflows the doubles (a matrix numerically singular for this B) also returns
 * toeplitzStatusSingular; x (and b when x == b) may have been written on any failure. */
TOEPLITZ_API int toeplitzSolve(const double *gamma, int n, const double *b, int k, double *x, int method,
                               unsigned flags);

/* ---- Checked solves ------------------------------------------------------------------------------ */

/* What toeplitzSolveReport measured of its answer. */
typedef struct ToeplitzSolveInfo {
    double backwardError; /* the largest over the columns of ||b - T x||_2 / (||T||_inf ||x||_2 + ||b||_2) */
    double bound;         /* what backwardError was held to: toeplitzSolveTolerance(n) */
    double condition;     /* a lower estimate of ||T||_inf ||T^-1||_2: the largest ||T||_inf ||x||_2 / ||b||_2 */
    int refinements;      /* the steps of iterative refinement taken */
    int method;           /* the method of the answer: toeplitzMethodLevinson or toeplitzMethodSuperfast */
} ToeplitzSolveInfo;

/*! toeplitzSolveTolerance() :
 *  The bound on the normwise backward error of every successful solve of order n: 8 max(n, 64) u,
 *  u = 2^-53 (a backward-stable solve's rounding, the direct residual's included, is of order n u).
 *  @return : the bound; 0 for n < 0. */
TOEPLITZ_API double toeplitzSolveTolerance(int n);

/*! toeplitzSolveReport() :
 *  toeplitzSolve, and what it measured of its answer. Every answer is checked before it is a success:
 *  its backward error eta = ||b - T x||_2 / (||T||_inf ||x||_2 + ||b||_2) (Rigal and Gaches) is taken
 *  per column, by the direct Toeplitz product on the Levinson path and by a circulant product on the
 *  superfast path (whose own error, below 48 log2(L) u ||T||_inf ||x||_2 for its transform size L, is
 *  added to the measured value before it is compared). A column above toeplitzSolveTolerance(n) is
 *  refined (the residual by the direct product, a second solve; a step is kept only where it lowers
 *  eta, at most 3 steps); toeplitzRefine asks for at least one step. The superfast path on an
 *  indefinite row (a reflection coefficient of modulus >= 1), or whose answer stays above the bound,
 *  hands over to Levinson. A prediction error at or below 2^-44 |gamma[0]| is a singular leading
 *  minor. Rows and right-hand sides far from 1 (beyond 2^+-64) are scaled by powers of two first.
 *  So x solves (T + dT) x = b + db with ||dT||_2 <= eta ||T||_inf and ||db||_2 <= eta ||b||_2, and its
 *  error is about ||T^-1||_2 ||T||_inf eta ||x||_2 at most.
 *    gamma, n, b, k, x, method, flags: as toeplitzSolve's.
 *    info: out (may be NULL): written on toeplitzStatusSuccess and toeplitzStatusIllConditioned.
 *  Threads: the library's (the residuals' rows are shared out). Memory: two n x k blocks beside the
 *  inputs (three when x == b), and O(n).
 *  @return : toeplitzStatusSuccess; toeplitzStatusSingular (a leading minor singular to working
 *            precision, or a solution beyond the doubles); toeplitzStatusIllConditioned (eta stays above
 *            the bound after refinement: x holds the best answer found, info says how far it is);
 *            toeplitzStatusOverflow (the solution, scaled back, lies beyond the doubles); and
 *            toeplitzSolve's other statuses. */
TOEPLITZ_API int toeplitzSolveReport(const double *gamma, int n, const double *b, int k, double *x,
                                     ToeplitzSolveInfo *info, int method, unsigned flags);

/* ---- Caches -------------------------------------------------------------------------------------- */

/*! toeplitzClearCaches() :
 *  Gives back what the library keeps between calls: the superfast path's work blocks (at most 4, of
 *  1 GiB together) and its FFT plans (at most 96 sizes). Calls in progress keep what they hold; the
 *  next superfast call makes its own again. A superfast call that runs out of memory does this
 *  itself, so that its failure leaves nothing behind. Thread-safe. */
TOEPLITZ_API void toeplitzClearCaches(void);

/* ---- Interrupts ----------------------------------------------------------------------------------- */

/*! toeplitzSetCallInterrupt() :
 *  Gives the calling thread's later toolkit calls an interrupt flag (NULL: none, the default). The
 *  Levinson paths read it between the recursion's orders and between the rows, columns and lags of
 *  the loops beside it; once it is nonzero a call stops within about one order's work (O(n) for the
 *  recursion, O(n k) for a solve's columns) and returns some failure status with its outputs
 *  unspecified: the caller, which set the flag (in a signal handler, say: a store to a
 *  volatile sig_atomic_t-sized int is async-signal-safe), abandons the answer. Nothing is left
 *  allocated. The superfast path (O(n log^2 n)) is not interrupted.
 *    flag: in, read only, must outlive the calls; may be shared by several threads. */
TOEPLITZ_API void toeplitzSetCallInterrupt(const volatile int *flag);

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
 * toeplitzStatusSingular when X' T^-1 X is singular (columns of X dependent); toeplitzStatusOverflow
 * when X' T^-1 X or X' T^-1 z lies beyond the doubles (scale the columns of X). */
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

#ifdef __cplusplus
}
#endif

#endif /* TOEPLITZ_STATS_H */
