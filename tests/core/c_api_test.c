// SPDX-License-Identifier: BSD-3-Clause
/* c_api_test.c: the core's header and library used from C99: a small inverse and quadratic form
 * against values known in closed form, the statuses, and outputs inside the inputs. Links the
 * shared library, so it sees only what that exports. Exit value 0 when every check holds. */
#include <math.h>
#include <stdio.h>

#include "core/toeplitz.h"

static int failures = 0;

static void check(int holds, const char *what) {
    if (!holds) {
        fprintf(stderr, "c_api_test: FAILED: %s\n", what);
        ++failures;
    }
}

static int near(double got, double want) { return fabs(got - want) <= 1e-14 * fabs(want); }

int main(void) {
    /* r = (1, 0.5, 0.25), an AR(1) row: T^-1 = (1 / 0.75) ((1, -0.5, 0), (-0.5, 1.25, -0.5), (0, -0.5, 1)). */
    const double r[3] = {1.0, 0.5, 0.25};
    const double want[9] = {4.0 / 3.0, -2.0 / 3.0, 0.0, -2.0 / 3.0, 5.0 / 3.0, -2.0 / 3.0, 0.0, -2.0 / 3.0, 4.0 / 3.0};
    double inverse[9];
    int k;
    check(toeplitzInverse(r, 3, 1e-9, inverse) == statusSuccess, "inverse status");
    for (k = 0; k < 9; ++k) check(want[k] == 0.0 ? inverse[k] == 0.0 : near(inverse[k], want[k]), "inverse element");

    {
        /* z = (1, 1, 1): S = the sum of the elements of T^-1, 5 / 3; L = ln(0.75 * 0.75). */
        const double z[3] = {1.0, 1.0, 1.0};
        double S = -1.0, logDet = -1.0;
        check(toeplitzQuadraticForm(r, 3, z, 3, 1e-9, &S, &logDet) == statusSuccess, "quadratic form status");
        check(near(S, 5.0 / 3.0), "S");
        check(near(logDet, 2.0 * log(0.75)), "log-determinant");
        check(toeplitzQuadraticForm(r, 3, z, 2, 1e-9, &S, &logDet) == statusLengthMismatch, "lengths differ");
        check(S == 0.0 && logDet == 0.0, "zeros after a status");
    }
    {
        const double singular[2] = {1.0, 1.0};
        const double unnormalised[2] = {1.5, 0.5};
        check(toeplitzInverse(singular, 2, 1e-9, inverse) == statusBreakdown, "breakdown");
        check(inverse[0] == 0.0 && inverse[3] == 0.0, "zeros after a breakdown");
        check(toeplitzInverse(unnormalised, 2, 1e-9, inverse) == statusNotNormalised, "not normalised");
    }
    {
        /* A misuse, and outputs that alias the inputs (read first, written last). */
        double z[3] = {1.0, 1.0, 1.0};
        double S = -1.0, logDet = -1.0;
        check(toeplitzInverse(r, -1, 1e-9, inverse) == statusInvalidArgument, "negative order");
        check(toeplitzQuadraticForm(r, -1, z, -1, 1e-9, &S, &logDet) == statusInvalidArgument, "negative length");
        check(toeplitzQuadraticForm(r, 3, z, 3, 1e-9, &z[0], &z[1]) == statusSuccess, "aliased outputs");
        check(near(z[0], 5.0 / 3.0) && near(z[1], 2.0 * log(0.75)), "the answer inside z");
    }
    check(toeplitzStatusString(statusBreakdown)[0] != '\0' && toeplitzVersion()[0] == '0', "texts");
    if (failures == 0) printf("c_api_test: every check holds\n");
    return failures == 0 ? 0 : 1;
}
