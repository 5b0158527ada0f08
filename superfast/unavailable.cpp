// SPDX-License-Identifier: BSD-3-Clause
// unavailable.cpp: the superfast path in a library built without its FFT: every call answers
// toeplitzStatusUnavailable and Auto never chooses it.
#include "superfast/superfast.h"

namespace superfast {

bool available() { return false; }
void clearCaches() {}
int solve(const double *, int, const double *, int, double *, unsigned, Report *) { return toeplitzStatusUnavailable; }
int loglik(const double *, int, const double *, unsigned, double *, Report *) { return toeplitzStatusUnavailable; }
int loglikGrad(const double *, int, const double *, double *, double *, Report *) { return toeplitzStatusUnavailable; }
int predictor(const double *, int, double *, double *, double *) { return toeplitzStatusUnavailable; }
bool preferred(int, bool) { return false; }
int crossover(bool) { return 0; }
bool accurate(const Report &) { return false; }
int fftResidual(const double *, int, const double *, int, const double *, double *) {
    return toeplitzStatusUnavailable;
}
double fftResidualBound(int) { return 1.0; }

}  // namespace superfast
