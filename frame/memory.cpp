// SPDX-License-Identifier: BSD-3-Clause
// memory.cpp: the rule by which a call is refused before it allocates its working memory: what it
// needs must fit both what is left under the process's address-space limit and the memory that the
// machine has available now. The kernel would otherwise grant a call far more than the machine
// holds (its pages are only taken when touched), and the call would end in the out-of-memory
// killer, taking this program or another process with it. A list block that the link keeps for
// reuse counts as available.
#include <cstdint>
#include <cstdio>
#include <cstring>

#include "frame/memory.h"

#ifdef _WIN32
#include <windows.h>
#else
#include <sys/resource.h>
#include <unistd.h>
#endif

namespace {

constexpr std::uint64_t unknownBytes = UINT64_MAX;  // a figure that cannot be read limits nothing
constexpr std::uint64_t bytesPerKiB = 1024;

#ifndef _WIN32
// MemAvailable of /proc/meminfo: what can be had without swapping.
std::uint64_t availableBytes() {
    std::FILE *f = std::fopen("/proc/meminfo", "r");
    if (!f) return unknownBytes;
    constexpr int lineBytes = 256;
    char line[lineBytes];
    std::uint64_t result = unknownBytes;
    while (std::fgets(line, sizeof line, f)) {
        unsigned long long kib = 0;
        if (std::sscanf(line, "MemAvailable: %llu kB", &kib) == 1) {
            result = kib * bytesPerKiB;
            break;
        }
    }
    std::fclose(f);
    return result;
}

// What is left under RLIMIT_AS: the soft limit less the address space already in use.
std::uint64_t addressSpaceLeft() {
    rlimit limit{};
    if (getrlimit(RLIMIT_AS, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY) return unknownBytes;
    std::FILE *f = std::fopen("/proc/self/statm", "r");
    unsigned long long pages = 0;
    const bool read = f && std::fscanf(f, "%llu", &pages) == 1;
    if (f) std::fclose(f);
    const long pageBytes = sysconf(_SC_PAGESIZE);
    if (!read || pageBytes <= 0) return unknownBytes;
    const std::uint64_t used = pages * static_cast<std::uint64_t>(pageBytes);
    return used >= limit.rlim_cur ? 0 : limit.rlim_cur - used;
}
#else
// The system's memory figures; false when it gives none.
bool memoryStatus(MEMORYSTATUSEX &status) {
    std::memset(&status, 0, sizeof status);
    status.dwLength = sizeof status;
    return GlobalMemoryStatusEx(&status) != 0;
}

std::uint64_t availableBytes() {
    MEMORYSTATUSEX status;
    return memoryStatus(status) ? status.ullAvailPhys : unknownBytes;
}

std::uint64_t addressSpaceLeft() {
    MEMORYSTATUSEX status;
    return memoryStatus(status) ? status.ullAvailVirtual : unknownBytes;
}
#endif

}  // namespace

std::uint64_t callBytes(std::uint64_t doubles) {
    constexpr std::uint64_t doubleBytes = sizeof(double);
    return doubles > UINT64_MAX / doubleBytes ? UINT64_MAX : doubles * doubleBytes;
}

bool callMemoryFits(std::uint64_t bytes, std::uint64_t keptBytes) {
    // A block that the link keeps from an earlier answer is taken again, or given back before a
    // new one is made: its bytes are the call's to use.
    const std::uint64_t need = bytes > keptBytes ? bytes - keptBytes : 0;
    return need <= addressSpaceLeft() && need <= availableBytes();
}
