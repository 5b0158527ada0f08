// SPDX-License-Identifier: BSD-3-Clause
// simulate_bench.cpp: simulation of fGn (H = 0.7) side by side: a circulant-embedding draw from a plan
// made once (the noise drawn beforehand), the plan itself, and the exact innovations method
// (toeplitzSimulate), at n = 10^4 .. 10^7 (the exact one to 10^5). docs/performance.md has the figures.
#include <benchmark/benchmark.h>

#include <random>
#include <vector>

#include "stats/toeplitz_stats.h"

namespace {

// The autocovariances at lags 0 to n - 1 for unit variance. A failed call gives an empty vector,
// so the length is either n or 0.
std::vector<double> fgn(int n) {
    std::vector<double> gamma(static_cast<std::size_t>(n));
    if (toeplitzAcfFgn(0.7, 1.0, n, gamma.data()) != toeplitzStatusSuccess) gamma.clear();
    return gamma;
}

// The engine is seeded afresh with the same value on each call, so runs of one build see the same
// noise, and a shorter vector is a prefix of a longer one.
std::vector<double> normals(std::size_t count) {
    std::mt19937_64 engine(1);
    std::normal_distribution<double> normal;
    std::vector<double> v(count);
    for (double &x : v) x = normal(engine);
    return v;
}

// Row, plan and noise are made before the loop, so the time is that of the draws alone; one plan
// serves every iteration and is freed after the last.
void circulantDraw(benchmark::State &state) {
    const int n = static_cast<int>(state.range(0));
    const std::vector<double> gamma = fgn(n);
    ToeplitzCirculantPlan *plan = nullptr;
    if (toeplitzCirculantPlanCreate(gamma.data(), n, n, &plan) != toeplitzStatusSuccess) {
        state.SkipWithError("no plan");
        return;
    }
    // The noise length is the plan's m, not n, so the plan must exist before the noise can be
    // drawn.
    long long m = 0;
    toeplitzCirculantPlanSize(plan, &m);
    const std::vector<double> noise = normals(static_cast<std::size_t>(m));
    std::vector<double> x(static_cast<std::size_t>(n));
    for (auto _ : state) benchmark::DoNotOptimize(toeplitzCirculantDraw(plan, noise.data(), 1, x.data()));
    state.counters["m"] = static_cast<double>(m);
    toeplitzCirculantPlanFree(plan);
}

// Creation and release are both timed: each iteration makes its own plan and must free it, or
// memory would grow with the iteration count.
void circulantPlan(benchmark::State &state) {
    const int n = static_cast<int>(state.range(0));
    const std::vector<double> gamma = fgn(n);
    for (auto _ : state) {
        ToeplitzCirculantPlan *plan = nullptr;
        benchmark::DoNotOptimize(toeplitzCirculantPlanCreate(gamma.data(), n, n, &plan));
        toeplitzCirculantPlanFree(plan);
    }
}

// Takes n noise values where the circulant draw takes m.
void exactSimulate(benchmark::State &state) {
    const int n = static_cast<int>(state.range(0));
    const std::vector<double> gamma = fgn(n), noise = normals(static_cast<std::size_t>(n));
    std::vector<double> x(static_cast<std::size_t>(n));
    for (auto _ : state) benchmark::DoNotOptimize(toeplitzSimulate(gamma.data(), n, noise.data(), 1, x.data()));
}

}  // namespace

// Wall-clock time is used because the default CPU time covers the main thread only and would miss
// work done by others.
BENCHMARK(circulantDraw)
    ->Arg(10000)
    ->Arg(100000)
    ->Arg(1000000)
    ->Arg(10000000)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();
BENCHMARK(circulantPlan)
    ->Arg(10000)
    ->Arg(100000)
    ->Arg(1000000)
    ->Arg(10000000)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();
// Both orders also appear in the circulant lists, so the methods can be compared at equal n.
BENCHMARK(exactSimulate)->Arg(10000)->Arg(100000)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK_MAIN();
