// SPDX-License-Identifier: BSD-3-Clause
// unavailable.cpp: the superfast path in a library built without its FFT: every call answers
// toeplitzStatusUnavailable, and available() tells the method choice (stats/choice.cpp) never to take it.
#include "superfast/gaps_products.h"
#include "superfast/superfast.h"

namespace superfast {

bool available() { return false; }
void clearCaches() {}
int solve(const double *, int, const double *, int, double *, unsigned, Report *) { return toeplitzStatusUnavailable; }
int loglik(const double *, int, const double *, unsigned, double *, Report *) { return toeplitzStatusUnavailable; }
int logDetQuadratic(const double *, int, const double *, unsigned, double *, double *, Report *) {
    return toeplitzStatusUnavailable;
}
int loglikGrad(const double *, int, const double *, double *, double *, Report *) { return toeplitzStatusUnavailable; }
int predictor(const double *, int, double *, double *, double *) { return toeplitzStatusUnavailable; }
int gapsApplyInverse(const double *, double, int, const double *, int, double *) { return toeplitzStatusUnavailable; }
int gapsInverseColumns(const double *, double, int, const int *, int, double *, double *) {
    return toeplitzStatusUnavailable;
}
int gapsInverseBlock(const double *, double, int, const int *, int, double *) { return toeplitzStatusUnavailable; }
int gapsGradientSums(const double *, double, int, const double *, const double *, int, double *) {
    return toeplitzStatusUnavailable;
}
int fftResidual(const double *, int, const double *, int, const double *, double *) {
    return toeplitzStatusUnavailable;
}
double fftResidualBound(int) { return 1.0; }

}  // namespace superfast
