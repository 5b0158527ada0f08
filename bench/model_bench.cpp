// SPDX-License-Identifier: BSD-3-Clause
// model_bench.cpp: the speed of the models' building blocks (docs/performance.md, "The models'
// building blocks"): the O(n) exact ARMA likelihood, the ARMA autocovariances at a high AR order, the
// ARFIMA and Matern models with their Jacobians, and the Fisher information, on one thread and on a
// larger count (the last argument).
#include <benchmark/benchmark.h>

#include <cmath>
#include <cstddef>
#include <vector>

#include "stats/toeplitz_stats.h"

namespace {

constexpr int manyThreads = 4;  // the larger count: what a shared machine lends a process

// A fixed sine series with values in [-1, 1]: no random source, so each run works on the same
// input.
std::vector<double> data(std::size_t count) {
    std::vector<double> v(count);
    for (std::size_t i = 0; i < count; ++i) v[i] = std::sin(0.7 * static_cast<double>(i) + 0.3);
    return v;
}

// Reports a failed call as an error of the benchmark, so that its time is not taken for a valid
// result.
void check(benchmark::State &state, int status) {
    if (status != toeplitzStatusSuccess) state.SkipWithError("status");
}

void armaLoglik(benchmark::State &state) {
    // Each benchmark sets its own thread count first and so does not depend on what an earlier one
    // in the same process left behind.
    toeplitzSetThreads(1);
    const int n = static_cast<int>(state.range(0));
    const std::vector<double> z = data(n);
    const double ar[2] = {1.2, -0.5}, ma[1] = {0.3};
    double value = 0.0;
    for (auto _ : state) {
        check(state, toeplitzArmaLoglik(ar, 2, ma, 1, 1.0, z.data(), n, &value, nullptr, nullptr));
        benchmark::DoNotOptimize(value);
    }
}

void acfArmaHighOrder(benchmark::State &state) {
    toeplitzSetThreads(1);
    const int p = static_cast<int>(state.range(0));
    std::vector<double> ar(p), g(p);
    // The coefficients 0.09, 0.081, 0.0729 and so on are positive and sum to less than 0.1 * 0.9 /
    // (1 - 0.9) = 0.9 at any p. A sum of absolute values below 1 keeps the AR part stationary
    // however high the order.
    for (int i = 0; i < p; ++i) ar[i] = 0.1 * std::pow(0.9, i + 1);
    const double ma = 0.3;
    for (auto _ : state) {
        check(state, toeplitzAcfArma(ar.data(), p, &ma, 1, 1.0, p, g.data()));
        benchmark::DoNotOptimize(g.data());
    }
}

void arfimaJacobian(benchmark::State &state) {
    toeplitzSetThreads(static_cast<int>(state.range(1)));
    const int n = static_cast<int>(state.range(0));
    const double ar = 0.5, ma = 0.4;
    // jac holds four runs of n values, the same 4 that fisherInformation passes on with its
    // Jacobian; at n = 100000 that is 400000 reals.
    std::vector<double> g(n), jac(4 * static_cast<std::size_t>(n));
    for (auto _ : state) {
        check(state, toeplitzModelArfima(&ar, 1, 0.3, &ma, 1, 1.0, n, g.data(), jac.data()));
        benchmark::DoNotOptimize(jac.data());
    }
}

void maternJacobian(benchmark::State &state) {
    toeplitzSetThreads(1);
    const int n = static_cast<int>(state.range(0));
    std::vector<double> g(n), jac(3 * static_cast<std::size_t>(n));
    for (auto _ : state) {
        check(state, toeplitzModelMatern(5.0, 1.3, 1.0, n, g.data(), jac.data(), 0));
        benchmark::DoNotOptimize(jac.data());
    }
}

void fisherInformation(benchmark::State &state) {
    toeplitzSetThreads(static_cast<int>(state.range(1)));
    const int n = static_cast<int>(state.range(0));
    const double ar = 0.5, ma = 0.4;
    std::vector<double> g(n), jac(4 * static_cast<std::size_t>(n)), info(16);
    // The model is computed once, before the loop, so only the information itself is timed. Its g
    // and jac are the inputs of every iteration, and info has room for the 4 x 4 result.
    if (toeplitzModelArfima(&ar, 1, 0.3, &ma, 1, 1.0, n, g.data(), jac.data()) != toeplitzStatusSuccess)
        state.SkipWithError("model");
    for (auto _ : state) {
        check(state, toeplitzFisherInformation(g.data(), n, jac.data(), 4, info.data(), toeplitzMethodLevinson));
        benchmark::DoNotOptimize(info.data());
    }
}

}  // namespace

// The two sizes are a factor of 100 apart, so a linear cost shows as about 100 times the time.
BENCHMARK(armaLoglik)->Arg(10000)->Arg(1000000)->Unit(benchmark::kMillisecond);
BENCHMARK(acfArmaHighOrder)->Arg(4000)->Unit(benchmark::kMillisecond);
// The second argument is the thread count; n stays the same, so the two rows compare directly as a
// speedup.
BENCHMARK(arfimaJacobian)->Args({100000, 1})->Args({100000, manyThreads})->Unit(benchmark::kMillisecond);
BENCHMARK(maternJacobian)->Arg(10000)->Unit(benchmark::kMillisecond);
// n is a tenth of the ARFIMA size above, again on one thread and on manyThreads.
BENCHMARK(fisherInformation)->Args({10000, 1})->Args({10000, manyThreads})->Unit(benchmark::kMillisecond);
BENCHMARK_MAIN();
