// SPDX-License-Identifier: BSD-3-Clause
/* toeplitz_steps.h: the steps that the core's whole answers are made of (dense storage, the
 * Levinson-Durbin recursion, the Trench assembly of the inverse's upper wedge, its completion by
 * symmetry and persymmetry, and the sums), under the names that the programs' own design gives them.
 * Internal: not installed, and not exported by the shared libtoeplitz (which exports the toeplitz*
 * functions of toeplitz.h and toeplitz_stats.h only). The core's sources, its tests and the
 * benchmarks use them through the static library toeplitz_steps (cmake/libtoeplitz.cmake). C++ only:
 * the steps live in the namespace toeplitz, so that no archive that holds them puts a name such as
 * dotProduct or newVector into a program's global namespace; the using-directive at the end lets
 * the core and its tests call them by their names. */
#ifndef TOEPLITZ_STEPS_H
#define TOEPLITZ_STEPS_H

#include "core/toeplitz.h"

namespace toeplitz {

/* A Vector is the address of element 0 of n contiguous doubles; it records no size. */
typedef double *Vector;
/* A Matrix is the address of its row array; row 0 holds the start of one rows x cols element block,
 * and row i starts i x cols elements after it (row-major, nothing between the rows). */
typedef double **Matrix;

/* ---- Dense storage ------------------------------------------------------------------------------ */

/* n zeros, or none (a null pointer) when the heap refuses or n * 8 bytes cannot be represented. */
Vector newVector(int n);
/* rows x cols zeros, or none; after a failure nothing is held. */
Matrix newMatrix(int rows, int cols);
void freeVector(Vector v); /* none is allowed and does nothing */
void freeMatrix(Matrix m); /* m made by newMatrix; none does nothing */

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
int levinsonRecursion(const double *r, int n, Vector a, Vector e, double *x, double EPS);
/* The recursion, then trenchFill.
 *   r: in, n doubles.  B: in/out, n x n, receives the upper wedge (i <= j, i + j <= n - 1) and
 *   nothing else.  e: out, n prediction errors, as levinsonRecursion writes them. */
int trenchInverse(const double *r, int n, Matrix B, Vector e, double EPS);
/* The upper wedge of the inverse from the recursion's results.
 *   a: in, n - 1 coefficients.  x: in, the final prediction error.  B: out, n x n, the upper wedge.
 * Returns statusSuccess, or statusNoMemory when its scratch vector cannot be had. */
int trenchFill(const double *a, double x, int n, Matrix B);
/* Fills every element outside the upper wedge of the n x n B (in/out) from the wedge, by copies
 * only. n <= 0 does nothing. */
void completeSymmetric(int n, Matrix B);

/* The sum of ln e[k] for k = 1 .. n - 1, ascending from 0.0; 0.0 for n <= 1. e: in, n doubles (e[0]
 * holds r[0] and is left out). */
double logDeterminant(int n, const double *e);
/* w[i] = the sum over j ascending, from 0.0, of B[j][i] * z[j], which is B z for a symmetric B.
 *   z: in, n doubles.  B: in, n x n.  w: out, n doubles.  Nothing is written for n <= 0. */
void inverseTimesVector(int n, const double *z, const Matrix B, double *w);
/* The sum of a[i] * b[i], i ascending from 0.0; 0.0 for n <= 0.  a, b: in, n doubles each. */
double dotProduct(int n, const double *a, const double *b);

}  // namespace toeplitz

using namespace toeplitz;

#endif /* TOEPLITZ_STEPS_H */
