// SPDX-License-Identifier: BSD-3-Clause
// wedge.h: the product of the completed inverse with a vector, read straight from the inverse's
// upper wedge, for the quadratic form: the same terms in the same order as inverseTimesVector over
// the completed matrix, without the completed matrix.
#pragma once

#include "core/toeplitz_steps.h"

namespace toeplitz {

// The rows of the upper wedge of order n: 0 .. (n - 1) / 2 (none for n = 0).
inline int wedgeRows(int n) { return n > 0 ? (n - 1) / 2 + 1 : 0; }

// z: in, n doubles. W: in, wedgeRows(n) x n, its upper wedge (i <= j, i + j <= n - 1) as the Trench
// fill writes it. w: out, n doubles: w[i] = the sum over j ascending, from 0.0, of C[j][i] * z[j],
// where C is W completed by symmetry and persymmetry (C[j][i] is the one wedge element that the
// symmetry images of (j, i) meet), so w holds exactly the bits of inverseTimesVector(n, z, C, w).
void wedgeTimesVector(int n, const double *z, const Matrix W, double *w);

}  // namespace toeplitz

using namespace toeplitz;
