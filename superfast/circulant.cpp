// SPDX-License-Identifier: BSD-3-Clause
// circulant.cpp: exact simulation of a stationary Gaussian series by circulant embedding (Davies &
// Harte 1987; Wood & Chan 1994; Dietrich & Newsam 1997): T(gamma) of order n is the leading block of
// the symmetric circulant C of size m >= 2(n - 1) whose first row is
//   c(j) = gamma(j) for j <= m / 2,  c(m - j) = gamma(j) for 0 < j < m / 2,
// gamma(j) taken from the caller's continuation where j >= n, and zero past it (Wood & Chan's
// zero extension, no taper). When C's eigenvalues lambda = DFT(c) are all >= 0 the first n values of
//   x(j) = sum_k sqrt(lambda(k) / m) xi(k) exp(2 pi i j k / m),
// xi Hermitian with E|xi(k)|^2 = 1 (real at k = 0 and m / 2, (U + iV) / sqrt 2 between), are a draw
// of N(0, T(gamma)) exactly: one inverse real FFT of size m per draw (the cost of a complex FFT of
// size m / 2, so the same as two draws per complex FFT of size m), from m standard normals.
#include "superfast/circulant.h"

#include <omp.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <new>
#include <vector>

#include "core/threads.h"
#include "stats/toolkit.h"
#include "superfast/fft.h"

struct ToeplitzCirculantPlan {
    int n = 0;
    std::size_t m = 0;
    std::shared_ptr<const superfast::FftPlan> fft;
    // root[k]: the factor of the noise in bin k, sqrt(m lambda(k)) at k = 0 and m / 2, sqrt(m lambda(k) / 2)
    // between (m / 2 + 1 values).
    std::vector<double> root;
    double smallest = 0.0;  // min lambda / max lambda before clipping
};

namespace superfast {
namespace {

// A draw's scratch starts on a 64-byte boundary: this many doubles of slack.
constexpr std::size_t alignment = 8;

// The scratch doubles of one draw: the spectrum (m / 2 + 1 complex), the inverse's work (as many) and
// the m reals.
std::size_t drawScratch(std::size_t m) { return 4 * (m / 2 + 1) + m; }

// C's eigenvalues for the size m, the lags past count - 1 zero. Throws std::bad_alloc.
std::vector<double> eigenvalues(const double *gamma, int count, std::size_t m, const FftPlan &plan) {
    std::vector<double> row(m, 0.0);
    const std::size_t half = m / 2, given = static_cast<std::size_t>(count);
    for (std::size_t j = 0; j <= half && j < given; ++j) {
        row[j] = gamma[j];
        if (j > 0 && j < half) row[m - j] = gamma[j];
    }
    std::vector<Complex> spectrum(half + 1);
    plan.forward(row.data(), spectrum.data());
    std::vector<double> lambda(half + 1);
    // c is symmetric, so the spectrum is real; its imaginary parts are the transform's rounding.
    for (std::size_t k = 0; k <= half; ++k) lambda[k] = spectrum[k].real();
    return lambda;
}

}  // namespace

std::size_t circulantFirstSize(int n) {
    const std::size_t least = n > 1 ? 2 * (static_cast<std::size_t>(n) - 1) : 2;
    return fftFastSize(least);
}

int circulantPlanCreate(const double *gamma, int count, int n, ToeplitzCirculantPlan **out) {
    try {
        std::size_t m = circulantFirstSize(n);
        if (m == 0 || m > circulantMaxSize) return toeplitzStatusNoMemory;
        const std::size_t last = std::min(circulantMaxSize, circulantMaxGrowth * m);
        for (;;) {
            const std::shared_ptr<const FftPlan> fft = fftPlan(m);
            const std::vector<double> lambda = eigenvalues(gamma, count, m, *fft);
            double largest = 0.0, least = lambda[0];
            for (const double value : lambda) {
                largest = std::max(largest, value);
                least = std::min(least, value);
            }
            if (largest > 0.0 && least >= -circulantTolerance * largest) {
                auto plan = std::make_unique<ToeplitzCirculantPlan>();
                plan->n = n;
                plan->m = m;
                plan->fft = fft;
                plan->smallest = least / largest;
                plan->root.resize(m / 2 + 1);
                const double md = static_cast<double>(m);
                for (std::size_t k = 0; k <= m / 2; ++k) {
                    const double clipped = std::max(lambda[k], 0.0);
                    plan->root[k] = std::sqrt(k == 0 || k == m / 2 ? md * clipped : 0.5 * md * clipped);
                }
                *out = plan.release();
                return toeplitzStatusSuccess;
            }
            // A larger size only helps while it reads more of the given lags: past them the row is
            // zero, and C's eigenvalues are samples of one trigonometric polynomial, finer with m.
            const std::size_t next = fftFastSize(2 * m);
            if (m / 2 >= static_cast<std::size_t>(count) - 1 || next == 0 || next > last)
                return toeplitzStatusNotPositiveDefinite;
            m = next;
        }
    } catch (const std::bad_alloc &) {
        return toeplitzStatusNoMemory;
    }
}

int circulantDraw(const ToeplitzCirculantPlan *plan, const double *noise, int k, double *x) {
    const std::size_t m = plan->m, half = m / 2, n = static_cast<std::size_t>(plan->n);
    const TeamScope team(stats::workOrder(plan->n, k));
    // Each thread holds a draw's scratch: at most as many threads as the scratch bound allows.
    const std::size_t perThread = drawScratch(m);
    const int byMemory = static_cast<int>(std::max<std::size_t>(1, circulantMaxScratch / perThread));
    // Long draws run one after another, each transform on the threads (fft_kiss.cpp's four steps);
    // shorter ones side by side, a draw per thread.
    const bool sideBySide = m < circulantSerialSize;
    const int threads = sideBySide ? std::max(1, std::min({team.threads(), k, byMemory})) : 1;
    std::vector<double *> scratch(static_cast<std::size_t>(threads), nullptr);
    int status = toeplitzStatusSuccess;
    try {
        for (auto &block : scratch) block = new double[perThread + alignment];
    } catch (const std::bad_alloc &) {
        status = toeplitzStatusNoMemory;
    }
    if (status == toeplitzStatusSuccess) {
        const FftPlan &fft = *plan->fft;
        const double *root = plan->root.data();
#pragma omp parallel for schedule(static) num_threads(threads) if (threads > 1)
        for (int draw = 0; draw < k; ++draw) {
            double *block = scratch[static_cast<std::size_t>(omp_get_thread_num())];
            // Every piece on a 64-byte boundary (the vector FFTs' loads).
            const std::uintptr_t address = reinterpret_cast<std::uintptr_t>(block);
            block += (64 - address % 64) % 64 / sizeof(double);
            Complex *spectrum = reinterpret_cast<Complex *>(block);
            Complex *work = spectrum + (half + 1);
            double *reals = block + 4 * (half + 1);
            const double *z = noise + static_cast<std::size_t>(draw) * m;
            spectrum[0] = Complex(root[0] * z[0], 0.0);
            spectrum[half] = Complex(root[half] * z[1], 0.0);
            for (std::size_t bin = 1; bin < half; ++bin)
                spectrum[bin] = Complex(root[bin] * z[2 * bin], root[bin] * z[2 * bin + 1]);
            fft.inverse(spectrum, work, reals);
            std::copy(reals, reals + n, x + static_cast<std::size_t>(draw) * n);
        }
    }
    for (double *block : scratch) delete[] block;
    return status;
}

std::size_t circulantSize(const ToeplitzCirculantPlan *plan) { return plan->m; }

int circulantLength(const ToeplitzCirculantPlan *plan) { return plan->n; }

double circulantSmallest(const ToeplitzCirculantPlan *plan) { return plan->smallest; }

void circulantPlanFree(ToeplitzCirculantPlan *plan) { delete plan; }

}  // namespace superfast
