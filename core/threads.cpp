// SPDX-License-Identifier: BSD-3-Clause
// threads.cpp: the thread count of the core's parallel parts, read once per process.
#include "core/threads.h"

#include <omp.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>

#if defined(__linux__)
#include <pthread.h>
#include <sched.h>
#endif

namespace {

// Set in a child of fork once the parent had asked for the thread count: OpenMP's threads exist in
// the parent only, and a parallel part in the child could wait for them for ever.
std::atomic<bool> forkedChild{false};
std::atomic<int> chosenThreads{0};  // setCoreThreads; 0: the environment's
thread_local int callThreads = 0;   // toeplitzSetCallThreads, for this thread's calls; 0: the process's

#if defined(__linux__)
void markForkedChild() { forkedChild.store(true, std::memory_order_relaxed); }
#endif

int affinityCpus() {
#if defined(__linux__)
    cpu_set_t set;
    CPU_ZERO(&set);
    if (sched_getaffinity(0, sizeof set, &set) == 0) {
        const int count = CPU_COUNT(&set);
        if (count > 0) return count;
    }
#endif
    const int processors = omp_get_num_procs();
    return processors > 0 ? processors : 1;
}

// TOEPLITZ_THREADS as a count from 1 to maxCoreThreads, or 0 when it is unset or not such a count.
int environmentThreads() {
    const char *text = std::getenv("TOEPLITZ_THREADS");
    if (text == nullptr || *text == '\0') return 0;
    char *end = nullptr;
    errno = 0;
    const long value = std::strtol(text, &end, 10);
    if (errno != 0 || *end != '\0' || value < 1 || value > maxCoreThreads) {
        std::fprintf(stderr, "toeplitz: TOEPLITZ_THREADS=%.40s is not a thread count from 1 to %d; ignored\n", text,
                     maxCoreThreads);
        return 0;
    }
    return static_cast<int>(value);
}

struct ProcessThreads {
    int count;
    bool fromEnvironment;
};

const ProcessThreads &processThreads() {
    static const ProcessThreads threads = [] {
#if defined(__linux__)
        pthread_atfork(nullptr, nullptr, markForkedChild);
#endif
        const int fromEnvironment = environmentThreads();
        return fromEnvironment > 0 ? ProcessThreads{fromEnvironment, true} : ProcessThreads{affinityCpus(), false};
    }();
    return threads;
}

}  // namespace

int coreThreads() {
    const int threads = processThreads().count;
    if (forkedChild.load(std::memory_order_relaxed)) return 1;
    if (callThreads > 0) return callThreads;
    const int chosen = chosenThreads.load(std::memory_order_relaxed);
    return chosen > 0 ? chosen : threads;
}

bool defaultCoreThreads() {
    return !processThreads().fromEnvironment && chosenThreads.load(std::memory_order_relaxed) == 0 && callThreads == 0;
}

void setCoreThreads(int threads) {
    chosenThreads.store(threads > 0 && threads <= maxCoreThreads ? threads : 0, std::memory_order_relaxed);
}

int toeplitzSetThreads(int threads) {
    if (threads < 0 || threads > maxCoreThreads) return statusInvalidArgument;
    setCoreThreads(threads);
    return statusSuccess;
}

int toeplitzSetCallThreads(int threads) {
    if (threads < 0 || threads > maxCoreThreads) return statusInvalidArgument;
    callThreads = threads;
    return statusSuccess;
}

int toeplitzThreads(void) { return coreThreads(); }
