// threads.h: how many threads the core's parallel parts use. The parts whose elements are
// independent (the fill by bands of diagonals, the completion, the first touch of fresh pages, and
// w = B z) run as OpenMP loops with static schedules, each element computed by exactly the
// operations of the one-thread code, so every bit is the same for every thread count. The recursion
// stays one chain. OpenMP keeps its threads from the first parallel part to the end of the process.
#pragma once

#include <omp.h>

#include <cstddef>

#include "core/toeplitz.h"

// Below this order one thread runs every part: starting a team costs more than it saves there.
// Measured on a 15-core machine (docs/performance.md): at n = 256 the team was still slower than
// one thread, at n = 512 it was faster.
constexpr int parallelOrder = 384;

// The largest thread count that TOEPLITZ_THREADS may ask for; a larger or malformed value is ignored.
constexpr int maxCoreThreads = 1024;

// The thread count of this process, fixed at its first use: TOEPLITZ_THREADS when it holds a number
// from 1 to maxCoreThreads, else the CPUs that the process may run on (its affinity mask). In a
// child made by fork after the parent had started threads, 1: the threads did not follow it.
TOEPLITZ_API int coreThreads();

// The threads for a part of order n: coreThreads(), or 1 below parallelOrder.
inline int threadsFor(int n) { return n >= parallelOrder ? coreThreads() : 1; }

// For the tests and the benchmarks: replaces the thread count (0 restores the environment's).
TOEPLITZ_API void setCoreThreads(int threads);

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
