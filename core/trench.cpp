// SPDX-License-Identifier: BSD-3-Clause
// trench.cpp: the Trench assembly. trenchInverse runs the recursion and hands its coefficients and
// final error to trenchFill, which writes the first row of the inverse and the rest of its upper
// wedge (i <= j, i + j <= n - 1) at a fixed cost per element. Nothing outside the wedge is touched.
#include <algorithm>
#include <cstddef>

#include "core/threads.h"
#include "core/toeplitz_steps.h"

namespace toeplitz {

namespace {

// Row i >= 1 of the wedge, columns [begin, end) of i .. n - 1 - i, from row i - 1:
//   B[i][j] = B[i-1][j-1] + x * (v[n-1-j] * v[n-1-i] - v[j-1] * v[i-1])
// evaluated as p, q, d = p - q, d * x, and the sum with B[i-1][j-1] last. Row 0 of B holds v
// reversed (B[0][j] = v[n-1-j] for j >= 1), so every operand of the loop over j is unit-stride
// and the loop vectorises with exactly these roundings.
void fillRow(const double *__restrict reversed, const double *__restrict v, const double *__restrict above,
             double *__restrict row, double x, int i, int begin, int end) {
    const double vi = reversed[i];  // v[n - 1 - i]
    const double wi = v[i - 1];
    for (int j = begin; j < end; ++j) {
        const double p = reversed[j] * vi;
        const double q = v[j - 1] * wi;
        const double d = p - q;
        row[j] = above[j - 1] + d * x;
    }
}

// The diagonals [d0, d1) of the wedge, rows 1 .. (n - 1) / 2 in order. Element (i, j) reads only
// (i - 1, j - 1), on its own diagonal, so bands of diagonals are independent of each other.
void fillBand(const double *v, Matrix B, double x, int n, int d0, int d1) {
    const int lastRow = (n - 1) / 2;
    for (int i = 1; i <= lastRow; ++i) {
        const int begin = i + d0;
        const int end = std::min(i + d1, n - i);
        if (begin >= end) break;  // the wedge narrows by two a row: the band has ended
        fillRow(B[0], v, B[i - 1], B[i], x, i, begin, end);
    }
}

// The first diagonal of band k of count, chosen so that the bands hold equal numbers of elements:
// diagonal d holds (n - 1 - d) / 2 elements below row 0.
int bandStart(int n, int count, int k) {
    const auto rowsOf = [n](int d) { return static_cast<std::size_t>((n - 1 - d) / 2); };
    std::size_t total = 0;
    for (int d = 0; d < n; ++d) total += rowsOf(d);
    const std::size_t wanted = total / static_cast<std::size_t>(count) * static_cast<std::size_t>(k);
    std::size_t sum = 0;
    int d = 0;
    while (d < n && sum < wanted) sum += rowsOf(d++);
    return d;
}

}  // namespace

int trenchFill(const double *a, double x, int n, Matrix B) {
    if (n < 0) return statusNoMemory;  // a negative order has no storage at all
    if (n == 0) return statusSuccess;

    const Vector v = newVector(n);
    if (v == nullptr) return statusNoMemory;

    // The scaled reversed coefficients; v[n - 1] stays zero and is never read.
    for (int j = 0; j <= n - 2; ++j) v[j] = -(a[n - 2 - j] / x);

    double *const first = B[0];
    first[0] = 1.0 / x;
    for (int j = 1; j <= n - 1; ++j) first[j] = v[n - 1 - j];

    const TeamScope team(n);
#pragma omp parallel num_threads(team.threads()) if (team.threads() > 1)
    {
        const int count = omp_get_num_threads();
        const int k = omp_get_thread_num();
        fillBand(v, B, x, n, bandStart(n, count, k), k + 1 == count ? n : bandStart(n, count, k + 1));
    }

    freeVector(v);
    return statusSuccess;
}

int trenchInverse(const double *r, int n, Matrix B, Vector e, double EPS) {
    if (n < 0) return statusNoMemory;  // a negative order has no storage at all
    if (n == 0) return statusSuccess;

    const Vector a = newVector(n - 1);
    if (a == nullptr) return statusNoMemory;

    double x = 0.0;
    int status = levinsonRecursion(r, n, a, e, &x, EPS);
    if (status == statusSuccess) status = trenchFill(a, x, n, B);
    freeVector(a);
    return status;
}

}  // namespace toeplitz
