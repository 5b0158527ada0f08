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
 * says that they may. Every value is the same to the bit for every thread count.
 *
 * Documentation: each function has one block here (the manual pages and the function table of the
 * library's guide are made from these blocks): what it computes, each argument (in or out, its size),
 * its threads and memory, the method with a reference, and its statuses. The memory named is the
 * Levinson path's; the superfast path holds about 40n doubles (docs/performance.md).
 * Argument order: the functions of release 0.3.0 keep theirs. A new function takes its inputs first
 * (gamma and n, then the data and their sizes, then the model's parameters), then its outputs, then
 * its options (method, flags). */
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

/*! toeplitzSolve() :
 *  Solves T(gamma) X = B for k right-hand sides, for any symmetric Toeplitz matrix whose leading
 *  minors are nonsingular (positive definite or not). The right-hand sides share one recursion.
 *  gamma  : in, n doubles; gamma[0] may be any nonzero value here (toeplitzStatusNotPositive is not
 *           tested).
 *  n      : in, the order, n >= 0.
 *  b      : in, n x k doubles, row-major: element (i, j) at b[i * k + j] (a NumPy (n, k) C array).
 *  k      : in, the number of right-hand sides, k >= 0.
 *  x      : out, n x k doubles in the layout of b; x may equal b (solved in place).
 *  method : in, toeplitzMethodAuto, toeplitzMethodLevinson or toeplitzMethodSuperfast.
 *  flags  : in, 0 or toeplitzRefine (one step of iterative refinement).
 *  Threads: the right-hand sides in blocks of columns, from order 384 on (k columns counting as order
 *  n sqrt(k)). Memory: 3n doubles, and 2(n + 1) + 16(n + 2) per thread; with toeplitzRefine also the
 *  n x k residual.
 *  Method: the Durbin-Levinson recursion run once, then Levinson's update of each column
 *  (Levinson 1947; Golub & Van Loan, Matrix Computations, section 4.7); toeplitzMethodSuperfast: the
 *  superfast recursion (Ammar & Gragg 1988) and T^-1 b from the Gohberg-Semencul formula.
 *  Every answer is checked before it is called a success and refined as toeplitzSolveReport says.
 * @return : toeplitzStatusSuccess, or the checks' statuses (the header's opening);
 *           toeplitzStatusSingular when a leading minor is singular to working precision, or when the
 *             solution overflows the doubles (a matrix numerically singular for this B);
 *           toeplitzStatusIllConditioned when the backward error stays above
 *             toeplitzSolveTolerance(n). x (and b when x == b) may have been written on any failure. */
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
 *  n : in, the order.
 * @return : the bound; 0 for n < 0. */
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
 *  gamma  : in, n doubles, as toeplitzSolve's.
 *  n      : in, the order, n >= 0.
 *  b      : in, n x k doubles, row-major.
 *  k      : in, the number of right-hand sides, k >= 0.
 *  x      : out, n x k doubles; x may equal b.
 *  info   : out (may be NULL): written on toeplitzStatusSuccess and toeplitzStatusIllConditioned.
 *  method : in, toeplitzMethodAuto, toeplitzMethodLevinson or toeplitzMethodSuperfast.
 *  flags  : in, 0 or toeplitzRefine.
 *  Threads: the library's (the residuals' rows are shared out). Memory: two n x k blocks beside the
 *  inputs (three when x == b), and O(n).
 * @return : toeplitzStatusSuccess; toeplitzStatusSingular (a leading minor singular to working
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
 *  flag : in, read only, must outlive the calls; may be shared by several threads. */
TOEPLITZ_API void toeplitzSetCallInterrupt(const volatile int *flag);

/* ---- Exact Gaussian likelihood -------------------------------------------------------------------
 * z ~ N(0, T(gamma)): loglik = -1/2 (n log(2 pi) + log det T + z' T^-1 z). */

/*! toeplitzGaussianLoglik() :
 *  The exact log-likelihood of z ~ N(0, T(gamma)), -1/2 (n log(2 pi) + log det T + z' T^-1 z).
 *  gamma  : in, n doubles, gamma[0] > 0.
 *  n      : in, the length of the series, n >= 0 (the log-likelihood of an empty series is 0).
 *  z      : in, n doubles, the series.
 *  method : in, toeplitzMethodAuto, toeplitzMethodLevinson or toeplitzMethodSuperfast.
 *  flags  : in, 0 or toeplitzRefine (the quadratic form from a refined T^-1 z).
 *  loglik : out, one double.
 *  Threads: one chain (the recursion). Memory: 2(n + 1) doubles (five rows of n + 1 with
 *  toeplitzRefine).
 *  Method: the innovations of the Durbin-Levinson recursion, log det T = sum log v[t] and
 *  z' T^-1 z = sum e[t]^2 / v[t] (Brockwell & Davis, Time Series: Theory and Methods, sections 5.2
 *  and 8.7); toeplitzMethodSuperfast: the superfast recursion (Ammar & Gragg 1988).
 * @return : toeplitzStatusSuccess, or the checks' statuses (the header's opening);
 *           toeplitzStatusNotPositiveDefinite when T(gamma) is not positive definite. */
TOEPLITZ_API int toeplitzGaussianLoglik(const double *gamma, int n, const double *z, int method, unsigned flags,
                                        double *loglik);

/*! toeplitzGaussianLoglikGrad() :
 *  The log-likelihood and its gradient with respect to gamma: grad[k] = d loglik / d gamma[k] for
 *  k = 0 .. n-1, gamma[k] being the value of both the k-th super- and sub-diagonal.
 *  gamma  : in, n doubles, gamma[0] > 0.
 *  n      : in, the length of the series, n >= 0.
 *  z      : in, n doubles, the series.
 *  method : in, toeplitzMethodAuto, toeplitzMethodLevinson or toeplitzMethodSuperfast.
 *  loglik : out, one double.
 *  grad   : out, n doubles.
 *  Threads: the orders k of the gradient's sums. Memory: 3(n + 1) doubles.
 *  Method: -1/2 tr(T^-1 E_k) + 1/2 w' E_k w with w = T^-1 z and E_k = dT / d gamma[k], the diagonal
 *  sums of T^-1 from its Gohberg-Semencul form (Gohberg & Semencul 1972) over the Durbin-Levinson
 *  predictor; toeplitzMethodSuperfast: the same from the superfast recursion (Ammar & Gragg 1988).
 * @return : toeplitzStatusSuccess, or the checks' statuses (the header's opening);
 *           toeplitzStatusNotPositiveDefinite when T(gamma) is not positive definite. */
TOEPLITZ_API int toeplitzGaussianLoglikGrad(const double *gamma, int n, const double *z, int method, double *loglik,
                                            double *grad);

/*! toeplitzGls() :
 *  Generalised least squares for the mean X beta: beta-hat = (X' T^-1 X)^-1 X' T^-1 z, and the
 *  log-likelihood of z - X beta-hat.
 *  gamma  : in, n doubles, gamma[0] > 0.
 *  n      : in, the length of the series, n >= 0.
 *  z      : in, n doubles, the series.
 *  X      : in, n x p doubles, row-major (element (i, j) at X[i * p + j]), the design.
 *  p      : in, the number of columns of X, p >= 0.
 *  beta   : out, p doubles.
 *  loglik : out, one double, or NULL (not computed).
 *  Threads: one chain. Memory: 3 max(n + 1, p^2) + 4p doubles.
 *  Method: z and the columns of X whitened in one pass of the Durbin-Levinson innovations
 *  (Brockwell & Davis, section 5.2), the p x p normal equations by Cholesky, the log-likelihood of
 *  the residual by a second pass.
 * @return : toeplitzStatusSuccess, or the checks' statuses (the header's opening);
 *           toeplitzStatusNotPositiveDefinite when T(gamma) is not positive definite;
 *           toeplitzStatusSingular when X' T^-1 X is singular: the columns of X are dependent (a
 *             Cholesky pivot at most 1e-12 of its diagonal element), or n = 0 < p;
 *           toeplitzStatusOverflow when X' T^-1 X or X' T^-1 z lies beyond the doubles (scale the
 *             columns of X). */
TOEPLITZ_API int toeplitzGls(const double *gamma, int n, const double *z, const double *X, int p, double *beta,
                             double *loglik);

/* ---- Innovations and forecasts ------------------------------------------------------------------ */

/*! toeplitzInnovations() :
 *  The Durbin-Levinson innovations of z: the one-step prediction errors, their variances and the
 *  partial autocorrelations.
 *  gamma     : in, n doubles, gamma[0] > 0.
 *  n         : in, the length of the series, n >= 0.
 *  z         : in, n doubles, or NULL when residuals is NULL.
 *  variances : out, n doubles, or NULL: v[t], the variance of the one-step prediction error of z[t]
 *              from z[0 .. t-1] (v[0] = gamma[0]).
 *  residuals : out, n doubles, or NULL: e[t] = z[t] - zhat[t].
 *  pacf      : out, n - 1 doubles, or NULL: the partial autocorrelations of lags 1 .. n-1 (the
 *              reflection coefficients).
 *  Threads: one chain. Memory: 5(n + 1) doubles.
 *  Method: the Durbin-Levinson recursion (Durbin 1960; Brockwell & Davis, section 5.2).
 * @return : toeplitzStatusSuccess, or the checks' statuses (the header's opening);
 *           toeplitzStatusNotPositiveDefinite when T(gamma) is not positive definite. */
TOEPLITZ_API int toeplitzInnovations(const double *gamma, int n, const double *z, double *variances, double *residuals,
                                     double *pacf);

/*! toeplitzForecast() :
 *  Forecasts h steps ahead of the series z[0 .. n-1], with the variances of their errors.
 *  gamma    : in, n + h doubles, the autocovariances up to lag n + h - 1.
 *  n        : in, the length of the series, n >= 0.
 *  z        : in, n doubles, the series.
 *  h        : in, the number of steps ahead, h >= 0.
 *  mean     : out, h doubles: E[z[n + j] | z], j = 0 .. h-1.
 *  variance : out, h doubles: the variances of the forecast errors.
 *  Threads: one chain. Memory: 3(n + h + 1) doubles and a triangle of h(h + 1)/2; time
 *  O((n + h)^2 + h^3).
 *  Method: the Durbin-Levinson recursion run on to order n + h - 1 over the series extended by its
 *  own forecasts (Brockwell & Davis, chapter 5).
 * @return : toeplitzStatusSuccess, or the checks' statuses (the header's opening);
 *           toeplitzStatusNotPositiveDefinite when T(gamma) of order n + h is not positive definite. */
TOEPLITZ_API int toeplitzForecast(const double *gamma, int n, const double *z, int h, double *mean, double *variance);

/*! toeplitzSimulate() :
 *  Maps m series of independent standard normal noise to series with covariance T(gamma), exactly:
 *  x = L noise, T = L L' its Cholesky factor.
 *  gamma : in, n doubles, gamma[0] > 0.
 *  n     : in, the length of each series, n >= 0.
 *  noise : in, m x n doubles, row-major, one series per row.
 *  m     : in, the number of series, m >= 0.
 *  x     : out, m x n doubles; x may equal noise.
 *  Threads: the series, from order 384 on (m series counting as order n sqrt(m)). Memory: 3n doubles
 *  and 2(n + 1) per thread.
 *  Method: x[t] = sum c[i] x[i] + sqrt(v[t]) noise[t] with the Durbin-Levinson predictor c of order t
 *  (Hosking 1984; Brockwell & Davis, section 5.2), the recursion run once and replayed per series.
 * @return : toeplitzStatusSuccess, or the checks' statuses (the header's opening);
 *           toeplitzStatusNotPositiveDefinite when T(gamma) is not positive definite, or when a value
 *             overflows the doubles (x written). */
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
 *  Embeds T(gamma) of order n and checks the embedding, trying larger sizes as above.
 *  gamma : in, count doubles: gamma(0 .. count - 1), count >= n; the lags past n - 1 are the model's
 *          continuation, which the larger embeddings read (count = n: none, only the first size).
 *  count : in, the number of lags given, n <= count.
 *  n     : in, the length of a draw, n >= 1.
 *  plan  : out, the plan (free it with toeplitzCirculantPlanFree); NULL unless the status is success.
 *  Memory: about 2.5 m doubles while it is made, m / 2 + 1 kept. Thread-safe.
 * @return : toeplitzStatusSuccess; toeplitzStatusInvalidArgument (n < 1, count < n, a NULL pointer);
 *   toeplitzStatusNotFinite; toeplitzStatusNotPositive (gamma[0] <= 0); toeplitzStatusNotPositiveDefinite
 *   when no embedding tried is nonnegative definite (T(gamma) itself may still be positive definite:
 *   toeplitzSimulate draws it exactly, in O(n^2)); toeplitzStatusNoMemory (the first size is beyond
 *   2^28, or the memory cannot be had); toeplitzStatusUnavailable in a build without the FFT. */
TOEPLITZ_API int toeplitzCirculantPlanCreate(const double *gamma, int count, int n, ToeplitzCirculantPlan **plan);

/*! toeplitzCirculantPlanSize() :
 *  The embedding's size m, which is the number of standard normals that one draw takes.
 *  plan : in, from toeplitzCirculantPlanCreate.
 *  size : out, one long long (m <= 2^28).
 * @return : toeplitzStatusSuccess; toeplitzStatusInvalidArgument for a NULL pointer. */
TOEPLITZ_API int toeplitzCirculantPlanSize(const ToeplitzCirculantPlan *plan, long long *size);

/*! toeplitzCirculantDraw() :
 *  k draws of N(0, T(gamma)) from k rows of m independent standard normals each.
 *  plan  : in, from toeplitzCirculantPlanCreate.
 *  noise : in, k x m doubles, row-major (a draw per row): in each row, noise[0] and noise[1] go to the
 *          spectrum's real bins 0 and m / 2, noise[2j] and noise[2j + 1] to the real and imaginary
 *          parts of bin j, 0 < j < m / 2.
 *  k     : in, the number of draws, k >= 0.
 *  x     : out, k x n doubles, row-major; may not overlap noise.
 *  The draws run in parallel on the library's threads (a draw per thread, each by the one-thread code:
 *  the same bits for every thread count), fewer threads when their scratch (3 m doubles each) would
 *  pass 1 GiB. Thread-safe.
 * @return : toeplitzStatusSuccess; toeplitzStatusInvalidArgument (k < 0, a NULL pointer with k > 0,
 *   k x m or k x n beyond the addressable); toeplitzStatusNotFinite (a NaN or infinity in noise);
 *   toeplitzStatusNoMemory. */
TOEPLITZ_API int toeplitzCirculantDraw(const ToeplitzCirculantPlan *plan, const double *noise, int k, double *x);

/*! toeplitzCirculantPlanFree() :
 *  Frees a plan.
 *  plan : in, a plan from toeplitzCirculantPlanCreate, or NULL (nothing). */
TOEPLITZ_API void toeplitzCirculantPlanFree(ToeplitzCirculantPlan *plan);

/* ---- Autocovariances of common models ----------------------------------------------------------- */

/*! toeplitzAcfArma() :
 *  The autocovariances gamma(0 .. n-1) of the ARMA process
 *  x[t] = sum_i ar[i] x[t-1-i] + eps[t] + sum_j ma[j] eps[t-1-j], Var eps = sigma2 (signs as
 *  statsmodels' arma_acovf with its polynomials 1 - ar and 1 + ma).
 *  ar     : in, p doubles, the AR coefficients; may be NULL when p = 0.
 *  p      : in, the AR order, p >= 0.
 *  ma     : in, q doubles, the MA coefficients; may be NULL when q = 0.
 *  q      : in, the MA order, q >= 0.
 *  sigma2 : in, the innovation variance, > 0.
 *  n      : in, the number of lags, n >= 0.
 *  gamma  : out, n doubles.
 *  Threads: one. Time: O(p^2 + (p + q)(n + q)).
 *  Method: toeplitzModelArma's: the partial autocorrelations of the AR part by the step-down
 *  recursion (which decides stationarity), its autocovariances by the Durbin-Levinson step-up, then
 *  the MA part convolved in (Brockwell & Davis, section 3.3).
 * @return : toeplitzStatusSuccess, or the checks' statuses (the header's opening);
 *           toeplitzStatusInvalidArgument when sigma2 <= 0;
 *           toeplitzStatusNotPositiveDefinite when the AR part is not stationary (a root on or inside
 *             the unit circle);
 *           toeplitzStatusNotFinite when an autocovariance overflows the doubles. */
TOEPLITZ_API int toeplitzAcfArma(const double *ar, int p, const double *ma, int q, double sigma2, int n, double *gamma);

/*! toeplitzAcfFgn() :
 *  The autocovariances of fractional Gaussian noise,
 *  gamma(k) = sigma2 / 2 (|k+1|^2H - 2 |k|^2H + |k-1|^2H), 0 < H < 1.
 *  H      : in, the Hurst exponent, 0 < H < 1.
 *  sigma2 : in, the variance, > 0.
 *  n      : in, the number of lags, n >= 0.
 *  gamma  : out, n doubles.
 *  Threads: one. Memory: none beyond gamma.
 *  Method: the closed form (Mandelbrot & Van Ness 1968), gamma(1) by expm1 and from lag 2 on a
 *  binomial series whose terms have one sign, so that no digits cancel (H = 1/2 gives exact zeros).
 * @return : toeplitzStatusSuccess, or the checks' statuses (the header's opening);
 *           toeplitzStatusInvalidArgument when H is outside (0, 1) or sigma2 <= 0. */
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
 *  The ARMA process x[t] = sum_i ar[i] x[t-1-i] + eps[t] + sum_j ma[j] eps[t-1-j], Var eps = sigma2
 *  (toeplitzAcfArma's convention), and its Jacobian in theta = (ar[0 .. p-1], ma[0 .. q-1], sigma2),
 *  k = p + q + 1.
 *  ar     : in, p doubles (may be NULL when p = 0).
 *  p      : in, the AR order, 0 .. 2^24.
 *  ma     : in, q doubles (may be NULL when q = 0).
 *  q      : in, the MA order, 0 .. 2^24.
 *  sigma2 : in, the innovation variance, > 0.
 *  n      : in, the lags wanted, >= 0.
 *  gamma  : out, n doubles.
 *  jac    : out, k x n doubles, or NULL (not computed).
 *  Method: the step-down recursion from ar to the partial autocorrelations (which decides
 *  stationarity: every one inside (-1, 1)), the AR part's autocovariances from them by the
 *  Durbin-Levinson step-up, the AR recursion beyond lag p, then the convolution with the MA
 *  polynomial's autocovariance (Brockwell & Davis, Time Series: Theory and Methods, §3.3 and §5.2).
 *  O(p^2 + (p + q)(n + q)) time and O(p + n + q) memory; the Jacobian is the same computation
 *  differentiated in forward mode, once per AR and MA coefficient (p + q times the cost).
 * @return : toeplitzStatusSuccess; toeplitzStatusInvalidArgument (sigma2 <= 0, a bad size);
 *           toeplitzStatusNotFinite (a NaN or infinity in, or an answer that overflows);
 *           toeplitzStatusNotPositiveDefinite (the AR part not stationary: a root of
 *           1 - sum ar[i] B^(i+1) on or inside the unit circle); toeplitzStatusNoMemory (also for p or
 *           q above 2^24, as for toeplitzModelArfima, toeplitzArmaLoglik and toeplitzArmaInnovations). */
TOEPLITZ_API int toeplitzModelArma(const double *ar, int p, const double *ma, int q, double sigma2, int n,
                                   double *gamma, double *jac);

/*! toeplitzModelArfima() :
 *  ARFIMA(p, d, q): (1 - B)^d x[t] is the ARMA process of toeplitzModelArma, -1/2 < d < 1/2; theta =
 *  (ar[0 .. p-1], d, ma[0 .. q-1], sigma2), k = p + q + 2.
 *  ar     : in, p doubles (may be NULL when p = 0).
 *  p      : in, the AR order.
 *  d      : in, the fractional difference, -1/2 < d < 1/2.
 *  ma     : in, q doubles (may be NULL when q = 0).
 *  q      : in, the MA order.
 *  sigma2 : in, the innovation variance, > 0.
 *  n      : in, the lags wanted, >= 0.
 *  gamma  : out, n doubles.
 *  jac    : out, k x n doubles, or NULL.
 *  Method: gamma(k) = sigma2 sum over h of r(h) f(k - h), r the ARMA part's autocovariances for unit
 *  variance and f those of fractional noise (1 - B)^-d eps in closed form (Hosking 1981: f(0) =
 *  Gamma(1 - 2d) / Gamma(1 - d)^2, f(k) = f(0) Gamma(k + d) Gamma(1 - d) / (Gamma(k - d + 1) Gamma(d)),
 *  the ratio of Gamma functions by Stirling's series beyond lag 32, so each lag is correct to a few
 *  ulps). The sum is exact for p = 0 (r vanishes beyond q); for p > 0 it runs over |h| <= H, H
 *  one and a half times the lag beyond which r stays below 1e-17 r(0), so the truncation is below the
 *  doubles' resolution (at d = 0, gamma is toeplitzModelArma's). d f / dd by the digamma terms, the
 *  other rows by the ARMA part's Jacobian.
 *  O(n H) time on the library's threads (lags independent), O(n + (p + q) H) memory.
 * @return : as toeplitzModelArma; toeplitzStatusInvalidArgument also for d outside (-1/2, 1/2);
 *           toeplitzStatusNotPositiveDefinite also when r has not fallen below 1e-17 r(0) within 2^16
 *           lags (an AR root within about 6e-4 of the unit circle). */
TOEPLITZ_API int toeplitzModelArfima(const double *ar, int p, double d, const double *ma, int q, double sigma2, int n,
                                     double *gamma, double *jac);

/*! toeplitzModelFgn() :
 *  Fractional Gaussian noise (toeplitzAcfFgn, the same gamma to the bit) and its Jacobian in theta =
 *  (H, sigma2), k = 2: d gamma(k) / dH from the same binomial series, differentiated term by term
 *  (exact at H = 1/2, where gamma(k) = 0 for k > 0 but its derivative is not).
 *  H      : in, the Hurst exponent, 0 < H < 1.
 *  sigma2 : in, the variance, > 0.
 *  n      : in, the lags wanted, >= 0.
 *  gamma  : out, n doubles.
 *  jac    : out, 2 x n doubles, or NULL.
 * @return : toeplitzStatusSuccess, toeplitzStatusInvalidArgument, toeplitzStatusNotFinite,
 *           toeplitzStatusNoMemory. */
TOEPLITZ_API int toeplitzModelFgn(double H, double sigma2, int n, double *gamma, double *jac);

/*! toeplitzModelMatern() :
 *  The Matern covariance at unit spacing, gamma(h) = sigma2 2^(1 - nu) / Gamma(nu) x^nu K_nu(x),
 *  x = h / range (K_nu the modified Bessel function of the second kind); nu = 1/2 is the exponential
 *  sigma2 exp(-h / range). theta = (range, nu, sigma2), k = 3, or (range, sigma2), k = 2, with
 *  toeplitzModelFixedNu.
 *  range  : in, the range, > 0.
 *  nu     : in, the smoothness, 0 < nu <= 50.
 *  sigma2 : in, the variance, > 0.
 *  n      : in, the lags wanted, >= 0.
 *  gamma  : out, n doubles.
 *  jac    : out, k x n doubles, or NULL.
 *  flags  : in, 0 or toeplitzModelFixedNu.
 *  d/drange = sigma2 c x^(nu+1) K_(1-nu)(x) / range (c = 2^(1 - nu) / Gamma(nu)); d/dnu =
 *  sigma2 c x^nu ((ln x - ln 2 - psi(nu)) K_nu(x) + dK_nu(x)/dnu), the last by the trapezoidal rule on
 *  dK_nu(x)/dnu = int_0^inf t sinh(nu t) exp(-x cosh t) dt, geometrically convergent for this
 *  analytic, double-exponentially decaying integrand (to about 1e-15 relative). O(n) Bessel calls
 *  (and O(n) quadratures of at most 2^16 points for the nu row).
 * @return : toeplitzStatusSuccess, toeplitzStatusInvalidArgument (range, nu or sigma2 out of range,
 *           an unknown flag), toeplitzStatusNotFinite, toeplitzStatusNoMemory. */
TOEPLITZ_API int toeplitzModelMatern(double range, double nu, double sigma2, int n, double *gamma, double *jac,
                                     unsigned flags);

/*! toeplitzGaussianScore() :
 *  The exact log-likelihood of z ~ N(0, T(gamma(theta))) and its score d loglik / d theta_i =
 *  sum_l jac[i][l] d loglik / d gamma(l) (toeplitzGaussianLoglikGrad contracted with the Jacobian,
 *  each sum over l ascending).
 *  gamma  : in, n doubles.
 *  n      : in, the order, >= 0.
 *  z      : in, n doubles.
 *  jac    : in, k x n doubles (a model's Jacobian).
 *  k      : in, the number of parameters, >= 0.
 *  loglik : out, one double.
 *  score  : out, k doubles.
 *  method : in, toeplitzMethodAuto, Levinson or Superfast, as toeplitzGaussianLoglikGrad.
 *  Time and memory those of toeplitzGaussianLoglikGrad plus O(k n).
 * @return : the statuses of toeplitzGaussianLoglikGrad. */
TOEPLITZ_API int toeplitzGaussianScore(const double *gamma, int n, const double *z, const double *jac, int k,
                                       double *loglik, double *score, int method);

/*! toeplitzFisherInformation() :
 *  The expected Fisher information of theta for z ~ N(0, T(gamma(theta))):
 *  info[i][j] = 1/2 tr(T^-1 D_i T^-1 D_j), D_i = T(jac row i) (symmetric Toeplitz), exactly symmetric.
 *  gamma  : in, n doubles.
 *  n      : in, the order, >= 0.
 *  jac    : in, k x n doubles.
 *  k      : in, the number of parameters, >= 0.
 *  info   : out, k x k doubles, row-major.
 *  method : in, toeplitzMethodLevinson takes the Levinson path below; toeplitzMethodSuperfast the
 *           superfast one (the predictor of the superfast recursion, then O(n log n) per parameter);
 *           toeplitzMethodAuto the superfast one where the log-likelihood's auto takes it.
 *  Method: tr(T^-1 D_j) = sum_l jac[j][l] w(l), w(l) the sum of T^-1's diagonals at lag +-l, which the
 *  Gohberg-Semencul formula gives from the Durbin-Levinson prediction-error filter a and error v of
 *  order n - 1: w(l) = (2 - [l = 0]) / v sum_j (n - l - 2j) a(j) a(j + l). Since d T^-1 / dtheta_i =
 *  -T^-1 D_i T^-1, info[i][j] = -1/2 sum_l jac[j][l] dw(l)/dtheta_i, with a and v differentiated
 *  along row i through the recursion. O(k n^2) time; 3n doubles for each thread at work, beside the
 *  inputs (no n x n matrix). Threads: the parameters are shared out among them when k >= 2 (each
 *  parameter's recursion is one chain), else the n diagonal sums; the same bits for every thread
 *  count.
 * @return : toeplitzStatusSuccess, toeplitzStatusInvalidArgument, toeplitzStatusNotFinite,
 *           toeplitzStatusNotPositive, toeplitzStatusNotPositiveDefinite, toeplitzStatusUnavailable,
 *           toeplitzStatusNoMemory. */
TOEPLITZ_API int toeplitzFisherInformation(const double *gamma, int n, const double *jac, int k, double *info,
                                           int method);

/*! toeplitzArmaLoglik() :
 *  The exact Gaussian log-likelihood of z (mean zero) under the ARMA process of toeplitzModelArma, in
 *  O(n (p + q^2) + (p + q)^2) time and O((p + q)^2) memory beside z: the same value as
 *  toeplitzGaussianLoglik on toeplitzModelArma's gamma (to rounding), without the O(n^2) recursion.
 *  ar        : in, p doubles (may be NULL when p = 0).
 *  p         : in, the AR order.
 *  ma        : in, q doubles (may be NULL when q = 0).
 *  q         : in, the MA order.
 *  sigma2    : in, the innovation variance, > 0.
 *  z         : in, n doubles.
 *  n         : in, the length of z, >= 0.
 *  loglik    : out, one double: -1/2 (n ln(2 pi sigma2) + logDet + quadratic / sigma2) (may be NULL).
 *  logDet    : out, one double: ln det(T / sigma2), T's for unit innovation variance (may be NULL).
 *  quadratic : out, one double: z' (T / sigma2)^-1 z (may be NULL). With logDet, sigma2 profiles out:
 *              sigma2-hat = quadratic / n.
 *  Method: the innovations algorithm on the series transformed to a moving average after m = max(p, q)
 *  steps, W(t) = z(t) for t <= m and (1 - sum ar(i) B^i) z(t) beyond, whose covariances vanish beyond
 *  lag q there, so each step costs O(q^2 + p) (Ansley 1979; Brockwell & Davis, Time Series: Theory
 *  and Methods, §5.3 and §8.7). One thread.
 * @return : toeplitzStatusSuccess; toeplitzStatusInvalidArgument (a bad size, sigma2 <= 0);
 *           toeplitzStatusNotFinite; toeplitzStatusNotPositiveDefinite (the AR part not stationary, or a
 *           prediction error that is not positive); toeplitzStatusNoMemory. */
TOEPLITZ_API int toeplitzArmaLoglik(const double *ar, int p, const double *ma, int q, double sigma2, const double *z,
                                    int n, double *loglik, double *logDet, double *quadratic);

/*! toeplitzArmaInnovations() :
 *  The innovations of z under the ARMA process, by toeplitzArmaLoglik's pass: the one-step prediction
 *  errors e(t) = z(t) - zhat(t) from z(0 .. t-1) and their variances for unit innovation variance
 *  (the variance of e(t) is sigma2 v(t); the standardised residual e(t) / sqrt(sigma2 v(t))). The
 *  same values as toeplitzInnovations on toeplitzModelArma's gamma with sigma2 = 1 (to rounding), in
 *  O(n (p + q^2)) time.
 *  ar        : in, p doubles (may be NULL when p = 0).
 *  p         : in, the AR order.
 *  ma        : in, q doubles (may be NULL when q = 0).
 *  q         : in, the MA order.
 *  z         : in, n doubles.
 *  n         : in, the length of z, >= 0.
 *  variances : out, n doubles: v(t), or NULL.
 *  residuals : out, n doubles: e(t), or NULL.
 *  Either output may have been written in part when the status is toeplitzStatusNotPositiveDefinite.
 * @return : as toeplitzArmaLoglik. */
TOEPLITZ_API int toeplitzArmaInnovations(const double *ar, int p, const double *ma, int q, const double *z, int n,
                                         double *variances, double *residuals);

/* ---- Batches -------------------------------------------------------------------------------------
 * m series of one length n, in parallel on the library's threads (a series per thread when the
 * series are short, the threads inside each series when they are long); every value equals the
 * one-series function's to the bit. */

/*! toeplitzBatchLoglik() :
 *  The exact log-likelihoods of m series of one length n, as toeplitzGaussianLoglik with flags 0
 *  gives each.
 *  gammas    : in, gammaRows x n doubles, row-major.
 *  gammaRows : in, 1 (one row shared by every series) or m.
 *  n         : in, the length of each series, n >= 0.
 *  zs        : in, m x n doubles, row-major, one series per row.
 *  m         : in, the number of series, m >= 0.
 *  method    : in, toeplitzMethodAuto, toeplitzMethodLevinson or toeplitzMethodSuperfast.
 *  logliks   : out, m doubles; NaN for a series that fails.
 *  statuses  : out, m ints, or NULL: each series' own status.
 *  Threads: a series per thread when the series are short, the threads inside each series when they
 *  are long. Memory: toeplitzGaussianLoglik's per series that runs at once.
 *  Method: toeplitzGaussianLoglik's, one call per series.
 * @return : toeplitzStatusSuccess when every series succeeded, else the first failing series' status;
 *           the checks' statuses (the header's opening) for the arrays themselves. */
TOEPLITZ_API int toeplitzBatchLoglik(const double *gammas, int gammaRows, int n, const double *zs, int m, int method,
                                     double *logliks, int *statuses);

/*! toeplitzBatchLoglikGrad() :
 *  The log-likelihoods and their gradients of m series of one length n, as
 *  toeplitzGaussianLoglikGrad gives each.
 *  gammas    : in, gammaRows x n doubles, row-major.
 *  gammaRows : in, 1 (one row shared by every series) or m.
 *  n         : in, the length of each series, n >= 0.
 *  zs        : in, m x n doubles, row-major, one series per row.
 *  m         : in, the number of series, m >= 0.
 *  method    : in, toeplitzMethodAuto, toeplitzMethodLevinson or toeplitzMethodSuperfast.
 *  logliks   : out, m doubles; NaN for a series that fails.
 *  grads     : out, m x n doubles, row-major; NaN for a series that fails.
 *  statuses  : out, m ints, or NULL: each series' own status.
 *  Threads: as toeplitzBatchLoglik. Memory: toeplitzGaussianLoglikGrad's per series that runs at
 *  once.
 *  Method: toeplitzGaussianLoglikGrad's, one call per series.
 * @return : toeplitzStatusSuccess when every series succeeded, else the first failing series' status;
 *           the checks' statuses (the header's opening) for the arrays themselves. */
TOEPLITZ_API int toeplitzBatchLoglikGrad(const double *gammas, int gammaRows, int n, const double *zs, int m,
                                         int method, double *logliks, double *grads, int *statuses);

/* ---- Log-determinant and quadratic form ----------------------------------------------------------- */

/*! toeplitzLogdetQuadform() :
 *  The two parts of the exact Gaussian log-likelihood, separately: logdet = log det T(gamma) and
 *  quadform = z' T(gamma)^-1 z, for a positive-definite T(gamma), so that
 *  toeplitzGaussianLoglik's value is -1/2 (n log(2 pi) + logdet + quadform) with the same method and
 *  flags (the same choice of path, and the same bits).
 *  gamma    : in, n doubles, the autocovariances gamma(0 .. n-1); gamma[0] > 0.
 *  n        : in, the order, 0 or more (0: both parts are 0).
 *  z        : in, n doubles.
 *  logdet   : out, one double: log det T(gamma), the sum of the logs of the prediction errors.
 *  quadform : out, one double: z' T(gamma)^-1 z.
 *  method   : toeplitzMethodAuto, toeplitzMethodLevinson or toeplitzMethodSuperfast (as above).
 *  flags    : 0, or toeplitzRefine: one step of iterative refinement of T^-1 z (logdet unchanged).
 *  Both outputs are written on success only. Levinson: O(n^2) time, O(n) memory, no n x n storage;
 *  superfast: O(n log^2 n) time, O(n) memory. The library's threads; the same bits for every thread
 *  count. Thread-safe (no state but the method's crossover, measured once per process).
 *  Method: the Durbin-Levinson innovations (Brockwell & Davis, Time Series: Theory and Methods,
 *  sections 5.2 and 8.7: log det T = sum log v[t], z' T^-1 z = sum e[t]^2 / v[t]); the superfast path takes
 *  log det T from the reflection coefficients of the divide-and-conquer Schur recursion and T^-1 z
 *  from the Gohberg-Semencul form of T^-1.
 * @return : toeplitzStatusSuccess; toeplitzStatusInvalidArgument (n < 0, a NULL array or output, an
 *            unknown method or flag), toeplitzStatusNotFinite, toeplitzStatusNotPositive (gamma[0] <= 0),
 *            toeplitzStatusNoMemory, toeplitzStatusNotPositiveDefinite, toeplitzStatusUnavailable
 *            (toeplitzMethodSuperfast where the library has no superfast path). */
TOEPLITZ_API int toeplitzLogdetQuadform(const double *gamma, int n, const double *z, double *logdet, double *quadform,
                                        int method, unsigned flags);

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
 *  The exact log-likelihood of the observed values,
 *  -1/2 ((n - m) log(2 pi) + log det T_oo + z_o' T_oo^-1 z_o).
 *  gamma   : in, n doubles, the autocovariances on the full grid.
 *  n       : in, the length of the full grid, 0 or more.
 *  z       : in, n doubles (the values at the missing indices are not read).
 *  missing : in, m ints, strictly increasing, 0 <= missing[i] < n.
 *  m       : in, the number of missing values, 0 .. toeplitzMaxGaps, below n when n > 0.
 *  loglik  : out, one double.
 *  method  : toeplitzMethodAuto, toeplitzMethodLevinson or toeplitzMethodSuperfast.
 *  Threads: the recursion's, and the columns of P shared out whole. Method: the identities of this
 *  section's opening.
 * @return : toeplitzStatusSuccess, or a status of the section's checks, toeplitzStatusNoMemory. */
TOEPLITZ_API int toeplitzGapsLoglik(const double *gamma, int n, const double *z, const int *missing, int m,
                                    double *loglik, int method);

/*! toeplitzGapsLoglikGrad() :
 *  The log-likelihood of the observed values and its gradient with respect to gamma:
 *  grad[k] = d loglik / d gamma[k], k = 0 .. n-1, by grad[k] = 1/2 w' E_k w - 1/2 tr(Q E_k), with
 *  Q = P - P_M S^-1 P_M' (T_oo^-1 at the observed indices, zeros elsewhere), w = Q z~ and E_k the
 *  ones on the diagonals +k and -k; the sums of each diagonal by FFT correlations.
 *  gamma   : in, n doubles.
 *  n       : in, the length of the full grid.
 *  z       : in, n doubles (the missing ones not read).
 *  missing : in, m ints, strictly increasing, in 0 .. n-1.
 *  m       : in, the number of missing values, 0 .. toeplitzMaxGaps.
 *  loglik  : out, one double.
 *  grad    : out, n doubles.
 *  method  : as toeplitzGapsLoglik.
 *  Memory: n x m doubles more (the columns P_M). Time: that of toeplitzGapsLoglik and O(n m^2).
 * @return : as toeplitzGapsLoglik. */
TOEPLITZ_API int toeplitzGapsLoglikGrad(const double *gamma, int n, const double *z, const int *missing, int m,
                                        double *loglik, double *grad, int method);

/*! toeplitzGapsGls() :
 *  Generalised least squares on the observed values: beta = (X_o' T_oo^-1 X_o)^-1 X_o' T_oo^-1 z_o,
 *  and the log-likelihood of the observed values of z - X beta.
 *  gamma   : in, n doubles.
 *  n       : in, the length of the full grid.
 *  z       : in, n doubles (the missing ones not read).
 *  missing : in, m ints, strictly increasing, in 0 .. n-1.
 *  m       : in, the number of missing values, 0 .. toeplitzMaxGaps.
 *  X       : in, n x p doubles, row-major (the rows at missing indices not read).
 *  p       : in, the number of columns of X.
 *  beta    : out, p doubles.
 *  loglik  : out, one double (may be NULL).
 *  method  : as toeplitzGapsLoglik.
 * @return : as toeplitzGapsLoglik; toeplitzStatusSingular also when X_o' T_oo^-1 X_o is singular. */
TOEPLITZ_API int toeplitzGapsGls(const double *gamma, int n, const double *z, const int *missing, int m,
                                 const double *X, int p, double *beta, double *loglik, int method);

/*! toeplitzGapsInterpolate() :
 *  The missing values given the observed ones (kriging, the smoothed values): their conditional mean
 *  E[z_M | z_o] = -S^-1 b and variance, the diagonal of Cov(z_M | z_o) = S^-1.
 *  gamma    : in, n doubles.
 *  n        : in, the length of the full grid.
 *  z        : in, n doubles (the missing ones not read).
 *  missing  : in, m ints, strictly increasing, in 0 .. n-1.
 *  m        : in, the number of missing values, 1 .. toeplitzMaxGaps for anything to be written.
 *  mean     : out, m doubles, in the order of missing.
 *  variance : out, m doubles (may be NULL).
 *  method   : as toeplitzGapsLoglik.
 * @return : as toeplitzGapsLoglik. */
TOEPLITZ_API int toeplitzGapsInterpolate(const double *gamma, int n, const double *z, const int *missing, int m,
                                         double *mean, double *variance, int method);

/*! toeplitzGapsSimulate() :
 *  Draws of the missing values from their distribution given the observed ones, exactly:
 *  draw = E[z_M | z_o] + L^-T noise, S = L L' (so Cov = S^-1).
 *  gamma   : in, n doubles.
 *  n       : in, the length of the full grid.
 *  z       : in, n doubles (the missing ones not read).
 *  missing : in, m ints, strictly increasing, in 0 .. n-1.
 *  m       : in, the number of missing values, 0 .. toeplitzMaxGaps.
 *  noise   : in, k x m doubles, row-major: independent standard normal values, one draw per row.
 *  k       : in, the number of draws (0 or more).
 *  draws   : out, k x m doubles (may equal noise).
 *  method  : as toeplitzGapsLoglik.
 * @return : as toeplitzGapsLoglik; toeplitzStatusInvalidArgument also for k < 0. */
TOEPLITZ_API int toeplitzGapsSimulate(const double *gamma, int n, const double *z, const int *missing, int m,
                                      const double *noise, int k, double *draws, int method);

/*! toeplitzGapsForecast() :
 *  Forecasts h steps ahead of a series with missing values: the mean and variance of z[n + j] given
 *  the observed values, j = 0 .. h-1 (the interpolation on the grid of n + h values whose last h are
 *  missing).
 *  gamma    : in, n + h doubles.
 *  n        : in, the length of the series.
 *  z        : in, n doubles (the missing ones not read).
 *  missing  : in, m ints, strictly increasing, in 0 .. n-1.
 *  m        : in, the number of missing values; m + h <= toeplitzMaxGaps.
 *  h        : in, the steps (0 or more).
 *  mean     : out, h doubles.
 *  variance : out, h doubles.
 *  method   : as toeplitzGapsLoglik.
 * @return : as toeplitzGapsLoglik. */
TOEPLITZ_API int toeplitzGapsForecast(const double *gamma, int n, const double *z, const int *missing, int m, int h,
                                      double *mean, double *variance, int method);

#ifdef __cplusplus
}
#endif

#endif /* TOEPLITZ_STATS_H */
