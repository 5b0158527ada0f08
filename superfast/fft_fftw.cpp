// SPDX-License-Identifier: BSD-3-Clause
// fft_fftw.cpp: the FFT backend on FFTW 3 (libfftw3-dev), built only with -DTL_FFTW=ON. FFTW is under
// the GPL: a library built with it, and every program linked to that library, is distributed under
// the GPL's terms. Plans are made with FFTW_ESTIMATE, so that a plan (and every bit of an answer)
// does not depend on timings taken while planning; making a plan holds FFTW's planner lock, running
// one (the new-array interface) is safe on any thread. The superfast path hands over arrays on
// 64-byte boundaries, which the vector codelets take; any other array runs the unaligned plan.
#include <fftw3.h>

#include <algorithm>
#include <mutex>
#include <new>

#include "superfast/fft_backend.h"

namespace superfast {
namespace {

std::mutex plannerMutex;  // FFTW's planner is not thread-safe

class FftwPlan final : public FftPlan {
public:
    explicit FftwPlan(std::size_t L) : L_(L), half_(L / 2) {
        // Planned on scratch arrays: FFTW_ESTIMATE does not touch them.
        double *real = fftw_alloc_real(L);
        fftw_complex *spectrum = fftw_alloc_complex(half_ + 1);
        if (real == nullptr || spectrum == nullptr) {
            fftw_free(real);
            fftw_free(spectrum);
            throw std::bad_alloc();
        }
        {
            const std::lock_guard<std::mutex> lock(plannerMutex);
            const int size = static_cast<int>(L);
            for (int unaligned = 0; unaligned < 2; ++unaligned) {
                const unsigned flags = FFTW_ESTIMATE | (unaligned ? FFTW_UNALIGNED : 0u);
                forward_[unaligned] = fftw_plan_dft_r2c_1d(size, real, spectrum, flags);
                inverse_[unaligned] = fftw_plan_dft_c2r_1d(size, spectrum, real, flags | FFTW_DESTROY_INPUT);
            }
            alignment_ = fftw_alignment_of(real);
        }
        fftw_free(real);
        fftw_free(spectrum);
        if (forward_[0] == nullptr || inverse_[0] == nullptr || forward_[1] == nullptr || inverse_[1] == nullptr) {
            destroy();
            throw std::bad_alloc();
        }
    }
    ~FftwPlan() override { destroy(); }
    FftwPlan(const FftwPlan &) = delete;
    FftwPlan &operator=(const FftwPlan &) = delete;
    std::size_t size() const override { return L_; }

    void forward(const double *in, Complex *spectrum) const override {
        double *real = const_cast<double *>(in);
        fftw_complex *out = reinterpret_cast<fftw_complex *>(spectrum);
        fftw_execute_dft_r2c(forward_[unaligned(real, out)], real, out);
    }

    void inverse(const Complex *spectrum, Complex *work, double *out) const override {
        // c2r destroys its input: it runs on a scaled copy in work.
        const double scale = 1.0 / static_cast<double>(L_);
        for (std::size_t k = 0; k <= half_; ++k) work[k] = spectrum[k] * scale;
        fftw_complex *in = reinterpret_cast<fftw_complex *>(work);
        fftw_execute_dft_c2r(inverse_[unaligned(out, in)], in, out);
    }

private:
    // 1 unless both arrays have the alignment that the aligned plans were made for.
    int unaligned(double *real, fftw_complex *complex) const {
        return fftw_alignment_of(real) == alignment_ &&
                       fftw_alignment_of(reinterpret_cast<double *>(complex)) == alignment_
                   ? 0
                   : 1;
    }
    void destroy() {
        const std::lock_guard<std::mutex> lock(plannerMutex);
        for (int k = 0; k < 2; ++k) {
            if (forward_[k] != nullptr) fftw_destroy_plan(forward_[k]);
            if (inverse_[k] != nullptr) fftw_destroy_plan(inverse_[k]);
            forward_[k] = inverse_[k] = nullptr;
        }
    }
    std::size_t L_, half_;
    fftw_plan forward_[2] = {nullptr, nullptr}, inverse_[2] = {nullptr, nullptr};
    int alignment_ = 0;
};

}  // namespace

std::shared_ptr<const FftPlan> makeFftPlan(std::size_t L) { return std::make_shared<FftwPlan>(L); }

const char *fftName() { return "FFTW 3 (double, FFTW_ESTIMATE)"; }

}  // namespace superfast
