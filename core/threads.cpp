// SPDX-License-Identifier: BSD-3-Clause
// threads.cpp: the thread count of the core's parallel parts, read once per process, and the
// admission of a team's threads against the address space left and a trial start.
#include "core/threads.h"
#include "usable.h"

#include <omp.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <vector>

#include <cstdint>
#include <cstdio>
#include <mutex>

#if defined(__linux__)
#include <pthread.h>
#include <sched.h>
#include <sys/resource.h>
#include <unistd.h>
#endif

namespace toeplitz {

namespace {

// Set in a child of fork once the parent had asked for the thread count: OpenMP's threads exist in
// the parent only, and a parallel part in the child could wait for them for ever.
std::atomic<bool> forkedChild{false};
std::atomic<int> chosenThreads{0};  // setCoreThreads; 0: the environment's
thread_local int callThreads = 0;   // toeplitzSetCallThreads, for this thread's calls; 0: the process's

#if defined(__linux__)
void markForkedChild() { forkedChild.store(true, std::memory_order_relaxed); }
#endif

// The CPUs that the process may run on (its affinity mask; platform/system/usable.h).
int affinityCpus() { return usable::cpus(); }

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

#if defined(__linux__)
constexpr std::uint64_t unlimitedBytes = usable::unknownBytes;
constexpr std::uint64_t kib = 1024;
// Beyond its stack, each thread takes a guard page, its thread-local storage and the runtime's
// records; this much more per thread is counted.
constexpr std::uint64_t threadOverheadBytes = 256 * kib;
// Address space kept free for the call itself once the threads have theirs.
constexpr std::uint64_t spareAddressBytes = 4 * kib * kib;
constexpr std::uint64_t defaultStackBytes = 2 * kib * kib;  // when the system gives no default

// OMP_STACKSIZE (or GOMP_STACKSIZE) as OpenMP reads it: a number with an optional unit B, K, M or
// G (K when none), blanks allowed around; 0 when unset or unreadable.
std::uint64_t stackSizeVariable(const char *name) {
    const char *text = std::getenv(name);
    if (text == nullptr) return 0;
    while (*text == ' ' || *text == '\t') ++text;
    char *end = nullptr;
    errno = 0;
    const unsigned long long value = std::strtoull(text, &end, 10);
    if (errno != 0 || end == text) return 0;
    while (*end == ' ' || *end == '\t') ++end;
    std::uint64_t unit = kib;
    switch (*end) {
    case 'b':
    case 'B':
        unit = 1;
        ++end;
        break;
    case 'k':
    case 'K':
        unit = kib;
        ++end;
        break;
    case 'm':
    case 'M':
        unit = kib * kib;
        ++end;
        break;
    case 'g':
    case 'G':
        unit = kib * kib * kib;
        ++end;
        break;
    default: break;
    }
    while (*end == ' ' || *end == '\t') ++end;
    if (*end != '\0' || value > UINT64_MAX / unit) return 0;
    return value * unit;
}

// The stack of each OpenMP thread: what the runtime's variables ask for, else the default stack of
// a new thread (the stack limit of the process, or the system's fallback).
std::uint64_t ompStackBytes() {
    static const std::uint64_t bytes = [] {
        std::uint64_t asked = stackSizeVariable("OMP_STACKSIZE");
        if (asked == 0) asked = stackSizeVariable("GOMP_STACKSIZE");
        if (asked != 0) return asked;
        pthread_attr_t attr;
        std::size_t size = 0;
        if (pthread_getattr_default_np(&attr) == 0) {
            pthread_attr_getstacksize(&attr, &size);
            pthread_attr_destroy(&attr);
        }
        return size > 0 ? static_cast<std::uint64_t>(size) : defaultStackBytes;
    }();
    return bytes;
}

// What is left under RLIMIT_AS, or unlimitedBytes; 0 when a limit's use cannot be measured, which
// admits no team (platform/system/usable.h).
std::uint64_t addressSpaceLeft() { return usable::addressSpaceBytes(); }

void *trialThread(void *) { return nullptr; }

// Starts up to `count` threads with OpenMP's stack size and ends them again; how many started.
int trialStart(int count) {
    pthread_attr_t attr;
    if (pthread_attr_init(&attr) != 0) return 0;
    pthread_attr_setstacksize(&attr, static_cast<std::size_t>(ompStackBytes()));
    std::vector<pthread_t> started;
    try {
        started.reserve(static_cast<std::size_t>(count));
    } catch (...) {
        pthread_attr_destroy(&attr);
        return 0;
    }
    for (int i = 0; i < count; ++i) {
        pthread_t t;
        if (pthread_create(&t, &attr, trialThread, nullptr) != 0) break;
        started.push_back(t);
    }
    for (pthread_t t : started) pthread_join(t, nullptr);
    pthread_attr_destroy(&attr);
    return static_cast<int>(started.size());
}

std::mutex trialLock;
int startedOnTrial = 1;  // the largest team whose threads were started on trial (under trialLock)
#endif

}  // namespace

int admittedThreads(int wanted) {
    if (wanted <= 1) return wanted < 1 ? 1 : wanted;
#if defined(__linux__)
    const std::uint64_t left = addressSpaceLeft();
    if (left != unlimitedBytes) {
        const std::uint64_t perThread = ompStackBytes() + threadOverheadBytes;
        const std::uint64_t room = left > spareAddressBytes ? left - spareAddressBytes : 0;
        const std::uint64_t others = room / perThread;  // threads beside the calling one
        if (others < static_cast<std::uint64_t>(wanted - 1)) wanted = static_cast<int>(others) + 1;
        if (wanted <= 1) return 1;
    }
    // Other limits (the user's processes, the system's threads) show only when threads are started:
    // a count is used once it has been started on trial.
    const std::lock_guard<std::mutex> hold(trialLock);
    if (wanted > startedOnTrial) {
        const int started = trialStart(wanted - 1) + 1;
        if (started > startedOnTrial) startedOnTrial = started;
        if (started < wanted) wanted = started;
    }
#endif
    return wanted;
}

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

}  // namespace toeplitz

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
