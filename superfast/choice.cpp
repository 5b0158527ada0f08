// SPDX-License-Identifier: BSD-3-Clause
// choice.cpp: which method toeplitzMethodAuto takes (placeholder until the calibration).
#include "superfast/superfast.h"

namespace superfast {

bool preferred(int n) { return n >= 1024; }
bool accurate(const Report &) { return true; }

}  // namespace superfast
