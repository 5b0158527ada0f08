// SPDX-License-Identifier: BSD-3-Clause
// fft.cpp: what the FFT backends share: the fast sizes (products of 2, 3 and 5, which both backends
// transform fast and KissFFT without scratch state) and the process-wide cache of plans. The plans
// themselves are the backend's (fft_kiss.cpp by default, fft_fftw.cpp in a TL_FFTW build).
#include <map>
#include <mutex>

#include "superfast/fft_backend.h"

namespace superfast {
namespace {

// Plans kept for reuse; a recursion of order n uses about 2 log2 n sizes.
constexpr std::size_t maxCachedPlans = 96;

bool fiveSmooth(std::size_t m) {
    for (const std::size_t p : {2u, 3u, 5u})
        while (m % p == 0) m /= p;
    return m == 1;
}

std::mutex cacheMutex;
std::map<std::size_t, std::shared_ptr<const FftPlan>> cache;

}  // namespace

std::size_t fftFastSize(std::size_t m) {
    std::size_t L = m < 2 ? 2 : m + (m % 2);
    for (; L <= maxFftSize; L += 2)
        if (fiveSmooth(L / 2)) return L;
    return 0;
}

std::shared_ptr<const FftPlan> fftPlan(std::size_t L) {
    {
        const std::lock_guard<std::mutex> lock(cacheMutex);
        const auto found = cache.find(L);
        if (found != cache.end()) return found->second;
    }
    // Made outside the lock: a large plan takes a while, and two threads making one size both succeed.
    std::shared_ptr<const FftPlan> plan = makeFftPlan(L);
    const std::lock_guard<std::mutex> lock(cacheMutex);
    if (cache.size() >= maxCachedPlans) cache.clear();  // plans in use live on in their holders
    return cache.emplace(L, std::move(plan)).first->second;
}

void clearFftPlans() {
    const std::lock_guard<std::mutex> lock(cacheMutex);
    cache.clear();  // plans in use live on in their holders
}

}  // namespace superfast
