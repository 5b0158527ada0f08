// SPDX-License-Identifier: BSD-3-Clause
// gaps_products.h: the products with T(gamma)^-1 that the likelihood with missing values needs,
// from the predictor of order n - 1 that either recursion gives (Levinson's or the superfast one),
// by the Gohberg-Semencul form T^-1 = (1/e)(A A' - B B'), A and B lower triangular Toeplitz with
// first columns a and (0, a[n-1], ..., a[1]), every triangular product by FFT. Internal to
// libtoeplitz (stats/gaps.cpp calls them); in a library built without the FFT they answer
// toeplitzStatusUnavailable.
#pragma once

#include "core/toeplitz.h"

namespace superfast {

// The inputs of every function: a, n doubles, the predictor of order n - 1 (a[0] = 1,
// T a = e times the first unit vector), and its prediction error e > 0; n >= 1, checked by the
// caller. Every value is the same to the bit for every thread count (columns are shared out whole,
// each computed by the one-thread code). Statuses: toeplitzStatusSuccess, toeplitzStatusNoMemory,
// toeplitzStatusUnavailable.

// x = T^-1 y for k vectors; y and x hold k vectors of n doubles one after the other (x may not
// overlap y). Six transforms of size about 2n per vector.
TOEPLITZ_API int gapsApplyInverse(const double *a, double e, int n, const double *y, int k, double *x);

// The columns index[0 .. m-1] of T^-1 (three transforms each): block, m x m doubles, gets the rows
// index[] of them (block[c * m + r] = (T^-1)[index[r]][index[c]]); columns, when not null, n x m
// doubles, the whole columns one after the other.
TOEPLITZ_API int gapsInverseColumns(const double *a, double e, int n, const int *index, int m, double *block,
                                    double *columns);

// The block alone (as gapsInverseColumns' block), by whichever route costs less: the columns, or one
// pass each way over a[t] a[t + d] for each distinct lag d between two missing indices, which is far
// cheaper when the gaps come in runs (few distinct lags).
TOEPLITZ_API int gapsInverseBlock(const double *a, double e, int n, const int *index, int m, double *block);

// out[k], k = 0 .. n-1: sum_j w[j] w[j + k] - sum_j (T^-1)[j][j + k] + sum_c sum_j g_c[j] g_c[j + k], for
// the m vectors g (n doubles each, one after the other): the lag-k sums of the gradient of the
// observed values' log-likelihood (stats/gaps.cpp). One transform per vector, m + 4 in all.
TOEPLITZ_API int gapsGradientSums(const double *a, double e, int n, const double *w, const double *g, int m,
                                  double *out);

}  // namespace superfast
