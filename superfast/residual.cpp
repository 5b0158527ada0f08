// SPDX-License-Identifier: BSD-3-Clause
// residual.cpp: the residual b - T x of the superfast path's answers by one circulant product per
// column, for the check of a solve's backward error (stats/checked.cpp) in O(n log n). Not for
// refinement: its error is normwise (below fftResidualBound times ||T|| ||x||, superfast.h), too coarse
// for the small components that a refinement must get right; refinements take the direct product.
#include <algorithm>
#include <cmath>
#include <new>
#include <vector>

#include "superfast/fft.h"
#include "superfast/superfast.h"

namespace superfast {
namespace {

// The error of one transform of size L, relative in the 2-norm, is below log2(L) eta with
// eta = mu + gamma_4 (sqrt 2 + mu), mu the error of the twiddle factors (Higham, Accuracy and
// Stability of Numerical Algorithms, 2nd ed., Theorem 24.2): eta <= 8 u for twiddles within 2 u. The
// circulant product takes three transforms and a product of spectra, and the circulant's spectrum is
// bounded by its 1-norm, at most 2 ||T||_inf: the product's error is below 3 x 2 x 8 log2(L) u
// ||T||_inf ||x||_2 (and the subtraction from b adds u ||r||).
constexpr double fftErrorPerLevel = 48.0;
constexpr double unitRoundoff = 0x1p-53;

}  // namespace

double fftResidualBound(int n) {
    if (n <= 1) return unitRoundoff;
    const std::size_t L = fftFastSize(2 * static_cast<std::size_t>(n) - 1);
    return fftErrorPerLevel * std::log2(static_cast<double>(L)) * unitRoundoff;
}

int fftResidual(const double *gamma, int n, const double *b, int k, const double *x, double *r) {
    if (n <= 0 || k <= 0) return toeplitzStatusSuccess;
    const std::size_t un = static_cast<std::size_t>(n), uk = static_cast<std::size_t>(k);
    if (n == 1) {
        for (std::size_t c = 0; c < uk; ++c) r[c] = b[c] - gamma[0] * x[c];
        return toeplitzStatusSuccess;
    }
    try {
        const std::size_t L = fftFastSize(2 * un - 1);
        if (L == 0) return toeplitzStatusNoMemory;
        const std::shared_ptr<const FftPlan> plan = fftPlan(L);
        const std::size_t bins = L / 2 + 1;
        std::vector<double> slot(L);
        std::vector<Complex> C(bins), X(bins), work(bins);
        // The circulant of size L >= 2n - 1 whose leading n x n block is T.
        slot[0] = gamma[0];
        for (std::size_t j = 1; j < un; ++j) slot[j] = slot[L - j] = gamma[j];
        plan->forward(slot.data(), C.data());
        for (std::size_t c = 0; c < uk; ++c) {
            std::fill(slot.begin(), slot.end(), 0.0);
            for (std::size_t i = 0; i < un; ++i) slot[i] = x[i * uk + c];
            plan->forward(slot.data(), X.data());
            for (std::size_t j = 0; j < bins; ++j) X[j] = C[j] * X[j];
            plan->inverse(X.data(), work.data(), slot.data());
            for (std::size_t i = 0; i < un; ++i) r[i * uk + c] = b[i * uk + c] - slot[i];
        }
        return toeplitzStatusSuccess;
    } catch (const std::bad_alloc &) {
        return toeplitzStatusNoMemory;
    }
}

}  // namespace superfast
