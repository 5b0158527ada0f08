// SPDX-License-Identifier: BSD-3-Clause
/* c_consumer.c: a C99 program built against the installed core through pkg-config
 * (scripts/stages/install.sh): a small inverse and a quadratic form, checked to the bit against the
 * values that the programs answer, and the statuses of a wrong row. Exit value 0 when all hold. */
#include <stdio.h>
#include <string.h>

#include <toeplitz.h>

static int failures = 0;

static void expectEqual(const char *what, double got, double want) {
    /* Bitwise, so that -0.0 and 0.0 differ and every rounding counts. */
    if (memcmp(&got, &want, sizeof got) != 0) {
        printf("FAIL %s: %.17g, expected %.17g\n", what, got, want);
        ++failures;
    }
}

static void expectStatus(const char *what, int got, int want) {
    if (got != want) {
        printf("FAIL %s: status %d, expected %d\n", what, got, want);
        ++failures;
    }
}

int main(void) {
    const double EPS = 1e-9;
    const double r[3] = {1.0, 0.5, 0.25};
    const double z[3] = {1.0, 2.0, 3.0};
    /* T^-1 of the row (1, 0.5, 0.25): (1 / 0.75) times the tridiagonal (1, -0.5; 1.25), rounded. */
    const double third = 1.3333333333333333, twoThirds = 0.6666666666666666;
    const double want[9] = {third,      -twoThirds, -0.0,       -twoThirds, 1.6666666666666665,
                            -twoThirds, -0.0,       -twoThirds, third};
    double inverse[9];
    double S = -1.0, logDet = -1.0;
    int i;

    expectStatus("toeplitzInverse", toeplitzInverse(r, 3, EPS, inverse), toeplitzStatusSuccess);
    for (i = 0; i < 9; ++i) expectEqual("inverse element", inverse[i], want[i]);

    expectStatus("toeplitzQuadraticForm", toeplitzQuadraticForm(r, 3, z, 3, EPS, &S, &logDet), toeplitzStatusSuccess);
    expectEqual("S", S, 9.333333333333332);
    expectEqual("log(det T)", logDet, -0.5753641449035618); /* 2 ln 0.75 */

    /* A row whose r[0] is not 1: zeros and status 2; lengths that differ: status 3. */
    {
        const double wrong[2] = {2.0, 0.5};
        expectStatus("not normalised", toeplitzInverse(wrong, 2, EPS, inverse), toeplitzStatusNotNormalised);
        for (i = 0; i < 4; ++i) expectEqual("zero after a failure", inverse[i], 0.0);
        expectStatus("lengths", toeplitzQuadraticForm(r, 3, z, 2, EPS, &S, &logDet), toeplitzStatusLengthMismatch);
        expectEqual("S after a failure", S, 0.0);
    }

    if (failures == 0) printf("c_consumer: the installed core gave every value to the bit\n");
    return failures == 0 ? 0 : 1;
}
