// SPDX-License-Identifier: BSD-3-Clause
// circulant.h: simulation by circulant embedding (circulant.cpp), internal to libtoeplitz; the public
// functions (toeplitzCirculant*, stats/simulation.cpp) check their inputs and come here.
#pragma once

#include <cstddef>

#include "stats/toeplitz_stats.h"

namespace superfast {

// An eigenvalue of the embedding below -circulantTolerance times the largest one means that the
// embedding is not nonnegative definite; one in [-circulantTolerance * largest, 0) is the transform's
// rounding of a zero (or nearly so) and is taken as 0. The transform's own rounding is of order
// 1e-16 log2(m) of the largest eigenvalue, far below.
constexpr double circulantTolerance = 1e-10;
// The largest embedding tried is this many times the first (larger ones are tried only while they
// read more of the given lags).
constexpr std::size_t circulantMaxGrowth = 16;
// The largest embedding size: its set-up holds about 2.5 m doubles (5 GiB here), a draw 3 m.
constexpr std::size_t circulantMaxSize = std::size_t{1} << 28;
// The most doubles that the threads of one toeplitzCirculantDraw hold together (1 GiB): fewer
// threads run when the draws are so long that each thread's scratch would pass it.
constexpr std::size_t circulantMaxScratch = std::size_t{1} << 27;

// Embeddings of at least this size draw one after another, each transform on the library's threads;
// smaller ones a draw per thread.
constexpr std::size_t circulantSerialSize = std::size_t{1} << 19;

// The smallest embedding size for draws of length n: the FFT's fast size >= 2(n - 1) (>= 2), or 0.
std::size_t circulantFirstSize(int n);

// The plan of the first nonnegative definite embedding: gamma(0 .. count - 1), count >= n >= 1,
// checked. toeplitzStatusSuccess, toeplitzStatusNotPositiveDefinite (no size up to the bound),
// toeplitzStatusNoMemory, toeplitzStatusUnavailable (no FFT in this build).
int circulantPlanCreate(const double *gamma, int count, int n, ToeplitzCirculantPlan **plan);
// k draws: noise k x m, x k x n (both checked). toeplitzStatusSuccess or toeplitzStatusNoMemory.
int circulantDraw(const ToeplitzCirculantPlan *plan, const double *noise, int k, double *x);
std::size_t circulantSize(const ToeplitzCirculantPlan *plan);
int circulantLength(const ToeplitzCirculantPlan *plan);
// The smallest eigenvalue over the largest, before the clipping to 0.
double circulantSmallest(const ToeplitzCirculantPlan *plan);
void circulantPlanFree(ToeplitzCirculantPlan *plan);

}  // namespace superfast
