// SPDX-License-Identifier: BSD-3-Clause
// threads.h: how many threads the core's parallel parts use. The parts whose elements are
// independent (the fill by bands of diagonals, the completion, the first touch of fresh pages, and
// w = B z) run as OpenMP loops with static schedules, each element computed by exactly the
// operations of the one-thread code, so every bit is the same for every thread count. The recursion
// stays one chain. OpenMP keeps its threads from the first parallel part to the end of the process.
#pragma once

#include <omp.h>

#include <cstddef>

#include "core/toeplitz.h"

namespace toeplitz {

// Below this order one thread runs every part: starting a team costs more than it saves there (at
// n = 256 the parts that a team can share take well under 0.1 ms; docs/performance.md).
constexpr int parallelOrder = 384;

// The largest thread count that TOEPLITZ_THREADS may ask for; a larger or malformed value is ignored.
constexpr int maxCoreThreads = 1024;

// The thread count of this process, fixed at its first use: TOEPLITZ_THREADS when it holds a number
// from 1 to maxCoreThreads, else the CPUs that the process may run on (its affinity mask). In a
// child made by fork after the parent had started threads, 1: the threads did not follow it.
int coreThreads();

// The threads for a part of order n: coreThreads(), or 1 below parallelOrder.
inline int threadsFor(int n) { return n >= parallelOrder ? coreThreads() : 1; }

// True when the count is the default one (neither TOEPLITZ_THREADS nor setCoreThreads chose it).
bool defaultCoreThreads();

// The threads that a team may have now, at most `wanted`, down to 1: a team that could not start
// would end the process inside OpenMP ("Thread creation failed"), so a count is admitted only when
// every thread's stack (OMP_STACKSIZE, else the system's default) fits what is left under the
// process's address-space limit, and only once that many threads have been started on trial. Fewer
// threads give the same bits.
int admittedThreads(int wanted);

// Whether a limit on tasks (RLIMIT_NPROC for a user other than root, a cgroup's pids.max) applies:
// then every team is tried before it starts, and runs with the count admitted (no dynamic
// adjustment, so that the threads that OpenMP keeps are known).
bool taskLimited();

// Around one parallel part of order n: its thread count, and OpenMP's dynamic adjustment on while
// the count is the default, so that a busy machine gives the part fewer threads (the runtime weighs
// the machine's load average). A team of threads that each wait for the slowest at every barrier,
// spinning, is many times slower than one thread once the machine has more runnable threads than
// CPUs (docs/performance.md). A count that was asked for is used as it is. The caller's setting is
// restored afterwards.
class TeamScope {
public:
    explicit TeamScope(int n) : threads_(admittedThreads(threadsFor(n))), previous_(omp_get_dynamic()) {
        omp_set_dynamic(threads_ > 1 && defaultCoreThreads() && !taskLimited() ? 1 : 0);
    }
    ~TeamScope() { omp_set_dynamic(previous_); }
    TeamScope(const TeamScope &) = delete;
    TeamScope &operator=(const TeamScope &) = delete;
    int threads() const { return threads_; }

private:
    int threads_;
    int previous_;
};

// For the tests and the benchmarks: replaces the thread count (0 restores the environment's).
void setCoreThreads(int threads);

// [begin, end) of part k of count equal parts of [0, total), the first total % count one longer.
struct Range {
    std::size_t begin, end;
};
inline Range partOf(std::size_t total, int count, int k) {
    const std::size_t parts = static_cast<std::size_t>(count), index = static_cast<std::size_t>(k);
    const std::size_t base = total / parts, extra = total % parts;
    const std::size_t begin = index * base + (index < extra ? index : extra);
    return {begin, begin + base + (index < extra ? 1 : 0)};
}

}  // namespace toeplitz

using namespace toeplitz;
