// SPDX-License-Identifier: BSD-3-Clause
// gaps_bench.cpp: the speed targets of the log-likelihood with missing values, side by side in one run
// with the complete-data log-likelihood on the same path: n = 10^5 with m = 100 missing values on the
// Levinson path, n = 10^6 with m = 1000 on the superfast path (fGn, H = 0.7), each on one thread and
// on a larger count. The pattern (the last argument): 0, the gaps evenly spaced (few distinct lags:
// the lag passes); 1, scattered at random (as many lags as pairs: the columns by FFT).
#include <benchmark/benchmark.h>

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <vector>

#include "stats/toeplitz_stats.h"

namespace {

constexpr int levinsonOrder = 100000, levinsonGaps = 100;
constexpr int superfastOrder = 1000000, superfastGaps = 1000;
constexpr int manyThreads = 6;  // what a shared machine lends a process

std::vector<double> fgn(int n) {
    std::vector<double> g(static_cast<std::size_t>(n));
    if (toeplitzAcfFgn(0.7, 1.0, n, g.data()) != toeplitzStatusSuccess) g.assign(g.size(), 0.0);
    return g;
}

std::vector<double> data(int n) {
    std::vector<double> v(static_cast<std::size_t>(n));
    for (std::size_t i = 0; i < v.size(); ++i) v[i] = std::sin(0.7 * static_cast<double>(i) + 0.3);
    return v;
}

// n, m, method, threads, pattern in the arguments; m = 0 is the complete-data function.
void loglik(benchmark::State &state) {
    const int n = static_cast<int>(state.range(0)), m = static_cast<int>(state.range(1));
    const int method = static_cast<int>(state.range(2));
    toeplitzSetThreads(static_cast<int>(state.range(3)));
    const std::vector<double> g = fgn(n), z = data(n);
    std::vector<int> missing(static_cast<std::size_t>(m));
    std::uint64_t seed = 12345;
    for (int i = 0; i < m; ++i) {
        // Random ones: one in each of m equal cells, at a place drawn by a linear congruential step.
        seed = seed * 6364136223846793005u + 1442695040888963407u;
        const std::int64_t cell = n / m,
                           offset = state.range(4) == 0 ? 7 : static_cast<std::int64_t>(seed >> 33) % cell;
        missing[static_cast<std::size_t>(i)] = static_cast<int>(std::int64_t{i} * cell + offset);
    }
    double value = 0.0;
    for (auto _ : state) {
        const int status = m == 0 ? toeplitzGaussianLoglik(g.data(), n, z.data(), method, 0, &value)
                                  : toeplitzGapsLoglik(g.data(), n, z.data(), missing.data(), m, &value, method);
        if (status != toeplitzStatusSuccess) state.SkipWithError("status");
        benchmark::DoNotOptimize(value);
    }
}

}  // namespace

BENCHMARK(loglik)
    ->ArgNames({"n", "m", "method", "threads", "random"})
    ->Args({levinsonOrder, 0, toeplitzMethodLevinson, 1, 0})
    ->Args({levinsonOrder, levinsonGaps, toeplitzMethodLevinson, 1, 0})
    ->Args({levinsonOrder, levinsonGaps, toeplitzMethodLevinson, 1, 1})
    ->Args({levinsonOrder, 0, toeplitzMethodLevinson, manyThreads, 0})
    ->Args({levinsonOrder, levinsonGaps, toeplitzMethodLevinson, manyThreads, 0})
    ->Args({levinsonOrder, levinsonGaps, toeplitzMethodLevinson, manyThreads, 1})
    ->Args({superfastOrder, 0, toeplitzMethodSuperfast, 1, 0})
    ->Args({superfastOrder, superfastGaps, toeplitzMethodSuperfast, 1, 0})
    ->Args({superfastOrder, 0, toeplitzMethodSuperfast, manyThreads, 0})
    ->Args({superfastOrder, superfastGaps, toeplitzMethodSuperfast, manyThreads, 0})
    ->Args({superfastOrder, superfastGaps, toeplitzMethodSuperfast, manyThreads, 1})
    ->Iterations(1)
    ->Repetitions(2)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();
BENCHMARK_MAIN();
