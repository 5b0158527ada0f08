// SPDX-License-Identifier: BSD-3-Clause
// fft_kiss.cpp: the FFT backend on KissFFT's C++ template (kissfft.hh, libkissfft-dev), in double
// precision: a real transform of size L = 2N is KissFFT's complex transform of size N with the
// split of the even and odd samples (its transform_real), and the inverse undoes that split before
// the inverse complex transform. Sizes are products of 2, 3 and 5 only, whose butterflies keep no
// scratch state, so a plan is immutable and shared by every thread. Large transforms run as Bailey's
// four steps (the complex transform of N = N1 N2 as N1 transforms of size N2, twiddles, N2 of size
// N1), each small transform KissFFT's, shared out among the library's threads: every value is
// computed by the same operations whatever the thread count.
#include <kissfft.hh>
#include <omp.h>

#include <algorithm>
#include <cmath>
#include <memory>
#include <numbers>
#include <optional>
#include <vector>

#include "core/threads.h"
#include "superfast/fft_backend.h"

namespace superfast {
namespace {

// Complex transforms (half the real size) of at least this size take the four steps: below it one
// KissFFT transform stays in the caches and a team costs more than it saves.
constexpr std::size_t fourStepSize = std::size_t{1} << 17;

// The threads of one large transform: the library's (with OpenMP's adjustment to a busy machine
// while the count is the default, as TeamScope says), or one inside another parallel part.
class TransformTeam {
public:
    TransformTeam() {
        if (omp_in_parallel() == 0) team_.emplace(parallelOrder);
    }
    int threads() const { return team_ ? team_->threads() : 1; }

private:
    std::optional<TeamScope> team_;
};

// The longest column of the four steps: each thread holds one on its stack (64 KiB), so that a
// transform allocates nothing (it may run inside another parallel part, which no exception may leave).
constexpr std::size_t maxColumn = 4096;

// The complex transform of size N = N1 N2 (Bailey's four-step FFT): x[j1 + N1 j2] -> y[j1][k2] by the
// N1 transforms of size N2 (strided reads), y[j1][k2] times w^(j1 k2), w = exp(-+2 pi i / N), then the
// N2 transforms of size N1 over the columns of y, in place: column k2 then holds X[k2 + N2 k1] at
// k1 N2 + k2, its own index. The twiddle w^t is high[t / split] low[t % split], two tables of about
// sqrt(N) each (split >= sqrt(N) > j1).
class FourStep {
public:
    FourStep(std::size_t N, bool inverse) : N_(N) {
        // N1: the largest divisor of N up to sqrt(N) and maxColumn (N is 5-smooth: there are few).
        std::size_t best = 1;
        for (std::size_t d = 1; d * d <= N && d <= maxColumn; ++d)
            if (N % d == 0) best = d;
        N1_ = best;
        N2_ = N / best;
        rows_ = std::make_unique<kissfft<double>>(N2_, inverse);
        columns_ = std::make_unique<kissfft<double>>(N1_, inverse);
        split_ = static_cast<std::size_t>(std::ceil(std::sqrt(static_cast<double>(N))));
        const double sign = inverse ? 1.0 : -1.0, step = 2.0 * std::numbers::pi / static_cast<double>(N);
        low_.resize(split_);
        high_.resize(N / split_ + 1);
        for (std::size_t t = 0; t < low_.size(); ++t) low_[t] = std::polar(1.0, sign * step * static_cast<double>(t));
        for (std::size_t t = 0; t < high_.size(); ++t)
            high_[t] = std::polar(1.0, sign * step * static_cast<double>(t * split_));
    }
    // in and out: N complex values each, distinct.
    void transform(const Complex *in, Complex *out) const {
        const TransformTeam team;
        const int threads = team.threads();
        const std::ptrdiff_t n1 = static_cast<std::ptrdiff_t>(N1_), n2 = static_cast<std::ptrdiff_t>(N2_);
#pragma omp parallel num_threads(threads) if (threads > 1)
        {
#pragma omp for schedule(static)
            for (std::ptrdiff_t j1 = 0; j1 < n1; ++j1) {
                Complex *row = out + static_cast<std::size_t>(j1) * N2_;
                rows_->transform(in + j1, row, 0, 1, N1_);
                // t = j1 k2 = high split + low, stepped by j1 < split (no division per value).
                const std::size_t stepBy = static_cast<std::size_t>(j1);
                std::size_t high = 0, low = 0;
                for (std::size_t k2 = 1; k2 < N2_; ++k2) {
                    low += stepBy;
                    if (low >= split_) {
                        low -= split_;
                        ++high;
                    }
                    row[k2] *= high_[high] * low_[low];
                }
            }
            alignas(64) double raw[2 * maxColumn];
            Complex *column = reinterpret_cast<Complex *>(raw);
#pragma omp for schedule(static)
            for (std::ptrdiff_t k2 = 0; k2 < n2; ++k2) {
                Complex *first = out + k2;
                columns_->transform(first, column, 0, 1, N2_);
                for (std::size_t k1 = 0; k1 < N1_; ++k1) first[N2_ * k1] = column[k1];
            }
        }
    }

private:
    std::size_t N_, N1_ = 1, N2_ = 1, split_ = 1;
    std::unique_ptr<kissfft<double>> rows_, columns_;
    std::vector<Complex> low_, high_;
};

class KissPlan final : public FftPlan {
public:
    explicit KissPlan(std::size_t L)
        : L_(L), half_(L / 2), large_(L / 2 >= fourStepSize), forward_(large_ ? 1 : L / 2, false),
          inverse_(large_ ? 1 : L / 2, true) {
        // unsplit_[k] = exp(i pi k / N): the odd samples' phase, undone by the inverse.
        unsplit_.resize(half_);
        const TransformTeam team;
        const int threads = large_ ? team.threads() : 1;
        const std::ptrdiff_t half = static_cast<std::ptrdiff_t>(half_);
#pragma omp parallel for schedule(static) num_threads(threads) if (threads > 1)
        for (std::ptrdiff_t k = 0; k < half; ++k)
            unsplit_[static_cast<std::size_t>(k)] =
                std::polar(1.0, std::numbers::pi * static_cast<double>(k) / static_cast<double>(half_));
        if (large_) {
            forwardSteps_ = std::make_unique<FourStep>(half_, false);
            inverseSteps_ = std::make_unique<FourStep>(half_, true);
        }
    }
    std::size_t size() const override { return L_; }
    bool threaded() const override { return large_; }

    void forward(const double *in, Complex *spectrum) const override {
        if (large_) return forwardLarge(in, spectrum);
        forward_.transform_real(in, spectrum);
        // KissFFT packs the real bins 0 and N into bin 0.
        const double nyquist = spectrum[0].imag();
        spectrum[0] = Complex(spectrum[0].real(), 0.0);
        spectrum[half_] = Complex(nyquist, 0.0);
    }

    void inverse(const Complex *spectrum, Complex *work, double *out) const override {
        // work[k] = E[k] + i O[k], E and O the spectra of the even and odd samples, scaled by 1 / L.
        const double scale = 1.0 / static_cast<double>(L_);
        const TransformTeam team;
        const int threads = large_ ? team.threads() : 1;
        const std::ptrdiff_t half = static_cast<std::ptrdiff_t>(half_);
#pragma omp parallel for schedule(static) num_threads(threads) if (threads > 1)
        for (std::ptrdiff_t k = 0; k < half; ++k) {
            const Complex x = spectrum[k], y = std::conj(spectrum[half - k]);
            const Complex sum = x + y, difference = (x - y) * unsplit_[static_cast<std::size_t>(k)];
            work[k] = Complex((sum.real() - difference.imag()) * scale, (sum.imag() + difference.real()) * scale);
        }
        // The complex samples z[j] = x[2j] + i x[2j + 1] are out's pairs.
        Complex *samples = reinterpret_cast<Complex *>(out);
        if (!large_) return inverse_.transform(work, samples);
        inverseSteps_->transform(work, samples);
    }

private:
    // The forward real transform of a large size: Z, the four-step transform of the samples
    // z[j] = in[2j] + i in[2j + 1], then the split X[k] = E[k] + exp(-i pi k / N) O[k], with
    // E[k] = (Z[k] + conj Z[N - k]) / 2 and O[k] = (Z[k] - conj Z[N - k]) / 2i, a pair k, N - k at a time
    // in place. Allocates nothing.
    void forwardLarge(const double *in, Complex *spectrum) const {
        forwardSteps_->transform(reinterpret_cast<const Complex *>(in), spectrum);
        const Complex z0 = spectrum[0];
        spectrum[0] = Complex(z0.real() + z0.imag(), 0.0);
        spectrum[half_] = Complex(z0.real() - z0.imag(), 0.0);
        const TransformTeam team;
        const int threads = team.threads();
        const std::ptrdiff_t last = static_cast<std::ptrdiff_t>(half_ / 2);
#pragma omp parallel for schedule(static) num_threads(threads) if (threads > 1)
        for (std::ptrdiff_t j = 1; j <= last; ++j) {
            const std::size_t k = static_cast<std::size_t>(j), mirror = half_ - k;
            const Complex a = spectrum[k], b = spectrum[mirror];
            spectrum[k] = split(a, b, k);
            if (mirror != k) spectrum[mirror] = split(b, a, mirror);
        }
    }
    // X[k] from Z[k] = a and Z[N - k] = b.
    Complex split(Complex a, Complex b, std::size_t k) const {
        const Complex even = 0.5 * (a + std::conj(b)), difference = 0.5 * (a - std::conj(b));
        const Complex odd(difference.imag(), -difference.real());  // difference / i
        return even + std::conj(unsplit_[k]) * odd;
    }

    std::size_t L_, half_;
    bool large_;
    kissfft<double> forward_, inverse_;
    std::vector<Complex> unsplit_;
    std::unique_ptr<FourStep> forwardSteps_, inverseSteps_;
};

}  // namespace

std::shared_ptr<const FftPlan> makeFftPlan(std::size_t L) { return std::make_shared<KissPlan>(L); }

const char *fftName() { return "KissFFT (C++ template, double)"; }

}  // namespace superfast
