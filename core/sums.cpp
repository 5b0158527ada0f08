// sums.cpp: the three sums that turn the inverse and the prediction errors into the quadratic form
// and the log-determinant, each from 0.0 in ascending index order.
#include <cmath>

#include "core/toeplitz.h"

double logDeterminant(int n, const double *e) {
    double sum = 0.0;
    for (int k = 1; k < n; ++k) sum += std::log(e[k]);
    return sum;
}

void inverseTimesVector(int n, const double *z, const Matrix B, double *w) {
    // Each w[i] starts from 0.0 and takes B[0][i] z[0], B[1][i] z[1], ... in that order; running
    // over rows outside keeps that order for every i and reads B along its rows.
    for (int i = 0; i < n; ++i) w[i] = 0.0;
    for (int j = 0; j < n; ++j) {
        const double *row = B[j];
        const double zj = z[j];
        for (int i = 0; i < n; ++i) w[i] += row[i] * zj;
    }
}

double dotProduct(int n, const double *a, const double *b) {
    double sum = 0.0;
    for (int i = 0; i < n; ++i) sum += a[i] * b[i];
    return sum;
}
