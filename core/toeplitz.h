// SPDX-License-Identifier: BSD-3-Clause
/* toeplitz.h: the public interface of libtoeplitz, a C library for real symmetric Toeplitz matrices:
 * the whole inverse, and the quadratic form with the log-determinant, by the Levinson-Durbin
 * recursion and the Trench algorithm in O(n^2) time; the statuses, the version and the threads. The
 * toolkit on autocovariances (solve, likelihoods, innovations, forecasts) is in toeplitz_stats.h.
 * Plain arrays; sizes travel beside the storage; the caller owns the storage, and every computing
 * function returns one integer status. Every exported name begins with "toeplitz". Compiles as C99
 * and as C++. Each function's block says what it does, its arguments (in or out, and their
 * dimensions) and what it returns; docs/library.md and toeplitz(3) say the same at more length. */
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

/* Statuses. 0 to 3 travel in the programs' answers; toeplitzStatusNoMemory is reported by every routine
 * that allocates when the heap refuses, after it has released everything that it holds. */
enum ToeplitzStatus {
    toeplitzStatusSuccess = 0,
    toeplitzStatusBreakdown = 1,      /* a prediction error below EPS, zero, NaN or infinite */
    toeplitzStatusNotNormalised = 2,  /* |r[0] - 1| > EPS, or r[0] or EPS is NaN */
    toeplitzStatusLengthMismatch = 3, /* toeplitzQuadraticForm only: r and z differ in length */
    toeplitzStatusNoMemory = 4,       /* an allocation failed, or its byte count does not fit */
    /* The toolkit's statuses (toeplitz_stats.h); the programs never answer them. */
    toeplitzStatusInvalidArgument = 5,     /* a misuse: a negative size, a missing array, an unknown method */
    toeplitzStatusNotFinite = 6,           /* a NaN or an infinity among the inputs */
    toeplitzStatusNotPositive = 7,         /* gamma[0] <= 0: no variance */
    toeplitzStatusNotPositiveDefinite = 8, /* T(gamma) is not positive definite (the likelihood functions) */
    toeplitzStatusSingular = 9,            /* a leading minor of T(gamma) is singular (toeplitzSolve) */
    toeplitzStatusUnavailable = 10,        /* the method asked for is not built into this library */
    toeplitzStatusOverflow = 11,           /* a value of the answer lies beyond the doubles */
    toeplitzStatusIllConditioned = 12      /* the answer's backward error stays above its bound (toeplitzSolve) */
};

/* The short names of the statuses (statusSuccess ... statusUnavailable), deprecated: only for a
 * program that defines TOEPLITZ_SHORT_STATUS_NAMES before this header (the link programs and the
 * core itself do). A new program uses the toeplitzStatus names, which cannot collide with its own. */
#ifdef TOEPLITZ_SHORT_STATUS_NAMES
#define statusSuccess toeplitzStatusSuccess
#define statusBreakdown toeplitzStatusBreakdown
#define statusNotNormalised toeplitzStatusNotNormalised
#define statusLengthMismatch toeplitzStatusLengthMismatch
#define statusNoMemory toeplitzStatusNoMemory
#define statusInvalidArgument toeplitzStatusInvalidArgument
#define statusNotFinite toeplitzStatusNotFinite
#define statusNotPositive toeplitzStatusNotPositive
#define statusNotPositiveDefinite toeplitzStatusNotPositiveDefinite
#define statusSingular toeplitzStatusSingular
#define statusUnavailable toeplitzStatusUnavailable
#endif

/* ---- The library ---------------------------------------------------------------------------------- */

#define TOEPLITZ_VERSION_MAJOR 0
#define TOEPLITZ_VERSION_MINOR 4
#define TOEPLITZ_VERSION_PATCH 0
#define TOEPLITZ_VERSION_STRING "0.4.0"
/* The version as one number, MAJOR * 10000 + MINOR * 100 + PATCH, for comparisons in #if. */
#define TOEPLITZ_VERSION_NUMBER (TOEPLITZ_VERSION_MAJOR * 10000 + TOEPLITZ_VERSION_MINOR * 100 + TOEPLITZ_VERSION_PATCH)

/*! toeplitzVersion() :
 *  The version of the library that runs, which may be newer than the header that a program was
 *  compiled with.
 * @return : "MAJOR.MINOR.PATCH", a static string (never NULL). */
TOEPLITZ_API const char *toeplitzVersion(void);

/*! toeplitzStatusString() :
 *  A short English text for a status, from the one table that the programs' help texts, the hosts
 *  and Python take their wording from.
 *  status : in, any int.
 * @return : a static string (never NULL); "unknown status" for a value outside enum ToeplitzStatus. */
TOEPLITZ_API const char *toeplitzStatusString(int status);

/* ---- Threads ---------------------------------------------------------------------------------------
 * The parallel parts of the library run on toeplitzThreads() threads: the count given to
 * toeplitzSetCallThreads for the calling thread, else the one given to toeplitzSetThreads, else
 * TOEPLITZ_THREADS (1 to 1024; any other value is reported once on standard error and ignored), else
 * the CPUs that the process may run on. Below an order of a few hundred one thread runs everything.
 * The answers are the same to the bit for every count. */

/*! toeplitzSetThreads() :
 *  Sets the thread count of the whole process.
 *  threads : in, 1 .. 1024, or 0 to go back to the default (TOEPLITZ_THREADS, else the CPUs).
 * @return : toeplitzStatusSuccess, or toeplitzStatusInvalidArgument for a count outside 0 .. 1024 (nothing changes). */
TOEPLITZ_API int toeplitzSetThreads(int threads);

/*! toeplitzSetCallThreads() :
 *  Sets the thread count of the calls that the calling thread makes, before the process's count.
 *  threads : in, 1 .. 1024, or 0 to use the process's count again.
 * @return : toeplitzStatusSuccess, or toeplitzStatusInvalidArgument for a count outside 0 .. 1024 (nothing changes). */
TOEPLITZ_API int toeplitzSetCallThreads(int threads);

/*! toeplitzThreads() :
 * @return : the thread count that a call from the calling thread uses now (at least 1). */
TOEPLITZ_API int toeplitzThreads(void);

/* ---- Whole answers ---------------------------------------------------------------------------------
 * The matrix is T[i][j] = r[|i - j|] of order n, except that r[0] counts as exactly 1: it is only
 * tested against 1 within EPS. EPS is also the floor below which a prediction error is a breakdown.
 * Every value is rounded identically on every build and for every thread count: these are the
 * answers of the link programs toeplitz_inverse and toeplitz_qform, to the bit. */

/*! toeplitzInverse() :
 *  The inverse of T, row by row, in the caller's storage.
 *  r       : in, n doubles, the first row of T (r[0] equal to 1 within EPS).
 *  n       : in, the order, n >= 0.
 *  eps     : in, the tolerance (EPS) (choose it above 0, e.g. 1e-12).
 *  inverse : out, n * n doubles of the caller's storage, any content on entry. Receives T^-1 row by
 *            row (element (i, j) at inverse[i * n + j]); all zeros after toeplitzStatusBreakdown,
 *            toeplitzStatusNotNormalised, or toeplitzStatusNoMemory from a refused allocation.
 *  n = 0 reads and writes nothing; n = 1 gives (1). Besides inverse, the call holds an array of n
 *  row addresses and a few vectors of n doubles. r and inverse must not overlap.
 *  Method: the Levinson-Durbin recursion (Durbin 1960), Trench's algorithm for the upper wedge of
 *  the inverse (Trench 1964), and its completion by symmetry and persymmetry.
 * @return : toeplitzStatusSuccess;
 *           toeplitzStatusBreakdown (a prediction error below EPS, or NaN: T is singular, indefinite or too
 *             badly conditioned for EPS);
 *           toeplitzStatusNotNormalised (|r[0] - 1| > EPS);
 *           toeplitzStatusInvalidArgument (n < 0, or r or inverse NULL with n > 0; inverse is not touched);
 *           toeplitzStatusNoMemory (an allocation failed, or n * n doubles exceed any storage; in the latter
 *             case inverse is not touched). */
TOEPLITZ_API int toeplitzInverse(const double *r, int n, double eps, double *inverse);

/*! toeplitzQuadraticForm() :
 *  The quadratic form S = z' T^-1 z and the natural logarithm of the determinant of T.
 *  r      : in, n doubles, the first row of T (r[0] equal to 1 within EPS).
 *  n      : in, the length of r, n >= 0.
 *  z      : in, m doubles.
 *  m      : in, the length of z; must equal n.
 *  eps    : in, the tolerance (EPS).
 *  S      : out, one double: the quadratic form, w = T^-1 z summed over the rows of the inverse,
 *           each w[i] over j ascending from 0.0, then S = the sum of w[i] * z[i], i ascending.
 *  logDet : out, one double: the sum of ln e[k] over the prediction errors e[1 .. n - 1].
 *  Every input is read before any output is written, so S or logDet may alias an element of r or
 *  z (e.g. toeplitzQuadraticForm(r, n, z, n, EPS, &z[0], &z[1]) gives the same answer as with
 *  separate storage); S and logDet must be two different doubles. S and logDet are 0.0 unless the
 *  status is toeplitzStatusSuccess.
 *  Non-finite z: z is not tested. A NaN or an infinity in z gives toeplitzStatusSuccess with the S that IEEE
 *  arithmetic makes of it (NaN, or an infinity: +inf for n = 1 and z = (+-inf)), and the same logDet
 *  as any finite z (it depends on r alone); the program toeplitz_qform answers the same. The
 *  toolkit's likelihood functions (toeplitz_stats.h) refuse such a z with toeplitzStatusNotFinite.
 *  n = m = 0 gives S = logDet = 0. The call holds the rows 0 .. (n - 1) / 2 of the inverse (its upper
 *  wedge, about half of n x n doubles) and a few vectors of n doubles.
 *  Method: the upper wedge of T^-1 as toeplitzInverse makes it (Levinson-Durbin, Trench 1964), w =
 *  T^-1 z read straight from the wedge, and log det T from the recursion's prediction errors.
 * @return : toeplitzStatusLengthMismatch when n != m (tested first, after S and logDet: neither r nor z is
 *             read then);
 *           toeplitzStatusSuccess, toeplitzStatusBreakdown or toeplitzStatusNotNormalised, as toeplitzInverse;
 *           toeplitzStatusInvalidArgument (S or logDet NULL: nothing is written; n < 0; r or z NULL with
 *             n > 0);
 *           toeplitzStatusNoMemory (an allocation failed). */
TOEPLITZ_API int toeplitzQuadraticForm(const double *r, int n, const double *z, int m, double eps, double *S,
                                       double *logDet);

#ifdef __cplusplus
}
#endif

#endif /* TOEPLITZ_H */
