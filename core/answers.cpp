// SPDX-License-Identifier: BSD-3-Clause
// answers.cpp: the two whole answers of the core. The inverse is built in the caller's storage: its
// rows are the rows of the Matrix that the Trench fill and the completion work on, so nothing is
// copied. The quadratic form builds the inverse's upper wedge in a Matrix of its own, sums over it,
// and writes its two outputs only after its last read of the inputs.
#include <cstring>

#include "core/storage.h"
#include "core/threads.h"
#include "core/toeplitz_steps.h"
#include "core/wedge.h"

namespace {

// Doubles per 4 KiB page, the smallest page: one write in each makes the kernel supply it.
constexpr std::size_t pageDoubles = 4096 / sizeof(double);

// Writes 0.0 into one element of every page of the rows x n block, the team sharing the pages, so
// that fresh pages are faulted in (and zeroed by the kernel) on every core at once instead of one
// by one by whichever thread writes them first. Only for storage whose content is overwritten.
void touchPages(double *block, int rows, int n) {
    const std::size_t cells = static_cast<std::size_t>(rows) * static_cast<std::size_t>(n);
    const std::size_t pages = (cells + pageDoubles - 1) / pageDoubles;
    const TeamScope team(n);
#pragma omp parallel for num_threads(team.threads()) if (team.threads() > 1) schedule(static)
    for (std::size_t p = 0; p < pages; ++p) block[p * pageDoubles] = 0.0;
}

// Zeros over n x n doubles whose byte count blockBytes has already accepted.
void zeroSquare(double *block, int n) {
    std::memset(block, 0, static_cast<std::size_t>(n) * static_cast<std::size_t>(n) * sizeof(double));
}

// The quadratic form and the log-determinant of order n >= 0 (n == m) into *form and *L, which are
// the caller's own doubles, not the caller's outputs. Only the upper wedge's rows of the inverse are
// made: w = T^-1 z is read from them directly, with the terms and the order of the completed
// matrix, so nothing is completed or copied.
int quadraticForm(const double *r, int n, const double *z, double EPS, double *form, double *L) {
    const int rows = wedgeRows(n);
    const Vector e = newVector(n);
    const Matrix W = newMatrix(rows, n);
    Vector w = nullptr;
    int status = statusNoMemory;
    if (e != nullptr && W != nullptr) {
        if (threadsFor(n) > 1) touchPages(W[0], rows, n);
        status = trenchInverse(r, n, W, e, EPS);
        if (status == statusSuccess) {
            *L = logDeterminant(n, e);
            w = newVector(n);
            if (w == nullptr) {
                status = statusNoMemory;
            } else {
                wedgeTimesVector(n, z, W, w);
                *form = dotProduct(n, w, z);
            }
        }
    }
    freeVector(w);
    if (W != nullptr) freeMatrix(W);
    freeVector(e);
    return status;
}

}  // namespace

int toeplitzInverse(const double *r, int n, double EPS, double *inverse) {
    if (n < 0 || (n > 0 && (r == nullptr || inverse == nullptr))) return statusInvalidArgument;
    if (blockBytes(std::int64_t{n} * n, sizeof(double)) == 0) return statusNoMemory;
    if (n == 0) return statusSuccess;

    const Matrix B = newRowsOver(inverse, n, n);
    const Vector e = newVector(n);
    int status = statusNoMemory;
    if (B != nullptr && e != nullptr) {
        // The completion writes every element outside the wedge, so the storage's old content never
        // reaches the answer; only a failure needs the zeros.
        if (threadsFor(n) > 1) touchPages(inverse, n, n);
        status = trenchInverse(r, n, B, e, EPS);
        if (status == statusSuccess) completeSymmetric(n, B);
    }
    freeVector(e);
    freeRows(B);
    if (status != statusSuccess) zeroSquare(inverse, n);
    return status;
}

int toeplitzQuadraticForm(const double *r, int n, const double *z, int m, double EPS, double *S, double *logDet) {
    if (S == nullptr || logDet == nullptr) return statusInvalidArgument;
    // The answer is kept here and written last, after every read of r and z: S or logDet may be an
    // element of either.
    double form = 0.0, L = 0.0;
    int status = statusNoMemory;
    if (n != m) {
        status = statusLengthMismatch;  // before anything else: r is not looked at
    } else if (n < 0 || (n > 0 && (r == nullptr || z == nullptr))) {
        status = statusInvalidArgument;
    } else {
        status = quadraticForm(r, n, z, EPS, &form, &L);
    }
    *S = status == statusSuccess ? form : 0.0;
    *logDet = status == statusSuccess ? L : 0.0;
    return status;
}
