// SPDX-License-Identifier: BSD-3-Clause
// bodies.cpp: the call bodies family: both programs' bodies run in this process, on all cores and
// on one thread (body_1), and the TrenchM body's steps timed one by one. The bodies are those of
// inverse/call.cpp and qform/call.cpp without their put: the answer's storage and the core's
// whole-answer function.
#include <algorithm>
#include <chrono>
#include <cstdint>
#include <vector>

#include "bench/bench.h"
#include "bench/workload.h"
#include "core/threads.h"
#include "core/toeplitz_steps.h"
#include "inverse/inverse.h"

namespace perf {

double *trenchMBody(const double *r, int n, double EPS) {
    if (n < 2 || std::int64_t{n} * n + 1 > maxAnswerCount) return nullptr;
    const int cells = n * n;
    Vector result = newVector(cells + 1);
    if (!result) return nullptr;
    const int status = toeplitzInverse(r, n, EPS, result);
    if (status == toeplitzStatusNoMemory) {
        freeVector(result);
        return nullptr;
    }
    result[cells] = static_cast<double>(status);
    return result;
}

void releaseAnswer(double *answer) { freeVector(answer); }

bool trenchQFMBody(const double *r, int n, const double *z, int m, double EPS, double *answer) {
    answer[0] = answer[1] = answer[2] = 0.0;
    const int status = toeplitzQuadraticForm(r, n, z, m, EPS, &answer[0], &answer[1]);
    if (status == toeplitzStatusNoMemory) return false;
    answer[2] = static_cast<double>(status);
    return true;
}

namespace {

// Runs the body with the core's thread count set to threads (0: all cores) and restores it.
class ThreadCount {
public:
    explicit ThreadCount(int threads) { setCoreThreads(threads); }
    ~ThreadCount() { setCoreThreads(0); }
    ThreadCount(const ThreadCount &) = delete;
    ThreadCount &operator=(const ThreadCount &) = delete;
};

void inverseBody(benchmark::State &state, int threads) {
    const ThreadCount count(threads);
    const int n = orderOf(state);
    const std::vector<double> r = workloadRow(n);
    releaseAnswer(trenchMBody(r.data(), n, workloadEps));
    double status = -1.0;
    for (auto _ : state) {
        double *answer = trenchMBody(r.data(), n, workloadEps);
        if (answer == nullptr) {
            state.SkipWithError("the heap refused");
            return;
        }
        benchmark::DoNotOptimize(answer);
        benchmark::ClobberMemory();
        status = answer[static_cast<std::size_t>(n) * n];
        releaseAnswer(answer);
    }
    state.counters["status"] = status;
    state.counters["threads"] = coreThreads();
}

void qformBody(benchmark::State &state, int threads) {
    const ThreadCount count(threads);
    const int n = orderOf(state);
    const std::vector<double> r = workloadRow(n);
    const std::vector<double> z = workloadVector(n);
    double answer[qformValues] = {};
    trenchQFMBody(r.data(), n, z.data(), n, workloadEps, answer);
    for (auto _ : state) {
        if (!trenchQFMBody(r.data(), n, z.data(), n, workloadEps, answer)) {
            state.SkipWithError("the heap refused");
            return;
        }
        benchmark::DoNotOptimize(answer);
        benchmark::ClobberMemory();
    }
    state.counters["S"] = answer[0];
    state.counters["L"] = answer[1];
    state.counters["status"] = answer[2];
    state.counters["threads"] = coreThreads();
}

// The steps of the TrenchM body, timed one by one (allocation, recursion, fill, completion,
// release); the fill and the completion on all cores, faulting the answer's fresh pages in as they
// first write them.
constexpr int stepCount = 5;
const char *const stepNames[stepCount] = {"alloc_ms", "recursion_ms", "fill_ms", "complete_ms", "release_ms"};

// One TrenchM body with each step's milliseconds added to spent; false when the heap refuses.
bool timedSteps(const std::vector<double> &r, int n, double *spent) {
    using StepClock = std::chrono::steady_clock;
    const int cells = n * n;
    StepClock::time_point t[stepCount + 1];
    t[0] = StepClock::now();
    Vector answer = newVector(cells + 1);
    std::vector<double *> rows(static_cast<std::size_t>(n));
    Vector e = newVector(n);
    Vector a = newVector(n - 1);
    if (!answer || !e || !a) {
        freeVector(answer);
        freeVector(e);
        freeVector(a);
        return false;
    }
    for (int i = 0; i < n; ++i) rows[static_cast<std::size_t>(i)] = answer + static_cast<std::size_t>(i) * n;
    t[1] = StepClock::now();
    double x = 0.0;
    const int status = levinsonRecursion(r.data(), n, a, e, &x, workloadEps);
    t[2] = StepClock::now();
    if (status == toeplitzStatusSuccess) trenchFill(a, x, n, rows.data());
    t[3] = StepClock::now();
    completeSymmetric(n, rows.data());
    t[4] = StepClock::now();
    freeVector(a);
    freeVector(e);
    benchmark::DoNotOptimize(answer);
    freeVector(answer);
    t[5] = StepClock::now();
    for (int k = 0; k < stepCount; ++k) spent[k] += std::chrono::duration<double, std::milli>(t[k + 1] - t[k]).count();
    return true;
}

void inverseSteps(benchmark::State &state) {
    const int n = orderOf(state);
    const std::vector<double> r = workloadRow(n);
    double warmUp[stepCount] = {};
    double spent[stepCount] = {};
    if (!timedSteps(r, n, warmUp)) state.SkipWithError("the heap refused");
    for (auto _ : state) {
        if (!timedSteps(r, n, spent)) {
            state.SkipWithError("the heap refused");
            break;
        }
    }
    for (int k = 0; k < stepCount; ++k)
        state.counters[stepNames[k]] =
            spent[k] / static_cast<double>(std::max<benchmark::IterationCount>(1, state.iterations()));
}

}  // namespace

void registerBodies() {
    add("inverse/body", [](benchmark::State &s) { inverseBody(s, 0); });
    add("inverse/body_1", [](benchmark::State &s) { inverseBody(s, 1); });
    add("qform/body", [](benchmark::State &s) { qformBody(s, 0); });
    add("qform/body_1", [](benchmark::State &s) { qformBody(s, 1); });
    add("inverse/steps", inverseSteps);
}

}  // namespace perf
