// SPDX-License-Identifier: BSD-3-Clause
// toolkit.h: what the toolkit's files share inside libtoeplitz: the input checks that every entry
// point runs in the public header's order, scratch storage from the core's heap, the method
// dispatch (method.cpp) and the Levinson paths behind it. Not installed.
#pragma once

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <functional>

#include "core/storage.h"
#include "core/toeplitz.h"
#include "stats/toeplitz_stats.h"

namespace superfast {
struct Report;
}

namespace stats {

// ln(2 pi), for the Gaussian constant.
constexpr double logTwoPi = 1.8378770664093454835606594728112;

// The flags that the library knows.
constexpr unsigned knownFlags = toeplitzRefine;

// True when count doubles can be addressed (and so could exist): count * 8 bytes fit a block.
inline bool addressable(std::int64_t count) { return count >= 0 && blockBytes(count, sizeof(double)) != 0; }

// True when every one of the count doubles is finite.
bool allFinite(const double *values, std::size_t count);

// rows x cols zero doubles from the core's storage, released on scope exit; none when the heap
// refuses or the size cannot be represented (check held()).
class Scratch {
public:
    Scratch(int rows, int cols) : m_(newMatrix(rows > 0 ? rows : 1, cols > 0 ? cols : 1)) {}
    ~Scratch() { freeMatrix(m_); }
    Scratch(const Scratch &) = delete;
    Scratch &operator=(const Scratch &) = delete;
    bool held() const { return m_ != nullptr; }
    double *row(int i) const { return m_[i]; }
    double *data() const { return m_[0]; }

private:
    Matrix m_;
};

// True when scratch of rows x cols doubles can be represented (before anything is allocated).
inline bool representable(std::int64_t rows, std::int64_t cols) {
    return rows >= 0 && cols >= 0 && rows <= INT32_MAX && cols <= INT32_MAX && addressable(rows * cols);
}

// The order whose n^2 work equals that of n^2 * columns: what the core's thread threshold
// (parallelOrder) is judged by when a call works on several columns or series. It chooses only how
// many threads run, never a value.
inline int workOrder(int n, int columns) {
    const double order = static_cast<double>(n) * std::sqrt(static_cast<double>(columns > 1 ? columns : 1));
    return order >= static_cast<double>(INT32_MAX) ? INT32_MAX : static_cast<int>(order);
}

// ---- The method of each entry point (method.cpp) -------------------------------------------------
bool knownMethod(int method);
int dispatchLoglik(int method, const double *gamma, int n, const double *z, unsigned flags, double *loglik);
int dispatchLoglikGrad(int method, const double *gamma, int n, const double *z, double *loglik, double *grad);

// ---- The choice of toeplitzMethodAuto (choice.cpp) -----------------------------------------------
// True when the superfast path is the faster at order n by the fixed rule (crossover orders written
// in choice.cpp, the same in every process and on every machine), or by this machine's calibration
// when the process runs with TOEPLITZ_AUTO_CALIBRATE=1; never when the library has no superfast path.
// gradient: for toeplitzGaussianLoglikGrad, which has its own crossover (the solves and
// log-likelihoods share the log-likelihoods').
bool preferred(int n, bool gradient = false);
// The crossover order that preferred uses: the fixed one, or the calibrated one (measured on the
// first call) when calibrated(); 0 without the superfast path.
int crossover(bool gradient = false);
// Whether this process calibrates auto's rule (TOEPLITZ_AUTO_CALIBRATE=1, read once).
bool calibrated();
// A fresh measurement of the crossover on this machine, whatever the environment (tens of
// milliseconds; for the benchmarks that measure the fixed rule).
int measuredCrossover(bool gradient = false);
// Whether a superfast call's report shows an answer as accurate as the Levinson path's would be
// (else Auto computes again with Levinson): false for an indefinite matrix solved without refinement.
bool accurate(const superfast::Report &report);

// ---- The Levinson paths, on checked inputs --------------------------------------------------------
// X = T^-1 B by Levinson, checked and refined by refineChecked; x may not be source.
int levinsonChecked(const double *gamma, int n, const double *source, int k, double *x, bool refineAsked,
                    ToeplitzSolveInfo *info);
int levinsonLoglik(const double *gamma, int n, const double *z, unsigned flags, double *loglik);
int levinsonLoglikGrad(const double *gamma, int n, const double *z, double *loglik, double *grad);

// The log-determinant and the quadratic form z' T^-1 z of a positive definite T(gamma) by the
// innovations, toeplitzStatusNotPositiveDefinite at a breakdown, or toeplitzStatusNoMemory.
int logDetAndQuadratic(const double *gamma, int n, const double *z, double *logDet, double *quadratic);

// The same with toeplitzRefine in flags (one refinement step of T^-1 z), and the method's choice of the
// two (method.cpp), for toeplitzLogdetQuadform: the parts of the log-likelihood, whose value is
// gaussianLoglik(n, logDet, quadratic).
int levinsonLogDetQuadratic(const double *gamma, int n, const double *z, unsigned flags, double *logDet,
                            double *quadratic);
int dispatchLogDetQuadratic(int method, const double *gamma, int n, const double *z, unsigned flags, double *logDet,
                            double *quadratic);
// The innovations pass of the log-likelihood with w = T^-1 z beside it, keeping the predictor of
// order n - 1 (a, n doubles, a[0] = 1; -a is the recursion's forward vector) and its error: the
// generator of T^-1 that the functions with missing values start from (gaps.cpp). n >= 1.
int levinsonPredictor(const double *gamma, int n, const double *z, double *a, double *w, double *logDet,
                      double *quadratic, double *lastError);

// out = source - T(gamma) x for n x k row-major arrays, each element's sum over j ascending from 0.0
// (rows on the library's threads). out may equal source, not x. toeplitzStatusSuccess or toeplitzStatusNoMemory.
int residual(const double *gamma, int n, const double *source, int k, const double *x, double *out);

// ---- Checked solves (checked.cpp) -------------------------------------------------------------------
// The bound that a solve's backward error is held to, and ||T(gamma)||_inf.
double solveTolerance(int n);
double toeplitzNormInf(const double *gamma, int n);
// Measures x's backward error per column by the direct residual and refines the columns above
// solveTolerance(n) (apply: rd = T^-1 rd in place for the n x k block), keeping a step only where it
// lowers the error. toeplitzStatusSuccess, toeplitzStatusIllConditioned (x then holds the best answer
// found), toeplitzStatusNoMemory.
int refineChecked(const double *gamma, int n, const double *source, int k, double *x, bool refineAsked,
                  const std::function<int(double *)> &apply, ToeplitzSolveInfo *info);
// toeplitzSolve on checked inputs: scaled, by the method's path, checked.
int checkedSolve(int method, const double *gamma, int n, const double *b, int k, double *x, unsigned flags,
                 ToeplitzSolveInfo *info);
// The likelihood (grad null) or the likelihood and its gradient, on checked inputs, scaled by a power
// of two when gamma[0] is far from 1; toeplitzStatusOverflow when a value lies beyond the doubles.
int scaledLikelihood(int method, const double *gamma, int n, const double *z, unsigned flags, double *loglik,
                     double *grad);

// -1/2 (n ln 2 pi + logDet + quadratic).
inline double gaussianLoglik(int n, double logDet, double quadratic) {
    return -0.5 * ((static_cast<double>(n) * logTwoPi + logDet) + quadratic);
}

}  // namespace stats
