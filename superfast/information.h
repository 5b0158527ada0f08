// SPDX-License-Identifier: BSD-3-Clause
// information.h: the expected Fisher information on the superfast path (information.cpp), internal
// to libtoeplitz: the kernel behind a toolkit function's toeplitzMethodSuperfast (and its Auto from
// the log-likelihood's crossover on).
#pragma once

#include "core/toeplitz.h"

namespace superfast {

// info[i k + j] = 1/2 tr(T^-1 A_i T^-1 A_j), T = T(gamma) positive definite of order n and A_i the
// symmetric Toeplitz matrix of first row jac[i n .. i n + n - 1] (the derivative of gamma with
// respect to parameter i): the expected Fisher information of N(0, T(gamma(theta))). Inputs checked
// by the caller (finite, gamma[0] > 0, k >= 0); info: k x k, row-major, symmetric, written on success
// only. O(n log^2 n) for the predictor once, then O(n log n) per parameter and O(k^2 n) for the
// products; O(n) memory per parameter (about 40 n doubles in all). The same bits for every thread
// count. Statuses: toeplitzStatusSuccess, toeplitzStatusNotPositiveDefinite, toeplitzStatusNoMemory
// (toeplitzStatusUnavailable in a build without the FFT).
TOEPLITZ_API int fisherInformation(const double *gamma, int n, const double *jac, int k, double *info);

}  // namespace superfast
