// SPDX-License-Identifier: BSD-3-Clause
// threads.cpp: the thread count of the core's parallel parts, read once per process, and the
// admission of a team's threads against the address space left and a trial start.
#include "core/threads.h"
#include "usable.h"

#include <omp.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <vector>

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <string>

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

// The trial's threads wait at this gate until the last one has started: a thread that ended at once
// would give its room to the next, and the trial would count more threads than can live together.
pthread_mutex_t trialGate = PTHREAD_MUTEX_INITIALIZER;

void *trialThread(void *) {
    pthread_mutex_lock(&trialGate);
    pthread_mutex_unlock(&trialGate);
    return nullptr;
}

// The threads of this process now (/proc/self/status), 0 when it cannot be read.
int threadsNow() {
    std::FILE *f = std::fopen("/proc/self/status", "r");
    if (f == nullptr) return 0;
    char line[256];
    int count = 0;
    while (std::fgets(line, sizeof line, f) != nullptr)
        if (std::sscanf(line, "Threads: %d", &count) == 1) break;
    std::fclose(f);
    return count;
}

// A joined thread still counts against RLIMIT_NPROC and a pids limit for a moment: pthread_join
// returns when the thread has cleared its id, before the kernel releases it. A team started in that
// moment would meet the limit that the trial had just found room under, so the trial waits, at most
// this long, until the process's thread count is back where it was.
constexpr int trialReleaseWaitUs = 200000;
constexpr int trialReleaseStepUs = 50;

// Waits until the process's thread count has stopped falling (threads that OpenMP let go end
// asynchronously), at most trialReleaseWaitUs.
void settleThreads() {
    constexpr int steadyPolls = 3;
    int last = threadsNow(), steady = 0;
    for (int waited = 0; last > 0 && steady < steadyPolls && waited < trialReleaseWaitUs;
         waited += trialReleaseStepUs) {
        usleep(trialReleaseStepUs);
        const int now = threadsNow();
        steady = now < last ? 0 : steady + 1;
        last = now;
    }
}

// Whether a limit on the threads of the user or of the container applies to this process (read
// once): RLIMIT_NPROC below infinity for a user other than root, or a pids limit on its cgroup.
// Under such a limit a team's room changes with what else runs, so every team is tried first.
}  // namespace

bool taskLimited() {
    static const bool limited = [] {
        rlimit limit{};
        if (geteuid() != 0 && getrlimit(RLIMIT_NPROC, &limit) == 0 && limit.rlim_cur != RLIM_INFINITY) return true;
        std::FILE *f = std::fopen("/proc/self/cgroup", "r");
        char line[4096];
        bool found = false;
        while (f != nullptr && !found && std::fgets(line, sizeof line, f) != nullptr) {
            // cgroup v2: "0::/path"
            if (std::strncmp(line, "0::", 3) != 0) continue;
            line[std::strcspn(line, "\n")] = '\0';
            const std::string file = std::string("/sys/fs/cgroup") + (line + 3) + "/pids.max";
            if (std::FILE *m = std::fopen(file.c_str(), "r")) {
                char value[64] = {};
                found = std::fgets(value, sizeof value, m) != nullptr && std::strncmp(value, "max", 3) != 0;
                std::fclose(m);
            }
        }
        if (f != nullptr) std::fclose(f);
        return found;
    }();
    return limited;
}

namespace {

// Starts up to `count` threads with OpenMP's stack size and ends them again; how many started.
int trialStart(int count) {
    pthread_attr_t attr;
    if (pthread_attr_init(&attr) != 0) return 0;
    pthread_attr_setstacksize(&attr, static_cast<std::size_t>(ompStackBytes()));
    std::vector<pthread_t> started;
    const int before = threadsNow();
    try {
        started.reserve(static_cast<std::size_t>(count));
    } catch (...) {
        pthread_attr_destroy(&attr);
        return 0;
    }
    pthread_mutex_lock(&trialGate);
    for (int i = 0; i < count; ++i) {
        pthread_t t;
        if (pthread_create(&t, &attr, trialThread, nullptr) != 0) break;
        started.push_back(t);
    }
    pthread_mutex_unlock(&trialGate);
    for (pthread_t t : started) pthread_join(t, nullptr);
    pthread_attr_destroy(&attr);
    for (int waited = 0; before > 0 && threadsNow() > before && waited < trialReleaseWaitUs;
         waited += trialReleaseStepUs)
        usleep(trialReleaseStepUs);
    return static_cast<int>(started.size());
}

std::mutex trialLock;
int startedOnTrial = 1;  // the largest team whose threads were started on trial (under trialLock)
#endif

}  // namespace

#if !defined(__linux__)
bool taskLimited() { return false; }
#endif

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
    // A part inside another's team gets one thread from OpenMP (no nested teams): nothing to try.
    if (omp_get_active_level() >= omp_get_max_active_levels()) return 1;
    // Other limits (the user's processes, the system's threads) show only when threads are started:
    // a count is used once it has been started on trial; under a limit on tasks, every time (what
    // else the user runs takes from the same room), with one thread of the trial's left spare.
    const std::lock_guard<std::mutex> hold(trialLock);
    if (taskLimited()) {
        // OpenMP keeps the threads of a thread's team for its later ones, and lets the excess of a
        // larger team go when a smaller one starts: how many it keeps cannot be asked. So this
        // thread's kept threads are brought to exactly one first (an empty team of two, once one
        // thread has been started on trial), the excess given time to end, and the rest tried.
        if (trialStart(1) < 1) return 1;
        const int dynamic = omp_get_dynamic();
        omp_set_dynamic(0);
#pragma omp parallel num_threads(2)
        {}
        omp_set_dynamic(dynamic);
        settleThreads();
        const int need = wanted - 2, started = trialStart(need);
        // One thread of the room that the trial found is left for what else starts meanwhile.
        wanted = 2 + (started == need ? started : std::max(0, started - 1));
    } else if (wanted > startedOnTrial) {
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
