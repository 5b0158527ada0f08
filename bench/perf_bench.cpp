// SPDX-License-Identifier: BSD-3-Clause
// perf_bench.cpp: the one benchmark program, laid out by what it measures: the memory floor
// (floor.cpp), the two call bodies (bodies.cpp), the dense LAPACK peers (lapack.cpp) and the link
// (link.cpp), all on one workload (workload.h), for n = 256 ... 8192. Every family runs its work
// once, untimed, before it is timed: the first large fresh blocks of a process may wait for the
// kernel to gather huge pages, a cost that perf_memory's first call shows. The run's context names
// the core's thread count, whether OpenBLAS was found, and the machine's huge-page mode.
// Run: BUILD/bin/perf_bench [--orders=N,N,...] [--benchmark_filter=REGEX]; scripts/bench/run.sh runs
// every family.
#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "bench/bench.h"
#include "core/threads.h"

namespace perf {
namespace {

constexpr int largestChosenOrder = 46340;  // --orders: the largest n whose answer fits one list

std::vector<std::int64_t> chosenOrders;  // --orders=N,N,...: these instead of the powers of two

// Takes "--orders=N,N,..." out of the arguments; false when it is malformed.
bool takeOrders(int &argc, char **argv) {
    for (int i = 1; i < argc; ++i) {
        if (std::strncmp(argv[i], "--orders=", 9) != 0) continue;
        for (const char *p = argv[i] + 9; *p != '\0';) {
            char *end = nullptr;
            const long n = std::strtol(p, &end, 10);
            if (end == p || n < 2 || n > largestChosenOrder) return false;
            chosenOrders.push_back(n);
            p = *end == ',' ? end + 1 : end;
            if (*end != ',' && *end != '\0') return false;
        }
        for (int j = i; j + 1 < argc; ++j) argv[j] = argv[j + 1];
        --argc;
        return true;
    }
    return true;
}

}  // namespace

std::vector<std::int64_t> orders() {
    if (!chosenOrders.empty()) return chosenOrders;
    std::vector<std::int64_t> all;
    for (int n = smallestOrder; n <= largestOrder; n *= 2) all.push_back(n);
    return all;
}

double relativeDifference(const double *a, const double *b, std::size_t count) {
    double worst = 0.0;
    double scale = 0.0;
    for (std::size_t i = 0; i < count; ++i) {
        worst = std::max(worst, std::fabs(a[i] - b[i]));
        scale = std::max(scale, std::fabs(b[i]));
    }
    return scale > 0.0 ? worst / scale : worst;
}

double relativeDifference(double a, double b) { return b != 0.0 ? std::fabs(a - b) / std::fabs(b) : std::fabs(a - b); }

int allCores() { return coreThreads(); }

}  // namespace perf

int main(int argc, char **argv) {
    if (!perf::takeOrders(argc, argv)) {
        std::fprintf(stderr, "perf_bench: --orders=N,N,... with 2 <= N <= %d\n", perf::largestChosenOrder);
        return 2;
    }
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    benchmark::AddCustomContext("core_threads", std::to_string(perf::allCores()));
    benchmark::AddCustomContext("openblas", perf::lapackFound());
    benchmark::AddCustomContext("openblas_all_threads", std::to_string(perf::allCores()));
    const char *thp = "/sys/kernel/mm/transparent_hugepage/enabled";
    if (std::FILE *f = std::fopen(thp, "r")) {
        char line[128] = {};
        if (std::fgets(line, sizeof line, f) != nullptr) {
            line[std::strcspn(line, "\n")] = '\0';
            benchmark::AddCustomContext("transparent_hugepage", line);
        }
        std::fclose(f);
    }
    perf::registerFloor();
    perf::registerBodies();
    perf::registerLink();
    perf::registerLapack();
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
