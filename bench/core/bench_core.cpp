// bench_core.cpp: times the core's routines for n = 256, 1024, 4096. Each benchmark reports
// ns_per_n2, the time of one call divided by n^2, the size of the inverse it serves (the library
// prints it with an "s" after it, as an inverted rate).
// Run: BUILD/bin/bench_core [--benchmark_filter=REGEX]
#include <benchmark/benchmark.h>

#include <cmath>
#include <vector>

#include "core/toeplitz.h"

namespace {

// r[k] = (k + 1)^-1.5: positive, decreasing and convex, hence positive definite, with predictor
// coefficients that are all non-zero and no subnormal values at these orders.
std::vector<double> benchRow(int n) {
    std::vector<double> r(static_cast<std::size_t>(n));
    for (int k = 0; k < n; ++k) r[k] = std::pow(k + 1.0, -1.5);
    return r;
}

void perElement(benchmark::State &state, int n) {
    state.counters["ns_per_n2"] =
        benchmark::Counter(1e-9 * n * n, benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
}

constexpr double eps = 1e-12;

void levinson(benchmark::State &state) {
    const int n = static_cast<int>(state.range(0));
    const std::vector<double> r = benchRow(n);
    std::vector<double> a(n - 1), e(n);
    double x = 0.0;
    for (auto _ : state) {
        const int status = levinsonRecursion(r.data(), n, a.data(), e.data(), &x, eps);
        if (status != statusSuccess) state.SkipWithError("status");
        benchmark::DoNotOptimize(a.data());
    }
    perElement(state, n);
}

void fill(benchmark::State &state) {
    const int n = static_cast<int>(state.range(0));
    const std::vector<double> r = benchRow(n);
    std::vector<double> a(n - 1), e(n);
    double x = 0.0;
    levinsonRecursion(r.data(), n, a.data(), e.data(), &x, eps);
    const Matrix B = newMatrix(n, n);
    for (auto _ : state) {
        trenchFill(a.data(), x, n, B);
        benchmark::DoNotOptimize(B[0]);
    }
    freeMatrix(B);
    perElement(state, n);
}

void inverse(benchmark::State &state) {
    const int n = static_cast<int>(state.range(0));
    const std::vector<double> r = benchRow(n);
    const Matrix B = newMatrix(n, n);
    const Vector e = newVector(n);
    for (auto _ : state) {
        // The wedge is rewritten each time and the rest stays zero, so B is as fresh as on entry.
        if (trenchInverse(r.data(), n, B, e, eps) != statusSuccess) state.SkipWithError("status");
        benchmark::DoNotOptimize(B[0]);
    }
    freeVector(e);
    freeMatrix(B);
    perElement(state, n);
}

void complete(benchmark::State &state) {
    const int n = static_cast<int>(state.range(0));
    const std::vector<double> r = benchRow(n);
    const Matrix B = newMatrix(n, n);
    const Vector e = newVector(n);
    trenchInverse(r.data(), n, B, e, eps);
    for (auto _ : state) {
        completeSymmetric(n, B);
        benchmark::DoNotOptimize(B[0]);
    }
    freeVector(e);
    freeMatrix(B);
    perElement(state, n);
}

// The whole inverse as the TrenchM body makes it, on fresh storage: the answer's allocation (and
// first touch of its zero-filled pages), toeplitzInverse into it, release.
void freshInverse(benchmark::State &state) {
    const int n = static_cast<int>(state.range(0));
    const std::vector<double> r = benchRow(n);
    for (auto _ : state) {
        const Vector answer = newVector(n * n + 1);
        if (toeplitzInverse(r.data(), n, eps, answer) != statusSuccess) state.SkipWithError("status");
        benchmark::DoNotOptimize(answer[n * n - 1]);
        freeVector(answer);
    }
    perElement(state, n);
}

// Fresh storage alone: allocation, touching every page once, release.
void freshMatrix(benchmark::State &state) {
    const int n = static_cast<int>(state.range(0));
    for (auto _ : state) {
        const Matrix B = newMatrix(n, n);
        for (int i = 0; i < n; ++i) B[i][i] = 1.0;
        benchmark::DoNotOptimize(B[n - 1]);
        freeMatrix(B);
    }
    perElement(state, n);
}

}  // namespace

BENCHMARK(levinson)->Arg(256)->Arg(1024)->Arg(4096)->Unit(benchmark::kMicrosecond);
BENCHMARK(fill)->Arg(256)->Arg(1024)->Arg(4096)->Unit(benchmark::kMicrosecond);
BENCHMARK(inverse)->Arg(256)->Arg(1024)->Arg(4096)->Unit(benchmark::kMicrosecond);
BENCHMARK(complete)->Arg(256)->Arg(1024)->Arg(4096)->Unit(benchmark::kMicrosecond);
BENCHMARK(freshInverse)->Arg(256)->Arg(1024)->Arg(4096)->Unit(benchmark::kMicrosecond);
BENCHMARK(freshMatrix)->Arg(256)->Arg(1024)->Arg(4096)->Unit(benchmark::kMicrosecond);

BENCHMARK_MAIN();
