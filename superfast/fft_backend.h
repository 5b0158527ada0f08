// SPDX-License-Identifier: BSD-3-Clause
// fft_backend.h: what an FFT backend implements behind superfast/fft.h (one backend is built).
#pragma once

#include "superfast/fft.h"

namespace superfast {

// A new plan of size L (even, a product of 2, 3 and 5). Throws std::bad_alloc.
std::shared_ptr<const FftPlan> makeFftPlan(std::size_t L);

}  // namespace superfast
