// SPDX-License-Identifier: BSD-3-Clause
/* user_names.c: a program with names of its own that the library's headers and archives must leave to
 * it: macros EPS and statusSuccess, an enumerator statusBreakdown, and functions named like the
 * core's internal steps (dotProduct, newVector, freeMatrix, levinsonRecursion). Built as C99 and as
 * C++ against the public headers, and linked with the shared libtoeplitz and with the static archive
 * of the same objects (tests/core/CMakeLists.txt; scripts/stages/install.sh against the installed
 * headers and libraries). It compiles and links only if no header or archive takes one of these
 * names, and its checks show that the library's answers use the library's own steps. Exit value 0
 * when every check holds. */
#define EPS 1e-9
#define statusSuccess 0

#include <stdio.h>
#include <stdlib.h>

#include "ml32i2.h"
#include "toeplitz.h"
#include "toeplitz_stats.h"

enum { statusBreakdown = 101 };

/* The program's own functions, under the names of the library's internal steps; each answers what
 * the library's never would. */
double dotProduct(int n, const double *a, const double *b) {
    (void)n;
    (void)a;
    (void)b;
    return -1.0;
}
double *newVector(int n) {
    (void)n;
    return NULL;
}
void freeMatrix(double **m) { (void)m; }
int levinsonRecursion(void) { return statusBreakdown; }

static int failures = 0;

static void check(int holds, const char *what) {
    if (!holds) {
        printf("FAIL %s\n", what);
        ++failures;
    }
}

static int near(double got, double want) {
    const double difference = got > want ? got - want : want - got;
    return difference <= 1e-14 * (want > 0 ? want : -want);
}

int main(void) {
    /* r = (1, 0.5, 0.25), an AR(1) row: T^-1 = (1 / 0.75) tridiag(-0.5, (1, 1.25, 1), -0.5), and
     * z' T^-1 z for z = (1, 1, 1) is (1 + 1.25 + 1 - 4 * 0.5) / 0.75 = 5 / 3. */
    const double r[3] = {1.0, 0.5, 0.25}, z[3] = {1.0, 1.0, 1.0};
    double inverse[10], S = 0.0, logDet = 0.0, loglik = 0.0;
    check(toeplitzInverse(r, 3, EPS, inverse) == statusSuccess, "toeplitzInverse succeeds");
    check(near(inverse[0], 4.0 / 3.0) && near(inverse[4], 5.0 / 3.0), "the inverse's elements");
    /* The quadratic form sums with the library's own dot product, not the program's (-1). */
    check(toeplitzQuadraticForm(r, 3, z, 3, EPS, &S, &logDet) == toeplitzStatusSuccess, "quadratic form");
    check(near(S, 5.0 / 3.0), "z' T^-1 z from the library's own steps");
    check(toeplitzGaussianLoglik(r, 3, z, toeplitzMethodLevinson, 0, &loglik) == toeplitzStatusSuccess,
          "the toolkit's log-likelihood");
    check(dotProduct(3, z, z) == -1.0 && newVector(3) == NULL && levinsonRecursion() == statusBreakdown,
          "the program's own functions");
    check(toeplitzStatusString(toeplitzStatusBreakdown)[0] != '\0', "a status text");
    if (failures == 0) printf("user names: the library took none of the program's names\n");
    return failures == 0 ? EXIT_SUCCESS : EXIT_FAILURE;
}
