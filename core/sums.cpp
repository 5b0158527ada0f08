// SPDX-License-Identifier: BSD-3-Clause
// sums.cpp: the three sums that turn the inverse and the prediction errors into the quadratic form
// and the log-determinant, each from 0.0 in ascending index order.
#include <algorithm>
#include <cmath>

#include "core/threads.h"
#include "core/toeplitz_steps.h"
#include "core/wedge.h"

namespace toeplitz {

namespace {

// Elements of w per cache line: the team's shares of w start on line boundaries, so no two threads
// write one line.
constexpr std::size_t lineDoubles = 8;

// Columns of one pass of wedgeTimesVector over every row: the wedge elements that a pass reads down a
// column (two of the four cases below) stay in the first-level cache from row to row.
constexpr int stripColumns = 32;

// w[c] for c in [c0, c1), over every row j ascending. For row j the columns fall into four runs:
//   c < j,  c + j <= n - 1: C[j][c] = C[c][j], in the wedge:           W[c][j]
//   c < j,  c + j >= n:     C[j][c] = C[n-1-j][n-1-c] (turned):        W[n-1-j][n-1-c]
//   c >= j, c + j <= n - 1: in the wedge:                             W[j][c]
//   c >= j, c + j >= n:     C[j][c] = C[n-1-c][n-1-j] (persymmetry):  W[n-1-c][n-1-j]
// and each term is rounded as inverseTimesVector rounds it: the product, then the sum.
void wedgeStrip(int n, const double *z, const Matrix W, double *w, int c0, int c1) {
    for (int c = c0; c < c1; ++c) w[c] = 0.0;
    for (int j = 0; j < n; ++j) {
        const double zj = z[j];
        const int split = std::clamp(j, c0, c1);           // columns below split lie left of the diagonal
        const int leftEnd = std::clamp(n - j, c0, split);  // c + j <= n - 1 below it
        const int upperEnd = std::clamp(n - j, split, c1);
        for (int c = c0; c < leftEnd; ++c) w[c] += W[c][j] * zj;
        if (leftEnd < split) {
            const double *turned = W[n - 1 - j];
            for (int c = leftEnd; c < split; ++c) w[c] += turned[n - 1 - c] * zj;
        }
        if (split < upperEnd) {
            const double *row = W[j];
            for (int c = split; c < upperEnd; ++c) w[c] += row[c] * zj;
        }
        for (int c = upperEnd; c < c1; ++c) w[c] += W[n - 1 - c][n - 1 - j] * zj;
    }
}

}  // namespace

void wedgeTimesVector(int n, const double *z, const Matrix W, double *w) {
    if (n <= 0) return;
    // The team shares runs of whole strips of w; each w[i] is summed by one thread, over j ascending.
    const TeamScope team(n);
    const int strips = (n + stripColumns - 1) / stripColumns;
#pragma omp parallel for num_threads(team.threads()) if (team.threads() > 1) schedule(static)
    for (int s = 0; s < strips; ++s) {
        const int c0 = s * stripColumns;
        wedgeStrip(n, z, W, w, c0, std::min(n, c0 + stripColumns));
    }
}

double logDeterminant(int n, const double *e) {
    double sum = 0.0;
    for (int k = 1; k < n; ++k) sum += std::log(e[k]);
    return sum;
}

void inverseTimesVector(int n, const double *z, const Matrix B, double *w) {
    if (n <= 0) return;
    // Each w[i] starts from 0.0 and takes B[0][i] z[0], B[1][i] z[1], ... in that order; running
    // over rows outside keeps that order for every i and reads B along its rows. Each thread owns a
    // run of whole cache lines of w and walks its columns of every row.
    const TeamScope team(n);
    const std::size_t lines = (static_cast<std::size_t>(n) + lineDoubles - 1) / lineDoubles;
#pragma omp parallel num_threads(team.threads()) if (team.threads() > 1)
    {
        const Range part = partOf(lines, omp_get_num_threads(), omp_get_thread_num());
        const std::size_t begin = part.begin * lineDoubles;
        const std::size_t end = std::min(part.end * lineDoubles, static_cast<std::size_t>(n));
        for (std::size_t i = begin; i < end; ++i) w[i] = 0.0;
        for (int j = 0; j < n; ++j) {
            const double *row = B[j];
            const double zj = z[j];
            for (std::size_t i = begin; i < end; ++i) w[i] += row[i] * zj;
        }
    }
}

double dotProduct(int n, const double *a, const double *b) {
    double sum = 0.0;
    for (int i = 0; i < n; ++i) sum += a[i] * b[i];
    return sum;
}

}  // namespace toeplitz
