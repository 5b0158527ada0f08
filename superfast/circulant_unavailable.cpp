// SPDX-License-Identifier: BSD-3-Clause
// circulant_unavailable.cpp: simulation by circulant embedding in a library built without its FFT:
// no plan can be made (toeplitzStatusUnavailable); the exact toeplitzSimulate stays. The superfast
// Fisher information is unavailable too.
#include "superfast/circulant.h"
#include "superfast/information.h"

namespace superfast {

std::size_t circulantFirstSize(int) { return 0; }
int circulantPlanCreate(const double *, int, int, ToeplitzCirculantPlan **) { return toeplitzStatusUnavailable; }
int circulantDraw(const ToeplitzCirculantPlan *, const double *, int, double *) { return toeplitzStatusUnavailable; }
std::size_t circulantSize(const ToeplitzCirculantPlan *) { return 0; }
int circulantLength(const ToeplitzCirculantPlan *) { return 0; }
double circulantSmallest(const ToeplitzCirculantPlan *) { return 0.0; }
void circulantPlanFree(ToeplitzCirculantPlan *) {}
int fisherInformation(const double *, int, const double *, int, double *) { return toeplitzStatusUnavailable; }

}  // namespace superfast
