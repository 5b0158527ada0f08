// trench.cpp: the Trench assembly. trenchInverse runs the recursion and hands its coefficients and
// final error to trenchFill, which writes the first row of the inverse and the rest of its upper
// wedge (i <= j, i + j <= n - 1) at a fixed cost per element. Nothing outside the wedge is touched.
#include "core/toeplitz.h"

namespace {

// One row i >= 1 of the wedge, columns i .. n - 1 - i, from row i - 1:
//   B[i][j] = B[i-1][j-1] + x * (v[n-1-j] * v[n-1-i] - v[j-1] * v[i-1])
// evaluated as p, q, d = p - q, d * x, and the sum with B[i-1][j-1] last. Row 0 of B holds v
// reversed (B[0][j] = v[n-1-j] for j >= 1), so every operand of the loop over j is unit-stride
// and the loop vectorises with exactly these roundings.
void fillRow(const double *__restrict reversed, const double *__restrict v, const double *__restrict above,
             double *__restrict row, double x, int n, int i) {
    const double vi = reversed[i];  // v[n - 1 - i]
    const double wi = v[i - 1];
    for (int j = i; j <= n - 1 - i; ++j) {
        const double p = reversed[j] * vi;
        const double q = v[j - 1] * wi;
        const double d = p - q;
        row[j] = above[j - 1] + d * x;
    }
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

    // Each element reads only the one up and to the left, written in the row before.
    const int lastRow = (n - 1) / 2;
    for (int i = 1; i <= lastRow; ++i) fillRow(first, v, B[i - 1], B[i], x, n, i);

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
