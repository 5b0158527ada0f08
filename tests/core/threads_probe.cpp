// SPDX-License-Identifier: BSD-3-Clause
// threads_probe.cpp: prints the core's thread count and compares it with what the command line
// expects: a number, or "affinity" for the CPUs of this process's affinity mask. Exit 0 on a match.
#include <sched.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "core/threads.h"

int main(int argc, char **argv) {
    if (argc != 2) return 2;
    int expected = 0;
    if (std::strcmp(argv[1], "affinity") == 0) {
        cpu_set_t set;
        CPU_ZERO(&set);
        if (sched_getaffinity(0, sizeof set, &set) != 0) return 2;
        expected = CPU_COUNT(&set);
    } else {
        expected = std::atoi(argv[1]);
    }
    const int threads = coreThreads();
    std::printf("threads %d, expected %d\n", threads, expected);
    return threads == expected ? 0 : 1;
}
