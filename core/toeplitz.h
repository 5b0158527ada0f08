// toeplitz.h: the Toeplitz core shared by both programs: dense storage of doubles, the
// Levinson-Durbin recursion, the Trench assembly of the inverse's upper wedge, and its completion by
// symmetry and persymmetry. Plain arrays; sizes travel beside the storage; the caller owns the storage
// and every routine returns one integer status.
#pragma once

// A Vector is the address of element 0 of n contiguous doubles; it records no size.
using Vector = double *;
// A Matrix is the address of its row array; row 0 holds the start of one rows x cols element block.
using Matrix = double **;

// Statuses. 0 to 3 travel in answers; statusNoMemory is reported by every routine that allocates
// when the heap refuses, after it has released everything that it holds.
constexpr int statusSuccess = 0;
constexpr int statusBreakdown = 1;       // a prediction error below EPS, zero, NaN or infinite
constexpr int statusNotNormalised = 2;   // |r[0] - 1| > EPS, or r[0] or EPS is NaN
constexpr int statusLengthMismatch = 3;  // TrenchQFM only: r and z differ in length
constexpr int statusNoMemory = 4;        // an allocation failed, or its byte count does not fit

// n zeros, or none (nullptr) when the heap refuses or n * 8 bytes cannot be represented.
Vector newVector(int n);
// rows x cols zeros, or none; after a failure nothing is held.
Matrix newMatrix(int rows, int cols);
void freeVector(Vector v);  // none is allowed and does nothing
void freeMatrix(Matrix m);  // m made by newMatrix

// Storage: a negative size is refused (none); a size of 0 still gives a distinct handle, and a
// Matrix of 0 rows still has its row slot 0. freeMatrix of none does nothing.

// Orders below 2, for the three computing routines below. n = 1 is the 1 x 1 matrix (1): after the
// test of r[0] (statusNotNormalised unless |r[0] - 1| <= EPS), e[0] = r[0], the final error is that of
// order 0, exactly 1, and B[0][0] = 1 (trenchFill alone writes 1 / x). n = 0 reads and writes
// nothing and returns statusSuccess. A negative n, a size that no storage has, touches nothing and
// returns statusNoMemory.

// r: in, n doubles. a: out, n - 1 coefficients. e: out, n prediction errors. x: out, the final one.
// a and x are written on success only; after statusBreakdown e holds the errors up to the failing
// order; after statusNotNormalised nothing has been written.
int levinsonRecursion(const double *r, int n, Vector a, Vector e, double *x, double EPS);
// r: in, n doubles. B: in/out, n x n, all zero on entry, receives the upper wedge. e: out, n errors.
int trenchInverse(const double *r, int n, Matrix B, Vector e, double EPS);
// a: in, n - 1 coefficients. x: the final prediction error. B: out, the upper wedge.
// Returns statusSuccess, or statusNoMemory when its scratch vector cannot be had.
int trenchFill(const double *a, double x, int n, Matrix B);
// Fills every element outside the upper wedge of the n x n B from the wedge.
void completeSymmetric(int n, Matrix B);
