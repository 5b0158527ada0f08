// SPDX-License-Identifier: BSD-3-Clause
/* c_api_test.c: the toolkit's header and library used from strict C99: an AR(1) log-likelihood, its
 * two parts, solve and forecast against closed forms, and a status. Exit value 0 when every check holds. */
#include <math.h>
#include <stdio.h>

#include "stats/toeplitz_stats.h"

static int failures = 0;

static void check(int holds, const char *what) {
    if (!holds) {
        fprintf(stderr, "stats_c_api_test: FAILED: %s\n", what);
        ++failures;
    }
}

int main(void) {
    /* AR(1), phi = 0.5, sigma2 = 0.75: gamma = (1, 0.5, 0.25, 0.125); z = (1, 1, 1). The innovations are
     * 1, 0.5, 0.5 with variances 1, 0.75, 0.75: loglik = -1/2 (3 ln 2 pi + 2 ln 0.75 + 1 + 2 / 3). */
    const double gamma[4] = {1.0, 0.5, 0.25, 0.125};
    const double z[3] = {1.0, 1.0, 1.0};
    double loglik = 0.0, x[3], mean[1], variance[1];
    const double want = -0.5 * (3.0 * log(2.0 * 3.14159265358979323846) + 2.0 * log(0.75) + 1.0 + 2.0 / 3.0);
    check(toeplitzGaussianLoglik(gamma, 3, z, toeplitzMethodAuto, 0u, &loglik) == toeplitzStatusSuccess,
          "loglik status");
    check(fabs(loglik - want) <= 1e-14 * fabs(want), "loglik value");
    /* Its two parts: log det T = 2 ln 0.75 and z' T^-1 z = 1 + 2 / 3. */
    {
        double logdet = 0.0, quadform = 0.0;
        check(toeplitzLogdetQuadform(gamma, 3, z, &logdet, &quadform, toeplitzMethodAuto, 0u) == toeplitzStatusSuccess,
              "logdet_quadform status");
        check(fabs(logdet - 2.0 * log(0.75)) < 1e-15 && fabs(quadform - (1.0 + 2.0 / 3.0)) < 1e-15,
              "logdet_quadform value");
    }
    /* T x = z: x = T^-1 (1, 1, 1) = (2/3, 1/3, 2/3). */
    check(toeplitzSolve(gamma, 3, z, 1, x, toeplitzMethodLevinson, toeplitzRefine) == toeplitzStatusSuccess,
          "solve status");
    check(fabs(x[0] - 2.0 / 3.0) < 1e-15 && fabs(x[1] - 1.0 / 3.0) < 1e-15 && fabs(x[2] - 2.0 / 3.0) < 1e-15,
          "solve value");
    check(toeplitzForecast(gamma, 3, z, 1, mean, variance) == toeplitzStatusSuccess, "forecast status");
    check(fabs(mean[0] - 0.5) < 1e-15 && fabs(variance[0] - 0.75) < 1e-15, "forecast value");
    /* The superfast path, where it is built, gives the same solution. */
    {
        const int status = toeplitzSolve(gamma, 3, z, 1, x, toeplitzMethodSuperfast, 0u);
        check(status == toeplitzStatusUnavailable ||
                  (status == toeplitzStatusSuccess && fabs(x[0] - 2.0 / 3.0) < 1e-14 &&
                   fabs(x[1] - 1.0 / 3.0) < 1e-14 && fabs(x[2] - 2.0 / 3.0) < 1e-14),
              "superfast");
    }
    return failures == 0 ? 0 : 1;
}
