// SPDX-License-Identifier: BSD-3-Clause
// lapack.cpp: the dense LAPACK family, the peers that a user would pick instead: the inverse of T from
// OpenBLAS's Cholesky factor (dpotrf, dpotri, then the lower triangle mirrored) and the quadratic form
// with the log-determinant from a Cholesky solve (dpotrf, dpotrs), on one thread and on all cores.
// Each reports the largest relative difference from the body's answer. Debian's threaded OpenBLAS;
// the run's context names the kernel it chose.
#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "bench/bench.h"
#include "bench/workload.h"

extern "C" {
// Fortran interfaces; the trailing length is that of the character argument.
void dpotrf_(const char *uplo, const int *n, double *a, const int *lda, int *info, std::size_t uploLength);
void dpotri_(const char *uplo, const int *n, double *a, const int *lda, int *info, std::size_t uploLength);
void dpotrs_(const char *uplo, const int *n, const int *nrhs, const double *a, const int *lda, double *b,
             const int *ldb, int *info, std::size_t uploLength);
void openblas_set_num_threads(int threads);
int openblas_get_num_threads(void);
char *openblas_get_corename(void);
}

namespace perf {
namespace {

struct FreeDeleter {
    void operator()(double *p) const { std::free(p); }
};
using Block = std::unique_ptr<double, FreeDeleter>;

// T in fresh heap memory, as a user of LAPACK would form it from r. Symmetric, so either order.
Block denseToeplitz(const std::vector<double> &r, int n) {
    const auto cells = static_cast<std::size_t>(n) * static_cast<std::size_t>(n);
    Block t(static_cast<double *>(std::malloc(cells * sizeof(double))));
    if (!t) return t;
    double *a = t.get();
    for (int i = 0; i < n; ++i)
        for (int j = 0; j < n; ++j)
            a[static_cast<std::size_t>(i) * n + j] = r[static_cast<std::size_t>(std::abs(i - j))];
    return t;
}

using Clock = std::chrono::steady_clock;

double secondsSince(Clock::time_point start) { return std::chrono::duration<double>(Clock::now() - start).count(); }

// The inverse of T: Cholesky factor, inverse from it (lower triangle), then mirrored. 0 on success.
// lapackSeconds receives the time spent in LAPACK alone, without forming T or mirroring.
int denseInverse(const std::vector<double> &r, int n, Block &out, double &lapackSeconds) {
    out = denseToeplitz(r, n);
    if (!out) return -1;
    double *a = out.get();
    int info = 0;
    const Clock::time_point start = Clock::now();
    dpotrf_("L", &n, a, &n, &info, 1);
    if (info != 0) return info;
    dpotri_("L", &n, a, &n, &info, 1);
    lapackSeconds = secondsSince(start);
    if (info != 0) return info;
    // Column-major: the lower triangle A(i, j), i >= j, is at a[j * n + i]; copy it to A(j, i).
    for (int j = 0; j < n; ++j)
        for (int i = j + 1; i < n; ++i) a[static_cast<std::size_t>(i) * n + j] = a[static_cast<std::size_t>(j) * n + i];
    return 0;
}

// S = z' T^-1 z and the log-determinant 2 sum ln L(i, i) from a Cholesky solve. 0 on success.
int denseQuadraticForm(const std::vector<double> &r, const std::vector<double> &z, int n, double &S, double &L,
                       double &lapackSeconds) {
    Block t = denseToeplitz(r, n);
    if (!t) return -1;
    double *a = t.get();
    int info = 0;
    std::vector<double> x(z);
    const int one = 1;
    const Clock::time_point start = Clock::now();
    dpotrf_("L", &n, a, &n, &info, 1);
    if (info != 0) return info;
    dpotrs_("L", &n, &one, a, &n, x.data(), &n, &info, 1);
    lapackSeconds = secondsSince(start);
    if (info != 0) return info;
    S = 0.0;
    for (int i = 0; i < n; ++i) S += z[static_cast<std::size_t>(i)] * x[static_cast<std::size_t>(i)];
    double logDiagonal = 0.0;
    for (int i = 0; i < n; ++i) logDiagonal += std::log(a[static_cast<std::size_t>(i) * n + i]);
    L = 2.0 * logDiagonal;
    return 0;
}

void lapackInverse(benchmark::State &state, int threads) {
    const int n = orderOf(state);
    const std::vector<double> r = workloadRow(n);
    openblas_set_num_threads(threads);
    Block inverse;
    double lapackSeconds = 0.0;
    double lapackTotal = 0.0;
    denseInverse(r, n, inverse, lapackSeconds);
    for (auto _ : state) {
        if (denseInverse(r, n, inverse, lapackSeconds) != 0) {
            state.SkipWithError("dpotrf or dpotri failed");
            return;
        }
        lapackTotal += lapackSeconds;
        benchmark::DoNotOptimize(inverse.get());
        benchmark::ClobberMemory();
    }
    state.counters["threads"] = openblas_get_num_threads();
    state.counters["lapack_ms"] = 1e3 * lapackTotal / static_cast<double>(state.iterations());
    double *ours = trenchMBody(r.data(), n, workloadEps);
    if (ours != nullptr) {
        state.counters["rel_diff"] = relativeDifference(ours, inverse.get(), static_cast<std::size_t>(n) * n);
        releaseAnswer(ours);
    }
}

void lapackQuadraticForm(benchmark::State &state, int threads) {
    const int n = orderOf(state);
    const std::vector<double> r = workloadRow(n);
    const std::vector<double> z = workloadVector(n);
    openblas_set_num_threads(threads);
    double S = 0.0;
    double L = 0.0;
    double lapackSeconds = 0.0;
    double lapackTotal = 0.0;
    denseQuadraticForm(r, z, n, S, L, lapackSeconds);
    for (auto _ : state) {
        if (denseQuadraticForm(r, z, n, S, L, lapackSeconds) != 0) {
            state.SkipWithError("dpotrf or dpotrs failed");
            return;
        }
        lapackTotal += lapackSeconds;
        benchmark::DoNotOptimize(S);
        benchmark::DoNotOptimize(L);
    }
    state.counters["threads"] = openblas_get_num_threads();
    state.counters["lapack_ms"] = 1e3 * lapackTotal / static_cast<double>(state.iterations());
    double ours[qformValues] = {};
    if (trenchQFMBody(r.data(), n, z.data(), n, workloadEps, ours)) {
        state.counters["rel_diff"] = std::max(relativeDifference(ours[0], S), relativeDifference(ours[1], L));
    }
    state.counters["S"] = S;
    state.counters["L"] = L;
}

}  // namespace

void registerLapack() {
    add("inverse/lapack_1", [](benchmark::State &s) { lapackInverse(s, 1); });
    add("inverse/lapack_all", [](benchmark::State &s) { lapackInverse(s, allCores()); });
    add("qform/lapack_1", [](benchmark::State &s) { lapackQuadraticForm(s, 1); });
    add("qform/lapack_all", [](benchmark::State &s) { lapackQuadraticForm(s, allCores()); });
}

const char *lapackFound() {
    static const std::string text = std::string("found (core ") + openblas_get_corename() + ")";
    return text.c_str();
}

}  // namespace perf
