// SPDX-License-Identifier: BSD-3-Clause
// batch.cpp: the exact Gaussian log-likelihoods (and their gradients) of many series of one length,
// toeplitzBatchLoglik and toeplitzBatchLoglikGrad. Each series is one call of the one-series function,
// so every value is that function's to the bit; the batch only decides where the threads go.
#include <omp.h>

#include <cstddef>
#include <cstdint>
#include <limits>

#include "core/threads.h"
#include "stats/toeplitz_stats.h"

namespace {

// The gradient's one-series function shares its orders among the threads; from this order on, and
// with fewer series than threads, the threads work inside one series at a time instead of taking a
// series each. Measured (docs/performance.md, "Many series"), 15 threads: with 2 series a series per
// thread was 1.4-1.6x faster up to n = 32000 and as fast at n = 65536; with 3 or more, 2-3x faster.
// The log-likelihood's one-series function is one chain on one thread: its series always go one per
// thread.
constexpr int batchGradInnerOrder = 65536;

// Below this much work (series x order^2) the batch runs on the calling thread alone: starting a team
// costs more than it saves.
constexpr double batchTeamWork = 2.0e5;

struct Batch {
    const double *gammas;
    std::size_t gammaStride;  // 0 when one row is shared, else n
    int n;
    const double *zs;
    int method;
    double *logliks;
    double *grads;  // null for the log-likelihood alone
    int *statuses;  // may be null
};

// The lowest index of a failing series, and its status.
struct FirstFailure {
    int index = std::numeric_limits<int>::max();
    int status = toeplitzStatusSuccess;
    void note(int i, int status_) {
        if (status_ != toeplitzStatusSuccess && i < index) {
            index = i;
            status = status_;
        }
    }
    void merge(const FirstFailure &other) { note(other.index, other.status); }
};

// Series i, by the one-series function; a failing series gets NaN values.
int oneSeries(const Batch &b, int i) {
    const std::size_t n = static_cast<std::size_t>(b.n);
    const std::size_t row = static_cast<std::size_t>(i);
    const double *gamma = b.gammas + row * b.gammaStride;
    const double *z = b.zs + row * n;
    double *grad = b.grads != nullptr ? b.grads + row * n : nullptr;
    const int status = grad != nullptr ? toeplitzGaussianLoglikGrad(gamma, b.n, z, b.method, &b.logliks[i], grad)
                                       : toeplitzGaussianLoglik(gamma, b.n, z, b.method, 0, &b.logliks[i]);
    if (status != toeplitzStatusSuccess) {
        const double nan = std::numeric_limits<double>::quiet_NaN();
        b.logliks[i] = nan;
        if (grad != nullptr)
            for (std::size_t k = 0; k < n; ++k) grad[k] = nan;
    }
    if (b.statuses != nullptr) b.statuses[i] = status;
    return status;
}

// One series after the other on the calling thread, each with the threads that its call gets.
FirstFailure inOrder(const Batch &b, int m) {
    FirstFailure first;
    for (int i = 0; i < m; ++i) first.note(i, oneSeries(b, i));
    return first;
}

// A series per thread, static schedule. The calls inside run on one thread each: the workers are told
// so for the calls they make (and go back to the process's count after), and the calling thread, whose
// own count is the caller's to keep, makes its calls inside this active parallel region, where a nested
// one gets one thread (OpenMP's default of one active level).
FirstFailure perThread(const Batch &b, int m, int threads) {
    FirstFailure first;
    const int previousDynamic = omp_get_dynamic();
    // A default count may shrink on a busy machine (as the core's teams do); the values do not depend on it.
    omp_set_dynamic(defaultCoreThreads() ? 1 : 0);
#pragma omp parallel num_threads(threads)
    {
        const bool worker = omp_get_thread_num() != 0;
        if (worker) toeplitzSetCallThreads(1);
        FirstFailure mine;
#pragma omp for schedule(static)
        for (int i = 0; i < m; ++i) mine.note(i, oneSeries(b, i));
        if (worker) toeplitzSetCallThreads(0);
#pragma omp critical(toeplitzBatchFirstFailure)
        first.merge(mine);
    }
    omp_set_dynamic(previousDynamic);
    return first;
}

int runBatch(const double *gammas, int gammaRows, int n, const double *zs, int m, int method, double *logliks,
             double *grads, bool withGrads, int *statuses) {
    if (n < 0 || m < 0) return toeplitzStatusInvalidArgument;
    if (gammaRows != 1 && gammaRows != m) return toeplitzStatusInvalidArgument;
    if (method != toeplitzMethodAuto && method != toeplitzMethodLevinson && method != toeplitzMethodSuperfast)
        return toeplitzStatusInvalidArgument;
    if (m == 0) return toeplitzStatusSuccess;
    if (logliks == nullptr) return toeplitzStatusInvalidArgument;
    if (n > 0 && (gammas == nullptr || zs == nullptr || (withGrads && grads == nullptr)))
        return toeplitzStatusInvalidArgument;
    // The arrays are the caller's; their element counts must still be addressable.
    if (static_cast<std::uint64_t>(m) * static_cast<std::uint64_t>(n) >
        std::numeric_limits<std::size_t>::max() / sizeof(double))
        return toeplitzStatusNoMemory;

    const Batch b{
        gammas,  gammaRows == 1 ? 0 : static_cast<std::size_t>(n), n, zs, method, logliks, withGrads ? grads : nullptr,
        statuses};
    const int threads = coreThreads() < m ? coreThreads() : m;
    const double work = static_cast<double>(m) * static_cast<double>(n) * static_cast<double>(n);
    const bool inner = withGrads && n >= batchGradInnerOrder && m < coreThreads();
    const bool shareSeries = threads > 1 && !inner && work >= batchTeamWork;
    const FirstFailure first = shareSeries ? perThread(b, m, threads) : inOrder(b, m);
    return first.status;
}

}  // namespace

int toeplitzBatchLoglik(const double *gammas, int gammaRows, int n, const double *zs, int m, int method,
                        double *logliks, int *statuses) {
    return runBatch(gammas, gammaRows, n, zs, m, method, logliks, nullptr, false, statuses);
}

int toeplitzBatchLoglikGrad(const double *gammas, int gammaRows, int n, const double *zs, int m, int method,
                            double *logliks, double *grads, int *statuses) {
    return runBatch(gammas, gammaRows, n, zs, m, method, logliks, grads, true, statuses);
}
