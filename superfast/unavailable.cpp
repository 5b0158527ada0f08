// SPDX-License-Identifier: BSD-3-Clause
// unavailable.cpp: the superfast path in a library built without its FFT: every call answers
// statusUnavailable and Auto never chooses it.
#include "superfast/superfast.h"

namespace superfast {

bool available() { return false; }
int solve(const double *, int, const double *, int, double *, unsigned, Report *) { return statusUnavailable; }
int loglik(const double *, int, const double *, unsigned, double *, Report *) { return statusUnavailable; }
int loglikGrad(const double *, int, const double *, double *, double *, Report *) { return statusUnavailable; }
int predictor(const double *, int, double *, double *, double *) { return statusUnavailable; }
bool preferred(int, bool) { return false; }
int crossover(bool) { return 0; }
bool accurate(const Report &) { return false; }

}  // namespace superfast
