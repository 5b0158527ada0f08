// SPDX-License-Identifier: BSD-3-Clause
// fft_kiss.cpp: the FFT backend on KissFFT's C++ template (kissfft.hh, libkissfft-dev), in double
// precision: a real transform of size L = 2N is KissFFT's complex transform of size N with the
// split of the even and odd samples (its transform_real), and the inverse undoes that split before
// the inverse complex transform. Sizes are products of 2, 3 and 5 only, whose butterflies keep no
// scratch state, so a plan is immutable and shared by every thread.
#include <kissfft.hh>

#include <cmath>
#include <numbers>
#include <vector>

#include "superfast/fft_backend.h"

namespace superfast {
namespace {

class KissPlan final : public FftPlan {
public:
    explicit KissPlan(std::size_t L) : L_(L), half_(L / 2), forward_(L / 2, false), inverse_(L / 2, true) {
        // unsplit_[k] = exp(i pi k / N): the odd samples' phase, undone by the inverse.
        unsplit_.resize(half_);
        for (std::size_t k = 0; k < half_; ++k)
            unsplit_[k] = std::polar(1.0, std::numbers::pi * static_cast<double>(k) / static_cast<double>(half_));
    }
    std::size_t size() const override { return L_; }

    void forward(const double *in, Complex *spectrum) const override {
        forward_.transform_real(in, spectrum);
        // KissFFT packs the real bins 0 and N into bin 0.
        const double nyquist = spectrum[0].imag();
        spectrum[0] = Complex(spectrum[0].real(), 0.0);
        spectrum[half_] = Complex(nyquist, 0.0);
    }

    void inverse(const Complex *spectrum, Complex *work, double *out) const override {
        // work[k] = E[k] + i O[k], E and O the spectra of the even and odd samples, scaled by 1 / L.
        const double scale = 1.0 / static_cast<double>(L_);
        for (std::size_t k = 0; k < half_; ++k) {
            const Complex x = spectrum[k], y = std::conj(spectrum[half_ - k]);
            const Complex sum = x + y, difference = (x - y) * unsplit_[k];
            work[k] = Complex((sum.real() - difference.imag()) * scale, (sum.imag() + difference.real()) * scale);
        }
        // The complex samples z[j] = x[2j] + i x[2j + 1] are out's pairs.
        inverse_.transform(work, reinterpret_cast<Complex *>(out));
    }

private:
    std::size_t L_, half_;
    kissfft<double> forward_, inverse_;
    std::vector<Complex> unsplit_;
};

}  // namespace

std::shared_ptr<const FftPlan> makeFftPlan(std::size_t L) { return std::make_shared<KissPlan>(L); }

const char *fftName() { return "KissFFT (C++ template, double)"; }

}  // namespace superfast
