// sums.cpp: the three sums that turn the inverse and the prediction errors into the quadratic form
// and the log-determinant, each from 0.0 in ascending index order.
#include <algorithm>
#include <cmath>

#include "core/threads.h"
#include "core/toeplitz.h"

namespace {

// Elements of w per cache line: the team's shares of w start on line boundaries, so no two threads
// write one line.
constexpr std::size_t lineDoubles = 8;

}  // namespace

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
