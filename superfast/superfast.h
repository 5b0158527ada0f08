// SPDX-License-Identifier: BSD-3-Clause
// superfast.h: the O(n log^2 n) path of the toolkit for a symmetric positive-definite Toeplitz
// T(gamma), internal to libtoeplitz, below the toolkit (stats/): the toolkit's functions call it for
// toeplitzMethodSuperfast and, when their method choice (stats/choice.cpp) says so, for
// toeplitzMethodAuto. It uses the core's headers and nothing of stats/.
//
// How: the Schur recursion of the reflection coefficients by divide and conquer, the generators of
// the second half of each range updated by the first half's 2 x 2 polynomial matrix, and the halves'
// matrices multiplied, every product by FFT (superfast/fft.h); the log-determinant from the
// reflection coefficients; T^-1 from its Gohberg-Semencul form, the predictor a of order n - 1 and
// triangular Toeplitz products by FFT. Every value is the same to the bit for every thread count.
#pragma once

#include <cstddef>

#include "core/toeplitz.h"

namespace superfast {

// True when this library has the superfast path (it needs the FFT at build time).
TOEPLITZ_API bool available();

// What a call saw of the matrix, for the choice of method and for the tests.
struct Report {
    double minError = 0.0;     // the smallest prediction error e[t] / gamma[0], t = 0 .. n-1 (1 for n <= 1)
    double predictorL1 = 0.0;  // sum |a[j]| of the predictor of order n - 1, a[0] = 1
    bool indefinite = false;   // a reflection coefficient of modulus >= 1 (solve only; the others fail)
    // In: solve refines once when it finds the matrix indefinite (its Schur steps then lose more than
    // Levinson's; the refined answer is the more accurate of the two). Out: whether it did.
    bool refineIndefinite = false;
    bool refined = false;
};

// Inputs are those of the toolkit's functions of the same names (stats/toeplitz_stats.h), already
// checked by them except for the matrix itself; report may be null. Exported for the tests (as the
// core's internal helpers are), not declared in a public header. Statuses: toeplitzStatusSuccess,
// toeplitzStatusNotPositiveDefinite (the likelihoods) or toeplitzStatusSingular (solve), toeplitzStatusNoMemory.
TOEPLITZ_API int solve(const double *gamma, int n, const double *b, int k, double *x, unsigned flags, Report *report);
TOEPLITZ_API int loglik(const double *gamma, int n, const double *z, unsigned flags, double *value, Report *report);
// The two parts of loglik's value: log det T and z' T^-1 z (toeplitzLogdetQuadform).
TOEPLITZ_API int logDetQuadratic(const double *gamma, int n, const double *z, unsigned flags, double *logDet,
                                 double *quadratic, Report *report);
TOEPLITZ_API int loglikGrad(const double *gamma, int n, const double *z, double *value, double *grad, Report *report);

// The predictor of order n - 1 (a[0] = 1, T a = e[n-1] times the first unit vector) and the
// log-determinant, by the superfast recursion alone: for the tests. a: n doubles.
TOEPLITZ_API int predictor(const double *gamma, int n, double *a, double *logDet, double *lastError);

// Releases the workspaces kept between calls and the cached FFT plans (what calls in progress hold
// stays theirs). A call that runs out of memory does this itself.
TOEPLITZ_API void clearCaches();

// r = b - T(gamma) x for n x k row-major arrays by a circulant product per column (residual.cpp),
// for the check of a solve's answer: ||r_computed - r||_2 <= fftResidualBound(n) ||T||_inf ||x||_2
// per column, plus u ||r||_2. toeplitzStatusSuccess, toeplitzStatusNoMemory or toeplitzStatusUnavailable.
TOEPLITZ_API int fftResidual(const double *gamma, int n, const double *b, int k, const double *x, double *r);
TOEPLITZ_API double fftResidualBound(int n);

}  // namespace superfast
