// SPDX-License-Identifier: BSD-3-Clause
// bench.h: what the families of perf_bench share: the orders, the registration of a family, the
// relative difference between two answers, the thread count, and the two call bodies run in this
// process (the put on a link left out: it is the transfer, which the link family measures).
#pragma once

#include <benchmark/benchmark.h>

#include <cstddef>
#include <cstdint>
#include <vector>

namespace perf {

constexpr int smallestOrder = 256;
constexpr int largestOrder = 8192;
constexpr int qformValues = 3;  // {S, log-determinant, status}

// n = 256, 512, ..., 8192: the argument of every family.
std::vector<std::int64_t> orders();
inline int orderOf(const benchmark::State &state) { return static_cast<int>(state.range(0)); }

// Registers name/n for every order, timed in real milliseconds.
template <typename Body>
void add(const char *name, Body body) {
    benchmark::RegisterBenchmark(name, body)->ArgsProduct({orders()})->UseRealTime()->Unit(benchmark::kMillisecond);
}

// Largest |a - b| over the largest |b|: a norm-wise relative difference, so that tiny elements of
// the inverse do not dominate it.
double relativeDifference(const double *a, const double *b, std::size_t count);
double relativeDifference(double a, double b);

// The threads of "all cores": the core's own count (TOEPLITZ_THREADS, else the CPUs of this
// process's affinity mask, so that taskset narrows every family alike).
int allCores();

// TrenchM on r (n doubles), as inverse/call.cpp runs it: the answer of n * n + 1 reals and
// toeplitzInverse into it, the status last. Null when the heap refuses.
double *trenchMBody(const double *r, int n, double EPS);
void releaseAnswer(double *answer);  // none is allowed
// TrenchQFM on r (n) and z (m), as qform/call.cpp runs it: {S, L, status}; false when the heap refuses.
bool trenchQFMBody(const double *r, int n, const double *z, int m, double EPS, double *answer);

// The families, each in its own file.
void registerFloor();   // floor.cpp: the answer's bytes written into fresh memory, and into touched memory
void registerBodies();  // bodies.cpp: both bodies on all cores and on one thread, and the TrenchM steps
void registerLapack();  // lapack.cpp: the dense LAPACK peers (OpenBLAS)
void registerLink();    // link.cpp: raw transfers, lists over the link, calls through the host API, TCP links
// "found (core NAME)", for the run's context: the kernel that OpenBLAS chose for this processor.
const char *lapackFound();

}  // namespace perf
