// SPDX-License-Identifier: BSD-3-Clause
/* toeplitz.h: the Toeplitz core, a C library for real symmetric Toeplitz matrices: the whole inverse
 * and the quadratic form with the log-determinant, and the steps they are built from (dense storage,
 * the Levinson-Durbin recursion, the Trench assembly of the inverse's upper wedge and its completion
 * by symmetry and persymmetry). Plain arrays; sizes travel beside the storage; the caller owns the
 * storage, and every computing routine returns one integer status. Compiles as C99 and as C++. */
#ifndef TOEPLITZ_H
#define TOEPLITZ_H

/* The library's functions; the rest of the shared object is hidden. */
#if defined(__GNUC__) && !defined(_WIN32)
#define TOEPLITZ_API __attribute__((visibility("default")))
#else
#define TOEPLITZ_API
#endif

#ifdef __cplusplus
extern "C" {
#endif

/* A Vector is the address of element 0 of n contiguous doubles; it records no size. */
typedef double *Vector;
/* A Matrix is the address of its row array; row 0 holds the start of one rows x cols element block,
 * and row i starts i x cols elements after it (row-major, nothing between the rows). */
typedef double **Matrix;

/* Statuses. 0 to 3 travel in the programs' answers; statusNoMemory is reported by every routine
 * that allocates when the heap refuses, after it has released everything that it holds. */
enum ToeplitzStatus {
    statusSuccess = 0,
    statusBreakdown = 1,      /* a prediction error below EPS, zero, NaN or infinite */
    statusNotNormalised = 2,  /* |r[0] - 1| > EPS, or r[0] or EPS is NaN */
    statusLengthMismatch = 3, /* toeplitzQuadraticForm only: r and z differ in length */
    statusNoMemory = 4,       /* an allocation failed, or its byte count does not fit */
    /* The toolkit's statuses (toeplitz_stats.h); the programs never answer them. */
    statusInvalidArgument = 5,     /* a misuse: a negative size, a missing array, an unknown method */
    statusNotFinite = 6,           /* a NaN or an infinity among the inputs */
    statusNotPositive = 7,         /* gamma[0] <= 0: no variance */
    statusNotPositiveDefinite = 8, /* T(gamma) is not positive definite (the likelihood functions) */
    statusSingular = 9,            /* a leading minor of T(gamma) is singular (toeplitzSolve) */
    statusUnavailable = 10         /* the method asked for is not built into this library */
};

/* ---- The library ---------------------------------------------------------------------------------- */

#define TOEPLITZ_VERSION_MAJOR 0
#define TOEPLITZ_VERSION_MINOR 3
#define TOEPLITZ_VERSION_PATCH 0
#define TOEPLITZ_VERSION_STRING "0.3.0"
/* The version of the library that runs (which may be newer than the header's), as "MAJOR.MINOR.PATCH". */
TOEPLITZ_API const char *toeplitzVersion(void);

/* A short English text for a status, from one table ("unknown status" for a value outside it). */
TOEPLITZ_API const char *toeplitzStatusString(int status);

/* Threads. The library's parallel parts use toeplitzThreads() threads: the count given to
 * toeplitzSetThreads, else TOEPLITZ_THREADS (1 to 1024; any other value is reported once on standard
 * error and ignored), else the CPUs that the process may run on. toeplitzSetThreads(0) goes back to
 * that default; toeplitzSetCallThreads sets the count for the calls that the calling thread makes
 * (0: the process's count). Both return statusSuccess, or statusInvalidArgument for a count outside
 * 0 .. 1024 (nothing changes then). The answers are the same to the bit for every count. */
TOEPLITZ_API int toeplitzSetThreads(int threads);
TOEPLITZ_API int toeplitzSetCallThreads(int threads);
TOEPLITZ_API int toeplitzThreads(void);

/* ---- Whole answers ------------------------------------------------------------------------------
 * The matrix is T[i][j] = r[|i - j|] of order n, except that r[0] counts as exactly 1: it is only
 * tested against 1 within EPS. EPS is also the floor below which a prediction error is a breakdown.
 * Every value is rounded identically on every build and for every thread count. */

/* The inverse of T.
 *   r:       in, n doubles, the first row of T.
 *   n:       in, the order; n >= 0.
 *   EPS:     in, the tolerance.
 *   inverse: out, n * n doubles of the caller's storage, any content on entry. Receives T^-1 row by
 *            row (element (i, j) at i * n + j); all zeros when the status is not statusSuccess.
 * Returns statusSuccess, statusBreakdown, statusNotNormalised, or statusNoMemory (also for a
 * negative n or an n * n that no storage holds; inverse is then not touched). n = 0 reads and writes
 * nothing. n = 1 gives (1). The call holds, besides inverse, an array of n row addresses and a few
 * vectors of n doubles. */
TOEPLITZ_API int toeplitzInverse(const double *r, int n, double EPS, double *inverse);

/* The quadratic form S = z' T^-1 z and the natural logarithm of the determinant of T.
 *   r:      in, n doubles, the first row of T.
 *   n:      in, the length of r.
 *   z:      in, m doubles.
 *   m:      in, the length of z; must equal n.
 *   EPS:    in, the tolerance.
 *   S:      out, one double: the quadratic form, summed as dotProduct(n, T^-1 z, z).
 *   logDet: out, one double: logDeterminant of the prediction errors.
 * S and logDet are 0.0 unless the status is statusSuccess. Returns statusLengthMismatch when n != m
 * (tested first: nothing else is read then), else statusSuccess, statusBreakdown,
 * statusNotNormalised, or statusNoMemory. n = m = 0 gives S = logDet = 0. The call holds the rows
 * 0 .. (n - 1) / 2 of the inverse (its upper wedge, about half of n x n: T^-1 z is summed from them
 * with the terms and order of the completed matrix) and a few vectors of n doubles. */
TOEPLITZ_API int toeplitzQuadraticForm(const double *r, int n, const double *z, int m, double EPS, double *S,
                                       double *logDet);

/* ---- Dense storage ------------------------------------------------------------------------------ */

/* n zeros, or none (a null pointer) when the heap refuses or n * 8 bytes cannot be represented. */
TOEPLITZ_API Vector newVector(int n);
/* rows x cols zeros, or none; after a failure nothing is held. */
TOEPLITZ_API Matrix newMatrix(int rows, int cols);
TOEPLITZ_API void freeVector(Vector v); /* none is allowed and does nothing */
TOEPLITZ_API void freeMatrix(Matrix m); /* m made by newMatrix; none does nothing */

/* Storage: a negative size is refused (none); a size of 0 still gives a distinct handle, and a
 * Matrix of 0 rows still has its row slot 0. */

/* ---- The steps ----------------------------------------------------------------------------------
 * Orders below 2, for the three computing routines below. n = 1 is the 1 x 1 matrix (1): after the
 * test of r[0] (statusNotNormalised unless |r[0] - 1| <= EPS), e[0] = r[0], the final error is that of
 * order 0, exactly 1, and B[0][0] = 1 (trenchFill alone writes 1 / x). n = 0 reads and writes
 * nothing and returns statusSuccess. A negative n, a size that no storage has, touches nothing and
 * returns statusNoMemory. */

/* The Levinson-Durbin recursion.
 *   r: in, n doubles.  a: out, n - 1 predictor coefficients of order n - 1 (a[m - 1] of lag m).
 *   e: out, n doubles: e[0] = r[0], e[i] the prediction error of order i.
 *   x: out, one double: the final prediction error, e[n - 1].
 * a and x are written on success only; after statusBreakdown e holds the errors up to the failing
 * order; after statusNotNormalised nothing has been written. */
TOEPLITZ_API int levinsonRecursion(const double *r, int n, Vector a, Vector e, double *x, double EPS);
/* The recursion, then trenchFill.
 *   r: in, n doubles.  B: in/out, n x n, receives the upper wedge (i <= j, i + j <= n - 1) and
 *   nothing else.  e: out, n prediction errors, as levinsonRecursion writes them. */
TOEPLITZ_API int trenchInverse(const double *r, int n, Matrix B, Vector e, double EPS);
/* The upper wedge of the inverse from the recursion's results.
 *   a: in, n - 1 coefficients.  x: in, the final prediction error.  B: out, n x n, the upper wedge.
 * Returns statusSuccess, or statusNoMemory when its scratch vector cannot be had. */
TOEPLITZ_API int trenchFill(const double *a, double x, int n, Matrix B);
/* Fills every element outside the upper wedge of the n x n B (in/out) from the wedge, by copies
 * only. n <= 0 does nothing. */
TOEPLITZ_API void completeSymmetric(int n, Matrix B);

/* The sum of ln e[k] for k = 1 .. n - 1, ascending from 0.0; 0.0 for n <= 1. e: in, n doubles (e[0]
 * holds r[0] and is left out). */
TOEPLITZ_API double logDeterminant(int n, const double *e);
/* w[i] = the sum over j ascending, from 0.0, of B[j][i] * z[j], which is B z for a symmetric B.
 *   z: in, n doubles.  B: in, n x n.  w: out, n doubles.  Nothing is written for n <= 0. */
TOEPLITZ_API void inverseTimesVector(int n, const double *z, const Matrix B, double *w);
/* The sum of a[i] * b[i], i ascending from 0.0; 0.0 for n <= 0.  a, b: in, n doubles each. */
TOEPLITZ_API double dotProduct(int n, const double *a, const double *b);

#ifdef __cplusplus
}
#endif

#endif /* TOEPLITZ_H */
