// SPDX-License-Identifier: BSD-3-Clause
// fft.h: the one interface of the superfast path to an FFT: real transforms of one even size L, a
// plan made once per size and shared (plans are immutable, so any thread may use one), and the sizes
// that the library transforms fast. Today KissFFT's C++ template in double precision stands behind
// it (fft_kiss.cpp), or FFTW in a TL_FFTW build (fft_fftw.cpp); another FFT replaces them by
// implementing makeFftPlan (fft_backend.h).
#pragma once

#include <complex>
#include <cstddef>
#include <memory>

namespace superfast {

using Complex = std::complex<double>;

// The largest transform size that a plan is made for (2^31 reals, far beyond what an int order needs).
constexpr std::size_t maxFftSize = std::size_t{1} << 31;

// A real transform of size L (even). The spectrum of L reals is its bins 0 .. L/2 (the others are
// their conjugates): L/2 + 1 complex values.
class FftPlan {
public:
    virtual ~FftPlan() = default;
    // L, the number of reals.
    virtual std::size_t size() const = 0;
    // spectrum[k] = sum_j in[j] exp(-2 pi i j k / L), k = 0 .. L/2. in: L reals; spectrum: L/2 + 1.
    virtual void forward(const double *in, Complex *spectrum) const = 0;
    // out[j] = (1 / L) sum_k spectrum[k] exp(2 pi i j k / L) over the whole Hermitian spectrum, the
    // inverse of forward. spectrum: L/2 + 1 (read only); work: L/2 + 1 complex values of scratch;
    // out: L.
    virtual void inverse(const Complex *spectrum, Complex *work, double *out) const = 0;
    // True when one transform runs on the library's threads itself (outside any parallel part):
    // independent transforms of this size then go one after another rather than side by side.
    virtual bool threaded() const { return false; }
};

// The smallest even size >= m that the FFT transforms fast (a product of 2, 3 and 5 with at least one
// 2), or 0 when there is none up to maxFftSize.
std::size_t fftFastSize(std::size_t m);

// The plan of size L (even, fast, <= maxFftSize), from a process-wide cache of recently used sizes;
// safe to call from any thread. Throws std::bad_alloc when the memory for a new plan cannot be had.
std::shared_ptr<const FftPlan> fftPlan(std::size_t L);

// Drops the cached plans (those in use live on until their holders let go).
void clearFftPlans();

// The name of the FFT behind the interface, for the benchmarks' reports.
const char *fftName();

}  // namespace superfast
