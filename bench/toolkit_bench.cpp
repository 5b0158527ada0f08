// SPDX-License-Identifier: BSD-3-Clause
// toolkit_bench.cpp: the toolkit's speed targets side by side in one run: the Gaussian log-likelihood
// and its gradient at n = 5000, and a solve with 100 right-hand sides at n = 2000 beside OpenBLAS's
// dense Cholesky factor and solve (dpotrf + dpotrs) of the same system, each on one thread and on
// the same larger count (the second argument).
#include <benchmark/benchmark.h>

#include <cmath>
#include <cstddef>
#include <vector>

#include "stats/toeplitz_stats.h"

extern "C" {
void dpotrf_(const char *uplo, const int *n, double *a, const int *lda, int *info, std::size_t uploLength);
void dpotrs_(const char *uplo, const int *n, const int *nrhs, const double *a, const int *lda, double *b,
             const int *ldb, int *info, std::size_t uploLength);
void openblas_set_num_threads(int threads);
}

namespace {

constexpr int likelihoodOrder = 5000;
constexpr int solveOrder = 2000;
constexpr int solveColumns = 100;
constexpr int manyThreads = 6;  // the larger count: what a shared machine lends a process

std::vector<double> fgn(int n) {
    std::vector<double> g(n);
    if (toeplitzAcfFgn(0.7, 1.0, n, g.data()) != toeplitzStatusSuccess) g.assign(n, 0.0);
    return g;
}

std::vector<double> data(std::size_t count) {
    std::vector<double> v(count);
    for (std::size_t i = 0; i < count; ++i) v[i] = std::sin(0.7 * static_cast<double>(i) + 0.3);
    return v;
}

void setThreads(const benchmark::State &state) {
    toeplitzSetThreads(static_cast<int>(state.range(1)));
    openblas_set_num_threads(static_cast<int>(state.range(1)));
}

void loglik(benchmark::State &state) {
    setThreads(state);
    const int n = static_cast<int>(state.range(0));
    const std::vector<double> g = fgn(n), z = data(n);
    double value = 0.0;
    for (auto _ : state) {
        if (toeplitzGaussianLoglik(g.data(), n, z.data(), toeplitzMethodAuto, 0, &value) != toeplitzStatusSuccess)
            state.SkipWithError("status");
        benchmark::DoNotOptimize(value);
    }
}

void loglikGrad(benchmark::State &state) {
    setThreads(state);
    const int n = static_cast<int>(state.range(0));
    const std::vector<double> g = fgn(n), z = data(n);
    std::vector<double> grad(n);
    double value = 0.0;
    for (auto _ : state) {
        if (toeplitzGaussianLoglikGrad(g.data(), n, z.data(), toeplitzMethodAuto, &value, grad.data()) !=
            toeplitzStatusSuccess)
            state.SkipWithError("status");
        benchmark::DoNotOptimize(grad.data());
    }
}

void solve(benchmark::State &state) {
    setThreads(state);
    const int n = solveOrder, k = solveColumns;
    const std::vector<double> g = fgn(n), b = data(static_cast<std::size_t>(n) * k);
    std::vector<double> x(b.size());
    for (auto _ : state) {
        if (toeplitzSolve(g.data(), n, b.data(), k, x.data(), toeplitzMethodAuto, 0) != toeplitzStatusSuccess)
            state.SkipWithError("status");
        benchmark::DoNotOptimize(x.data());
    }
}

// What a user of LAPACK runs: T formed densely, factored and solved (B column-major for LAPACK).
void denseCholesky(benchmark::State &state) {
    setThreads(state);
    const int n = solveOrder, k = solveColumns;
    const std::vector<double> g = fgn(n), b = data(static_cast<std::size_t>(n) * k);
    std::vector<double> T(static_cast<std::size_t>(n) * n), x(b.size());
    int info = 0;
    for (auto _ : state) {
        for (int i = 0; i < n; ++i)
            for (int j = 0; j < n; ++j) T[static_cast<std::size_t>(i) * n + j] = g[std::abs(i - j)];
        x = b;
        dpotrf_("L", &n, T.data(), &n, &info, 1);
        dpotrs_("L", &n, &k, T.data(), &n, x.data(), &n, &info, 1);
        if (info != 0) state.SkipWithError("dpotrf");
        benchmark::DoNotOptimize(x.data());
    }
}

}  // namespace

BENCHMARK(loglik)
    ->Args({likelihoodOrder, 1})
    ->Args({likelihoodOrder, manyThreads})
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();
BENCHMARK(loglikGrad)
    ->Args({likelihoodOrder, 1})
    ->Args({likelihoodOrder, manyThreads})
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();
BENCHMARK(solve)->Args({solveOrder, 1})->Args({solveOrder, manyThreads})->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(denseCholesky)
    ->Args({solveOrder, 1})
    ->Args({solveOrder, manyThreads})
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();
BENCHMARK_MAIN();
